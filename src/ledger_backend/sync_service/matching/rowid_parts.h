#pragma once
// A large raw table read in stretches of its rowids, each stretch on a reader of its own.

#include <cstdint>
#include <string>
#include <vector>

#include "ledger_backend/db/connection.h"

namespace sync_service::matching_detail {

// A stretch of a table by rowid, [first, end).
struct RowidRange {
  std::int64_t first = 0;
  std::int64_t end = 0;
};

// The stretches `table` is read in, in rowid order: none for a table of fewer than 65,536 rows
// by its rowids (one reader reads it at once), otherwise four of about as many rowids.
inline std::vector<RowidRange> rowid_parts(db::LedgerConnection& conn, const std::string& table) {
  constexpr std::int64_t kSplitRows = 1 << 16;
  constexpr std::int64_t kParts = 4;
  std::vector<RowidRange> parts;
  const auto bounds = conn.query_one("SELECT min(rowid), max(rowid) FROM " + table);
  if (!bounds || !(*bounds)[0].is_number_integer() || !(*bounds)[1].is_number_integer()) return parts;
  const std::int64_t first = (*bounds)[0].get<std::int64_t>();
  const std::int64_t last = (*bounds)[1].get<std::int64_t>();
  if (last - first < kSplitRows) return parts;
  const std::int64_t step = (last - first) / kParts + 1;
  for (std::int64_t from = first; from <= last; from += step) parts.push_back({from, std::min(from + step, last + 1)});
  return parts;
}

}  // namespace sync_service::matching_detail
