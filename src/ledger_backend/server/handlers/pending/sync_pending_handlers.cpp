// The settings and platform endpoints while the sync component is not part of the build: each
// answers 501 so that the rest of the API keeps working.
#include "ledger_backend/server/request_handler.h"
#include "ledger_backend/server/responses.h"

namespace server {
namespace {
[[noreturn]] void sync_pending() { throw ApiError(501, std::string(SYNC_PENDING_MESSAGE)); }
}  // namespace

void LedgerRequestHandler::_handle_get_settings() { sync_pending(); }
void LedgerRequestHandler::_handle_put_settings() { sync_pending(); }
void LedgerRequestHandler::_handle_test_cs_contract() { sync_pending(); }
void LedgerRequestHandler::_handle_test_eco() { sync_pending(); }
void LedgerRequestHandler::_handle_eco_rsa_generate() { sync_pending(); }
void LedgerRequestHandler::_handle_eco_qr_start() { sync_pending(); }
void LedgerRequestHandler::_handle_eco_qr_poll() { sync_pending(); }
void LedgerRequestHandler::_handle_sync_run() { sync_pending(); }
void LedgerRequestHandler::_handle_sync_status() { sync_pending(); }
void LedgerRequestHandler::_handle_sync_candidates() { sync_pending(); }
void LedgerRequestHandler::_handle_sync_bind_sell() { sync_pending(); }
void LedgerRequestHandler::_handle_sync_bind_purchase() { sync_pending(); }
void LedgerRequestHandler::_handle_sync_bind_reinvest() { sync_pending(); }
void LedgerRequestHandler::_handle_sync_unbind_reinvest() { sync_pending(); }
void LedgerRequestHandler::_handle_sync_direct_orders() { sync_pending(); }
void LedgerRequestHandler::_handle_platform_orders() { sync_pending(); }
void LedgerRequestHandler::_handle_eco_orders() { sync_pending(); }
void LedgerRequestHandler::_handle_eco_orders_by_offer() { sync_pending(); }
void LedgerRequestHandler::_handle_eco_send_offer() { sync_pending(); }
void LedgerRequestHandler::_handle_eco_accept_offer() { sync_pending(); }
void LedgerRequestHandler::_handle_eco_one_click() { sync_pending(); }
void LedgerRequestHandler::_handle_raw(const std::string&) { sync_pending(); }

}  // namespace server
