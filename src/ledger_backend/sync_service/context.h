#pragma once
// What every sync operation works with, passed as one value instead of a parameter on each
// signature: the ledger connection, the credentials file, the historical workbook, the route of the
// platform calls and the clock. Production builds it from the server's own paths with an empty
// route and the machine's clock; tests point the route at their loopback fakes, the workbook at
// their own file and fix the clock. No pass reads a path or the time from anywhere else.

#include <functional>
#include <string>
#include <string_view>

#include "ledger_backend/common/time_text.h"
#include "ledger_backend/config/paths.h"
#include "ledger_backend/net/https_setup.h"

namespace db {
class LedgerConnection;
}

namespace sync_service {

// For tests: watches and steers the automatic reconcile pass; production leaves it as it is.
struct ReconcileProbe {
  // Runs between the read ahead and the write scope (another connection may commit there).
  std::function<void()> after_preread;
  // Told whether the read ahead was used under the lock.
  std::function<void(bool used)> preread_checked;
  // Whether the passes that can plan ahead beside the connection do so.
  bool plan_ahead = true;
  // Told, for each pass that planned ahead, whether its plan made ahead was written.
  std::function<void(std::string_view pass, bool stood)> plan_stood;
};

struct SyncContext {
  // The ledger the operation reads and writes; null for operations that need none (the account
  // tests, key generation, QR login).
  db::LedgerConnection* conn = nullptr;
  // secrets.json; operations that refresh or store credentials write back to it.
  std::string secrets_path;
  // The historical workbook whose modification time is the cut-off of the workbook link: the
  // configured default, whichever file an import was given.
  std::string workbook_path = config::DEFAULT_EXCEL_PATH();
  // Where the platform calls go: empty in production (the real hosts and the shipped CA bundle).
  net::TestRoute route;
  // The local time as "%Y-%m-%d %H:%M:%S"; every time stamp the sync module writes comes from here.
  std::function<std::string()> now = [] { return common::now_local_text(); };
  ReconcileProbe reconcile_probe;

  db::LedgerConnection& db() const { return *conn; }
};

// The production context of `conn`: the configured paths and the machine's clock. For callers that
// hold only a connection; a pass itself reads its clock and paths from the context it is given.
inline SyncContext production_context(db::LedgerConnection& conn) {
  SyncContext ctx;
  ctx.conn = &conn;
  return ctx;
}

}  // namespace sync_service
