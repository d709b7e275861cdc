#include "ledger_backend/recipe_engine/ranking.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>

#include "ledger_backend/calc/record_fields.h"
#include "ledger_backend/common/decimal.h"
#include "ledger_backend/recipe_engine/catalog.h"
#include "ledger_backend/recipe_engine/classify.h"
#include "ledger_backend/recipe_engine/outputs.h"

namespace recipe_engine {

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
  if (value == nullptr) throw std::out_of_range("record has no " + std::string(key));
  if (value->is_number() || value->is_boolean()) {
    return value->is_boolean() ? (value->get<bool>() ? 1.0 : 0.0) : value->get<double>();
  }
  throw std::invalid_argument("record " + std::string(key) + " is not a number");
}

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

struct RankedEntry {
  common::Json entry;
  double true_total_profit = 0.0;
  std::int64_t count = 0;
  bool is_mixed = false;
};

}  // namespace

std::pair<common::Json, common::Json> build_recipe_ranking_v2(db::LedgerConnection& conn,
                                                              const std::vector<common::Json>& records) {
  RecipeClassification classification = classify_furnaces(conn, records);
  PriceMap price_map = _load_price_map(conn);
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

    RecipeOutput output;
    const auto bucket_size = static_cast<std::int64_t>(bucket.records.size());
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
        entry[key == "total_count" ? std::string("count") : std::string(key)] = summary.at(std::string(key));
      }
    }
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
  for (RankedEntry& ranked : recipe_entries) ranking.push_back(std::move(ranked.entry));
  for (RankedEntry& ranked : unclassified_entries) ranking.push_back(std::move(ranked.entry));

  common::Json meta = common::Json::object();
  meta["total_count"] = static_cast<std::int64_t>(records.size());
  meta["classified_count"] = classified_count;
  meta["unmaterialized_count"] = unmaterialized_count;
  meta["mixed_count"] = mixed_count;
  meta["recipe_count"] = static_cast<std::int64_t>(recipe_entries.size());
  return {std::move(ranking), std::move(meta)};
}

}  // namespace recipe_engine
