/*
 * Turns enriched ledger records into summary figures, and ordered trend inputs into rows of heat
 * cells. For the summary, a reader finds the needed keys of a JSON record through a locator that
 * remembers where each key sat last time, and checks and converts their values. The resulting
 * typed fields go into running totals, which stay unrounded until they are finished into figures
 * and then written as JSON. The locator's remembered positions are state carried from one record
 * to the next, so records with the same key order are read fastest. The heat cells are built
 * separately and share only the JSON member helpers.
 */
#include "ledger_backend/calc/record_fields.h"

#include <algorithm>
#include <cstring>

#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/errors.h"

namespace calc {

namespace detail {

const Members& members_of(const Json& record) {
  if (!record.is_object()) throw common::LedgerError("record is not an object");
  return record.get_ref<const Json::object_t&>();
}

Members& members_of(Json& record) {
  if (!record.is_object()) throw common::LedgerError("record is not an object");
  return record.get_ref<Json::object_t&>();
}

// Appends without looking for an existing member of that name, so the caller must pass each key
// once. The order of calls is the order of the keys in the object.
void append_member(Json& object, std::string_view key, Json value) {
  members_of(object).emplace_back(std::string(key), std::move(value));
}

bool truthy(const Json& value) { return common::is_truthy(value); }

void throw_missing_key(std::string_view key) {
  throw common::LedgerError("record has no key " + std::string(key));
}

}  // namespace detail

using detail::append_member;
using detail::Json;
using detail::Members;
using detail::members_of;
using detail::throw_missing_key;
using detail::truthy;

// Each hint starts at position 0, so the first record is mostly found by scanning, which then sets
// the hints.
FieldLocator::FieldLocator(std::initializer_list<std::string_view> names)
    : names_(names), hints_(names.size(), 0) {}

namespace {

// Key equality without a library call: keys are short, and the hinted comparison runs for every
// key of every record.
inline bool same_key(const std::string& key, std::string_view name) {
  // Equal lengths are checked first, which also keeps the reads below inside both buffers. An
  // 11-byte key such as "sale_status" takes one 8-byte comparison and then three single bytes.
  std::size_t n = key.size();
  if (n != name.size()) return false;
  const char* a = key.data();
  const char* b = name.data();
  for (; n >= 8; n -= 8, a += 8, b += 8) {
    // memcpy loads the eight bytes without needing the text to be aligned.
    std::uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    if (x != y) return false;
  }
  for (; n > 0; --n, ++a, ++b) {
    if (*a != *b) return false;
  }
  return true;
}

}  // namespace

// Asks the processor to load the members that locate will probably try first. It changes no
// result: a stale hint only wastes a prefetch, and a record that is not an object is passed over
// here, while locate throws for it.
void FieldLocator::prefetch_members(const Json& record) const {
  if (!record.is_object()) return;
  const Members& members = record.get_ref<const Json::object_t&>();
  const std::size_t n = members.size();
  for (std::size_t hint : hints_) {
    if (hint < n) __builtin_prefetch(&members[hint]);
  }
}

// Fills found[i] for the i-th name, so `found` needs room for as many pointers as there are names.
// The pointers lead into `record` and hold only while it is alive and its members stay in place.
void FieldLocator::locate(const Json& record, const Json** found) {
  const Members& members = members_of(record);
  const std::size_t n = members.size();
  for (std::size_t i = 0; i < names_.size(); ++i) {
    const std::size_t hint = hints_[i];
    // A hint may come from a longer or differently ordered record, so both its range and the key
    // are checked before it is used.
    if (hint < n && same_key(members[hint].first, names_[i])) {
      found[i] = &members[hint].second;
      continue;
    }
    // After a failed hint the whole record is scanned. A key that is absent leaves null and keeps
    // the old hint for the next record.
    found[i] = nullptr;
    for (std::size_t j = 0; j < n; ++j) {
      if (same_key(members[j].first, names_[i])) {
        found[i] = &members[j].second;
        hints_[i] = j;
        break;
      }
    }
  }
}

namespace detail {

// Any other text, and any value that is not text, counts as settled.
SaleClass sale_class_of(const Json& sale_status) {
  if (sale_status.is_string()) {
    const auto& s = sale_status.get_ref<const std::string&>();
    if (s == "in_progress") return SaleClass::InProgress;
    if (s == "pending_sale") return SaleClass::Pending;
  }
  return SaleClass::Settled;
}

// Anything but these two exact texts is Neither, which keeps the record out of the win rate.
Outcome outcome_of(const Json& hit_status) {
  if (hit_status.is_string()) {
    const auto& s = hit_status.get_ref<const std::string&>();
    if (s == "出货") return Outcome::Hit;
    if (s == "炸炉") return Outcome::Boom;
  }
  return Outcome::Neither;
}

}  // namespace detail

namespace {

// These values index the array that locate fills, so their order must match the list of names
// given to locator_ in the SummaryFieldReader constructor.
enum SummaryKey : std::size_t {
  kCostB,
  kExcelRaw,
  kFeeG,
  kNonStandard,
  kNeedsNote,
  kHitStatus,
  kSaleStatus,
  kValueE,
  kUnrealized,
  kRealized,
  kSummaryKeyCount
};

// Null counts as not a number here and throws, so a field that may be null must be tested before
// it is passed in.
double amount(const Json* value, std::string_view key) {
  if (value == nullptr) throw_missing_key(key);
  if (value->is_number() || value->is_boolean()) return value->get<double>();
  throw common::LedgerError("record key " + std::string(key) + " is not a number");
}

}  // namespace

SummaryFieldReader::SummaryFieldReader()
    : locator_({"cost_b", "settlement_excel_raw", "computed_fee_g", "is_non_standard_fee",
                "needs_note", "hit_status", "sale_status", "output_value_e",
                "unrealized_est_profit", "realized_profit"}) {}

// Which amounts are required depends on the sale class: a settled record may lack output_value_e,
// but a pending one without it throws.
SummaryFields SummaryFieldReader::read(const Json& record) {
  const Json* f[kSummaryKeyCount];
  locator_.locate(record, f);
  auto required = [&](std::size_t k) -> const Json& {
    if (f[k] == nullptr) throw_missing_key(locator_.name(k));
    return *f[k];
  };
  SummaryFields r;
  r.cost_b = amount(f[kCostB], locator_.name(kCostB));
  r.excel_raw = amount(f[kExcelRaw], locator_.name(kExcelRaw));
  r.fee_g = amount(f[kFeeG], locator_.name(kFeeG));
  r.non_standard_fee = truthy(required(kNonStandard));
  r.needs_note = truthy(required(kNeedsNote));
  r.outcome = detail::outcome_of(required(kHitStatus));
  r.sale_class = detail::sale_class_of(required(kSaleStatus));
  switch (r.sale_class) {
    case SaleClass::InProgress:
      break;
    case SaleClass::Pending:
      r.value_e = amount(f[kValueE], locator_.name(kValueE));
      r.unrealized = amount(f[kUnrealized], locator_.name(kUnrealized));
      break;
    case SaleClass::Settled: {
      // An unsold record may carry a null realized profit; it then adds nothing.
      const Json& realized = required(kRealized);
      r.realized = truthy(realized) ? amount(&realized, locator_.name(kRealized)) : 0.0;
      break;
    }
  }
  return r;
}

// Hits and booms are counted whatever the sale class. The cost of an in-progress record enters
// only the overall cost, not the settled or pending one.
void SummaryTotals::add(const SummaryFields& r) {
  ++count_;
  cost_ += r.cost_b;
  excel_raw_ += r.excel_raw;
  fee_ += r.fee_g;
  if (r.non_standard_fee) ++non_standard_;
  if (r.needs_note) ++needs_note_;
  if (r.outcome == Outcome::Hit)
    ++hits_;
  else if (r.outcome == Outcome::Boom)
    ++booms_;
  switch (r.sale_class) {
    case SaleClass::InProgress:
      ++in_progress_;
      break;
    case SaleClass::Pending:
      ++pending_;
      pending_cost_ += r.cost_b;
      pending_value_ += r.value_e;
      unrealized_ += r.unrealized;
      break;
    case SaleClass::Settled:
      ++settled_;
      settled_cost_ += r.cost_b;
      realized_ += r.realized;
      break;
  }
}

// Leaves the totals unchanged, so more records can be added afterwards and the figures taken
// again.
SummaryFigures SummaryTotals::finish() const {
  SummaryFigures s;
  s.total_count = count_;
  s.settled_count = settled_;
  s.pending_count = pending_;
  s.in_progress_count = in_progress_;
  s.hit_count = hits_;
  s.boom_count = booms_;
  // Only hits and booms form the denominator: 3 hits, 1 boom and 6 other records give 0.75.
  const std::int64_t denom_outcome = hits_ + booms_;
  s.win_rate =
      denom_outcome > 0
          ? common::round_to(static_cast<double>(hits_) / static_cast<double>(denom_outcome), 6)
          : 0.0;
  s.total_cost_b = common::round_to(cost_, 2);
  s.settled_cost_b = common::round_to(settled_cost_, 2);
  s.pending_cost_b = common::round_to(pending_cost_, 2);
  s.pending_value_e = common::round_to(pending_value_, 2);
  s.realized_profit = common::round_to(realized_, 2);
  s.unrealized_est_profit = common::round_to(unrealized_, 2);
  // Rounds the sum, not the parts: 0.004 realized and 0.004 unrealized show as 0.0 each but total
  // 0.01.
  s.true_total_profit = common::round_to(realized_ + unrealized_, 2);
  s.excel_raw_profit = common::round_to(excel_raw_, 2);
  // The true return divides the rounded total (what the user sees) by the cost still at stake;
  // in-progress furnaces have no result yet and stay out of the denominator.
  const double active_cost = settled_cost_ + pending_cost_;
  s.true_roi = active_cost > 0 ? common::round_to(s.true_total_profit / active_cost, 6) : 0.0;
  s.realized_roi = settled_cost_ > 0 ? common::round_to(realized_ / settled_cost_, 6) : 0.0;
  // Unlike the true return, this divides by the cost of all records, in-progress ones included,
  // and uses the unrounded profit.
  s.excel_raw_roi = cost_ > 0 ? common::round_to(excel_raw_ / cost_, 6) : 0.0;
  s.total_fee_g = common::round_to(fee_, 2);
  s.non_standard_fee_count = non_standard_;
  s.needs_note_count = needs_note_;
  return s;
}

Json SummaryFigures::to_json() const {
  Json out = Json::object();
  members_of(out).reserve(22);  // room for a caller's extra key (period_name)
  append_member(out, "total_count", total_count);
  append_member(out, "settled_count", settled_count);
  append_member(out, "pending_count", pending_count);
  append_member(out, "in_progress_count", in_progress_count);
  append_member(out, "hit_count", hit_count);
  append_member(out, "boom_count", boom_count);
  append_member(out, "win_rate", win_rate);
  append_member(out, "total_cost_b", total_cost_b);
  append_member(out, "settled_cost_b", settled_cost_b);
  append_member(out, "pending_cost_b", pending_cost_b);
  append_member(out, "pending_value_e", pending_value_e);
  append_member(out, "realized_profit", realized_profit);
  append_member(out, "unrealized_est_profit", unrealized_est_profit);
  append_member(out, "true_total_profit", true_total_profit);
  append_member(out, "excel_raw_profit", excel_raw_profit);
  append_member(out, "true_roi", true_roi);
  append_member(out, "realized_roi", realized_roi);
  append_member(out, "excel_raw_roi", excel_raw_roi);
  append_member(out, "total_fee_g", total_fee_g);
  append_member(out, "non_standard_fee_count", non_standard_fee_count);
  append_member(out, "needs_note_count", needs_note_count);
  return out;
}

namespace detail {

// Sums the inputs picked by positions begin up to, but not including, end of `order`, whose
// entries index `inputs`. An empty range gives a cell with zero figures and "empty" set to true.
Json heat_cell_of(const std::vector<TrendInput>& inputs, const std::vector<std::uint32_t>& order,
                  std::size_t begin, std::size_t end) {
  std::int64_t count = 0;
  std::int64_t hits = 0;
  double profit = 0.0;
  for (std::size_t i = begin; i < end; ++i) {
    const TrendInput& r = inputs[order[i]];
    ++count;
    if (r.hit) ++hits;
    profit += r.profit;
  }
  Json cell = Json::object();
  append_member(cell, "count", count);
  append_member(cell, "hits", hits);
  append_member(cell, "profit", common::round_to(profit, 2));
  append_member(cell, "empty", count == 0);
  return cell;
}

Json heat_cells_of(const std::vector<TrendInput>& inputs, const std::vector<std::uint32_t>& order,
                   std::size_t seg_count) {
  const std::size_t n = order.size();
  // The chunk size is rounded up so that seg_count chunks cover all rows; seg_count must not be
  // zero when there are rows. Ten rows in 4 segments give chunks of 3, holding 3, 3, 3 and 1.
  const std::size_t chunk = n == 0 ? 0 : (n + seg_count - 1) / seg_count;
  Json row = Json::array();
  for (std::size_t i = 0; i < seg_count; ++i) {
    // Clamping both ends to n keeps late segments in range. Five rows in 4 segments have a chunk
    // of 2, so the last segment would start at 6 and becomes the empty range 5 to 5; the row still
    // has 4 cells.
    const std::size_t begin = std::min(i * chunk, n);
    const std::size_t end = std::min((i + 1) * chunk, n);
    row.push_back(heat_cell_of(inputs, order, begin, end));
  }
  return row;
}

}  // namespace detail

}  // namespace calc
