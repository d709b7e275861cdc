#pragma once
// The record list: named filters, free-text search, the id filter, sorting by time and paging.
// Everything here works in memory on enriched records.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "ledger_backend/common/json.h"
#include "ledger_backend/server/handlers/records/records_enrich.h"

namespace server {

enum class NamedFilter { All, PendingSale, InProgress, Settled, NonStandardFee, SelfOrCo, NeedCost, NeedNote, Orphan };

// The filter called `name` ("" and "all" keep everything). Throws ApiError(400) for an unknown name.
NamedFilter _named_filter(std::string_view name);
bool _passes_filter(const common::Json& record, NamedFilter filter);
// The same test of an enriched record held as its typed row (REPORT_COLUMNS) and metrics.
bool _passes_filter(const db::RecordRow& row, const calc::RecordMetrics& metrics, NamedFilter filter);

// The records that pass the named filter, in input order ("" and "all" return the list as it is).
// Throws ApiError(400) "未知的记录筛选条件: <name>" for an unknown name.
RecordList _apply_filter(RecordList records, std::string_view name);

// True when `needle` (trimmed and lower-cased by the caller) occurs in the record's search text:
// period_name, recipe_name, output_name_d, note and cd_label joined by single blanks, lower-cased.
bool _search_match(const common::Json& record, std::string_view needle);
// The same search in a typed row (the five fields pass the metrics unchanged).
bool _search_match(const db::RecordRow& row, std::string_view needle);

// The id set of a furnace_ids value (already trimmed, non-empty): comma-separated integers with an
// optional sign, blanks around them and empty pieces ignored. An id beyond 64 bits can match no
// record and is left out. Throws ApiError(400) "furnace_ids 必须是逗号分隔的整数".
std::set<std::int64_t> _parse_furnace_ids(std::string_view text);

// Reorders `records` by (sort time, id), ascending or descending; a null id counts as 0.
void _sort_records(RecordList& records, bool descending);

// The index range [first, last) of page `page` (from 1) of `page_size` records out of `total`,
// empty past the end; never overflows.
std::pair<std::size_t, std::size_t> _page_bounds(std::size_t total, std::int64_t page, std::int64_t page_size);

}  // namespace server
