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
// undo each other's fields. Each save writes the file's one temporary copy (SECRETS_TEMP_SUFFIX,
// truncated and reused by every save under that lock) and an atomic rename puts it in place, so a
// reader sees either the old or the new file, never a mixture, and no copy outlives the save.

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// What save_secrets appends to the target's file name for its temporary copy.
inline constexpr std::string_view SECRETS_TEMP_SUFFIX = ".tmp";

// Writes `secrets` (a JSON object) to `path` and returns it unchanged: a sealed copy goes through
// the 0600 temporary copy beside the target (path + SECRETS_TEMP_SUFFIX, emptied first; a link or
// anything but a regular file there is refused), forced to disk and renamed over the target,
// whose mode is then set to 0600. Parent directories are created with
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

// Fields one writer sets in one credentials section, in order.
using SecretFields = std::vector<std::pair<std::string, common::Json>>;

// The object `doc[section]`, made an empty object first when it is missing or not an object.
common::Json& secret_section(common::Json& doc, const std::string& section);

// Sets `fields` in secret_section(doc, section), in order, and returns that section.
common::Json& set_secret_fields(common::Json& doc, const std::string& section, const SecretFields& fields);

// set_secret_fields on the file at `path` through update_secrets: read afresh under the
// credentials lock, so every other field keeps what the last writer left. Returns the saved
// document; the errors of update_secrets propagate.
common::Json save_secret_fields(const std::string& path, const std::string& section, const SecretFields& fields);

// Removes what interrupted saves of the credentials file at `path` left beside it: its temporary
// copy and the randomly named ones of earlier versions ("<stem>.<16 hex digits>.tmp"). Each holds
// the credentials as they were being saved. Called once at start, before any save; a directory
// that cannot be listed is left alone, and a copy that cannot be removed is reported on standard
// error, never raised.
void remove_stale_secret_copies(const std::string& path);

}  // namespace config
