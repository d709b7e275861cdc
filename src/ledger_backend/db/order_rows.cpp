/*
 * Reads the two raw order tables through one column table each, which names every column beside
 * the row member it fills. The same table builds the SELECT list, reads the result columns by
 * position and maps a JSON object to a row, so the three cannot drift apart. Callers supply only
 * the text after FROM; the streaming functions hand over one row at a time, and the vector forms
 * are built on them.
 */
#include "ledger_backend/db/order_rows.h"

#include <string>

#include "ledger_backend/common/values.h"
#include "ledger_backend/db/column_table.h"
#include "ledger_backend/db/statement.h"

namespace db {

namespace {

using column_table::Column;
using column_table::column_list;
using column_table::read_columns;
using column_table::row_of;

// Entry order is both the SELECT order and the read order, so entries can move freely, but a new
// column needs its struct member and its entry here together. A name the table lacks makes the
// statement fail to prepare.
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

// N is deduced from the column array. `clauses` becomes part of the SQL text, so values belong in
// `params`.
template <typename Row, std::size_t N>
void for_each_row(LedgerConnection& conn, const std::string& select, std::string_view clauses, const Params& params,
                  const Column<Row> (&columns)[N], const std::function<void(Row&&)>& on_row) {
  PreparedStatement stmt(conn, select + std::string(clauses));
  stmt.bind(params);
  while (stmt.step()) {
    // A fresh row per step, because `on_row` may have moved the contents out of the last one.
    Row row;
    read_columns(stmt, 0, row, columns);
    on_row(std::move(row));
  }
}

// Built on the first call and then shared. The trailing space lets `clauses` begin directly with
// WHERE or ORDER BY.
const std::string& sell_select() {
  static const std::string sql = "SELECT " + column_list(kSellColumns, "o.") + " FROM raw_sell_orders o ";
  return sql;
}

const std::string& purchase_select() {
  static const std::string sql = "SELECT " + column_list(kPurchaseColumns, "o.") + " FROM raw_purchase_orders o ";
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
    // Resetting at the top covers both ways round the loop, with and without a row. SQLite refuses
    // to bind a statement that is still mid-run, and a reset alone keeps the old bindings, so they
    // are cleared too.
    stmt.reset();
    stmt.clear_bindings();
    stmt.bind(keys[index]);
    // Only the first step is taken, so where a key matches several orders the ORDER BY in
    // `clauses` picks the one. With three keys and no match for the second, the calls are (0,
    // row), (1, nullptr), (2, row).
    if (!stmt.step()) {
      if (!on_result(index, nullptr)) return;
      continue;
    }
    // Lives for this pass only: `on_result` may move from it but must not keep the pointer.
    RawPurchaseOrderRow row;
    read_columns(stmt, 0, row, kPurchaseColumns);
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
