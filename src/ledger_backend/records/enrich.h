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

#include "ledger_backend/calc/metrics.h"
#include "ledger_backend/common/json.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/db/record_rows.h"

namespace records {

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

// Streams the records (all, or those whose period_name equals `period` exactly when it is a
// non-empty text) as typed rows of REPORT_COLUMNS with their metrics, in ascending id: the form
// the list filters, the summaries, the analytics and the CSV export work on. The row's views are
// valid during the call only. Returns the est_sell_fee_rate used (read once, before the records).
double _each_report_row(db::LedgerConnection& conn, const std::optional<std::string>& period,
                        const std::function<void(const db::RecordRow&, const calc::RecordMetrics&)>& on_row);

// How many records _each_report_row would stream now (a commit in between may change it): for
// sizing what a caller collects from them ahead.
std::size_t _count_report_rows(db::LedgerConnection& conn, const std::optional<std::string>& period);

// Appends the JSON text of the EnrichedRecord of `row` (a full stored row, SELECT *) with its
// `metrics`: the bytes common::dump_json writes for _enrich of the same row as an object.
void _append_enriched_json(std::string& out, const db::RecordRow& row, const calc::RecordMetrics& metrics);

// The text form of a stored value when it is true, the empty text otherwise (_text_or_empty of
// the same value). A text is viewed, anything else written into `storage`.
std::string_view _stored_text_or_empty(const db::StoredValue& value, std::string& storage);

// The record date and sort time of a typed row, as _record_date and _record_timestamp give them
// for the same record.
std::string _row_date(const db::RecordRow& row);
std::string _row_timestamp(const db::RecordRow& row);

// The sale status of an enriched row equals `expected` (a kept status only when it is text).
bool _sale_status_is(const db::RecordRow& row, const calc::RecordMetrics& metrics, std::string_view expected);

// How a record id that is not stored as an integer is read, from the record as an object
// {"id": value}: the recipe engine's reading, passed in by whoever matches ids against its results.
using RecordIdReader = std::int64_t (*)(const common::Json& record);

// The id of a typed row: the stored integer, else `read_id` of {"id": the stored value}.
std::int64_t _row_id(const db::RecordRow& row, RecordIdReader read_id);

// Every period as {id, name, sort_order}, ascending sort_order, then id.
RecordList _period_rows(db::LedgerConnection& conn);

// The record's effective day: the first 10 characters of occurred_at when it is true, else of
// created_at when true, else the empty text. Not trimmed, not validated.
std::string _record_date(const common::Json& record);

// The record's sort time: occurred_at, else created_at, each trimmed; the empty text when neither
// has a value.
std::string _record_timestamp(const common::Json& record);

}  // namespace records
