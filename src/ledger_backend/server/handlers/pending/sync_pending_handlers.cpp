// The reconcile endpoints while their handlers are not part of the
// build: each answers 501 so that the rest of the API keeps working.
#include "ledger_backend/server/request_handler.h"
#include "ledger_backend/server/responses.h"
#include "ledger_backend/server/route_table.h"

namespace server {
namespace {
[[noreturn]] void sync_pending() { throw ApiError(501, std::string(SYNC_PENDING_MESSAGE)); }

void _handle_sync_candidates(RequestContext&) { sync_pending(); }
void _handle_sync_bind_sell(RequestContext&) { sync_pending(); }
void _handle_sync_bind_purchase(RequestContext&) { sync_pending(); }
void _handle_sync_bind_reinvest(RequestContext&) { sync_pending(); }
void _handle_sync_unbind_reinvest(RequestContext&) { sync_pending(); }

}  // namespace

// When the rest of the sync half lands, these routes move to their own areas (sync, reconcile,
// platform orders), registered from routes.cpp in this same place of the order.
void register_reconcile_routes(RouteTable& table) {
  table.add("GET", "/api/sync/candidates", _handle_sync_candidates);
  table.add("POST", "/api/sync/bind-sell", _handle_sync_bind_sell);
  table.add("POST", "/api/sync/bind-purchase", _handle_sync_bind_purchase);
  table.add("POST", "/api/sync/bind-reinvest", _handle_sync_bind_reinvest);
  table.add("POST", "/api/reconcile/bind-reinvest", _handle_sync_bind_reinvest);
  table.add("POST", "/api/sync/unbind-reinvest", _handle_sync_unbind_reinvest);
  table.add("POST", "/api/reconcile/unbind-reinvest", _handle_sync_unbind_reinvest);
}

}  // namespace server
