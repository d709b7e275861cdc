// The seller and buyer order lists of the open platform, read in windows of at most 30 days.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <unordered_set>

#include "ledger_backend/clients/eco_furnace/client.h"
#include "ledger_backend/clients/eco_furnace/eco_values.h"
#include "ledger_backend/clients/eco_furnace/envelope.h"

namespace eco_furnace {

namespace {

// Zero stands for "not given". Negative values pass through and are caught by the callers' lower
// bounds.
std::int64_t or_fallback(std::int64_t value, std::int64_t fallback) { return value == 0 ? fallback : value; }

// `clock` is appended as it stands, giving for example "2024-03-05 00:00:00", 19 characters, well
// within the buffer.
std::string date_text(std::chrono::sys_days day, const char* clock) {
  std::chrono::year_month_day ymd{day};
  char out[40];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u %s", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), clock);
  return out;
}

// One page of an order list: its rows and the window total it reports, if any.
struct OrderPage {
  // Pointers, not copies: the JSON they were read from has to stay alive while the rows are used.
  std::vector<const Json*> rows;
  std::optional<std::int64_t> total;
};

OrderPage read_order_page(const Json& answer) {
  OrderPage page;
  const Json& data = _as_dict(extract_result_data(answer));
  // A missing or null total leaves `total` empty, which keeps "not reported" apart from a reported
  // 0.
  if (const Json* total = common::member(data, "TotalRecord"); total != nullptr && !total->is_null()) {
    page.total = _total_as_int(total);
  }
  const Json* page_result = common::member(data, "PageResult");
  page.rows = page_result != nullptr && !page_result->is_null() ? _extract_list(*page_result) : _extract_list(data);
  return page;
}

// The walk shared by both lists: windows newest first, pages per window, the window totals, and
// the stop after two windows in a row whose first page was empty. `take_row` sees every raw row.
template <typename TakeRow>
std::optional<std::int64_t> walk_order_windows(EcoFurnaceClient& client, std::string_view path, std::int64_t days,
                                               std::int64_t max_pages, std::int64_t page_size, std::int64_t& page_count,
                                               TakeRow take_row) {
  // A page size of 0 becomes 100, 5 becomes 10 and 500 becomes 100. The same value later decides
  // whether a page was short.
  const std::int64_t eff_size = std::clamp<std::int64_t>(or_fallback(page_size, 100), 10, 100);
  const std::int64_t pages_per_window = std::max<std::int64_t>(1, or_fallback(max_pages, 1));
  std::optional<std::int64_t> total_record;
  int empty_windows = 0;
  for (const auto& [start, end] : EcoFurnaceClient::_order_windows(days)) {
    std::int64_t raw_fetched = 0;
    std::optional<std::int64_t> window_total;
    for (std::int64_t page = 1; page <= pages_per_window; ++page) {
      Json params = Json::object();
      params["StartTime"] = start;
      params["EndTime"] = end;
      params["PageIndex"] = page;
      params["PageSize"] = eff_size;
      Json answer = client._openapi_post(path, params);
      ++page_count;
      OrderPage batch = read_order_page(answer);
      // A later page without a total keeps the one reported earlier for this window.
      if (batch.total) window_total = batch.total;
      if (batch.rows.empty()) break;
      raw_fetched += static_cast<std::int64_t>(batch.rows.size());
      for (const Json* row : batch.rows) take_row(*row);
      // With a total of 230 and pages of 100, the fetched count runs 100, 200, 230 and the walk
      // stops after the third page. Without a total, the short third page of 30 rows ends the
      // window through the next test.
      if (window_total && raw_fetched >= *window_total) break;
      if (static_cast<std::int64_t>(batch.rows.size()) < eff_size) break;
    }
    // Stays empty when no window reported a total, which tells the caller to count its own rows
    // instead.
    if (window_total) total_record = total_record.value_or(0) + *window_total;
    // Counts raw rows, so a window whose rows `take_row` all rejects is not an empty one.
    if (raw_fetched == 0) {
      if (++empty_windows >= 2) break;
    } else {
      empty_windows = 0;
    }
  }
  return total_record;
}

}  // namespace

std::vector<OrderWindow> EcoFurnaceClient::_order_windows(std::int64_t days) {
  return _order_windows(days, std::time(nullptr));
}

std::vector<OrderWindow> EcoFurnaceClient::_order_windows(std::int64_t days, std::time_t now) {
  // Zero days selects the default window length, and a negative number becomes one day, so at
  // least one window results.
  const std::int64_t total = std::max<std::int64_t>(1, or_fallback(days, _ECO_ORDER_WINDOW_DAYS));
  std::tm local{};
  localtime_r(&now, &local);
  // Only the dates show, so the arithmetic runs on the local calendar date.
  const std::chrono::sys_days today{std::chrono::year{local.tm_year + 1900} /
                                    std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)} /
                                    std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
  std::vector<OrderWindow> windows;
  std::chrono::sys_days end = today;
  std::int64_t remaining = total;
  // Cuts the range from today backwards. With a limit of 30 days, 70 days give spans of 30, 30 and
  // 10, the last window taking what remains.
  while (remaining > 0) {
    const std::int64_t span = std::min(_ECO_ORDER_WINDOW_DAYS, remaining);
    const std::chrono::sys_days start = end - std::chrono::days{span};
    windows.emplace_back(date_text(start, "00:00:00"), date_text(end, "23:59:59"));
    // The next window ends on the day this one starts, and each covers its end dates in full, so
    // the shared day is asked for twice. The order-number sets in the fetch methods drop the rows
    // that come back again.
    end = start;
    remaining -= span;
  }
  return windows;
}

EcoSellerOrderFeed EcoFurnaceClient::fetch_seller_orders_openapi(std::int64_t days, std::int64_t max_pages,
                                                                 std::int64_t page_size) {
  EcoSellerOrderFeed feed;
  // Without open-platform access the feed stays empty and no request is made.
  if (!use_openapi()) return feed;
  std::unordered_set<std::string> seen_sales;
  std::unordered_set<std::string> seen_mats;
  std::optional<std::int64_t> total = walk_order_windows(
      *this, "/Api/open/order/SellerOrderList", days, max_pages, page_size, feed.page_count, [&](const Json& row) {
        // A furnace material transfer is never also a sale.
        if (std::optional<EcoMaterialRow> material = normalize_eco_material_order(row)) {
          // The return below also applies to a repeated transfer, which would otherwise go on to
          // be tried as a sale.
          if (seen_mats.insert(material->order_num).second) feed.materials.push_back(std::move(*material));
          return;
        }
        std::optional<SellOrderRow> sale = normalize_eco_seller_order(row);
        // Rows that do not normalize to a sale, or repeat one, are dropped here although the walk
        // has already counted them as fetched.
        if (!sale || !seen_sales.insert(sale->order_id).second) return;
        sale->role = "seller";
        feed.items.push_back(std::move(*sale));
      });
  // When no window reported a total, the rows kept after removing repeats stand in for it, sales
  // and materials together.
  feed.total_record = total.value_or(static_cast<std::int64_t>(feed.items.size() + feed.materials.size()));
  return feed;
}

EcoBuyerOrderFeed EcoFurnaceClient::fetch_buyer_orders_openapi(std::int64_t days, std::int64_t max_pages,
                                                               std::int64_t page_size) {
  EcoBuyerOrderFeed feed;
  std::unordered_set<std::string> seen;
  std::optional<std::int64_t> total = walk_order_windows(
      *this, "/Api/open/order/BuyerOrderList", days, max_pages, page_size, feed.page_count, [&](const Json& row) {
        std::optional<EcoBuyerOrderRow> order = normalize_eco_buyer_order(row);
        // The first copy of an order wins, and since windows run newest first, that is the one
        // from the newer window.
        if (!order || !seen.insert(order->order_id).second) return;
        order->role = "buyer";
        feed.items.push_back(std::move(*order));
      });
  feed.total_record = total.value_or(static_cast<std::int64_t>(feed.items.size()));
  return feed;
}

}  // namespace eco_furnace
