// The account's furnaces: one page, the paged history walk, one furnace's detail.

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "ledger_backend/clients/eco_furnace/client.h"
#include "ledger_backend/clients/eco_furnace/eco_time.h"
#include "ledger_backend/clients/eco_furnace/eco_values.h"
#include "ledger_backend/clients/eco_furnace/envelope.h"
#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/unicode.h"

namespace eco_furnace {

namespace {

// The first present spelling is used, so the order is the priority.
constexpr std::array<std::string_view, 5> TOTAL_KEYS = {"TotalRecord", "totalRecord", "Total", "total", "TotalCount"};

// The states the open-platform walk asks for, in this order; "400" is the completed state.
constexpr std::array<std::string_view, 4> OPENAPI_STATE_PLAN = {"100", "200", "300", "400"};
constexpr std::string_view COMPLETED_STATE = "400";

// Only 0 counts as "not given". A negative value passes through and is raised by the clamp or max
// at the call: a page size of -5 becomes the lower bound, not the fallback.
std::int64_t or_fallback(std::int64_t value, std::int64_t fallback) { return value == 0 ? fallback : value; }

}  // namespace

std::int64_t _truncate_to_int(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(value));
}

std::int64_t _total_as_int(const Json* value) { return _truncate_to_int(_to_float(value, 0.0)); }

// Asks one of two endpoints and brings both answers into the same page form. The page and page
// size in the result are the ones asked for, not the clamped size sent to the open platform.
EcoFurnacePage EcoFurnaceClient::fetch_my_furnace_list(std::int64_t page, std::int64_t page_size,
                                                       std::string_view hl_state) {
  const bool openapi = use_openapi();
  Json answer;
  if (openapi) {
    Json params = Json::object();
    params["PageIndex"] = page;
    // 0 becomes 100, 250 becomes 100 and -1 becomes 1.
    params["PageSize"] = std::clamp<std::int64_t>(or_fallback(page_size, 100), 1, 100);
    std::string state = common::strip(hl_state);
    bool digits =
        !state.empty() && std::all_of(state.begin(), state.end(), [](char c) { return c >= '0' && c <= '9'; });
    // The state filter is sent only when the stripped text is all ASCII digits and parses as a
    // number; otherwise the parameter is left out and the request carries no state.
    if (std::optional<std::int64_t> code = digits ? common::parse_int_text(state, false) : std::nullopt) {
      params["HL_FurnaceState"] = *code;
    }
    answer = _openapi_post("/Api/Furnace/MyFurnaceList", params);
  } else {
    QueryParams params = {{"GameId", std::to_string(DEFAULT_GAME_ID)},
                          {"PageIndex", std::to_string(page)},
                          {"PageSize", std::to_string(page_size)},
                          {"HL_FurnaceState", std::string(hl_state)}};
    answer = _request("GET", api_base_url_ + "/Api/Furnace/MyHLList", std::nullopt, params);
  }

  EcoFurnacePage result;
  result.page = page;
  result.page_size = page_size;
  const Json& data = extract_result_data(answer);
  std::vector<const Json*> rows;
  if (data.is_object()) {
    const Json* page_result = common::member(data, "PageResult");
    // A null PageResult counts as absent and lets pageResult be tried. Once either holds something
    // else, only that value is searched, and the other containers in `data` are not.
    if (page_result == nullptr || page_result->is_null()) {
      page_result = common::member(data, "pageResult");
    }
    rows = page_result != nullptr && !page_result->is_null() ? _extract_list(*page_result) : _extract_list(data);
    // Left unset when no total is present, which the history walk tells apart from a total of 0:
    // unset makes it judge by page length instead.
    if (const Json* total = _pick(data, TOTAL_KEYS)) result.total_record = _total_as_int(total);
  } else {
    rows = _extract_list(data);
  }
  result.items.reserve(rows.size());
  for (const Json* row : rows) result.items.push_back(normalize_furnace_row(*row, openapi));
  // Moved last, because `data` and `rows` refer into `answer` and the rows are copied out of it
  // above.
  result.raw = std::move(answer);
  return result;
}

// Without the open platform this walks a single sequence of pages and removes no duplicates. With
// it, each state has its own sequence, furnaces are kept once across all states, and completed
// rows are dated together at the end.
EcoFurnaceHistory EcoFurnaceClient::fetch_all_my_furnaces(std::int64_t max_pages, std::int64_t page_size,
                                                          bool full_history) {
  EcoFurnaceHistory history;
  history.full_history = full_history;

  if (!use_openapi()) {
    const std::int64_t budget = std::max<std::int64_t>(1, or_fallback(max_pages, 1));
    for (std::int64_t page = 1; page <= budget; ++page) {
      EcoFurnacePage batch = fetch_my_furnace_list(page, page_size);
      history.raw_pages.push_back(std::move(batch.raw));
      // A later page without a total keeps the one already known.
      if (batch.total_record) history.total_record = batch.total_record;
      if (batch.items.empty()) break;
      const auto batch_size = static_cast<std::int64_t>(batch.items.size());
      for (EcoFurnaceRow& row : batch.items) history.items.push_back(std::move(row));
      if (history.total_record) {
        // With a known total, a short page does not end the walk. A total of 45 read as 20, 20 and
        // 5 rows stops after the third page without asking for a fourth.
        if (static_cast<std::int64_t>(history.items.size()) >= *history.total_record) break;
      } else if (batch_size < page_size) {
        break;
      }
    }
    history.page_count = static_cast<std::int64_t>(history.raw_pages.size());
    return history;
  }

  // Stays within the range that fetch_my_furnace_list sends, so the short-page test below compares
  // against the size really requested.
  const std::int64_t eff_size = std::clamp<std::int64_t>(or_fallback(page_size, 100), 20, 100);
  // The budget holds per state. Without full history it is at most 3 pages, so at most 12 requests
  // for the four states; with full history 0 means 100 and there is no upper bound.
  const std::int64_t page_budget = full_history ? std::max<std::int64_t>(1, or_fallback(max_pages, 100))
                                                : std::clamp<std::int64_t>(or_fallback(max_pages, 3), 1, 3);
  std::unordered_set<std::string> seen_ids;
  // Completed rows in fetch order, the dropped duplicates included, since their replace times
  // take part in dating the sequence; `kept` marks the rows that enter the result. The completed
  // state is walked last, so its kept rows are the tail of the result.
  std::vector<EcoFurnaceRow> completed;
  std::vector<bool> kept;
  std::optional<std::int64_t> total_completed;

  // Every state is paged up to the same budget: a busy account can have more furnaces pooling or
  // waiting than one page holds, and reading only a first page would lose them silently.
  for (std::string_view state : OPENAPI_STATE_PLAN) {
    const bool is_completed = state == COMPLETED_STATE;
    std::int64_t state_fetched = 0;
    std::optional<std::int64_t> state_total;
    for (std::int64_t page = 1; page <= page_budget; ++page) {
      EcoFurnacePage batch = fetch_my_furnace_list(page, eff_size, state);
      history.raw_pages.push_back(std::move(batch.raw));
      if (batch.total_record) {
        state_total = batch.total_record;
        if (is_completed) total_completed = batch.total_record;
      }
      if (batch.items.empty()) break;
      const auto batch_size = static_cast<std::int64_t>(batch.items.size());
      // Counts the rows received, duplicates included, for comparison with the total the platform
      // reports for this state.
      state_fetched += batch_size;
      bool new_added = false;
      for (EcoFurnaceRow& row : batch.items) {
        // A row without an id cannot be matched, so it always counts as new and its empty id never
        // enters `seen_ids`. A furnace met in two states stays under the one that comes first in
        // the plan.
        const bool is_new = row.furnace_id.empty() || seen_ids.insert(row.furnace_id).second;
        new_added = new_added || is_new;
        if (is_completed) {
          completed.push_back(std::move(row));
          kept.push_back(is_new);
        } else if (is_new) {
          history.items.push_back(std::move(row));
        }
      }
      // A page that brings only known furnaces ends this state, so an upstream that repeats a page
      // does not use up the whole budget.
      if (!new_added) break;
      if (state_total && state_fetched >= *state_total) break;
      if (batch_size < eff_size) break;
    }
  }

  // Runs once over all pages, because each year depends on the row dated before it; dating page by
  // page would start again from today. It must also come before the loop below moves rows out.
  _apply_monotonic_replace_years(completed);
  for (std::size_t i = 0; i < completed.size(); ++i) {
    if (kept[i]) history.items.push_back(std::move(completed[i]));
  }
  // This is the completed state's own total, not the sum over the states; only without one does it
  // become the number of rows in the result.
  history.total_record = total_completed.value_or(static_cast<std::int64_t>(history.items.size()));
  history.page_count = static_cast<std::int64_t>(history.raw_pages.size());
  return history;
}

EcoFurnaceRow EcoFurnaceClient::fetch_furnace_detail(std::string_view furnace_id) {
  Json answer = _request("GET", api_base_url_ + "/Api/Furnace/FurnaceDetail", std::nullopt,
                         QueryParams{{"FurnaceID", std::string(furnace_id)}});
  // Makes a copy, so `detail` no longer depends on `answer` and the next line may move from it.
  Json detail = _as_dict(extract_result_data(answer));
  if (detail.empty()) detail = answer.is_object() ? std::move(answer) : Json::object();
  EcoFurnaceRow row = normalize_furnace_row(detail, false);
  // A detail that carries no id of its own is filed under the id that was asked for.
  if (row.furnace_id.empty()) row.furnace_id = common::strip(furnace_id);
  row.raw = std::move(detail);
  return row;
}

}  // namespace eco_furnace
