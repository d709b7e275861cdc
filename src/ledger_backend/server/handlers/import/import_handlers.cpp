// POST /api/import/excel: the read-only workbook import on demand.
#include <string>

#include "ledger_backend/common/unicode.h"
#include "ledger_backend/excel_importer/importer.h"
#include "ledger_backend/server/http_server.h"
#include "ledger_backend/server/request_handler.h"
#include "ledger_backend/server/route_table.h"
#include "ledger_backend/sync_service/reconcile/reconcile.h"

namespace server {

namespace {

void _handle_import_excel(RequestContext& ctx) {
  const auto it = ctx._query.find("force");
  const std::string flag = common::to_lower(it == ctx._query.end() ? std::string() : it->second);
  const bool force = flag == "1" || flag == "true" || flag == "yes";
  common::Json result;
  {
    // The connection closes when this scope ends, on success and on failure alike.
    db::LedgerConnection conn = ctx._connect();
    // The workbook records a forced import replaces lose every reference first, as a record
    // deletion clears them, so no claim, slot, binding or link names a record that is gone.
    const excel_importer::RecordCleanup clear_references = [](db::LedgerConnection& scope_conn, std::int64_t id) {
      sync_service::SyncContext sync;
      sync.conn = &scope_conn;
      sync_service::_clear_record_references(sync, id);
    };
    result = ctx._operation(
        [&] { return excel_importer::import_excel(conn, ctx.server().excel_path, force, clear_references); });
  }
  ctx._send_json(result);
}

}  // namespace

void register_import_routes(RouteTable& table) {
  // An import while another is still running.
  table.add("POST", "/api/import/excel", _handle_import_excel, {status_for<excel_importer::ImportBusyError>(409)});
}

}  // namespace server
