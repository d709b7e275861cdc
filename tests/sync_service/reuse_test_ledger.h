#pragma once
// A real ledger file for the reuse tests, with one insert helper per table the passes read.

#include <cstdint>
#include <initializer_list>
#include <string>

#include "ledger_backend/common/json.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/db/init.h"
#include "fixed_clock.h"
#include "support/temp_dir.h"

namespace reuse_test {

using common::Json;

using sync_test::NOW;

// Inserts and commits one row of `table`; `fields` is an object of column -> value. Returns the
// new rowid.
inline std::int64_t insert_row(db::LedgerConnection& conn, const std::string& table, const Json& fields) {
  std::string columns, marks;
  db::Params params;
  for (const auto& [key, value] : fields.items()) {
    columns += (columns.empty() ? "" : ", ") + key;
    marks += marks.empty() ? "?" : ", ?";
    params.push_back(value);
  }
  conn.execute("INSERT INTO " + table + " (" + columns + ") VALUES (" + marks + ")", params);
  conn.commit();
  return conn.last_insert_rowid();
}

class Ledger {
 public:
  Ledger() : conn_(db::init_db(dir_.file("ledger.db"))) {}

  db::LedgerConnection& conn() { return conn_; }

  // Inserts one row; `fields` is an object of column -> value. Returns the new rowid.
  std::int64_t insert(const std::string& table, const Json& fields) { return insert_row(conn_, table, fields); }

  std::int64_t furnace(Json fields) {
    if (!fields.contains("period_name")) fields["period_name"] = "2024-05";
    if (!fields.contains("recipe_name")) fields["recipe_name"] = "r";
    return insert("furnace_records", fields);
  }
  std::int64_t slot(std::int64_t furnace_id, std::int64_t index, Json fields) {
    fields["furnace_record_id"] = furnace_id;
    fields["slot_index"] = index;
    return insert("furnace_materials", fields);
  }
  void raw_furnace(Json fields) {
    if (!fields.contains("furnace_state")) fields["furnace_state"] = "已完成";
    insert("raw_eco_furnaces", fields);
  }
  void eco_material(const std::string& order_num, const std::string& asset_id) {
    insert("raw_eco_materials", Json{{"order_num", order_num}, {"asset_id", asset_id}});
  }
  void sell_order(Json fields) {
    if (!fields.contains("platform")) fields["platform"] = "BUFF";
    if (!fields.contains("status")) fields["status"] = "success";
    insert("raw_sell_orders", fields);
  }

  // One column of one row, by key.
  Json value(const std::string& table, const std::string& column, const std::string& key_column, const Json& key) {
    auto row = conn_.query_one("SELECT " + column + " FROM " + table + " WHERE " + key_column + " = ?", {key});
    return row ? (*row)[0] : Json();
  }
  Json furnace_value(std::int64_t id, const std::string& column) { return value("furnace_records", column, "id", id); }
  Json slot_value(std::int64_t id, const std::string& column) { return value("furnace_materials", column, "id", id); }

  // Every column of every row of `tables`, a row per line in rowid order: two texts are equal
  // exactly when nothing in those tables changed.
  std::string tables_text(std::initializer_list<const char*> tables) {
    std::string text;
    for (const char* table : tables) {
      for (const auto& row : conn_.execute(std::string("SELECT * FROM ") + table + " ORDER BY rowid")) {
        text += row.to_object().dump() + "\n";
      }
    }
    return text;
  }

 private:
  test_support::TempDir dir_;
  db::LedgerConnection conn_;
};

}  // namespace reuse_test
