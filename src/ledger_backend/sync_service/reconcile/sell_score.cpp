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

// The readings the score makes of one value, for a value held as JSON and for one as stored: the
// same rule over either.

// The text forms, over either value form (blank_zero_text is the store helpers' reading).
std::string plain_text(const Json& value) { return common::text_form(value); }
std::string plain_text(const db::StoredValue& value) { return db::text_form(value); }

// A text "0" does not count here; only a value held as a number does.
bool number_zero(const Json& value) { return value.is_number() && value.get<double>() == 0.0; }
bool number_zero(const db::StoredValue& value) { return db::is_numeric_zero(value); }

// The prepared order keeps its wear as JSON because _wear_equals takes JSON on both sides, so a
// stored value is converted once here.
Json json_of(const Json& value) { return value; }
Json json_of(const db::StoredValue& value) { return value.to_json(); }

std::string norm_name(const Json& value) { return _norm_name(value); }
using sync_service::norm_name;  // the stored-value form

// The text a cache of names is keyed by, when the value is a text.
const std::string_view* name_text(const Json& value, std::string_view& storage) {
  // Null tells order_names that the value cannot be part of a cache key. Otherwise the result
  // points at the caller's storage, which views the value's own bytes, so both must outlive its
  // use.
  if (!value.is_string()) return nullptr;
  storage = value.get_ref<const std::string&>();
  return &storage;
}
const std::string_view* name_text(const db::StoredValue& value, std::string_view& storage) {
  if (value.type != db::StoredValue::Type::Text) return nullptr;
  storage = value.bytes;
  return &storage;
}

// Builds the normalized names of an order, or shares the ones already built for the same pair of
// raw texts. Without a cache, or when either value is not a text, they are built afresh and not
// remembered.
template <typename Value>
std::shared_ptr<const OrderNames> order_names(const Value& item_name, const Value& hash_name, NameCache* cache) {
  const auto make = [&] {
    OrderNames names;
    names.item_name = norm_name(item_name);
    names.hash_name = norm_name(hash_name);
    // Reads the two normalized names set just above, so it has to come after them.
    names.skin = {_skin_name_forms(names.item_name), names.hash_name};
    return std::make_shared<const OrderNames>(std::move(names));
  };
  std::string_view item_storage, hash_storage;
  const std::string_view* item = name_text(item_name, item_storage);
  const std::string_view* hash = name_text(hash_name, hash_storage);
  if (cache == nullptr || item == nullptr || hash == nullptr) return make();
  thread_local std::string key;  // one buffer for every lookup
  key.clear();
  // The length prefix keeps pairs apart that join to the same text: "ab" with "c" gives "2:abc",
  // while "a" with "bc" gives "1:abc".
  key += std::to_string(item->size());
  key += ':';
  key += *item;
  key += *hash;
  if (const auto it = cache->find(key); it != cache->end()) return it->second;
  return cache->emplace(key, make()).first->second;
}

// Takes everything the score needs from an order once, so that one order can be scored against
// many furnaces without parsing it again.
template <typename Value>
PreparedOrder prepare(const Value& asset_id, const Value& float_value, const Value& item_name,
                      const Value& market_hash_name, const Value* net_price, const Value& gross_price,
                      const Value& sold_at, std::string_view currency, double fx, NameCache* names) {
  PreparedOrder prepared;
  prepared.asset = common::strip(blank_zero_text(asset_id));
  prepared.float_value = json_of(float_value);
  prepared.names = order_names(item_name, market_hash_name, names);
  // The gross price steps in only when the net price is absent or null; a net price of 0 is kept
  // as it stands.
  const Value& amount = net_price != nullptr && !net_price->is_null() ? *net_price : gross_price;
  prepared.price_cny = _to_cny(_to_float(amount, 0.0), currency, fx);
  prepared.sold_at_text = plain_text(sold_at);
  prepared.sold_at_zero = number_zero(sold_at);
  // A numeric zero is parsed as an empty text, so it is not read as a time. The flag stays with
  // the order because its text form is not empty and would otherwise take part in the text
  // comparison of the score.
  prepared.sold_at = _parse_ts(prepared.sold_at_zero ? std::string_view() : std::string_view(prepared.sold_at_text));
  return prepared;
}

// The furnace side of the same preparation. Texts are stripped before they are normalized or
// compared, so padding around a stored value does not block a match.
template <typename Value>
PreparedFurnace prepare_furnace_of(const Value& asset, const Value& wear, const Value& name, const Value& hash_name,
                                   const Value& estimate, const Value& occurred_at) {
  PreparedFurnace prepared;
  prepared.asset = common::strip(blank_zero_text(asset));
  prepared.wear = common::strip(blank_zero_text(wear));
  prepared.wear_value = prepared.wear;
  const auto wear_number = common::read_number_text(prepared.wear);
  // A blank, unreadable, zero or negative wear turns the wear test off for this furnace.
  prepared.wear_positive = wear_number && *wear_number > 0;
  prepared.name = _norm_name(common::strip(blank_zero_text(name)));
  prepared.skin = {_skin_name_forms(prepared.name), _norm_name(common::strip(blank_zero_text(hash_name)))};
  prepared.estimate = _to_float(estimate, 0.0);
  prepared.occurred_at_text = blank_zero_text(occurred_at);
  prepared.occurred_at = _parse_ts(std::string_view(prepared.occurred_at_text));
  return prepared;
}

}  // namespace

// A missing key reads as null, so an incomplete map is prepared like a row with null columns.
PreparedFurnace prepare_furnace(const Json& furnace) {
  const auto field = [&](std::string_view key) -> const Json& { return common::member_or_null(furnace, key); };
  return prepare_furnace_of(field("result_asset_id"), field("output_wear"), field("output_name_d"),
                            field("output_hash_name"), field("output_value_e"), field("occurred_at"));
}

PreparedFurnace prepare_furnace(const db::FurnaceRecordRow& furnace) {
  // Naming the template argument switches deduction off, so every column is passed as a
  // StoredValue, converted where its own type differs.
  return prepare_furnace_of<db::StoredValue>(furnace.result_asset_id, furnace.output_wear, furnace.output_name_d,
                                             furnace.output_hash_name, furnace.output_value_e, furnace.occurred_at);
}

PreparedOrder prepare_order(const Json& order, double fx) {
  const auto field = [&](std::string_view key) -> const Json& { return common::member_or_null(order, key); };
  static const Json no_state;  // a stored order has no state code
  const std::string currency =
      _order_currency(OrderStatusFields{field("platform"), field("status"), no_state, field("raw_json")});
  // net_price goes in as a pointer, which lets a missing key fall back to the gross price. No name
  // cache is used, so the names are built for this order alone.
  return prepare(field("asset_id"), field("float_value"), field("item_name"), field("market_hash_name"),
                 common::member(order, "net_price"), field("gross_price"), field("sold_at"), currency, fx, nullptr);
}

PreparedOrder prepare_order(const StoredOrder& order, double fx, NameCache* names) {
  return prepare(order.asset_id, order.float_value, order.item_name, order.market_hash_name, order.net_price,
                 order.gross_price, order.sold_at, order.currency, fx, names);
}

// Gives the reasons in the order they were added. The table is indexed by the value of SellReason,
// so its order must follow the enumerators.
std::vector<std::string> SellScore::texts() const {
  static const char* const texts[] = {"资产ID完全一致",     "磨损精确一致",         "物品名完全一致", "物品名部分匹配",
                                      "市场哈希名完全一致", "市场哈希名部分匹配", "价格接近估值",   "售出时间不早于合炉时间"};
  std::vector<std::string> out;
  for (std::uint8_t i = 0; i < count; ++i) out.emplace_back(texts[static_cast<int>(reasons[i])]);
  return out;
}

// The strongest identity evidence sets the score, then price and time adjust it. A partial name
// match gives 0.7, a price close to the estimate lifts it to 0.78, and a sale after the furnace
// makes it 0.8. A caller that already knows how the names compare passes the matches in and saves
// the text search.
SellScore score_prepared(const PreparedFurnace& furnace, const PreparedOrder& order, NameMatch item, NameMatch hash) {
  SellScore result;
  double score = 0.0;
  // At most five reasons come together: asset, wear, two names and time. Price cannot join asset
  // or wear, whose scores are already above its limit.
  const auto add = [&](SellReason reason) { result.reasons[result.count++] = reason; };
  // Weaker evidence still records its reason but cannot lower the score: an equal name after an
  // equal asset id leaves 0.99.
  const auto raise_to = [&](double value, SellReason reason) {
    score = std::max(score, value);
    add(reason);
  };

  // Without the empty check, two missing asset ids would count as equal.
  if (!furnace.asset.empty() && furnace.asset == order.asset) {
    score = 0.99;
    add(SellReason::Asset);
  }
  // Equal wear alone is not enough, since different skins can share a wear value; the skins have
  // to match too.
  if (furnace.wear_positive && _wear_equals(furnace.wear_value, order.float_value) &&
      _skins_match(furnace.skin, order.names->skin)) {
    raise_to(0.98, SellReason::Wear);
  }
  // An empty furnace name would be found inside every order name and pass as a partial match.
  if (!furnace.name.empty()) {
    const struct {
      const std::string* name;
      NameMatch known;
      SellReason equal;
      SellReason partial;
    } names[] = {{&order.names->item_name, item, SellReason::ItemEqual, SellReason::ItemPartial},
                 {&order.names->hash_name, hash, SellReason::HashEqual, SellReason::HashPartial}};
    for (const auto& entry : names) {
      NameMatch match = entry.known;
      if (match == NameMatch::Unknown) {
        const std::string& normalized_order = *entry.name;
        // The same holds for an empty order name, so it is ruled out before the search.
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
        // An equal item name settles the matter and the hash name adds no reason. After a partial
        // one the loop goes on, so an equal hash name can still raise 0.7 to 0.9.
        break;
      }
      if (match == NameMatch::Partial) raise_to(0.7, entry.partial);
    }
  }
  // Price and time only adjust a match; with no asset, wear or name evidence they cannot make a
  // candidate.
  if (!(score > 0)) return {};

  // Both amounts must be positive, which also keeps the division away from zero.
  if (furnace.estimate > 0 && order.price_cny > 0) {
    const double diff_ratio = std::fabs(order.price_cny - furnace.estimate) / furnace.estimate;
    // With an estimate of 100, a price of 112 differs by 0.12 and turns 0.7 into 0.78. A price of
    // 130 changes nothing, and 160 lowers 0.7 to 0.5 without recording a reason. Scores of 0.9 and
    // above are left alone by both branches.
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
    // The cap matters for an asset match, where 0.99 plus 0.02 would pass 1.
    score = std::min(1.0, score + 0.02);
    add(SellReason::Time);
  }
  // Rounding removes the floating-point residue of the sums above, so equal evidence gives equal
  // scores.
  result.score = common::round_to(score, 3);
  return result;
}

}  // namespace reconcile_detail

// Prepares both sides anew for a single pair and passes no known name matches, so the names are
// compared during scoring.
std::pair<double, std::vector<std::string>> _score_sell_candidate(const Json& furnace, const Json& order, double fx) {
  const reconcile_detail::SellScore score = reconcile_detail::score_prepared(
      reconcile_detail::prepare_furnace(furnace), reconcile_detail::prepare_order(order, fx));
  return {score.score, score.texts()};
}

}  // namespace sync_service
