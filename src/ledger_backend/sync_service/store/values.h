#pragma once
// The sync service's clock and its readers of loosely typed values (stored credentials, platform
// answers). Pure except for the clock; any thread.

#include <string>

#include "ledger_backend/common/json.h"

namespace sync_service {

// The current local time as "%Y-%m-%d %H:%M:%S".
std::string _now();

// Text for scalars only: a text trimmed, an integer as its digits, a float as its shortest text
// (2.0, 0.5); null, booleans, lists and objects give "".
std::string _scalar_str(const common::Json& value);

// A QR scan state made safe for the public reply: an integer as it is, a text trimmed, a float
// with no fraction as that integer; booleans, null, other floats (and ones beyond 64 bits) and
// containers give "". Applying it twice changes nothing.
common::Json qr_public_state(const common::Json& value);

// --- module-private ---

// The text form of a stored value: a text as it is, an integer as its digits, a float as its
// shortest text, a boolean as True or False, a list or object as its JSON text; "" for null and
// for every value that counts as empty (false, zero, "", [] and {}).
std::string _value_text(const common::Json& value);

// The object `doc[key]`, made an empty object first when it is missing or not an object.
common::Json& _section(common::Json& doc, const std::string& key);

}  // namespace sync_service
