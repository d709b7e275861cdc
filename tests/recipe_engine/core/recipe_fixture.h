/*
 * Gives each test its own database and short helpers to fill it with skins, prices, furnaces and
 * slots. The inserting helpers don't commit; a test that needs its rows committed calls commit()
 * afterwards. Furnaces come before their slots, because a slot refers to the id the furnace insert
 * returned.
 */
#pragma once
// A small ledger for the recipe tests: the real schema on a temporary file, no seed data.

#include <string>
#include <vector>

#include "ledger_backend/db/connection.h"
#include "ledger_backend/db/init.h"
#include "ledger_backend/db/seed.h"
#include "support/temp_dir.h"

namespace recipe_engine::testing {

class RecipeLedger {
 public:
  RecipeLedger() : conn_(open(dir_)) {}
  // Restores the default seed directory, so a later test that wants seeds isn't left with the
  // empty one.
  ~RecipeLedger() { db::_set_seed_data_dir_for_testing({}); }

  db::LedgerConnection& conn() { return conn_; }
  std::string path() const { return dir_.file("ledger.db"); }

  void skin(const std::string& en, const std::string& zh, const std::string& collection,
            const std::string& rarity) {
    conn_.execute("INSERT INTO skin_collections2(en_name, zh_name, collection_name, rarity_name) VALUES (?, ?, ?, ?)",
                  {en, zh, collection, rarity});
  }
  void price(const std::string& en, const std::string& wear, double usd, const std::string& source = "steam") {
    conn_.execute("INSERT INTO skin_price(en_name, wear, price_usd, source) VALUES (?, ?, ?, ?)",
                  {en, wear, usd, source});
  }
  // One ledger record; returns its id.
  std::int64_t furnace() {
    conn_.execute("INSERT INTO furnace_records(period_name, recipe_name) VALUES ('2025-01', 'r')");
    // Must be read straight after the insert, before another insert on this connection changes it.
    return conn_.last_insert_rowid();
  }
  void slot(std::int64_t furnace_id, int index, const std::string& hash_name, const std::string& item_name = "",
            const std::string& status = "matched") {
    conn_.execute(
        "INSERT INTO furnace_materials(furnace_record_id, slot_index, hash_name, item_name, match_status) "
        "VALUES (?, ?, ?, ?, ?)",
        {furnace_id, index, hash_name, item_name, status});
  }
  // A furnace whose slots carry the given hash names, in slot order.
  std::int64_t furnace_with(const std::vector<std::string>& hash_names) {
    std::int64_t id = furnace();
    // Slot numbers start at 0. An empty list adds no slots and leaves a bare furnace.
    for (std::size_t i = 0; i < hash_names.size(); ++i) slot(id, static_cast<int>(i), hash_names[i]);
    return id;
  }
  void commit() { conn_.commit(); }

 private:
  static db::LedgerConnection open(const test_support::TempDir& dir) {
    // Has to be set before init_db runs, or the new ledger would be filled from the default seed
    // directory.
    db::_set_seed_data_dir_for_testing(dir.path() / "no-seeds");
    return db::init_db(dir.file("ledger.db"));
  }

  // Declared before conn_ on purpose: the connection is opened from this directory, and since
  // members are destroyed in reverse order, it closes before the directory object goes.
  test_support::TempDir dir_;
  db::LedgerConnection conn_;
};

// Plain records holding only an id.
inline std::vector<common::Json> id_records(const std::vector<std::int64_t>& ids) {
  std::vector<common::Json> records;
  for (std::int64_t id : ids) records.push_back(common::Json{{"id", id}});
  return records;
}

}  // namespace recipe_engine::testing
