#include "ledger_backend/db/kept_connection.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "ledger_backend/config/paths.h"
#include "ledger_backend/db/file_stamp.h"
#include "ledger_backend/db/init.h"
#include "ledger_backend/db/seed.h"

namespace db {

class KeptConnection::State final : public LedgerConnection::Lender {
 public:
  State(std::string db_path, double timeout)
      : db_path_(std::move(db_path)),
        timeout_(timeout),
        reusable_(!db_path_.empty() && db_path_ != ":memory:"),
        default_path_(_same_path(db_path_, DB_PATH())) {}

  static void enlist(const std::shared_ptr<State>& state) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.states, [](const std::weak_ptr<State>& s) { return s.expired(); });
    r.states.push_back(state);
  }

  LedgerConnection lease(const std::shared_ptr<State>& self) {
    std::optional<LedgerConnection> kept;
    bool available = false;
    {
      std::lock_guard lock(mutex_);
      available = reusable_ && !lent_ && !retired_;
      if (available) {
        lent_ = true;
        kept.swap(kept_);
      }
    }
    if (!available) return init_db(db_path_, timeout_);
    try {
      LedgerConnection conn = bring_current(std::move(kept));
      conn.lend(self);
      return conn;
    } catch (...) {
      std::lock_guard lock(mutex_);
      lent_ = false;
      throw;
    }
  }

  void give_back(LedgerConnection&& returned) noexcept override {
    LedgerConnection conn = std::move(returned);
    try {
      // What one use may leave behind must not reach the next.
      conn.rollback();
      conn.set_manual_mode(false);
      conn.set_progress_handler(0, {});
      int foreign_keys = 1;
      sqlite3_db_config(conn.handle(), SQLITE_DBCONFIG_ENABLE_FKEY, -1, &foreign_keys);
      if (foreign_keys == 0) conn.execute("PRAGMA foreign_keys = ON;");
    } catch (...) {
      conn.close();  // closing discards whatever the rollback could not
    }
    std::lock_guard lock(mutex_);
    lent_ = false;
    if (!retired_ && !stale_ && conn.is_open()) kept_.emplace(std::move(conn));
  }

  void retire() {
    std::optional<LedgerConnection> closing;
    std::lock_guard lock(mutex_);
    retired_ = true;
    closing.swap(kept_);
  }

 private:
  // Every kept connection of the process, so that a database file that was replaced or removed
  // can have all of its idle connections closed before any connection opens the file now at the
  // path: SQLite's -wal and -shm files go by the path, and a connection to the old file left open
  // beside one to the new file would share them with it.
  struct Registry {
    std::mutex mutex;
    std::vector<std::weak_ptr<State>> states;  // guarded by mutex
  };
  static Registry& registry() {
    // Never destroyed: a worker left running at exit may still reopen.
    static Registry* instance = new Registry;
    return *instance;
  }

  // The connection a fresh init_db would give now, from the kept one when that can serve.
  // Runs on the leasing thread only, which alone writes the recorded state while lent_.
  LedgerConnection bring_current(std::optional<LedgerConnection> kept) {
    if (default_path_) {
      const FileStamp dir = file_stamp(config::DATA_DIR());
      if (!dir.exists || !S_ISDIR(dir.mode) || (dir.mode & 07777) != 0700) config::ensure_data_dir();
    }
    const FileStamp now = file_stamp(db_path_);
    if (!kept || !kept->is_open() || !same_file(now, identity_)) return open_fresh(std::move(kept));
    LedgerConnection conn = std::move(*kept);
    if ((now.mode & 07777) != 0600) tighten_file_mode();
    const std::uint64_t seed_generation = _seed_files_generation();
    const LedgerConnection::Versions versions = conn.versions();
    if (versions.schema == schema_version_ && versions.data == data_version_ &&
        conn.total_changes() == total_changes_ && seed_generation == seed_generation_) {
      return conn;
    }
    // The data version and the seed generation are taken before the set-up's checks: a change
    // made while they run shows at the next lease.
    conn.execute("PRAGMA journal_mode = WAL;");
    _set_up(conn);
    record(conn, versions.data, seed_generation);
    return conn;
  }

  // Opens the file now at the path as init_db does, after closing every idle kept connection of
  // the process that still has another file open there (`own` among them).
  LedgerConnection open_fresh(std::optional<LedgerConnection> own) {
    Registry& r = registry();
    std::lock_guard registry_lock(r.mutex);
    if (default_path_) config::ensure_data_dir();
    const FileStamp before = file_stamp(db_path_);

    std::vector<LedgerConnection> stale;
    if (own && own->is_open()) stale.push_back(std::move(*own));
    own.reset();
    bool current_file_open = false;
    for (const auto& weak : r.states) {
      std::shared_ptr<State> other = weak.lock();
      if (!other || other.get() == this) continue;
      std::lock_guard lock(other->mutex_);
      if (!other->identity_.exists) continue;
      if (same_file(other->identity_, before)) {
        current_file_open = current_file_open || other->kept_ || other->lent_;
        continue;
      }
      // Only connections to a file that was at this path; other databases are left alone.
      if (other->db_path_ != db_path_ && !same_file(other->identity_, identity_)) continue;
      if (other->kept_) {
        stale.push_back(std::move(*other->kept_));
        other->kept_.reset();
      } else if (other->lent_) {
        other->stale_ = true;  // closed, not kept, when its use ends
      }
    }
    // Nothing has the new file open yet: checkpoint the old file's log into the old file and empty
    // it, so that the new file does not take the old frames for its own.
    if (!stale.empty() && !current_file_open) {
      try {
        stale.front().execute("PRAGMA wal_checkpoint(TRUNCATE)");
      } catch (const std::exception&) {
        // Best effort: the old file is gone from the path either way.
      }
    }
    stale.clear();

    LedgerConnection conn = get_connection(db_path_, timeout_);
    const std::uint64_t seed_generation = _seed_files_generation();
    const std::int64_t data_version = conn.data_version();
    _set_up(conn);
    const FileStamp after = file_stamp(db_path_);
    {
      // A file replaced while it was being opened may not be the one open: leave the identity
      // unknown, so the next lease opens again.
      std::lock_guard lock(mutex_);
      identity_ = (!before.exists || same_file(before, after)) ? after : FileStamp{};
      stale_ = false;
    }
    record(conn, data_version, seed_generation);
    return conn;
  }

  void record(LedgerConnection& conn, std::int64_t data_version, std::uint64_t seed_generation) {
    schema_version_ = conn.versions().schema;
    data_version_ = data_version;
    total_changes_ = conn.total_changes();
    seed_generation_ = seed_generation;
  }

  void tighten_file_mode() const {
    std::error_code ignored;
    std::filesystem::permissions(db_path_,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ignored);
  }

  const std::string db_path_;
  const double timeout_;
  const bool reusable_;
  const bool default_path_;

  std::mutex mutex_;
  std::optional<LedgerConnection> kept_;  // guarded by mutex_; absent while lent or closed
  bool lent_ = false;                     // guarded by mutex_
  bool retired_ = false;                  // guarded by mutex_
  bool stale_ = false;                    // guarded by mutex_: the lent connection's file was replaced
  FileStamp identity_;                    // written under mutex_; the file the connection has open

  // What the last set-up on the kept connection saw (leasing thread only).
  std::int64_t schema_version_ = 0;
  std::int64_t data_version_ = 0;
  std::int64_t total_changes_ = 0;
  std::uint64_t seed_generation_ = 0;
};

KeptConnection::KeptConnection(std::string db_path, double timeout)
    : db_path_(db_path), state_(std::make_shared<State>(std::move(db_path), timeout)) {
  State::enlist(state_);
}

KeptConnection::~KeptConnection() { state_->retire(); }

LedgerConnection KeptConnection::lease() { return state_->lease(state_); }

}  // namespace db
