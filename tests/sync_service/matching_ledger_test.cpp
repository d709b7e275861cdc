// Material matching over a small realistic ledger: which slots are bound, which are left for
// manual review and why, and what each furnace record books.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ledger_backend/db/beside/beside.h"
#include "ledger_backend/common/transaction.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/db/init.h"
#include "ledger_backend/sync_service/matching/matching.h"
#include "ledger_backend/sync_service/reconcile/reconcile.h"
#include "support/beside_faults.h"
#include "support/temp_dir.h"

namespace {

using common::Json;

constexpr const char* kNow = "2024-06-01 08:00:00";

// A ledger of six ECO-linked furnaces in May 2024, written as the sync steps would store it.
//   A  ten materials from one ECO transfer (batch 12:01); its purchase orders show every way a
//      slot can end up: bound, ambiguous, bought too late, cancelled, USD, ECO code 2, claimed by
//      hand, contested with B, a reused output already in slot 9.
//   B  a co-invest furnace: seven transferred materials and three own slots.
//   C  no transfer: its recipe's contract snapshot; one near order is withheld because A fits it
//      exactly.
//   D  filled by the user alone, no transfer and no contract: a self run.
//   E  still in progress: untouched.
//   F  a workbook record: its slots are rebuilt, its accounting is not.
const char* const kLedger = R"SQL(
UPDATE app_settings SET value = '7.0' WHERE key = 'usd_cny_rate';

INSERT INTO furnace_records (id, period_name, recipe_name, mode, cost_b, value_c, sale_status, note, source,
                             eco_furnace_id, eco_formula_id, occurred_at) VALUES
  (1, '2024-05', 'A', 'sell', 0, 100.0, 'pending_sale', '', 'eco_sync', 'EF-A', 'FA', '2024-05-10 12:00:00'),
  (2, '2024-05', 'B', 'sell', 0, 100.0, 'pending_sale', '我的备注', 'eco_sync', 'EF-B', '', '2024-05-10 14:00:00'),
  (3, '2024-05', 'C', 'sell', 0, 50.0, 'settled', '', 'eco_sync', 'EF-C', 'FC', '2024-05-11 09:00:00'),
  (4, '2024-05', 'D', 'sell', 0, 88.5, 'settled', '', 'eco_sync', 'EF-D', '', '2024-05-12 10:00:00'),
  (5, '2024-05', 'E', 'sell', 0, 40.0, 'in_progress', '', 'eco_sync', 'EF-E', 'FC', '2024-05-12 11:00:00'),
  (6, '第五期', 'F', 'sell', 999.0, 500.0, 'settled', '表格', 'excel', 'EF-F', 'FF', '2024-05-13 10:00:00'),
  (99, '2024-04', 'P', 'sell', 0, 10.0, 'settled', '', 'manual', NULL, NULL, '2024-04-01 10:00:00');

INSERT INTO raw_eco_furnaces (furnace_id, raw_json) VALUES
  ('EF-A', '{"ReplaceTime": "05-10 12:00:00", "UserProfile": "me", "AddUserHeads": ["p1","p2","p3","p4","p5","p6","p7","p8","p9","p10"]}'),
  ('EF-B', '{"UserProfile": "me", "AddUserHeads": ["me","me","me","p1","p2","p3","p4","p5","p6","p7"]}'),
  ('EF-C', '{"UserProfile": "me", "AddUserHeads": ["p1","p2","p3","p4","p5","p6","p7","p8","p9","p10"]}'),
  ('EF-D', '{"UserProfile": "me", "AddUserHeads": ["me","me","me","me","me","me","me","me","me","me"]}'),
  ('EF-F', 'not json');

INSERT INTO raw_eco_materials (order_num, goods_name, hash_name, paint_wear, order_amount, create_time, update_time,
                               order_state_code) VALUES
  ('A01', 'AK-47 | 红线', 'AK-47 | Redline (Field-Tested)', '0.151', 10.0, '2024-05-10 11:40:00', '2024-05-10 12:01:00', 0),
  ('A02', 'AK-47 | 红线', '', '0.152', 10.0, '2024-05-10 11:41:00', '2024-05-10 12:01:00', 0),
  ('A03', 'AK-47 | 红线', '', '0.153', 10.0, '2024-05-10 11:42:00', '2024-05-10 12:01:00', 0),
  ('A04', 'AK-47 | 红线', '', '0.154', 10.0, '2024-05-10 11:43:00', '2024-05-10 12:01:00', 0),
  ('A05', 'AK-47 | 红线', '', '0.155', 10.0, '2024-05-10 11:44:00', '2024-05-10 12:01:00', 0),
  ('A06', 'AK-47 | 红线', '', ' 0.156 ', 10.0, '2024-05-10 11:45:00', '2024-05-10 12:01:00', 0),
  ('A07', 'AK-47 | 红线', '', '0.157', 10.0, '2024-05-10 11:46:00', '2024-05-10 12:01:00', 0),
  ('A08', 'AK-47 | 红线', '', '0.158', 10.0, '2024-05-10 11:47:00', '2024-05-10 12:01:00', 0),
  ('A09', 'AK-47 | 红线', '', '0.159', 10.0, '2024-05-10 11:48:00', '2024-05-10 12:01:00', 0),
  ('A10', 'AK-47 | 红线', '', '0.160', 10.0, '2024-05-10 11:49:00', '2024-05-10 12:01:00', 0),
  ('B01', 'M4A1 消音型 | 印花集', '', '0.158', 10.0, '2024-05-10 13:50:00', '2024-05-10 14:02:00', 0),
  ('B02', 'M4A1 消音型 | 印花集', '', '0.252', 10.0, '2024-05-10 13:51:00', '2024-05-10 14:02:00', 0),
  ('B03', 'M4A1 消音型 | 印花集', '', '0.253', 10.0, '2024-05-10 13:52:00', '2024-05-10 14:02:00', 0),
  ('B04', 'M4A1 消音型 | 印花集', '', '0.254', 10.0, '2024-05-10 13:53:00', '2024-05-10 14:02:00', 0),
  ('B05', 'M4A1 消音型 | 印花集', '', '0.255', 10.0, '2024-05-10 13:54:00', '2024-05-10 14:02:00', 0),
  ('B06', 'M4A1 消音型 | 印花集', '', '0.256', 10.0, '2024-05-10 13:55:00', '2024-05-10 14:02:00', 0),
  ('B07', 'M4A1 消音型 | 印花集', '', '0.257', 10.0, '2024-05-10 13:56:00', '2024-05-10 14:02:00', 0),
  ('X01', 'AK-47 | 红线', '', '0.351', 10.0, '2024-05-10 13:56:00', '2024-05-10 14:02:30', 3);

INSERT INTO raw_purchase_orders (platform, order_id, item_name, market_hash_name, float_value, price, ordered_at,
                                 status, raw_json) VALUES
  ('BUFF', 'PO-1', 'AK-47 | 红线 (久经沙场)', '', 0.151, 11.0, '2024-05-09 10:00:00', 'success', '{}'),
  ('BUFF', 'PO-2a', 'AK-47 | 红线', '', 0.152, 11.0, '2024-05-09 10:00:00', 'success', '{}'),
  ('BUFF', 'PO-2b', 'AK-47 | 红线', '', 0.152, 11.5, '2024-05-09 11:00:00', 'success', '{}'),
  ('BUFF', 'PO-3', 'AK-47 | 红线', '', 0.153, 11.0, '2024-05-10 12:05:01', 'success', '{}'),
  ('BUFF', 'PO-4', 'AK-47 | 红线', '', 0.154, 11.0, '2024-05-09 10:00:00', '已取消', '{}'),
  ('CSFLOAT', 'PO-5', 'AK-47 | 红线', '', '0.155', 10.0, '2024-05-09 10:00:00', 'verified', '{}'),
  ('ECO', 'PO-6', 'AK-47 | 红线', '', 0.156, 9.0, '2024-05-09 10:00:00', '交易成功', '{"orderStateCode": 2}'),
  ('BUFF', 'PO-7', 'AK-47 | 红线', '', 0.157, 11.0, '2024-05-09 10:00:00', 'success', '{}'),
  ('BUFF', 'PO-8', '', '', 0.158, 11.0, '2024-05-09 10:00:00', 'success', '{}'),
  ('YOUYOU', 'PO-10', 'AK-47 | 红线', '', 0.160, 12.0, '2024-05-09 10:00:00', '340', '{}'),
  ('BUFF', 'PO-B2', 'M4A1 消音型 | 印花集', '', 0.252, 9.5, '2024-05-09 10:00:00', 'success', '{}'),
  ('BUFF', 'PO-B3', 'AWP | 二西莫夫', '', 0.253, 9.5, '2024-05-09 10:00:00', 'success', '{}'),
  ('C5', 'PO-C2', 'USP 消音版 | 黑色魅影', 'USP-S | Blueprint', 0.45, 31.0, '2024-05-09 10:00:00', '10', '{"state": 10}'),
  ('C5', 'PO-C9', 'USP 消音版 | 黑色魅影', '', 0.46, 31.0, '2024-05-09 10:00:00', '10', '{"state": 3}');

INSERT INTO purchase_order_claims (platform, order_id, furnace_record_id, created_at) VALUES
  ('buff163', 'PO-7', 99, '2024-05-20 10:00:00');

INSERT INTO raw_contract_records (record_id, eco_formula_id, created_at, raw_json) VALUES
  ('CR-old', 'FC', '2024-05-01 10:00:00', '{"recordItems": [{"floatValue": 0.9, "price": 1}]}'),
  ('CR-C', 'FC', '2024-05-11 08:00:00',
   '{"recordItems": [{"floatValue": 0.1600005, "price": 20, "sourceType": "BUFF"}, {"floatValue": 0.45, "price": 30},
                     {"floatValue": 0.46, "price": 12.5, "sourceType": "C5"}, {"price": 0}, "junk"]}'),
  ('CR-F', 'FF', '2024-05-13 09:00:00', '{"recordItems": [{"floatValue": 0.5, "price": 5}]}');

INSERT INTO furnace_materials (furnace_record_id, slot_index, item_name, purchase_order_id, purchase_platform,
                               purchase_price_cny, match_source, match_status, source_furnace_id, reinvest_cost_added)
VALUES
  (1, 9, 'AK-47 | 红线', 'FURNACE#99', '炉产复用', 15.0, 'furnace_output_reuse', 'reinvested', 99, 1),
  (1, 2, 'old slot', 'PO-OLD', 'BUFF', 50.0, 'wear_1to1', 'matched', NULL, 0),
  (5, 1, 'in progress slot', '', '', 0.0, 'eco_material', 'unmatched', NULL, 0);
)SQL";

class MaterialMatchingLedger : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_.execute_script(kLedger);
    ctx_.conn = &conn_;
    ctx_.now = [] { return std::string(kNow); };
  }

  sync_service::MaterialMatchResult run() {
    return common::with_immediate_transaction(conn_, [&] { return sync_service::_auto_match_furnace_materials(ctx_); });
  }

  // slot_index|match_source|match_status|purchase_order_id|purchase_price_cny per slot.
  std::vector<std::string> slots(int furnace) {
    std::vector<std::string> out;
    for (const auto& row : conn_.execute(
             "SELECT slot_index, match_source, match_status, purchase_order_id, purchase_price_cny FROM "
             "furnace_materials WHERE furnace_record_id = ? ORDER BY slot_index",
             {furnace})) {
      out.push_back(common::text_form(row[0]) + "|" + common::text_form(row[1]) + "|" + common::text_form(row[2]) +
                    "|" + common::text_form(row[3]) + "|" + common::text_form(row[4]));
    }
    return out;
  }

  Json record(int id) {
    return conn_.query_one("SELECT cost_b, value_c, mode, self_ratio, note FROM furnace_records WHERE id = ?", {id})
        ->to_object();
  }

  test_support::TempDir dir_;
  db::LedgerConnection conn_ = db::init_db(dir_.file("ledger.db"));
  sync_service::SyncContext ctx_;
};

TEST_F(MaterialMatchingLedger, BindsOnlyUniquePairsAndLeavesTheRestForReview) {
  const auto result = run();
  EXPECT_EQ(result.to_json().dump(),
            R"({"furnaces_matched":4,"materials_total":22,"materials_matched":6,"costs_filled":4})");

  EXPECT_EQ(slots(1), (std::vector<std::string>{
                          "1|wear_1to1|matched|PO-1|11.0",          // the one exact order, skin names agree
                          "2|eco_material|unmatched||0.0",          // two exact orders: ambiguous
                          "3|eco_material|unmatched||0.0",          // bought 301 s after the furnace
                          "4|eco_material|unmatched||0.0",          // the order was cancelled
                          "5|wear_1to1|matched|PO-5|70.0",          // USD on CSFLOAT at 7.0
                          "6|wear_1to1|matched|PO-6|9.0",           // ECO state code 2 is settled
                          "7|eco_material|unmatched||0.0",          // claimed by hand as buff163
                          "8|eco_material|unmatched||0.0",          // exact for A and for B
                          "9|furnace_output_reuse|reinvested|FURNACE#99|15.0",  // a reuse link survives
                          "10|wear_1to1|matched|PO-10|12.0",
                      }));
  EXPECT_EQ(slots(2), (std::vector<std::string>{
                          "1|eco_material|unmatched||0.0",  // contested with A
                          "2|wear_1to1|matched|PO-B2|9.5",
                          "3|eco_material|unmatched||0.0",  // the exact order is another skin
                          "4|eco_material|unmatched||0.0",
                          "5|eco_material|unmatched||0.0",
                          "6|eco_material|unmatched||0.0",
                          "7|eco_material|unmatched||0.0",
                          "8|eco_self_slot|self_slot||10.0",
                          "9|eco_self_slot|self_slot||10.0",
                          "10|eco_self_slot|self_slot||10.0",
                      }));
  EXPECT_EQ(slots(3), (std::vector<std::string>{
                          "1|contract_snapshot|matched||20.0",  // A fits PO-10 exactly: withheld from C
                          "2|contract_wear_1to1|matched|PO-C2|31.0",
                          "3|contract_snapshot|matched||12.5",  // PO-C9's raw state 3 denies settlement
                          "4|contract_snapshot|unmatched||0.0",
                      }));
  EXPECT_TRUE(slots(4).empty());
  EXPECT_EQ(slots(5), (std::vector<std::string>{"1|eco_material|unmatched||0.0"}));
  EXPECT_EQ(slots(6), (std::vector<std::string>{"1|contract_snapshot|matched||5.0"}));

  // A: 11 + 5 x 10 (unbound at their transfer amount) + 70 + 9 + 15 + 12; a full transfer's value.
  EXPECT_EQ(record(1), Json::parse(R"({"cost_b": 167.0, "value_c": 100.0, "mode": "sell", "self_ratio": 0.0, "note": ""})"));
  EXPECT_EQ(record(2), Json::parse(R"({"cost_b": 99.5, "value_c": 100.0, "mode": "co_invest", "self_ratio": 0.3,
                                       "note": "我的备注 [合股自占 30.00% · ¥30.00/¥100.00]"})"));
  EXPECT_EQ(record(3), Json::parse(R"({"cost_b": 63.5, "value_c": 50.0, "mode": "sell", "self_ratio": 0.0, "note": ""})"));
  EXPECT_EQ(record(4), Json::parse(R"({"cost_b": 88.5, "value_c": 88.5, "mode": "self", "self_ratio": 1.0,
                                       "note": "[自打 100%]"})"));
  EXPECT_EQ(record(6), Json::parse(R"({"cost_b": 999.0, "value_c": 500.0, "mode": "sell", "self_ratio": 0.0, "note": "表格"})"));

  // The slot details of a bound ECO material, a bound snapshot item and an own slot.
  EXPECT_EQ(conn_.query_one("SELECT eco_material_order_num, item_name, paint_wear, eco_ref_price, purchase_platform, "
                            "purchase_price_orig, purchase_currency, purchase_ordered_at, updated_at FROM "
                            "furnace_materials WHERE furnace_record_id = 1 AND slot_index = 5")
                ->to_object(),
            Json::parse(R"({"eco_material_order_num": "A05", "item_name": "AK-47 | 红线", "paint_wear": "0.155",
                            "eco_ref_price": 10.0, "purchase_platform": "CSFLOAT", "purchase_price_orig": 10.0,
                            "purchase_currency": "USD", "purchase_ordered_at": "2024-05-09 10:00:00",
                            "updated_at": "2024-06-01 08:00:00"})"));
  EXPECT_EQ(conn_.query_one("SELECT item_name, hash_name, paint_wear, purchase_platform FROM furnace_materials "
                            "WHERE furnace_record_id = 3 AND slot_index IN (2, 3) ORDER BY slot_index")
                ->to_object(),
            Json::parse(R"({"item_name": "USP 消音版 | 黑色魅影", "hash_name": "USP-S | Blueprint",
                            "paint_wear": "0.45000000000000001", "purchase_platform": "C5"})"));
  EXPECT_EQ(conn_.query_one("SELECT item_name, purchase_platform, purchase_ordered_at FROM furnace_materials "
                            "WHERE furnace_record_id = 2 AND slot_index = 10")
                ->to_object(),
            Json::parse(R"({"item_name": "合股自留槽位", "purchase_platform": "ECO合股",
                            "purchase_ordered_at": "2024-05-10 14:00:00"})"));
}

TEST_F(MaterialMatchingLedger, ASecondRunRebuildsTheSameSlots) {
  run();
  std::vector<std::vector<std::string>> first;
  for (int id = 1; id <= 6; ++id) first.push_back(slots(id));
  const Json records = Json::array({record(1), record(2), record(3), record(4), record(6)});
  const auto again = run();
  // cost_b is booked again wherever the slots give a cost; D's own value is already booked.
  EXPECT_EQ(again.to_json().dump(),
            R"({"furnaces_matched":4,"materials_total":22,"materials_matched":6,"costs_filled":3})");
  for (int id = 1; id <= 6; ++id) EXPECT_EQ(slots(id), first[static_cast<std::size_t>(id - 1)]) << id;
  EXPECT_EQ(Json::array({record(1), record(2), record(3), record(4), record(6)}), records);
}

// G and H pick the same one-item transfer, so it goes to neither: each falls back to its own
// contract snapshot, whose item is bound as that furnace alone wants it, not as the transfer's item
// that both wanted.
TEST_F(MaterialMatchingLedger, AFurnaceWhoseTransferWentToNoOneBindsItsContract) {
  conn_.execute_script(R"SQL(
INSERT INTO furnace_records (id, period_name, recipe_name, mode, cost_b, value_c, sale_status, note, source,
                             eco_furnace_id, eco_formula_id, occurred_at) VALUES
  (7, '2024-05', 'G', 'sell', 0, 30.0, 'pending_sale', '', 'eco_sync', 'EF-G', 'FG', '2024-05-20 12:00:00'),
  (8, '2024-05', 'H', 'sell', 0, 30.0, 'pending_sale', '', 'eco_sync', 'EF-H', 'FH', '2024-05-20 12:00:00');
INSERT INTO raw_eco_furnaces (furnace_id, raw_json) VALUES
  ('EF-G', '{"UserProfile": "me", "AddUserHeads": ["p1","p2","p3","p4","p5","p6","p7","p8","p9","p10"]}'),
  ('EF-H', '{"UserProfile": "me", "AddUserHeads": ["p1","p2","p3","p4","p5","p6","p7","p8","p9","p10"]}');
INSERT INTO raw_eco_materials (order_num, goods_name, hash_name, paint_wear, order_amount, create_time, update_time,
                               order_state_code) VALUES
  ('G01', 'AK-47 | 红线', '', '0.61', 10.0, '2024-05-20 11:50:00', '2024-05-20 12:01:00', 0);
INSERT INTO raw_purchase_orders (platform, order_id, item_name, market_hash_name, float_value, price, ordered_at,
                                 status, raw_json) VALUES
  ('BUFF', 'PO-61', 'AK-47 | 红线', '', 0.61, 10.0, '2024-05-19 10:00:00', 'success', '{}'),
  ('BUFF', 'PO-71', '', '', 0.71, 7.0, '2024-05-19 10:00:00', 'success', '{}'),
  ('BUFF', 'PO-81', '', '', 0.81, 8.0, '2024-05-19 10:00:00', 'success', '{}');
INSERT INTO raw_contract_records (record_id, eco_formula_id, created_at, raw_json) VALUES
  ('CR-G', 'FG', '2024-05-20 11:00:00', '{"recordItems": [{"floatValue": 0.71, "price": 6}]}'),
  ('CR-H', 'FH', '2024-05-20 11:00:00', '{"recordItems": [{"floatValue": 0.81, "price": 6}]}');
)SQL");
  run();
  EXPECT_EQ(slots(7), (std::vector<std::string>{"1|contract_wear_1to1|matched|PO-71|7.0"}));
  EXPECT_EQ(slots(8), (std::vector<std::string>{"1|contract_wear_1to1|matched|PO-81|8.0"}));
}

// A later run writes only what changed: a slot whose stored row already holds its planned content
// keeps its row as it is (id and updated_at), and a row that differs in any column, one left at its
// default included, is replaced by the planned one.
TEST_F(MaterialMatchingLedger, ALaterRunRewritesOnlyTheSlotsThatChanged) {
  run();
  const auto snapshot = [&](const char* columns) {
    std::vector<std::string> out;
    for (const auto& row : conn_.execute(std::string("SELECT ") + columns +
                                         " FROM furnace_materials ORDER BY furnace_record_id, slot_index")) {
      out.push_back(Json(row.to_object()).dump());
    }
    return out;
  };
  const char* content =
      "furnace_record_id, slot_index, eco_material_order_num, item_name, hash_name, paint_wear, eco_ref_price, "
      "purchase_order_id, purchase_platform, purchase_price_orig, purchase_currency, purchase_price_cny, "
      "purchase_ordered_at, match_source, match_status, source_furnace_id, reinvest_synthetic, reinvest_cost_added";
  const std::vector<std::string> first = snapshot(content);
  const auto id_of = [&](int furnace, int slot) {
    return conn_.query_one("SELECT id FROM furnace_materials WHERE furnace_record_id = ? AND slot_index = ?",
                           {furnace, slot})
        ->to_object()["id"]
        .get<std::int64_t>();
  };
  const std::int64_t kept_id = id_of(2, 1);
  conn_.execute("UPDATE furnace_materials SET item_name = 'edited' WHERE furnace_record_id = 2 AND slot_index = 3");
  conn_.execute("UPDATE furnace_materials SET reinvest_synthetic = 1 WHERE furnace_record_id = 3 AND slot_index = 1");
  conn_.execute("UPDATE furnace_materials SET purchase_currency = 'USD' WHERE furnace_record_id = 1 AND slot_index = 2");
  const std::int64_t edited_id = id_of(2, 3), synthetic_id = id_of(3, 1), currency_id = id_of(1, 2);

  ctx_.now = [] { return std::string("2024-06-02 09:00:00"); };
  run();
  EXPECT_EQ(snapshot(content), first);
  EXPECT_EQ(id_of(2, 1), kept_id);
  EXPECT_NE(id_of(2, 3), edited_id);
  EXPECT_NE(id_of(3, 1), synthetic_id);
  EXPECT_NE(id_of(1, 2), currency_id);
  // Only the three replaced rows carry the new run's time.
  std::vector<std::string> rewritten;
  for (const auto& row : conn_.execute("SELECT furnace_record_id, slot_index FROM furnace_materials WHERE updated_at "
                                       "= '2024-06-02 09:00:00' ORDER BY furnace_record_id, slot_index")) {
    rewritten.push_back(common::text_form(row[0]) + "/" + common::text_form(row[1]));
  }
  EXPECT_EQ(rewritten, (std::vector<std::string>{"1/2", "2/3", "3/1"}));
}

TEST_F(MaterialMatchingLedger, LockedFieldsStayButTheTransferSplitIsBooked) {
  conn_.execute("UPDATE furnace_records SET user_locked_fields = '[\"cost_b\", \"self_ratio\", \"note\"]' WHERE id IN (2, 4)");
  run();
  // B: the ECO transfer's split is booked whatever is locked; the note is not.
  EXPECT_EQ(record(2), Json::parse(R"({"cost_b": 0.0, "value_c": 100.0, "mode": "co_invest", "self_ratio": 0.3,
                                       "note": "我的备注"})"));
  // D: a self run with self_ratio locked books nothing of the share, and cost_b is locked too.
  EXPECT_EQ(record(4), Json::parse(R"({"cost_b": 0.0, "value_c": 88.5, "mode": "sell", "self_ratio": 0.0, "note": ""})"));
}

// Read beside the connection, a furnace's stored slots fail the run exactly where the rebuild
// reading them itself fails it: a link row whose slot_index is no number stops the rebuild of its
// own furnace, and of no other.
TEST_F(MaterialMatchingLedger, ReadingBesideFailsWhereReadingOnTheConnectionFails) {
  conn_.commit();
  for (const int furnace : {1, 2, 3, 4, 6}) {
    conn_.execute(
        "INSERT INTO furnace_materials (furnace_record_id, slot_index, match_source, match_status, source_furnace_id) "
        "VALUES (?, 'abc', 'furnace_output_reuse', 'reinvested', 99)",
        {furnace});
    conn_.commit();
    const auto outcome = [&](sync_service::MatchingReads reads) -> std::string {
      try {
        common::with_immediate_transaction(conn_, [&] {
          const std::string result = sync_service::_auto_match_furnace_materials(ctx_, nullptr, reads).to_json().dump();
          throw std::runtime_error("rolled back: " + result);  // every run starts from the same ledger
        });
      } catch (const std::exception& e) {
        return e.what();
      }
      return "";
    };
    EXPECT_EQ(outcome(sync_service::MatchingReads::Beside), outcome(sync_service::MatchingReads::OnConnection))
        << furnace;
    conn_.execute("DELETE FROM furnace_materials WHERE slot_index = 'abc'");
    conn_.commit();
  }
}

// The stored slots are read ahead at most a bounded stretch of furnaces beyond the rebuilds. A
// longer run of furnaces that plan no slot (no transfer, no contract), before the ones that do,
// must not keep the readers from reaching them.
TEST_F(MaterialMatchingLedger, ReadingBesidePassesOverALongRunOfFurnacesWithoutSlots) {
  std::vector<db::Params> early;
  for (int i = 0; i < 40000; ++i) early.push_back({"EF-N" + std::to_string(i)});
  conn_.execute_many(
      "INSERT INTO furnace_records (period_name, recipe_name, sale_status, source, eco_furnace_id, occurred_at) "
      "VALUES ('2024-01', 'N', 'settled', 'eco_sync', ?, '2024-01-01 00:00:00')",
      early);
  conn_.commit();
  const auto outcome = [&](sync_service::MatchingReads reads) -> std::string {
    try {
      common::with_immediate_transaction(conn_, [&] {
        const std::string result = sync_service::_auto_match_furnace_materials(ctx_, nullptr, reads).to_json().dump();
        throw std::runtime_error("rolled back: " + result);
      });
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  };
  const std::string beside = outcome(sync_service::MatchingReads::Beside);
  EXPECT_EQ(beside, outcome(sync_service::MatchingReads::OnConnection));
  EXPECT_NE(beside.find("\"furnaces_matched\":4"), std::string::npos) << beside;
}

// A plan made ahead that is dropped, because a pass before the matching wrote, hands its sources
// on: the matching planned again binds just what a matching given fresh sources binds (the orders
// the dropped plan took are free again).
TEST_F(MaterialMatchingLedger, ADroppedPlanAheadHandsOnItsSourcesAsTheyWereRead) {
  conn_.commit();
  const auto outcome = [&](bool plan_ahead) -> std::string {
    try {
      common::with_immediate_transaction(conn_, [&] {
        auto sources = sync_service::MaterialSources::read_beside(conn_);
        std::unique_ptr<sync_service::MatchingAhead> ahead;
        if (plan_ahead) {
          ahead = sync_service::MatchingAhead::start(conn_, sources, kNow);
          EXPECT_NE(ahead, nullptr);
          std::this_thread::sleep_for(std::chrono::milliseconds(300));  // planned in full by then
        }
        conn_.execute("UPDATE furnace_records SET note = note WHERE id = 99");
        // The write above is one the matching reads: the plan made ahead no longer holds.
        const auto result = ahead ? ahead->run(ctx_, false)
                                  : sync_service::_auto_match_furnace_materials(ctx_, std::move(sources),
                                                                                sync_service::MatchingReads::Beside);
        EXPECT_FALSE(ahead && ahead->stood());
        std::string written = result.to_json().dump();
        for (const int furnace : {1, 2, 3, 4}) {
          for (const std::string& slot : slots(furnace)) written += "\n" + slot;
        }
        throw std::runtime_error(written);  // rolled back: both runs start from the same ledger
      });
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  };
  const std::string fresh = outcome(false);
  EXPECT_NE(fresh.find("\"materials_matched\":"), std::string::npos) << fresh;
  EXPECT_EQ(outcome(true), fresh);
}

TEST_F(MaterialMatchingLedger, AnErrorLeavesNothingBehind) {
  // C's slots fail to insert, after A's and B's slots and records were written.
  conn_.execute(
      "CREATE TEMP TRIGGER refuse_c BEFORE INSERT ON furnace_materials WHEN NEW.furnace_record_id = 3 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const std::vector<std::string> before = slots(1);
  EXPECT_THROW(run(), db::DatabaseError);
  EXPECT_EQ(slots(1), before);
  EXPECT_EQ(record(2)["note"], "我的备注");
}

// The reconcile reads the matching's purchase orders and batches before it takes the write lock.
// Once it holds the lock it uses that read only if no other connection committed in between;
// either way its result is the one a run reading everything under the lock gives.
class ReconcilePreread : public ::testing::Test {
 protected:
  static constexpr const char* kLateOrder =
      "INSERT INTO raw_purchase_orders (platform, order_id, item_name, market_hash_name, float_value, price, "
      "ordered_at, status, raw_json) VALUES ('BUFF', 'PO-9', 'AK-47 | 红线', '', 0.159, 11.0, "
      "'2024-05-09 10:00:00', 'success', '{}')";

  // The reconcile's result and every table it writes (wall-clock stamps left out: each copy is made
  // at its own time, and the reuse passes stamp with the clock), on a fresh copy
  // of the ledger; `before` runs on it first, `between` on another connection after the read ahead.
  std::string reconcile(const std::function<void(db::LedgerConnection&)>& before,
                        const std::function<void(db::LedgerConnection&)>& between, std::optional<bool>& used) {
    const std::string path = dir_.file("ledger" + std::to_string(++ledgers_) + ".db");
    auto conn = db::init_db(path);
    conn.execute_script(kLedger);
    if (before) {
      before(conn);
      if (!leave_open_) conn.commit();
    }
    sync_service::SyncContext ctx;
    ctx.reconcile_probe = probe_;
    ctx.reconcile_probe.after_preread = [&] {
      if (!between) return;
      auto other = db::init_db(path);
      between(other);
      other.commit();
    };
    ctx.reconcile_probe.preread_checked = [&](bool reused) { used = reused; };
    ctx.conn = &conn;
    ctx.now = [] { return std::string(kNow); };
    std::string out = sync_service::_run_reconcile(ctx).dump() + "\n";
    for (const char* table : {"furnace_records", "furnace_materials", "periods", "sync_logs"}) {
      for (const auto& row : conn.execute(std::string("SELECT * FROM ") + table + " ORDER BY rowid")) {
        Json object = row.to_object();
        for (const char* stamp : {"updated_at", "created_at"}) object.erase(stamp);
        out += std::string(table) + ": " + object.dump() + "\n";
      }
    }
    return out;
  }

  test_support::TempDir dir_;
  int ledgers_ = 0;
  // How the reconciles are steered and watched besides the two hooks above.
  sync_service::ReconcileProbe probe_;
  // Whether the work `before` did is left uncommitted for the reconcile to find.
  bool leave_open_ = false;
};

TEST_F(ReconcilePreread, AnUnchangedLedgerUsesTheReadAheadAndAChangedOneIsReadAgain) {
  const auto late_order = [](db::LedgerConnection& c) { c.execute(kLateOrder); };
  std::optional<bool> used;
  const std::string plain = reconcile({}, {}, used);
  EXPECT_EQ(used, std::optional<bool>(true));
  const std::string with_order = reconcile(late_order, {}, used);
  EXPECT_EQ(used, std::optional<bool>(true));
  ASSERT_NE(plain, with_order);  // the order binds a slot: a stale read would show

  // Another connection commits the order after the read ahead: the pass reads again under the lock.
  used.reset();
  EXPECT_EQ(reconcile({}, late_order, used), with_order);
  EXPECT_EQ(used, std::optional<bool>(false));

  // A commit to a table the read ahead does not cover still counts as a change.
  used.reset();
  const auto note = [](db::LedgerConnection& c) { c.execute("UPDATE furnace_records SET note = 'x' WHERE id = 99"); };
  EXPECT_EQ(reconcile({}, note, used), reconcile(note, {}, used));
  used.reset();
  reconcile({}, note, used);
  EXPECT_EQ(used, std::optional<bool>(false));

  // The stored slots are read beside the pass's connection once it holds the lock: a slot committed
  // in between counts in the furnace's cost.
  const auto dearer_reuse = [](db::LedgerConnection& c) {
    c.execute("UPDATE furnace_materials SET purchase_price_cny = 40.0 WHERE furnace_record_id = 1 AND slot_index = 9");
  };
  const std::string dearer = reconcile(dearer_reuse, {}, used);
  ASSERT_NE(dearer, plain);
  EXPECT_EQ(reconcile({}, dearer_reuse, used), dearer);
}

// The matching and the sell matching are planned on readers while the passes before them run.
// Those plans are written only where the passes before changed no row (and, for the sales, the
// matching wrote no slot); either way the reconcile leaves the ledger as planning on the pass's
// own connection does.
TEST_F(ReconcilePreread, TheMatchingPlannedAheadStandsOnlyWhereNoEarlierPassWrote) {
  // A reconcile, then a sale for furnace B's output, which the next reconcile binds.
  const std::function<void(db::LedgerConnection&)> reconcile_then_sell = [](db::LedgerConnection& c) {
    sync_service::SyncContext ctx;
    ctx.conn = &c;
    ctx.now = [] { return std::string(kNow); };
    sync_service::_run_reconcile(ctx);
    c.execute("UPDATE furnace_records SET output_wear = '0.3', output_name_d = 'AK-47 | 红线' WHERE id = 2");
    c.execute(
        "INSERT INTO raw_sell_orders (platform, order_id, float_value, item_name, sold_at, status, net_price) "
        "VALUES ('BUFF', 'S-1', 0.3, 'AK-47 | 红线', '2024-05-20 10:00:00', 'success', 50.0)");
  };
  std::optional<bool> used;
  // The first reconcile of this ledger changes records before the matching; a second one finds
  // nothing to change there, and its matching writes no slot.
  for (const bool second : {false, true}) {
    std::vector<bool> stood, sells_stood;
    probe_ = {};
    probe_.plan_stood = [&](std::string_view pass, bool written) {
      (pass == "match_sell_orders" ? sells_stood : stood).push_back(written);
    };
    const std::string ahead = reconcile(second ? reconcile_then_sell : nullptr, {}, used);
    probe_ = {};
    probe_.plan_ahead = false;
    const std::string on_connection = reconcile(second ? reconcile_then_sell : nullptr, {}, used);
    probe_ = {};
    EXPECT_EQ(ahead, on_connection) << second;
    ASSERT_FALSE(stood.empty());
    EXPECT_EQ(stood.back(), second);
    ASSERT_FALSE(sells_stood.empty());
    EXPECT_EQ(sells_stood.back(), second);
    if (second) {
      EXPECT_NE(ahead.find("\"matched_sell_order_id\":\"S-1\""), std::string::npos) << ahead;
    }
  }
}

// Work the caller left open is committed before anything is read ahead: the order it inserted
// binds as it would committed.
TEST_F(ReconcilePreread, AnOpenCallersWorkIsCommittedBeforeTheReadAhead) {
  const auto late_order = [](db::LedgerConnection& c) { c.execute(kLateOrder); };
  std::optional<bool> used;
  const std::string committed = reconcile(late_order, {}, used);
  EXPECT_NE(committed.find("\"materials_matched\":7"), std::string::npos) << committed;
  leave_open_ = true;
  EXPECT_EQ(reconcile(late_order, {}, used), committed);
  EXPECT_EQ(used, std::optional<bool>(true));
}

// Every helper thread start, and separately every reader open, of one reconcile made to fail in
// turn: each run leaves the same tables and result, on a ledger whose earlier passes write (the
// plans made ahead are dropped) and on one where they stand.
TEST_F(ReconcilePreread, ThreadsOrReadersFailingOneByOneChangeNothing) {
  const std::function<void(db::LedgerConnection&)> reconciled_once = [](db::LedgerConnection& c) {
    sync_service::SyncContext ctx;
    ctx.conn = &c;
    ctx.now = [] { return std::string(kNow); };
    sync_service::_run_reconcile(ctx);
  };
  std::optional<bool> used;
  for (const auto& before : {std::function<void(db::LedgerConnection&)>{}, reconciled_once}) {
    std::string expected;
    const beside_faults::Used pool = beside_faults::used_by([&] { expected = reconcile(before, {}, used); });
    ASSERT_GT(pool.threads, 1u);
    ASSERT_GT(pool.readers, 1u);
    beside_faults::with_each_failure(pool, [&] { EXPECT_EQ(reconcile(before, {}, used), expected); });
  }
}

// The runner keeps a plan made ahead only where no pass before wrote what it reads.
TEST(ReconcilePassTable, AWriteToWhatALaterPassReadDropsItsPlan) {
  const auto table = sync_service::reconcile_pass_table();
  const auto pass = [&](std::string_view name) -> const sync_service::PassDeclaration& {
    for (const auto& declared : table) {
      if (declared.name == name) return declared;
    }
    throw std::out_of_range(std::string(name));
  };
  namespace Area = sync_service::Area;
  const auto& matching = pass("match_furnace_materials");
  const auto& sells = pass("match_sell_orders");
  struct Case {
    const char* what;
    sync_service::Areas written;
    bool matching_holds;
    bool sells_hold;
  };
  const Case cases[] = {
      {"nothing written", 0, true, true},
      {"the workbook link", pass("link_excel_records").writes, false, false},
      {"the ECO times", pass("backfill_occurred_at").writes, false, false},
      {"the contract costs", pass("fill_cost_from_contracts").writes, false, false},
      {"the matching's bookings alone", Area::RecordCost | Area::RecordBooking, false, true},
      {"the matching with its slots", matching.writes, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sync_service::plan_holds(matching, c.written), c.matching_holds) << c.what;
    EXPECT_EQ(sync_service::plan_holds(sells, c.written), c.sells_hold) << c.what;
  }
  // Every pass's writes are something a pass after it reads, or it is the last.
  ASSERT_EQ(table.size(), 6u);
  for (std::size_t k = 0; k + 1 < table.size(); ++k) {
    bool read_later = false;
    for (std::size_t later = k + 1; later < table.size(); ++later) read_later |= !sync_service::plan_holds(table[later], table[k].writes);
    EXPECT_TRUE(read_later) << table[k].name;
  }
}

TEST(SlotCost, ReadsTheStoredSlots) {
  test_support::TempDir dir;
  auto conn = db::init_db(dir.file("ledger.db"));
  conn.execute_script(R"SQL(
    INSERT INTO furnace_materials (furnace_record_id, slot_index, match_status, match_source, purchase_price_cny,
                                   eco_ref_price, reinvest_cost_added, source_furnace_id) VALUES
      (1, 1, 'matched', 'wear_1to1', 30.5, 1.0, 0, NULL),
      (1, 2, 'unmatched', 'eco_material', 9.0, 12.0, 'not read', NULL),
      (1, 3, 'reinvested', 'furnace_output_reuse', 50.0, 0.0, 0, 7),
      (1, 4, 'unmatched', 'manual_reinvest', 0.0, 0.0, '', NULL);
  )SQL");
  EXPECT_EQ(sync_service::_recompute_furnace_cost(conn, 1), 42.5);
  EXPECT_EQ(sync_service::_recompute_furnace_cost(conn, 2), 0.0);
  std::vector<std::int64_t> link_slots;
  for (const auto& row : sync_service::_reinvest_material_rows(conn, 1)) link_slots.push_back(row["slot_index"]);
  EXPECT_EQ(link_slots, (std::vector<std::int64_t>{3, 4}));
  conn.execute("UPDATE furnace_materials SET reinvest_cost_added = 1 WHERE slot_index = 3");
  EXPECT_EQ(sync_service::_recompute_furnace_cost(conn, 1), 92.5);
  conn.execute("UPDATE furnace_materials SET reinvest_cost_added = 'x' WHERE slot_index = 3");
  EXPECT_THROW(sync_service::_recompute_furnace_cost(conn, 1), common::ValueError);
}

}  // namespace
