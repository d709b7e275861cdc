/*
 * Judges sell orders from their JSON rows, as cancelled, as settled and by currency, and supplies
 * the wear, skin, note and cost helpers that go with those tests. Each order test reduces the
 * status to text or a token, turns raw_json into an object and lets the two confirm, overrule or
 * complete each other. The cancel and settle tests don't call one another, so a caller that needs
 * both answers must run both. No state is kept between calls, and the one database access only
 * reads.
 */
#include "ledger_backend/sync_service/reuse/shared_rules.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <utility>

#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/sync_service/rules/names.h"
#include "ledger_backend/sync_service/rules/platform.h"
#include "ledger_backend/sync_service/store/helpers.h"

namespace sync_service::reuse_detail {

using common::Json;

namespace {

std::optional<double> wear_value(const Json& value) {
  if (value.is_string()) return common::parse_float_text(value.get_ref<const std::string&>());
  if (value.is_number()) return value.get<double>();
  return std::nullopt;
}

const Json* member_of(const Json& row, const char* key) { return common::member(row, key); }

Json field_or_null(const Json& row, const char* key) {
  const Json* value = member_of(row, key);
  return value != nullptr ? *value : Json();
}

// Accepts raw_json already parsed or still as text. Missing, malformed or non-object input becomes
// an empty object, so callers can look up keys unchecked and such input neither cancels nor
// contradicts an order.
Json raw_object(const Json& row) {
  const Json* raw = member_of(row, "raw_json");
  if (raw == nullptr || !common::is_truthy(*raw)) return Json::object();
  if (raw->is_object()) return *raw;
  if (!raw->is_string()) return Json::object();
  try {
    Json parsed = common::parse_json(raw->get_ref<const std::string&>());
    if (parsed.is_object()) return parsed;
  } catch (const std::exception&) {
  }
  return Json::object();
}

std::string status_text(const Json& row) {
  const Json* status = member_of(row, "status");
  if (status == nullptr || !common::is_truthy(*status)) return {};
  return common::text_form(*status);
}

// Trims, lowercases and drops one trailing currency tag, so "Success [USD]" becomes "success" and
// can be compared whole with the settled lists.
std::string status_token(const Json& value) {
  if (value.is_null()) return {};
  std::string text = common::strip(common::text_form(value));
  if (text.empty()) return {};
  const std::string lower = common::to_lower(text);
  for (const char* marker : {"[usd]", "[cny]"}) {
    const std::string_view m(marker);
    if (lower.size() >= m.size() && lower.compare(lower.size() - m.size(), m.size(), m) == 0) {
      return common::strip(lower.substr(0, lower.size() - m.size()));
    }
  }
  return lower;
}

// Expects a canonical platform name and a token from status_token. The words hold for every
// platform, the codes only for their own: "340" settles a YOUYOU order but not a BUFF one.
bool token_settled(const std::string& platform, const std::string& token) {
  if (token.empty()) return false;
  static constexpr std::string_view common_set[] = {
      "success", "tradesuccess", "settled", "done", "finished", "complete", "completed", "sold", "verified",
      "交易成功", "交易完成", "交易保护", "交易保护中", "已完成", "已结算", "出售成功", "购买成功"};
  for (auto entry : common_set) {
    if (token == entry) return true;
  }
  std::vector<std::string_view> codes;
  if (platform == "BUFF") codes = {"10", "success"};
  if (platform == "YOUYOU") codes = {"10", "340", "360"};
  if (platform == "CSFLOAT") codes = {"6", "10", "verified"};
  if (platform == "C5") codes = {"10"};
  if (platform == "ECO") codes = {"6", "10", "30", "100", "交易成功", "交易保护", "已完成", "出售成功", "购买成功"};
  for (auto entry : codes) {
    if (token == entry) return true;
  }
  return false;
}

// One unsettled status among the top-level keys is enough to return true; empty values have no
// say. Keys are compared in lower case, so "orderStatus" and "OrderStatus" are both read.
bool raw_contradicts(const std::string& platform, const Json& raw) {
  static constexpr std::string_view keys[] = {
      "status", "state", "status_code", "statuscode", "state_code", "statecode", "status_text", "statustext",
      "state_text", "statetext", "statusname", "statusdesc", "order_status", "orderstatus", "orderstatusname",
      "order_state", "orderstate", "order_state_code", "orderstatecode", "trade_status", "tradestatus",
      "tradestatustext", "trade_state", "tradestate"};
  for (const auto& [key, value] : raw.items()) {
    const std::string lower = common::to_lower(key);
    bool status_key = false;
    for (auto k : keys) status_key = status_key || lower == k;
    // Flags and nested values carry no status token; without this skip their text would match no
    // settled entry and count as a contradiction.
    if (!status_key || value.is_structured() || value.is_boolean()) continue;
    const std::string token = status_token(value);
    if (!token.empty() && !token_settled(platform, token)) return true;
  }
  return false;
}

}  // namespace

// The furnace item owns the first and last arguments, the order the middle two; each name must be
// prepared with its own hash.
bool skins_match(std::string_view furnace_name, std::string_view order_name, std::string_view order_hash,
                 std::string_view furnace_hash) {
  return _skins_match(prepare_skin(furnace_name, furnace_hash), prepare_skin(order_name, order_hash));
}

// An absent, unreadable, zero or negative wear equals nothing, not even itself, so two unknown
// wears never pair up. The tolerance is inclusive.
bool wear_equals(const Json& a, const Json& b, double tol) {
  if (common::is_null_or_empty_text(a) || common::is_null_or_empty_text(b)) return false;
  const auto x = wear_value(a);
  const auto y = wear_value(b);
  if (!x || !y || *x <= 0 || *y <= 0) return false;
  return std::fabs(*x - *y) <= tol;
}

// A tag already found anywhere in the note is not added again, so repeated calls leave one copy.
// The final strip removes the joining space when the note was empty.
std::string append_note_tag(std::string_view note, std::string_view tag) {
  std::string text = common::strip(note);
  if (text.find(tag) != std::string::npos) return text;
  return common::strip(text + " " + std::string(tag));
}

// Sums unrounded and rounds once at the end; storing the result is left to the caller. A matched
// slot bought at 12.30 plus an unmatched one with a reference price of 1.25 gives 13.55.
double recompute_furnace_cost(db::LedgerConnection& conn, std::int64_t furnace_id) {
  double total = 0.0;
  conn.for_each_row(
      "SELECT match_status, purchase_price_cny, eco_ref_price, reinvest_cost_added FROM furnace_materials "
      "WHERE furnace_record_id = ?",
      {furnace_id}, [&](const db::Row& row) {
        const std::string status = row[0].is_string() ? row[0].get<std::string>() : std::string();
        const bool costed = status == "matched" || status == "self_slot" || status == "reinvested";
        // A reinvested slot with no added cost contributes nothing, even if it has a purchase
        // price.
        if (status == "reinvested" && _to_float(row[3], 0.0) == 0.0) return true;
        total += _to_float(costed ? row[1] : row[2], 0.0);
        return true;
      });
  return common::round_to(total, 2);
}

// Markers match anywhere in the status, so "refunded" is caught by "refund". The raw codes are
// tested on every platform, but only when stored as numbers under these exact keys.
bool order_is_cancelled(const Json& row) {
  const std::string status = common::to_lower(status_text(row));
  for (const char* marker : {"取消", "cancel", "失败", "fail", "退款", "refund", "撤回"}) {
    if (status.find(marker) != std::string::npos) return true;
  }
  const Json raw = raw_object(row);
  const Json* code = common::member(raw, "statusCode");
  if (code != nullptr && code->is_number() && code->get<double>() == 11.0) return true;
  const Json* state = common::member(raw, "OrderStateCode");
  return state != nullptr && state->is_number() && state->get<double>() == 3.0;
}

// An unsettled status is no veto: state_code is tried next, so a BUFF row with an unknown status
// and state_code 10 can still settle. The first settled field ends the search, and raw_json then
// has the last word.
bool order_is_settled(const Json& row) {
  const std::string platform = _canonical_platform(field_or_null(row, "platform"));
  const Json raw = raw_object(row);
  for (const char* key : {"status", "state_code"}) {
    const Json* value = member_of(row, key);
    if (value == nullptr || !token_settled(platform, status_token(*value))) continue;
    return !raw_contradicts(platform, raw);
  }
  return false;
}

// A tag in the status outranks the raw currency, which outranks the platform default.
std::string order_currency(const Json& row) {
  const std::string status = common::to_upper(status_text(row));
  if (status.find("[USD]") != std::string::npos) return "USD";
  if (status.find("[CNY]") != std::string::npos) return "CNY";
  const Json raw = raw_object(row);
  for (const char* key : {"currency", "Currency"}) {
    const Json* value = common::member(raw, key);
    if (value == nullptr || !common::is_truthy(*value)) continue;
    const std::string currency = common::to_upper(common::strip(common::text_form(*value)));
    if (!currency.empty()) return currency;
    // The first filled key decides alone; if it trims to nothing, the platform default applies.
    break;
  }
  return _canonical_platform(field_or_null(row, "platform")) == "CSFLOAT" ? "USD" : "CNY";
}

// Only USD is converted: 10 at a rate of 7.2 gives 72.00, while an amount in any other currency is
// just rounded.
double to_cny(double amount, std::string_view currency, double usd_cny_rate) {
  if (common::to_upper(currency) == "USD") return common::round_to(amount * usd_cny_rate, 2);
  return common::round_to(amount, 2);
}

}  // namespace sync_service::reuse_detail
