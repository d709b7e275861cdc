#include "ledger_backend/db/order_rows.h"

#include <string>

#include "ledger_backend/common/values.h"
#include "ledger_backend/db/statement.h"

namespace db {

namespace {

template <typename Row>
struct Column {
  std::string_view name;
  KeptValue Row::*field;
};

constexpr Column<RawSellOrderRow> kSellColumns[] = {
    {"order_id", &RawSellOrderRow::order_id},
    {"platform", &RawSellOrderRow::platform},
    {"item_name", &RawSellOrderRow::item_name},
    {"market_hash_name", &RawSellOrderRow::market_hash_name},
    {"float_value", &RawSellOrderRow::float_value},
    {"gross_price", &RawSellOrderRow::gross_price},
    {"net_price", &RawSellOrderRow::net_price},
    {"asset_id", &RawSellOrderRow::asset_id},
    {"sold_at", &RawSellOrderRow::sold_at},
    {"status", &RawSellOrderRow::status},
    {"matched_furnace_id", &RawSellOrderRow::matched_furnace_id},
    {"raw_json", &RawSellOrderRow::raw_json},
};

constexpr Column<RawPurchaseOrderRow> kPurchaseColumns[] = {
    {"order_id", &RawPurchaseOrderRow::order_id},
    {"platform", &RawPurchaseOrderRow::platform},
    {"item_name", &RawPurchaseOrderRow::item_name},
    {"market_hash_name", &RawPurchaseOrderRow::market_hash_name},
    {"float_value", &RawPurchaseOrderRow::float_value},
    {"price", &RawPurchaseOrderRow::price},
    {"asset_id", &RawPurchaseOrderRow::asset_id},
    {"ordered_at", &RawPurchaseOrderRow::ordered_at},
    {"status", &RawPurchaseOrderRow::status},
    {"raw_json", &RawPurchaseOrderRow::raw_json},
};

template <typename Row, std::size_t N>
std::string select_of(const Column<Row> (&columns)[N], std::string_view table) {
  std::string sql = "SELECT ";
  bool first = true;
  for (const Column<Row>& column : columns) {
    if (!first) sql += ", ";
    first = false;
    sql += "o.";
    sql += column.name;
  }
  sql += " FROM ";
  sql += table;
  sql += " o ";
  return sql;
}

template <typename Row, std::size_t N>
void for_each_row(LedgerConnection& conn, const std::string& select, std::string_view clauses, const Params& params,
                  const Column<Row> (&columns)[N], const std::function<void(Row&&)>& on_row) {
  PreparedStatement stmt(conn, select + std::string(clauses));
  stmt.bind(params);
  while (stmt.step()) {
    Row row;
    int position = 0;
    for (const Column<Row>& column : columns) row.*(column.field) = KeptValue(stmt.column(position++));
    on_row(std::move(row));
  }
}

template <typename Row, std::size_t N>
Row row_of(const common::Json& map, const Column<Row> (&columns)[N]) {
  Row row;
  if (!map.is_object()) return row;
  for (const Column<Row>& column : columns) {
    if (const common::Json* value = common::member(map, column.name)) row.*(column.field) = kept_value_of(*value);
  }
  return row;
}

const std::string& sell_select() {
  static const std::string sql = select_of(kSellColumns, "raw_sell_orders");
  return sql;
}

const std::string& purchase_select() {
  static const std::string sql = select_of(kPurchaseColumns, "raw_purchase_orders");
  return sql;
}

}  // namespace

void for_each_raw_sell_order(LedgerConnection& conn, std::string_view clauses, const Params& params,
                             const std::function<void(RawSellOrderRow&&)>& on_row) {
  for_each_row(conn, sell_select(), clauses, params, kSellColumns, on_row);
}

void for_each_raw_purchase_order(LedgerConnection& conn, std::string_view clauses, const Params& params,
                                 const std::function<void(RawPurchaseOrderRow&&)>& on_row) {
  for_each_row(conn, purchase_select(), clauses, params, kPurchaseColumns, on_row);
}

void for_each_keyed_raw_purchase_order(LedgerConnection& conn, std::string_view clauses,
                                       const std::vector<Params>& keys,
                                       const std::function<bool(std::size_t, RawPurchaseOrderRow*)>& on_result) {
  PreparedStatement stmt(conn, purchase_select() + std::string(clauses));
  for (std::size_t index = 0; index < keys.size(); ++index) {
    stmt.reset();
    stmt.clear_bindings();
    stmt.bind(keys[index]);
    if (!stmt.step()) {
      if (!on_result(index, nullptr)) return;
      continue;
    }
    RawPurchaseOrderRow row;
    int position = 0;
    for (const Column<RawPurchaseOrderRow>& column : kPurchaseColumns) {
      row.*(column.field) = KeptValue(stmt.column(position++));
    }
    if (!on_result(index, &row)) return;
  }
}

std::vector<RawSellOrderRow> read_raw_sell_orders(LedgerConnection& conn, std::string_view clauses,
                                                  const Params& params) {
  std::vector<RawSellOrderRow> rows;
  for_each_raw_sell_order(conn, clauses, params, [&rows](RawSellOrderRow&& row) { rows.push_back(std::move(row)); });
  return rows;
}

std::vector<RawPurchaseOrderRow> read_raw_purchase_orders(LedgerConnection& conn, std::string_view clauses,
                                                          const Params& params) {
  std::vector<RawPurchaseOrderRow> rows;
  for_each_raw_purchase_order(conn, clauses, params,
                              [&rows](RawPurchaseOrderRow&& row) { rows.push_back(std::move(row)); });
  return rows;
}

RawSellOrderRow raw_sell_order_of(const common::Json& map) { return row_of(map, kSellColumns); }

RawPurchaseOrderRow raw_purchase_order_of(const common::Json& map) { return row_of(map, kPurchaseColumns); }

}  // namespace db
