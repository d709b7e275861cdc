#pragma once
// Shared by the record rule tests.

#include <cstdint>
#include <vector>

#include "ledger_backend/records/enrich.h"

namespace records_test {

// The ids of `records`, in their order.
inline std::vector<std::int64_t> ids_of(const records::RecordList& records) {
  std::vector<std::int64_t> ids;
  for (const common::Json& r : records) ids.push_back(r["id"].get<std::int64_t>());
  return ids;
}

}  // namespace records_test
