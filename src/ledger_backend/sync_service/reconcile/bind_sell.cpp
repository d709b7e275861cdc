// Manual binding of a sell order as a record's sale.
#include <set>

#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/money.h"
#include "ledger_backend/common/transaction.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/db/order_rows.h"
#include "ledger_backend/db/settings.h"
#include "ledger_backend/sync_service/reconcile/bind_shared.h"
#include "ledger_backend/sync_service/reconcile/consumed.h"
#include "ledger_backend/sync_service/reconcile/link_undo.h"
#include "ledger_backend/sync_service/reconcile/reconcile.h"
#include "ledger_backend/sync_service/rules/currency.h"
#include "ledger_backend/sync_service/rules/notes.h"
#include "ledger_backend/sync_service/rules/platform.h"
#include "ledger_backend/sync_service/rules/status.h"
#include "ledger_backend/sync_service/store/helpers.h"
#include "ledger_backend/sync_service/store/values.h"

namespace sync_service {

using common::Json;
using namespace reconcile_detail;

namespace {

// The platform a sell binding is asked for: a code (or alias) when one was given, or a platform
// text that is no code but is stored as the order's own; both empty when none was given.
struct SellPlatform {
  std::string code;
  std::string stored_text;
};

// Judged before the transaction, as an unknown code is: a read leaves an open one as it is.
SellPlatform sell_platform(db::LedgerConnection& conn, const std::string& order_id, const Json& platform) {
  SellPlatform out;
  const std::string given = common::text_form(platform);
  if (given.empty()) return out;
  out.code = _canonical_platform(given);
  if (!out.code.empty()) return out;
  const std::string wanted = common::strip(given);
  if (wanted.empty() ||
      !conn.query_one("SELECT 1 FROM raw_sell_orders WHERE order_id = ? AND platform = ? LIMIT 1", {order_id, wanted})) {
    throw common::ValueError("未知的平台代码：" + common::quoted_form(platform));
  }
  out.stored_text = wanted;
  return out;
}

// The record a sale may be bound to: it exists, and its output was not consumed as a material
// (its own link, or a slot marker naming it).
db::FurnaceRecordRow bindable_record(db::LedgerConnection& conn, std::int64_t record_id) {
  db::FurnaceRecordRow record = _furnace_record_or_error(conn, record_id);
  if (!record.reinvested_to_furnace_id.is_null_or_empty_text()) {
    throw common::ValueError("该炉产物已关联回炉，请先解除回炉再绑定卖单");
  }
  refuse_if_consumed(conn, record, RefusedMarkers::Any);
  return record;
}

// The one stored sell order the id and platform name; throws when there is none or several.
db::RawSellOrderRow selected_sell_order(db::LedgerConnection& conn, const std::string& order_id,
                                        const SellPlatform& platform) {
  std::vector<db::RawSellOrderRow> rows =
      !platform.stored_text.empty()
          ? db::read_raw_sell_orders(conn, "WHERE o.order_id = ? AND o.platform = ?", {order_id, platform.stored_text})
      : platform.code.empty()
          ? db::read_raw_sell_orders(conn, "WHERE o.order_id = ?", {order_id})
          : db::read_raw_sell_orders(conn, "WHERE o.order_id = ? AND UPPER(o.platform) = ?", {order_id, platform.code});
  if (rows.empty()) throw common::ValueError("卖单不存在：order_id=" + order_id);
  if (rows.size() > 1) {
    std::set<std::string> platforms;
    for (const db::RawSellOrderRow& row : rows) platforms.insert(db::text_form(row.platform));
    throw common::ValueError("卖单 " + order_id + " 存在于多个平台（" + platform_list(platforms) +
                             "），请显式指定 platform");
  }
  return std::move(rows.front());
}

// The values the status and currency rules read of a stored order (no state code).
OrderStatusValues status_values(const db::RawSellOrderRow& order) {
  return {order.platform.to_json(), order.status.to_json(), nullptr, order.raw_json.to_json()};
}

// Throws unless the order is settled and bound to no other record.
void refuse_unbindable(const db::RawSellOrderRow& order, const OrderStatusValues& rules, const std::string& order_id,
                       std::int64_t record_id) {
  if (_order_is_cancelled(rules.fields()) || !_order_is_settled(rules.fields())) {
    throw common::ValueError("卖单 " + order_id + " 未结算或状态未知（status='" + db::text_form(order.status) +
                             "'），不能手动绑定");
  }
  if (order.matched_furnace_id.is_null()) return;
  const std::int64_t owner = _to_int_id(order.matched_furnace_id);
  if (owner != record_id) {
    throw common::ValueError("该卖单已绑定至记录 #" + std::to_string(owner) + "，请勿重复绑定");
  }
}

// What the sale books: the price in CNY and the price it was taken from.
struct SalePrice {
  double sold = 0.0;
  std::string basis;
};

// The net price when asked for and stored, else the gross; throws when it is out of range.
SalePrice sale_price(db::LedgerConnection& conn, const db::RawSellOrderRow& order, const OrderStatusValues& rules,
                     const std::string& order_id, bool use_net_price) {
  const bool net = use_net_price && !order.net_price.is_null();
  const db::StoredValue& amount = net ? order.net_price : order.gross_price;
  SalePrice price;
  price.basis = net ? "net_price" : "gross_price";
  price.sold = _to_cny(_to_float(amount, 0.0), _order_currency(rules.fields()),
                       db::conversion_usd_cny_rate(conn));
  if (!common::money_in_range(price.sold)) {
    throw common::ValueError("卖单 " + order_id + " " + common::money_out_of_range_text());
  }
  return price;
}

// Releases any other order bound to the record, books the sale on it and binds the order.
void write_sale(db::LedgerConnection& conn, std::int64_t record_id, const std::string& order_id,
                const std::string& platform, double sold, const std::vector<std::string>& locked,
                const std::string& now) {
  conn.execute(
      "UPDATE raw_sell_orders SET matched_furnace_id = NULL WHERE matched_furnace_id = ? AND NOT (platform = ? AND "
      "order_id = ?)",
      {record_id, platform, order_id});
  conn.execute(
      "UPDATE furnace_records SET output_sold_f = ?, sale_status = 'settled', matched_sell_order_id = ?, "
      "user_locked_fields = ?, updated_at = ? WHERE id = ?",
      {sold, order_id, _dump_locked(locked), now, record_id});
  conn.execute("UPDATE raw_sell_orders SET matched_furnace_id = ? WHERE order_id = ? AND platform = ?",
               {record_id, order_id, platform});
}

}  // namespace

Json bind_sell_order(const SyncContext& ctx, std::int64_t furnace_id, const std::string& order_id, bool use_net_price,
                     const Json& platform) {
  db::LedgerConnection& conn = ctx.db();
  const SellPlatform wanted = sell_platform(conn, order_id, platform);

  Json result = Json::object();
  const std::int64_t record_id = furnace_id;
  {
    common::ImmediateTransaction<db::LedgerConnection> scope(conn);
    const db::FurnaceRecordRow record = bindable_record(conn, record_id);
    const db::RawSellOrderRow order = selected_sell_order(conn, order_id, wanted);
    const OrderStatusValues rules = status_values(order);
    refuse_unbindable(order, rules, order_id, record_id);
    const SalePrice price = sale_price(conn, order, rules, order_id, use_net_price);

    const std::string stored_platform = db::text_form(order.platform);
    std::vector<std::string> locked = _parse_locked(record.user_locked_fields);
    if (!has_lock(locked, "output_sold_f")) locked.push_back("output_sold_f");
    write_sale(conn, record_id, order_id, stored_platform, price.sold, locked, ctx.now());
    scope.commit();

    result["ok"] = true;
    result["furnace_id"] = record_id;
    result["sell_order_id"] = order_id;
    result["platform"] = stored_platform;
    result["output_sold_f"] = price.sold;
    result["price_basis"] = price.basis;
    result["locked_fields"] = locks_json(locked);
  }
  result["record"] = record_after(conn, record_id);
  return result;
}

}  // namespace sync_service
