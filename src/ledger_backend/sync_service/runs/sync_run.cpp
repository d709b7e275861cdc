// The sync run: one at a time per process, pulling both platforms, then reconciling.
#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>

#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/log.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/recipe_engine/title_cache.h"
#include "ledger_backend/sync_service/errors.h"
#include "ledger_backend/sync_service/runs/run_parts.h"
#include "ledger_backend/sync_service/store/store.h"

namespace sync_service {

namespace {

// The one process-wide lock that keeps two sync runs apart. Not re-entrant.
std::mutex _SYNC_LOCK;

}  // namespace

using common::Json;

namespace {

inline constexpr common::Logger sync_logger{"ledger_backend.sync_service"};

// After a long hold of the write lock, a moment without it, so that a record write that waited
// for it gets its turn before the run's next write takes the lock again. SQLite's busy handler
// tries the lock again after a pause that grows with the wait, to 100 ms at most: a gap as long as
// the hold was, within that bound, meets the next try of any writer that waited through it.
void let_waiting_writers_in(std::chrono::steady_clock::duration held) {
  constexpr auto longest_pause = std::chrono::milliseconds(100);
  std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(held, longest_pause) +
                              std::chrono::milliseconds(10));
}

TokenPair section_pair(const Json& secrets, const std::string& section) {
  const Json* stored = common::member(secrets, section);
  return stored ? _token_pair(*stored) : TokenPair{};
}

// The run's keepers of the two token sections. The steps save each new pair the moment their
// client has it; a pair still due at the end (its save failed then) is saved from the run's copy.
class RunTokens {
 public:
  RunTokens(const std::string& path, const Json& secrets)
      : secrets_(secrets),
        cs_contract_(path, "cs_contract", section_pair(secrets, "cs_contract")),
        eco_(path, "eco", section_pair(secrets, "eco")) {}

  TokenKeeper& cs_contract() { return cs_contract_; }
  TokenKeeper& eco() { return eco_; }

  // Tries every section; the first failure is raised after the others were tried.
  void save_due() {
    std::exception_ptr failure;
    for (TokenKeeper* keeper : {&cs_contract_, &eco_}) {
      const Json* section = common::member(secrets_, keeper->section());
      const TokenPair held = section ? _token_pair(*section) : TokenPair{};
      if (!keeper->due(held)) continue;
      const Json* updated_at = section ? common::member(*section, "updated_at") : nullptr;
      try {
        keeper->save(held, updated_at ? common::text_if_set(*updated_at) : std::string());
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
  }

 private:
  const Json& secrets_;
  TokenKeeper cs_contract_;
  TokenKeeper eco_;
};

void refresh_recipe_titles(SyncContext& ctx) {
  try {
    recipe_engine::refresh_recipe_titles(ctx.db());
  } catch (const std::exception& error) {
    sync_logger.warning(std::string("Failed to refresh derived recipe_titles cache: ") + error.what());
    if (ctx.db().in_transaction()) ctx.db().rollback();
  }
}

}  // namespace

Json run_sync(SyncContext& ctx, Json& secrets, const Json& targets, const Json& mode) {
  if (!secrets.is_object()) throw common::ValueError("secrets 必须是字典");
  std::unique_lock<std::mutex> lock(_SYNC_LOCK, std::try_to_lock);
  if (!lock.owns_lock()) throw SyncServiceError("已有同步任务正在执行，请稍后再试");
  return _run_sync_locked(ctx, secrets, targets, mode);
}

Json _run_sync_locked(SyncContext& ctx, Json& secrets, const Json& targets, const Json& mode) {
  const std::string run_mode = common::is_truthy(mode) ? common::text_form(mode) : std::string("incremental");
  const std::set<std::string> selected = _normalize_targets(targets);

  Json results = Json::object();
  // The run keeps the connection's own sizes. A memory map of the ledger file made neither the run
  // nor its write-lock hold shorter once the passes stopped reading every slot (100,000 records,
  // 1,000,000 slots: within the noise, often slower), while every page it touched stayed in the
  // process's resident memory (about 350 MiB more at the peak); a larger page cache added little
  // time and memory of its own.
  RunTokens tokens(ctx.secrets_path, secrets);
  try {
    if (selected.count("cs_contract")) {
      PlatformStepOutcome step = _sync_cs_contract(ctx, secrets, &tokens.cs_contract());
      results["cs_contract"] = std::move(step.result);
    }
    if (selected.count("eco_furnace")) {
      // Until one full-history pull has been recorded, every run pulls the whole history.
      Json eco_mode = run_mode;
      if (common::to_lower(common::strip(run_mode)) != "full" &&
          _get_app_setting(ctx.db(), "eco_full_history_synced_at").empty()) {
        eco_mode = "full";
      }
      PlatformStepOutcome step = _sync_eco_furnace(ctx, secrets, eco_mode, &tokens.eco());
      results["eco_furnace"] = std::move(step.result);
    }
    const auto reconcile_started = std::chrono::steady_clock::now();
    results["match"] = _run_reconcile(ctx);
    let_waiting_writers_in(std::chrono::steady_clock::now() - reconcile_started);
  } catch (...) {
    // A platform may already have retired the old refresh token: the new pair must reach the
    // file even when the run ends in an error.
    try {
      tokens.save_due();
    } catch (const std::exception& error) {
      sync_logger.error(std::string("Failed to save refreshed platform tokens: ") + error.what());
    }
    throw;
  }
  tokens.save_due();

  const Json& match = results["match"];
  const bool reconcile_ok = match.value("status", Json()) != Json("error");
  if (match.value("status", Json()) == Json("ok")) refresh_recipe_titles(ctx);
  const std::int64_t candidate_count = _candidate_count(ctx);

  Json result = Json::object();
  result["ok"] = reconcile_ok;
  result["reconcile_ok"] = reconcile_ok;
  result["mode"] = run_mode;
  result["targets"] = Json(std::vector<std::string>(selected.begin(), selected.end()));
  result["results"] = results;
  result["matched_auto_count"] = _matched_auto_count(match);
  result["candidate_count"] = candidate_count;
  if (!reconcile_ok) {
    const std::string message = _message_text(match);
    result["error"] = message.empty() ? "自动对账失败并已回滚" : message;
  }
  return result;
}

}  // namespace sync_service
