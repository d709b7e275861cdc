// The open sell orders of the reconcile page: read once in page order, indexed, and every unsold
// output's best five picked through the index.
#include <algorithm>
#include <string>
#include <vector>

#include "ledger_backend/common/ascii.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/db/beside/beside.h"
#include "ledger_backend/sync_service/reconcile/page/open_orders.h"
#include "ledger_backend/sync_service/reconcile/page/page.h"
#include "ledger_backend/sync_service/rules/currency.h"
#include "ledger_backend/sync_service/rules/raw_json.h"
#include "ledger_backend/sync_service/rules/status.h"

namespace sync_service::page_detail {

using common::Json;

namespace {

// Where a statement's columns stand, by name, found once instead of once per row: the first
// column of the name, any case, as db::Row::find reads it.
int column_position(const std::vector<std::string>& names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (common::ascii_iequals(names[i], name)) return static_cast<int>(i);
  }
  return -1;
}

// The sell order columns the score and the open test read, located in one statement's columns.
struct OrderColumns {
  explicit OrderColumns(const std::vector<std::string>& names)
      : asset_id(column_position(names, "asset_id")),
        float_value(column_position(names, "float_value")),
        item_name(column_position(names, "item_name")),
        market_hash_name(column_position(names, "market_hash_name")),
        net_price(column_position(names, "net_price")),
        gross_price(column_position(names, "gross_price")),
        sold_at(column_position(names, "sold_at")),
        platform(column_position(names, "platform")),
        status(column_position(names, "status")),
        raw_json(column_position(names, "raw_json")) {}
  int asset_id, float_value, item_name, market_hash_name, net_price, gross_price, sold_at, platform, status, raw_json;
};


// What the open test and the currency rule say of one sell order: the three columns they read,
// its raw JSON parsed once for both.
struct OrderStatus {
  bool open = false;
  std::string currency;
};
OrderStatus order_status(const db::RecordRow& row, const OrderColumns& at) {
  static const Json null_value;  // the state code a sell order has none of
  static const Json empty_object = Json::object();
  const Json platform = row.at_or_null(at.platform).to_json();
  const Json status = row.at_or_null(at.status).to_json();
  Json raw_storage;
  const Json* raw = raw_json_object(row.at_or_null(at.raw_json).to_json(), raw_storage);
  const OrderStatusFields fields{platform, status, null_value, raw != nullptr ? *raw : empty_object};
  OrderStatus result;
  result.open = !_order_is_cancelled(fields) && _order_is_settled(fields);
  if (result.open) result.currency = _order_currency(fields);
  return result;
}

constexpr const char* OPEN_ORDERS_SQL =
    "SELECT * FROM raw_sell_orders WHERE matched_furnace_id IS NULL ORDER BY sold_at DESC, synced_at DESC";


// Appends the five best orders for `prepared` to `shown`, best first; `hits` is scratch space,
// kept by the caller so that its storage serves every furnace.
void pick_sell_candidates(const PreparedFurnace& prepared, const SellOrderIndex& index,
                          SellOrderIndex::Lookup& lookup, std::vector<SellHit>& hits, std::vector<SellHit>& shown) {
  using Hit = SellHit;
  hits.clear();
  for (std::size_t i : index.reachable(prepared, lookup)) {
    const SellScore score =
        score_prepared(prepared, index.order(i), index.name_match(i, 0, lookup), index.name_match(i, 1, lookup));
    if (score.score > 0) hits.push_back({i, score});
  }
  // Equal scores: the earlier sale first, then the order of the open-order read.
  const std::size_t count = std::min<std::size_t>(hits.size(), 5);
  std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(count), hits.end(),
                    [&](const Hit& a, const Hit& b) {
                      if (a.score.score != b.score.score) return a.score.score > b.score.score;
                      const std::size_t rank_a = index.sold_rank(a.order), rank_b = index.sold_rank(b.order);
                      return rank_a != rank_b ? rank_a < rank_b : a.order < b.order;
                    });
  shown.insert(shown.end(), hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(count));
}

}  // namespace

void pick_every_furnace(const std::vector<PreparedFurnace>& furnaces, SellOrderIndex& index,
                        std::vector<SellHit>& shown, std::vector<std::size_t>& shown_end) {
  for (const PreparedFurnace& furnace : furnaces) index.know(furnace.name);
  struct Stretch {
    std::vector<SellHit> shown;
    std::vector<std::size_t> ends;
  };
  const SellOrderIndex& known = index;
  const auto pick = [&known, &furnaces](std::size_t begin, std::size_t end) {
    Stretch stretch;
    SellOrderIndex::Lookup lookup;
    std::vector<SellHit> hits;
    stretch.ends.reserve(end - begin);
    for (std::size_t f = begin; f < end; ++f) {
      pick_sell_candidates(furnaces[f], known, lookup, hits, stretch.shown);
      stretch.ends.push_back(stretch.shown.size());
    }
    return stretch;
  };
  // A stretch long enough to be worth a thread; stretches are joined in furnace order.
  constexpr std::size_t kStretch = 2048;
  shown_end.reserve(furnaces.size());
  for (Stretch& stretch : db::beside::fan_out(furnaces.size(), kStretch, pick)) {
    const std::size_t base = shown.size();
    shown.insert(shown.end(), stretch.shown.begin(), stretch.shown.end());
    for (const std::size_t end : stretch.ends) shown_end.push_back(base + end);
  }
}

// Reads the open sell orders in one walk, in page order: each one into the index and its text
// into the texts.
OpenOrders read_open_orders(db::LedgerConnection& conn, double rate) {
  OpenOrders orders(rate);
  db::RecordCursor cursor(conn, OPEN_ORDERS_SQL);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < cursor.layout().size(); ++i) names.push_back(cursor.layout().name(i));
  const OrderColumns at(names);
  orders.texts.start(cursor.layout());
  while (cursor.next()) {
    const db::RecordRow row = cursor.row();
    const OrderStatus status = order_status(row, at);
    if (!status.open) continue;
    orders.index.add(StoredOrder{row.at_or_null(at.asset_id), row.at_or_null(at.float_value),
                                 row.at_or_null(at.item_name), row.at_or_null(at.market_hash_name),
                                 at.net_price >= 0 ? &row.at(static_cast<std::size_t>(at.net_price)) : nullptr,
                                 row.at_or_null(at.gross_price), row.at_or_null(at.sold_at), status.currency});
    orders.texts.add(row);
    ++orders.count;
  }
  orders.texts.finish();
  orders.index.build();
  return orders;
}


}  // namespace sync_service::page_detail
