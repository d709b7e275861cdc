// How likely one sell order is the sale of one furnace's output.
#include "ledger_backend/sync_service/reconcile/sell_score.h"

#include <algorithm>
#include <cmath>

#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/sync_service/reconcile/reconcile.h"
#include "ledger_backend/sync_service/rules/currency.h"
#include "ledger_backend/sync_service/rules/status.h"
#include "ledger_backend/sync_service/rules/wear.h"
#include "ledger_backend/sync_service/store/helpers.h"

namespace sync_service {

using common::Json;

namespace reconcile_detail {

namespace {

// Missing, null, "" and numeric zero read as ""; anything else as its text form.
std::string text_value(const Json& row, std::string_view key) {
  return common::text_form_blank_zero(common::member_or_null(row, key));
}

std::string stripped_value(const Json& row, std::string_view key) { return common::strip(text_value(row, key)); }

}  // namespace

PreparedFurnace prepare_furnace(const Json& furnace) {
  PreparedFurnace prepared;
  prepared.asset = stripped_value(furnace, "result_asset_id");
  prepared.wear = stripped_value(furnace, "output_wear");
  prepared.wear_value = prepared.wear;
  const auto wear = common::read_number_text(prepared.wear);
  prepared.wear_positive = wear && *wear > 0;
  const std::string name = stripped_value(furnace, "output_name_d");
  prepared.name = _norm_name(name);
  prepared.skin = {_skin_name_forms(prepared.name), _norm_name(stripped_value(furnace, "output_hash_name"))};
  prepared.estimate = _to_float(common::member_or_null(furnace, "output_value_e"), 0.0);
  prepared.occurred_at_text = text_value(furnace, "occurred_at");
  prepared.occurred_at = _parse_ts(std::string_view(prepared.occurred_at_text));
  return prepared;
}

OrderView order_view(const Json& order) {
  return {common::member_or_null(order, "asset_id"),   common::member_or_null(order, "float_value"),
          common::member_or_null(order, "item_name"),  common::member_or_null(order, "market_hash_name"),
          common::member(order, "net_price"),  common::member_or_null(order, "gross_price"),
          common::member_or_null(order, "sold_at"),    common::member_or_null(order, "platform"),
          common::member_or_null(order, "status"),     common::member_or_null(order, "raw_json")};
}

namespace {

const std::pair<std::string, std::vector<std::string>>& normalized(const Json& name, NameCache* cache,
                                                                   std::pair<std::string, std::vector<std::string>>& own) {
  if (cache != nullptr && name.is_string()) {
    const std::string& key = name.get_ref<const std::string&>();
    if (const auto it = cache->find(key); it != cache->end()) return it->second;
    std::string norm = _norm_name(name);
    std::vector<std::string> forms = _skin_name_forms(norm);
    return cache->emplace(key, std::make_pair(std::move(norm), std::move(forms))).first->second;
  }
  own.first = _norm_name(name);
  own.second = _skin_name_forms(own.first);
  return own;
}

}  // namespace

PreparedOrder prepare_order(const OrderView& order, double fx, NameCache* names) {
  PreparedOrder prepared;
  prepared.asset = common::strip(common::text_form_blank_zero(order.asset_id));
  prepared.float_value = order.float_value;
  std::pair<std::string, std::vector<std::string>> own_item, own_hash;
  const auto& item = normalized(order.item_name, names, own_item);
  const auto& hash = normalized(order.market_hash_name, names, own_hash);
  prepared.item_name = item.first;
  prepared.hash_name = hash.first;
  prepared.skin = {item.second, hash.first};
  const Json& amount = order.net_price != nullptr && !order.net_price->is_null() ? *order.net_price : order.gross_price;
  static const Json no_state;
  prepared.price_cny = _to_cny(_to_float(amount, 0.0),
                               _order_currency(OrderStatusFields{order.platform, order.status, no_state, order.raw_json}), fx);
  prepared.sold_at = _parse_ts(std::string_view(common::text_form_blank_zero(order.sold_at)));
  prepared.sold_at_text = common::text_form(order.sold_at);
  prepared.sold_at_zero = order.sold_at.is_number() && order.sold_at.get<double>() == 0.0;
  return prepared;
}

std::vector<std::string> SellScore::texts() const {
  static const char* const texts[] = {"资产ID完全一致",     "磨损精确一致",         "物品名完全一致", "物品名部分匹配",
                                      "市场哈希名完全一致", "市场哈希名部分匹配", "价格接近估值",   "售出时间不早于合炉时间"};
  std::vector<std::string> out;
  for (std::uint8_t i = 0; i < count; ++i) out.emplace_back(texts[static_cast<int>(reasons[i])]);
  return out;
}

SellScore score_prepared(const PreparedFurnace& furnace, const PreparedOrder& order, NameMatch item, NameMatch hash) {
  SellScore result;
  double score = 0.0;
  const auto add = [&](SellReason reason) { result.reasons[result.count++] = reason; };
  const auto raise_to = [&](double value, SellReason reason) {
    score = std::max(score, value);
    add(reason);
  };

  if (!furnace.asset.empty() && furnace.asset == order.asset) {
    score = 0.99;
    add(SellReason::Asset);
  }
  if (furnace.wear_positive && _wear_equals(furnace.wear_value, order.float_value) &&
      _skins_match(furnace.skin, order.skin)) {
    raise_to(0.98, SellReason::Wear);
  }
  if (!furnace.name.empty()) {
    const struct {
      const std::string* name;
      NameMatch known;
      SellReason equal;
      SellReason partial;
    } names[] = {{&order.item_name, item, SellReason::ItemEqual, SellReason::ItemPartial},
                 {&order.hash_name, hash, SellReason::HashEqual, SellReason::HashPartial}};
    for (const auto& entry : names) {
      NameMatch match = entry.known;
      if (match == NameMatch::Unknown) {
        const std::string& normalized_order = *entry.name;
        if (normalized_order.empty()) {
          match = NameMatch::None;
        } else if (normalized_order == furnace.name) {
          match = NameMatch::Equal;
        } else if (normalized_order.find(furnace.name) != std::string::npos ||
                   furnace.name.find(normalized_order) != std::string::npos) {
          match = NameMatch::Partial;
        } else {
          match = NameMatch::None;
        }
      }
      if (match == NameMatch::Equal) {
        raise_to(0.9, entry.equal);
        break;
      }
      if (match == NameMatch::Partial) raise_to(0.7, entry.partial);
    }
  }
  if (!(score > 0)) return {};

  if (furnace.estimate > 0 && order.price_cny > 0) {
    const double diff_ratio = std::fabs(order.price_cny - furnace.estimate) / furnace.estimate;
    if (diff_ratio <= 0.15 && score < 0.85) {
      score = std::min(0.85, score + 0.08);
      add(SellReason::Price);
    } else if (diff_ratio > 0.5 && score < 0.9) {
      score = std::max(0.3, score - 0.2);
    }
  }
  // Compared as times when both read as times: directly ingested orders keep their time as
  // received ("T" forms), which would sort wrongly as text. Otherwise as texts, so that a sale
  // known by its date alone still counts when that date is later.
  const bool sold_after =
      order.sold_at && furnace.occurred_at
          ? *order.sold_at >= *furnace.occurred_at
          : !order.sold_at_zero && !order.sold_at_text.empty() && !furnace.occurred_at_text.empty() &&
                order.sold_at_text >= furnace.occurred_at_text;
  if (sold_after) {
    score = std::min(1.0, score + 0.02);
    add(SellReason::Time);
  }
  result.score = common::round_to(score, 3);
  return result;
}

}  // namespace reconcile_detail

std::pair<double, std::vector<std::string>> _score_sell_candidate(const Json& furnace, const Json& order, double fx) {
  const reconcile_detail::SellScore score = reconcile_detail::score_prepared(
      reconcile_detail::prepare_furnace(furnace), reconcile_detail::prepare_order(reconcile_detail::order_view(order), fx));
  return {score.score, score.texts()};
}

}  // namespace sync_service
