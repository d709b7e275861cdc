// The workbook-import route not built yet: it answers like an unknown route.
#include "ledger_backend/server/request_handler.h"

namespace server {

void LedgerRequestHandler::_handle_import_excel() { throw ApiError(404, "接口不存在: POST /api/import/excel"); }

}  // namespace server
