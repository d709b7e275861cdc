// Manual binding of platform orders: a sell order as a record's sale, purchase orders as its cost.
#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <unordered_set>

#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/money.h"
#include "ledger_backend/common/transaction.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/db/settings.h"
#include "ledger_backend/sync_service/reconcile/bind_orders_plan.h"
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
  db::LedgerConnection& conn = ctx.db();
  const std::string order_id = common::text_form(sell_order_id);
  const std::string shown_id = common::text_form(furnace_id);
  std::string clean_platform;
  std::string stored_platform_text;  // a platform text that is no code or alias but the order's own
  const std::string given_platform = common::text_form(platform);
  if (!given_platform.empty()) {
    clean_platform = _canonical_platform(given_platform);
    if (clean_platform.empty()) {
      // Judged before the transaction, as an unknown code is: a read leaves an open one as it is.
      const std::string wanted = common::strip(given_platform);
      if (wanted.empty() ||
          !conn.query_one("SELECT 1 FROM raw_sell_orders WHERE order_id = ? AND platform = ? LIMIT 1", {order_id, wanted})) {
        throw common::ValueError("未知的平台代码：" + quoted(platform));
      }
      stored_platform_text = wanted;
    }
  }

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
        !stored_platform_text.empty()
            ? conn.execute("SELECT * FROM raw_sell_orders WHERE order_id = ? AND platform = ?",
                           {order_id, stored_platform_text})
        : clean_platform.empty()
            ? conn.execute("SELECT * FROM raw_sell_orders WHERE order_id = ?", {order_id})
            : conn.execute("SELECT * FROM raw_sell_orders WHERE order_id = ? AND UPPER(platform) = ?",
                           {order_id, clean_platform});
    if (rows.empty()) throw common::ValueError("卖单不存在：order_id=" + order_id);
    if (rows.size() > 1) {
      std::set<std::string> platforms;
      for (const db::Row& row : rows) platforms.insert(common::text_form(row["platform"]));
      std::string joined;
      for (const std::string& p : platforms) joined += (joined.empty() ? "" : ", ") + p;
      throw common::ValueError("卖单 " + order_id + " 存在于多个平台（" + joined + "），请显式指定 platform");
    }
    const Json order = _row_to_dict(&rows.front());
    if (_order_is_cancelled(order) || !_order_is_settled(order)) {
      throw common::ValueError("卖单 " + order_id + " 未结算或状态未知（status='" + common::text_form(order["status"]) +
                               "'），不能手动绑定");
    }
    const Json& owner = order["matched_furnace_id"];
    if (!owner.is_null() && _to_int_id(owner) != record_id) {
      throw common::ValueError("该卖单已绑定至记录 #" + std::to_string(_to_int_id(owner)) + "，请勿重复绑定");
    }
    Json amount = order["gross_price"];
    std::string basis = "gross_price";
    if (use_net_price && !order["net_price"].is_null()) {
      amount = order["net_price"];
      basis = "net_price";
    }
    const double sold = _to_cny(_to_float(amount, 0.0), _order_currency(order), db::conversion_usd_cny_rate(conn));
    if (!common::money_in_range(sold)) throw common::ValueError("卖单 " + order_id + " " + common::money_out_of_range_text());

    const std::string stored_platform = common::text_form(order["platform"]);
    conn.execute(
        "UPDATE raw_sell_orders SET matched_furnace_id = NULL WHERE matched_furnace_id = ? AND NOT (platform = ? AND "
        "order_id = ?)",
        {record_id, stored_platform, order_id});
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

namespace {

// One selector as read before any look-up.
struct ParsedSelector {
  std::string order_id;
  std::string platform;   // a code or alias resolved to its code; empty otherwise
  std::string unmatched;  // a platform text that is no code or alias, trimmed: it may name a stored platform
  const Json* given = nullptr;  // a value under "platform" naming no code or alias: refused unless
                                // `unmatched` is the stored platform of the order
};

// The selector's id and platform; throws for what needs no look-up: an unknown platform beside an
// empty id (no order is named whose platform it could be), and an empty id.
ParsedSelector parse_selector(const Json& selector) {
  ParsedSelector parsed;
  if (!selector.is_object()) {
    parsed.order_id = _scalar_str(selector);
    if (parsed.order_id.empty()) throw common::ValueError("订单号不能为空");
    return parsed;
  }
  const auto non_empty = [&](std::string_view key) -> const Json* {
    const Json* value = common::member(selector, key);
    return value && common::is_truthy(*value) ? value : nullptr;
  };
  const Json* candidate = non_empty("platform");
  if (!candidate) candidate = non_empty("platformCode");
  if (!candidate) candidate = non_empty("platformName");
  if (candidate) parsed.platform = _canonical_platform(*candidate);
  const Json* id = non_empty("order_id");
  if (!id) id = common::member(selector, "orderId");
  parsed.order_id = id ? _scalar_str(*id) : std::string();
  const Json* given = common::member(selector, "platform");
  const bool given_unknown = given && !_scalar_str(*given).empty() && parsed.platform.empty();
  if (given_unknown && parsed.order_id.empty()) throw common::ValueError("未知的平台代码：" + quoted(*given));
  if (parsed.order_id.empty()) throw common::ValueError("订单号不能为空");
  if (candidate && parsed.platform.empty()) parsed.unmatched = _scalar_str(*candidate);
  if (given_unknown) parsed.given = given;
  return parsed;
}

// The distinct platform texts stored under each order id (null read as ""), in code-point order,
// for many ids through one prepared statement: nearly every id has one platform or none, and the
// few with several texts are read again in full.
std::vector<std::vector<std::string>> stored_platforms(db::LedgerConnection& conn, std::string_view table,
                                                       const std::vector<std::string>& order_ids) {
  std::vector<db::Params> params;
  params.reserve(order_ids.size());
  for (const std::string& order_id : order_ids) params.push_back({order_id});
  std::vector<std::vector<std::string>> out(order_ids.size());
  std::vector<std::size_t> mixed;
  conn.query_each("SELECT COUNT(*), MIN(platform), MAX(platform) FROM " + std::string(table) + " WHERE order_id = ?",
                  params, [&](std::size_t index, const db::Row* row) {
                    if (row == nullptr || _to_int_id((*row)[0]) == 0) return true;
                    const Json& low = (*row)[1];
                    if (low.is_string() && low == (*row)[2]) {
                      out[index].push_back(low.get<std::string>());
                    } else {
                      mixed.push_back(index);
                    }
                    return true;
                  });
  for (const std::size_t index : mixed) {
    std::set<std::string> texts;
    for (const db::Row& row :
         conn.execute("SELECT platform FROM " + std::string(table) + " WHERE order_id = ?", {order_ids[index]})) {
      texts.insert(common::text_form(row[0]));
    }
    out[index].assign(texts.begin(), texts.end());
  }
  return out;
}

struct OrderKeyHash {
  std::size_t operator()(const OrderKey& key) const {
    return std::hash<std::string>()(key.order_id) * 31 + std::hash<std::string>()(key.platform);
  }
};

}  // namespace

std::vector<OrderKey> _resolve_platform_order_keys(db::LedgerConnection& conn, const Json& order_ids) {
  Json selectors = order_ids.is_null() ? Json::array() : order_ids;
  if (!selectors.is_array()) selectors = Json::array({order_ids});

  // The selectors are judged in their order, the first failing one giving the message. Those that
  // need no look-up are read first, up to the first that fails on its own; the look-ups of the
  // ones before it then run together, and their failures, being earlier, win.
  std::vector<ParsedSelector> parsed;
  parsed.reserve(selectors.size());
  std::optional<common::ValueError> later_failure;
  for (const Json& selector : selectors) {
    try {
      parsed.push_back(parse_selector(selector));
    } catch (const common::ValueError& error) {
      later_failure = error;
      break;
    }
  }
  std::vector<std::string> looked_up;
  std::vector<std::size_t> lookup_of(parsed.size(), 0);
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    if (!parsed[i].platform.empty()) continue;
    lookup_of[i] = looked_up.size();
    looked_up.push_back(parsed[i].order_id);
  }
  const std::vector<std::vector<std::string>> stored = stored_platforms(conn, "raw_purchase_orders", looked_up);

  std::vector<OrderKey> keys;
  std::unordered_set<OrderKey, OrderKeyHash> seen;
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    ParsedSelector& selector = parsed[i];
    std::string platform = std::move(selector.platform);
    if (platform.empty()) {
      const std::vector<std::string>& texts = stored[lookup_of[i]];
      // A platform text that is no code or alias still names the order stored under that text.
      const bool stored_text = !selector.unmatched.empty() &&
                               std::find(texts.begin(), texts.end(), selector.unmatched) != texts.end();
      if (stored_text) {
        platform = common::to_upper(selector.unmatched);
      } else if (selector.given != nullptr) {
        throw common::ValueError("未知的平台代码：" + quoted(*selector.given));
      } else {
        std::set<std::string> platforms;
        for (const std::string& text : texts) {
          std::string upper = common::to_upper(text);
          if (!upper.empty()) platforms.insert(std::move(upper));
        }
        if (platforms.size() > 1) {
          std::string joined;
          for (const std::string& p : platforms) joined += (joined.empty() ? "" : ", ") + p;
          throw common::ValueError("订单 " + selector.order_id + " 存在于多个平台（" + joined +
                                   "），请显式指定 platform");
        }
        if (platforms.size() == 1) platform = *platforms.begin();
      }
    }
    OrderKey key{std::move(selector.order_id), std::move(platform)};
    if (seen.insert(key).second) keys.push_back(std::move(key));
  }
  if (later_failure) throw *later_failure;
  return keys;
}

namespace {

// The stored rows of the selected orders, in the selection's order. Every per-key look-up runs
// through one prepared statement: a selection may hold many thousands of orders, and the write
// lock is held throughout. Throws the list of the orders not found.
std::vector<Json> read_selected_orders(db::LedgerConnection& conn, const std::vector<OrderKey>& keys) {
  std::vector<db::Params> key_params;
  key_params.reserve(keys.size());
  for (const OrderKey& key : keys) key_params.push_back({key.order_id, key.platform});
  std::vector<Json> orders;
  std::string missing;
  conn.query_each("SELECT * FROM raw_purchase_orders WHERE order_id = ? AND UPPER(platform) = ?", key_params,
                  [&](std::size_t index, const db::Row* row) {
                    if (row == nullptr) {
                      missing += (missing.empty() ? "" : ", ") + keys[index].order_id;
                    } else {
                      orders.push_back(_row_to_dict(row));
                    }
                    return true;
                  });
  if (!missing.empty()) throw common::ValueError("以下买单不存在：" + missing);
  return orders;
}

// Throws when any selected order is claimed by another record or fills a matched slot of one.
void refuse_if_taken(db::LedgerConnection& conn, const std::vector<OrderKey>& keys, std::int64_t record_id) {
  std::vector<db::Params> claim_params;
  claim_params.reserve(keys.size());
  for (const OrderKey& key : keys) claim_params.push_back({common::to_upper(key.platform), key.order_id});
  bool taken = false;
  std::vector<db::Params> slot_params;       // keys with a platform whose claim leaves them free
  std::vector<db::Params> bare_slot_params;  // the same for keys without a platform
  conn.query_each("SELECT furnace_record_id FROM purchase_order_claims WHERE platform = ? AND order_id = ?",
                  claim_params, [&](std::size_t index, const db::Row* claim) {
                    if (claim != nullptr && _to_int_id((*claim)[0]) != record_id) {
                      taken = true;
                      return false;
                    }
                    const OrderKey& key = keys[index];
                    if (key.platform.empty()) {
                      bare_slot_params.push_back({key.order_id, record_id});
                    } else {
                      slot_params.push_back({key.order_id, record_id, key.platform});
                    }
                    return true;
                  });
  const auto slot_holds = [&](std::size_t, const db::Row* row) {
    taken = taken || row != nullptr;
    return !taken;
  };
  if (!taken) {
    conn.query_each(
        "SELECT 1 FROM furnace_materials WHERE purchase_order_id = ? AND match_status = 'matched' AND "
        "furnace_record_id != ? AND UPPER(COALESCE(purchase_platform, '')) = ? LIMIT 1",
        slot_params, slot_holds);
  }
  if (!taken) {
    conn.query_each(
        "SELECT 1 FROM furnace_materials WHERE purchase_order_id = ? AND match_status = 'matched' AND "
        "furnace_record_id != ? LIMIT 1",
        bare_slot_params, slot_holds);
  }
  if (taken) throw common::ValueError("该买单已被其他炉次占用，请勿重复绑定");
}

// Throws the list of the orders not settled (cancelled or of an unknown status).
void refuse_unsettled(const std::vector<Json>& orders) {
  std::string unsettled;
  for (const Json& order : orders) {
    if (_order_is_cancelled(order) || !_order_is_settled(order)) {
      unsettled += (unsettled.empty() ? "" : ", ") + common::text_form(order["order_id"]);
    }
  }
  if (!unsettled.empty()) throw common::ValueError("以下买单未结算、已取消或状态未知，不能手动绑定：" + unsettled);
}

// The orders' prices in CNY summed and rounded to cents; throws for a price or a sum out of range.
double orders_cost(const std::vector<Json>& orders, double rate) {
  double cost = 0.0;
  for (const Json& order : orders) {
    const double price = _to_cny(_to_float(order["price"], 0.0), _order_currency(order), rate);
    if (!common::money_in_range(price)) {
      throw common::ValueError("买单 " + common::text_form(order["order_id"]) + " " + common::money_out_of_range_text());
    }
    cost += price;
  }
  cost = common::round_to(cost, 2);
  if (!common::money_in_range(cost)) throw common::ValueError("买单合计" + common::money_out_of_range_text());
  return cost;
}

}  // namespace

namespace reconcile_detail {

PurchaseBindingPlan plan_purchase_binding(db::LedgerConnection& conn, const Json& furnace_id,
                                          const Json& purchase_order_ids) {
  PurchaseBindingPlan plan;
  plan.record_id = _to_int_id(furnace_id);
  const auto record_row = conn.query_one("SELECT * FROM furnace_records WHERE id = ?", {plan.record_id});
  if (!record_row) throw common::ValueError("炉子记录不存在：id=" + common::text_form(furnace_id));
  const Json record = _row_to_dict(&*record_row);
  plan.keys = _resolve_platform_order_keys(conn, purchase_order_ids);
  if (plan.keys.empty()) throw common::ValueError("请至少选择一条买单");
  const double rate = db::conversion_usd_cny_rate(conn);

  plan.orders = read_selected_orders(conn, plan.keys);
  refuse_if_taken(conn, plan.keys, plan.record_id);
  refuse_unsettled(plan.orders);
  plan.cost = orders_cost(plan.orders, rate);

  plan.locked = _parse_locked(record["user_locked_fields"]);
  if (!has_lock(plan.locked, "cost_b")) plan.locked.push_back("cost_b");
  return plan;
}

void apply_purchase_binding(db::LedgerConnection& conn, const PurchaseBindingPlan& plan, const std::string& now) {
  conn.execute("UPDATE furnace_records SET cost_b = ?, user_locked_fields = ?, updated_at = ? WHERE id = ?",
               {plan.cost, _dump_locked(plan.locked), now, plan.record_id});
  conn.execute("DELETE FROM purchase_order_claims WHERE furnace_record_id = ?", {plan.record_id});
  std::vector<db::Params> claims;
  claims.reserve(plan.keys.size());
  for (const OrderKey& key : plan.keys) {
    claims.push_back({common::to_upper(key.platform), key.order_id, plan.record_id, now});
  }
  conn.execute_many(
      "INSERT OR REPLACE INTO purchase_order_claims(platform, order_id, furnace_record_id, created_at) VALUES (?, ?, "
      "?, ?)",
      claims);
}

}  // namespace reconcile_detail

Json bind_purchase_orders(const SyncContext& ctx, const Json& furnace_id, const Json& purchase_order_ids) {
  db::LedgerConnection& conn = ctx.db();
  Json result = Json::object();
  std::int64_t record_id = 0;
  {
    common::ImmediateTransaction<db::LedgerConnection> scope(conn);
    const PurchaseBindingPlan plan = plan_purchase_binding(conn, furnace_id, purchase_order_ids);
    apply_purchase_binding(conn, plan, ctx.now());
    scope.commit();

    record_id = plan.record_id;
    Json ids = Json::array();
    Json refs = Json::array();
    for (const Json& order : plan.orders) {
      ids.push_back(order["order_id"]);
      Json ref = Json::object();
      ref["platform"] = common::text_form(order["platform"]);
      ref["order_id"] = common::text_form(order["order_id"]);
      refs.push_back(ref);
    }
    result["ok"] = true;
    result["furnace_id"] = record_id;
    result["cost_b"] = plan.cost;
    result["applied_count"] = static_cast<std::int64_t>(plan.orders.size());
    result["purchase_order_ids"] = ids;
    result["purchase_order_refs"] = refs;
    result["locked_fields"] = locks_json(plan.locked);
  }
  result["record"] = record_after(conn, record_id);
  return result;
}

}  // namespace sync_service
