#pragma once
// STAND-INS for what the store, rules, matching and reuse folders and the manual reconciliation
// provide, written here only until their branches land; each one is removed (and its callers
// pointed at the real header) at the merge. Names and meanings are the real ones; the bodies are
// the smallest that keep the runs folder working and testable. TODO(merge): delete this file.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ledger_backend/clients/eco_furnace/client.h"
#include "ledger_backend/common/json.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/sync_service/context.h"
#include "ledger_backend/sync_service/rules/rules.h"
#include "ledger_backend/sync_service/store/constants.h"

namespace sync_service {

// ---- platform codes, prices, raw payloads (rules)
std::optional<double> _finite_price(const common::Json& value);
common::Json _raw_json_dict(const common::Json& raw_value);
bool _is_settled_order_status(std::string_view platform, std::string_view status, const common::Json& raw_fields);
bool _order_is_settled(const common::Json& row);
std::string _order_currency(const common::Json& row);
double _to_cny(double amount, std::string_view currency, double usd_cny_rate);

// ---- store helpers and sync log (store)
double _to_float(const common::Json& value, double fallback = 0.0);
std::int64_t _count(db::LedgerConnection& conn, std::string_view table);
std::string _get_app_setting(db::LedgerConnection& conn, std::string_view key);
void _set_app_setting(db::LedgerConnection& conn, std::string_view key, const std::string& value);
// The target set, sorted ("cs_contract", "eco_furnace", "match").
std::set<std::string> _normalize_targets(const common::Json& targets);
void _log_sync(SyncContext& ctx, std::string_view source, const std::string& started_at, std::string_view status,
               std::int64_t fetched, std::int64_t upserted, const std::string& message);

// ---- raw-table upserts (store); items are row maps
std::int64_t _upsert_purchase_orders(SyncContext& ctx, const std::vector<common::Json>& items);
std::int64_t _upsert_sell_orders(SyncContext& ctx, const std::vector<common::Json>& items);
std::int64_t _upsert_contract_records(SyncContext& ctx, const std::vector<common::Json>& items);
std::int64_t _upsert_eco_furnaces(SyncContext& ctx, const std::vector<eco_furnace::EcoFurnaceRow>& items);
std::int64_t _upsert_eco_materials(SyncContext& ctx, const std::vector<eco_furnace::EcoMaterialRow>& items);

// ---- ECO ingestion (store)
std::string _default_period(SyncContext& ctx);
std::optional<std::string> _excel_cutoff_timestamp(SyncContext& ctx);
std::int64_t _link_excel_records_to_eco(SyncContext& ctx, const std::optional<std::string>& excel_cutoff);
void _upsert_furnace_record_from_eco(SyncContext& ctx, const eco_furnace::EcoFurnaceRow& eco, const std::string& period,
                                     const std::optional<std::string>& excel_cutoff);

// ---- automatic passes (matching, reuse)
std::int64_t _backfill_occurred_at_from_eco(SyncContext& ctx);
std::int64_t _auto_fill_cost_from_contracts(SyncContext& ctx);
common::Json _auto_match_furnace_materials(SyncContext& ctx);
std::int64_t _auto_match_sell_orders(SyncContext& ctx);
common::Json _auto_match_reinvested_outputs(SyncContext& ctx);

// ---- manual reconciliation: only the two lists the run counts
common::Json get_reconcile_candidates(SyncContext& ctx);

}  // namespace sync_service
