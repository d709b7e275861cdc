/*
 * Tests which furnaces belong to one recipe key: the record filter decides from a full
 * classification and then compacts its list in place, while the id test looks each id up in the
 * shared bucket snapshot and returns flags.
 */
#include "ledger_backend/recipe_engine/recipe_filter.h"

#include "ledger_backend/recipe_engine/classify.h"

namespace recipe_engine {

std::vector<common::Json> filter_records_by_recipe_key(db::LedgerConnection& conn,
                                                       std::vector<common::Json> records,
                                                       std::string_view recipe_key) {
  std::vector<bool> keep(records.size(), false);
  {
    // The classification points into `records`: decide everything before moving any record.
    RecipeClassification classification = classify_furnaces(conn, records);
    for (std::size_t i = 0; i < records.size(); ++i) {
      auto it = classification.record_key_by_id.find(_record_id(records[i]));
      keep[i] = it != classification.record_key_by_id.end() && it->second == recipe_key;
    }
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!keep[i]) continue;
    // `kept` never passes i, so unread records are not overwritten, and the test avoids moving a
    // record onto itself. With keep = 1, 0, 1, record 2 moves to slot 1 and the resize leaves two.
    if (kept != i) records[kept] = std::move(records[i]);
    ++kept;
  }
  records.resize(kept);
  return records;
}

std::vector<bool> recipe_key_matches(db::LedgerConnection& conn, const std::vector<std::int64_t>& ids,
                                     std::string_view recipe_key) {
  const std::shared_ptr<const FurnaceBuckets> buckets = current_furnace_buckets(conn);
  std::vector<bool> matches(ids.size(), false);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    matches[i] = buckets->buckets()[buckets->place(ids[i])].recipe_key == recipe_key;
  }
  return matches;
}

}  // namespace recipe_engine
