#pragma once
// Typed reading of enriched records: what the KPI summary reads of one record and the running
// totals over many, for callers that fold records as they stream by instead of collecting a list
// for summarize_records (the records API, the recipe ranking); and the field locator that makes
// reading a fixed set of keys from many records cheap.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "ledger_backend/common/json.h"

namespace calc {

// Fetches the member table of a record ahead of use (a hint to the processor, no effect on
// results). Pair with FieldLocator::prefetch_members a few records later.
inline void prefetch_object(const common::Json& record) {
  if (record.is_object()) __builtin_prefetch(&record.get_ref<const common::Json::object_t&>());
}

// Finds a fixed set of keys in a sequence of objects. Records of one list nearly always share
// their member layout, so each key is first looked for where it sat in the previous object; only
// a miss scans. A lookup per key then costs one comparison instead of a walk over ~45 members.
// The names must outlive the locator. One locator per thread: locate() updates its hints.
class FieldLocator {
 public:
  FieldLocator(std::initializer_list<std::string_view> names);
  // found[i] = the value of names[i] in `record`, or nullptr when it has no such key. Throws
  // common::LedgerError when `record` is not an object.
  void locate(const common::Json& record, const common::Json** found);
  // Asks the processor to fetch the members `locate` will read first. Records sit far apart in
  // memory, so walking a large list is bound by cache misses unless the next records are fetched
  // while the current one is read.
  void prefetch_members(const common::Json& record) const;
  std::size_t size() const { return names_.size(); }
  std::string_view name(std::size_t i) const { return names_[i]; }

 private:
  std::vector<std::string_view> names_;
  std::vector<std::size_t> hints_;
};

// A record's sale state as the summary counts it: "in_progress", "pending_sale", anything else
// settled.
enum class SaleClass : std::uint8_t { Settled, Pending, InProgress };
// A record's hit status: "出货" is a hit, "炸炉" a boom, anything else neither.
enum class Outcome : std::uint8_t { Neither, Hit, Boom };

// What the KPI summary reads of one record, already typed.
struct SummaryFields {
  double cost_b = 0.0;
  double excel_raw = 0.0;
  double fee_g = 0.0;
  double value_e = 0.0;     // pending records only
  double unrealized = 0.0;  // pending records only
  double realized = 0.0;    // settled records only
  bool non_standard_fee = false;
  bool needs_note = false;
  Outcome outcome = Outcome::Neither;
  SaleClass sale_class = SaleClass::Settled;

  // The record's share of the true-operating profit (what the trend and heat cells add up).
  double true_profit() const {
    switch (sale_class) {
      case SaleClass::InProgress:
        return 0.0;
      case SaleClass::Pending:
        return unrealized;
      case SaleClass::Settled:
        break;
    }
    return realized;
  }
};

// Reads SummaryFields from enriched records (as compute_record_metrics returns them). Throws
// common::LedgerError for a record that is not an object, a missing key the record's status class
// needs, or an amount that is not a number. One reader per thread.
class SummaryFieldReader {
 public:
  SummaryFieldReader();
  SummaryFields read(const common::Json& record);
  // A hint for a record that will be read soon; no effect on results.
  void prefetch(const common::Json& record) const { locator_.prefetch_members(record); }

 private:
  FieldLocator locator_;
};

// The finished figures of a summary, before they become a map.
struct SummaryFigures {
  std::int64_t total_count = 0, settled_count = 0, pending_count = 0, in_progress_count = 0;
  std::int64_t hit_count = 0, boom_count = 0;
  double win_rate = 0.0;
  double total_cost_b = 0.0, settled_cost_b = 0.0, pending_cost_b = 0.0, pending_value_e = 0.0;
  double realized_profit = 0.0, unrealized_est_profit = 0.0, true_total_profit = 0.0;
  double excel_raw_profit = 0.0;
  double true_roi = 0.0, realized_roi = 0.0, excel_raw_roi = 0.0;
  double total_fee_g = 0.0;
  std::int64_t non_standard_fee_count = 0, needs_note_count = 0;

  // The 21-key summary object, keys in the order summarize_records gives them.
  common::Json to_json() const;
};

// Unrounded running totals of one summary. Adding the records of a list in list order and
// finishing gives exactly what summarize_records gives for that list.
class SummaryTotals {
 public:
  void add(const SummaryFields& r);
  SummaryFigures finish() const;

 private:
  std::int64_t count_ = 0, settled_ = 0, pending_ = 0, in_progress_ = 0, hits_ = 0, booms_ = 0;
  std::int64_t non_standard_ = 0, needs_note_ = 0;
  double cost_ = 0.0, settled_cost_ = 0.0, pending_cost_ = 0.0, pending_value_ = 0.0;
  double realized_ = 0.0, unrealized_ = 0.0, excel_raw_ = 0.0, fee_ = 0.0;
};

}  // namespace calc

// Module-internal helpers of calc, shared by its summary, trend and analytics code.
namespace calc::detail {

using Json = common::Json;
// The members of an ordered object, in order.
using Members = Json::object_t::Container;

// The members of `record`; throws common::LedgerError when it is not an object.
const Members& members_of(const Json& record);
Members& members_of(Json& record);

// Appends a member without looking for an existing one: only for keys known to be new.
void append_member(Json& object, std::string_view key, Json value);

// Truth value of a loosely typed field: null, false, zero, "" and empty containers are false.
bool truthy(const Json& value);

[[noreturn]] void throw_missing_key(std::string_view key);

SaleClass sale_class_of(const Json& sale_status);
Outcome outcome_of(const Json& hit_status);

// What a heat cell or a trend segment needs of one record.
struct TrendInput {
  double profit = 0.0;
  double cost = 0.0;
  bool hit = false;
};

// One heat cell over the records `order[begin, end)` of `inputs`.
Json heat_cell_of(const std::vector<TrendInput>& inputs, const std::vector<std::uint32_t>& order,
                  std::size_t begin, std::size_t end);
// A row of `seg_count` heat cells over `order` (already in time order).
Json heat_cells_of(const std::vector<TrendInput>& inputs, const std::vector<std::uint32_t>& order,
                   std::size_t seg_count);

}  // namespace calc::detail
