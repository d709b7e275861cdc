#pragma once
// Opening the web panel's files so that no path, link or rename can lead outside its directory.

#include <string>
#include <vector>

namespace server {

// Opens the file named by `components` (plain names: none empty, ".", ".." or holding "/"; none
// at all names the directory itself) beneath the directory `root_fd`, following no symbolic or
// magic link on the way, with O_CLOEXEC and O_NOFOLLOW added to `flags`. Uses openat2 with
// RESOLVE_BENEATH; where the kernel has no openat2 (or `walk_only`), one openat with O_NOFOLLOW per
// component. Returns the descriptor, or -1 with errno set: ENOENT for a missing name, ELOOP,
// ENOTDIR or EXDEV for a link met on the way. Any thread.
int open_beneath(int root_fd, const std::vector<std::string>& components, int flags,
                 bool walk_only = false);

}  // namespace server
