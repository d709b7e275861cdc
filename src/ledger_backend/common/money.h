#pragma once
// The range of an amount of money that the ledger stores.

#include <cmath>
#include <string>
#include <string_view>

namespace common {

// No real amount comes near this; one far beyond it (1e308) would make a record's metrics, and
// with them every total of the ledger, overflow to infinity.
inline constexpr double kMaxMoneyAmount = 1e12;
// The bound as the messages print it.
inline constexpr std::string_view kMaxMoneyAmountText = "1000000000000";

// A finite amount no farther from 0 than kMaxMoneyAmount.
inline bool money_in_range(double amount) { return std::isfinite(amount) && std::fabs(amount) <= kMaxMoneyAmount; }

// The refusal of an amount outside that range, to follow the name of what it is the amount of.
inline std::string money_out_of_range_text() {
  return "金额超出范围（须为有限数且绝对值不超过 " + std::string(kMaxMoneyAmountText) + "）";
}

}  // namespace common
