#pragma once
// A furnace's input cost summed from its material slots, and this account's share of a co-invest
// furnace (one furnace that several players filled together). Pure; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <array>


namespace sync_service {

// A furnace without a cost: none booked (cost_b null) or an amount of 0 or less. `cost_b` is the
// stored amount as read (nullopt for null). COST_MISSING_SQL is the same test in SQL. The record
// list's "need_cost" filter is a rule of its own: it reads the enriched record's computed cost_b.
inline constexpr bool cost_missing(std::optional<double> cost_b) { return !cost_b || *cost_b <= 0.0; }
inline constexpr std::string_view COST_MISSING_SQL = "(cost_b IS NULL OR cost_b <= 0)";

// Slot statuses whose purchase price counts toward the furnace's cost.
inline constexpr std::array<std::string_view, 3> _COSTED_MATCH_STATUSES = {"matched", "self_slot", "reinvested"};

// Adds the doubles in order with Neumaier's compensated summation, starting from 0.
double compensated_sum(std::span<const double> values);

// The cost fields of one material slot, as its reader converted them: prices through _to_float
// (0.0 when absent or unreadable), reinvest_cost_added as an integer.
struct SlotCostFields {
  std::string_view match_status;
  double purchase_price_cny = 0.0;
  double eco_ref_price = 0.0;
  std::int64_t reinvest_cost_added = 0;
};

// The furnace's cost from its slots, rounded to 2 decimals: a slot in a costed status ("matched",
// "self_slot", "reinvested", compared exactly) adds its purchase price, any other slot its ECO
// reference price, and a "reinvested" slot whose transfer value the user kept out of this
// furnace's cost (reinvest_cost_added 0) adds nothing. Added in the given order.
double _slot_cost_sum(std::span<const SlotCostFields> slots);

// This account's share of a co-invest furnace, every field already rounded.
struct CoinvestShare {
  double rem_ref = 0.0;         // value of this account's slots, 2 decimals
  double total_marked_c = 0.0;  // the furnace value to book, 2 decimals
  double self_ratio = 0.0;      // this account's share, 4 decimals; 0 when total_marked_c <= 0
  double per_slot = 0.0;        // value of one own slot, 2 decimals
};

// Splits a furnace of base value `value_c` whose other participants put in `other_sum` and this
// account `my_slots` slots. When the base value exceeds the others' sum the remainder is this
// account's; otherwise the own slots are valued at the cheapest known slot price above 0 among
// `reference_prices` (as _to_float reads them, rounded to 2 decimals), or a tenth of the value
// when none is known, and the furnace value is raised to the marked total. `my_slots` <= 0 gives
// (0, round2(value_c), 0, 0).
CoinvestShare _coinvest_self_ratio(double value_c, double other_sum, std::int64_t my_slots,
                                   std::span<const double> reference_prices = {});

}  // namespace sync_service
