#pragma once
// The sync service's readers of loosely typed values (stored credentials, platform answers) and
// its one writer of credential fields. The readers are pure; any thread.

#include <string>

#include "ledger_backend/common/json.h"
#include "ledger_backend/config/secrets.h"
#include "ledger_backend/sync_service/context.h"

namespace sync_service {

// Text for scalars only (common::scalar_text): a text trimmed, an integer as its digits, a float
// as its shortest text (2.0, 0.5); null, booleans, lists and objects give "". The same rule as
// the ECO client's for identities.
std::string _scalar_str(const common::Json& value);

// A QR scan state made safe for the public reply: an integer as it is, a text trimmed, a float
// with no fraction as that integer; booleans, null, other floats (and ones beyond 64 bits) and
// containers give "". Applying it twice changes nothing. The ECO client's own rule, which its
// scan result already went through.
common::Json qr_public_state(const common::Json& value);

// --- module-private ---

// Sets `fields` in `section` of the request's credentials document and of ctx.secrets_path, the
// file read afresh under the credentials lock (config::save_secret_fields), so a settings save or
// another operation that finished meanwhile keeps its fields.
void _write_back(common::Json& secrets, const std::string& section, const config::SecretFields& fields,
                 const SyncContext& ctx);

}  // namespace sync_service
