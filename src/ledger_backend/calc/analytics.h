#pragma once
// The analytics report of a list of enriched records.

#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ledger_backend/calc/record_fields.h"
#include "ledger_backend/common/json.h"

namespace calc {

// What the analytics report and the recipe ranking read of one enriched record, typed.
struct ReportRecord {
  std::int64_t id = 0;
  SummaryFields summary;
  double value_c = 0.0;  // as the metrics write them
  double cost_b = 0.0;
  double markup_cb = 0.0;
  bool self_or_co = false;   // mode other than "sell", or self_ratio above 0
  std::uint32_t period = 0;  // name index (ReportRecords) of period_name
  std::uint32_t recipe = 0;  // name index of the recipe group: recipe_name, "未命名" when not true
  std::string_view time;     // sort time: the first true of occurred_at, created_at, in text form
};

// Typed records with the names and time texts they point at. Names are the stored period and
// recipe values: equal texts share one index, and a value of another kind is told apart by its
// JSON text, so it never shares a group with a text. Not thread-safe; move-only (the records'
// time views point into texts it keeps).
class ReportRecords {
 public:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

  ReportRecords() = default;
  ReportRecords(ReportRecords&&) = default;
  ReportRecords& operator=(ReportRecords&&) = default;
  ReportRecords(const ReportRecords&) = delete;
  ReportRecords& operator=(const ReportRecords&) = delete;

  std::uint32_t name_index(const common::Json& value);
  std::uint32_t text_name_index(std::string_view text);
  // The index of a text name, or kNone.
  std::uint32_t find_text(std::string_view text) const;
  const common::Json& name(std::uint32_t index) const { return names_[index]; }
  std::size_t name_count() const { return names_.size(); }
  // A copy of `text` that lives as long as this object.
  std::string_view keep_text(std::string_view text);

  std::vector<ReportRecord> records;

 private:
  std::deque<common::Json> names_;  // stable: the text map's keys view into them
  std::unordered_map<std::string_view, std::uint32_t> by_text_;
  std::unordered_map<std::string, std::uint32_t> by_other_;
  std::uint32_t last_ = kNone;  // runs of one name are common
  std::deque<std::string> text_blocks_;
};

// The collection-based recipe ranking of the same records, which the caller has the recipe
// engine compute (recipe_engine::build_recipe_ranking_v2): the array of ranking entries and the
// meta object, both taken into the report as they are.
struct CollectionRanking {
  common::Json ranking;
  common::Json meta;
};

// Builds the nine-key report (period_series, recipe_ranking, recipe_ranking_v2, recipe_v2_meta,
// self_or_co_summary, non_standard_fee_summary, segment_trend, heatmap_by_period,
// heatmap_scoped) of `records`. `period_order` lists period names in display order; periods
// missing from it follow in order of first appearance. `collection_ranking` fills
// recipe_ranking_v2 and recipe_v2_meta; without it that ranking is empty and every record counts
// as unmaterialized. Pure. Catches nothing: a record lacking a required key propagates
// common::LedgerError and no partial report is returned.
common::Json build_analytics(const std::vector<common::Json>& records,
                             const std::vector<std::string>& period_order,
                             std::optional<CollectionRanking> collection_ranking = std::nullopt);

// The same report of typed records. Fails (common::LedgerError) only for a heat row whose period
// name is not text.
common::Json build_typed_analytics(const ReportRecords& records, const std::vector<std::string>& period_order,
                                   std::optional<CollectionRanking> collection_ranking = std::nullopt);

}  // namespace calc
