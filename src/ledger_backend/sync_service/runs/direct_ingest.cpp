// Orders collected locally from the five platforms, stored as raw rows and reconciled.
#include <algorithm>

#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/money.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/sync_service/rules/rules.h"
#include "ledger_backend/sync_service/runs/run_parts.h"
#include "ledger_backend/sync_service/runs/runs.h"
#include "ledger_backend/sync_service/store/store.h"

namespace sync_service {

using common::Json;

namespace {

// Turns two JSON arrays of collected buys and sells into stored order rows and then, if asked,
// reconciles them. The ingest settles the wanted platforms, reads each element into a DirectOrder,
// converts it to a purchase or sell row, upserts both lists, commits and writes a sync log entry.
// Both arrays are read completely before the first write, so a malformed argument, an unknown
// platform or an amount out of range throws with nothing stored. Reconciling starts only after the
// commit, so its failure is reported in the result while the orders stay.
std::vector<std::string> every_platform() { return {PLATFORM_CODES.begin(), PLATFORM_CODES.end()}; }

// A scope entry as the user wrote it: a text in quotes, a number as its digits, True, False, None.
std::string literal_form(const Json& value) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    // Double quotes are chosen only for a text with an apostrophe and no double quote: it's is
    // shown as "it's", while abc is shown as 'abc'.
    const bool double_quoted = text.find('\'') != std::string::npos && text.find('"') == std::string::npos;
    return double_quoted ? "\"" + text + "\"" : "'" + text + "'";
  }
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return common::text_form(value);
}

std::string joined_codes() {
  std::string out;
  for (std::string_view code : PLATFORM_CODES) {
    if (!out.empty()) out += ", ";
    out += code;
  }
  return out;
}

// An order whose amount no record could ever hold refuses the whole ingest before anything is
// written: stored, it would reach a record's cost or sale through a binding.
void refuse_out_of_range(const DirectOrder& order) {
  // Only sell orders carry a net price, so a purchase is judged by its price alone.
  const bool in_range =
      common::money_in_range(order.price) && (!order.net_price || common::money_in_range(*order.net_price));
  if (in_range) return;
  throw common::ValueError(std::string(order.buyer ? "买单 " : "卖单 ") + order.order_id + "（" + order.platform +
                           "）" + common::money_out_of_range_text());
}

}  // namespace

// Gives back a reference, either to the caller's own array or to one shared empty array, so null
// counts as no orders. The caller must keep `rows` alive while using the result.
const Json& _order_rows(std::string_view name, const Json& rows) {
  static const Json empty = Json::array();
  if (rows.is_null()) return empty;
  if (!rows.is_array()) throw common::ValueError(std::string(name) + " 必须是数组");
  return rows;
}

// Null and an empty array both mean every platform, and a lone string counts as a list of one. The
// result holds canonical codes, which is the form _read_direct_order compares against.
std::vector<std::string> _normalize_platform_codes(const Json& platforms) {
  if (platforms.is_null()) return every_platform();
  const Json entries = platforms.is_string() ? Json::array({platforms}) : platforms;
  if (!entries.is_array()) throw common::ValueError("platforms 必须是平台代码数组");
  std::vector<std::string> out;
  for (const Json& entry : entries) {
    const std::string code = _canonical_platform(entry);
    if (code.empty()) {
      throw common::ValueError("未知的平台代码：" + literal_form(entry) + "（可选 " + joined_codes() + "）");
    }
    // Two spellings of one platform give the same canonical code and are kept once, at the place
    // of the first.
    if (std::find(out.begin(), out.end(), code) == out.end()) out.push_back(code);
  }
  return out.empty() ? every_platform() : out;
}

Json ingest_direct_platform_orders(SyncContext& ctx, const Json& purchase_orders, const Json& sell_orders,
                                   const DirectIngestOptions& options) {
  const std::string started = ctx.now();
  const Json& purchases = _order_rows("purchase_orders", purchase_orders);
  const Json& sells = _order_rows("sell_orders", sell_orders);
  const std::vector<std::string> wanted = _normalize_platform_codes(options.platforms);

  std::int64_t skipped = 0;
  // Called once per side, with `skipped` shared by both calls. An element that is not a usable
  // order is only counted, whereas an amount out of range throws and ends the ingest.
  auto read_all = [&](const Json& rows, std::string_view role) {
    std::vector<DirectOrder> orders;
    for (const Json& element : rows) {
      if (std::optional<DirectOrder> order = _read_direct_order(element, role, wanted)) {
        refuse_out_of_range(*order);
        orders.push_back(std::move(*order));
      } else {
        ++skipped;
      }
    }
    return orders;
  };
  std::vector<cs_contract::PurchaseOrderRow> purchase_items;
  for (const DirectOrder& order : read_all(purchases, "buyer")) purchase_items.push_back(order.purchase_row());
  std::vector<cs_contract::SellOrderRow> sell_items;
  for (const DirectOrder& order : read_all(sells, "seller")) sell_items.push_back(order.sell_row());

  const std::int64_t purchase_rows =
      purchase_items.empty() ? 0 : _upsert_purchase_orders(ctx.db(), purchase_items, ctx.now());
  const std::int64_t sell_rows = sell_items.empty() ? 0 : _upsert_sell_orders(ctx.db(), sell_items, ctx.now());
  // Committed before reconciling, so that a reconcile that rolls back cannot take the new orders
  // with it.
  ctx.db().commit();

  const std::string counts =
      "直连平台订单：买入 " + std::to_string(purchase_rows) + " 条，卖出 " + std::to_string(sell_rows) + " 条";
  // The fetched figure is the size of both arrays, skipped elements included: 6 buys and 4 sells
  // with 3 skipped are logged as 10 fetched.
  _log_sync(ctx.db(), "direct_platforms", started, "ok", purchases.size() + sells.size(), purchase_rows + sell_rows,
            counts + "，跳过 " + std::to_string(skipped) + " 条", ctx.now());

  // Without reconciling, `match` is an empty object. It has no status, so the test below does not
  // see "error" and the ingest counts as ok.
  const Json match = options.run_reconcile ? _run_reconcile(ctx) : Json::object();
  const bool reconcile_ok = match.value("status", Json()) != Json("error");
  const std::int64_t candidate_count = _candidate_count(ctx);
  const std::string match_message = _message_text(match);

  Json result = Json::object();
  result["ok"] = reconcile_ok;
  result["reconcile_ok"] = reconcile_ok;
  result["platforms"] = wanted;
  result["purchase_upserted"] = purchase_rows;
  result["sell_upserted"] = sell_rows;
  result["skipped"] = skipped;
  // A failed reconcile reports 0 automatic matches.
  result["matched_auto_count"] = reconcile_ok ? _matched_auto_count(match) : 0;
  result["candidate_count"] = candidate_count;
  result["match"] = match;
  if (reconcile_ok) {
    std::string message = counts;
    if (skipped != 0) message += "，跳过无效或未结算 " + std::to_string(skipped) + " 条";
    if (!match_message.empty()) message += "；" + match_message;
    result["message"] = message;
  } else {
    // Here `ok` is false although the orders are stored, and the message says both. The fallback
    // texts keep message and error from being empty when the reconcile gave no reason.
    result["message"] = "直连订单已入库，但自动对账已回滚：" + (match_message.empty() ? "未知错误" : match_message);
    result["error"] = match_message.empty() ? "自动对账失败并已回滚" : match_message;
  }
  return result;
}

}  // namespace sync_service
