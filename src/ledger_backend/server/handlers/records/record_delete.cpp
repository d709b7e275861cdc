// DELETE /api/records/<id>: one record removed together with every reference to it, in one write
// transaction.
#include "ledger_backend/common/json.h"
#include "ledger_backend/common/transaction.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/server/request_handler.h"
#include "ledger_backend/server/route_table.h"
#include "ledger_backend/sync_service/reconcile/reconcile.h"

namespace server {

namespace {

void _handle_delete_record(RequestContext& ctx) {
  const std::int64_t record_id = ctx._record_id;
  {
    // The connection closes when this scope ends; the transaction rolls back on any failure.
    db::LedgerConnection conn = ctx._connect();
    sync_service::SyncContext sync;
    sync.conn = &conn;
    common::ImmediateTransaction<db::LedgerConnection> scope(conn);
    if (!sync_service::delete_record_cascade(sync, record_id)) {
      throw ApiError(404, "记录 " + std::to_string(record_id) + " 不存在");
    }
    scope.commit();
  }
  common::Json answer = common::Json::object();
  answer["deleted"] = true;
  answer["id"] = record_id;
  ctx._send_json(answer);
}

}  // namespace

void register_record_delete_route(RouteTable& table) { table.add_record_route("DELETE", _handle_delete_record); }

}  // namespace server
