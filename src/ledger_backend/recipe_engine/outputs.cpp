/*
 * Finds the most valuable skin a recipe could yield and writes that result into a JSON entry. The
 * resolver walks the canonical collections, looks up each one's skins of the next rarity, prices
 * them by name and keeps the dearest, noting unpriced ones on the way. Since that list is sorted
 * and free of duplicates, the order in which callers pass collections cannot change the result.
 */
#include "ledger_backend/recipe_engine/outputs.h"

#include <algorithm>

#include "ledger_backend/common/decimal.h"
#include "ledger_backend/recipe_engine/names.h"

namespace recipe_engine {

namespace {

constexpr std::string_view STATTRAK_PRICE_PREFIX = "StatTrak™ ";
constexpr std::string_view PREFERRED_WEAR = "Factory New";

const std::string& label_of(const SkinCatalogItem& item) {
  return item.zh_name.empty() ? item.en_name : item.zh_name;
}

double candidate_price(const WearPrices& wears) {
  double highest = 0.0;
  for (const auto& [wear, price] : wears) {
    // Written as a negation so that NaN is skipped too.
    if (!(price > 0.0)) continue;
    if (wear == PREFERRED_WEAR) return price;
    highest = std::max(highest, price);
  }
  return highest;
}

}  // namespace

RecipeOutput resolve_recipe_output(std::string_view material_rarity, bool is_stattrak,
                                   const std::vector<std::string>& collections,
                                   const CollRarityIndex& by_coll_rarity, const PriceMap& price_map) {
  RecipeOutput output;
  if (material_rarity == COVERT_RARITY) {
    output.possibly_best = std::string(COVERT_GOLD_OUTPUT);
    output.is_covert_material = true;
    output.is_gold_output = true;
    return output;
  }
  std::string_view target = _next_rarity(material_rarity);
  if (target.empty()) return output;

  const SkinCatalogItem* best = nullptr;
  double best_price = 0.0;
  CollRarityKey lookup{{}, std::string(target)};
  std::string price_name;
  for (const std::string& collection : _canonical_collections(collections)) {
    lookup.collection_name = collection;
    auto candidates = by_coll_rarity.find(lookup);
    if (candidates == by_coll_rarity.end()) continue;
    for (const SkinItemRef& item : candidates->second) {
      price_name.assign(is_stattrak ? STATTRAK_PRICE_PREFIX : std::string_view());
      price_name += item->en_name;
      auto wears = price_map.find(price_name);
      double price = wears == price_map.end() ? 0.0 : candidate_price(wears->second);
      if (price <= 0.0) {
        const std::string& label = label_of(*item);
        auto& missing = output.missing_price_skins;
        if (std::find(missing.begin(), missing.end(), label) == missing.end()) missing.push_back(label);
      }
      // Starting from 0 with a strict comparison, an unpriced skin is never chosen and a tie keeps
      // the one met first.
      if (price > best_price) {
        best_price = price;
        best = item.get();
      }
    }
  }
  if (best != nullptr) {
    output.possibly_best = label_of(*best);
    output.possibly_best_en = best->en_name;
  }
  // Rounding waits until here so that candidates are ranked on their prices as stored.
  output.possibly_best_usd = best_price > 0.0 ? common::round_to(best_price, 2) : 0.0;
  return output;
}

void _append_output_fields(common::Json& entry, const RecipeOutput& output) {
  entry["possibly_best"] = output.possibly_best;
  entry["possibly_best_en"] = output.possibly_best_en;
  entry["possibly_best_usd"] = output.possibly_best_usd;
  entry["is_covert_material"] = output.is_covert_material;
  entry["is_gold_output"] = output.is_gold_output;
  entry["missing_price_skins"] = output.missing_price_skins;
}

}  // namespace recipe_engine
