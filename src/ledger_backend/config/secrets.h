#pragma once
// The credentials document (secrets.json): sections "cs_contract" and "eco".
//
// In memory a document is always plain: every field holds its usable value. On disk the sensitive
// fields are sealed while a protection mode is active (see protection.h and sealing.h); without a
// mode they are plain text in a file of mode 0600. Nothing is cached: every load reads the file and
// every load and save decide the protection mode and master key from the environment again.
//
// Writers in this process go through update_secrets: it reads the file, changes only the fields
// the writer owns and saves, all under one process-wide lock, so two overlapping writers never
// undo each other's fields. Each save writes a fresh temporary file that an atomic rename puts in
// place, so a reader sees either the old or the new file, never a mixture.

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "ledger_backend/common/json.h"
#include "ledger_backend/config/paths.h"

namespace config {

struct SensitiveSection {
  std::string_view section;
  std::array<std::string_view, 3> fields;
};

// The sealed fields of each section, in the order load and save walk them.
inline constexpr std::array<SensitiveSection, 2> SENSITIVE_SECRET_FIELDS{{
    {"cs_contract", {"password", "token", "refresh_token"}},
    {"eco", {"rsa_private_key", "token", "refresh_token"}},
}};

// A fresh document of defaults, with a new random `eco.device_id` (32 lower-case hex digits).
common::Json _default_secrets();

// The plain document stored at `path` merged over the defaults: members of each section object
// replace defaults in place, unknown members follow them in file order, other top-level members
// are dropped. An `eco.token` whose text begins with "{" (after leading white space) loads as "",
// an empty `eco.device_id` gets a fresh one. No file: the defaults, and nothing is written.
// When a protection mode is active and a sensitive field still holds plain text, the document is
// saved back sealed before it is returned.
// Throws common::ValueError for a refused protection mode, a bad master key, a value that cannot
// be opened, or a file that is not UTF-8 JSON (the message never quotes the file);
// std::runtime_error when the top level is not an object; std::system_error for I/O errors.
common::Json load_secrets(const std::string& path = STARTUP_SECRETS_PATH());

// Writes `secrets` (a JSON object) to `path` and returns it unchanged: a sealed copy goes through
// a fresh 0600 temporary file beside the target (no symbolic link followed), forced to disk and
// renamed over the target, whose mode is then set to 0600. Parent directories are created with
// the default mode. Errors propagate with the target untouched: common::ValueError for protection
// and sealing refusals (raised before anything is written), std::system_error or
// std::filesystem::filesystem_error for I/O. Any thread.
const common::Json& save_secrets(const common::Json& secrets,
                                 const std::string& path = STARTUP_SECRETS_PATH());

// Reads the document at `path` as load_secrets does, hands it to `change` to edit in place, and
// saves the result as save_secrets does, holding the process-wide lock of the credentials file
// from the read to the rename: every update in this process starts from the file the previous
// one left, so a writer that sets only its own fields never reverts another writer's. Returns the
// saved document. The errors of load_secrets and save_secrets propagate; when `change` throws,
// nothing is written and its error propagates. Any thread; `change` must not call update_secrets.
common::Json update_secrets(const std::string& path, const std::function<void(common::Json&)>& change);

}  // namespace config
