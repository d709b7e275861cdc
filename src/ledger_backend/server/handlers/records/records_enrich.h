#pragma once
// Ledger records as the records API returns them (EnrichedRecord): the stored columns with the
// record's metrics, the lock list decoded and the workbook-orphan flag as a boolean; and the two
// date views of a record that filtering, monthly grouping and sorting use.
//
// The reading functions take a connection the caller opened and closes; they only read and never
// open a transaction.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger_backend/common/json.h"
#include "ledger_backend/db/connection.h"

namespace server {

using RecordList = std::vector<common::Json>;

// A new EnrichedRecord built from `row` (one stored record as an object); `row` is not changed.
common::Json _enrich(const common::Json& row, double est_sell_fee_rate);
// The same, consuming `row` (saves copying every column of a full row).
common::Json _enrich(common::Json&& row, double est_sell_fee_rate);

// A stored row as an object of its columns in result order. (A table's column names are unique,
// so no name can repeat.)
common::Json _row_object(const db::Row& row);

// The members of `record` whose keys are in `keys`, in the record's own order.
common::Json _project(const common::Json& record, const std::vector<std::string_view>& keys);
// The same, moving the kept values out of `record`.
common::Json _project(common::Json&& record, const std::vector<std::string_view>& keys);

// The stored records (all, or those whose period_name equals `period` exactly when it is a
// non-empty text) as objects of their columns in table order, ascending id.
RecordList _fetch_raw_records(db::LedgerConnection& conn, const std::optional<std::string>& period = {});

// The same records enriched with the setting est_sell_fee_rate (read once, before the records).
RecordList _enriched_records(db::LedgerConnection& conn, const std::optional<std::string>& period = {});

// The columns every record report reads: the inputs of the record metrics, the record's id,
// period, recipe, labels, source and workbook fields, and its two time stamps.
extern const char* const REPORT_COLUMNS;

// Streams the records (all, or those of `period`) with their metrics, reading only
// REPORT_COLUMNS, in ascending id: the form the list filters, the summaries, the analytics and the
// CSV export work on. The lock list is not read and the orphan flag keeps its stored value.
// Returns the est_sell_fee_rate used.
double _each_report_record(db::LedgerConnection& conn, const std::optional<std::string>& period,
                           const std::function<void(common::Json&&)>& on_record);

// Every period as {id, name, sort_order}, ascending sort_order, then id.
RecordList _period_rows(db::LedgerConnection& conn);

// The record's effective day: the first 10 characters of occurred_at when it is true, else of
// created_at when true, else the empty text. Not trimmed, not validated.
std::string _record_date(const common::Json& record);

// The record's sort time: occurred_at, else created_at, each trimmed; the empty text when neither
// has a value.
std::string _record_timestamp(const common::Json& record);

}  // namespace server
