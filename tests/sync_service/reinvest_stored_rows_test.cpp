// The reinvest rules and the reuse-target scoring on rows as the ledger stores them: odd storage
// classes (a text in an INTEGER or REAL column, a real where an id belongs, a blob, NULL beside
// the empty text) give the same answers whether a rule reads the typed row or the row's map.

#include <gtest/gtest.h>

#include <string>

#include "ledger_backend/db/furnace_rows.h"
#include "ledger_backend/sync_service/reconcile/reconcile.h"
#include "ledger_backend/sync_service/reconcile/reinvest_targets.h"
#include "ledger_backend/sync_service/reuse/reuse.h"
#include "ledger_backend/sync_service/store/constants.h"
#include "reuse_test_ledger.h"

namespace {

using common::Json;

// Inserts one row whose values are SQL literals, so that each keeps the storage class the column's
// affinity gives it.
std::int64_t insert_literals(db::LedgerConnection& conn, const std::string& table, const std::string& columns,
                             const std::string& literals) {
  conn.execute("INSERT INTO " + table + " (" + columns + ") VALUES (" + literals + ")");
  conn.commit();
  return conn.last_insert_rowid();
}

Json record_map(db::LedgerConnection& conn, std::int64_t id) {
  return conn.query_one("SELECT * FROM furnace_records WHERE id = ?", {id})->to_object();
}

Json slot_map(db::LedgerConnection& conn, std::int64_t id) {
  return conn.query_one(std::string(sync_service::_MATERIAL_SLOT_SELECT) + "WHERE m.id = ?", {id})->to_object();
}

TEST(ReinvestStoredRows, RulesReadOddStoredValuesAlike) {
  // Producer, slot and raw ECO output columns as SQL literals; the raw output mirrors the
  // producer's asset, name, hash and wear.
  const struct {
    const char* asset;
    const char* wear;
    const char* name;
    const char* hash;
    const char* slot_wear;
    const char* slot_item;
    const char* slot_hash;
    const char* slot_source;
    const char* slot_status;
    const char* slot_order;
    bool identity;
    bool accepts;
    double confidence;
    int raw_rank;  // -1: none
  } cases[] = {
      {"NULL", "'0.25'", "'AK-47 | 红线'", "''", "'0.25'", "'M4'", "''", "NULL", "'unmatched'", "''", true, true, 0.98,
       -1},
      {"''", "0.25", "'AK-47 | 红线'", "''", "0.3", "'ak47 红线'", "''", "''", "'unmatched'", "''", true, true, 0.85, -1},
      {"'  '", "'abc'", "''", "''", "'abc'", "''", "''", "'0'", "'unmatched'", "''", false, true, 0.0, -1},
      {"'A1'", "''", "'x'", "''", "''", "'x'", "''", "' 0 '", "'Unmatched'", "'  '", true, true, 0.99, 0},
      {"'A1'", "'-0.1'", "''", "5", "'0.1'", "x'41'", "5", "2.5", "'unmatched'", "''", true, false, 0.99, 0},
      {"x'4131'", "'0.1'", "'AK'", "''", "'0.1000000000001'", "'配方材料 #1'", "''", "NULL", "'matched'", "'  '", true,
       true, 0.0, 1},
      {"'B'", "'0.2'", "'AK'", "''", "'0.2'", "'AK'", "''", "'x'", "'unmatched'", "''", true, false, 0.0, 1},
  };
  for (const auto& c : cases) {
    reuse_test::Ledger l;
    db::LedgerConnection& conn = l.conn();
    const std::string shown = std::string(c.asset) + " / " + c.wear + " / " + c.slot_wear + " / " + c.slot_source;
    const std::int64_t producer = insert_literals(
        conn, "furnace_records",
        "period_name, recipe_name, result_asset_id, output_wear, output_name_d, output_hash_name, occurred_at",
        std::string("'2024-05', 'r', ") + c.asset + ", " + c.wear + ", " + c.name +
            ", " + c.hash + ", '2024-05-01 10:00:00'");
    const std::int64_t consumer =
        insert_literals(conn, "furnace_records", "period_name, recipe_name, occurred_at", "'2024-05', 'r', '2024-05-02'");
    l.eco_material("EM1", "A1");
    const std::int64_t slot = insert_literals(
        conn, "furnace_materials",
        "furnace_record_id, slot_index, eco_material_order_num, item_name, hash_name, paint_wear, source_furnace_id, "
        "match_status, match_source, purchase_order_id",
        std::to_string(consumer) + ", 1, 'EM1', " + c.slot_item + ", " + c.slot_hash + ", " + c.slot_wear + ", " +
            c.slot_source + ", " + c.slot_status + ", 'contract_snapshot', " + c.slot_order);
    insert_literals(conn, "raw_eco_furnaces",
                    "furnace_id, furnace_state, result_asset_id, output_wear, output_name, output_hash_name",
                    std::string("'R1', '已完成', ") + (std::string(c.asset) == "NULL" ? "''" : c.asset) + ", " + c.wear +
                        ", " + c.name + ", " + c.hash);

    const Json source = record_map(conn, producer);
    const Json slot_row = slot_map(conn, slot);
    const Json raw = conn.query_one("SELECT * FROM raw_eco_furnaces WHERE furnace_id = 'R1'")->to_object();
    EXPECT_EQ(sync_service::_output_has_physical_identity(source), c.identity) << shown;
    EXPECT_EQ(sync_service::_slot_accepts_reinvest(slot_row), c.accepts) << shown;
    EXPECT_DOUBLE_EQ(sync_service::_reinvest_candidates_for_slot(source, slot_row).confidence, c.confidence) << shown;
    const auto rank = sync_service::_raw_eco_reuse_rank(raw, slot_row);
    EXPECT_EQ(rank.value_or(-1), c.raw_rank) << shown;
  }
}

// The page's reuse suggestions for one producer over targets whose stored values are odd: a link
// held as a text, as the empty text or as a real, a slot index held as a text, a blob item name.
TEST(ReinvestStoredRows, TargetSuggestionsOverOddStoredValues) {
  reuse_test::Ledger l;
  db::LedgerConnection& conn = l.conn();
  const std::string columns = "period_name, recipe_name, occurred_at, sale_status, reinvested_to_furnace_id";
  const std::int64_t producer = insert_literals(
      conn, "furnace_records",
      "period_name, recipe_name, occurred_at, sale_status, result_asset_id, output_wear, output_name_d",
      "'2024-05', 'r', '2024-05-01 10:00:00', 'pending_sale', 'A1', '0.25', 'AK-47 | 红线'");
  const std::int64_t linked_back = insert_literals(conn, "furnace_records", columns,
                                                   "'2024-05', 7, '2024-05-02', 'settled', " + std::to_string(producer));
  const std::int64_t text_link =
      insert_literals(conn, "furnace_records", columns, "'2024-05', 'r', '2024-05-03', 'settled', '#7'");
  const std::int64_t blank_link =
      insert_literals(conn, "furnace_records", columns, "'2024-05', x'72', '2024-05-04', 'settled', ''");
  insert_literals(conn, "furnace_records", columns, "'2024-05', 'r', '2024-05-05', 'in_progress', NULL");
  insert_literals(conn, "furnace_records", columns,
                  "x'70', 'r', x'32303234', 'settled', " + std::to_string(linked_back) + ".5");
  insert_literals(conn, "furnace_materials", "furnace_record_id, slot_index, item_name, paint_wear",
                  std::to_string(text_link) + ", 'two', 'AK-47 | 红线', '0.3'");
  insert_literals(conn, "furnace_materials", "furnace_record_id, slot_index, item_name, paint_wear, match_status",
                  std::to_string(blank_link) + ", 3, x'41', '0.25', 'unmatched'");
  insert_literals(conn, "furnace_materials", "furnace_record_id, slot_index, item_name, paint_wear",
                  std::to_string(linked_back) + ", 1, '', '0.25'");

  Json furnaces = Json::array();
  for (const auto& row : conn.execute("SELECT * FROM furnace_records ORDER BY occurred_at ASC, id ASC")) {
    furnaces.push_back(row.to_object());
  }
  Json mats = Json::object();
  for (const auto& row :
       conn.execute(std::string(sync_service::_MATERIAL_SLOT_SELECT) + "ORDER BY m.furnace_record_id, m.slot_index")) {
    const Json slot = row.to_object();
    mats[std::to_string(slot["furnace_record_id"].get<std::int64_t>())].push_back(slot);
  }
  const Json result = sync_service::_score_reinvest_targets(record_map(conn, producer), furnaces, mats);
  // The producer's own link back, the real link that leads to it and the in-progress furnace
  // leave two targets; blob values are shown as the connection's rows show them.
  EXPECT_EQ(result.dump(),
            R"([{"target_furnace_id":4,"recipe_name":{"bytes":[114],"subtype":null},"period_name":"2024-05",)"
            R"("occurred_at":"2024-05-04","slot_index":3,"slot_item_name":{"bytes":[65],"subtype":null},)"
            R"("confidence":0.98,"match_reasons":["15位磨损完全一致"]},{"target_furnace_id":3,"recipe_name":"r",)"
            R"("period_name":"2024-05","occurred_at":"2024-05-03","slot_index":0,"slot_item_name":"AK-47 | 红线",)"
            R"("confidence":0.85,"match_reasons":["物品名一致"]}])");

}

}  // namespace
