/*
 * Answers the list, summary, analytics and CSV queries from a ledger connection and returns each
 * as a status and a body text. Control enters at the four functions at the end: each scans the
 * records through each_report_record, which turns a row into a JSON object and lets
 * compute_record_metrics add the derived members. Filters, summaries, groupings and CSV lines then
 * read those members by key, so the metrics must come first. The analytics answer also needs the
 * recipe ranking before build_analytics can embed it. Member order is part of every result,
 * because the objects are dumped in the order they were filled.
 */
#pragma once
// The read paths of the records API as they were before typed rows: every record became an
// ordered object, metrics were written onto it by key, and the answers were built as objects and
// dumped. Kept here, verbatim where it computes, as the reference the typed paths must match byte
// for byte (see typed_rows_equivalence_test.cpp). Not used by the engine.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ledger_backend/calc/analytics.h"
#include "ledger_backend/calc/record_fields.h"
#include "ledger_backend/calc/summary.h"
#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/json.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/recipe_engine/catalog.h"
#include "ledger_backend/recipe_engine/classify.h"
#include "ledger_backend/recipe_engine/outputs.h"
#include "ledger_backend/recipe_engine/recipe_filter.h"
#include "ledger_backend/server/api_error.h"
#include "ledger_backend/records/csv.h"
#include "ledger_backend/records/enrich.h"
#include "ledger_backend/records/filters.h"
#include "ledger_backend/records/list.h"
#include "ledger_backend/records/reports.h"
#include "ledger_backend/records/settings.h"
#include "ledger_backend/records/values.h"
#include "ledger_backend/server/handlers/records/records_query.h"

namespace reference_reports {

// ---- calc::compute_record_metrics as it was ------------------------------------------------
namespace metrics_v0 {
using common::Json;
using common::round_to;
namespace detail = calc::detail;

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
  // Serves both as the number of written keys, 21, and as the value of the first key that is only
  // read. A new written key must go above it, or it gets no place in the `written` array.
  kWrittenCount,
  kMode = kWrittenCount,
  kOutputNameD,
  kFeeMode,
  kExtraAdjust,
  kOverride,
  kNote,
  kKeyCount
};

// Must follow the enum position by position. A list that is too short still compiles and leaves
// empty names at the end, so a forgotten entry would shift names onto wrong keys unnoticed.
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

// Exclusive bound on the length of a key name, since the buckets are indexed by length from 0 to
// 31. The longest name here has 26 characters; one of 32 or more would write past the bucket
// array.
constexpr std::size_t kMaxKeyLength = 32;

// A ledger row has ~35 members and every one is classified once, so candidates are bucketed by
// length: most members are then rejected by the bucket alone.
int classify(std::string_view key) {
  // Built on the first call and shared afterwards; initialisation of a function-local static is
  // thread-safe.
  static const auto buckets = [] {
    std::array<std::vector<std::uint8_t>, kMaxKeyLength> b;
    for (std::size_t i = 0; i < kKeyNames.size(); ++i) {
      b[kKeyNames[i].size()].push_back(static_cast<std::uint8_t>(i));
    }
    return b;
  }();
  if (key.size() >= kMaxKeyLength) return -1;
  // Names of equal length share a bucket and still need a full comparison: fee_rate, fee_mode and
  // roi_true all sit in bucket 8.
  for (std::uint8_t i : buckets[key.size()]) {
    if (kKeyNames[i] == key) return i;
  }
  return -1;
}

// Bytes of multi-byte UTF-8 characters give false whether char is signed or not: they are either
// negative or above 0x7f. Text that starts or ends with such a character therefore takes the
// slower path through strip.
bool is_ascii_graphic(char c) { return c > ' ' && c < '\x7f'; }

// The trimmed text of a free-text field; a missing or false-like value is "". `storage` holds the
// trimmed copy when trimming changes anything.
std::string_view trimmed_text(const Json& value, std::string_view key, std::string& storage) {
  // This test comes before the type check, so a false-like value of another type reads as empty
  // instead of throwing. The calls of front() and back() below also depend on it to keep an empty
  // text out.
  if (!detail::truthy(value)) return {};
  if (!value.is_string()) {
    throw common::LedgerError("record key " + std::string(key) + " is not text");
  }
  const std::string& text = value.get_ref<const std::string&>();
  // Most texts start and end with a visible ASCII character and so have nothing to trim.
  if (is_ascii_graphic(text.front()) && is_ascii_graphic(text.back())) return text;
  // The copy lives in the caller's `storage`, because a view of the temporary that strip returns
  // would dangle. The result is valid as long as both `value` and `storage` are.
  storage = common::strip(text);
  return storage;
}

std::optional<double> opt_float(const Json& val) { return common::read_number(val, {.finite_only = true}); }

// Keeps "no amount" apart from 0: an unsold output stays null in the record.
Json opt_json(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

// Other takes every mode that is set but is neither "sell" nor "self", such as co_invest,
// including values that are not text.
enum class ModeKind { Sell, Self, Other };

}  // namespace

// The default stands in only where no number can be read; a stored 0 stays 0.
double _to_float(const Json& val, double default_value = 0.0) {
  return opt_float(val).value_or(default_value);
}

Json _to_opt_float(const Json& val) { return opt_json(opt_float(val)); }

// Works on a copy of the row: it finds the known members in one pass, reads all inputs, computes,
// and writes the results back by slot. The two rates differ in scale: est_sell_fee_rate is a
// fraction used as 1 - rate, while the record's fee_rate is a percentage divided by 100.
Json compute_record_metrics(const Json& source_row, double est_sell_fee_rate) {
  const detail::Members& source = detail::members_of(source_row);
  Json row = Json::object();
  detail::Members& members = detail::members_of(row);
  // Reserved up front so that appending the metric keys never moves the copied members again
  // (moving them would copy every key: the keys of an object are const).
  members.reserve(source.size() + kWrittenCount);
  for (const auto& member : source) members.push_back(member);

  // Holds the position of each known key among the members, or -1 when the record lacks it. If a
  // key occurs twice, the later member is the one read and overwritten.
  std::array<std::ptrdiff_t, kKeyCount> slot;
  slot.fill(-1);
  for (std::size_t j = 0; j < members.size(); ++j) {
    const int k = classify(members[j].first);
    if (k >= 0) slot[k] = static_cast<std::ptrdiff_t>(j);
  }
  // Absent members read as null, so missing and null inputs behave alike in the calculation.
  static const Json kAbsent;
  auto field = [&](int k) -> const Json& {
    return slot[k] >= 0 ? members[slot[k]].second : kAbsent;
  };
  auto R2 = [](double x) { return round_to(x, 2); };

  // Every input is read before anything is written back onto the copy.
  const Json& mode_value = field(kMode);
  // A missing or false-like mode counts as a sale, which matters for the non-standard fee and the
  // note rule below.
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
  // Clamps the share to 0 to 1: a stored 1.5 becomes 1 and text that is no number becomes 0. The
  // clamped value is also what gets written back.
  const double self_ratio = std::max(0.0, std::min(1.0, _to_float(field(kSelfRatio), 0.0)));
  const double cost_b = _to_float(field(kCostB));
  const double value_c = _to_float(field(kValueC));
  std::string trim_storage;
  const std::string_view output_name =
      trimmed_text(field(kOutputNameD), kKeyNames[kOutputNameD], trim_storage);
  const double output_value_e = _to_float(field(kOutputValueE));
  const std::optional<double> output_sold_f = opt_float(field(kOutputSoldF));
  // The percentage is 10 only when none can be read; a stored 0 means that no fee is charged.
  const double fee_rate = _to_float(field(kFeeRate), 10.0);
  const Json& fee_mode_value = field(kFeeMode);
  // A missing fee mode counts as "rate". Any other value, "flat" just as much as "manual", uses
  // the entered fee amount.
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
  // Stays empty when the stored status is set but is not text. Such a record is neither pending
  // nor in progress, so its profit is counted as realized, while the stored value itself is kept.
  std::string_view status;
  if (keep_status) {
    if (stored_status.is_string()) status = stored_status.get_ref<const std::string&>();
  } else if (output_value_e > 0 && !output_sold_f) {
    // Needs a positive output value and no sale price at all. A stored price of 0 is a price, so
    // such a record becomes settled.
    status = "pending_sale";
  } else {
    status = "settled";
  }
  const bool in_progress = status == "in_progress";
  const bool pending = status == "pending_sale";

  // The order of the tests matters: an unfinished furnace is never judged, and a record without
  // output name and output value is set apart before its amounts are compared.
  const char* hit_status;
  if (in_progress) {
    hit_status = "进行中";
  } else if ((output_name.empty() || output_name == "/") && output_value_e == 0) {
    hit_status = "特殊/倒货";
  } else if (value_c > 0) {
    // The comparison is strict, so an output worth exactly the material value is not a hit.
    hit_status = output_value_e > value_c ? "出货" : "炸炉";
  } else {
    // Without a material value the result is measured against cost, and the sale price takes
    // precedence over the output value. With cost 100, output value 150 and sale price 90 this is
    // no hit, because 90 is not above 100.
    const double compare_val = output_sold_f ? *output_sold_f : output_value_e;
    hit_status = compare_val > cost_b ? "出货" : "炸炉";
  }
  // Compared through string_view because hit_status is a plain char pointer, and == on pointers
  // would compare addresses.
  const bool hit = std::string_view(hit_status) == "出货";
  // When the output belongs wholly to oneself there is no other participant to charge, so the
  // rate-based fee does not apply.
  const bool full_self = self_ratio >= 1.0 || mode == ModeKind::Self;
  const bool rate_fee_applies = rate_mode && hit && !full_self;

  // An entered fee counts whether or not the furnace was a hit; a rate-based fee needs one. With
  // share 0.5, output value 80 and rate 7.5 the fee is 0.5 * 80 * 0.075 = 3.
  double computed_g = 0.0;
  if (!rate_mode) {
    computed_g = R2(manual_g);
  } else if (rate_fee_applies) {
    // Charged on the other participants' share of the output value; the evaluation order is
    // part of the result (it decides the last bits, and so the cent at a half).
    computed_g = R2(((1.0 - self_ratio) * output_value_e) * (fee_rate / 100.0));
  }

  // Derived back from the rounded fee, so an entered amount also gets a percentage: a fee of 12 on
  // an output of 150 is 8, and with a share of 0.5 it is 12 / 75, that is 16.
  double effective_fee_rate = 0.0;
  if (output_value_e > 0 && computed_g > 0) {
    const double other_share_e = (1.0 - self_ratio) * output_value_e;
    // With a share of 1 the others' part is 0 and cannot be divided by, so an entered fee is then
    // related to the whole output value.
    const double fee_base = other_share_e > 0.000001 ? other_share_e : output_value_e;
    effective_fee_rate = fee_base > 0 ? R2((computed_g / fee_base) * 100.0) : 0.0;
  } else if (rate_fee_applies) {
    // Reached when a rate applies but no positive fee came out, for instance when a hit rests on
    // the sale price and the output value is 0. The nominal rate is shown then.
    effective_fee_rate = R2(fee_rate);
  }

  // Deviations below half a point are tolerated: 10.49 still counts as standard, 7.5 does not.
  // Shared records and modes other than a sale are left out.
  const bool is_non_standard_fee = hit && std::fabs(effective_fee_rate - 10.0) >= 0.5 &&
                                   mode == ModeKind::Sell && self_ratio == 0.0;
  // Asks for a note when something unusual has none: a non-standard fee, a mode other than a sale,
  // or an adjustment larger than 0.001 either way. An adjustment of exactly 0.001 is not enough.
  const bool needs_note =
      (is_non_standard_fee || mode != ModeKind::Sell || std::fabs(extra_adjust) > 0.001) &&
      note_empty;

  // The workbook's settlement column for an amount x received for the output.
  auto settle = [&](double x) {
    // Step by step in this order: the order decides the last bits, and so the cent at a half.
    double s = (1.0 - self_ratio) * (value_c - output_value_e);
    // With cost 100, value 120, output 150, fee 15, no share and no adjustment, receiving x = 140
    // takes s through -30, 110, 10 and 25. Rounding happens once, at the end.
    s += x;
    s -= cost_b;
    s += computed_g;  // the workbook adds the fee back
    s += extra_adjust;
    return R2(s);
  };

  // Ignores the sale status: an output not yet sold counts as 0 received. The same record without
  // its sale price gives -30 + 0 - 100 + 15 = -115 here, while settlement_true uses an estimate
  // for a pending sale.
  const double settlement_excel_raw =
      override_value ? R2(*override_value) : settle(output_sold_f.value_or(0.0));

  // These two start as null because null and 0 differ in the answer: null means that there is no
  // such amount for this record. An in-progress record keeps all four starting values, even when
  // it has an override.
  Json realized_profit = nullptr;
  Json est_sold_f = nullptr;
  double unrealized_est_profit = 0.0;
  double settlement_true = 0.0;
  // An override replaces the calculated settlement, and the status decides whether it lands in
  // unrealized or realized profit. No estimated sale price is given then, since none entered the
  // figure.
  if (override_value) {
    if (pending) {
      unrealized_est_profit = R2(*override_value);
      settlement_true = unrealized_est_profit;
    } else if (!in_progress) {
      settlement_true = R2(*override_value);
      realized_profit = settlement_true;
    }
  } else if (pending) {
    // The estimate is rounded before settle() uses it, so the profit agrees with the est_sold_f
    // shown. At a rate of 0.02 an output of 150 is estimated at 147.
    const double est = R2(output_value_e * (1.0 - est_sell_fee_rate));
    est_sold_f = est;
    unrealized_est_profit = settle(est);
    settlement_true = unrealized_est_profit;
  } else if (!in_progress) {
    settlement_true = settle(output_sold_f.value_or(0.0));
    realized_profit = settlement_true;
  }

  // A cost of 0 or less gives a return of 0 and avoids the division. A settlement of 25 on a cost
  // of 100 gives 0.25.
  const double roi_true = cost_b > 0 ? round_to(settlement_true / cost_b, 6) : 0.0;
  const double roi_excel_raw = cost_b > 0 ? round_to(settlement_excel_raw / cost_b, 6) : 0.0;
  // Needs both amounts to be positive, the same condition under which the averages further down
  // count a record.
  const double markup_cb = value_c > 0 && cost_b > 0 ? R2(value_c - cost_b) : 0.0;

  // Results are collected here first because field() returns references into the very members
  // about to be overwritten, and `status` may still view the stored text.
  std::array<Json, kWrittenCount> written;
  // Inputs are written back in the form the calculation used: a cost stored as text that is no
  // number appears as 0 in the record. Later readers can thus expect numbers under these keys.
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
  // Left null for a stored status; the loops below never use that entry, since a status that is
  // kept is also present. A status stored as null or empty is replaced in its place.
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


}  // namespace metrics_v0

// ---- calc::build_analytics as it was ----------------------------------------------------------
namespace analytics_v0 {
using common::Json;
using common::round_to;
using metrics_v0::_to_float;
using calc::CollectionRanking;
using calc::FieldLocator;
using calc::Outcome;
using calc::prefetch_object;
using calc::SummaryFieldReader;
using calc::SummaryFields;
using calc::SummaryFigures;
using calc::SummaryTotals;
namespace detail = calc::detail;

namespace {

using detail::TrendInput;

constexpr std::size_t kTrendSegments = 6;
constexpr std::size_t kHeatColumns = 6;
constexpr std::size_t kHeatPeriods = 5;
// Must equal the three rows times kHeatColumns of the scoped grid, because the grid's loop numbers
// its cells up to 17.
constexpr std::size_t kScopedCells = 18;

// Groups records by a name value, remembering the order of first appearance. Names are taken
// exactly as stored; a text name and a non-text value never share a group.
class Grouping {
 public:
  // Hands out group numbers densely from 0 in order of first appearance. A new name therefore gets
  // exactly the previous size(), which build_analytics relies on to know when to add a totals
  // entry.
  std::uint32_t index_of(const Json& name) {
    if (name.is_string()) {
      const std::string_view text = name.get_ref<const std::string&>();
      if (last_ != kNone && text == last_text_) return last_;  // runs of one name are common
      // The map keys are views into the names, without copies, so the records must stay alive and
      // unchanged as long as the grouping is used.
      auto [it, added] = by_text_.try_emplace(text, static_cast<std::uint32_t>(names_.size()));
      if (added) names_.push_back(&name);
      last_ = it->second;
      last_text_ = text;
      return it->second;
    }
    // Other values are keyed by their JSON text in a separate map, so the number 2024 and the text
    // "2024" form two groups.
    auto [it, added] =
        by_other_.try_emplace(common::dump_json(name), static_cast<std::uint32_t>(names_.size()));
    if (added) names_.push_back(&name);
    return it->second;
  }
  // The group of a text name, or kNone.
  std::uint32_t find(std::string_view text) const {
    auto it = by_text_.find(text);
    return it == by_text_.end() ? kNone : it->second;
  }
  std::size_t size() const { return names_.size(); }
  const Json& name(std::uint32_t group) const { return *names_[group]; }

  // Can never be a real group number, because build_analytics refuses inputs with that many
  // records.
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

 private:
  std::unordered_map<std::string_view, std::uint32_t> by_text_;
  std::unordered_map<std::string, std::uint32_t> by_other_;
  std::vector<const Json*> names_;  // point into the records (or at kUnnamed), alive for the call
  std::uint32_t last_ = kNone;
  std::string_view last_text_;
};

// markup_count is kept apart from the count in totals, because only records with a positive value
// and a positive cost enter the average.
struct RecipeGroup {
  SummaryTotals totals;
  double markup_sum = 0.0;
  std::int64_t markup_count = 0;
};

// The first 16 bytes of the time text as two big-endian words (zero-padded) decide nearly every
// comparison of ledger time texts without a library call; equal words fall back to the text.
struct TimeKey {
  // For "2024-05-01 08:00:00" head holds "2024-05-" and next holds "01 08:00"; the seconds are
  // only reached through `text`.
  std::uint64_t head;
  std::uint64_t next;
  std::string_view text;
  std::int64_t id;
  std::uint32_t index;
};

std::uint64_t big_endian_word(std::string_view text, std::size_t from) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    const std::size_t at = from + i;
    // The cast to unsigned char keeps bytes of non-ASCII text from turning negative. With the
    // first byte highest, comparing two words as integers equals comparing their bytes in order.
    const auto byte = at < text.size() ? static_cast<unsigned char>(text[at]) : 0u;
    word = (word << 8) | byte;
  }
  return word;
}

bool time_order_less(const TimeKey& a, const TimeKey& b) {
  if (a.head != b.head) return a.head < b.head;
  if (a.next != b.next) return a.next < b.next;
  // Equal words leave the texts equal only when both are 16 bytes or shorter and equally long.
  const bool words_decide = a.text.size() == b.text.size() && a.text.size() <= 16;
  if (!words_decide) {
    // Needed for texts longer than 16 bytes, and for unequal lengths: zero padding makes a text
    // and the same text followed by a zero byte look alike in the words.
    if (const int c = a.text.compare(b.text); c != 0) return c < 0;
  }
  // Ids settle equal times, and the input index settles equal ids. No two keys ever compare equal,
  // so plain std::sort gives the same order every time.
  if (a.id != b.id) return a.id < b.id;
  return a.index < b.index;
}

// Turns whatever is stored as an id into an integer for sorting. Null, a missing id or text that
// is no integer gives 0, so such records fall back on the input order among themselves.
std::int64_t id_number(const Json* value) {
  if (value == nullptr) return 0;
  switch (value->type()) {
    case Json::value_t::number_integer:
      return value->get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto u = value->get<std::uint64_t>();
      // A value above the signed range is held at its maximum, so it sorts last instead of
      // wrapping to a negative number.
      return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? std::numeric_limits<std::int64_t>::max()
                 : static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float: {
      const double d = value->get<double>();
      // Converting a double beyond the integer range is undefined behaviour, so the check stops a
      // little short of 2^63, about 9.22e18.
      if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return 0;
      return static_cast<std::int64_t>(d);
    }
    case Json::value_t::boolean:
      return value->get<bool>() ? 1 : 0;
    case Json::value_t::string:
      return common::parse_int_text(value->get_ref<const std::string&>()).value_or(0);
    default:
      return 0;
  }
}

// Takes unrounded sums and rounds them only for display; the return is likewise computed from the
// unrounded profit and cost.
Json trend_segment(std::size_t number, std::size_t count, std::size_t cum_count, double profit,
                   double cum_profit, double cost) {
  Json seg = Json::object();
  detail::append_member(seg, "label", "阶段 " + std::to_string(number));
  detail::append_member(seg, "count", static_cast<std::int64_t>(count));
  detail::append_member(seg, "cum_count", static_cast<std::int64_t>(cum_count));
  detail::append_member(seg, "profit", round_to(profit, 2));
  detail::append_member(seg, "cum_profit", round_to(cum_profit, 2));
  // An empty stretch has no cost sum at all and shows a plain 0.
  detail::append_member(seg, "cost", count == 0 ? Json(0) : Json(round_to(cost, 2)));
  detail::append_member(seg, "roi", cost > 0 ? round_to(profit / cost, 4) : 0.0);
  return seg;
}

// Removes each occurrence of 第, so 第五期 becomes 五期. A period that is not text throws, but only when
// its group is among the heat rows.
std::string heat_label(const Json& period_name) {
  if (!period_name.is_string()) throw common::LedgerError("period name is not text");
  static constexpr std::string_view kOrdinal = "第";
  std::string label;
  std::string_view rest = period_name.get_ref<const std::string&>();
  for (std::size_t at; (at = rest.find(kOrdinal)) != std::string_view::npos;) {
    label.append(rest.substr(0, at));
    // Skips the match by its length in bytes; the character takes three in UTF-8.
    rest.remove_prefix(at + kOrdinal.size());
  }
  label.append(rest);
  return label;
}

// The order of these calls is the order of the members in the answer.
Json recipe_row(const Json& name, const SummaryFigures& s, double avg_markup_cb) {
  Json row = Json::object();
  detail::append_member(row, "recipe_name", name);
  detail::append_member(row, "count", s.total_count);
  detail::append_member(row, "settled_count", s.settled_count);
  detail::append_member(row, "pending_count", s.pending_count);
  detail::append_member(row, "hit_count", s.hit_count);
  detail::append_member(row, "boom_count", s.boom_count);
  detail::append_member(row, "win_rate", s.win_rate);
  detail::append_member(row, "total_cost_b", s.total_cost_b);
  detail::append_member(row, "avg_markup_cb", avg_markup_cb);
  detail::append_member(row, "total_fee_g", s.total_fee_g);
  detail::append_member(row, "realized_profit", s.realized_profit);
  detail::append_member(row, "unrealized_est_profit", s.unrealized_est_profit);
  detail::append_member(row, "true_total_profit", s.true_total_profit);
  detail::append_member(row, "true_roi", s.true_roi);
  detail::append_member(row, "excel_raw_profit", s.excel_raw_profit);
  return row;
}

}  // namespace

// Folds all records once into per-period, per-recipe and special totals, sorts them by time, and
// builds the series, rankings, trend and grids from those results. Apart from the two times and
// the id, the located members must be present in each record. No records at all is valid input and
// gives empty lists and empty grid cells.
Json build_analytics(const std::vector<Json>& records, const std::vector<std::string>& period_order,
                     std::optional<CollectionRanking> collection_ranking) {
  static const Json kUnnamed = "未命名";
  const std::size_t n = records.size();
  // Record positions and group numbers are stored in 32 bits, and the highest value is reserved
  // for kNone.
  if (n >= std::numeric_limits<std::uint32_t>::max()) {
    throw common::LedgerError("too many records for one report");
  }

  // The order must match the names passed to FieldLocator just below, since located members are
  // fetched by these positions.
  enum {
    kPeriod,
    kRecipe,
    kValueC,
    kCostB,
    kMarkup,
    kMode,
    kSelfRatio,
    kOccurredAt,
    kCreatedAt,
    kId,
    kFieldCount
  };
  FieldLocator locator({"period_name", "recipe_name", "value_c", "cost_b", "markup_cb", "mode",
                        "self_ratio", "occurred_at", "created_at", "id"});
  SummaryFieldReader summary_reader;

  // One pass: every record is read once and folded into its period, its recipe and the special
  // groups; sums stay in input order inside each group.
  Grouping periods;
  Grouping recipes;
  std::vector<SummaryTotals> period_totals;
  std::vector<RecipeGroup> recipe_groups;
  SummaryTotals self_or_co;
  SummaryTotals non_standard;
  std::vector<TrendInput> trend(n);
  std::vector<std::uint32_t> period_of(n);
  std::vector<TimeKey> time_keys(n);
  std::deque<std::string> owned_texts;  // time texts of non-text values

  for (std::size_t i = 0; i < n; ++i) {
    // An object is fetched eight records ahead and its members four ahead, when the object itself
    // can already be in the cache. Only speed depends on these lines; the bounds keep them inside
    // the list.
    if (i + 8 < n) prefetch_object(records[i + 8]);
    if (i + 4 < n) {
      summary_reader.prefetch(records[i + 4]);
      locator.prefetch_members(records[i + 4]);
    }
    const Json& record = records[i];
    const SummaryFields sf = summary_reader.read(record);
    const Json* f[kFieldCount];
    locator.locate(record, f);
    // Throws an error naming the key when a member is absent. The times and the id are optional
    // and bypass it.
    auto required = [&](int k) -> const Json& {
      if (f[k] == nullptr) detail::throw_missing_key(locator.name(static_cast<std::size_t>(k)));
      return *f[k];
    };

    const std::uint32_t p = periods.index_of(required(kPeriod));
    // Equality means that the name was new, so the totals grow in step with the group numbers.
    if (p == period_totals.size()) period_totals.emplace_back();
    period_totals[p].add(sf);
    period_of[i] = p;

    const Json& recipe_value = required(kRecipe);
    // A record without a recipe name joins the group 未命名, together with any record that literally
    // stores that name.
    const std::uint32_t g =
        recipes.index_of(detail::truthy(recipe_value) ? recipe_value : kUnnamed);
    if (g == recipe_groups.size()) recipe_groups.emplace_back();
    RecipeGroup& group = recipe_groups[g];
    group.totals.add(sf);
    const double value_c = _to_float(required(kValueC));
    const double cost_b = _to_float(required(kCostB));
    const double markup = _to_float(required(kMarkup));
    if (value_c > 0 && cost_b > 0) {
      group.markup_sum += markup;
      ++group.markup_count;
    }

    const Json& mode = required(kMode);
    const bool sell = mode.is_string() && mode.get_ref<const std::string&>() == "sell";
    // Any mode other than the text "sell", or a share above 0, puts the record here. The same
    // record can also count as a non-standard fee, so the special groups may overlap with the
    // others.
    if (!sell || _to_float(required(kSelfRatio)) > 0) self_or_co.add(sf);
    if (sf.non_standard_fee) non_standard.add(sf);

    // Stored by input position; the sections below reach it through `ordered`.
    trend[i] = TrendInput{sf.true_profit(), sf.cost_b, sf.outcome == Outcome::Hit};

    std::string_view time_text;
    // Takes the first usable time, occurred_at before created_at. With neither, the text stays
    // empty and the record sorts before all dated ones.
    for (const Json* t : {f[kOccurredAt], f[kCreatedAt]}) {
      if (t == nullptr || !detail::truthy(*t)) continue;
      if (t->is_string()) {
        time_text = t->get_ref<const std::string&>();
      } else {
        // The deque matters: appending to it never moves existing elements, so the views held in
        // time_keys stay valid. A vector would move its strings when it grows.
        owned_texts.push_back(common::text_form(*t));
        time_text = owned_texts.back();
      }
      break;
    }
    time_keys[i] = TimeKey{big_endian_word(time_text, 0), big_endian_word(time_text, 8), time_text,
                           id_number(f[kId]), static_cast<std::uint32_t>(i)};
  }

  // Time order: by time text (code point order, which byte order of UTF-8 is), then id, ties in
  // input order.
  std::sort(time_keys.begin(), time_keys.end(), time_order_less);
  // From here on positions in time order are mapped back to input positions, which is how trend
  // and period_of are indexed.
  std::vector<std::uint32_t> ordered(n);
  for (std::size_t i = 0; i < n; ++i) ordered[i] = time_keys[i].index;
  time_keys = {};

  // Period series: the caller's order first, then periods it does not list.
  std::vector<std::uint32_t> series_groups;
  std::vector<char> listed(periods.size(), 0);
  // A listed period without records is skipped, and a name listed twice appears twice in the
  // series.
  for (const std::string& name : period_order) {
    const std::uint32_t p = periods.find(name);
    if (p == Grouping::kNone) continue;
    listed[p] = 1;
    series_groups.push_back(p);
  }
  // The rest follow in order of first appearance, so no record's period is missing from the
  // series.
  for (std::uint32_t p = 0; p < periods.size(); ++p) {
    if (!listed[p]) series_groups.push_back(p);
  }
  Json period_series = Json::array();
  for (std::uint32_t p : series_groups) {
    Json summary = period_totals[p].finish().to_json();
    detail::append_member(summary, "period_name", periods.name(p));
    period_series.push_back(std::move(summary));
  }

  // Recipe ranking: most profitable first, then the larger group; ties keep first appearance.
  std::vector<SummaryFigures> recipe_figures;
  recipe_figures.reserve(recipe_groups.size());
  for (const RecipeGroup& group : recipe_groups) recipe_figures.push_back(group.totals.finish());
  // Sorting positions instead of the figures keeps recipe_figures, recipe_groups and the names
  // aligned under one group number.
  std::vector<std::uint32_t> recipe_order(recipe_groups.size());
  for (std::uint32_t g = 0; g < recipe_order.size(); ++g) recipe_order[g] = g;
  std::stable_sort(recipe_order.begin(), recipe_order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const SummaryFigures& x = recipe_figures[a];
    const SummaryFigures& y = recipe_figures[b];
    if (x.true_total_profit != y.true_total_profit)
      return x.true_total_profit > y.true_total_profit;
    return x.total_count > y.total_count;
  });
  Json recipe_ranking = Json::array();
  for (std::uint32_t g : recipe_order) {
    const RecipeGroup& group = recipe_groups[g];
    const double avg_markup =
        group.markup_count > 0
            ? round_to(group.markup_sum / static_cast<double>(group.markup_count), 2)
            : 0.0;
    recipe_ranking.push_back(recipe_row(recipes.name(g), recipe_figures[g], avg_markup));
  }

  // Trend: up to six equal stretches of the time order; the running profit adds the unrounded
  // segment profits so that its last value meets the summary's true total profit.
  Json segment_trend = Json::array();
  // With fewer than six records there is one segment per record, and with none the list stays
  // empty, which also avoids dividing by zero.
  const std::size_t seg_count = std::min(kTrendSegments, n);
  if (seg_count > 0) {
    // Rounded up, so the last stretches may be short or empty: 40 records give 7, 7, 7, 7, 7 and
    // 5, while 8 records give 2, 2, 2, 2, 0 and 0.
    const std::size_t chunk = (n + seg_count - 1) / seg_count;
    std::size_t cum_count = 0;
    double cum_profit = 0.0;
    for (std::size_t s = 0; s < seg_count; ++s) {
      // Both bounds are held at n, since the later stretches can start beyond the last record.
      const std::size_t begin = std::min(s * chunk, n);
      const std::size_t end = std::min((s + 1) * chunk, n);
      double profit = 0.0;
      double cost = 0.0;
      for (std::size_t j = begin; j < end; ++j) {
        profit += trend[ordered[j]].profit;
        cost += trend[ordered[j]].cost;
      }
      cum_count += end - begin;
      cum_profit += profit;
      segment_trend.push_back(
          trend_segment(s + 1, end - begin, cum_count, profit, cum_profit, cost));
    }
  }

  // Heat rows of the last five listed periods, the latest first; each period's records in time
  // order are the time order restricted to that period.
  const std::size_t heat_from =
      series_groups.size() > kHeatPeriods ? series_groups.size() - kHeatPeriods : 0;
  // Reads the series backwards and stops before its first heat_from entries: with eight periods
  // heat_from is 3, and the positions 7, 6, 5, 4 and 3 are taken.
  std::vector<std::uint32_t> heat_groups(
      series_groups.rbegin(), series_groups.rend() - static_cast<std::ptrdiff_t>(heat_from));
  std::vector<std::int32_t> heat_slot(periods.size(), -1);
  std::vector<std::vector<std::uint32_t>> heat_records;
  for (std::uint32_t p : heat_groups) {
    // A period that the caller listed twice gets one slot, so its records are collected once and
    // both of its rows use the same list.
    if (heat_slot[p] < 0) {
      heat_slot[p] = static_cast<std::int32_t>(heat_records.size());
      heat_records.emplace_back();
    }
  }
  if (!heat_records.empty()) {
    // Walking the overall time order once fills each period's list already sorted.
    for (std::uint32_t i : ordered) {
      if (heat_slot[period_of[i]] >= 0)
        heat_records[static_cast<std::size_t>(heat_slot[period_of[i]])].push_back(i);
    }
  }
  Json heatmap_by_period = Json::array();
  for (std::uint32_t p : heat_groups) {
    Json row = Json::object();
    detail::append_member(row, "label", heat_label(periods.name(p)));
    detail::append_member(row, "period_name", periods.name(p));
    detail::append_member(
        row, "cells",
        detail::heat_cells_of(trend, heat_records[static_cast<std::size_t>(heat_slot[p])],
                              kHeatColumns));
    heatmap_by_period.push_back(std::move(row));
  }

  // The scoped grid: 18 equal stretches of the time order in three rows of six.
  const std::size_t scoped_chunk = std::max<std::size_t>(1, (n + kScopedCells - 1) / kScopedCells);
  Json heatmap_scoped = Json::array();
  const char* const row_labels[] = {"前期", "中期", "近期"};
  for (std::size_t r = 0; r < 3; ++r) {
    Json cells = Json::array();
    for (std::size_t c = 0; c < kHeatColumns; ++c) {
      // Cells are numbered row by row. With 40 records a stretch holds 3: cell 2 takes positions 6
      // to 8, cell 13 only position 39, and cells 14 to 17 are empty.
      const std::size_t cell = r * kHeatColumns + c;
      const std::size_t begin = std::min(cell * scoped_chunk, n);
      const std::size_t end = std::min((cell + 1) * scoped_chunk, n);
      cells.push_back(detail::heat_cell_of(trend, ordered, begin, end));
    }
    Json row = Json::object();
    detail::append_member(row, "label", row_labels[r]);
    detail::append_member(row, "cells", std::move(cells));
    heatmap_scoped.push_back(std::move(row));
  }

  Json recipe_ranking_v2 = Json::array();
  Json recipe_v2_meta = Json::object();
  // Without a collection ranking the answer keeps its shape: an empty list, and meta figures that
  // count all records as unmaterialized.
  if (collection_ranking) {
    recipe_ranking_v2 = std::move(collection_ranking->ranking);
    recipe_v2_meta = std::move(collection_ranking->meta);
  } else {
    const auto total = static_cast<std::int64_t>(n);
    detail::append_member(recipe_v2_meta, "total_count", total);
    detail::append_member(recipe_v2_meta, "classified_count", 0);
    detail::append_member(recipe_v2_meta, "unmaterialized_count", total);
    detail::append_member(recipe_v2_meta, "mixed_count", 0);
    detail::append_member(recipe_v2_meta, "recipe_count", 0);
  }

  Json report = Json::object();
  detail::append_member(report, "period_series", std::move(period_series));
  detail::append_member(report, "recipe_ranking", std::move(recipe_ranking));
  detail::append_member(report, "recipe_ranking_v2", std::move(recipe_ranking_v2));
  detail::append_member(report, "recipe_v2_meta", std::move(recipe_v2_meta));
  detail::append_member(report, "self_or_co_summary", self_or_co.finish().to_json());
  detail::append_member(report, "non_standard_fee_summary", non_standard.finish().to_json());
  detail::append_member(report, "segment_trend", std::move(segment_trend));
  detail::append_member(report, "heatmap_by_period", std::move(heatmap_by_period));
  detail::append_member(report, "heatmap_scoped", std::move(heatmap_scoped));
  return report;
}


}  // namespace analytics_v0

// ---- recipe_engine::build_recipe_ranking_v2 as it was ----------------------------------------
namespace ranking_v0 {
using namespace recipe_engine;

namespace {

// The summary keys copied into a ranking entry, in entry order; the empty key marks where
// avg_markup_cb, computed here, goes.
constexpr std::array<std::string_view, 18> SUMMARY_ENTRY_KEYS = {
    "total_count",   "settled_count",     "pending_count",  "in_progress_count", "hit_count",
    "boom_count",    "win_rate",          "total_cost_b",   "settled_cost_b",    "pending_cost_b",
    "",              "total_fee_g",       "realized_profit", "unrealized_est_profit",
    "true_total_profit", "true_roi",      "realized_roi",   "excel_raw_profit"};

// The KPI summary of one bucket, read straight from the records it points at: the same fold
// calc::summarize_records runs over a list of records, without copying a large ledger's records
// into such a list first.
common::Json summarize_bucket(const RecipeBucket& bucket, calc::SummaryFieldReader& reader) {
  // Records are added in bucket order, which can decide the last bits of the sums. The bucket
  // holds pointers, so the records must stay in place until the ranking is finished.
  calc::SummaryTotals totals;
  const std::vector<const common::Json*>& records = bucket.records;
  const std::size_t n = records.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 8 < n) calc::prefetch_object(*records[i + 8]);
    if (i + 4 < n) reader.prefetch(*records[i + 4]);
    totals.add(reader.read(*records[i]));
  }
  return totals.finish().to_json();
}

// A record amount that must be compared with 0; `value` is what the record holds under `key`.
double amount_of(const common::Json* value, std::string_view key) {
  // A missing amount and one of the wrong type raise different errors, and neither counts as 0: an
  // average over unreadable amounts would look valid. Booleans count as 1 and 0.
  if (value == nullptr) throw std::out_of_range("record has no " + std::string(key));
  if (value->is_number() || value->is_boolean()) {
    return value->is_boolean() ? (value->get<bool>() ? 1.0 : 0.0) : value->get<double>();
  }
  throw std::invalid_argument("record " + std::string(key) + " is not a number");
}

// Averages the markup over records with a positive value and a positive cost. Markups of 20 and 10
// plus a record without cost give 15, not 10; with no such record the result is 0.
double average_markup(const RecipeBucket& bucket, calc::FieldLocator& locator) {
  double sum = 0.0;
  std::size_t count = 0;
  const common::Json* found[3];
  for (const common::Json* record : bucket.records) {
    locator.locate(*record, found);
    // Read in this order so that the first missing or non-numeric amount is the one reported.
    if (amount_of(found[0], "value_c") > 0.0 && amount_of(found[1], "cost_b") > 0.0) {
      sum += amount_of(found[2], "markup_cb");
      ++count;
    }
  }
  return count == 0 ? 0.0 : common::round_to(sum / static_cast<double>(count), 2);
}

// Keeps the sort keys beside the finished entry, so most comparisons need no lookup in the JSON
// object.
struct RankedEntry {
  common::Json entry;
  double true_total_profit = 0.0;
  std::int64_t count = 0;
  bool is_mixed = false;
};

}  // namespace

// Returns the ranking and its meta figures as a pair. Records are classified into buckets, each
// bucket becomes one entry, recipes and unclassified buckets are sorted apart, and the latter are
// placed at the end whatever their profit.
std::pair<common::Json, common::Json> build_recipe_ranking_v2(db::LedgerConnection& conn,
                                                              const std::vector<common::Json>& records) {
  RecipeClassification classification = classify_furnaces(conn, records);
  PriceMap price_map = _load_price_map(conn);
  // Refers to data reached through `classification`, which therefore has to live until the last
  // call of resolve_recipe_output.
  const CollRarityIndex& by_coll_rarity = *classification.by_coll_rarity;

  std::vector<RankedEntry> recipe_entries;
  std::vector<RankedEntry> unclassified_entries;
  std::int64_t classified_count = 0;
  std::int64_t unmaterialized_count = 0;
  std::int64_t mixed_count = 0;

  calc::SummaryFieldReader summary_reader;
  calc::FieldLocator markup_locator({"value_c", "cost_b", "markup_cb"});
  for (const RecipeBucket& bucket : classification.groups) {
    const common::Json summary = summarize_bucket(bucket, summary_reader);
    const double avg_markup_cb = average_markup(bucket, markup_locator);
    common::Json furnace_ids = common::Json::array();
    for (const common::Json* record : bucket.records) furnace_ids.push_back(_record_id(*record));

    // Keeps its default values for an unclassified bucket. _append_output_fields is called in both
    // cases, so entries of both kinds are built by the same steps.
    RecipeOutput output;
    const auto bucket_size = static_cast<std::int64_t>(bucket.records.size());
    // The three counts add up furnaces, not buckets. Every unclassified type other than
    // "unmaterialized" is counted as mixed.
    if (bucket.is_unclassified) {
      (bucket.bucket_type == "unmaterialized" ? unmaterialized_count : mixed_count) += bucket_size;
    } else {
      classified_count += bucket_size;
      output = resolve_recipe_output(bucket.material_rarity, bucket.is_stattrak, bucket.collections,
                                     by_coll_rarity, price_map);
    }

    RankedEntry ranked;
    common::Json& entry = ranked.entry;
    entry = common::Json::object();
    entry["recipe_key"] = bucket.recipe_key;
    entry["title"] = bucket.title;
    entry["collections"] = bucket.collections;
    entry["material_rarity"] = bucket.material_rarity;
    entry["is_stattrak"] = bucket.is_stattrak;
    _append_output_fields(entry, output);
    entry["furnace_ids"] = std::move(furnace_ids);
    entry["is_unclassified"] = bucket.is_unclassified;
    entry["bucket_type"] = bucket.bucket_type;
    for (std::string_view key : SUMMARY_ENTRY_KEYS) {
      if (key.empty()) {
        entry["avg_markup_cb"] = avg_markup_cb;
      } else {
        // total_count is renamed to count on the way; the other keys keep their names. at() throws
        // if the summary lacks a key, so a renamed summary member cannot go unnoticed.
        entry[key == "total_count" ? std::string("count") : std::string(key)] = summary.at(std::string(key));
      }
    }
    // Taken from the finished summary, so entries are ordered by the same profit figure they
    // display.
    ranked.true_total_profit = summary.at("true_total_profit").get<double>();
    ranked.count = summary.at("total_count").get<std::int64_t>();
    ranked.is_mixed = bucket.bucket_type == "mixed";
    (bucket.is_unclassified ? unclassified_entries : recipe_entries).push_back(std::move(ranked));
  }

  // Most profitable first; at equal profit more furnaces first; then titles in code-point order.
  std::stable_sort(recipe_entries.begin(), recipe_entries.end(), [](const RankedEntry& a, const RankedEntry& b) {
    if (a.true_total_profit != b.true_total_profit) return a.true_total_profit > b.true_total_profit;
    if (a.count != b.count) return a.count > b.count;
    return a.entry.at("title").get_ref<const std::string&>() < b.entry.at("title").get_ref<const std::string&>();
  });
  // The mixed bucket comes before the unmaterialized one whatever their sizes.
  std::stable_sort(unclassified_entries.begin(), unclassified_entries.end(),
                   [](const RankedEntry& a, const RankedEntry& b) {
                     if (a.is_mixed != b.is_mixed) return a.is_mixed;
                     return a.count > b.count;
                   });

  common::Json ranking = common::Json::array();
  // The entries are moved out only after both sorts, because the recipe sort still reads the
  // titles inside them.
  for (RankedEntry& ranked : recipe_entries) ranking.push_back(std::move(ranked.entry));
  for (RankedEntry& ranked : unclassified_entries) ranking.push_back(std::move(ranked.entry));

  common::Json meta = common::Json::object();
  meta["total_count"] = static_cast<std::int64_t>(records.size());
  meta["classified_count"] = classified_count;
  meta["unmaterialized_count"] = unmaterialized_count;
  meta["mixed_count"] = mixed_count;
  // Moving the entries out left the vector's length unchanged, so it still gives the number of
  // recipes.
  meta["recipe_count"] = static_cast<std::int64_t>(recipe_entries.size());
  return {std::move(ranking), std::move(meta)};
}


}  // namespace ranking_v0

// ---- the CSV line and the enrichment as they were ---------------------------------------------
namespace csv_v0 {
using namespace records;
using namespace server;
namespace {

// -?\d+(?:\.\d+)? over the whole text, \d being any Unicode decimal digit.
bool is_plain_number(std::string_view text) {
  // Accepts "5" and "-1.5" but not "-", "1.", ".5" or "+5": digits are needed on both sides of a
  // point, and nothing may follow them.
  std::size_t pos = 0;
  if (pos < text.size() && text[pos] == '-') ++pos;
  auto digit_run = [&]() {
    std::size_t count = 0;
    while (pos < text.size()) {
      // Decodes with a copy of the position, so a character that is no digit is left unread for
      // the code after the run.
      std::size_t next = pos;
      if (common::decimal_digit_value(common::next_code_point(text, next)) < 0) break;
      pos = next;
      ++count;
    }
    return count > 0;
  };
  if (!digit_run()) return false;
  if (pos == text.size()) return true;
  if (text[pos] != '.') return false;
  ++pos;
  return digit_run() && pos == text.size();
}

// Quotes a field only when it contains a comma, a quote or a line break, and doubles the quotes
// inside: q"uote is written as "q""uote". Any other field is written unchanged.
void append_field(std::string& out, const std::string& field) {
  if (field.find_first_of(",\"\r\n") == std::string::npos) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// Spreadsheet programs may run a cell as a formula depending on its first character. Plain numbers
// are exempt, so a text such as -1.5 stays a number although it starts with a sign.
bool needs_formula_guard(const std::string& text) {
  if (text.empty() || is_plain_number(text)) return false;
  return std::find(CSV_FORMULA_PREFIXES.begin(), CSV_FORMULA_PREFIXES.end(), text[0]) != CSV_FORMULA_PREFIXES.end();
}

void append_cell(std::string& out, const common::Json& value) {
  switch (value.type()) {
    // A missing value gives an empty cell, not the word null.
    case common::Json::value_t::null:
    case common::Json::value_t::discarded:
      return;
    case common::Json::value_t::string: {
      const std::string& text = value.get_ref<const std::string&>();
      if (needs_formula_guard(text)) {
        // The apostrophe is added before quoting, so for a text with a comma it ends up inside the
        // quotes, as the first character of the cell.
        append_field(out, "'" + text);
      } else {
        append_field(out, text);
      }
      return;
    }
    default:
      // Numbers are written as they read back and never pass the formula guard.
      append_field(out, _text_form(value));
  }
}

}  // namespace

// Applies the same guard as append_cell but returns a value and does no quoting, so the result is
// not yet a CSV field.
common::Json _csv_safe(const common::Json& value) {
  if (!value.is_string()) return value;
  const std::string& text = value.get_ref<const std::string&>();
  if (needs_formula_guard(text)) return "'" + text;
  return value;
}

std::string _csv_header() {
  // The UTF-8 byte order mark, by which spreadsheet programs recognise the encoding. It must be
  // the very first thing in the document.
  std::string out = "\xEF\xBB\xBF";
  for (std::size_t i = 0; i < CSV_COLUMNS.size(); ++i) {
    if (i > 0) out += ',';
    append_field(out, std::string(CSV_COLUMNS[i].first));
  }
  out += "\r\n";
  return out;
}

// Writes one cell per entry of CSV_COLUMNS, in that order. A record that lacks a column, or is no
// object at all, still gives a line with the full number of cells.
void _append_csv_line(std::string& out, const common::Json& record) {
  // The records of one export share their member layout, so each column is first looked for
  // where it sat in the previous record of this thread; only a miss searches by name.
  thread_local std::array<std::size_t, CSV_COLUMNS.size()> hints{};
  static const common::Json kNull;
  using Members = common::Json::object_t::Container;
  const Members* members = record.is_object() ? &record.get_ref<const common::Json::object_t&>() : nullptr;
  for (std::size_t i = 0; i < CSV_COLUMNS.size(); ++i) {
    if (i > 0) out += ',';
    const std::string_view key = CSV_COLUMNS[i].second;
    const common::Json* value = &kNull;
    if (members != nullptr) {
      // The hint is checked for both range and name before use, so a record with another layout
      // costs a search and never yields a wrong column.
      if (hints[i] < members->size() && (*members)[hints[i]].first == key) {
        value = &(*members)[hints[i]].second;
      } else {
        // A column that is not found leaves the hint as it was and the value null, so the search
        // is repeated for the next record.
        for (std::size_t j = 0; j < members->size(); ++j) {
          if ((*members)[j].first == key) {
            hints[i] = j;
            value = &(*members)[j].second;
            break;
          }
        }
      }
    }
    append_cell(out, *value);
  }
  out += "\r\n";
}

std::string _csv_document(const RecordList& records) {
  std::string out = _csv_header();
  for (const common::Json& record : records) _append_csv_line(out, record);
  return out;
}


}  // namespace csv_v0

namespace enrich_v0 {
using namespace records;
using namespace server;
namespace {

// Lock lists are decoded leniently: whatever cannot be read is shown as no locks at all.
common::Json decode_locks(const common::Json& stored) {
  // Missing, false-like and non-text values all end up as an empty list, and so does text that
  // does not parse, such as 'not json'. Text that does parse is returned as it reads.
  if (!_is_truthy(stored)) return common::Json::array();
  if (!stored.is_string()) return common::Json::array();
  try {
    return common::parse_json(stored.get_ref<const std::string&>());
  } catch (const common::JsonParseError&) {
    return common::Json::array();
  }
}

// Overwrites the stored forms, adding the members where they are missing. In an assignment the
// right side is evaluated first, so the stored value is read before operator[] can insert a null
// under the key.
void add_api_conversions(common::Json& record) {
  record["user_locked_fields"] = decode_locks(_member(record, "user_locked_fields"));
  record["is_excel_orphan"] = _is_truthy(_member(record, "is_excel_orphan"));
}

}  // namespace


}  // namespace enrich_v0


// ---- the four handlers as they were, answering from a connection and the decoded query --------
namespace handlers_v0 {

using namespace records;
using namespace server;
using Query = std::map<std::string, std::string>;

struct Answer {
  int status = 200;
  std::string body;  // empty for a 500, whose body carries a random reference
};

// Appends straight to the member container, which keeps the column order and skips any check for
// duplicates. The SELECT must therefore give each column its own name.
inline common::Json row_object(const db::Row& row) {
  common::Json object = common::Json::object();
  auto& members = object.get_ref<common::Json::object_t&>();
  for (std::size_t i = 0; i < row.size(); ++i) members.emplace_back(row.columns()[i], row.values()[i]);
  return object;
}

// Used for the records of a list page. The report scan stops after the metrics, so its records
// still hold the lock list and the orphan flag as stored.
inline common::Json enrich(common::Json row, double rate) {
  common::Json record = metrics_v0::compute_record_metrics(row, rate);
  enrich_v0::add_api_conversions(record);
  return record;
}

// Streams the ledger in id order, one record with its metrics at a time, and returns the selling
// fee rate it used. list() needs that rate again, so that the page's records agree with the
// summary. An empty period selects everything, just like a missing one.
inline double each_report_record(db::LedgerConnection& conn, const std::optional<std::string>& period,
                                 const std::function<void(common::Json&&)>& on_record) {
  double rate = _est_sell_fee_rate(conn);
  auto visit = [&](const db::Row& row) {
    on_record(metrics_v0::compute_record_metrics(row_object(row), rate));
    return true;
  };
  const std::string select = std::string("SELECT ") + REPORT_COLUMNS + " FROM furnace_records";
  if (period && !period->empty()) {
    conn.for_each_row(select + " WHERE period_name = ? ORDER BY id", {*period}, visit);
  } else {
    conn.for_each_row(select + " ORDER BY id", {}, visit);
  }
  return rate;
}

inline bool is_text(const common::Json& value, const std::string& expected) {
  return value.is_string() && value.get_ref<const std::string&>() == expected;
}

// An empty parameter counts as absent and takes the default, while text that is no integer is
// answered with 400.
inline std::int64_t int_param(const Query& query, const std::string& name, std::int64_t default_value) {
  auto it = query.find(name);
  if (it == query.end() || it->second.empty()) return default_value;
  std::optional<std::int64_t> value = common::parse_int_text(it->second);
  if (!value) throw ApiError(400, "参数 " + name + " 必须是整数");
  return *value;
}

// All selectors that are set must hold. A month also accepts a record by its period name: one
// dated 2024-06-11 in the period "2024-05" passes month_key 2024-05 but not day_month_key 2024-05,
// which looks at the date alone.
inline bool keeps_day(const DateSelectors& dates, const std::string& day, const common::Json& period_name) {
  if (!dates.day_month_key.empty() && day.compare(0, dates.day_month_key.size(), dates.day_month_key) != 0) return false;
  if (!dates.month_key.empty()) {
    bool by_date = _first_code_points(day, 7) == dates.month_key;
    if (!by_date && _text_or_empty(period_name) != dates.month_key) return false;
  }
  // Days are compared as text, which follows the calendar for zero-padded year-month-day. A record
  // without a day fails either bound instead of sorting before everything.
  if (!dates.start.empty() && (day.empty() || day < dates.start)) return false;
  if (!dates.end.empty() && (day.empty() || day > dates.end)) return false;
  return true;
}

inline bool keeps(const DateSelectors& dates, const common::Json& record) {
  return keeps_day(dates, _record_date(record), _member(record, "period_name"));
}

// Counts hits by effective fee rate. The map sorts by rate, so two hits at 10 and one at 7.5 come
// out as 7.5 with count 1, then 10 with count 2.
inline common::Json fee_distribution(const RecordList& records) {
  std::map<double, std::int64_t> counts;
  for (const common::Json& record : records) {
    const common::Json& hit = _member(record, "hit_status");
    if (!hit.is_string() || hit.get_ref<const std::string&>() != "出货") continue;
    counts[common::round_to(_number_or_zero(_member(record, "effective_fee_rate")), 2)] += 1;
  }
  common::Json buckets = common::Json::array();
  for (const auto& [rate, count] : counts) buckets.push_back({{"fee_rate", rate}, {"count", count}});
  return buckets;
}

// The three seeded modes appear even with a count of 0, and unknown modes follow in order of first
// appearance. An empty mode counts as a sale.
inline common::Json mode_breakdown(const RecordList& records) {
  common::Json modes = {{"sell", 0}, {"co_invest", 0}, {"self", 0}};
  for (const common::Json& record : records) {
    std::string mode = _text_or_empty(_member(record, "mode"));
    if (mode.empty()) mode = "sell";
    common::Json& count = modes[mode];
    // operator[] inserts null for a mode not seen before, which marks its first record.
    count = count.is_null() ? 1 : count.get<std::int64_t>() + 1;
  }
  return modes;
}

// The answer of `work`, with the error mapping of the server; a read transaction left open by a
// failure is ended, as closing the request's connection ended it.
template <typename Work>
Answer answer_of(db::LedgerConnection& conn, Work&& work) {
  try {
    return {200, work()};
  } catch (const ApiError& error) {
    conn.rollback();
    return {error.status(), common::dump_json(common::Json{{"error", error.what()}})};
  } catch (const common::ValueError& error) {
    conn.rollback();
    return {400, common::dump_json(common::Json{{"error", error.what()}})};
  } catch (const std::exception&) {
    conn.rollback();
    return {500, ""};
  }
}

// Works in two passes inside one transaction. The first reads all records but keeps just what
// filtering, sorting and summing need; the second loads full rows for the requested page.
// Parameters are checked before the transaction begins, and their order decides which error is
// reported when several are wrong.
inline Answer list(db::LedgerConnection& conn, const Query& query) {
  return answer_of(conn, [&] {
    const std::string recipe_key = common::strip(query_value(query, "recipe_key").value_or(""));
    const std::string furnace_ids_raw = common::strip(query_value(query, "furnace_ids").value_or(""));
    const std::optional<std::string> period = period_filter(query);
    std::optional<std::set<std::int64_t>> id_set;
    if (!furnace_ids_raw.empty()) id_set = _parse_furnace_ids(furnace_ids_raw);
    const DateSelectors dates = _parse_date_selectors(query_value(query, "date_from"), query_value(query, "date_to"),
                                                      query_value(query, "month"), query_value(query, "date_month"));
    const std::string status = query_value(query, "status").value_or("");
    std::string filter_name = query_value(query, "filter").value_or("");
    if (filter_name.empty()) filter_name = "all";
    const NamedFilter filter = _named_filter(filter_name);
    const std::string search = common::to_lower(common::strip(query_value(query, "search").value_or("")));
    std::string order = query_value(query, "order").value_or("");
    if (order.empty()) order = "desc";
    // Trimmed and lower-cased before the check, so " ASC " is accepted as asc.
    order = common::to_lower(common::strip(order));
    if (order != "asc" && order != "desc") throw ApiError(400, "order 必须是 asc 或 desc");
    const std::int64_t page = int_param(query, "page", 1);
    const std::int64_t page_size = int_param(query, "page_size", 200);
    if (page < 1) throw ApiError(400, "page 必须从 1 开始");
    if (page_size < 1 || page_size > 2000) throw ApiError(400, "page_size 必须在 1 到 2000 之间");

    auto record_keeps = [&](const common::Json& record) {
      if (id_set) {
        const common::Json& id = _member(record, "id");
        // With an id list given, a record whose id is not an integer never matches.
        if (!id.is_number_integer() || !id_set->count(id.get<std::int64_t>())) return false;
      }
      if (!dates.empty() && !keeps(dates, record)) return false;
      if (!status.empty() && !is_text(_member(record, "sale_status"), status)) return false;
      if (!_passes_filter(record, filter)) return false;
      return search.empty() || _search_match(record, search);
    };
    // Holds the id for fetching the page, the time for sorting and the figures for the summary, so
    // whole records need not be kept during the scan.
    struct Match {
      std::int64_t id;
      std::string time;
      calc::SummaryFields fields;
    };
    std::vector<Match> matches;
    calc::SummaryFieldReader reader;
    RecordList recipe_input;
    // The explicit transaction gives the scan, the recipe filter and the page query one view of
    // the database. Otherwise a record deleted in between would be missing from page_records, and
    // at() would throw.
    conn.execute("BEGIN");
    const double rate = each_report_record(conn, period, [&](common::Json&& record) {
      const common::Json& id = _member(record, "id");
      // Collected before the other filters run, so the recipe filter receives every record of the
      // selected period and not only the matches.
      if (!recipe_key.empty()) recipe_input.push_back(common::Json{{"id", id}});
      if (!record_keeps(record)) return;
      matches.push_back({id.is_number_integer() ? id.get<std::int64_t>() : 0, _record_timestamp(record),
                         reader.read(record)});
    });
    if (!recipe_key.empty()) {
      std::set<std::int64_t> in_recipe;
      for (const common::Json& kept :
           recipe_engine::filter_records_by_recipe_key(conn, std::move(recipe_input), recipe_key)) {
        in_recipe.insert(_member(kept, "id").get<std::int64_t>());
      }
      // Intersects the matches with the recipe's furnaces, so the recipe key combines with all
      // other filters.
      std::erase_if(matches, [&](const Match& m) { return !in_recipe.count(m.id); });
    }
    auto ascending = [](const Match& a, const Match& b) {
      int c = a.time.compare(b.time);
      return c != 0 ? c < 0 : a.id < b.id;
    };
    if (order == "desc") {
      // Swapping the arguments reverses the tie-break too: records 3 and 8 with the same time come
      // out as 8, 3 in descending order.
      std::stable_sort(matches.begin(), matches.end(), [&](const Match& a, const Match& b) { return ascending(b, a); });
    } else {
      std::stable_sort(matches.begin(), matches.end(), ascending);
    }
    // Covers all matches, not just the page. The figures are added in sorted order, which can
    // decide the last bits of a floating-point sum.
    calc::SummaryTotals totals;
    for (const Match& m : matches) totals.add(m.fields);
    common::Json summary = totals.finish().to_json();

    auto [first, last] = _page_bounds(matches.size(), page, page_size);
    common::Json items = common::Json::array();
    // For an empty page the query is skipped and items stays an empty list, while total and
    // summary still describe all matches.
    if (first < last) {
      std::string marks;
      db::Params ids;
      for (std::size_t i = first; i < last; ++i) {
        // Builds one placeholder per id, "?, ?, ?" for three. The limit on page_size keeps this at
        // 2000 or fewer.
        marks += marks.empty() ? "?" : ", ?";
        ids.push_back(matches[i].id);
      }
      std::unordered_map<std::int64_t, common::Json> page_records;
      // IN promises no row order, so the rows are gathered by id first and then put out in the
      // order of the matches.
      conn.for_each_row("SELECT * FROM furnace_records WHERE id IN (" + marks + ")", ids, [&](const db::Row& row) {
        std::int64_t id = row["id"].get<std::int64_t>();
        page_records.emplace(id, enrich(row_object(row), rate));
        return true;
      });
      // Moving the records out is fine because each id stands in the matches once.
      for (std::size_t i = first; i < last; ++i) items.push_back(std::move(page_records.at(matches[i].id)));
    }
    conn.commit();

    common::Json answer = common::Json::object();
    answer["items"] = std::move(items);
    answer["total"] = matches.size();
    answer["page"] = page;
    answer["page_size"] = page_size;
    answer["summary"] = std::move(summary);
    return common::dump_json(answer);
  });
}

inline Answer summary(db::LedgerConnection& conn, const Query& query, const std::string& excel_path) {
  return answer_of(conn, [&] {
    // These three lists run in parallel: position i means the same record in each, and all later
    // steps pass positions around. The scan covers every record and comes before the parameters
    // are parsed, so a failing scan is reported ahead of a bad parameter.
    SummaryInputs inputs;
    std::vector<std::string> days;
    std::vector<common::Json> period_names;
    calc::SummaryFieldReader reader;
    each_report_record(conn, std::nullopt, [&](common::Json&& record) {
      inputs.push_back(reader.read(record));
      days.push_back(_record_date(record));
      period_names.push_back(_member(record, "period_name"));
    });
    const std::optional<std::string> period = period_filter(query);
    // Each value is parsed singly because meta repeats it in its parsed form; only then are they
    // combined into one set of selectors.
    const std::string date_from = _parse_day_param(query_value(query, "date_from"), "date_from");
    const std::string date_to = _parse_day_param(query_value(query, "date_to"), "date_to");
    const std::string month = _parse_month_param(query_value(query, "month"));
    const std::string date_month = _parse_month_param(query_value(query, "date_month"), "date_month");
    const DateSelectors dates = _parse_date_selectors(date_from, date_to, month, date_month);

    std::vector<std::size_t> scoped;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      if (period && !is_text(period_names[i], *period)) continue;
      if (!dates.empty() && !keeps_day(dates, days[i], period_names[i])) continue;
      scoped.push_back(i);
    }
    common::Json summary = _summarize_inputs(inputs, scoped);
    // Built from all records, as are the periods below; the filters affect only `summary` and the
    // counts taken from it.
    common::Json months = _month_summaries(inputs, days);
    RecordList period_rows = _period_rows(conn);
    common::Json settings = _app_settings(conn);

    std::unordered_map<std::string, std::vector<std::size_t>> by_period;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      if (period_names[i].is_string()) by_period[period_names[i].get<std::string>()].push_back(i);
    }
    common::Json periods = common::Json::array();
    // Follows the order of the period rows and leaves out periods without records. Records naming
    // a period that has no row count in the summary but get no entry here.
    for (const common::Json& row : period_rows) {
      const common::Json& name = _member(row, "name");
      if (!name.is_string()) continue;
      auto it = by_period.find(name.get<std::string>());
      if (it == by_period.end()) continue;
      common::Json entry = _summarize_inputs(inputs, it->second);
      entry["period_name"] = name;
      entry["sort_order"] = _member(row, "sort_order");
      entry["period_id"] = _member(row, "id");
      periods.push_back(std::move(entry));
    }
    // Lower-cased and repeated in meta without a check against a list, unlike in csv().
    std::string basis = query_value(query, "basis").value_or("");
    basis = basis.empty() ? "true" : common::to_lower(basis);
    auto text_or_null = [](const std::string& text) { return text.empty() ? common::Json() : common::Json(text); };
    std::error_code error;
    common::Json meta = common::Json::object();
    meta["est_sell_fee_rate"] = _member(settings, "est_sell_fee_rate");
    meta["default_period"] = _member(settings, "default_period");
    meta["basis"] = basis;
    meta["period_filter"] = period ? common::Json(*period) : common::Json();
    meta["date_from"] = text_or_null(date_from);
    meta["date_to"] = text_or_null(date_to);
    meta["month_filter"] = text_or_null(month);
    meta["date_month_filter"] = text_or_null(date_month);
    // The three counts must be copied before the summary is moved into the answer below.
    meta["pending_count"] = summary["pending_count"];
    meta["in_progress_count"] = summary["in_progress_count"];
    meta["record_count"] = summary["total_count"];
    // Together with record_count this shows how many records the filters left out.
    meta["all_record_count"] = inputs.size();
    meta["excel_path"] = excel_path;
    // The overload with an error code does not throw, so a path that cannot be examined reads as
    // not existing.
    meta["excel_exists"] = std::filesystem::exists(excel_path, error);
    common::Json answer = common::Json::object();
    answer["summary"] = std::move(summary);
    answer["periods"] = std::move(periods);
    answer["months"] = std::move(months);
    answer["meta"] = std::move(meta);
    return common::dump_json(answer);
  });
}

inline Answer analytics(db::LedgerConnection& conn, const Query& query) {
  // The only members the stages below can see. A key that build_analytics, the ranking or the
  // breakdowns come to need must be added here as well, or they will find it missing.
  static const std::vector<std::string_view> kAnalyticsKeys = {
      "id",          "period_name",    "recipe_name",        "mode",                "self_ratio",
      "cost_b",      "value_c",        "output_value_e",     "sale_status",         "occurred_at",
      "created_at",  "computed_fee_g", "effective_fee_rate", "is_non_standard_fee", "needs_note",
      "hit_status",  "markup_cb",      "settlement_excel_raw", "realized_profit",   "unrealized_est_profit"};
  return answer_of(conn, [&] {
    const std::optional<std::string> period = period_filter(query);
    const DateSelectors dates = _parse_date_selectors(query_value(query, "date_from"), query_value(query, "date_to"),
                                                      query_value(query, "month"), query_value(query, "date_month"));
    RecordList scoped;
    each_report_record(conn, period, [&](common::Json&& record) {
      // The date test runs on the complete record, before _project reduces it to the listed
      // members.
      if (dates.empty() || keeps(dates, record)) scoped.push_back(_project(std::move(record), kAnalyticsKeys));
    });
    std::vector<std::string> period_order;
    // Names are turned into text here because build_analytics looks its groups up by text; a
    // period stored as a number is not found that way and follows after the listed ones.
    for (const common::Json& row : _period_rows(conn)) period_order.push_back(_text_form(_member(row, "name")));
    auto [ranking, ranking_meta] = ranking_v0::build_recipe_ranking_v2(conn, scoped);
    common::Json report = analytics_v0::build_analytics(
        scoped, period_order, calc::CollectionRanking{std::move(ranking), std::move(ranking_meta)});
    // Added after build_analytics has returned, so these members stand behind its own in the
    // answer.
    report["summary"] = calc::summarize_records(scoped);
    report["fee_distribution"] = fee_distribution(scoped);
    report["mode_breakdown"] = mode_breakdown(scoped);
    report["period_order"] = period_order;
    return common::dump_json(report);
  });
}

inline Answer csv(db::LedgerConnection& conn, const Query& query) {
  return answer_of(conn, [&] {
    const std::optional<std::string> period = period_filter(query);
    const DateSelectors dates = _parse_date_selectors(query_value(query, "date_from"), query_value(query, "date_to"),
                                                      query_value(query, "month"), query_value(query, "date_month"));
    std::string basis = query_value(query, "basis").value_or("");
    if (basis.empty()) basis = "true";
    // Normalised before the check, so the case of the parameter does not matter. The check comes
    // before the scan, so a bad value is answered without reading any record.
    basis = common::to_lower(common::strip(basis));
    if (std::find(CSV_BASIS_VALUES.begin(), CSV_BASIS_VALUES.end(), basis) == CSV_BASIS_VALUES.end()) {
      throw ApiError(400, "basis 非法");
    }
    // Starts with the header, so an export without matching records is still a valid document of
    // one line. If a record fails later, the partial text is dropped and an error is answered.
    std::string document = csv_v0::_csv_header();
    each_report_record(conn, period, [&](common::Json&& record) {
      // Lines are written during the scan, so the export follows id order and holds one record at
      // a time besides the text itself.
      if (dates.empty() || keeps(dates, record)) csv_v0::_append_csv_line(document, record);
    });
    return document;
  });
}

}  // namespace handlers_v0

}  // namespace reference_reports
