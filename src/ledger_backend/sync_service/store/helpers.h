#pragma once
// The helpers every sync step shares: value coercions, rows as plain maps, the sync module's own
// app_settings keys, the user's locked fields, the period of a synced record, the requested sync
// targets, the status page's row counts and the sync log.
//
// They keep no state and run on the caller's connection and thread. None of them begins, commits
// or rolls back a transaction, except _log_sync, which is written after a step has committed or
// rolled back its own work.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ledger_backend/common/json.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/db/record_rows.h"

namespace sync_service {

// `value` as a double: null and "" give `default_value`; numbers and booleans their value; a text
// read whole after trimming (decimal or exponent form, inf, infinity, nan in any case), anything
// else (a blank text, a decimal comma, trailing characters, lists, objects) `default_value`.
// No finiteness check.
double _to_float(const common::Json& value, double default_value = 0.0);
// The same of a stored value, numbers read in place rather than through a JSON value.
double _to_float(const db::StoredValue& value, double default_value = 0.0);

// A value's text with null, the empty text and numeric zero all read as "" (common::text_form_blank_zero
// and db::text_form_blank_zero).
std::string blank_zero_text(const common::Json& value);
std::string blank_zero_text(const db::StoredValue& value);
// The same, trimmed of white space.
std::string trimmed_text(const common::Json& value);
std::string trimmed_text(const db::StoredValue& value);
// _norm_name of a stored value, read as it reads the value's JSON form.
std::string norm_name(const db::StoredValue& value);
// A stored wear's number, as _wear_number reads the value the ledger returns for it.
std::optional<double> wear_number(const db::StoredValue& value);

// The text of a stored or platform value: "" for null and every value that counts as empty
// (false, zero, "", [] and {}); otherwise its text form with white space at both ends removed.
std::string _text(const common::Json& value);

// A row as a map of its columns in column order (the first of two equal names wins); null for a
// missing row.
common::Json _row_to_dict(const db::Row* row);
common::Json _rows_to_dicts(const db::Rows& rows);

// The trimmed value of one app_settings key; "" when absent, null or empty.
std::string _get_app_setting(db::LedgerConnection& conn, std::string_view key);
// Inserts or replaces one app_settings row; joins the open transaction, never commits.
void _set_app_setting(db::LedgerConnection& conn, std::string_view key, std::string_view value);

// The field names of a user_locked_fields value: a decoded list gives its elements as texts; a
// JSON text of an array likewise; anything else (null, "", false, zero, bad JSON, an object, a
// string, a number) gives an empty list. Nothing is trimmed, dropped or de-duplicated.
std::vector<std::string> _parse_locked(const common::Json& raw);
std::vector<std::string> _parse_locked(std::string_view raw);
std::vector<std::string> _parse_locked(const db::StoredValue& raw);
inline std::vector<std::string> _parse_locked(const std::string& raw) { return _parse_locked(std::string_view(raw)); }

// The user_locked_fields text of `fields`: each distinct name once, at its first position, as a
// JSON array with ", " between elements and non-ASCII written as itself (["note", "value_c"]).
std::string _dump_locked(const std::vector<std::string>& fields);

// The period of a synced record: `name` trimmed when it is neither empty nor "auto" (any case);
// else the first 7 characters of `occurred_at` (trimmed) when it has at least 7 and a "-" at
// index 4; else the month of `now` (a clock text "%Y-%m-%d %H:%M:%S"). Never creates the period.
std::string _resolve_period_name(std::string_view name, std::string_view occurred_at, std::string_view now);

// The configured default period (trimmed), or "auto" when unset or "auto" in any case. A named
// period is created when absent, in the caller's open transaction: this never commits, so a
// failed step takes the new period back with the rest of its work.
std::string _default_period(db::LedgerConnection& conn);

// The three sync targets.
inline constexpr std::string_view SYNC_TARGET_CS_CONTRACT = "cs_contract";
inline constexpr std::string_view SYNC_TARGET_ECO_FURNACE = "eco_furnace";
inline constexpr std::string_view SYNC_TARGET_MATCH = "match";

// The targets a run was asked for: null or an empty list gives all three; "all" or "*" gives all
// three at once; the aliases map as the sync settings describe; a list that names none gives all
// three. Names are trimmed and lower-cased (null, false, zero and "" count as ""). An unknown name
// throws common::ValueError "未知的同步目标：" followed by the element quoted ('bogus', 5, None).
// A value that is not a list is taken as a list of that one element.
std::set<std::string> _normalize_targets(const common::Json& targets);

// The tables the sync status counts. Only these names ever reach the statement text.
enum class CountedTable { RawPurchaseOrders, RawSellOrders, RawContractRecords, RawEcoFurnaces, FurnaceRecords };
std::string_view counted_table_name(CountedTable table);

// The number of rows of `table`.
std::int64_t _count(db::LedgerConnection& conn, CountedTable table);

// A count as the sync log stores it: an integer as it is, a float truncated toward zero, a
// boolean as 0 or 1, a text read as a decimal integer; anything else throws common::ValueError.
std::int64_t _log_count(const common::Json& count);

// Writes one sync_logs row (finished_at = `now`; an empty message as "") and commits it, together
// with whatever the connection had open. Call it after the step's own work has been committed or
// rolled back, never inside a transaction scope. A count that does not convert, or a database
// error, propagates and commits nothing.
void _log_sync(db::LedgerConnection& conn, std::string_view source, std::string_view started_at,
               std::string_view status, const common::Json& fetched, const common::Json& upserted,
               std::string_view message, std::string_view now);

}  // namespace sync_service
