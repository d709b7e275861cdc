// The recipe-metadata endpoints: the metadata status and the bounded reference-price refresh.
#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/recipe_engine/meta_status.h"
#include "ledger_backend/recipe_engine/price_refresh.h"
#include "ledger_backend/server/api_error.h"
#include "ledger_backend/server/http_server.h"
#include "ledger_backend/server/request_handler.h"
#include "ledger_backend/server/route_table.h"

namespace server {
namespace {

using common::Json;

// Seconds kept back from the caller's budget header: a budget of 12000 ms leaves 7 s for the
// refresh.
constexpr double HOST_BUDGET_RESERVE = 5.0;
// Floor for what is left after the reserve: a budget of 5500 ms would leave 0.5 s and is raised to
// 1 s.
constexpr double MIN_BUDGET_CAP = 1.0;
constexpr double DEFAULT_REFRESH_TIMEOUT = 20.0;
constexpr double MIN_REFRESH_TIMEOUT = 0.05;
constexpr double MS_PER_SECOND = 1000.0;

// Stands for a requested mirror that is not text: it equals no built-in URL.
const std::string NOT_A_URL("\x00", 1);

// Returns nothing when the body asks for no mirror, otherwise the requested ones in their
// first-seen order without duplicates. A truthy price_url wins and price_urls is then not looked
// at. One entry outside the built-in list refuses the whole request with 400.
std::optional<std::vector<std::string>> requested_urls(const Json& payload) {
  std::optional<std::vector<std::string>> urls;
  const Json* one = common::member(payload, "price_url");
  const Json* many = common::member(payload, "price_urls");
  if (one != nullptr && common::is_truthy(*one)) {
    urls = std::vector<std::string>{one->is_string() ? common::strip(one->get_ref<const std::string&>()) : NOT_A_URL};
  } else if (many != nullptr && many->is_array() && !many->empty()) {
    // Engaged before the loop, so a list holding only blank strings comes back as an empty list,
    // not as "nothing requested".
    urls.emplace();
    for (const Json& item : *many) {
      if (!item.is_string()) {
        // A non-text entry is kept as a value that matches no mirror, so the check below refuses
        // it instead of silently dropping it.
        urls->push_back(NOT_A_URL);
        continue;
      }
      std::string text = common::strip(item.get_ref<const std::string&>());
      if (!text.empty()) urls->push_back(std::move(text));
    }
  }
  if (!urls) return urls;
  std::vector<std::string> unique;
  std::unordered_set<std::string> seen;
  for (auto& url : *urls) {
    // insert copies the text into the set, so moving url out afterwards leaves the set intact.
    if (seen.insert(url).second) unique.push_back(std::move(url));
  }
  for (const auto& url : unique) {
    bool built_in = false;
    for (std::string_view known : recipe_engine::DEFAULT_PRICE_URLS) built_in = built_in || url == known;
    if (!built_in) throw ApiError(400, "仅允许使用内置官方镜像数据源");
  }
  return unique;
}

// Seconds since the epoch, for comparing with the caller's absolute deadline; elapsed time is
// measured on the monotonic clock instead.
double wall_seconds_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string timeout_text() { return std::string(recipe_engine::PRICE_REFRESH_TIMEOUT_MESSAGE); }

void _handle_recipe_meta_status(RequestContext& ctx) {
  db::LedgerConnection conn = ctx._connect();
  Json status = recipe_engine::get_recipe_meta_status(conn);
  conn.close();
  ctx._send_json(status);
}

void _handle_recipe_meta_refresh(RequestContext& ctx) {
  // Both clocks are read before any other work, so reading the headers and the body counts against
  // the budget.
  const double req_started = recipe_engine::monotonic_now();
  const double req_wall_now = wall_seconds_now();
  double max_timeout = recipe_engine::MAX_REFRESH_TOTAL_TIMEOUT;
  std::optional<double> abs_remaining;

  std::string deadline_text = common::strip(ctx.header("X-Veska-Deadline-Ms").value_or(""));
  if (!deadline_text.empty()) {
    auto deadline_ms = common::parse_float_text(deadline_text);
    if (!deadline_ms) throw ApiError(400, "X-Veska-Deadline-Ms 必须是数字");
    if (!std::isfinite(*deadline_ms)) throw ApiError(400, "X-Veska-Deadline-Ms 无效");
    // With the wall clock at 1700000000 s, a header of 1700000010000 leaves 10 s. A remainder of
    // zero or less is answered as a timeout, before the body is read.
    double left = *deadline_ms / MS_PER_SECOND - req_wall_now;
    if (left <= 0) throw ApiError(502, timeout_text());
    abs_remaining = std::min(left, recipe_engine::MAX_REFRESH_TOTAL_TIMEOUT);
  }

  std::string budget_text = common::strip(ctx.header("X-Veska-Budget-Ms").value_or(""));
  if (!budget_text.empty()) {
    // Unlike the deadline header, a budget that is not a number, not finite or no larger than the
    // reserve is ignored and the general maximum stays.
    if (auto budget_ms = common::parse_float_text(budget_text)) {
      double budget_sec = *budget_ms / MS_PER_SECOND;
      if (std::isfinite(budget_sec) && budget_sec > HOST_BUDGET_RESERVE) {
        max_timeout = std::min(max_timeout, std::max(MIN_BUDGET_CAP, budget_sec - HOST_BUDGET_RESERVE));
      }
    }
  }

  Json payload = ctx._json_body(true);
  std::optional<std::vector<std::string>> price_urls = requested_urls(payload);

  double timeout = abs_remaining ? *abs_remaining : std::min(DEFAULT_REFRESH_TIMEOUT, max_timeout);
  std::optional<double> req_t;
  const Json* timeout_ms = common::member(payload, "timeout_ms");
  const Json* timeout_s = common::member(payload, "timeout");
  // timeout_ms takes precedence over timeout, and a null counts as absent. Both end up in seconds
  // and must lie between 0.05 and max_timeout, which the budget header may have lowered.
  if (timeout_ms != nullptr && !timeout_ms->is_null()) {
    auto value = common::read_number(*timeout_ms);
    if (!value) throw ApiError(400, "timeout_ms 必须是数字");
    req_t = *value / MS_PER_SECOND;
    if (!std::isfinite(*req_t) || *req_t < MIN_REFRESH_TIMEOUT || *req_t > max_timeout) {
      throw ApiError(400, "timeout_ms 必须在 50 到 " +
                              std::to_string(static_cast<long long>(max_timeout * MS_PER_SECOND)) + " 毫秒之间");
    }
  } else if (timeout_s != nullptr && !timeout_s->is_null()) {
    req_t = common::read_number(*timeout_s);
    if (!req_t) throw ApiError(400, "timeout 必须是数字");
    if (!std::isfinite(*req_t) || *req_t < MIN_REFRESH_TIMEOUT || *req_t > max_timeout) {
      throw ApiError(400, "timeout 必须在 0.05 到 " + std::to_string(static_cast<long long>(max_timeout)) + " 秒之间");
    }
  }
  // Under a deadline header the body can only shorten the time. Without one it replaces the
  // default, so it may ask for more than 20 s, up to max_timeout.
  if (req_t) timeout = abs_remaining ? std::min(timeout, *req_t) : *req_t;

  // The time left under a deadline header has not met the budget cap yet: 30 s left with a budget
  // of 12000 ms gives at most 7 s here.
  const double effective_budget = std::min(timeout, max_timeout);
  const double deadline = req_started + effective_budget;
  const double remaining_connect = deadline - recipe_engine::monotonic_now();
  if (remaining_connect <= 0) throw ApiError(502, timeout_text());
  // A sliver of remaining time is raised to 0.05 s, so opening the connection may end slightly
  // past the deadline; the check after the table query catches that.
  const double conn_timeout = std::max(MIN_REFRESH_TIMEOUT, remaining_connect);

  const std::string db_file = ctx.server().db_path;
  std::error_code ec;
  // With the error code argument, a path that cannot be examined gives false instead of throwing,
  // and is answered 503 like a missing file.
  if (db_file.empty() || !std::filesystem::is_regular_file(db_file, ec)) {
    throw ApiError(503, "账本数据库尚未初始化，请先完成服务初始化");
  }
  db::LedgerConnection conn = db::get_connection(db_file, conn_timeout);

  std::set<std::string> present;
  for (const auto& row : conn.execute(
           "SELECT name FROM sqlite_master WHERE type = 'table' AND name IN ('skin_price', 'skin_collections2', "
           "'recipe_titles', 'app_settings')")) {
    present.insert(row["name"].get<std::string>());
  }
  // The query can return only these four names, so any difference means that at least one table is
  // missing.
  if (present != std::set<std::string>{"skin_price", "skin_collections2", "recipe_titles", "app_settings"}) {
    throw ApiError(503, "账本数据库核心表尚未初始化，请先重启或初始化数据库");
  }
  // Opening the ledger and reading its schema may have used up the time, so the deadline is tested
  // again before the refresh starts.
  if (recipe_engine::monotonic_now() >= deadline) throw ApiError(502, timeout_text());

  Json result = ctx._operation([&] {
    return recipe_engine::refresh_recipe_meta(conn, price_urls, effective_budget, deadline, nullptr,
                                              ctx.server().test_route);
  });
  conn.close();
  ctx._send_json(result);
}

}  // namespace

void register_recipe_meta_routes(RouteTable& table) {
  table.add("GET", "/api/recipe-meta/status", _handle_recipe_meta_status);
  // A refusal of the refresh's input, and a refresh whose every mirror failed.
  table.add("POST", "/api/recipe-meta/refresh", _handle_recipe_meta_refresh,
            {status_for<common::ValueError>(400), status_for<recipe_engine::PriceRefreshError>(502)});
}

}  // namespace server
