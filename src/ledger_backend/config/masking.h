#pragma once
// The masked view of a credentials document: the only form in which credentials leave the engine.
// It holds presence flags, non-secret fields and a token preview of at most the token's last four
// characters; never a password, refresh token or private key. Pure; any thread.

#include <string>

#include "ledger_backend/common/json.h"

namespace config {

// The MaskedSecrets view of `secrets` (members "cs_contract" then "eco", each with a fixed set of
// fields in a fixed order). A missing section, or one that is not an object, counts as empty.
common::Json mask_secrets(const common::Json& secrets);

// "" for an unset value; "••••" for 1 to 8 characters (code points); "••••" and the last four
// characters for longer texts. A set value that is not text shows as "••••" alone.
std::string _mask_secret(const common::Json& value);

}  // namespace config
