#pragma once
// The five raw platform tables, written from the clients' normalized rows: one insert-or-update
// per row keyed on the platform's own identity, so a later sync refreshes a row in place.
//
// Every operation returns the number of rows written (rows whose trimmed identity is empty are
// skipped and not counted; a repeated identity is written, and counted, twice, the later row
// winning). `now` is the clock text stored as synced_at on every row of the call. None of them
// begins, commits or rolls back: the writes join the caller's open transaction, and a database
// error propagates with the earlier rows of the call still in it.

#include <cstdint>
#include <string_view>
#include <vector>

#include "ledger_backend/clients/cs_contract/rows.h"
#include "ledger_backend/clients/eco_furnace/furnace_rows.h"
#include "ledger_backend/clients/eco_furnace/order_rows.h"
#include "ledger_backend/db/connection.h"

namespace sync_service {

// raw_purchase_orders, keyed (platform, order_id); the platform text is stored as given.
std::int64_t _upsert_purchase_orders(db::LedgerConnection& conn, const std::vector<cs_contract::PurchaseOrderRow>& items,
                                     std::string_view now);

// raw_sell_orders, keyed (platform, order_id). matched_furnace_id is never written: a new row
// starts unbound and a binding survives every re-sync.
std::int64_t _upsert_sell_orders(db::LedgerConnection& conn, const std::vector<cs_contract::SellOrderRow>& items,
                                 std::string_view now);
std::int64_t _upsert_sell_orders(db::LedgerConnection& conn, const std::vector<eco_furnace::SellOrderRow>& items,
                                 std::string_view now);

// raw_contract_records, keyed record_id; absent amounts stay null.
std::int64_t _upsert_contract_records(db::LedgerConnection& conn,
                                      const std::vector<cs_contract::ContractRecordRow>& items, std::string_view now);

// raw_eco_furnaces, keyed furnace_id. raw_json is the furnace's raw entry when that is an object,
// else the whole row, as JSON text with non-ASCII written as itself.
std::int64_t _upsert_eco_furnaces(db::LedgerConnection& conn, const std::vector<eco_furnace::EcoFurnaceRow>& items,
                                  std::string_view now);

// raw_eco_materials, keyed order_num.
std::int64_t _upsert_eco_materials(db::LedgerConnection& conn, const std::vector<eco_furnace::EcoMaterialRow>& items,
                                   std::string_view now);

}  // namespace sync_service
