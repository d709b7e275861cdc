// Manual binding of platform orders: a sell order as a record's sale, purchase orders as its cost.
#include <algorithm>
#include <set>

#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/transaction.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/db/settings.h"
#include "ledger_backend/sync_service/reconcile/consumed.h"
#include "ledger_backend/sync_service/reconcile/link_undo.h"
#include "ledger_backend/sync_service/reconcile/reconcile.h"
#include "ledger_backend/sync_service/rules/platform.h"
#include "ledger_backend/sync_service/store/helpers.h"
#include "ledger_backend/sync_service/store/values.h"
#include "ledger_backend/sync_service/matching/matching.h"
#include "ledger_backend/sync_service/rules/currency.h"
#include "ledger_backend/sync_service/rules/notes.h"
#include "ledger_backend/sync_service/rules/status.h"
#include "ledger_backend/sync_service/rules/wear.h"

namespace sync_service {

using common::Json;
using namespace reconcile_detail;

namespace {

// A value as a message shows it: a text in single quotes, anything else in its printed form.
std::string quoted(const Json& value) {
  if (value.is_string()) return "'" + value.get<std::string>() + "'";
  return common::text_form(value);
}

std::string text_of(const Json& value) { return value.is_null() ? std::string() : common::text_form(value); }

double usd_rate(db::LedgerConnection& conn) {
  const double rate = _to_float(db::get_settings(conn)["usd_cny_rate"], 0.0);
  return rate == 0.0 ? 6.7097 : rate;
}

Json record_after(db::LedgerConnection& conn, std::int64_t id) {
  const auto row = conn.query_one("SELECT * FROM furnace_records WHERE id = ?", {id});
  return row ? _row_to_dict(&*row) : Json(nullptr);
}

Json locks_json(const std::vector<std::string>& locks) {
  Json list = Json::array();
  for (const std::string& name : locks) list.push_back(name);
  return list;
}

}  // namespace

Json bind_sell_order(const SyncContext& ctx, const Json& furnace_id, const Json& sell_order_id, bool use_net_price,
                     const Json& platform) {
  std::string clean_platform;
  const std::string given_platform = text_of(platform);
  if (!given_platform.empty()) {
    clean_platform = _canonical_platform(given_platform);
    if (clean_platform.empty()) throw common::ValueError("未知的平台代码：" + quoted(platform));
  }
  db::LedgerConnection& conn = ctx.db();
  const std::string order_id = text_of(sell_order_id);
  const std::string shown_id = text_of(furnace_id);

  Json result = Json::object();
  std::int64_t record_id = 0;
  {
    common::ImmediateTransaction<db::LedgerConnection> scope(conn);
    record_id = _to_int_id(furnace_id);
    const auto record_row = conn.query_one("SELECT * FROM furnace_records WHERE id = ?", {record_id});
    if (!record_row) throw common::ValueError("炉子记录不存在：id=" + shown_id);
    const Json record = _row_to_dict(&*record_row);
    if (!common::is_null_or_empty_text(record["reinvested_to_furnace_id"])) {
      throw common::ValueError("该炉产物已关联回炉，请先解除回炉再绑定卖单");
    }
    refuse_if_consumed_as_raw_output(conn, record);

    const db::Rows rows =
        clean_platform.empty()
            ? conn.execute("SELECT * FROM raw_sell_orders WHERE order_id = ?", {order_id})
            : conn.execute("SELECT * FROM raw_sell_orders WHERE order_id = ? AND UPPER(platform) = ?",
                           {order_id, clean_platform});
    if (rows.empty()) throw common::ValueError("卖单不存在：order_id=" + order_id);
    if (rows.size() > 1) {
      std::set<std::string> platforms;
      for (const db::Row& row : rows) platforms.insert(text_of(row["platform"]));
      std::string joined;
      for (const std::string& p : platforms) joined += (joined.empty() ? "" : ", ") + p;
      throw common::ValueError("卖单 " + order_id + " 存在于多个平台（" + joined + "），请显式指定 platform");
    }
    const Json order = _row_to_dict(&rows.front());
    if (_order_is_cancelled(order) || !_order_is_settled(order)) {
      throw common::ValueError("卖单 " + order_id + " 未结算或状态未知（status='" + text_of(order["status"]) +
                               "'），不能手动绑定");
    }
    const Json& owner = order["matched_furnace_id"];
    if (!owner.is_null() && _to_int_id(owner) != record_id) {
      throw common::ValueError("该卖单已绑定至记录 #" + std::to_string(_to_int_id(owner)) + "，请勿重复绑定");
    }
    const std::string stored_platform = text_of(order["platform"]);
    conn.execute(
        "UPDATE raw_sell_orders SET matched_furnace_id = NULL WHERE matched_furnace_id = ? AND NOT (platform = ? AND "
        "order_id = ?)",
        {record_id, stored_platform, order_id});

    Json amount = order["gross_price"];
    std::string basis = "gross_price";
    if (use_net_price && !order["net_price"].is_null()) {
      amount = order["net_price"];
      basis = "net_price";
    }
    const double sold = _to_cny(_to_float(amount, 0.0), _order_currency(order), usd_rate(conn));
    std::vector<std::string> locked = _parse_locked(record["user_locked_fields"]);
    if (!has_lock(locked, "output_sold_f")) locked.push_back("output_sold_f");
    conn.execute(
        "UPDATE furnace_records SET output_sold_f = ?, sale_status = 'settled', matched_sell_order_id = ?, "
        "user_locked_fields = ?, updated_at = ? WHERE id = ?",
        {sold, order_id, _dump_locked(locked), ctx.now(), record_id});
    conn.execute("UPDATE raw_sell_orders SET matched_furnace_id = ? WHERE order_id = ? AND platform = ?",
                 {record_id, order_id, stored_platform});
    scope.commit();

    result["ok"] = true;
    result["furnace_id"] = record_id;
    result["sell_order_id"] = order_id;
    result["platform"] = stored_platform;
    result["output_sold_f"] = sold;
    result["price_basis"] = basis;
    result["locked_fields"] = locks_json(locked);
  }
  result["record"] = record_after(conn, record_id);
  return result;
}

std::vector<OrderKey> _resolve_platform_order_keys(db::LedgerConnection& conn, const Json& order_ids) {
  Json selectors = order_ids.is_null() ? Json::array() : order_ids;
  if (!selectors.is_array()) selectors = Json::array({order_ids});
  std::vector<OrderKey> keys;
  for (const Json& selector : selectors) {
    std::string order_id;
    std::string platform;
    if (selector.is_object()) {
      const auto non_empty = [&](std::string_view key) -> const Json* {
        const Json* value = common::member(selector, key);
        return value && common::is_truthy(*value) ? value : nullptr;
      };
      const Json* candidate = non_empty("platform");
      if (!candidate) candidate = non_empty("platformCode");
      if (!candidate) candidate = non_empty("platformName");
      if (candidate) platform = _canonical_platform(*candidate);
      const Json* given = common::member(selector, "platform");
      if (given && !_scalar_str(*given).empty() && platform.empty()) {
        throw common::ValueError("未知的平台代码：" + quoted(*given));
      }
      const Json* id = non_empty("order_id");
      if (!id) id = common::member(selector, "orderId");
      order_id = id ? _scalar_str(*id) : std::string();
    } else {
      order_id = _scalar_str(selector);
    }
    if (order_id.empty()) throw common::ValueError("订单号不能为空");
    if (platform.empty()) {
      std::set<std::string> platforms;
      for (const db::Row& row : conn.execute("SELECT platform FROM raw_purchase_orders WHERE order_id = ?", {order_id})) {
        const std::string upper = common::to_upper(text_of(row[0]));
        if (!upper.empty()) platforms.insert(upper);
      }
      if (platforms.size() > 1) {
        std::string joined;
        for (const std::string& p : platforms) joined += (joined.empty() ? "" : ", ") + p;
        throw common::ValueError("订单 " + order_id + " 存在于多个平台（" + joined + "），请显式指定 platform");
      }
      if (platforms.size() == 1) platform = *platforms.begin();
    }
    OrderKey key{order_id, platform};
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
  }
  return keys;
}

Json bind_purchase_orders(const SyncContext& ctx, const Json& furnace_id, const Json& purchase_order_ids) {
  db::LedgerConnection& conn = ctx.db();
  Json result = Json::object();
  std::int64_t record_id = 0;
  {
    common::ImmediateTransaction<db::LedgerConnection> scope(conn);
    record_id = _to_int_id(furnace_id);
    const auto record_row = conn.query_one("SELECT * FROM furnace_records WHERE id = ?", {record_id});
    if (!record_row) throw common::ValueError("炉子记录不存在：id=" + text_of(furnace_id));
    const Json record = _row_to_dict(&*record_row);
    const std::vector<OrderKey> keys = _resolve_platform_order_keys(conn, purchase_order_ids);
    if (keys.empty()) throw common::ValueError("请至少选择一条买单");
    const double rate = usd_rate(conn);

    std::vector<Json> orders;
    std::string missing;
    for (const OrderKey& key : keys) {
      const auto row = conn.query_one("SELECT * FROM raw_purchase_orders WHERE order_id = ? AND UPPER(platform) = ?",
                                      {key.order_id, key.platform});
      if (!row) {
        missing += (missing.empty() ? "" : ", ") + key.order_id;
        continue;
      }
      orders.push_back(_row_to_dict(&*row));
    }
    if (!missing.empty()) throw common::ValueError("以下买单不存在：" + missing);

    bool taken = false;
    for (const OrderKey& key : keys) {
      const std::string upper = common::to_upper(key.platform);
      const auto claim = conn.query_one(
          "SELECT furnace_record_id FROM purchase_order_claims WHERE platform = ? AND order_id = ?", {upper, key.order_id});
      if (claim && _to_int_id((*claim)[0]) != record_id) {
        taken = true;
        continue;
      }
      const auto slot =
          key.platform.empty()
              ? conn.query_one(
                    "SELECT 1 FROM furnace_materials WHERE purchase_order_id = ? AND match_status = 'matched' AND "
                    "furnace_record_id != ? LIMIT 1",
                    {key.order_id, record_id})
              : conn.query_one(
                    "SELECT 1 FROM furnace_materials WHERE purchase_order_id = ? AND match_status = 'matched' AND "
                    "furnace_record_id != ? AND UPPER(COALESCE(purchase_platform, '')) = ? LIMIT 1",
                    {key.order_id, record_id, key.platform});
      taken = taken || slot.has_value();
    }
    if (taken) throw common::ValueError("该买单已被其他炉次占用，请勿重复绑定");

    std::string unsettled;
    double cost = 0.0;
    for (const Json& order : orders) {
      if (_order_is_cancelled(order) || !_order_is_settled(order)) {
        unsettled += (unsettled.empty() ? "" : ", ") + text_of(order["order_id"]);
      }
      cost += _to_cny(_to_float(order["price"], 0.0), _order_currency(order), rate);
    }
    if (!unsettled.empty()) throw common::ValueError("以下买单未结算、已取消或状态未知，不能手动绑定：" + unsettled);
    cost = common::round_to(cost, 2);

    std::vector<std::string> locked = _parse_locked(record["user_locked_fields"]);
    if (!has_lock(locked, "cost_b")) locked.push_back("cost_b");
    const std::string now = ctx.now();
    conn.execute("UPDATE furnace_records SET cost_b = ?, user_locked_fields = ?, updated_at = ? WHERE id = ?",
                 {cost, _dump_locked(locked), now, record_id});
    conn.execute("DELETE FROM purchase_order_claims WHERE furnace_record_id = ?", {record_id});
    for (const OrderKey& key : keys) {
      conn.execute(
          "INSERT OR REPLACE INTO purchase_order_claims(platform, order_id, furnace_record_id, created_at) VALUES (?, ?, "
          "?, ?)",
          {common::to_upper(key.platform), key.order_id, record_id, now});
    }
    scope.commit();

    Json ids = Json::array();
    Json refs = Json::array();
    for (const Json& order : orders) {
      ids.push_back(order["order_id"]);
      Json ref = Json::object();
      ref["platform"] = text_of(order["platform"]);
      ref["order_id"] = text_of(order["order_id"]);
      refs.push_back(ref);
    }
    result["ok"] = true;
    result["furnace_id"] = record_id;
    result["cost_b"] = cost;
    result["applied_count"] = static_cast<std::int64_t>(orders.size());
    result["purchase_order_ids"] = ids;
    result["purchase_order_refs"] = refs;
    result["locked_fields"] = locks_json(locked);
  }
  result["record"] = record_after(conn, record_id);
  return result;
}

}  // namespace sync_service
