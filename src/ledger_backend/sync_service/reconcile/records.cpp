// Reading the records a binding names: ids given by a request, a record or a refusal, and the
// downstream chain of a furnace's output.
#include <cmath>
#include <optional>
#include <unordered_set>

#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/sync_service/reconcile/link_undo.h"
#include "ledger_backend/sync_service/reconcile/reconcile.h"
#include "ledger_backend/sync_service/store/helpers.h"

namespace sync_service {

using common::Json;

// Tries integer, float and text in turn. A value that does not convert in its own form falls
// through to the one refusal at the end, which puts quotes around a text and shows other values by
// their text form.
std::int64_t _to_int_id(const Json& value) {
  if (auto number = common::json_int64(value)) return *number;
  if (value.is_number_float()) {
    if (auto number = common::truncate_to_int64_below_9_2e18(value.get<double>())) return *number;
  }
  if (value.is_string()) {
    // Blanks around the digits are stripped first, so " 42 " reads as 42.
    if (auto parsed = common::parse_int_text(common::strip(value.get_ref<const std::string&>()))) return *parsed;
  }
  throw common::ValueError("ID 必须是整数：" + (value.is_string() ? "'" + value.get<std::string>() + "'"
                                                                  : common::text_form(value)));
}

// A stored integer is returned without making a JSON value; the rest go through the overload
// above, so both refuse with the same message.
std::int64_t _to_int_id(const db::StoredValue& value) {
  if (value.type == db::StoredValue::Type::Integer) return value.integer;
  return _to_int_id(value.to_json());
}

namespace {

// Being noreturn, it lets both callers use the row right after their check.
[[noreturn]] void refuse_missing_furnace(std::int64_t furnace_id) {
  throw common::ValueError("炉子记录不存在：id=" + std::to_string(furnace_id));
}

}  // namespace

Json _furnace_row_or_error(db::LedgerConnection& conn, std::int64_t furnace_id) {
  const auto row = conn.query_one("SELECT * FROM furnace_records WHERE id = ?", {furnace_id});
  if (!row) refuse_missing_furnace(furnace_id);
  return _row_to_dict(&*row);
}

db::FurnaceRecordRow _furnace_record_or_error(db::LedgerConnection& conn, std::int64_t furnace_id) {
  std::optional<db::FurnaceRecordRow> row = db::read_furnace_record(conn, furnace_id);
  if (!row) refuse_missing_furnace(furnace_id);
  return std::move(*row);
}

// Each id is added before its row is read, so the starting id, or a linked id without a record,
// still appears. Links 1 to 2 to 3 to 1 give 1, 2, 3. A link that is no integer throws from
// _to_int_id.
std::vector<std::int64_t> _reinvest_chain_from(db::LedgerConnection& conn, std::int64_t furnace_id) {
  std::vector<std::int64_t> chain;
  std::unordered_set<std::int64_t> seen;
  std::optional<std::int64_t> current = furnace_id;
  // insert reports false for an id already seen, which ends the walk on a loop of links.
  while (current && seen.insert(*current).second) {
    chain.push_back(*current);
    const auto row = conn.query_one("SELECT reinvested_to_furnace_id FROM furnace_records WHERE id = ?", {*current});
    // Cleared before the link is looked at, so a missing row or an empty link stops the loop.
    current.reset();
    if (row && !common::is_null_or_empty_text((*row)[0])) current = _to_int_id((*row)[0]);
  }
  return chain;
}

}  // namespace sync_service
