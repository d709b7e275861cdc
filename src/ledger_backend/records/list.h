#pragma once
// The record list: named filters, free-text search, the id filter, sorting by time and paging,
// on enriched records in memory, and the page of the list as read from the ledger.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ledger_backend/common/json.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/records/enrich.h"
#include "ledger_backend/records/filters.h"

namespace records {

// NeedCost keeps the records whose cost_b as the enrichment leaves it (the computed metric; absent or
// null as 0) is 0 or less: not the sync's test of a missing stored cost (cost_missing), which
// reads the stored column.
enum class NamedFilter { All, PendingSale, InProgress, Settled, NonStandardFee, SelfOrCo, NeedCost, NeedNote, Orphan };

// The filter called `name` ("" and "all" keep everything). Throws common::ValueError for an unknown name.
NamedFilter _named_filter(std::string_view name);
bool _passes_filter(const common::Json& record, NamedFilter filter);
// The same test of an enriched record held as its typed row (REPORT_COLUMNS) and metrics.
bool _passes_filter(const db::RecordRow& row, const calc::RecordMetrics& metrics, NamedFilter filter);

// The records that pass the named filter, in input order ("" and "all" return the list as it is).
// Throws common::ValueError "未知的记录筛选条件: <name>" for an unknown name.
RecordList _apply_filter(RecordList records, std::string_view name);

// True when `needle` (trimmed and lower-cased by the caller) occurs in the record's search text:
// period_name, recipe_name, output_name_d, note and cd_label joined by single blanks, lower-cased.
bool _search_match(const common::Json& record, std::string_view needle);
// The same search in a typed row (the five fields pass the metrics unchanged).
bool _search_match(const db::RecordRow& row, std::string_view needle);

// The id set of a furnace_ids value (already trimmed, non-empty): comma-separated integers with an
// optional sign, blanks around them and empty pieces ignored. An id beyond 64 bits can match no
// record and is left out. Throws common::ValueError "furnace_ids 必须是逗号分隔的整数".
std::set<std::int64_t> _parse_furnace_ids(std::string_view text);

// Reorders `records` by (sort time, id), ascending or descending; a null id counts as 0.
void _sort_records(RecordList& records, bool descending);

// The index range [first, last) of page `page` (from 1) of `page_size` records out of `total`,
// empty past the end; never overflows.
std::pair<std::size_t, std::size_t> _page_bounds(std::size_t total, std::int64_t page, std::int64_t page_size);

// True for a descending list: `order` trimmed and lower-cased, "desc" when absent or empty.
// Throws common::ValueError "order 必须是 asc 或 desc" for anything but asc and desc.
bool _descending_order(const QueryValue& order);

// Refuses (common::ValueError) a page below 1 and a page size outside 1..2000.
void _check_page(std::int64_t page, std::int64_t page_size);

// Every selector of a record list, checked.
struct ListQuery {
  std::optional<std::string> period;          // period_name equal to it exactly, when given
  std::optional<std::set<std::int64_t>> ids;  // the furnace_ids, when given
  DateSelectors dates;
  std::string status;  // the sale status exactly, "" for any
  NamedFilter filter = NamedFilter::All;
  std::string search;  // trimmed and lower-cased, "" for none
  bool descending = true;
  std::int64_t page = 1;
  std::int64_t page_size = 200;
};

// The recipe classification's part in a list by recipe: the reading of a record id that is not
// stored as an integer (the classification's own, so that the ids match), and which of the read
// records are in the recipe (`ids` are every record of the read, in read order; one flag each).
struct RecipeSelection {
  RecordIdReader record_id = nullptr;
  std::function<std::vector<bool>(const std::vector<std::int64_t>& ids)> matches;
};

// The JSON text of the list's answer: {"items": [the EnrichedRecords of the page], "total",
// "page", "page_size", "summary" (the KPI summary of every matching record)}. The records are
// streamed once as typed rows, the matching ones held as their id, sort time and summary fields,
// and the page's records read again whole, all inside one read snapshot. `recipe` (none: no
// recipe selection) sees every record of the read.
std::string _list_page_json(db::LedgerConnection& conn, const ListQuery& query, const RecipeSelection* recipe);

}  // namespace records
