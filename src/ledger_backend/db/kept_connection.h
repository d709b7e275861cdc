#pragma once
// The kept connection: one ledger connection kept open between uses and lent out for one use at a
// time, each lease the connection a fresh init_db would give.

#include <memory>
#include <string>

#include "ledger_backend/db/connection.h"

namespace db {

// One connection to `db_path` kept open between uses and lent out for one use at a time (each
// server worker keeps one). Every lease is the connection a fresh init_db(db_path, timeout) would
// hand out at that moment: same database file, schema, settings, seeds, pragmas and file modes, no
// transaction open, default transaction mode. Instead of re-running the set-up each time, a lease
// first compares what could make init_db act with what it was when the set-up last ran on this
// connection, and runs the set-up's checks again only when one differs:
// - the database file's identity (device and inode): a replaced or removed file is opened afresh
//   as init_db would, once every idle kept connection of the process to the old file is closed and
//   the old file's log has been checkpointed into it and emptied (the -wal and -shm files go by the
//   path, so the new file would otherwise take them for its own). A file overwritten in place
//   keeps its identity and goes unnoticed, as SQLite requires no open connection then anyway,
// - PRAGMA schema_version (schema changes, also this connection's own DDL),
// - PRAGMA data_version (commits of any other connection),
// - the connection's total change count (rows written through this connection, committed or not),
// - db::_seed_files_generation() (a seed file found missing may have appeared).
// Every lease also gives the database file mode 0600 and, for DB_PATH(), the data directory its
// place and mode, as a fresh connection would. A lease that ends (close() or its destructor) rolls
// back what it left open, leaves the manual mode, drops its progress handler and turns foreign keys
// back on before the connection serves again. While the connection is lent out, and for
// ":memory:" or an empty path (which name a new database on every open), a lease is a plain
// init_db. Any thread; leases of one KeptConnection may end on any thread.
class KeptConnection {
 public:
  explicit KeptConnection(std::string db_path, double timeout = 30.0);
  // Closes the kept connection; a lease still out is closed, not kept, when it ends.
  ~KeptConnection();
  KeptConnection(const KeptConnection&) = delete;
  KeptConnection& operator=(const KeptConnection&) = delete;

  // The connection for one use, as described above. Errors are those of init_db; after one the
  // kept connection is closed, so the next lease opens afresh.
  LedgerConnection lease();
  const std::string& db_path() const { return db_path_; }

 private:
  class State;
  std::string db_path_;
  std::shared_ptr<State> state_;
};

}  // namespace db
