#pragma once
// STAND-INS for what the store, rules, matching and reuse folders and the manual reconciliation
// provide, written here only until their branches land; each one is removed (and its callers
// pointed at the real header) at the merge. Names and meanings are the real ones; the bodies are
// the smallest that keep the runs folder working and testable. TODO(merge): delete this file.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ledger_backend/common/json.h"
#include "ledger_backend/db/connection.h"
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

// ---- automatic passes (matching): each joins the caller's transaction and never commits
std::int64_t _backfill_occurred_at_from_eco(db::LedgerConnection& conn);
std::int64_t _auto_fill_cost_from_contracts(db::LedgerConnection& conn);
// {"furnaces_matched", "materials_total", "materials_matched", "costs_filled"}
common::Json _auto_match_furnace_materials(db::LedgerConnection& conn);

// ---- manual reconciliation: only the two lists the run counts
common::Json get_reconcile_candidates(db::LedgerConnection& conn);

}  // namespace sync_service
