#pragma once
// The platform's own record of an order or furnace, as the raw tables store it.

#include "ledger_backend/common/json.h"

namespace sync_service {

// A stored raw_json value as an object: an object comes back as it is; a text that is not blank
// is parsed (the text itself, not a stripped copy) and gives the parsed object; everything else
// (blank text, text that is not JSON, JSON that is not an object, null, numbers, lists) gives an
// empty object. Never fails on bad data.
common::Json _raw_json_dict(const common::Json& raw_value);

// The same without copying: `raw_value` itself when it is an object, else the object its text
// holds, parsed into `storage`; nullptr where _raw_json_dict gives an empty object for want of one.
const common::Json* raw_json_object(const common::Json& raw_value, common::Json& storage);

}  // namespace sync_service
