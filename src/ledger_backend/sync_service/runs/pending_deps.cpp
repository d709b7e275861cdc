// STAND-INS until the store, rules, matching and reuse branches land (see pending_deps.h).
// TODO(merge): delete this file.
#include "ledger_backend/sync_service/runs/pending_deps.h"

#include <algorithm>
#include <cmath>

#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/sync_service/reuse/reuse.h"
#include "ledger_backend/sync_service/store/store.h"

namespace sync_service {

using common::Json;

std::optional<double> _finite_price(const Json& value) {
  if (value.is_boolean() || value.is_null()) return std::nullopt;
  if (value.is_string() && value.get_ref<const std::string&>().empty()) return std::nullopt;
  return common::read_number(value, {.booleans = false, .finite_only = true});
}

Json _raw_json_dict(const Json& raw_value) {
  if (raw_value.is_object()) return raw_value;
  if (!raw_value.is_string() || common::strip(raw_value.get_ref<const std::string&>()).empty()) return Json::object();
  try {
    Json parsed = common::parse_json(raw_value.get_ref<const std::string&>());
    return parsed.is_object() ? parsed : Json::object();
  } catch (const common::JsonParseError&) {
    return Json::object();
  }
}

namespace {

std::string status_token(const Json& value) {
  std::string text = common::strip(value.is_string() ? value.get_ref<const std::string&>() : _scalar_str(value));
  std::string lower = common::to_lower(text);
  for (std::string_view marker : {"[usd]", "[cny]"}) {
    if (lower.size() >= marker.size() && lower.compare(lower.size() - marker.size(), marker.size(), marker) == 0) {
      lower = common::strip(lower.substr(0, lower.size() - marker.size()));
    }
  }
  return lower;
}

bool is_settled_token(std::string_view platform, const std::string& token) {
  if (_SETTLED_STATUS_COMMON.count(token)) return true;
  for (const PlatformSettledTokens& entry : _SETTLED_STATUS_BY_PLATFORM) {
    if (entry.platform == platform) return entry.tokens.count(token) > 0;
  }
  return false;
}

}  // namespace

bool _is_settled_order_status(std::string_view platform, std::string_view status, const Json& raw_fields) {
  if (!is_settled_token(platform, status_token(Json(std::string(status))))) return false;
  const Json raw = _raw_json_dict(raw_fields);
  for (auto it = raw.begin(); it != raw.end(); ++it) {
    const std::string key = common::to_lower(it.key());
    if (!_RAW_STATUS_KEYS_LOWER.count(key)) continue;
    if (!common::is_truthy(it.value())) continue;
    const std::string token = status_token(it.value());
    if (token.empty() || token == "未知状态" || token == "未知" || token == "unknown") continue;
    if (!is_settled_token(platform, token)) return false;
  }
  return true;
}

bool _order_is_settled(const Json& row) {
  const std::string platform = _canonical_platform(row.value("platform", Json()));
  const Json raw = row.value("raw_json", Json());
  if (_is_settled_order_status(platform, _scalar_str(row.value("status", Json())), raw)) return true;
  const std::string code = _scalar_str(row.value("state_code", Json()));
  return !code.empty() && _is_settled_order_status(platform, code, raw);
}

std::string _order_currency(const Json& row) {
  const std::string status = common::to_upper(_value_text(row.value("status", Json())));
  if (status.find("[USD]") != std::string::npos) return "USD";
  if (status.find("[CNY]") != std::string::npos) return "CNY";
  const Json raw = _raw_json_dict(row.value("raw_json", Json()));
  std::string currency = common::to_upper(common::strip(_value_text(raw.value("currency", Json()))));
  if (currency.empty()) currency = common::to_upper(common::strip(_value_text(raw.value("Currency", Json()))));
  if (!currency.empty()) return currency;
  return _canonical_platform(row.value("platform", Json())) == "CSFLOAT" ? "USD" : "CNY";
}

double _to_cny(double amount, std::string_view currency, double usd_cny_rate) {
  if (common::to_upper(currency) == "USD") return common::round_to(amount * usd_cny_rate, 2);
  return common::round_to(amount, 2);
}

std::int64_t _backfill_occurred_at_from_eco(db::LedgerConnection&) { return 0; }
std::int64_t _auto_fill_cost_from_contracts(db::LedgerConnection&) { return 0; }
Json _auto_match_furnace_materials(db::LedgerConnection&) {
  return Json{{"furnaces_matched", 0}, {"materials_total", 0}, {"materials_matched", 0}, {"costs_filled", 0}};
}

Json get_reconcile_candidates(db::LedgerConnection& conn) {
  auto ids = [&](const char* sql) {
    Json list = Json::array();
    for (const db::Row& row : conn.execute(sql)) list.push_back(row["id"]);
    return list;
  };
  Json out = Json::object();
  out["pending_sell"] =
      ids("SELECT id FROM furnace_records WHERE sale_status = 'pending_sale' AND output_sold_f IS NULL");
  out["pending_cost"] = ids(
      "SELECT id FROM furnace_records WHERE eco_furnace_id IS NOT NULL AND sale_status != 'in_progress' AND "
      "(cost_b IS NULL OR cost_b <= 0)");
  return out;
}

}  // namespace sync_service
