/*
 * Turns the clients' typed rows into insert-or-update statements for the raw tables. Each upsert
 * function supplies a lambda that trims the row's identity, gives nothing when it is empty and
 * otherwise binds the values; upsert_each gathers the results and sends them as one batch. The
 * statement text comes from upsert_sql over a column array, built on the first call and kept for
 * the life of the process. A column array and its lambda are tied only by position, so a column
 * added, dropped or moved in one has to change in the other at the same index.
 */
#include "ledger_backend/sync_service/store/raw_tables.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "ledger_backend/clients/eco_furnace/order_rows.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/sync_service/rules/status.h"

namespace sync_service {

// The rules keep their own copy of the ECO client's completed state codes (they may include only
// common); the two lists may never drift apart.
static_assert(std::ranges::equal(_ECO_COMPLETED_STATE_CODES, eco_furnace::_ECO_COMPLETED_STATE_CODES));

namespace {

using common::Json;

// "INSERT INTO table(columns) VALUES (?, ...) ON CONFLICT(key) DO UPDATE SET c = excluded.c, ..."
// over a fixed column list; every column from `first_updated` on is refreshed on conflict.
template <std::size_t N>
std::string upsert_sql(std::string_view table, const std::array<std::string_view, N>& columns,
                       std::string_view conflict, std::size_t first_updated) {
  // Table and column names are pasted in unquoted, so they may come only from constants in the
  // code; row values travel through the placeholders.
  std::string sql = "INSERT INTO " + std::string(table) + "(";
  std::string placeholders;
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) {
      sql += ", ";
      placeholders += ", ";
    }
    sql += columns[i];
    placeholders += "?";
  }
  // The conflict columns need a unique index or primary key over exactly that set, or the database
  // refuses the statement.
  sql += ") VALUES (" + placeholders + ") ON CONFLICT(" + std::string(conflict) + ") DO UPDATE SET ";
  // In this clause "excluded" is the row that could not be inserted. With ECO_MATERIAL_COLUMNS and
  // first_updated = 1 the list starts at "goods_name = excluded.goods_name" and leaves out
  // order_num, the key at index 0.
  for (std::size_t i = first_updated; i < N; ++i) {
    if (i > first_updated) sql += ", ";
    sql += std::string(columns[i]) + " = excluded." + std::string(columns[i]);
  }
  return sql;
}

// order_id must stay at index 0, because the caller starts the update list at index 1. The other
// half of the key, platform, does fall in that list, which changes nothing: on a conflict both
// rows hold the same platform.
constexpr std::array<std::string_view, 11> PURCHASE_COLUMNS = {
    "order_id", "platform", "item_name", "market_hash_name", "float_value", "price",
    "asset_id", "ordered_at", "status",  "raw_json",         "synced_at"};
// Leaving matched_furnace_id out of this array is what preserves a binding: the update clause
// names only columns listed here, so adding it would overwrite the link on each sync.
constexpr std::array<std::string_view, 12> SELL_COLUMNS = {
    "order_id", "platform", "item_name", "market_hash_name", "float_value", "gross_price",
    "net_price", "asset_id", "sold_at",  "status",           "raw_json",    "synced_at"};
constexpr std::array<std::string_view, 12> CONTRACT_COLUMNS = {
    "record_id",    "contract_id", "contract_name", "eco_formula_id", "total_cost", "output_name",
    "output_price", "sell_price",  "status",        "created_at",     "raw_json",   "synced_at"};
// The six columns from output_name to result_asset_id come from the row's nested output, flattened
// into the furnace's own row.
constexpr std::array<std::string_view, 19> ECO_FURNACE_COLUMNS = {
    "furnace_id",      "formula_id",       "title",            "furnace_state",        "master_name",
    "all_mat_price",   "furnace_open_rate", "is_free_open_fee", "furnace_count",        "already_padded_count",
    "is_make_money",   "output_name",      "output_hash_name", "output_wear",          "output_ref_price",
    "output_bidding_price", "result_asset_id", "raw_json",     "synced_at"};
constexpr std::array<std::string_view, 11> ECO_MATERIAL_COLUMNS = {
    "order_num",   "goods_name",  "hash_name",        "paint_wear", "asset_id", "order_amount",
    "create_time", "update_time", "order_state_code", "raw_json",   "synced_at"};

// An absent number becomes null, which keeps "not known" apart from a real 0.0.
Json optional_number(const std::optional<double>& value) { return value ? Json(*value) : Json(); }

// An empty text would not parse as JSON, so a row without its raw entry stores an empty object
// instead.
std::string raw_json_or_empty_object(const std::string& raw_json) { return raw_json.empty() ? "{}" : raw_json; }

// A value stored unchanged: booleans as 1 or 0, everything else as it is.
Json unchanged(const Json& value) { return value.is_boolean() ? Json(value.get<bool>() ? 1 : 0) : value; }

// Runs the statement once per item that has an identity, prepared once.
template <typename Item, typename ToParams>
std::int64_t upsert_each(db::LedgerConnection& conn, const std::string& sql, const std::vector<Item>& items,
                         ToParams&& to_params) {
  // All parameter lists are built before the statement runs, so an exception from to_params leaves
  // the table as it was.
  std::vector<db::Params> rows;
  rows.reserve(items.size());
  for (const Item& item : items) {
    std::optional<db::Params> params = to_params(item);
    if (params) rows.push_back(std::move(*params));
  }
  if (!rows.empty()) conn.execute_many(sql, rows);
  // Counts the rows sent, with an update counting the same as an insert: three items of which one
  // has a blank identity give 2.
  return static_cast<std::int64_t>(rows.size());
}

}  // namespace

// Trimming the id before it is bound makes " 123 " and "123" one row. The platform is not trimmed,
// so a different spelling of it would give the same order a second row.
std::int64_t _upsert_purchase_orders(db::LedgerConnection& conn, const std::vector<cs_contract::PurchaseOrderRow>& items,
                                     std::string_view now) {
  static const std::string sql = upsert_sql("raw_purchase_orders", PURCHASE_COLUMNS, "platform, order_id", 1);
  const std::string synced_at(now);
  return upsert_each(conn, sql, items, [&](const cs_contract::PurchaseOrderRow& item) -> std::optional<db::Params> {
    std::string id = common::strip(item.order_id);
    if (id.empty()) return std::nullopt;
    return db::Params{std::move(id),    item.platform, item.item_name,  item.market_hash_name,
                      optional_number(item.float_value), item.price, item.asset_id, item.ordered_at,
                      item.status,      raw_json_or_empty_object(item.raw_json), synced_at};
  });
}

// The wear and the net price may both be absent and are then stored as null; the gross price is
// bound as it comes.
std::int64_t _upsert_sell_orders(db::LedgerConnection& conn, const std::vector<cs_contract::SellOrderRow>& items,
                                 std::string_view now) {
  static const std::string sql = upsert_sql("raw_sell_orders", SELL_COLUMNS, "platform, order_id", 1);
  const std::string synced_at(now);
  return upsert_each(conn, sql, items, [&](const cs_contract::SellOrderRow& item) -> std::optional<db::Params> {
    std::string id = common::strip(item.order_id);
    if (id.empty()) return std::nullopt;
    return db::Params{std::move(id), item.platform, item.item_name, item.market_hash_name,
                      optional_number(item.float_value), item.gross_price, optional_number(item.net_price),
                      item.asset_id, item.sold_at, item.status, raw_json_or_empty_object(item.raw_json), synced_at};
  });
}

// Shares the table and column list with the overload above; the platform half of the key keeps
// equal order numbers from two platforms apart. Here net_price has no absent case to convert.
std::int64_t _upsert_sell_orders(db::LedgerConnection& conn, const std::vector<eco_furnace::SellOrderRow>& items,
                                 std::string_view now) {
  static const std::string sql = upsert_sql("raw_sell_orders", SELL_COLUMNS, "platform, order_id", 1);
  const std::string synced_at(now);
  return upsert_each(conn, sql, items, [&](const eco_furnace::SellOrderRow& item) -> std::optional<db::Params> {
    std::string id = common::strip(item.order_id);
    if (id.empty()) return std::nullopt;
    return db::Params{std::move(id), item.platform, item.item_name, item.market_hash_name,
                      optional_number(item.float_value), item.gross_price, item.net_price, item.asset_id,
                      item.sold_at, item.status, raw_json_or_empty_object(item.raw_json), synced_at};
  });
}

// Only record_id decides identity. contract_id is an ordinary refreshed column, so two records
// with the same contract_id stay two rows.
std::int64_t _upsert_contract_records(db::LedgerConnection& conn,
                                      const std::vector<cs_contract::ContractRecordRow>& items, std::string_view now) {
  static const std::string sql = upsert_sql("raw_contract_records", CONTRACT_COLUMNS, "record_id", 1);
  const std::string synced_at(now);
  return upsert_each(conn, sql, items, [&](const cs_contract::ContractRecordRow& item) -> std::optional<db::Params> {
    std::string id = common::strip(item.record_id);
    if (id.empty()) return std::nullopt;
    return db::Params{std::move(id), item.contract_id, item.contract_name, item.eco_formula_id,
                      optional_number(item.total_cost), item.output_name, optional_number(item.output_price),
                      optional_number(item.sell_price), item.status, item.created_at,
                      raw_json_or_empty_object(item.raw_json), synced_at};
  });
}

std::int64_t _upsert_eco_furnaces(db::LedgerConnection& conn, const std::vector<eco_furnace::EcoFurnaceRow>& items,
                                  std::string_view now) {
  static const std::string sql = upsert_sql("raw_eco_furnaces", ECO_FURNACE_COLUMNS, "furnace_id", 1);
  const std::string synced_at(now);
  return upsert_each(conn, sql, items, [&](const eco_furnace::EcoFurnaceRow& item) -> std::optional<db::Params> {
    std::string id = common::strip(item.furnace_id);
    if (id.empty()) return std::nullopt;
    const eco_furnace::EcoFurnaceOutput& out = item.output;
    // is_free_open_fee is a plain flag and becomes 1 or 0. is_make_money is a JSON value: true
    // becomes 1, but null passes through, so an unknown answer does not turn into 0.
    return db::Params{std::move(id), item.formula_id, item.title, item.furnace_state, item.master_name,
                      item.all_mat_price, item.furnace_open_rate, item.is_free_open_fee ? 1 : 0, item.furnace_count,
                      item.already_padded_count, unchanged(item.is_make_money), out.output_name,
                      out.output_hash_name, out.output_wear, out.output_ref_price, out.output_bidding_price,
                      out.result_asset_id, common::dump_json(item.raw.is_object() ? item.raw : item.to_json()),
                      synced_at};
  });
}

// A later sync overwrites order_state_code and update_time along with the rest, so the table holds
// an order's latest synced state and not its history.
std::int64_t _upsert_eco_materials(db::LedgerConnection& conn, const std::vector<eco_furnace::EcoMaterialRow>& items,
                                   std::string_view now) {
  static const std::string sql = upsert_sql("raw_eco_materials", ECO_MATERIAL_COLUMNS, "order_num", 1);
  const std::string synced_at(now);
  return upsert_each(conn, sql, items, [&](const eco_furnace::EcoMaterialRow& item) -> std::optional<db::Params> {
    std::string id = common::strip(item.order_num);
    if (id.empty()) return std::nullopt;
    return db::Params{std::move(id), item.goods_name, item.hash_name, item.paint_wear, item.asset_id,
                      item.order_amount, item.create_time, item.update_time, item.order_state_code,
                      raw_json_or_empty_object(item.raw_json), synced_at};
  });
}

}  // namespace sync_service
