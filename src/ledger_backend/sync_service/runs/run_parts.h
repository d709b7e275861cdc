#pragma once
// Pieces the sync run, the platform steps and the direct ingest share; private to the runs folder.

#include <cstdint>
#include <string>
#include <vector>

#include "ledger_backend/common/json.h"
#include "ledger_backend/sync_service/runs/runs.h"

namespace sync_service {

// One sync_logs row, committed, with the context's clock as finished_at.
void _log_step(SyncContext& ctx, std::string_view source, const std::string& started_at, const common::Json& result);

// The number of furnaces left for manual review: pending sales plus pending costs.
std::int64_t _candidate_count(SyncContext& ctx);

// A reconcile result's "matched_auto_count" as an integer, 0 when missing or null.
std::int64_t _matched_auto_count(const common::Json& match);

// A result's "message" as text, "" when missing, null or empty.
std::string _message_text(const common::Json& result);

// The token pair of a credentials section, missing, null or empty values as "".
TokenPair _token_pair(const common::Json& section);

// Puts the pair a step's client holds at its end into the run's credentials `section` when it
// differs from the pair the step started with; true when it did.
bool _keep_client_pair(common::Json& section, const TokenPair& started_with, const TokenPair& now_held,
                       const std::string& now);

// Keeps one credentials section of the file in step with the pairs a platform's client receives
// during a run. A platform may retire a refresh token as soon as it hands out the next one, so a
// pair held only in memory until the run ends is lost with the process, and with it the login.
class TokenKeeper {
 public:
  // `on_file`: the section's pair in the run's copy of the credentials, taken as the file's.
  TokenKeeper(std::string secrets_path, std::string section, TokenPair on_file);

  // Merges `pair` and `updated_at` into the section, read afresh under the credentials lock, while
  // the file still holds the pair this keeper last knew there. Once another writer has put a pair
  // of its own there (a login, a QR scan, a password change saved during the run), that pair wins
  // and this keeper writes nothing more. The errors of the save propagate, and the pair stays due.
  void save(const TokenPair& pair, const std::string& updated_at);
  // save, for a pair a client has just received: a failed save is logged (without the pair) and
  // the pair stays due for the end of the run.
  void save_now(const TokenPair& pair, const std::string& updated_at) noexcept;
  // True when `pair` still has to reach the file.
  bool due(const TokenPair& pair) const { return !superseded_ && pair != on_file_; }

  const std::string& section() const { return section_; }

 private:
  std::string secrets_path_;
  std::string section_;
  TokenPair on_file_;
  bool superseded_ = false;
};

}  // namespace sync_service
