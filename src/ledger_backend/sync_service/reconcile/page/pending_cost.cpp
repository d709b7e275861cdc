// The reconcile page's ECO furnaces still without a cost: each with the contract record that may
// hold its cost and the recent purchase orders it may have been bought with.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/db/record_rows.h"
#include "ledger_backend/sync_service/reconcile/page/page.h"
#include "ledger_backend/sync_service/rules/names.h"
#include "ledger_backend/sync_service/rules/raw_json.h"
#include "ledger_backend/sync_service/rules/reconcile_page.h"
#include "ledger_backend/sync_service/rules/status.h"
#include "ledger_backend/sync_service/store/helpers.h"

namespace sync_service::page_detail {

using common::Json;

namespace {

// One recent contract record as a cost candidate: what the match reads, and the row as the
// answer shows it.
struct ContractCandidate {
  std::string name;  // _norm_name of contract_name
  double total_cost = 0.0;
  std::string text;  // the row as a JSON object
};


// The ECO contract of the furnace's formula with a cost, the latest first; else the recent
// contract whose name contains the recipe's (or the other way round) and whose cost lies closest
// to the furnace's value, within a quarter of it. The row as JSON text, "null" for none.
std::string contract_for(db::LedgerConnection& conn, const db::StoredValue& eco_formula_id,
                         const db::StoredValue& recipe_name, const db::StoredValue& value_c,
                         const std::vector<ContractCandidate>& contracts) {
  const std::string formula = common::strip(db::text_form(eco_formula_id));
  if (!formula.empty()) {
    db::RecordCursor cursor(
        conn,
        "SELECT * FROM raw_contract_records WHERE eco_formula_id = ? AND total_cost IS NOT NULL AND total_cost > 0 "
        "ORDER BY created_at DESC, synced_at DESC LIMIT 1",
        {formula});
    if (cursor.next()) return row_text(cursor.row(), first_of_names(cursor.layout()));
  }
  const ContractCandidate* best = contract_by_name(_norm_name(db::text_if_set(recipe_name)), _to_float(value_c, 0.0),
                                                   contracts);
  return best != nullptr ? best->text : "null";
}

// The open test of one stored order over the four columns it reads, its raw JSON parsed once.
bool stored_order_open(const db::StoredValue& platform_value, const db::StoredValue& status_value,
                       const db::StoredValue& state_code_value, const db::StoredValue& raw_value) {
  static const Json empty_object = Json::object();
  const Json platform = platform_value.to_json();
  const Json status = status_value.to_json();
  const Json state_code = state_code_value.to_json();
  Json raw_storage;
  const Json* raw = raw_json_object(raw_value.to_json(), raw_storage);
  const OrderStatusFields fields{platform, status, state_code, raw != nullptr ? *raw : empty_object};
  return !_order_is_cancelled(fields) && _order_is_settled(fields);
}

// The latest purchase orders that are open, at most 20 of the last 40, as a JSON list: each row
// with its platform in canonical form.
std::string purchase_candidates(db::LedgerConnection& conn) {
  db::RecordCursor cursor(conn, "SELECT * FROM raw_purchase_orders ORDER BY ordered_at DESC, synced_at DESC LIMIT 40");
  const db::RecordLayout& layout = cursor.layout();
  const KeptColumns kept = first_of_names(layout);
  const int platform_at = layout.find("platform");
  const int status_at = layout.find("status");
  const int state_code_at = layout.find("state_code");
  const int raw_json_at = layout.find("raw_json");
  std::string text = "[";
  std::size_t shown = 0;
  while (shown < 20 && cursor.next()) {
    const db::RecordRow row = cursor.row();
    const db::StoredValue& platform = row.at_or_null(platform_at);
    if (!stored_order_open(platform, row.at_or_null(status_at), row.at_or_null(state_code_at),
                           row.at_or_null(raw_json_at))) {
      continue;
    }
    if (shown > 0) text += ", ";
    text += '{';
    Members members(text);
    const std::string canonical = platform_text(platform.to_json());
    write_columns(members, row, kept, platform_at, canonical);
    // A table without the column gets the canonical text of nothing, after the others.
    if (platform_at < 0) common::append_json_string(members.key("platform"), canonical);
    text += '}';
    ++shown;
  }
  text += ']';
  return text;
}

}  // namespace

std::int64_t write_pending_cost(db::LedgerConnection& conn, std::string& out, PageText& text) {
  // The same orders for every furnace: written once, copied as text.
  const std::string purchase_text = purchase_candidates(conn);
  std::vector<ContractCandidate> contracts;
  {
    db::RecordCursor cursor(conn,
                            "SELECT * FROM raw_contract_records WHERE total_cost IS NOT NULL AND total_cost > 0 "
                            "ORDER BY created_at DESC, synced_at DESC LIMIT 200");
    const KeptColumns kept = first_of_names(cursor.layout());
    const int name_at = cursor.layout().find("contract_name");
    const int cost_at = cursor.layout().find("total_cost");
    while (cursor.next()) {
      const db::RecordRow row = cursor.row();
      contracts.push_back(ContractCandidate{_norm_name(db::text_if_set(row.at_or_null(name_at))),
                                            _to_float(row.at_or_null(cost_at), 0.0), row_text(row, kept)});
    }
  }
  std::int64_t entries = 0;
  out += '[';
  db::RecordCursor cursor(conn, std::string("SELECT * ") + PENDING_COST_FROM + " ORDER BY occurred_at DESC, id DESC");
  const KeptColumns kept = first_of_names(cursor.layout());
  const int formula_at = cursor.layout().find("eco_formula_id");
  const int recipe_at = cursor.layout().find("recipe_name");
  const int value_at = cursor.layout().find("value_c");
  while (cursor.next()) {
    const db::RecordRow row = cursor.row();
    if (entries > 0) out += ", ";
    out += '{';
    Members members(out);
    write_columns(members, row, kept);
    members.key("contract_candidate") +=
        contract_for(conn, row.at_or_null(formula_at), row.at_or_null(recipe_at), row.at_or_null(value_at), contracts);
    members.key("purchase_candidates") += purchase_text;
    out += '}';
    ++entries;
    flush_some(out, text);
  }
  out += ']';
  return entries;
}

}  // namespace sync_service::page_detail
