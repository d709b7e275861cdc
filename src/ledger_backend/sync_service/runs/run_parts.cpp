/*
 * Turns step results into log rows, counts and messages, and carries refreshed token pairs from a
 * platform client back to the credentials. _token_pair reads a section into a comparable pair,
 * _keep_client_pair updates the run's copy in memory, and TokenKeeper writes the file. The keeper
 * remembers the pair it believes is on file and compares it with the stored one inside the update
 * callback before replacing anything. That remembered pair changes only after an update has
 * returned, so a failed save can be repeated.
 */
#include "ledger_backend/sync_service/runs/run_parts.h"

#include "ledger_backend/common/log.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/config/secrets.h"
#include "ledger_backend/sync_service/reconcile/reconcile.h"
#include "ledger_backend/sync_service/store/store.h"

namespace sync_service {

using common::Json;

namespace {

inline constexpr common::Logger runs_logger{"ledger_backend.sync_service"};

}  // namespace

// `result` needs status, fetched, upserted and message, with status and message as strings; a null
// in either makes get throw.
void _log_step(SyncContext& ctx, std::string_view source, const std::string& started_at, const Json& result) {
  _log_sync(ctx.db(), source, started_at, result["status"].get<std::string>(), result["fetched"], result["upserted"],
            result["message"].get<std::string>(), ctx.now());
}

std::int64_t _candidate_count(SyncContext& ctx) {
  const ReconcileCandidateCount count = count_reconcile_candidates(ctx.db());
  return count.pending_sell + count.pending_cost;
}

std::int64_t _matched_auto_count(const Json& match) {
  const Json* count = common::member(match, "matched_auto_count");
  if (!count) return 0;
  // With texts off, a count stored as text is not read as a number and gives 0.
  return static_cast<std::int64_t>(common::read_number(*count, {.texts = false}).value_or(0.0));
}

std::string _message_text(const Json& result) {
  const Json* message = common::member(result, "message");
  return message ? common::text_if_set(*message) : std::string();
}

TokenPair _token_pair(const Json& section) {
  auto text = [&](const char* key) {
    const Json* value = common::member(section, key);
    return value ? common::text_if_set(*value) : std::string();
  };
  return {text("token"), text("refresh_token")};
}

bool _keep_client_pair(Json& section, const TokenPair& started_with, const TokenPair& now_held,
                       const std::string& now) {
  // An unchanged pair leaves the whole section alone, including updated_at.
  if (now_held == started_with) return false;
  section["token"] = now_held.token;
  section["refresh_token"] = now_held.refresh_token;
  section["updated_at"] = now;
  return true;
}

TokenKeeper::TokenKeeper(std::string secrets_path, std::string section, TokenPair on_file)
    : secrets_path_(std::move(secrets_path)), section_(std::move(section)), on_file_(std::move(on_file)) {}

// Suppose the keeper knows pair A and receives B. If the file holds A, B is written; if it already
// holds B, nothing is written but B becomes the known pair; if it holds C, the keeper is
// superseded and later calls return at once.
void TokenKeeper::save(const TokenPair& pair, const std::string& updated_at) {
  if (!due(pair)) return;
  bool taken_over = false;
  config::update_secrets(secrets_path_, [&](Json& doc) {
    // Cleared on entry, so the decision rests on the document this call was given.
    taken_over = false;
    const Json* stored_section = common::member(doc, section_);
    const TokenPair stored = stored_section ? _token_pair(*stored_section) : TokenPair{};
    if (stored == pair) return;
    if (stored != on_file_) {
      taken_over = true;
      return;
    }
    config::set_secret_fields(doc, section_,
                              {{"token", pair.token}, {"refresh_token", pair.refresh_token}, {"updated_at", updated_at}});
  });
  // Reached only when update_secrets did not throw; otherwise on_file_ keeps its old value and due
  // still answers true for the pair.
  if (taken_over) {
    superseded_ = true;
  } else {
    on_file_ = pair;  // written now, or found there already
  }
}

void TokenKeeper::save_now(const TokenPair& pair, const std::string& updated_at) noexcept {
  try {
    save(pair, updated_at);
  } catch (const std::exception& error) {
    runs_logger.error("Failed to save the refreshed " + section_ + " tokens at once: " + error.what());
  } catch (...) {
    runs_logger.error("Failed to save the refreshed " + section_ + " tokens at once");
  }
}

}  // namespace sync_service
