/*
 * Reads a stored raw record as an object; the copying function is built on the one that returns a
 * pointer.
 */
#include "ledger_backend/sync_service/rules/raw_json.h"

#include <string>

namespace sync_service {

// The result points into `raw_value` or `storage`, so it is valid only while that one lives
// unchanged.
const common::Json* raw_json_object(const common::Json& raw_value, common::Json& storage) {
  if (raw_value.is_object()) return &raw_value;
  if (!raw_value.is_string()) return nullptr;
  try {
    // Blank text does not parse either.
    storage = common::parse_json(raw_value.get_ref<const std::string&>());
  } catch (const common::ValueError&) {
    return nullptr;  // damaged upstream text carries nothing
  }
  // `storage` may hold a parsed list or number even when the result is null, so callers must go by
  // the pointer.
  return storage.is_object() ? &storage : nullptr;
}

common::Json _raw_json_dict(const common::Json& raw_value) {
  common::Json storage;
  const common::Json* object = raw_json_object(raw_value, storage);
  return object != nullptr ? *object : common::Json::object();
}

}  // namespace sync_service
