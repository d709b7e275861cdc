#pragma once
// The possible best output of one recipe, priced from the reference prices.

#include <string>
#include <string_view>
#include <vector>

#include "ledger_backend/common/json.h"
#include "ledger_backend/recipe_engine/catalog.h"

namespace recipe_engine {

struct RecipeOutput {
  std::string possibly_best;     // zh_name (else en_name) of the best candidate; the covert label
  std::string possibly_best_en;  // en_name of the best candidate
  double possibly_best_usd = 0.0;  // rounded to 2 decimals
  bool is_covert_material = false;
  bool is_gold_output = false;
  std::vector<std::string> missing_price_skins;  // candidates without a price, first met, once each
};

// The candidates are the catalogue skins of the next rarity in each of the recipe's collections;
// a candidate's price is its "Factory New" price, else its highest wear price, looked up under
// "StatTrak™ <en_name>" for a StatTrak recipe. The strictly highest price wins. A covert-material
// recipe gets a fixed label and both flags; an unlisted rarity gives the empty result.
// Pure: only reads its arguments, never throws for these shapes.
RecipeOutput resolve_recipe_output(std::string_view material_rarity, bool is_stattrak,
                                   const std::vector<std::string>& collections,
                                   const CollRarityIndex& by_coll_rarity, const PriceMap& price_map);

// The six output keys in their order, for ranking entries and API answers.
void _append_output_fields(common::Json& entry, const RecipeOutput& output);

}  // namespace recipe_engine
