/*
 * Downloads reference prices from the first source that gives a usable document and stores them in
 * one transaction. One deadline, fixed at the start, governs the whole run: each download gets a
 * share of the time left, the wait for the database lock is capped by it, and a progress handler
 * interrupts statements still running when it passes. Prices, titles and the refresh status are
 * committed together, so a failed write leaves the earlier data in place. The database is first
 * used after a download has succeeded.
 */
#include "ledger_backend/recipe_engine/price_refresh.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <unordered_set>

#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/transaction.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/db/seed.h"
#include "ledger_backend/recipe_engine/download_worker.h"
#include "ledger_backend/recipe_engine/meta_status.h"
#include "ledger_backend/recipe_engine/price_parser.h"
#include "ledger_backend/recipe_engine/title_cache.h"
#include "ledger_backend/recipe_engine/url_check.h"

namespace recipe_engine {
namespace {

constexpr int PROGRESS_INTERVAL_STEPS = 1000;

// A stored positive price is never replaced by a dataset price that rounds to 0.00: such a row
// only fills a missing or non-positive price.
constexpr std::string_view UPSERT_PRICE_SQL =
    "INSERT INTO skin_price(en_name, wear, price_usd, source, updated_at)\n"
    "VALUES (?, ?, ?, 'steam', ?)\n"
    "ON CONFLICT(en_name, wear) DO UPDATE SET\n"
    "price_usd=excluded.price_usd,\n"
    "source=excluded.source,\n"
    "updated_at=excluded.updated_at\n"
    "WHERE excluded.price_usd > 0 OR skin_price.price_usd IS NULL OR skin_price.price_usd <= 0";

double timeout_seconds(const common::Json& timeout) {
  const std::optional<double> value = common::read_number(timeout);
  if (!value) throw common::ValueError("timeout 必须是数字");
  if (!std::isfinite(*value) || *value <= 0) throw common::ValueError("timeout 必须大于 0");
  return *value;
}

// SQLite's execution failures (busy, locked, interrupted, I/O...), as opposed to misuse.
bool is_operational(const db::DatabaseError& e) {
  // The low byte is the primary result code, so extended codes are covered too: 517
  // (SQLITE_BUSY_SNAPSHOT) & 0xff is 5, SQLITE_BUSY.
  switch (e.code() & 0xff) {
    case SQLITE_ERROR:
    case SQLITE_INTERNAL:
    case SQLITE_PERM:
    case SQLITE_ABORT:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_EMPTY:
    case SQLITE_SCHEMA:
      return true;
    default:
      return false;
  }
}

// Removes the progress handler on every way out of the write.
class ProgressScope {
 public:
  ProgressScope(db::LedgerConnection& conn, double deadline) : conn_(conn) {
    // SQLite calls this about every 1000 virtual machine steps and interrupts the running
    // statement once it returns true. The deadline is captured by value, so the handler doesn't
    // refer to this object.
    conn_.set_progress_handler(PROGRESS_INTERVAL_STEPS, [deadline] { return monotonic_now() >= deadline; });
  }
  ~ProgressScope() { conn_.set_progress_handler(0, {}); }
  ProgressScope(const ProgressScope&) = delete;
  ProgressScope& operator=(const ProgressScope&) = delete;

 private:
  db::LedgerConnection& conn_;
};

struct WriteOutcome {
  std::int64_t supplement_added = 0;
  std::int64_t titles_updated = 0;
  std::string message;
};

// The one write transaction of a refresh, under the progress handler that stops any statement
// still running at the deadline. Rolls back on every failure; the handler is gone on return.
WriteOutcome write_refresh(db::LedgerConnection& conn, const std::vector<PriceRow>& rows, const std::string& now,
                           double effective_deadline) {
  auto expired = [&] { return monotonic_now() >= effective_deadline; };
  // Declared ahead of the transaction so that it is destroyed after it and the handler also covers
  // the commit.
  ProgressScope progress(conn, effective_deadline);
  WriteOutcome out;
  try {
    db::ImmediateTransaction transaction(conn);
    if (expired()) throw PriceRefreshError(std::string(PRICE_REFRESH_TIMEOUT_MESSAGE));
    std::vector<db::Params> params;
    params.reserve(rows.size());
    for (const auto& row : rows) params.push_back({row.en_name, row.wear, row.price_usd, now});
    conn.execute_many(UPSERT_PRICE_SQL, params);
    out.supplement_added = db::apply_supplement_prices(conn);
    out.titles_updated = refresh_recipe_titles_in_scope(transaction);
    // The first count is of parsed rows, including those the upsert's WHERE clause left unchanged.
    out.message = "已更新 " + std::to_string(rows.size()) + " 条皮肤参考价（含补充高价校验 " +
                  std::to_string(out.supplement_added) + " 条）";
    // The status rows share the transaction, so 'ok' can't be stored without the prices it
    // describes.
    conn.execute("INSERT OR REPLACE INTO app_settings(key, value) VALUES ('recipe_meta_last_refresh_at', ?)", {now});
    conn.execute("INSERT OR REPLACE INTO app_settings(key, value) VALUES ('recipe_meta_last_refresh_status', 'ok')");
    conn.execute("INSERT OR REPLACE INTO app_settings(key, value) VALUES ('recipe_meta_last_refresh_message', ?)",
                 {out.message});
    // The progress handler acts only while a statement runs, so time that passed between
    // statements is caught here, before the commit.
    if (expired()) throw PriceRefreshError(std::string(PRICE_REFRESH_TIMEOUT_MESSAGE));
    transaction.commit();
  } catch (const db::DatabaseError& e) {
    // The transaction has rolled back by now.
    if (!is_operational(e)) throw;
    std::string lower = common::to_lower(e.what());
    // An interrupt from the progress handler and a lock wait that outlasted the deadline are both
    // reported as a timeout, with the database error nested inside.
    if (lower.find("interrupt") != std::string::npos || expired()) {
      std::throw_with_nested(PriceRefreshError(std::string(PRICE_REFRESH_TIMEOUT_MESSAGE)));
    }
    throw;
  }
  return out;
}

}  // namespace

common::Json refresh_recipe_meta(db::LedgerConnection& conn,
                                 const std::optional<std::vector<std::string>>& price_urls,
                                 const common::Json& timeout, std::optional<double> deadline,
                                 const PriceFetcher& fetcher, const net::TestRoute& route) {
  const double req_timeout = timeout_seconds(timeout);
  const double total_budget = std::min(req_timeout, MAX_REFRESH_TOTAL_TIMEOUT);
  const double capped_deadline = monotonic_now() + total_budget;
  // A caller's deadline can shorten the budget but not extend it.
  const double effective_deadline = deadline ? std::min(*deadline, capped_deadline) : capped_deadline;
  auto expired = [&] { return monotonic_now() >= effective_deadline; };

  std::vector<std::string> requested;
  if (price_urls && !price_urls->empty()) {
    requested = *price_urls;
  } else {
    requested.assign(DEFAULT_PRICE_URLS.begin(), DEFAULT_PRICE_URLS.end());
  }
  std::vector<std::string> candidates;
  std::unordered_set<std::string> seen;
  for (const auto& url : requested) {
    // Outside the try below, so a URL that makes this throw ends the refresh before any download
    // starts.
    std::string checked = validate_recipe_meta_url(url);
    if (seen.insert(checked).second) candidates.push_back(std::move(checked));
  }

  std::vector<std::string> errors;
  std::optional<std::vector<PriceRow>> rows;
  std::string used_url;
  const std::size_t total_candidates = candidates.size();
  for (std::size_t idx = 0; idx < total_candidates; ++idx) {
    const std::string& url = candidates[idx];
    const double remaining = effective_deadline - monotonic_now();
    if (remaining <= 0) break;
    const double attempts_left = static_cast<double>(std::max<std::size_t>(1, total_candidates - idx));
    // Shares the time left evenly among the sources not yet tried: with 24 s and three sources the
    // first gets 8 s, and if it fails after 2 s the second gets 22 / 2 = 11 s.
    const double attempt_timeout = std::min(remaining, remaining / attempts_left);
    const double attempt_deadline = std::min(effective_deadline, monotonic_now() + attempt_timeout);
    try {
      common::Json document = fetcher ? fetcher(url, attempt_timeout)
                                      : _default_fetch_json(url, attempt_timeout, attempt_deadline, route);
      if (expired()) break;
      // Parsing sits inside the try so that a document with no usable prices also moves on to the
      // next source.
      rows = parse_price_tracker_payload(document);
      used_url = url;
      break;
    } catch (const std::exception& e) {
      errors.push_back(url + ": " + e.what());
    }
  }

  // Comes before the check on rows, so a passed deadline is reported as a timeout even if some
  // sources had failed with errors of their own.
  if (expired()) throw PriceRefreshError(std::string(PRICE_REFRESH_TIMEOUT_MESSAGE));
  if (!rows) {
    std::string joined;
    for (std::size_t i = 0; i < errors.size(); ++i) joined += (i ? "; " : "") + errors[i];
    throw PriceRefreshError("刷新皮肤价格表失败（已保留现有数据）：" + (errors.empty() ? std::string("无可用数据源") : joined));
  }

  const std::string now = _now();
  // An immediate transaction can't begin inside an open one. Changes the caller had pending are
  // kept even if the refresh fails later.
  if (conn.in_transaction()) conn.commit();

  const double left_ms = (effective_deadline - monotonic_now()) * 1000.0;
  // At least 1, because SQLite turns lock waiting off for 0 or less; 2.5 s left gives 2500.
  const long long busy_ms = std::max<long long>(1, static_cast<long long>(std::trunc(left_ms)));
  conn.execute("PRAGMA busy_timeout = " + std::to_string(busy_ms));

  const WriteOutcome written = write_refresh(conn, *rows, now, effective_deadline);

  // Read after the commit so that the status can reflect this refresh.
  common::Json result = get_recipe_meta_status(conn);
  result["ok"] = true;
  result["updated_prices"] = static_cast<std::int64_t>(rows->size());
  result["supplement_added"] = written.supplement_added;
  result["titles_updated"] = written.titles_updated;
  result["source_url"] = used_url;
  result["message"] = written.message;
  return result;
}

}  // namespace recipe_engine
