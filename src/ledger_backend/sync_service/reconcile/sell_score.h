#pragma once
// The sell score over values read once: a furnace and an order each prepared a single time, so
// that scoring one furnace against many orders repeats no normalization, JSON parse or currency
// rule. _score_sell_candidate prepares both sides and calls the same core.

#include <array>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ledger_backend/common/json.h"
#include "ledger_backend/db/furnace_rows.h"
#include "ledger_backend/db/record_rows.h"
#include "ledger_backend/sync_service/rules/names.h"
#include "ledger_backend/sync_service/rules/time.h"

namespace sync_service::reconcile_detail {

struct PreparedFurnace {
  std::string asset;       // result_asset_id, stripped
  std::string wear;        // output_wear, stripped
  common::Json wear_value;  // the same, as the wear rule reads it
  bool wear_positive = false;  // it reads as a number above 0, without which no wear is equal
  std::string name;        // _norm_name(output_name_d, stripped)
  PreparedSkin skin;       // (output_name_d, output_hash_name)
  double estimate = 0.0;   // output_value_e
  std::optional<LocalDateTime> occurred_at;
  std::string occurred_at_text;  // as the time rule reads it: "" for missing, null, "" or numeric zero
};

// An order's two names normalized and the skin they make. Orders repeat a few thousand names, so
// orders with the same two names share one.
struct OrderNames {
  std::string item_name;  // normalized
  std::string hash_name;  // normalized
  PreparedSkin skin;      // (item_name, market_hash_name)
};

struct PreparedOrder {
  std::string asset;  // asset_id, stripped
  common::Json float_value;
  std::shared_ptr<const OrderNames> names;
  double price_cny = 0.0;  // net price when present, else gross, in CNY
  std::optional<LocalDateTime> sold_at;
  std::string sold_at_text;  // as stored, "" for null: the tie-break of equal scores
  bool sold_at_zero = false;  // a numeric zero, which the time rule reads as no time
};

// The columns of a stored sell order the score reads, as stored; a column the statement lacks is
// null, net_price nullptr when it lacks that one. `currency` is _order_currency of the row.
struct StoredOrder {
  const db::StoredValue& asset_id;
  const db::StoredValue& float_value;
  const db::StoredValue& item_name;
  const db::StoredValue& market_hash_name;
  const db::StoredValue* net_price;
  const db::StoredValue& gross_price;
  const db::StoredValue& sold_at;
  std::string_view currency;
};

// Shared name forms by the two names' stored texts.
using NameCache = std::unordered_map<std::string, std::shared_ptr<const OrderNames>>;

PreparedFurnace prepare_furnace(const common::Json& furnace);
// The same from the furnace's typed row.
PreparedFurnace prepare_furnace(const db::FurnaceRecordRow& furnace);
// An order held as an object, missing keys read as null.
PreparedOrder prepare_order(const common::Json& order, double fx);
PreparedOrder prepare_order(const StoredOrder& order, double fx, NameCache* names = nullptr);

// The reasons of a score, in rule order, as codes: texts are made only for what is shown.
enum class SellReason : std::uint8_t { Asset, Wear, ItemEqual, ItemPartial, HashEqual, HashPartial, Price, Time };
struct SellScore {
  double score = 0.0;
  std::array<SellReason, 8> reasons{};
  std::uint8_t count = 0;
  std::vector<std::string> texts() const;
};

// How an order's normalized name relates to the furnace's, when the caller already knows it (from a
// name index); Unknown makes the score compare the texts itself.
enum class NameMatch : std::uint8_t { Unknown, None, Equal, Partial };

SellScore score_prepared(const PreparedFurnace& furnace, const PreparedOrder& order,
                         NameMatch item = NameMatch::Unknown, NameMatch hash = NameMatch::Unknown);

}  // namespace sync_service::reconcile_detail
