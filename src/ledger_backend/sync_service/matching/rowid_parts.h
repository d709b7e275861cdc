#pragma once
// A large raw table read in stretches of its rowids, each stretch on a reader of its own.

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "ledger_backend/db/connection.h"
#include "ledger_backend/db/beside/beside.h"

namespace sync_service::matching_detail {

// A stretch of a table by rowid, [first, end).
struct RowidRange {
  std::int64_t first = 0;
  std::int64_t end = 0;
};

// The stretches `table` is read in, in rowid order: none for a table of fewer than 65,536 rows
// by its rowids (one reader reads it at once), otherwise four of about as many rowids: as many as
// the few readers the pool can spare while the other reads of the matching go on.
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

// Reads a table in `parts` at once, for a `conn` whose readers beside see just what it sees:
// `read_part(reader, range)` reads every stretch after the first into a part of its own, each beside
// `conn` (db::beside::read), while `read_first(range)` reads the first on `conn`; then
// `append(part)` takes the parts in rowid order. A stretch no reader beside could take is read on
// `conn` in its turn. False, having read nothing, for fewer than two parts or where none could be
// read beside: the caller then reads the whole table at once.
template <typename ReadPart, typename ReadFirst, typename Append>
bool read_in_parts(db::LedgerConnection& conn, const std::vector<RowidRange>& parts, const ReadPart& read_part,
                   ReadFirst read_first, Append append) {
  if (parts.size() < 2) return false;
  using Part = std::invoke_result_t<const ReadPart&, db::LedgerConnection&, RowidRange>;
  std::vector<db::beside::Ahead<Part>> reading;
  bool any_beside = false;
  for (std::size_t k = 1; k < parts.size(); ++k) {
    reading.push_back(db::beside::read(
        conn, [&read_part, range = parts[k]](db::LedgerConnection& other) { return read_part(other, range); }));
    any_beside = any_beside || reading.back().beside();
  }
  if (!any_beside) return false;
  read_first(parts.front());
  for (db::beside::Ahead<Part>& part : reading) {
    Part read = part.get();
    append(read);
  }
  return true;
}

}  // namespace sync_service::matching_detail
