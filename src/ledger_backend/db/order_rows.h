#pragma once
// Typed rows of the raw platform order tables, raw_sell_orders and raw_purchase_orders, as the
// sync passes read them.
//
// Each column is kept as SQLite stores it (see furnace_rows.h): a text in a REAL column, a blank
// text and NULL stay apart, and the rules above decide what such a value means. synced_at is only
// ever sorted on, so it is not kept.

#include <functional>
#include <string_view>
#include <vector>

#include "ledger_backend/common/json.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/db/furnace_rows.h"

namespace db {

// One raw_sell_orders row.
struct RawSellOrderRow {
  KeptValue order_id;
  KeptValue platform;
  KeptValue item_name;
  KeptValue market_hash_name;
  KeptValue float_value;
  KeptValue gross_price;
  KeptValue net_price;
  KeptValue asset_id;
  KeptValue sold_at;
  KeptValue status;
  KeptValue matched_furnace_id;
  KeptValue raw_json;
};

// One raw_purchase_orders row.
struct RawPurchaseOrderRow {
  KeptValue order_id;
  KeptValue platform;
  KeptValue item_name;
  KeptValue market_hash_name;
  KeptValue float_value;
  KeptValue price;
  KeptValue asset_id;
  KeptValue ordered_at;
  KeptValue status;
  KeptValue raw_json;
};

// Hands every row that `clauses` selects to `on_row`, in its order, one at a time: `clauses` is
// the statement's WHERE and ORDER BY text (the table named "o"), with `params` bound to its
// placeholders. The connection must not be used from `on_row`.
void for_each_raw_sell_order(LedgerConnection& conn, std::string_view clauses, const Params& params,
                             const std::function<void(RawSellOrderRow&&)>& on_row);
void for_each_raw_purchase_order(LedgerConnection& conn, std::string_view clauses, const Params& params,
                                 const std::function<void(RawPurchaseOrderRow&&)>& on_row);

// For each parameter row of `keys` in turn, the first purchase order `clauses` selects with it
// (nullptr when none) handed to `on_result` with the key's index, through one statement prepared
// once; `on_result` returns false to stop. For many small keyed look-ups.
void for_each_keyed_raw_purchase_order(LedgerConnection& conn, std::string_view clauses,
                                       const std::vector<Params>& keys,
                                       const std::function<bool(std::size_t, RawPurchaseOrderRow*)>& on_result);

// Every row that `clauses` selects, in its order (as above).
std::vector<RawSellOrderRow> read_raw_sell_orders(LedgerConnection& conn, std::string_view clauses,
                                                  const Params& params = {});
std::vector<RawPurchaseOrderRow> read_raw_purchase_orders(LedgerConnection& conn, std::string_view clauses,
                                                          const Params& params = {});

// The rows above read from a row held as a map of column -> value, each member kept as
// kept_value_of keeps it; a column the map lacks, or a map that is not an object, reads as null.
RawSellOrderRow raw_sell_order_of(const common::Json& map);
RawPurchaseOrderRow raw_purchase_order_of(const common::Json& map);

}  // namespace db
