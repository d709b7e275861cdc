/*
 * Computes the derived figures of a ledger record: sale and hit status, fee, settlement, profit
 * and returns. A JSON row and a stored database row are both read into the same normalised inputs,
 * and one function holds all the arithmetic, so the two sources share every formula. Results leave
 * as members merged into a copy of the JSON row, as text appended to a JSON string, or as the
 * typed fields that a summary adds up. The Key numbering ties the parts together, so it has to
 * follow METRIC_KEYS.
 */
#include "ledger_backend/calc/metrics.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"

namespace calc {

using common::Json;
using common::round_to;

namespace {

// The written keys first (METRIC_KEYS order), then the keys only read.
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
  // Splits the numbering: keys below it are computed and written, keys from it on are only read.
  // kMode takes the same number so that the numbering goes on without a gap.
  kWrittenCount,
  kMode = kWrittenCount,
  kOutputNameD,
  kFeeMode,
  kExtraAdjust,
  kOverride,
  kNote,
  kKeyCount
};
// Checks the count only; a wrong order would compile and write figures under the wrong names.
static_assert(kWrittenCount == METRIC_KEYS.size());

// Must follow the order of the enum from kMode on, as key_name finds a name by its distance from
// kWrittenCount.
constexpr std::array<std::string_view, kKeyCount - kWrittenCount> kReadOnlyKeyNames = {
    "mode", "output_name_d", "fee_mode", "extra_adjust", "manual_settlement_override", "note"};

constexpr std::string_view key_name(int k) {
  return k < kWrittenCount ? METRIC_KEYS[static_cast<std::size_t>(k)]
                           : kReadOnlyKeyNames[static_cast<std::size_t>(k - kWrittenCount)];
}

// Every key name must be shorter than this, because the buckets are filled by name length without
// a bounds check.
constexpr std::size_t kMaxKeyLength = 32;

// A ledger row has ~35 members and every one is classified once, so candidates are bucketed by
// length: most members are then rejected by the bucket alone.
int classify(std::string_view key) {
  // Built on the first call and then shared. It holds key numbers in one byte each, enough while
  // there are fewer than 256 keys.
  static const auto buckets = [] {
    std::array<std::vector<std::uint8_t>, kMaxKeyLength> b;
    for (int i = 0; i < kKeyCount; ++i) b[key_name(i).size()].push_back(static_cast<std::uint8_t>(i));
    return b;
  }();
  // Guards the bucket lookup, since member names come from the record and may have any length.
  if (key.size() >= kMaxKeyLength) return -1;
  for (std::uint8_t i : buckets[key.size()]) {
    if (key_name(i) == key) return i;
  }
  return -1;
}

// False for the bytes of non-ASCII characters whether char is signed or not, so text that begins
// or ends with one goes to the full strip.
bool is_ascii_graphic(char c) { return c > ' ' && c < '\x7f'; }

// The trimmed form of a free-text field's text; `storage` holds the copy when trimming changes
// anything.
std::string_view trimmed(std::string_view text, std::string& storage) {
  // Most texts start and end with a visible ASCII character and so have nothing to trim.
  if (is_ascii_graphic(text.front()) && is_ascii_graphic(text.back())) return text;
  storage = common::strip(text);
  return storage;
}

[[noreturn]] void throw_not_text(int k) {
  throw common::LedgerError("record key " + std::string(key_name(k)) + " is not text");
}

// Yields nothing for a value that does not read as a finite number; the caller decides whether
// that means a default or stays absent.
std::optional<double> opt_float(const Json& val) { return common::read_number(val, {.finite_only = true}); }

// The counterpart for stored values, with the same finite-only rule. Types without a case, null
// among them, read as absent.
std::optional<double> opt_float(const db::StoredValue& val) {
  switch (val.type) {
    case db::StoredValue::Type::Integer:
      return static_cast<double>(val.integer);
    case db::StoredValue::Type::Real:
      if (!std::isfinite(val.real)) return std::nullopt;
      return val.real;
    case db::StoredValue::Type::Text:
      return common::read_number_text(val.bytes, {.finite_only = true});
    default:
      return std::nullopt;
  }
}

enum class ModeKind { Sell, Self, Other };

// `text` is the stored mode when it is a text, else empty (a true non-text mode is "other").
ModeKind mode_kind(bool truthy, bool is_text, std::string_view text) {
  // A missing or empty mode counts as a sale. The match is exact, so "Sell" would be Other.
  if (!truthy) return ModeKind::Sell;
  if (is_text) {
    if (text == "sell") return ModeKind::Sell;
    if (text == "self") return ModeKind::Self;
  }
  return ModeKind::Other;
}

// What the computation reads of a record, normalised as the metrics' data model says.
struct MetricInputs {
  ModeKind mode = ModeKind::Sell;
  double self_ratio = 0.0;  // clamped
  double cost_b = 0.0;
  double value_c = 0.0;
  std::string_view output_name;  // trimmed
  double output_value_e = 0.0;
  // Stays optional because absent means not sold yet, while a stored 0 means sold for nothing; the
  // derived status depends on the difference.
  std::optional<double> output_sold_f;
  // In percent, so 10.0 is ten per cent.
  double fee_rate = 10.0;
  bool rate_mode = true;
  // Serves as the fee only when rate_mode is false, but is written back in either case.
  double manual_g = 0.0;
  double extra_adjust = 0.0;
  // A stored 0 is a real override that forces the settlement to zero; only an absent value leaves
  // the formula in charge.
  std::optional<double> override_value;
  bool note_empty = true;
  bool keep_status = false;
  std::string_view stored_status;  // the kept status when it is text, else ""
  std::string name_storage;        // a trimmed copy of output_name_d when trimming changed it
};

// A ratio of 1.5 becomes 1.0 and -0.2 becomes 0.0, so the others' share 1 - ratio never turns
// negative.
double clamp_ratio(double ratio) { return std::max(0.0, std::min(1.0, ratio)); }

// Reads the inputs from `fields` (the record's value of each key, nullptr when absent, which reads
// as null). Every input is read before anything else happens, in the order of the data model.
MetricInputs inputs_from_json(const std::array<const Json*, kKeyCount>& fields) {
  static const Json kAbsent;
  // Lets the code below treat an absent key and a null alike, without testing pointers.
  auto field = [&](int k) -> const Json& { return fields[k] != nullptr ? *fields[k] : kAbsent; };
  MetricInputs in;
  const Json& mode = field(kMode);
  in.mode = mode_kind(common::is_truthy(mode), mode.is_string(),
                      mode.is_string() ? std::string_view(mode.get_ref<const std::string&>()) : std::string_view());
  in.self_ratio = clamp_ratio(opt_float(field(kSelfRatio)).value_or(0.0));
  in.cost_b = opt_float(field(kCostB)).value_or(0.0);
  in.value_c = opt_float(field(kValueC)).value_or(0.0);
  const Json& name = field(kOutputNameD);
  if (common::is_truthy(name)) {
    if (!name.is_string()) throw_not_text(kOutputNameD);
    // trimmed looks at the first and last character, so it needs a non-empty text; the truth test
    // above is what keeps an empty one out.
    in.output_name = trimmed(name.get_ref<const std::string&>(), in.name_storage);
  }
  in.output_value_e = opt_float(field(kOutputValueE)).value_or(0.0);
  in.output_sold_f = opt_float(field(kOutputSoldF));
  // The default replaces only an absent or unreadable rate; a stored 0 stays 0.
  in.fee_rate = opt_float(field(kFeeRate)).value_or(10.0);
  const Json& fee_mode = field(kFeeMode);
  // A missing fee mode means the rate applies. Any other true value than the text "rate" selects
  // the manual fee.
  in.rate_mode = !common::is_truthy(fee_mode) ||
                 (fee_mode.is_string() && fee_mode.get_ref<const std::string&>() == "rate");
  in.manual_g = opt_float(field(kFurnaceFeeG)).value_or(0.0);
  in.extra_adjust = opt_float(field(kExtraAdjust)).value_or(0.0);
  in.override_value = opt_float(field(kOverride));
  const Json& note = field(kNote);
  if (common::is_truthy(note)) {
    if (!note.is_string()) throw_not_text(kNote);
    std::string storage;
    // A note made only of white space counts as empty.
    in.note_empty = trimmed(note.get_ref<const std::string&>(), storage).empty();
  }
  const Json& status = field(kSaleStatus);
  in.keep_status = common::is_truthy(status);
  // A kept status that is not text leaves stored_status empty, which compute then classes as
  // settled.
  if (in.keep_status && status.is_string()) in.stored_status = status.get_ref<const std::string&>();
  return in;
}

// Must mirror inputs_from_json rule for rule, defaults included, or the same record would give
// different figures depending on where it was read from.
MetricInputs inputs_from_row(const db::RecordRow& row) {
  using db::RecordField;
  MetricInputs in;
  const db::StoredValue& mode = row[RecordField::Mode];
  in.mode = mode_kind(mode.truthy(), mode.is_text(), mode.bytes);
  in.self_ratio = clamp_ratio(opt_float(row[RecordField::SelfRatio]).value_or(0.0));
  in.cost_b = opt_float(row[RecordField::CostB]).value_or(0.0);
  in.value_c = opt_float(row[RecordField::ValueC]).value_or(0.0);
  const db::StoredValue& name = row[RecordField::OutputNameD];
  if (name.truthy()) {
    if (!name.is_text()) throw_not_text(kOutputNameD);
    in.output_name = trimmed(name.bytes, in.name_storage);
  }
  in.output_value_e = opt_float(row[RecordField::OutputValueE]).value_or(0.0);
  in.output_sold_f = opt_float(row[RecordField::OutputSoldF]);
  in.fee_rate = opt_float(row[RecordField::FeeRate]).value_or(10.0);
  const db::StoredValue& fee_mode = row[RecordField::FeeMode];
  in.rate_mode = !fee_mode.truthy() || (fee_mode.is_text() && fee_mode.bytes == "rate");
  in.manual_g = opt_float(row[RecordField::FurnaceFeeG]).value_or(0.0);
  in.extra_adjust = opt_float(row[RecordField::ExtraAdjust]).value_or(0.0);
  in.override_value = opt_float(row[RecordField::ManualSettlementOverride]);
  const db::StoredValue& note = row[RecordField::Note];
  if (note.truthy()) {
    if (!note.is_text()) throw_not_text(kNote);
    std::string storage;
    in.note_empty = trimmed(note.bytes, storage).empty();
  }
  const db::StoredValue& status = row[RecordField::SaleStatus];
  in.keep_status = status.truthy();
  if (in.keep_status && status.is_text()) in.stored_status = status.bytes;
  return in;
}

// The two rates use different units: est_sell_fee_rate is a fraction (0.05 for five per cent),
// while fee_rate is in percent. Amounts are used unrounded except the fee and the estimate, which
// are rounded before they enter the settlement.
RecordMetrics compute(const MetricInputs& in, double est_sell_fee_rate) {
  auto R2 = [](double x) { return round_to(x, 2); };
  const double self_ratio = in.self_ratio;
  const double cost_b = in.cost_b;
  const double value_c = in.value_c;
  const double output_value_e = in.output_value_e;
  const std::optional<double>& output_sold_f = in.output_sold_f;

  RecordMetrics m;
  // A stored status is kept exactly as it is; only a missing one is derived.
  std::string_view status;
  if (in.keep_status) {
    m.sale_status_kept = true;
    status = in.stored_status;
  } else if (output_value_e > 0 && !output_sold_f) {
    // Something of value was produced but no sale amount is recorded. A recorded amount of 0 makes
    // the record settled.
    status = "pending_sale";
  } else {
    status = "settled";
  }
  if (!in.keep_status) m.derived_sale_status = status;
  const bool in_progress = status == "in_progress";
  const bool pending = status == "pending_sale";
  // Any kept status other than the two named ones counts as settled.
  m.sale_class = in_progress ? SaleClass::InProgress : pending ? SaleClass::Pending : SaleClass::Settled;

  if (in_progress) {
    m.hit_status = "进行中";
  } else if ((in.output_name.empty() || in.output_name == "/") && output_value_e == 0) {
    // No output name, or "/", together with no output value. Tested before the value comparison,
    // which would otherwise call such a record a failure.
    m.hit_status = "特殊/倒货";
  } else if (value_c > 0) {
    // The comparison is strict: an output worth exactly as much as the input is "炸炉".
    m.hit_status = output_value_e > value_c ? "出货" : "炸炉";
  } else {
    // Without an input value the money decides: the sale amount if there is one, even 0, otherwise
    // the output value, against the cost.
    const double compare_val = output_sold_f ? *output_sold_f : output_value_e;
    m.hit_status = compare_val > cost_b ? "出货" : "炸炉";
  }
  const bool hit = m.hit_status == "出货";
  m.outcome = hit ? Outcome::Hit : m.hit_status == "炸炉" ? Outcome::Boom : Outcome::Neither;
  const bool full_self = self_ratio >= 1.0 || in.mode == ModeKind::Self;
  // No rate fee is due on a miss or when nobody else holds a share.
  const bool rate_fee_applies = in.rate_mode && hit && !full_self;

  double computed_g = 0.0;
  if (!in.rate_mode) {
    // A manual fee is charged whatever the outcome and the share.
    computed_g = R2(in.manual_g);
  } else if (rate_fee_applies) {
    // Charged on the other participants' share of the output value; the evaluation order is
    // part of the result (it decides the last bits, and so the cent at a half).
    computed_g = R2(((1.0 - self_ratio) * output_value_e) * (in.fee_rate / 100.0));
  }

  double effective_fee_rate = 0.0;
  if (output_value_e > 0 && computed_g > 0) {
    const double other_share_e = (1.0 - self_ratio) * output_value_e;
    // Falls back to the whole output value when the others' share is practically nothing, as with
    // a manual fee on a ratio of 1. Otherwise a manual fee of 30 on a value of 500 with ratio 0.4
    // gives 30 / 300, or 10 per cent.
    const double fee_base = other_share_e > 0.000001 ? other_share_e : output_value_e;
    effective_fee_rate = fee_base > 0 ? R2((computed_g / fee_base) * 100.0) : 0.0;
  } else if (rate_fee_applies) {
    // Reached when the fee came out as 0, for example a hit judged by its sale amount with no
    // output value. Showing the agreed rate keeps such a record at 10 from being flagged as
    // non-standard just below.
    effective_fee_rate = R2(in.fee_rate);
  }

  // Half a point away already counts: 9.5 and 10.5 are flagged, 9.6 is not. Only hits in plain
  // sales without any self share are considered.
  const bool is_non_standard_fee = hit && std::fabs(effective_fee_rate - 10.0) >= 0.5 &&
                                   in.mode == ModeKind::Sell && self_ratio == 0.0;
  const bool needs_note =
      (is_non_standard_fee || in.mode != ModeKind::Sell || std::fabs(in.extra_adjust) > 0.001) && in.note_empty;

  // The workbook's settlement column for an amount x received for the output.
  auto settle = [&](double x) {
    // Step by step in this order: the order decides the last bits, and so the cent at a half.
    double s = (1.0 - self_ratio) * (value_c - output_value_e);
    // With no self share or adjustment, value_c 1000, output value 1500, x 1425, cost 900 and fee
    // 150, the steps give -500, 925, 25 and 175.
    s += x;
    s -= cost_b;
    s += computed_g;  // the workbook adds the fee back
    s += in.extra_adjust;
    return R2(s);
  };

  const std::optional<double>& override_value = in.override_value;
  // Filled for every sale class, in progress included; an unsold output enters with an amount of
  // 0.
  m.settlement_excel_raw = override_value ? R2(*override_value) : settle(output_sold_f.value_or(0.0));

  if (override_value) {
    // The override replaces the result, but the status still decides whether it counts as
    // estimated or as realized. A record in progress gets neither and shows the override only in
    // the raw settlement.
    if (pending) {
      m.unrealized_est_profit = R2(*override_value);
      m.settlement_true = m.unrealized_est_profit;
    } else if (!in_progress) {
      m.settlement_true = R2(*override_value);
      m.realized_profit = m.settlement_true;
    }
  } else if (pending) {
    // An output value of 1500 at a fee fraction of 0.05 gives an estimate of 1425. It is rounded
    // first, so the settlement uses the same amount that is written out.
    const double est = R2(output_value_e * (1.0 - est_sell_fee_rate));
    m.est_sold_f = est;
    m.unrealized_est_profit = settle(est);
    m.settlement_true = m.unrealized_est_profit;
  } else if (!in_progress) {
    // Reached with no sale amount too, for example under a kept status, and then counts it as 0.
    m.settlement_true = settle(output_sold_f.value_or(0.0));
    m.realized_profit = m.settlement_true;
  }

  // Divides the rounded settlement by the unrounded cost. Without a positive cost the return is 0,
  // not an error.
  m.roi_true = cost_b > 0 ? round_to(m.settlement_true / cost_b, 6) : 0.0;
  m.roi_excel_raw = cost_b > 0 ? round_to(m.settlement_excel_raw / cost_b, 6) : 0.0;
  // Uses the same condition under which the analytics report counts a record in a recipe's average
  // markup.
  m.markup_cb = value_c > 0 && cost_b > 0 ? R2(value_c - cost_b) : 0.0;

  m.self_ratio = self_ratio;
  // The inputs are rounded only here, after all arithmetic, so that rounding them cannot shift a
  // settlement by a cent.
  m.cost_b = R2(cost_b);
  m.value_c = R2(value_c);
  m.output_value_e = R2(output_value_e);
  // Left unset when there was no sale amount, which is written as null and not as 0.
  if (output_sold_f) m.output_sold_f = R2(*output_sold_f);
  m.fee_rate = round_to(in.fee_rate, 4);
  m.furnace_fee_g = R2(in.manual_g);
  m.computed_fee_g = computed_g;
  m.effective_fee_rate = effective_fee_rate;
  m.is_non_standard_fee = is_non_standard_fee;
  m.needs_note = needs_note;
  return m;
}

Json opt_json(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

// The value of metric k as compute_record_metrics writes it; the kept status is not written.
Json metric_json(const RecordMetrics& m, int k) {
  switch (k) {
    case kSelfRatio: return m.self_ratio;
    case kCostB: return m.cost_b;
    case kValueC: return m.value_c;
    case kOutputValueE: return m.output_value_e;
    case kOutputSoldF: return opt_json(m.output_sold_f);
    case kFeeRate: return m.fee_rate;
    case kFurnaceFeeG: return m.furnace_fee_g;
    case kComputedFeeG: return m.computed_fee_g;
    case kEffectiveFeeRate: return m.effective_fee_rate;
    case kIsNonStandardFee: return m.is_non_standard_fee;
    case kNeedsNote: return m.needs_note;
    case kSaleStatus: return std::string(m.derived_sale_status);
    case kHitStatus: return std::string(m.hit_status);
    case kMarkupCb: return m.markup_cb;
    case kSettlementExcelRaw: return m.settlement_excel_raw;
    case kRealizedProfit: return opt_json(m.realized_profit);
    case kEstSoldF: return opt_json(m.est_sold_f);
    case kUnrealizedEstProfit: return m.unrealized_est_profit;
    case kSettlementTrue: return m.settlement_true;
    case kRoiTrue: return m.roi_true;
    case kRoiExcelRaw: return m.roi_excel_raw;
  }
  return nullptr;
}

void append_opt(std::string& out, const std::optional<double>& v) {
  if (v) {
    common::append_json_float(out, *v);
  } else {
    out += "null";
  }
}

}  // namespace

int metric_index(std::string_view key) {
  const int k = classify(key);
  // classify also recognises the keys that are only read; they have no metric and give -1, like an
  // unknown key.
  return k < kWrittenCount ? k : -1;
}

SummaryFields RecordMetrics::summary_fields() const {
  SummaryFields r;
  r.cost_b = cost_b;
  r.excel_raw = settlement_excel_raw;
  r.fee_g = computed_fee_g;
  r.non_standard_fee = is_non_standard_fee;
  r.needs_note = needs_note;
  r.outcome = outcome;
  r.sale_class = sale_class;
  // Cost, fee and raw settlement are passed on for every class, while value and profit depend on
  // it. A record in progress adds no profit of either kind, so money not yet decided stays out of
  // the sums.
  switch (sale_class) {
    case SaleClass::InProgress:
      break;
    case SaleClass::Pending:
      r.value_e = output_value_e;
      r.unrealized = unrealized_est_profit;
      break;
    case SaleClass::Settled:
      // A null (or zero) realized profit adds nothing, as the summary reads it.
      r.realized = realized_profit && *realized_profit != 0.0 ? *realized_profit : 0.0;
      break;
  }
  return r;
}

double _to_float(const Json& val, double default_value) { return opt_float(val).value_or(default_value); }

double _to_float(const db::StoredValue& val, double default_value) { return opt_float(val).value_or(default_value); }

Json _to_opt_float(const Json& val) { return opt_json(opt_float(val)); }

Json compute_record_metrics(const Json& source_row, double est_sell_fee_rate) {
  const detail::Members& source = detail::members_of(source_row);
  Json row = Json::object();
  detail::Members& members = detail::members_of(row);
  // Reserved up front so that appending the metric keys never moves the copied members again
  // (moving them would copy every key: the keys of an object are const).
  members.reserve(source.size() + kWrittenCount);
  for (const auto& member : source) members.push_back(member);

  // For each key, its position in the members, or -1 when the record lacks it. The two write loops
  // use it to tell replacing from appending.
  std::array<std::ptrdiff_t, kKeyCount> slot;
  slot.fill(-1);
  std::array<const Json*, kKeyCount> fields{};
  for (std::size_t j = 0; j < members.size(); ++j) {
    const int k = classify(members[j].first);
    if (k >= 0) {
      slot[k] = static_cast<std::ptrdiff_t>(j);
      fields[k] = &members[j].second;
    }
  }
  // Must run before any member is overwritten, because the inputs include views into the members'
  // texts.
  const RecordMetrics m = compute(inputs_from_json(fields), est_sell_fee_rate);

  // Members the record already has keep their place; the others follow in the written order.
  for (int k = 0; k < kWrittenCount; ++k) {
    if (k == kSaleStatus && m.sale_status_kept) continue;  // kept as stored, so it is present
    // Every position is used up here before the next loop appends anything, so existing keys keep
    // both their name and their place.
    if (slot[k] >= 0) members[static_cast<std::size_t>(slot[k])].second = metric_json(m, k);
  }
  for (int k = 0; k < kWrittenCount; ++k) {
    if (slot[k] < 0) members.emplace_back(std::string(key_name(k)), metric_json(m, k));
  }
  return row;
}

RecordMetrics compute_row_metrics(const db::RecordRow& row, double est_sell_fee_rate) {
  return compute(inputs_from_row(row), est_sell_fee_rate);
}

// index is expected to come from metric_index. Any other number appends nothing, which would leave
// a member without a value in the output.
void append_metric_json(std::string& out, const RecordMetrics& m, std::size_t index,
                        const db::StoredValue& stored_status) {
  switch (static_cast<int>(index)) {
    case kSelfRatio: return common::append_json_float(out, m.self_ratio);
    case kCostB: return common::append_json_float(out, m.cost_b);
    case kValueC: return common::append_json_float(out, m.value_c);
    case kOutputValueE: return common::append_json_float(out, m.output_value_e);
    case kOutputSoldF: return append_opt(out, m.output_sold_f);
    case kFeeRate: return common::append_json_float(out, m.fee_rate);
    case kFurnaceFeeG: return common::append_json_float(out, m.furnace_fee_g);
    case kComputedFeeG: return common::append_json_float(out, m.computed_fee_g);
    case kEffectiveFeeRate: return common::append_json_float(out, m.effective_fee_rate);
    case kIsNonStandardFee: out += m.is_non_standard_fee ? "true" : "false"; return;
    case kNeedsNote: out += m.needs_note ? "true" : "false"; return;
    case kSaleStatus:
      // metrics hold only the fact that a status was kept, not its value, so the caller has to
      // pass the status of the same row.
      if (m.sale_status_kept) return db::append_json_value(out, stored_status);
      return common::append_json_string(out, m.derived_sale_status);
    case kHitStatus: return common::append_json_string(out, m.hit_status);
    case kMarkupCb: return common::append_json_float(out, m.markup_cb);
    case kSettlementExcelRaw: return common::append_json_float(out, m.settlement_excel_raw);
    case kRealizedProfit: return append_opt(out, m.realized_profit);
    case kEstSoldF: return append_opt(out, m.est_sold_f);
    case kUnrealizedEstProfit: return common::append_json_float(out, m.unrealized_est_profit);
    case kSettlementTrue: return common::append_json_float(out, m.settlement_true);
    case kRoiTrue: return common::append_json_float(out, m.roi_true);
    case kRoiExcelRaw: return common::append_json_float(out, m.roi_excel_raw);
  }
}

}  // namespace calc
