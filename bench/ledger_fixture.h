#pragma once
// A realistic ledger for the benchmarks that load a server: `count` records spread over 24 months,
// oldest first (the first 40 % from the workbook in five named periods, the rest in monthly
// periods), with a realistic mix of modes, statuses, fees, notes and platform links, and material
// slots for them drawn from the catalogue the ledger holds. The same seed always gives the same
// ledger.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ledger_backend/db/init.h"

namespace bench_support {

// Writes the records and their periods through `conn`, inside the caller's transaction.
inline void generate_records(db::LedgerConnection& conn, int count) {
  std::mt19937_64 rng(20240517);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  auto amount = [&](double lo, double hi) {
    return std::round((lo + (hi - lo) * (static_cast<double>(rng() % 1000000) / 1e6)) * 100.0) / 100.0;
  };
  const char* weapons[] = {"AK-47", "M4A1-S", "M4A4", "AWP", "USP-S", "Glock-18", "Desert Eagle", "P250",
                           "MP9", "MAC-10", "FAMAS", "Galil AR", "SSG 08", "UMP-45", "P90", "Five-SeveN"};
  const char* skins[] = {"红线", "火蛇", "二西莫夫", "血腥运动", "霓虹骑士", "皇后", "印花集", "黑色魅影",
                         "怪兽在B", "深红之网", "渐变之色", "蓝色层压板", "都市伪装", "夜愿", "破晓"};
  const char* wears[] = {"崭新出厂", "略有磨损", "久经沙场", "破损不堪", "战痕累累"};
  const char* named_periods[] = {"第一期", "第二期", "第三期", "第四期", "第五期"};
  const char* notes[] = {"", "", "", "", "合买三人", "朋友代炉", "手续费减免", "补录", "[产物回炉→#12]"};

  for (int p = 0; p < 5; ++p) {
    conn.execute("INSERT OR IGNORE INTO periods (name, sort_order) VALUES (?, ?)", {named_periods[p], (p + 1) * 10});
  }
  std::vector<db::Params> rows;
  rows.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    // Spread over 24 months, oldest first, as a ledger grows.
    int month_index = static_cast<int>(static_cast<long long>(i) * 24 / count);
    int year = 2023 + month_index / 12;
    int month = month_index % 12 + 1;
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", year, month, 1 + pick(28), pick(24), pick(60),
                  pick(60));
    char month_text[32];
    std::snprintf(month_text, sizeof month_text, "%04d-%02d", year, month);
    // The first 40 % came from the workbook in five named periods; the rest are monthly.
    bool from_workbook = i < count * 4 / 10;
    std::string period = from_workbook ? named_periods[i * 5 / (count * 4 / 10 + 1)] : month_text;

    std::string weapon = weapons[pick(16)];
    std::string recipe = weapon + " | " + skins[pick(15)] + " 收藏品";
    std::string output = weapons[pick(16)] + std::string(" | ") + skins[pick(15)] + " (" + wears[pick(5)] + ")";
    int mode_roll = pick(100);
    std::string mode = mode_roll < 80 ? "sell" : mode_roll < 92 ? "co_invest" : "self";
    double self_ratio = mode == "co_invest" ? std::vector<double>{0.25, 0.5, 0.33}[pick(3)] : 0.0;
    double cost = amount(20, 3000);
    double value = std::round(cost * (0.9 + 0.2 * pick(100) / 100.0) * 100) / 100;
    int outcome = pick(100);
    bool in_progress = i > count - 300 && outcome < 50;
    double output_value = in_progress ? 0.0 : outcome < 45 ? amount(cost * 1.1, cost * 4) : amount(cost * 0.2, cost * 0.9);
    bool sold = !in_progress && pick(100) < 85;
    db::Value sold_value = sold ? db::Value(std::round(output_value * 0.97 * 100) / 100) : db::Value();
    std::string status = in_progress ? "in_progress" : (output_value > 0 && !sold) ? "pending_sale" : "settled";
    double fee_rate = pick(100) < 90 ? 10.0 : std::vector<double>{5.0, 7.5, 8.0, 12.0}[pick(4)];
    std::string fee_mode = pick(100) < 95 ? "rate" : "manual";
    double fee = std::round(value * fee_rate) / 100;
    double extra = pick(100) < 5 ? amount(-50, 50) : 0.0;
    std::string note = notes[pick(9)];
    std::string source = from_workbook ? "excel" : pick(100) < 70 ? "eco_sync" : "manual";
    db::Value eco_id = source == "eco_sync" ? db::Value("ECO" + std::to_string(100000 + i)) : db::Value();
    db::Value sell_order = sold && source == "eco_sync" ? db::Value("SO" + std::to_string(500000 + i)) : db::Value();
    db::Value excel_row = from_workbook ? db::Value(i + 2) : db::Value();
    std::string locks = pick(100) < 15 ? R"(["cost_b", "note"])" : "[]";
    rows.push_back({period, recipe, mode, self_ratio, cost, value, output, output_value, sold_value, fee_rate, fee_mode,
                    fee, extra, db::Value(), status, pick(100) < 20 ? "CD" + std::to_string(pick(7)) : "", note, source,
                    eco_id, sell_order, excel_row, from_workbook && pick(1000) < 3 ? 1 : 0, locks, stamp, stamp, stamp,
                    wears[pick(5)]});
  }
  conn.execute_many(
      "INSERT INTO furnace_records (period_name, recipe_name, mode, self_ratio, cost_b, value_c, output_name_d, "
      "output_value_e, output_sold_f, fee_rate, fee_mode, furnace_fee_g, extra_adjust, manual_settlement_override, "
      "sale_status, cd_label, note, source, eco_furnace_id, matched_sell_order_id, excel_row_num, is_excel_orphan, "
      "user_locked_fields, occurred_at, created_at, updated_at, output_wear) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      rows);
  for (int m = 0; m < 24; ++m) {
    char month_text[32];
    std::snprintf(month_text, sizeof month_text, "%04d-%02d", 2023 + m / 12, m % 12 + 1);
    conn.execute("INSERT OR IGNORE INTO periods (name, sort_order) VALUES (?, ?)", {month_text, 100 + m * 10});
  }
}

// Material slots, `total` in all, spread evenly over the records. With catalogue names, a furnace
// follows one of 400 recipes (a rarity, one or two collections of it, StatTrak or not; some recipes
// far more popular than others) and takes that recipe's skins with random wears; one furnace in
// twenty has a material the catalogue lacks. With `unresolved`, every name is missing from the
// catalogue.
inline void generate_slots(db::LedgerConnection& conn, int records, int total, bool unresolved) {
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> by_coll_rarity;
  conn.for_each_row("SELECT en_name, collection_name, rarity_name FROM skin_collections2", {}, [&](const db::Row& row) {
    by_coll_rarity[{row[1].get<std::string>(), row[2].get<std::string>()}].push_back(row[0].get<std::string>());
    return true;
  });
  std::map<std::string, std::vector<const std::vector<std::string>*>> groups_by_rarity;
  for (const auto& [key, names] : by_coll_rarity) groups_by_rarity[key.second].push_back(&names);
  if (groups_by_rarity.empty() && !unresolved) throw std::runtime_error("the seeded catalogue is empty");
  std::mt19937_64 rng(7);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };

  struct Recipe {
    const std::vector<std::string>* first;
    const std::vector<std::string>* second;
    bool stattrak;
  };
  std::vector<Recipe> recipes;
  if (!unresolved) {
    std::vector<const std::vector<const std::vector<std::string>*>*> rarities;
    for (const auto& [rarity, groups] : groups_by_rarity) rarities.push_back(&groups);
    for (int r = 0; r < 400; ++r) {
      const auto& groups = *rarities[pick(rarities.size())];
      const std::vector<std::string>* first = groups[pick(groups.size())];
      recipes.push_back({first, pick(3) == 0 ? groups[pick(groups.size())] : first, pick(8) == 0});
    }
  }
  const char* wears[] = {"Factory New", "Minimal Wear", "Field-Tested", "Well-Worn", "Battle-Scarred"};

  std::vector<db::Params> batch;
  auto flush = [&] {
    conn.execute_many(
        "INSERT INTO furnace_materials (furnace_record_id, slot_index, hash_name, item_name, match_status) "
        "VALUES (?, ?, ?, ?, ?)",
        batch);
    batch.clear();
  };
  int written = 0;
  for (int furnace = 1; furnace <= records; ++furnace) {
    const int slots = static_cast<int>(static_cast<long long>(total) * furnace / records) - written;
    const Recipe* recipe = recipes.empty() ? nullptr : &recipes[pick(pick(recipes.size()) + 1)];
    const bool one_missing = pick(20) == 0;
    for (int s = 0; s < slots; ++s) {
      std::string hash;
      if (recipe == nullptr) {
        hash = "Weapon" + std::to_string(pick(37)) + " | Skin " + std::to_string(pick(20000)) + " (" + wears[pick(5)] + ")";
      } else if (one_missing && s == 3) {
        hash = "Unlisted Skin " + std::to_string(pick(500));
      } else {
        const std::vector<std::string>& group = s % 2 == 0 ? *recipe->first : *recipe->second;
        hash = (recipe->stattrak ? "StatTrak™ " : "") + group[pick(group.size())] + " (" + wears[pick(5)] + ")";
      }
      batch.push_back({furnace, s, hash, "", "matched"});
    }
    written += slots;
    if (batch.size() >= 100000) flush();
  }
  flush();
}

inline void generate_ledger(const std::string& db_path, int count) {
  db::LedgerConnection conn = db::init_db(db_path);
  conn.execute("BEGIN IMMEDIATE");
  generate_records(conn, count);
  conn.commit();
  conn.close();
}

}  // namespace bench_support
