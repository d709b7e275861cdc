// How likely one sell order is the sale of one furnace's output.
#include <algorithm>
#include <cmath>

#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/sync_service/reconcile/reconcile.h"
#include "ledger_backend/sync_service/rules/names.h"
#include "ledger_backend/sync_service/rules/time.h"
#include "ledger_backend/sync_service/store/helpers.h"
#include "ledger_backend/sync_service/matching/matching.h"
#include "ledger_backend/sync_service/rules/currency.h"
#include "ledger_backend/sync_service/rules/notes.h"
#include "ledger_backend/sync_service/rules/status.h"
#include "ledger_backend/sync_service/rules/wear.h"

namespace sync_service {

using common::Json;

namespace {

// Missing, null, "" and numeric zero read as ""; anything else as its text form.
std::string text_value(const Json& row, std::string_view key) {
  const Json* value = common::member(row, key);
  if (value == nullptr || value->is_null()) return {};
  if (value->is_number() && value->get<double>() == 0.0) return {};
  return common::text_form(*value);
}

std::string stripped_value(const Json& row, std::string_view key) { return common::strip(text_value(row, key)); }

const Json& member_or_null(const Json& row, std::string_view key) {
  static const Json null_value;
  const Json* value = common::member(row, key);
  return value ? *value : null_value;
}

}  // namespace

std::pair<double, std::vector<std::string>> _score_sell_candidate(const Json& furnace, const Json& order, double fx) {
  double score = 0.0;
  std::vector<std::string> reasons;
  const auto raise_to = [&](double value, std::string reason) {
    score = std::max(score, value);
    reasons.push_back(std::move(reason));
  };

  const std::string furnace_asset = stripped_value(furnace, "result_asset_id");
  const std::string order_asset = stripped_value(order, "asset_id");
  if (!furnace_asset.empty() && furnace_asset == order_asset) {
    score = 0.99;
    reasons.emplace_back("资产ID完全一致");
  }

  const std::string furnace_wear = stripped_value(furnace, "output_wear");
  const std::string furnace_name = stripped_value(furnace, "output_name_d");
  const std::string furnace_hash = stripped_value(furnace, "output_hash_name");
  if (!furnace_wear.empty() && _wear_equals(furnace_wear, member_or_null(order, "float_value")) &&
      _skins_match(furnace_name, member_or_null(order, "item_name"), member_or_null(order, "market_hash_name"),
                   furnace_hash)) {
    raise_to(0.98, "磨损精确一致");
  }

  const std::string normalized_furnace = _norm_name(furnace_name);
  if (!normalized_furnace.empty()) {
    const std::pair<std::string_view, std::string_view> names[] = {{"物品名", "item_name"},
                                                                     {"市场哈希名", "market_hash_name"}};
    for (const auto& [label, key] : names) {
      const std::string normalized_order = _norm_name(member_or_null(order, key));
      if (normalized_order.empty()) continue;
      if (normalized_order == normalized_furnace) {
        raise_to(0.9, std::string(label) + "完全一致");
        break;
      }
      if (normalized_order.find(normalized_furnace) != std::string::npos ||
          normalized_furnace.find(normalized_order) != std::string::npos) {
        raise_to(0.7, std::string(label) + "部分匹配");
      }
    }
  }
  if (!(score > 0)) return {0.0, {}};

  const double estimate = _to_float(member_or_null(furnace, "output_value_e"), 0.0);
  const Json* net = common::member(order, "net_price");
  const Json& amount = net != nullptr && !net->is_null() ? *net : member_or_null(order, "gross_price");
  const double order_price = _to_cny(_to_float(amount, 0.0), _order_currency(order), fx);
  if (estimate > 0 && order_price > 0) {
    const double diff_ratio = std::fabs(order_price - estimate) / estimate;
    if (diff_ratio <= 0.15 && score < 0.85) {
      score = std::min(0.85, score + 0.08);
      reasons.emplace_back("价格接近估值");
    } else if (diff_ratio > 0.5 && score < 0.9) {
      score = std::max(0.3, score - 0.2);
    }
  }

  // Compared as times: directly ingested orders keep their time as received ("T" forms), which
  // would sort wrongly as text.
  const auto sold_at = _parse_ts(std::string_view(text_value(order, "sold_at")));
  const auto occurred_at = _parse_ts(std::string_view(text_value(furnace, "occurred_at")));
  if (sold_at && occurred_at && *sold_at >= *occurred_at) {
    score = std::min(1.0, score + 0.02);
    reasons.emplace_back("售出时间不早于合炉时间");
  }
  return {common::round_to(score, 3), std::move(reasons)};
}

}  // namespace sync_service
