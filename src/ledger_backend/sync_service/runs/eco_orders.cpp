// The live ECO order queries and trade-offer actions of the platform workbench. Nothing is
// written; the client fails closed on an action whose answer does not prove it ran.
#include <cmath>

#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/sync_service/platform_clients.h"
#include "ledger_backend/sync_service/runs/runs.h"
#include "ledger_backend/sync_service/store/store.h"

namespace sync_service {

using common::Json;

namespace {

// An argument as stripped text ("" for a falsy value), refused with `message` when empty.
std::string required_text(const Json& value, const char* message) {
  // Stripping comes before the test, so a text of blanks is refused like a missing one.
  std::string text = common::strip(common::text_if_set(value));
  if (text.empty()) throw common::ValueError(message);
  return text;
}

// Turns the JSON types a caller may send into whole days from 1 to 365. A value that yields no
// integer and an integer outside the range get different messages.
std::int64_t day_span(const Json& days) {
  std::optional<std::int64_t> whole;
  switch (days.type()) {
    case Json::value_t::number_integer:
      whole = days.get<std::int64_t>();
      break;
    case Json::value_t::number_unsigned:
      // Clamped before the cast, because a huge unsigned value would not fit the signed type. 366
      // is just past the limit, so the range check still refuses it.
      whole = days.get<std::uint64_t>() > 366 ? 366 : static_cast<std::int64_t>(days.get<std::uint64_t>());
      break;
    case Json::value_t::boolean:
      // True counts as 1 day; false becomes 0 and fails the range check.
      whole = days.get<bool>() ? 1 : 0;
      break;
    case Json::value_t::number_float: {
      const double number = days.get<double>();
      // Fractions are cut toward zero: 30.9 gives 30, and 0.5 gives 0, which is refused. Casting a
      // huge double to an integer is undefined, so anything beyond a million either way becomes
      // 366 and is refused too. NaN and infinity leave `whole` unset.
      if (std::isfinite(number)) whole = std::fabs(number) > 1e6 ? 366 : static_cast<std::int64_t>(std::trunc(number));
      break;
    }
    case Json::value_t::string:
      whole = common::parse_int_text(days.get_ref<const std::string&>());
      break;
    default:
      break;
  }
  if (!whole) throw common::ValueError("days 必须是整数");
  if (*whole < 1 || *whole > 365) throw common::ValueError("days 必须在 1 到 365 之间");
  return *whole;
}

}  // namespace

// A missing or non-object "eco" section is passed on as an empty object, so the client builder
// always receives an object.
eco_furnace::EcoFurnaceClient build_eco_client(SyncContext& ctx, const Json& secrets) {
  const Json* section = common::member(secrets, "eco");
  return _build_eco_client(section && section->is_object() ? *section : Json::object(), ctx);
}

// The methods below get their client here, so a missing PartnerId is reported before they send any
// order query or offer action.
eco_furnace::EcoFurnaceClient require_eco_openapi_client(SyncContext& ctx, const Json& secrets) {
  eco_furnace::EcoFurnaceClient client = build_eco_client(ctx, secrets);
  if (client.partner_id().empty()) {
    throw common::ValueError("尚未配置 ECO 开放平台身份ID（PartnerId），请先在设置中填写");
  }
  return client;
}

// Role and days are checked before the client is built, so a bad argument is reported ahead of a
// missing PartnerId. Errors from the client pass through to the caller.
Json fetch_eco_orders(SyncContext& ctx, const Json& secrets, const Json& role, const Json& days, std::int64_t max_pages,
                      std::int64_t page_size) {
  // A falsy role means seller; otherwise case and outer blanks are ignored, so " Buyer " is read
  // as buyer.
  const std::string cleaned_role =
      common::to_lower(common::strip(common::is_truthy(role) ? common::text_form(role) : std::string("seller")));
  if (cleaned_role != "seller" && cleaned_role != "buyer") throw common::ValueError("role 只能是 seller 或 buyer");
  const std::int64_t span = day_span(days);
  eco_furnace::EcoFurnaceClient client = require_eco_openapi_client(ctx, secrets);

  Json items = Json::array();
  // Only the seller feed fills this. For a buyer it stays an empty array, so the result has the
  // same keys for both roles.
  Json materials = Json::array();
  std::int64_t total_record = 0;
  std::int64_t page_count = 0;
  if (cleaned_role == "seller") {
    eco_furnace::EcoSellerOrderFeed feed = client.fetch_seller_orders_openapi(span, max_pages, page_size);
    for (const auto& row : feed.items) items.push_back(row.to_json());
    for (const auto& row : feed.materials) materials.push_back(row.to_json());
    total_record = feed.total_record;
    page_count = feed.page_count;
  } else {
    eco_furnace::EcoBuyerOrderFeed feed = client.fetch_buyer_orders_openapi(span, max_pages, page_size);
    for (const auto& row : feed.items) items.push_back(row.to_json());
    total_record = feed.total_record;
    page_count = feed.page_count;
  }
  Json result = Json::object();
  result["role"] = cleaned_role;
  result["days"] = span;
  result["items"] = std::move(items);
  result["materials"] = std::move(materials);
  result["total_record"] = total_record;
  result["page_count"] = page_count;
  return result;
}

// The order number is checked before the client is built, so an empty one never leads to a
// platform call.
Json eco_send_offer(SyncContext& ctx, const Json& secrets, const Json& order_num) {
  const std::string cleaned = required_text(order_num, "order_num 不能为空");
  return require_eco_openapi_client(ctx, secrets).seller_send_offer_openapi(cleaned).to_json();
}

Json eco_accept_offer(SyncContext& ctx, const Json& secrets, const Json& order_id) {
  const std::string cleaned = required_text(order_id, "order_id 不能为空");
  return require_eco_openapi_client(ctx, secrets).user_accept_offer_openapi(cleaned).to_json();
}

// Takes no order id, so a configured PartnerId is the only thing checked here.
Json eco_one_click_resolve(SyncContext& ctx, const Json& secrets) {
  return require_eco_openapi_client(ctx, secrets).one_click_resolve_offer_openapi().to_json();
}

// Returns the client's list as it is, without wrapping it in JSON like the offer actions.
std::vector<std::string> eco_orders_by_offer(SyncContext& ctx, const Json& secrets, const Json& trade_offer_id) {
  const std::string cleaned = required_text(trade_offer_id, "trade_offer_id 不能为空");
  return require_eco_openapi_client(ctx, secrets).seller_get_order_by_offer_openapi(cleaned);
}

}  // namespace sync_service
