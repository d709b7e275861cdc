// The ECO step of a sync run. Everything the platform has to give is fetched first and written
// afterwards, so the database write lock is never held across a platform call: a slow platform
// would otherwise keep every other writer (an edit in the panel) waiting until its busy timeout.
#include <optional>

#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/config/secrets.h"
#include "ledger_backend/db/settings.h"
#include "ledger_backend/sync_service/matching/matching.h"
#include "ledger_backend/sync_service/platform_clients.h"
#include "ledger_backend/sync_service/rules/rules.h"
#include "ledger_backend/sync_service/runs/run_parts.h"
#include "ledger_backend/sync_service/store/store.h"

namespace sync_service {

using common::Json;

namespace {

// What one step pulled from the platform, before anything is written.
struct EcoPull {
  std::size_t listed = 0;  // rows of the furnace listing, with or without furnace id
  std::vector<eco_furnace::EcoFurnaceRow> furnaces;
  std::vector<std::string> detail_notes;  // token path: failed detail requests
  // For each side at most one of feed and error is set after an OpenAPI pull. The web path sets
  // neither, and write_orders then has nothing to do for that side.
  std::optional<eco_furnace::EcoSellerOrderFeed> seller;
  std::optional<std::string> seller_error;
  std::optional<eco_furnace::EcoBuyerOrderFeed> buyer;
  std::optional<std::string> buyer_error;
  std::optional<double> rate;
};

// The furnace listing is not guarded, so its failure ends the whole step. The two order feeds and
// the rate have a guard each, so one of them failing costs only its own data.
EcoPull pull_openapi(eco_furnace::EcoFurnaceClient& client, bool full) {
  EcoPull pull;
  eco_furnace::EcoFurnaceHistory history =
      full ? client.fetch_all_my_furnaces(100, 100, true) : client.fetch_all_my_furnaces(20, 100, false);
  // Counted before the move, since a moved-from vector has no dependable size.
  pull.listed = history.items.size();
  pull.furnaces = std::move(history.items);
  // A full run asks for 180 days of orders, any other run for 30.
  const std::int64_t days = full ? 180 : 30;
  try {
    pull.seller = client.fetch_seller_orders_openapi(days, 15, 100);
  } catch (const std::exception& error) {
    pull.seller_error = error.what();
  }
  try {
    pull.buyer = client.fetch_buyer_orders_openapi(days, 15, 100);
  } catch (const std::exception& error) {
    pull.buyer_error = error.what();
  }
  try {
    std::optional<double> rate = client.fetch_exchange_rate_openapi();
    // A rate of zero is treated like a missing one and never reaches the settings.
    if (rate && *rate != 0.0) pull.rate = rate;
  } catch (const std::exception&) {
    // A missing rate leaves the stored one; it is not worth a note.
  }
  return pull;
}

// Lists the furnaces, then asks for the detail of each one. It fetches no orders and no rate, so
// those fields stay unset.
EcoPull pull_web(eco_furnace::EcoFurnaceClient& client) {
  EcoPull pull;
  eco_furnace::EcoFurnaceHistory listing = client.fetch_all_my_furnaces();
  pull.listed = listing.items.size();
  for (eco_furnace::EcoFurnaceRow& row : listing.items) {
    const std::string furnace_id = common::strip(row.furnace_id);
    // A row without an id has no detail to ask for. It still counts in `listed`: 10 rows with 2
    // blank ids give 10 listed and 8 furnaces.
    if (furnace_id.empty()) continue;
    try {
      pull.furnaces.push_back(client.fetch_furnace_detail(furnace_id));
    } catch (const std::exception& error) {
      pull.detail_notes.push_back(furnace_id + ": " + error.what());
      // The listing row stands in for the detail that failed, so the furnace is still stored. It
      // has not been moved from before this point, because the request was given only the id.
      pull.furnaces.push_back(std::move(row));
    }
  }
  return pull;
}

// The state code steps in when the status is blank, so a row settled by its code alone is not
// stored with an empty status.
std::string derived_status(const std::string& status, const std::string& state_code) {
  const std::string stripped = common::strip(status);
  return stripped.empty() ? common::strip(state_code) : stripped;
}

bool positive_price(double value) {
  const std::optional<double> price = _finite_price(Json(value));
  return price && *price > 0;
}

// The settled rule over a feed row's own fields. A buyer row carries its upstream object as
// `raw`, not as raw_json, so only the seller's raw_json text is weighed against its status.
bool settled(const eco_furnace::SellOrderRow& row) {
  return _order_is_settled(OrderStatusValues{row.platform, row.status, row.state_code, row.raw_json}.fields());
}

bool settled(const eco_furnace::EcoBuyerOrderRow& row) {
  return _order_is_settled(OrderStatusValues{row.platform, row.status, row.state_code, nullptr}.fields());
}

// Keeps the rows with an order id, a settled state and a positive gross price; the others are
// dropped without a note.
std::vector<eco_furnace::SellOrderRow> sell_items(const eco_furnace::EcoSellerOrderFeed& feed) {
  std::vector<eco_furnace::SellOrderRow> items;
  for (const eco_furnace::SellOrderRow& row : feed.items) {
    if (common::strip(row.order_id).empty()) continue;
    // Judged on the row as received, before the platform default and the derived status are filled
    // into the copy.
    if (!settled(row) || !positive_price(row.gross_price)) continue;
    eco_furnace::SellOrderRow item = row;
    if (item.platform.empty()) item.platform = "ECO";
    item.status = derived_status(row.status, row.state_code);
    items.push_back(std::move(item));
  }
  return items;
}

// Applies the same three tests as sell_items, but builds a new row, because the feed's buyer type
// is not the type that gets stored.
std::vector<cs_contract::PurchaseOrderRow> buy_items(const eco_furnace::EcoBuyerOrderFeed& feed) {
  std::vector<cs_contract::PurchaseOrderRow> items;
  for (const eco_furnace::EcoBuyerOrderRow& row : feed.items) {
    const std::string order_id = common::strip(row.order_id);
    if (order_id.empty() || !settled(row) || !positive_price(row.price)) continue;
    const std::string status = derived_status(row.status, row.state_code);
    // This short object becomes the stored raw_json and records the currency and the source, for
    // which the row itself gets no field here.
    Json summary = Json::object();
    summary["currency"] = "CNY";
    summary["source"] = "eco_openapi";
    summary["orderNum"] = order_id;
    summary["status"] = status;
    summary["stateCode"] = row.state_code;
    cs_contract::PurchaseOrderRow item;
    item.order_id = order_id;
    item.platform = "ECO";
    item.item_name = row.item_name;
    item.market_hash_name = row.market_hash_name;
    item.float_value = row.float_value;
    item.price = row.price;
    item.asset_id = row.asset_id;
    item.ordered_at = row.created_at;
    item.status = status;
    item.raw_json = common::dump_json(summary);
    items.push_back(std::move(item));
  }
  return items;
}

struct OrderCounts {
  std::int64_t sells = 0;
  std::int64_t buys = 0;
  std::int64_t materials = 0;
};

// The order feeds written in their own guards: a failure becomes a note, and the rows written
// before it stay in the open transaction.
OrderCounts write_orders(SyncContext& ctx, const EcoPull& pull, std::vector<std::string>& notes) {
  OrderCounts counts;
  const std::string now = ctx.now();
  // A failed fetch and a failed write carry the same prefix. They cannot both occur for one side,
  // as a failed fetch leaves no feed to write.
  if (pull.seller_error) notes.push_back("SellerOrderList: " + *pull.seller_error);
  if (pull.seller) {
    try {
      const std::vector<eco_furnace::SellOrderRow> items = sell_items(*pull.seller);
      // The count is set as soon as the sells are written, so if the materials then fail, the
      // sells are still reported and the materials stay 0. If the sells fail, the materials are
      // not tried.
      if (!items.empty()) counts.sells = _upsert_sell_orders(ctx.db(), items, now);
      if (!pull.seller->materials.empty()) {
        counts.materials = _upsert_eco_materials(ctx.db(), pull.seller->materials, now);
      }
    } catch (const std::exception& error) {
      notes.push_back(std::string("SellerOrderList: ") + error.what());
    }
  }
  if (pull.buyer_error) notes.push_back("BuyerOrderList: " + *pull.buyer_error);
  if (pull.buyer) {
    // A guard of its own, so purchases are still written after a failure on the seller side.
    try {
      const std::vector<cs_contract::PurchaseOrderRow> items = buy_items(*pull.buyer);
      if (!items.empty()) counts.buys = _upsert_purchase_orders(ctx.db(), items, now);
    } catch (const std::exception& error) {
      notes.push_back(std::string("BuyerOrderList: ") + error.what());
    }
  }
  return counts;
}

// Furnaces and stored rows are always named, the other counts only when they are not zero. With 3
// furnaces, 3 rows and 1 note the text is "合炉 3 座，入库 3 条，详情异常 1 条". The last figure also includes
// notes about the order feeds.
std::string summary(std::size_t furnaces, std::int64_t upserted, const OrderCounts& orders, std::int64_t backfilled,
                    bool full, std::size_t notes) {
  std::string text = "合炉 " + std::to_string(furnaces) + " 座，入库 " + std::to_string(upserted) + " 条";
  if (orders.materials != 0) text += "，材料流 " + std::to_string(orders.materials) + " 件";
  if (orders.sells != 0) text += "，卖单 " + std::to_string(orders.sells) + " 条";
  if (orders.buys != 0) text += "，买单 " + std::to_string(orders.buys) + " 条";
  if (backfilled != 0) text += "，回填真实完成时间 " + std::to_string(backfilled) + " 条";
  if (full) text += "，全量历史";
  if (notes != 0) text += "，详情异常 " + std::to_string(notes) + " 条";
  return text;
}

}  // namespace

// Errors derived from std::exception inside the main block do not reach the caller; they become
// status "error" in the result. `tokens` may be null, in which case no listener is set and changed
// tokens are dealt with only at the end.
PlatformStepOutcome _sync_eco_furnace(SyncContext& ctx, Json& secrets, const Json& mode, TokenKeeper* tokens) {
  const std::string started = ctx.now();
  // A reference into the caller's secrets, so a change made through it is seen by the caller.
  Json& eco = config::secret_section(secrets, "eco");
  PlatformStepOutcome outcome;
  // Taken before the client can renew anything, to have the starting pair for the comparison at
  // the end.
  const TokenPair started_with = _token_pair(eco);
  // Any mode other than "full", ignoring case and outer blanks, means a short run.
  const bool full = common::to_lower(common::strip(common::text_if_set(mode))) == "full";

  // `result` refers to the outcome's own object. The defaults are set first, so a step that fails
  // early still returns these keys with zero counts.
  Json& result = outcome.result = Json::object();
  result["status"] = "ok";
  result["fetched"] = 0;
  result["upserted"] = 0;
  result["message"] = "OK";
  result["furnaces_created_or_updated"] = 0;
  result["detail_errors"] = Json::array();
  result["full_history"] = full;
  result["times_backfilled"] = 0;

  // Declared outside the try block so that its tokens can still be read after a failure. It stays
  // empty if building the client throws.
  std::optional<eco_furnace::EcoFurnaceClient> client;
  try {
    client.emplace(_build_eco_client(eco, ctx));
    if (tokens != nullptr) {
      // The listener hands a new pair to the keeper at once instead of waiting for the end of the
      // step. It holds `ctx` by reference and the `tokens` pointer, so both must outlive the
      // client.
      client->set_token_listener([&ctx, tokens](const std::string& token, const std::string& refresh_token) {
        tokens->save_now({token, refresh_token}, ctx.now());
      });
    }
    const bool openapi = client->use_openapi();
    // Only the web path needs a login token; with OpenAPI in use an empty token is fine.
    if (!openapi && client->token().empty()) {
      throw common::ValueError("请先在设置抽屉填入 ECO 开放平台身份ID/私钥，或扫码登录");
    }
    EcoPull pull = openapi ? pull_openapi(*client, full) : pull_web(*client);

    // Starts with the failed detail requests, and write_orders appends its own, so the result
    // lists both kinds together.
    std::vector<std::string> notes = pull.detail_notes;
    const OrderCounts orders = write_orders(ctx, pull, notes);
    db::LedgerConnection& conn = ctx.db();
    // The furnaces are stored before linking and backfilling, as those two steps are handed no
    // furnace rows.
    const std::int64_t upserted = _upsert_eco_furnaces(conn, pull.furnaces, ctx.now());
    const std::string period = _default_period(conn);
    // Read once and given to both the linking and the record upserts, so both work with the same
    // cutoff.
    const std::optional<std::string> excel_cutoff = _excel_cutoff_timestamp(conn, ctx.workbook_path);
    _link_excel_records_to_eco(conn, ctx.now(), excel_cutoff);
    for (const eco_furnace::EcoFurnaceRow& row : pull.furnaces) {
      _upsert_furnace_record_from_eco(conn, row, period, ctx.now(), excel_cutoff);
    }
    const std::int64_t backfilled = _backfill_occurred_at_from_eco(ctx);
    // Closes the transaction for orders, furnaces, records and backfilled times together. An
    // exception before this point leads to the rollback below.
    ctx.db().commit();

    // Without a fetched rate the setting is left alone. From here on an exception still gives
    // status "error", but the rows committed above remain.
    if (pull.rate) db::update_settings(ctx.db(), Json{{"usd_cny_rate", *pull.rate}});

    // The number listed, which on the web path can exceed the furnaces handled, because rows
    // without an id are dropped there.
    result["fetched"] = pull.listed;
    result["upserted"] = upserted;
    result["eco_sell_orders"] = orders.sells;
    result["eco_buy_orders"] = orders.buys;
    result["eco_materials"] = orders.materials;
    result["furnaces_created_or_updated"] = pull.furnaces.size();
    result["detail_errors"] = notes;
    result["times_backfilled"] = backfilled;
    result["message"] = summary(pull.furnaces.size(), upserted, orders, backfilled, full, notes.size());

    // The web path takes no notice of `full`, so only an OpenAPI run may stamp the full history as
    // synced.
    if (full && openapi) {
      _set_app_setting(ctx.db(), "eco_full_history_synced_at", ctx.now());
      ctx.db().commit();
    }
  } catch (const std::exception& error) {
    // Drops what is not yet committed and ends the transaction before the step is logged below.
    ctx.db().rollback();
    result["status"] = "error";
    result["message"] = error.what();
  }

  // Runs after a failure too, because the client may have renewed its tokens before the error and
  // the new pair would otherwise be lost with it.
  if (client && _keep_client_pair(eco, started_with, {client->token(), client->refresh_token()}, ctx.now())) {
    outcome.tokens_changed = true;
  }
  // Comes after the rollback, so the log entry of a failed step is not undone with its data.
  _log_step(ctx, "eco_furnace", started, result);
  return outcome;
}

}  // namespace sync_service
