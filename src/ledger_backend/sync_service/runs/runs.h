#pragma once
// Sync runs and the platform operations around them: the guarded sync run with its two platform
// steps and the automatic reconcile pass, the sync status, the live ECO order queries and
// trade-offer actions, the direct ingest of locally collected orders, the unified platform-order
// listing and the re-normalization of cached contract-platform orders.
//
// Every operation takes the SyncContext of its request (connection, credentials path, route of
// the platform calls, clock). Validation failures are common::ValueError with the user's message,
// raised before any platform call or write. No result carries a token, a password or a key.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ledger_backend/clients/cs_contract/rows.h"
#include "ledger_backend/clients/eco_furnace/client.h"
#include "ledger_backend/common/json.h"
#include "ledger_backend/sync_service/context.h"
#include "ledger_backend/sync_service/reconcile/reconcile.h"
#include "ledger_backend/sync_service/errors.h"
#include "ledger_backend/sync_service/runs/order_fields.h"
#include "ledger_backend/sync_service/store/constants.h"

namespace sync_service {

// ---------------------------------------------------------------------------------------------
// Sync run

// One pull, store and reconcile of the selected targets (null or [] for all; entries as
// _normalize_targets reads them) under the module's sync lock, taken without waiting. `mode` is
// "incremental" or "full" (null or "" for incremental; only the ECO step reads it). Each token
// pair a platform client receives is merged into ctx.secrets_path at once, under the credentials
// lock, and only while the file still holds the pair the run last saw there, so a crash later in
// the run loses none and a login saved meanwhile is never undone; a pair whose save failed then is
// saved again at the end of the run, also when a later step raises. Returns
// the SyncRunResult {ok, reconcile_ok, mode, targets, results, matched_auto_count,
// candidate_count[, error]}. Throws common::ValueError ("secrets 必须是字典", an unknown target)
// and SyncServiceError ("已有同步任务正在执行，请稍后再试") when another run holds the lock.
common::Json run_sync(SyncContext& ctx, common::Json& secrets, const common::Json& targets,
                      const common::Json& mode = "incremental");

// The body of a run; only run_sync calls it, with the lock held.
common::Json _run_sync_locked(SyncContext& ctx, common::Json& secrets, const common::Json& targets,
                              const common::Json& mode);

class TokenKeeper;

// The token pair of one credentials section, missing or empty values as "".
struct TokenPair {
  std::string token;
  std::string refresh_token;
  bool operator==(const TokenPair&) const = default;
};

// What one platform step hands back to the run: its PlatformSyncResult and whether it wrote a
// refreshed pair into `secrets`.
struct PlatformStepOutcome {
  common::Json result;
  bool tokens_changed = false;
};

// The contract-platform step: pulls purchase orders, sell orders and contract records, stores
// them in one commit and logs one "cs_contract" row. Catches its own failures (status "error",
// rolled back, logged); writes a changed pair into secrets.cs_contract. Each pair its client
// receives goes to `tokens` at once when one is given (the run's keeper of the file's section);
// the step itself never saves the file otherwise.
PlatformStepOutcome _sync_cs_contract(SyncContext& ctx, common::Json& secrets, TokenKeeper* tokens = nullptr);

// The ECO step: pulls furnaces (and on the open platform the settled seller and buyer orders, the
// material transfers and the exchange rate) before it writes anything, then stores them, turns
// the furnaces into ledger records and logs one "eco_furnace" row. Catches its own failures like
// the contract step. `mode` "full" (any case, blanks around) asks for the full history. A refreshed
// pair goes to `tokens` at once as in the contract step.
PlatformStepOutcome _sync_eco_furnace(SyncContext& ctx, common::Json& secrets, const common::Json& mode,
                                      TokenKeeper* tokens = nullptr);

// ---------------------------------------------------------------------------------------------
// Sync status

// The SyncStatusReport: the last log row of each source, table sizes, the 20 newest log rows, the
// masked credentials and whether an ECO full-history pull is due. Reads only.
common::Json get_sync_status(SyncContext& ctx, const common::Json& secrets);

// ---------------------------------------------------------------------------------------------
// ECO order queries and trade-offer actions (no write, no lock; platform errors pass unchanged)

// The ECO client of the document's "eco" section (an empty section when missing or malformed).
eco_furnace::EcoFurnaceClient build_eco_client(SyncContext& ctx, const common::Json& secrets);
// build_eco_client, refused with "尚未配置 ECO 开放平台身份ID（PartnerId），请先在设置中填写"
// without a partner id.
eco_furnace::EcoFurnaceClient require_eco_openapi_client(SyncContext& ctx, const common::Json& secrets);

// The live seller or buyer orders of the last `days` days: {role, days, items, materials,
// total_record, page_count}. Arguments are checked before the credentials.
common::Json fetch_eco_orders(SyncContext& ctx, const common::Json& secrets, const common::Json& role = "seller",
                              const common::Json& days = 7, std::int64_t max_pages = 10, std::int64_t page_size = 100);
// The client's EcoActionResult, or its EcoFurnaceError when the answer proves nothing.
common::Json eco_send_offer(SyncContext& ctx, const common::Json& secrets, const common::Json& order_num);
common::Json eco_accept_offer(SyncContext& ctx, const common::Json& secrets, const common::Json& order_id);
common::Json eco_one_click_resolve(SyncContext& ctx, const common::Json& secrets);
// The seller order numbers behind one Steam trade offer id (possibly none).
std::vector<std::string> eco_orders_by_offer(SyncContext& ctx, const common::Json& secrets,
                                             const common::Json& trade_offer_id);

// ---------------------------------------------------------------------------------------------
// Direct platform-order ingest

struct DirectIngestOptions {
  common::Json platforms = nullptr;  // null: every platform; a text or an array of names and aliases
  bool run_reconcile = true;
};

// Stores the settled orders of both arrays (null: none) as raw purchase and sell rows, commits
// them with one "direct_platforms" log row, then runs the reconcile pass unless turned off.
// Returns the DirectIngestResult; `ok` false when the pass was rolled back. Value errors for a
// bad array or platform scope are raised before any write.
common::Json ingest_direct_platform_orders(SyncContext& ctx, const common::Json& purchase_orders = nullptr,
                                           const common::Json& sell_orders = nullptr,
                                           const DirectIngestOptions& options = {});

// `rows` as an array: [] for null; value error "<name> 必须是数组" for anything else.
const common::Json& _order_rows(std::string_view name, const common::Json& rows);
// The platform scope as canonical codes in order of first mention; every code for null or [].
std::vector<std::string> _normalize_platform_codes(const common::Json& platforms);

// One collected order as the direct ingest stores it: a purchase (role "buyer") or a sale.
struct DirectOrder {
  bool buyer = true;
  std::string order_id;
  std::string platform;  // the canonical code
  std::string item_name;
  std::string market_hash_name;
  std::optional<double> float_value;  // only a wear above 0
  double price = 0.0;                 // positive and finite; a sale's gross price
  std::optional<double> net_price;    // a sale's net price, its gross price when none is given
  std::string asset_id;
  std::string status;  // the status, else the state code that settled the order
  std::string time;    // ordered_at of a purchase, sold_at of a sale
  std::string raw_json;

  cs_contract::PurchaseOrderRow purchase_row() const;
  cs_contract::SellOrderRow sell_row() const;
  // The PurchaseOrderRow or SellOrderRow map of the order (float_value null when none).
  common::Json to_json() const;
};

// One collected order, or nullopt when it is skipped (not an object, outside `wanted`, no id, no
// name, no positive price, unsettled).
std::optional<DirectOrder> _read_direct_order(const common::Json& row, std::string_view role,
                                              const std::vector<std::string>& wanted);
// The same order as a map (DirectOrder::to_json).
std::optional<common::Json> _normalize_direct_order(const common::Json& row, std::string_view role,
                                                    const std::vector<std::string>& wanted);
// The value of the first key present, not null and not "" (nullptr when none).
const common::Json* _row_field(const common::Json& row, KeyList keys);
// "USD" or "CNY": the explicit one when it reads as either, else USD for CSFLOAT only.
std::string _direct_order_currency(std::string_view platform, const common::Json* explicit_currency);

// ---------------------------------------------------------------------------------------------
// Unified platform-order listing

struct PlatformOrderQuery {
  common::Json platform = nullptr;
  common::Json role = nullptr;
  common::Json status = nullptr;
  common::Json search = nullptr;
  common::Json limit = PLATFORM_ORDER_DEFAULT_LIMIT;
  common::Json offset = 0;
};

// One page of the purchase and sell orders of every platform, newest first, with the per-platform
// counts: the PlatformOrderPage. Reads only. Value errors: "role 只能是 buyer 或 seller",
// "limit 必须是整数", "limit 必须在 1 到 1000 之间", "offset 必须是整数", "offset 不能为负数".
common::Json list_platform_orders(SyncContext& ctx, const PlatformOrderQuery& query = {});

// The first non-blank text under `keys` of `node` (integers as digits), else "".
std::string _first_text(const common::Json& node, KeyList keys);

// ---------------------------------------------------------------------------------------------
// Re-normalization of cached contract-platform orders

// Derives the columns of the three contract-platform raw tables again from their raw_json and
// writes them back, then commits: {purchases, sells, contracts}. Rows written by the ECO step or
// the direct ingest (raw source "eco_openapi" or "direct_platform", platform "ECO") are left
// alone. Errors pass with the writes uncommitted.
common::Json renormalize_cached_cs_orders(SyncContext& ctx);

}  // namespace sync_service
