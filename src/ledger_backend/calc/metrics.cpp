#include "ledger_backend/calc/metrics.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger_backend/calc/record_fields.h"
#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"

namespace calc {

using common::Json;
using common::round_to;

namespace {

// The written keys first, in the order they are written, then the keys only read.
enum Key : int {
  kSelfRatio,
  kCostB,
  kValueC,
  kOutputValueE,
  kOutputSoldF,
  kFeeRate,
  kFurnaceFeeG,
  kComputedFeeG,
  kEffectiveFeeRate,
  kIsNonStandardFee,
  kNeedsNote,
  kSaleStatus,
  kHitStatus,
  kMarkupCb,
  kSettlementExcelRaw,
  kRealizedProfit,
  kEstSoldF,
  kUnrealizedEstProfit,
  kSettlementTrue,
  kRoiTrue,
  kRoiExcelRaw,
  kWrittenCount,
  kMode = kWrittenCount,
  kOutputNameD,
  kFeeMode,
  kExtraAdjust,
  kOverride,
  kNote,
  kKeyCount
};

constexpr std::array<std::string_view, kKeyCount> kKeyNames = {"self_ratio",
                                                               "cost_b",
                                                               "value_c",
                                                               "output_value_e",
                                                               "output_sold_f",
                                                               "fee_rate",
                                                               "furnace_fee_g",
                                                               "computed_fee_g",
                                                               "effective_fee_rate",
                                                               "is_non_standard_fee",
                                                               "needs_note",
                                                               "sale_status",
                                                               "hit_status",
                                                               "markup_cb",
                                                               "settlement_excel_raw",
                                                               "realized_profit",
                                                               "est_sold_f",
                                                               "unrealized_est_profit",
                                                               "settlement_true",
                                                               "roi_true",
                                                               "roi_excel_raw",
                                                               "mode",
                                                               "output_name_d",
                                                               "fee_mode",
                                                               "extra_adjust",
                                                               "manual_settlement_override",
                                                               "note"};

constexpr std::size_t kMaxKeyLength = 32;

// A ledger row has ~35 members and every one is classified once, so candidates are bucketed by
// length: most members are then rejected by the bucket alone.
int classify(std::string_view key) {
  static const auto buckets = [] {
    std::array<std::vector<std::uint8_t>, kMaxKeyLength> b;
    for (std::size_t i = 0; i < kKeyNames.size(); ++i) {
      b[kKeyNames[i].size()].push_back(static_cast<std::uint8_t>(i));
    }
    return b;
  }();
  if (key.size() >= kMaxKeyLength) return -1;
  for (std::uint8_t i : buckets[key.size()]) {
    if (kKeyNames[i] == key) return i;
  }
  return -1;
}

bool is_ascii_graphic(char c) { return c > ' ' && c < '\x7f'; }

// The trimmed text of a free-text field; a missing or false-like value is "". `storage` holds the
// trimmed copy when trimming changes anything.
std::string_view trimmed_text(const Json& value, std::string_view key, std::string& storage) {
  if (!detail::truthy(value)) return {};
  if (!value.is_string()) {
    throw common::LedgerError("record key " + std::string(key) + " is not text");
  }
  const std::string& text = value.get_ref<const std::string&>();
  // Most texts start and end with a visible ASCII character and so have nothing to trim.
  if (is_ascii_graphic(text.front()) && is_ascii_graphic(text.back())) return text;
  storage = common::strip(text);
  return storage;
}

std::optional<double> opt_float(const Json& val) { return common::read_number(val, {.finite_only = true}); }

Json opt_json(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

enum class ModeKind { Sell, Self, Other };

}  // namespace

double _to_float(const Json& val, double default_value) {
  return opt_float(val).value_or(default_value);
}

Json _to_opt_float(const Json& val) { return opt_json(opt_float(val)); }

Json compute_record_metrics(const Json& source_row, double est_sell_fee_rate) {
  const detail::Members& source = detail::members_of(source_row);
  Json row = Json::object();
  detail::Members& members = detail::members_of(row);
  // Reserved up front so that appending the metric keys never moves the copied members again
  // (moving them would copy every key: the keys of an object are const).
  members.reserve(source.size() + kWrittenCount);
  for (const auto& member : source) members.push_back(member);

  std::array<std::ptrdiff_t, kKeyCount> slot;
  slot.fill(-1);
  for (std::size_t j = 0; j < members.size(); ++j) {
    const int k = classify(members[j].first);
    if (k >= 0) slot[k] = static_cast<std::ptrdiff_t>(j);
  }
  static const Json kAbsent;
  auto field = [&](int k) -> const Json& {
    return slot[k] >= 0 ? members[slot[k]].second : kAbsent;
  };
  auto R2 = [](double x) { return round_to(x, 2); };

  // Every input is read before anything is written back onto the copy.
  const Json& mode_value = field(kMode);
  ModeKind mode = ModeKind::Sell;
  if (detail::truthy(mode_value)) {
    mode = ModeKind::Other;
    if (mode_value.is_string()) {
      const auto& m = mode_value.get_ref<const std::string&>();
      if (m == "sell")
        mode = ModeKind::Sell;
      else if (m == "self")
        mode = ModeKind::Self;
    }
  }
  const double self_ratio = std::max(0.0, std::min(1.0, _to_float(field(kSelfRatio), 0.0)));
  const double cost_b = _to_float(field(kCostB));
  const double value_c = _to_float(field(kValueC));
  std::string trim_storage;
  const std::string_view output_name =
      trimmed_text(field(kOutputNameD), kKeyNames[kOutputNameD], trim_storage);
  const double output_value_e = _to_float(field(kOutputValueE));
  const std::optional<double> output_sold_f = opt_float(field(kOutputSoldF));
  const double fee_rate = _to_float(field(kFeeRate), 10.0);
  const Json& fee_mode_value = field(kFeeMode);
  const bool rate_mode =
      !detail::truthy(fee_mode_value) ||
      (fee_mode_value.is_string() && fee_mode_value.get_ref<const std::string&>() == "rate");
  const double manual_g = _to_float(field(kFurnaceFeeG));
  const double extra_adjust = _to_float(field(kExtraAdjust));
  const std::optional<double> override_value = opt_float(field(kOverride));
  std::string note_storage;
  const bool note_empty = trimmed_text(field(kNote), kKeyNames[kNote], note_storage).empty();

  // A stored status is kept exactly as it is; only a missing one is derived.
  const Json& stored_status = field(kSaleStatus);
  const bool keep_status = detail::truthy(stored_status);
  std::string_view status;
  if (keep_status) {
    if (stored_status.is_string()) status = stored_status.get_ref<const std::string&>();
  } else if (output_value_e > 0 && !output_sold_f) {
    status = "pending_sale";
  } else {
    status = "settled";
  }
  const bool in_progress = status == "in_progress";
  const bool pending = status == "pending_sale";

  const char* hit_status;
  if (in_progress) {
    hit_status = "进行中";
  } else if ((output_name.empty() || output_name == "/") && output_value_e == 0) {
    hit_status = "特殊/倒货";
  } else if (value_c > 0) {
    hit_status = output_value_e > value_c ? "出货" : "炸炉";
  } else {
    const double compare_val = output_sold_f ? *output_sold_f : output_value_e;
    hit_status = compare_val > cost_b ? "出货" : "炸炉";
  }
  const bool hit = std::string_view(hit_status) == "出货";
  const bool full_self = self_ratio >= 1.0 || mode == ModeKind::Self;
  const bool rate_fee_applies = rate_mode && hit && !full_self;

  double computed_g = 0.0;
  if (!rate_mode) {
    computed_g = R2(manual_g);
  } else if (rate_fee_applies) {
    // Charged on the other participants' share of the output value; the evaluation order is
    // part of the result (it decides the last bits, and so the cent at a half).
    computed_g = R2(((1.0 - self_ratio) * output_value_e) * (fee_rate / 100.0));
  }

  double effective_fee_rate = 0.0;
  if (output_value_e > 0 && computed_g > 0) {
    const double other_share_e = (1.0 - self_ratio) * output_value_e;
    const double fee_base = other_share_e > 0.000001 ? other_share_e : output_value_e;
    effective_fee_rate = fee_base > 0 ? R2((computed_g / fee_base) * 100.0) : 0.0;
  } else if (rate_fee_applies) {
    effective_fee_rate = R2(fee_rate);
  }

  const bool is_non_standard_fee = hit && std::fabs(effective_fee_rate - 10.0) >= 0.5 &&
                                   mode == ModeKind::Sell && self_ratio == 0.0;
  const bool needs_note =
      (is_non_standard_fee || mode != ModeKind::Sell || std::fabs(extra_adjust) > 0.001) &&
      note_empty;

  // The workbook's settlement column for an amount x received for the output.
  auto settle = [&](double x) {
    // Step by step in this order: the order decides the last bits, and so the cent at a half.
    double s = (1.0 - self_ratio) * (value_c - output_value_e);
    s += x;
    s -= cost_b;
    s += computed_g;  // the workbook adds the fee back
    s += extra_adjust;
    return R2(s);
  };

  const double settlement_excel_raw =
      override_value ? R2(*override_value) : settle(output_sold_f.value_or(0.0));

  Json realized_profit = nullptr;
  Json est_sold_f = nullptr;
  double unrealized_est_profit = 0.0;
  double settlement_true = 0.0;
  if (override_value) {
    if (pending) {
      unrealized_est_profit = R2(*override_value);
      settlement_true = unrealized_est_profit;
    } else if (!in_progress) {
      settlement_true = R2(*override_value);
      realized_profit = settlement_true;
    }
  } else if (pending) {
    const double est = R2(output_value_e * (1.0 - est_sell_fee_rate));
    est_sold_f = est;
    unrealized_est_profit = settle(est);
    settlement_true = unrealized_est_profit;
  } else if (!in_progress) {
    settlement_true = settle(output_sold_f.value_or(0.0));
    realized_profit = settlement_true;
  }

  const double roi_true = cost_b > 0 ? round_to(settlement_true / cost_b, 6) : 0.0;
  const double roi_excel_raw = cost_b > 0 ? round_to(settlement_excel_raw / cost_b, 6) : 0.0;
  const double markup_cb = value_c > 0 && cost_b > 0 ? R2(value_c - cost_b) : 0.0;

  std::array<Json, kWrittenCount> written;
  written[kSelfRatio] = self_ratio;
  written[kCostB] = R2(cost_b);
  written[kValueC] = R2(value_c);
  written[kOutputValueE] = R2(output_value_e);
  written[kOutputSoldF] = output_sold_f ? Json(R2(*output_sold_f)) : Json(nullptr);
  written[kFeeRate] = round_to(fee_rate, 4);
  written[kFurnaceFeeG] = R2(manual_g);
  written[kComputedFeeG] = computed_g;
  written[kEffectiveFeeRate] = effective_fee_rate;
  written[kIsNonStandardFee] = is_non_standard_fee;
  written[kNeedsNote] = needs_note;
  if (!keep_status) written[kSaleStatus] = std::string(status);
  written[kHitStatus] = hit_status;
  written[kMarkupCb] = markup_cb;
  written[kSettlementExcelRaw] = settlement_excel_raw;
  written[kRealizedProfit] = std::move(realized_profit);
  written[kEstSoldF] = std::move(est_sold_f);
  written[kUnrealizedEstProfit] = unrealized_est_profit;
  written[kSettlementTrue] = settlement_true;
  written[kRoiTrue] = roi_true;
  written[kRoiExcelRaw] = roi_excel_raw;

  // Members the record already has keep their place; the others follow in the written order.
  // In-place writes go first because appending may move the members.
  for (int k = 0; k < kWrittenCount; ++k) {
    if (k == kSaleStatus && keep_status) continue;  // kept as stored, so it is present
    if (slot[k] >= 0) members[slot[k]].second = std::move(written[k]);
  }
  for (int k = 0; k < kWrittenCount; ++k) {
    if (slot[k] < 0) members.emplace_back(std::string(kKeyNames[k]), std::move(written[k]));
  }
  return row;
}

}  // namespace calc
