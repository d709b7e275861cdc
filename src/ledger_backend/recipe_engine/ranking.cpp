/*
 * Folds furnace records into one group per recipe bucket and turns every group into a JSON ranking
 * row, with a second object of counts. Both public functions take the current bucket snapshot and
 * hand typed records to rank(); the JSON variant converts its records first. rank() places each id
 * in a bucket, sums the groups, then sorts classified and unclassified rows separately and puts
 * the unclassified ones last. Bucket indexes tie groups, buckets and outputs together, so they
 * must come from one snapshot.
 */
#include "ledger_backend/recipe_engine/ranking.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "ledger_backend/calc/record_fields.h"
#include "ledger_backend/common/decimal.h"
#include "ledger_backend/recipe_engine/classify.h"
#include "ledger_backend/recipe_engine/outputs.h"

namespace recipe_engine {

namespace {

// A record amount that must be compared with 0; `value` is what the record holds under `key`.
double amount_of(const common::Json* value, std::string_view key) {
  if (value == nullptr) throw std::out_of_range("record has no " + std::string(key));
  // Booleans take part as 1 or 0, so a value_c of true passes the later test for being above 0;
  // strings and null reach the throw below.
  if (value->is_number() || value->is_boolean()) {
    return value->is_boolean() ? (value->get<bool>() ? 1.0 : 0.0) : value->get<double>();
  }
  throw std::invalid_argument("record " + std::string(key) + " is not a number");
}

// One bucket's records as the ranking folds them.
struct Group {
  std::uint32_t bucket = 0;
  calc::SummaryTotals totals;
  double markup_sum = 0.0;
  // Counts the records whose markup entered markup_sum, which can be fewer than the records of the
  // group.
  std::size_t markup_count = 0;
  common::Json furnace_ids = common::Json::array();
};

// Holds the sort keys beside the finished row, so the comparators need no lookup by name except
// for the title.
struct RankedEntry {
  common::Json entry;
  double true_total_profit = 0.0;
  std::int64_t count = 0;
  bool is_mixed = false;
};

// Moves the id list out of `group`, so it can be called once per group, after the last record was
// folded in.
common::Json ranking_entry(const FurnaceBuckets::Bucket& bucket, const RecipeOutput& output, Group& group,
                           const calc::SummaryFigures& s) {
  // The average covers just the records that passed the markup test: a sum of 1.0 over 3 records
  // gives 0.33. A group without such records gets 0.0, which avoids dividing 0 by 0.
  const double avg_markup_cb =
      group.markup_count == 0 ? 0.0 : common::round_to(group.markup_sum / static_cast<double>(group.markup_count), 2);
  common::Json entry = common::Json::object();
  entry["recipe_key"] = bucket.recipe_key;
  entry["title"] = bucket.title;
  entry["collections"] = bucket.collections;
  entry["material_rarity"] = bucket.material_rarity;
  entry["is_stattrak"] = bucket.is_stattrak;
  _append_output_fields(entry, output);
  entry["furnace_ids"] = std::move(group.furnace_ids);
  entry["is_unclassified"] = bucket.is_unclassified;
  entry["bucket_type"] = bucket.bucket_type;
  entry["count"] = s.total_count;
  entry["settled_count"] = s.settled_count;
  entry["pending_count"] = s.pending_count;
  entry["in_progress_count"] = s.in_progress_count;
  entry["hit_count"] = s.hit_count;
  entry["boom_count"] = s.boom_count;
  entry["win_rate"] = s.win_rate;
  entry["total_cost_b"] = s.total_cost_b;
  entry["settled_cost_b"] = s.settled_cost_b;
  entry["pending_cost_b"] = s.pending_cost_b;
  entry["avg_markup_cb"] = avg_markup_cb;
  entry["total_fee_g"] = s.total_fee_g;
  entry["realized_profit"] = s.realized_profit;
  entry["unrealized_est_profit"] = s.unrealized_est_profit;
  entry["true_total_profit"] = s.true_total_profit;
  entry["true_roi"] = s.true_roi;
  entry["realized_roi"] = s.realized_roi;
  entry["excel_raw_profit"] = s.excel_raw_profit;
  return entry;
}

std::pair<common::Json, common::Json> rank(db::LedgerConnection& conn, const FurnaceBuckets& buckets,
                                           const calc::ReportRecords& input) {
  // Every record joins the group of its bucket, groups in the order their first record comes.
  std::vector<Group> groups;
  // Maps a bucket index to its position in `groups`, with -1 for a bucket no record has reached.
  // Records falling in buckets 5, 2, 5 create group 0 for bucket 5 and group 1 for bucket 2, and
  // the third joins group 0.
  std::vector<std::int64_t> group_of_bucket(buckets.buckets().size(), -1);
  for (const calc::ReportRecord& record : input.records) {
    const std::uint32_t b = buckets.place(record.id);
    std::int64_t& g = group_of_bucket[b];
    if (g < 0) {
      g = static_cast<std::int64_t>(groups.size());
      groups.emplace_back();
      groups.back().bucket = b;
    }
    // Taken after the possible emplace_back, which may move the groups in memory and would leave
    // an earlier reference dangling.
    Group& group = groups[static_cast<std::size_t>(g)];
    group.totals.add(record.summary);
    if (record.value_c > 0.0 && record.cost_b > 0.0) {
      group.markup_sum += record.markup_cb;
      ++group.markup_count;
    }
    group.furnace_ids.push_back(record.id);
  }
  const std::shared_ptr<const std::vector<RecipeOutput>> outputs = buckets.outputs(conn);

  std::vector<RankedEntry> recipe_entries;
  std::vector<RankedEntry> unclassified_entries;
  std::int64_t classified_count = 0;
  std::int64_t unmaterialized_count = 0;
  std::int64_t mixed_count = 0;
  static const RecipeOutput kNoOutput;
  for (Group& group : groups) {
    const FurnaceBuckets::Bucket& bucket = buckets.buckets()[group.bucket];
    const calc::SummaryFigures summary = group.totals.finish();
    // An unclassified bucket of a type other than unmaterialized is counted as mixed.
    if (bucket.is_unclassified) {
      (bucket.bucket_type == "unmaterialized" ? unmaterialized_count : mixed_count) += summary.total_count;
    } else {
      classified_count += summary.total_count;
    }
    RankedEntry ranked;
    ranked.entry = ranking_entry(bucket, bucket.is_unclassified ? kNoOutput : (*outputs)[group.bucket], group, summary);
    ranked.true_total_profit = summary.true_total_profit;
    ranked.count = summary.total_count;
    ranked.is_mixed = bucket.bucket_type == "mixed";
    (bucket.is_unclassified ? unclassified_entries : recipe_entries).push_back(std::move(ranked));
  }

  // Most profitable first; at equal profit more furnaces first; then titles in code-point order.
  std::stable_sort(recipe_entries.begin(), recipe_entries.end(), [](const RankedEntry& a, const RankedEntry& b) {
    if (a.true_total_profit != b.true_total_profit) return a.true_total_profit > b.true_total_profit;
    if (a.count != b.count) return a.count > b.count;
    // std::string compares bytes as unsigned values, and for UTF-8 that is code-point order. Rows
    // equal here too keep the order in which their first records came, because the sort is stable.
    return a.entry.at("title").get_ref<const std::string&>() < b.entry.at("title").get_ref<const std::string&>();
  });
  // The mixed bucket comes before the unmaterialized one whatever their sizes.
  std::stable_sort(unclassified_entries.begin(), unclassified_entries.end(),
                   [](const RankedEntry& a, const RankedEntry& b) {
                     if (a.is_mixed != b.is_mixed) return a.is_mixed;
                     return a.count > b.count;
                   });

  common::Json ranking = common::Json::array();
  for (RankedEntry& ranked : recipe_entries) ranking.push_back(std::move(ranked.entry));
  for (RankedEntry& ranked : unclassified_entries) ranking.push_back(std::move(ranked.entry));

  common::Json meta = common::Json::object();
  meta["total_count"] = static_cast<std::int64_t>(input.records.size());
  meta["classified_count"] = classified_count;
  meta["unmaterialized_count"] = unmaterialized_count;
  meta["mixed_count"] = mixed_count;
  // Moving the rows out above left the vector's length unchanged, so this still counts the recipes
  // that received at least one record.
  meta["recipe_count"] = static_cast<std::int64_t>(recipe_entries.size());
  return {std::move(ranking), std::move(meta)};
}

}  // namespace

std::pair<common::Json, common::Json> build_recipe_ranking_v2(db::LedgerConnection& conn,
                                                              const std::vector<common::Json>& records) {
  const std::shared_ptr<const FurnaceBuckets> buckets = current_furnace_buckets(conn);
  calc::ReportRecords typed;
  typed.records.resize(records.size());
  // Ids first, as the classification reads them, then what the summaries and the markup read.
  for (std::size_t i = 0; i < records.size(); ++i) typed.records[i].id = _record_id(records[i]);
  calc::SummaryFieldReader summary_reader;
  // The order of these names fixes the slots of `found`: 0 is value_c, 1 is cost_b, 2 is
  // markup_cb.
  calc::FieldLocator markup_locator({"value_c", "cost_b", "markup_cb"});
  for (std::size_t i = 0; i < records.size(); ++i) {
    calc::ReportRecord& r = typed.records[i];
    r.summary = summary_reader.read(records[i]);
    const common::Json* found[3];
    markup_locator.locate(records[i], found);
    // Read in this order, and only as far as the markup test needs, so that the first missing
    // or non-numeric amount is the one reported.
    r.value_c = amount_of(found[0], "value_c");
    // Amounts skipped here are never used, because rank() adds a markup under the same two
    // conditions. A record with value_c 0 may therefore lack cost_b and markup_cb without an error
    // from this step.
    if (r.value_c > 0.0) {
      r.cost_b = amount_of(found[1], "cost_b");
      if (r.cost_b > 0.0) r.markup_cb = amount_of(found[2], "markup_cb");
    }
  }
  return rank(conn, *buckets, typed);
}

std::pair<common::Json, common::Json> build_typed_recipe_ranking(db::LedgerConnection& conn,
                                                                 const calc::ReportRecords& records) {
  const std::shared_ptr<const FurnaceBuckets> buckets = current_furnace_buckets(conn);
  return rank(conn, *buckets, records);
}

}  // namespace recipe_engine
