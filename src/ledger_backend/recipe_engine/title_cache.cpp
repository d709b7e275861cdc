/*
 * Recomputes the cached title and output row of every recipe that furnaces with materials
 * currently form. The first function opens a write scope and runs the second inside it; the second
 * also serves a caller whose scope is already open. It collects the furnace ids, classifies them,
 * loads the prices, then upserts one row per classified bucket, all on the scope's connection.
 */
#include "ledger_backend/recipe_engine/title_cache.h"

#include "ledger_backend/common/json.h"
#include "ledger_backend/recipe_engine/classify.h"
#include "ledger_backend/recipe_engine/outputs.h"
#include "ledger_backend/recipe_engine/url_check.h"

namespace recipe_engine {

namespace {

// Twelve columns take eleven parameters, because resolved_by is the literal 'static'. The values
// passed to execute() follow the placeholder order, so a column added here needs its value at the
// same position there.
constexpr std::string_view UPSERT_RECIPE_TITLE_SQL =
    "INSERT INTO recipe_titles(recipe_key, title, material_collections, material_rarity, is_stattrak, "
    "output_name, output_value, is_covert_material, is_gold_output, missing_price_skins, resolved_by, "
    "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'static', ?) "
    "ON CONFLICT(recipe_key) DO UPDATE SET title=excluded.title, "
    "material_collections=excluded.material_collections, material_rarity=excluded.material_rarity, "
    "is_stattrak=excluded.is_stattrak, output_name=excluded.output_name, output_value=excluded.output_value, "
    "is_covert_material=excluded.is_covert_material, is_gold_output=excluded.is_gold_output, "
    "missing_price_skins=excluded.missing_price_skins, resolved_by=excluded.resolved_by, "
    "updated_at=excluded.updated_at";

}  // namespace

std::int64_t refresh_recipe_titles(db::LedgerConnection& conn) {
  return db::with_immediate_transaction(
      conn, [](db::ImmediateTransaction& scope) { return refresh_recipe_titles_in_scope(scope); });
}

std::int64_t refresh_recipe_titles_in_scope(db::ImmediateTransaction& scope) {
  db::LedgerConnection& conn = scope.connection();
  // Carries nothing but ids, which is what the classification is given. It must outlive
  // `classification`, which points into it.
  std::vector<common::Json> records;
  conn.for_each_row(
      "SELECT id FROM furnace_records WHERE id IN (SELECT DISTINCT furnace_record_id FROM furnace_materials)", {},
      [&](const db::Row& row) {
        common::Json record = common::Json::object();
        record["id"] = _record_id(row.to_object());
        records.push_back(std::move(record));
        return true;
      });

  RecipeClassification classification = classify_furnaces(conn, records);
  PriceMap price_map = _load_price_map(conn);
  const std::string updated_at = _now();

  std::int64_t upserts = 0;
  for (const RecipeBucket& bucket : classification.groups) {
    if (bucket.is_unclassified) continue;
    RecipeOutput output = resolve_recipe_output(bucket.material_rarity, bucket.is_stattrak, bucket.collections,
                                                *classification.by_coll_rarity, price_map);
    // Lists are stored as JSON text and booleans as 0 or 1.
    conn.execute(UPSERT_RECIPE_TITLE_SQL,
                 {bucket.recipe_key, bucket.title, common::dump_json(common::Json(bucket.collections)),
                  bucket.material_rarity, bucket.is_stattrak ? 1 : 0, output.possibly_best,
                  output.possibly_best_usd, output.is_covert_material ? 1 : 0, output.is_gold_output ? 1 : 0,
                  common::dump_json(common::Json(output.missing_price_skins)), updated_at});
    ++upserts;
  }
  return upserts;
}

}  // namespace recipe_engine
