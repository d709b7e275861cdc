// POST /api/import/excel: the read-only workbook import on demand.
#include <string>

#include "ledger_backend/common/unicode.h"
#include "ledger_backend/excel_importer/importer.h"
#include "ledger_backend/server/http_server.h"
#include "ledger_backend/server/request_handler.h"

namespace server {

void LedgerRequestHandler::_handle_import_excel() {
  const auto it = _query.find("force");
  const std::string flag = common::to_lower(it == _query.end() ? std::string() : it->second);
  const bool force = flag == "1" || flag == "true" || flag == "yes";
  common::Json result;
  {
    // The connection closes when this scope ends, on success and on failure alike.
    db::LedgerConnection conn = _connect();
    result = excel_importer::import_excel(conn, server().excel_path, force);
  }
  _send_json(result);
}

}  // namespace server
