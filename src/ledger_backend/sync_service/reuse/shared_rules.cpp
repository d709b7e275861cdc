#include "ledger_backend/sync_service/reuse/shared_rules.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <utility>

#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/db/connection.h"

namespace sync_service::reuse_detail {

using common::Json;

namespace {

bool is_name_separator(char32_t cp) {
  if (common::is_space_code_point(cp)) return true;
  switch (cp) {
    case U'|': case U'(': case U')': case U'\uFF08': case U'\uFF09': case U'-': case U'_':
    case U'\u00B7': case U',': case U'\uFF0C': case U'.': case U'\u3002': case U'/': case U'\\':
    case U'\u2605':
      return true;
    default:
      return false;
  }
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> SKIN_SHORTHAND_ALIASES = {{
    {"怪b", "怪兽在b"},
    {"印花集usp", "usp消音版印花集"},
    {"印花集m4", "m4a1消音型印花集"},
    {"印花集沙鹰", "沙漠之鹰印花集"},
    {"印花集awp", "awp印花集"},
}};

std::vector<std::string> name_forms(const std::string& name) {
  std::vector<std::string> forms;
  if (name.empty()) return forms;
  forms.push_back(name);
  for (const auto& [shorthand, expansion] : SKIN_SHORTHAND_ALIASES) {
    if (name.find(shorthand) == std::string::npos) continue;
    std::string form;
    std::size_t pos = 0;
    while (true) {
      const std::size_t hit = name.find(shorthand, pos);
      if (hit == std::string::npos) break;
      form.append(name, pos, hit - pos);
      form += expansion;
      pos = hit + shorthand.size();
    }
    form.append(name, pos, std::string::npos);
    bool present = false;
    for (const auto& existing : forms) present = present || existing == form;
    if (!present) forms.push_back(std::move(form));
  }
  return forms;
}

bool related(const std::string& a, const std::string& b) {
  return a == b || a.find(b) != std::string::npos || b.find(a) != std::string::npos;
}

std::optional<double> wear_value(const Json& value) {
  if (value.is_string()) return common::parse_float_text(value.get_ref<const std::string&>());
  if (value.is_number()) return value.get<double>();
  return std::nullopt;
}

// Days from 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Reads 1..max_digits ASCII digits at `pos`.
bool read_number_field(std::string_view s, std::size_t& pos, int min_digits, int max_digits, int& out) {
  int count = 0;
  int value = 0;
  while (pos < s.size() && count < max_digits && s[pos] >= '0' && s[pos] <= '9') {
    value = value * 10 + (s[pos] - '0');
    ++pos;
    ++count;
  }
  if (count < min_digits) return false;
  out = value;
  return true;
}

// One of the three accepted layouts; `separator` is ' ' (a run of white space) or 'T'.
std::optional<LocalSeconds> parse_layout(std::string_view s, char separator, bool trailing_z) {
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!read_number_field(s, pos, 4, 4, year)) return std::nullopt;
  if (pos >= s.size() || s[pos++] != '-') return std::nullopt;
  if (!read_number_field(s, pos, 1, 2, month)) return std::nullopt;
  if (pos >= s.size() || s[pos++] != '-') return std::nullopt;
  if (pos < s.size() && s[pos] == ' ') ++pos;  // a day may be a blank and one digit
  if (!read_number_field(s, pos, 1, 2, day)) return std::nullopt;
  if (separator == ' ') {
    const std::size_t start = pos;
    while (pos < s.size() && (s[pos] == ' ' || (s[pos] >= '\t' && s[pos] <= '\r'))) ++pos;
    if (pos == start) return std::nullopt;
  } else {
    if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't')) return std::nullopt;
    ++pos;
  }
  if (!read_number_field(s, pos, 1, 2, hour)) return std::nullopt;
  if (pos >= s.size() || s[pos++] != ':') return std::nullopt;
  if (!read_number_field(s, pos, 1, 2, minute)) return std::nullopt;
  if (pos >= s.size() || s[pos++] != ':') return std::nullopt;
  if (!read_number_field(s, pos, 1, 2, second)) return std::nullopt;
  if (trailing_z) {
    if (pos >= s.size() || (s[pos] != 'Z' && s[pos] != 'z')) return std::nullopt;
    ++pos;
  }
  if (pos != s.size()) return std::nullopt;
  static constexpr int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1 || month < 1 || month > 12 || day < 1) return std::nullopt;
  const int last = month_days[month - 1] + (month == 2 && is_leap(year) ? 1 : 0);
  if (day > last || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
         minute * 60 + second;
}

const Json* member_of(const Json& row, const char* key) { return common::member(row, key); }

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

std::string canonical_platform(const Json* value) {
  if (value == nullptr || !(value->is_string() || value->is_number())) return {};
  const std::string text = common::to_lower(common::strip(common::text_form(*value)));
  if (text == "buff163") return "BUFF";
  if (text == "youpin" || text == "悠悠") return "YOUYOU";
  if (text == "c5game") return "C5";
  const std::string upper = common::to_upper(text);
  for (const char* code : {"BUFF", "YOUYOU", "CSFLOAT", "ECO", "C5"}) {
    if (upper == code) return upper;
  }
  return {};
}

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
    if (!status_key || value.is_structured() || value.is_boolean()) continue;
    const std::string token = status_token(value);
    if (!token.empty() && !token_settled(platform, token)) return true;
  }
  return false;
}

}  // namespace

std::string norm_name(std::string_view value) {
  const std::string lower = common::to_lower(value);
  std::string out;
  out.reserve(lower.size());
  std::size_t pos = 0;
  while (pos < lower.size()) {
    const std::size_t start = pos;
    const char32_t cp = common::next_code_point(lower, pos);
    if (!is_name_separator(cp)) out.append(lower, start, pos - start);
  }
  return out;
}

bool skins_match(std::string_view furnace_name, std::string_view order_name, std::string_view order_hash,
                 std::string_view furnace_hash) {
  const std::string fh = norm_name(furnace_hash);
  const std::string oh = norm_name(order_hash);
  if (!fh.empty() && fh == oh) return true;
  const auto furnace_forms = name_forms(norm_name(furnace_name));
  const auto order_forms = name_forms(norm_name(order_name));
  for (const auto& f : furnace_forms) {
    for (const auto& o : order_forms) {
      if (related(f, o)) return true;
    }
  }
  if (!oh.empty()) {
    for (const auto& f : furnace_forms) {
      if (related(f, oh)) return true;
    }
  }
  return false;
}

bool wear_equals(const Json& a, const Json& b, double tol) {
  if (common::is_null_or_empty_text(a) || common::is_null_or_empty_text(b)) return false;
  const auto x = wear_value(a);
  const auto y = wear_value(b);
  if (!x || !y || *x <= 0 || *y <= 0) return false;
  return std::fabs(*x - *y) <= tol;
}

std::optional<LocalSeconds> parse_ts(std::string_view text) {
  const std::string stripped = common::strip(text);
  if (stripped.empty()) return std::nullopt;
  // The first 19 characters only: fractions and zone suffixes are ignored.
  std::size_t pos = 0;
  for (int count = 0; count < 19 && pos < stripped.size(); ++count) common::next_code_point(stripped, pos);
  const std::string_view head(stripped.data(), pos);
  if (auto t = parse_layout(head, ' ', false)) return t;
  if (auto t = parse_layout(head, 'T', true)) return t;
  return parse_layout(head, 'T', false);
}

std::string format_local_seconds(LocalSeconds seconds) {
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // civil_from_days
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02u %02lld:%02lld:%02lld", static_cast<long long>(y), m, d,
                static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                static_cast<long long>(rest % 60));
  return buffer;
}

std::string append_note_tag(std::string_view note, std::string_view tag) {
  std::string text = common::strip(note);
  if (text.find(tag) != std::string::npos) return text;
  return common::strip(text + " " + std::string(tag));
}

double recompute_furnace_cost(db::LedgerConnection& conn, std::int64_t furnace_id) {
  double total = 0.0;
  conn.for_each_row(
      "SELECT match_status, purchase_price_cny, eco_ref_price, reinvest_cost_added FROM furnace_materials "
      "WHERE furnace_record_id = ?",
      {furnace_id}, [&](const db::Row& row) {
        const std::string status = row[0].is_string() ? row[0].get<std::string>() : std::string();
        const bool costed = status == "matched" || status == "self_slot" || status == "reinvested";
        if (status == "reinvested" && to_float(row[3], 0.0) == 0.0) return true;
        total += to_float(costed ? row[1] : row[2], 0.0);
        return true;
      });
  return common::round_to(total, 2);
}

double to_float(const Json& value, double default_value) {
  const auto number = common::read_number(value);
  return number ? *number : default_value;
}

std::vector<std::string> parse_locked(const Json& raw) {
  std::vector<std::string> fields;
  Json list;
  if (raw.is_array()) {
    list = raw;
  } else if (raw.is_string()) {
    try {
      list = common::parse_json(raw.get_ref<const std::string&>());
    } catch (const std::exception&) {
      return fields;
    }
  }
  if (!list.is_array()) return fields;
  for (const auto& entry : list) {
    if (entry.is_string()) fields.push_back(entry.get<std::string>());
  }
  return fields;
}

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

bool order_is_settled(const Json& row) {
  const std::string platform = canonical_platform(member_of(row, "platform"));
  const Json raw = raw_object(row);
  for (const char* key : {"status", "state_code"}) {
    const Json* value = member_of(row, key);
    if (value == nullptr || !token_settled(platform, status_token(*value))) continue;
    return !raw_contradicts(platform, raw);
  }
  return false;
}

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
    break;
  }
  return canonical_platform(member_of(row, "platform")) == "CSFLOAT" ? "USD" : "CNY";
}

double to_cny(double amount, std::string_view currency, double usd_cny_rate) {
  if (common::to_upper(currency) == "USD") return common::round_to(amount * usd_cny_rate, 2);
  return common::round_to(amount, 2);
}

}  // namespace sync_service::reuse_detail
