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

// The storage class and value of each column of two rows, as one text.
std::string stored_text(std::initializer_list<const db::StoredValue*> values) {
  std::string text;
  for (const db::StoredValue* value : values) {
    text += std::to_string(static_cast<int>(value->type)) + ":" + common::dump_json(value->to_json()) + " ";
  }
  return text;
}

std::string record_text(const db::FurnaceRecordRow& r) {
  return std::to_string(r.id) + " " +
         stored_text({&r.recipe_name, &r.period_name, &r.occurred_at, &r.created_at, &r.sale_status,
                      &r.reinvested_to_furnace_id, &r.result_asset_id, &r.output_wear, &r.output_name_d,
                      &r.output_hash_name});
}

std::string slot_text(const db::FurnaceMaterialRow& s) {
  return std::to_string(s.id) + " " +
         stored_text({&s.furnace_record_id, &s.slot_index, &s.item_name, &s.hash_name, &s.paint_wear,
                      &s.source_furnace_id, &s.match_status, &s.match_source, &s.purchase_order_id, &s.slot_asset_id});
}

std::string raw_text(const db::RawEcoFurnaceRow& r) {
  return stored_text({&r.furnace_id, &r.result_asset_id, &r.output_name, &r.output_hash_name, &r.output_wear,
                      &r.output_ref_price, &r.raw_json});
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
      {"''", "0.25", "'AK-47 | 红线'", "''", "0.3", "'ak47 红线'", "''", "''", "'unmatched'", "''", true, true, 0.85,
       -1},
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
        std::string("'2024-05', 'r', ") + c.asset + ", " + c.wear + ", " + c.name + ", " + c.hash +
            ", '2024-05-01 10:00:00'");
    const std::int64_t consumer = insert_literals(conn, "furnace_records", "period_name, recipe_name, occurred_at",
                                                  "'2024-05', 'r', '2024-05-02'");
    l.eco_material("EM1", "A1");
    const std::int64_t slot = insert_literals(
        conn, "furnace_materials",
        "furnace_record_id, slot_index, eco_material_order_num, item_name, hash_name, paint_wear, source_furnace_id, "
        "match_status, match_source, purchase_order_id",
        std::to_string(consumer) + ", 1, 'EM1', " + c.slot_item + ", " + c.slot_hash + ", " + c.slot_wear + ", " +
            c.slot_source + ", " + c.slot_status + ", 'contract_snapshot', " + c.slot_order);
    insert_literals(conn, "raw_eco_furnaces",
                    "furnace_id, furnace_state, result_asset_id, output_wear, output_name, output_hash_name, "
                    "output_ref_price, raw_json",
                    std::string("'R1', '已完成', ") + (std::string(c.asset) == "NULL" ? "''" : c.asset) + ", " +
                        c.wear + ", " + c.name + ", " + c.hash + ", 'abc', x'7b7d'");

    const Json source = record_map(conn, producer);
    const Json slot_row = slot_map(conn, slot);
    const Json raw = conn.query_one("SELECT * FROM raw_eco_furnaces WHERE furnace_id = 'R1'")->to_object();
    EXPECT_EQ(sync_service::_output_has_physical_identity(source), c.identity) << shown;
    EXPECT_EQ(sync_service::_slot_accepts_reinvest(slot_row), c.accepts) << shown;
    EXPECT_DOUBLE_EQ(sync_service::_reinvest_candidates_for_slot(source, slot_row).confidence, c.confidence) << shown;
    const auto rank = sync_service::_raw_eco_reuse_rank(raw, slot_row);
    EXPECT_EQ(rank.value_or(-1), c.raw_rank) << shown;
    EXPECT_FALSE(sync_service::_raw_eco_output_time(raw)) << shown;  // a blob payload holds no time

    // The typed rows read the same values as the maps, and the typed rules give the same answers.
    const db::FurnaceRecordRow typed_source = *db::read_furnace_record(conn, producer);
    const std::vector<db::FurnaceMaterialRow> typed_slots = db::read_furnace_slots(conn, consumer);
    ASSERT_EQ(typed_slots.size(), 1u);
    const std::vector<db::RawEcoFurnaceRow> typed_raw = db::read_raw_eco_furnaces(conn, "");
    ASSERT_EQ(typed_raw.size(), 1u);
    EXPECT_EQ(record_text(typed_source), record_text(db::furnace_record_of(source))) << shown;
    EXPECT_EQ(slot_text(typed_slots[0]), slot_text(db::furnace_slot_of(slot_row))) << shown;
    EXPECT_EQ(raw_text(typed_raw[0]), raw_text(db::raw_eco_furnace_of(raw))) << shown;
    EXPECT_EQ(sync_service::_output_has_physical_identity(typed_source), c.identity) << shown;
    EXPECT_EQ(sync_service::_slot_accepts_reinvest(typed_slots[0]), c.accepts) << shown;
    EXPECT_DOUBLE_EQ(sync_service::_reinvest_candidates_for_slot(typed_source, typed_slots[0]).confidence, c.confidence)
        << shown;
  }
}

// The page's reuse suggestions for one producer over targets whose stored values are odd: a link
// held as a text, as the empty text or as a real, a slot index held as a text, a blob item name.
TEST(ReinvestStoredRows, TargetSuggestionsOverOddStoredValues) {
  reuse_test::Ledger l;
  db::LedgerConnection& conn = l.conn();
  const std::string columns = "period_name, recipe_name, occurred_at, sale_status, reinvested_to_furnace_id";
  const std::int64_t producer =
      insert_literals(conn, "furnace_records",
                      "period_name, recipe_name, occurred_at, sale_status, result_asset_id, output_wear, output_name_d",
                      "'2024-05', 'r', '2024-05-01 10:00:00', 'pending_sale', 'A1', '0.25', 'AK-47 | 红线'");
  const std::int64_t linked_back = insert_literals(
      conn, "furnace_records", columns, "'2024-05', 7, '2024-05-02', 'settled', " + std::to_string(producer));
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
  // The producer's own link back, the real link that leads to it and the in-progress furnace
  // leave two targets; blob values are shown as the connection's rows show them.
  const std::string expected =
      R"([{"target_furnace_id":4,"recipe_name":{"bytes":[114],"subtype":null},"period_name":"2024-05",)"
      R"("occurred_at":"2024-05-04","slot_index":3,"slot_item_name":{"bytes":[65],"subtype":null},)"
      R"("confidence":0.98,"match_reasons":["15位磨损完全一致"]},{"target_furnace_id":3,"recipe_name":"r",)"
      R"("period_name":"2024-05","occurred_at":"2024-05-03","slot_index":0,"slot_item_name":"AK-47 | 红线",)"
      R"("confidence":0.85,"match_reasons":["物品名一致"]}])";
  EXPECT_EQ(sync_service::_score_reinvest_targets(record_map(conn, producer), furnaces, mats).dump(), expected);

  // The same from typed rows.
  std::vector<sync_service::reconcile_detail::TargetFurnace> targets;
  for (const auto& row : conn.execute("SELECT id FROM furnace_records ORDER BY occurred_at ASC, id ASC")) {
    const std::int64_t id = row[0].get<std::int64_t>();
    auto target = sync_service::reconcile_detail::target_of(*db::read_furnace_record(conn, id));
    for (db::FurnaceMaterialRow& slot : db::read_furnace_slots(conn, id)) {
      if (sync_service::_slot_accepts_reinvest(slot)) target.slots.push_back(std::move(slot));
    }
    targets.push_back(std::move(target));
  }
  const sync_service::reconcile_detail::ReinvestTargets typed(std::move(targets));
  EXPECT_EQ(typed.score(*db::read_furnace_record(conn, producer)).dump(), expected);
}

}  // namespace
