// Record and report routes not built yet: they answer like an unknown route.
#include "ledger_backend/server/request_handler.h"

namespace server {
namespace {
// Every handler below leaves through this throw, so none reads the query or opens a ledger
// connection. `what` is the method and path: "GET /api/health" gives "接口不存在: GET /api/health".
[[noreturn]] void not_built(const char* what) { throw ApiError(404, std::string("接口不存在: ") + what); }
}  // namespace

void LedgerRequestHandler::_handle_health() { not_built("GET /api/health"); }
void LedgerRequestHandler::_handle_summary() { not_built("GET /api/summary"); }
void LedgerRequestHandler::_handle_list_records() { not_built("GET /api/records"); }
void LedgerRequestHandler::_handle_create_record() { not_built("POST /api/records"); }
// The id stays unnamed because it is unused: ids 5 and 7 get the same message, without the number.
void LedgerRequestHandler::_handle_update_record(std::int64_t) { not_built("PATCH /api/records"); }
void LedgerRequestHandler::_handle_delete_record(std::int64_t) { not_built("DELETE /api/records"); }
void LedgerRequestHandler::_handle_create_period() { not_built("POST /api/periods"); }
void LedgerRequestHandler::_handle_analytics() { not_built("GET /api/analytics"); }
void LedgerRequestHandler::_handle_export_csv() { not_built("GET /api/export/csv"); }

}  // namespace server
