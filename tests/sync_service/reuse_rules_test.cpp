// Reinvest slot rules, candidate score, claim registry and chain check.
#include <gtest/gtest.h>

#include "ledger_backend/common/errors.h"
#include "ledger_backend/db/init.h"
#include "ledger_backend/sync_service/reuse/reuse.h"
#include "ledger_backend/sync_service/reuse/rows.h"
#include "reuse_test_ledger.h"
#include "support/json_literal.h"

namespace {

using common::Json;
using sync_service::ClaimIdentity;
using test_support::J;

// One usable sign is enough: a non-blank asset id or a wear above zero. "A1" with an empty wear
// passes on the asset, and a blank asset with "0.15" passes on the wear. A wear of "0" counts as
// no wear, and a numeric asset id of 0 counts as no asset.
TEST(ReinvestRules, PhysicalIdentity) {
  struct Row {
    const char* producer;
    bool expected;
  } rows[] = {
      {R"j({"result_asset_id": "A1", "output_wear": ""})j", true},
      {R"j({"result_asset_id": "   ", "output_wear": ""})j", false},
      {R"j({"result_asset_id": "   ", "output_wear": "0"})j", false},
      {R"j({"result_asset_id": "   ", "output_wear": "0.15"})j", true},
      {R"j({"result_asset_id": null, "output_wear": "abc"})j", false},
      {R"j({"result_asset_id": 0, "output_wear": "-0.1"})j", false},
      {R"j({})j", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(sync_service::_output_has_physical_identity(J(row.producer)), row.expected) << row.producer;
  }
}

// A wear read straight from the ledger is the number the map form's reading gives, whatever
// storage class the column holds.
TEST(ReinvestRules, StoredWearReadsAsItsMapForm) {
  auto conn = db::init_db(":memory:");
  // The literals span NULL, text, real, integer and blob. They are selected without a table, so no
  // column affinity converts a value before it is read.
  const char* literals[] = {"NULL",  "''",    "' '", "'0.25'", "' 0.25 '", "0.25",
                            "'abc'", "'inf'", "3",   "x'31'",  "'1e-3'"};
  for (const char* literal : literals) {
    db::PreparedStatement stmt(conn, std::string("SELECT ") + literal);
    ASSERT_TRUE(stmt.step());
    const db::StoredValue value = stmt.column(0);
    // No expected number is written down; the two readings only have to agree. A change to how one
    // of them takes a text such as "inf" or a padded number must therefore be made in the other as
    // well.
    EXPECT_EQ(sync_service::wear_number(value), sync_service::_wear_number(value.to_json())) << literal;
  }
}

// The records of a ledger large enough to be read in many chunks beside the cursor come out of
// ReuseState::load_furnaces just as one read on the connection gives them: every column of
// every row, odd storage classes included.
TEST(ReinvestRules, RecordsReadInChunksBesideAreTheRecordsOneReadGives) {
  auto conn = db::init_db(":memory:");
  // Each column varies with its own modulus, so nulls, blanks and odd types meet in many
  // combinations. Row 6, for example, is an 'excel' row with no output_sold_f, order 'S6', asset '
  // A6 ' with its spaces, wear '0.6', output_value_e 7.5 and a note of six letters. Odd rows hold
  // the asset id as a blob, and every ninth row has created_at equal to occurred_at, the case in
  // which a furnace has no usable sell time.
  conn.execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 9000) "
      "INSERT INTO furnace_records (id, period_name, recipe_name, source, sale_status, output_sold_f, "
      "matched_sell_order_id, reinvested_to_furnace_id, eco_furnace_id, result_asset_id, output_name_d, "
      "output_hash_name, output_wear, output_value_e, cost_b, note, occurred_at, created_at, user_locked_fields) "
      "SELECT i, 'p', 'r', CASE i % 3 WHEN 0 THEN 'excel' ELSE 'eco_sync' END, "
      "CASE i % 4 WHEN 0 THEN 'settled' ELSE 'pending_sale' END, CASE WHEN i % 5 = 0 THEN 12.5 END, "
      "CASE i % 6 WHEN 0 THEN 'S' || i WHEN 1 THEN '' END, CASE i % 7 WHEN 0 THEN i - 1 WHEN 1 THEN '12x' END, "
      "'EF-' || i, CASE WHEN i % 2 = 0 THEN ' A' || i || ' ' ELSE CAST('B' || i AS BLOB) END, "
      "'印花集 ' || i, 'Hash | ' || i, CASE i % 3 WHEN 0 THEN '0.' || i WHEN 1 THEN i * 0.0001 ELSE '' END, i * 1.25, "
      "i % 11, printf('%.*c', i % 40, 'n'), '2024-05-' || printf('%02d', 1 + i % 28) || ' 10:00:00', "
      "CASE WHEN i % 9 = 0 THEN '2024-05-' || printf('%02d', 1 + i % 28) || ' 10:00:00' ELSE '2024-06-01' END, "
      "CASE WHEN i % 8 = 0 THEN '[\"reinvested_to_furnace_id\"]' ELSE '' END FROM n");
  // The query has no ORDER BY, while the loaded records are walked by id from 1 to 9000, so the
  // comparison relies on the scan returning rows in id order.
  const std::string sql =
      "SELECT id, source, sale_status, output_sold_f, matched_sell_order_id, reinvested_to_furnace_id, "
      "eco_furnace_id, result_asset_id, output_name_d, output_hash_name, output_wear, output_value_e, cost_b, note, "
      "occurred_at, created_at, user_locked_fields FROM furnace_records";
  // Flattens a record into one text so that whole lists can be compared. The null and blank flags
  // are printed beside the values, which keeps a NULL apart from an empty text, and an absent
  // optional becomes "-". std::to_string keeps six decimals, enough for wears built as i * 0.0001.
  // A field added to FurnaceRow is compared only once it is added here too.
  const auto text = [](const sync_service::reuse_detail::FurnaceRow& f) {
    std::string out = std::to_string(f.id) + "|" + f.source + "|" + f.sale_status + "|" +
                      std::to_string(f.output_sold_null) + std::to_string(f.matched_sell_order_blank) + "|" +
                      f.matched_sell_order_id + "|" + std::to_string(f.reinvested_null) +
                      std::to_string(f.reinvested_set) + "|" +
                      (f.reinvested_to ? std::to_string(*f.reinvested_to) : "-") + "|" + f.eco_furnace_id + "|" +
                      f.result_asset_id + "|" + f.output_name_d + "|" + f.output_hash_name + "|" +
                      (f.wear ? std::to_string(*f.wear) : "-") + "|" + std::to_string(f.output_value_e) + "|" +
                      std::to_string(f.cost_b) + "|" + f.note + "|" + f.occurred_at + "|" +
                      (f.sell_time ? std::to_string(f.sell_time->naive_seconds()) : "-") + "|" + f.user_locked_fields;
    return out;
  };
  std::vector<std::string> expected;
  for (const auto& row : sync_service::reuse_detail::read_furnaces(conn, sql)) expected.push_back(text(row));
  // Guards the fixture itself: with fewer rows, the lookups by id further down would throw instead
  // of reporting a difference.
  ASSERT_EQ(expected.size(), 9000u);
  sync_service::reuse_detail::ReuseState state;
  state.load_furnaces(conn);
  ASSERT_EQ(state.furnaces.size(), expected.size());
  std::vector<std::string> loaded;
  // Looking records up by id makes the result independent of the order in which the chunks arrived
  // and of how the container orders its entries.
  for (std::int64_t id = 1; id <= 9000; ++id) loaded.push_back(text(state.furnaces.at(id)));
  EXPECT_EQ(loaded, expected);
}

// The open slots stand in the order SQLite gives "ORDER BY B.occurred_at, B.id, m.slot_index":
// consumers with equal times, times stored as blobs, slot indexes stored as reals, texts and blobs.
TEST(ReinvestRules, OpenSlotsStandAsTheLedgerOrdersThem) {
  auto conn = db::init_db(":memory:");
  // The rows are inserted out of order, so neither insertion order nor slot id gives the right
  // answer. Consumers 2 and 3 share a time and are told apart by id; 5 and 6 differ only in the
  // tenth decimal of the second, so a time parsed to a coarser unit would tie them. SQLite sorts
  // numbers before text and text before blobs: consumer 4 with its blob time comes last, and the
  // slots of consumer 2 run 9.75, 10, 'x', x'01'.
  conn.execute_script(R"SQL(
    INSERT INTO furnace_records (id, period_name, recipe_name, sale_status, occurred_at) VALUES
      (1, 'p', 'r', 'pending_sale', '2024-05-02 10:00:00'), (2, 'p', 'r', 'pending_sale', '2024-05-01 10:00:00'),
      (3, 'p', 'r', 'pending_sale', '2024-05-01 10:00:00'), (4, 'p', 'r', 'pending_sale', x'32303234'),
      (5, 'p', 'r', 'pending_sale', '2024-05-01 10:00:00.0000000001'),
      (6, 'p', 'r', 'pending_sale', '2024-05-01 10:00:00.0000000002'), (7, 'p', 'r', 'in_progress', '2024-01-01');
    INSERT INTO furnace_materials (furnace_record_id, slot_index, match_status, match_source) VALUES
      (3, 2, 'unmatched', ''), (1, 1, 'unmatched', ''), (3, 1.5, 'unmatched', ''), (2, 'x', 'unmatched', ''),
      (2, x'01', 'unmatched', ''), (2, 10, 'unmatched', ''), (2, 9.75, 'unmatched', ''), (4, 1, 'unmatched', ''),
      (6, 1, 'unmatched', ''), (5, 1, 'unmatched', ''), (3, -1, 'reinvested', 'furnace_output_reuse'),
      (7, 1, 'unmatched', ''), (7, 2, 'reinvested', 'furnace_output_reuse'), (1, 2, 'matched', 'wear_1to1');
  )SQL");
  std::vector<std::int64_t> expected;
  // SQLite does the sorting here, around the same open_slots_sql() text, so the expected list
  // follows SQLite's own rules for mixed types instead of a copy of them in the test.
  for (const auto& row : conn.execute("SELECT id FROM (" + sync_service::reuse_detail::open_slots_sql() +
                                          ") ORDER BY consumer_occurred_at, consumer_id, slot_index",
                                      {"raw_eco_output_reuse"})) {
    expected.push_back(row[0].get<std::int64_t>());
  }
  // Two of the fourteen inserted slots are not open. The fixed count keeps two equally short lists
  // from passing as equal.
  ASSERT_EQ(expected.size(), 12u);
  sync_service::reuse_detail::ReuseState state;
  std::vector<std::int64_t> loaded;
  for (const auto& slot : state.load_slots(conn)) loaded.push_back(slot.id);
  EXPECT_EQ(loaded, expected);
}

// There are two ways in. A slot whose status is exactly "unmatched" accepts when it has no source
// furnace, and a source_furnace_id of 0 counts as none. A "contract_snapshot" slot accepts when
// its purchase_order_id is blank, here with status "matched" as well as "Unmatched". Case and
// spaces matter for the status: "Unmatched" and " unmatched" fail on the first way.
TEST(ReinvestRules, SlotAcceptsReinvest) {
  struct Row {
    const char* slot;
    bool expected;
  } rows[] = {
      {R"j({"match_status": "unmatched"})j", true},
      {R"j({"match_status": "unmatched", "source_furnace_id": 5})j", false},
      {R"j({"match_status": "unmatched", "source_furnace_id": 0})j", true},
      {R"j({"match_status": "Unmatched"})j", false},
      {R"j({"match_status": " unmatched"})j", false},
      {R"j({"match_status": "matched", "match_source": "contract_snapshot", "purchase_order_id": "  "})j", true},
      {R"j({"match_status": "Unmatched", "match_source": "contract_snapshot", "purchase_order_id": ""})j", true},
      {R"j({"match_status": "matched", "match_source": "contract_snapshot", "purchase_order_id": "PO1"})j", false},
      {R"j({"match_status": "matched", "match_source": "wear_1to1", "purchase_order_id": ""})j", false},
      {R"j({"match_status": "reinvested", "match_source": "furnace_output_reuse", "purchase_order_id": "FURNACE#3"})j",
       false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(sync_service::_slot_accepts_reinvest(J(row.slot)), row.expected) << row.slot;
  }
}

// A name is generic when it is null or blank, or when it starts with the placeholder 配方材料 once
// leading spaces are passed over. The placeholder must come first, so "x配方材料" is an ordinary name.
// _reinvest_candidates_for_slot depends on this distinction, since two placeholder names would
// otherwise look like the same item.
TEST(ReinvestRules, GenericMaterialName) {
  struct Row {
    // Held as Json, not as a C string, so that a null can stand in the table beside the texts.
    Json value;
    bool expected;
  } rows[] = {
      {"", true},
      {"   ", true},
      {nullptr, true},
      {"配方材料 #3", true},
      {"  配方材料 #1", true},
      {"AK-47 | 红线", false},
      {"材料 #2", false},
      {"x配方材料", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(sync_service::_generic_material_name(row.value), row.expected) << row.value.dump();
  }
}

// Evidence is tried from strongest to weakest, and the first that decides ends the scoring. Assets
// A1 and A2 give 0 although wear and name agree. Wears 1e-10 apart count as the same and give
// 0.98; wears 2e-07 apart do not, so that pair falls through to the name and gets 0.85. A wear of
// 0 on both sides is no match either. Names are compared without case and separators, and a
// trailing "(Field-Tested)" does not stop a match.
TEST(ReinvestRules, CandidateScore) {
  struct Row {
    const char* source;
    const char* slot;
    double confidence;
    // Null when no reason is expected; a scoring pair must give exactly one.
    const char* reason;
  } rows[] = {
      // Known asset ids decide alone.
      {R"j({"result_asset_id": "A1", "output_wear": "0.1", "output_name_d": "AK"})j",
       R"j({"slot_asset_id": "A2", "paint_wear": "0.1", "item_name": "AK"})j", 0.0, nullptr},
      {R"j({"result_asset_id": " A1 ", "output_wear": "0.1"})j", R"j({"slot_asset_id": "A1", "paint_wear": "0.3"})j",
       0.99, "产物资产ID完全一致"},
      // One asset id missing: wear, then name.
      {R"j({"result_asset_id": "A1", "output_wear": "0.1234567891"})j",
       R"j({"slot_asset_id": null, "paint_wear": "0.1234567890"})j", 0.98, "15位磨损完全一致"},
      {R"j({"output_wear": "0.10000000", "output_name_d": "AK-47 | Redline"})j",
       R"j({"paint_wear": "0.10000020", "item_name": "ak47 redline"})j", 0.85, "物品名一致"},
      {R"j({"output_wear": "0", "output_name_d": "AK-47 | Redline"})j",
       R"j({"paint_wear": "0", "item_name": "AK-47 | Redline (Field-Tested)"})j", 0.85, "物品名一致"},
      {R"j({"output_wear": "", "output_name_d": "AK-47 | Redline"})j", R"j({"paint_wear": "", "item_name": "M4A4"})j",
       0.0, nullptr},
      // Placeholder or empty names prove nothing unless the wear matched.
      {R"j({"output_wear": "0.2", "output_name_d": "AK"})j", R"j({"paint_wear": "0.3", "item_name": " 配方材料 #1"})j",
       0.0, nullptr},
      {R"j({"output_wear": "0.2", "output_name_d": "AK"})j", R"j({"paint_wear": "0.3", "item_name": ""})j", 0.0,
       nullptr},
      {R"j({"output_wear": "0.2", "output_name_d": "AK"})j", R"j({"paint_wear": "0.2", "item_name": "配方材料 #1"})j",
       0.98, "15位磨损完全一致"},
      {R"j({"output_wear": "0.2", "output_name_d": ""})j", R"j({"paint_wear": "0.3", "item_name": "AK"})j", 0.0,
       nullptr},
  };
  for (const auto& row : rows) {
    const auto score = sync_service::_reinvest_candidates_for_slot(J(row.source), J(row.slot));
    EXPECT_DOUBLE_EQ(score.confidence, row.confidence) << row.source << " / " << row.slot;
    // The null case needs its own branch because a std::string must not be built from a null
    // pointer.
    if (row.reason == nullptr) {
      EXPECT_TRUE(score.reasons.empty()) << row.source;
    } else {
      EXPECT_EQ(score.reasons, std::vector<std::string>{row.reason}) << row.source;
    }
  }
}

TEST(ReinvestRules, FurnaceSellTimeIsTrustedOnlyWhenItDiffersFromCreation) {
  const auto t = sync_service::_furnace_sell_time(
      J(R"j({"occurred_at": "2024-05-06 07:08:09", "created_at": "2024-05-07 00:00:00"})j"));
  ASSERT_TRUE(t.has_value());
  // This overload takes the two texts directly. An empty created_at is different from occurred_at,
  // so the time counts.
  const auto later = sync_service::_furnace_sell_time("2024-05-06 07:13:09", "");
  ASSERT_TRUE(later.has_value());
  // Comparing a difference, 07:13:09 minus 07:08:09, keeps the test free of the epoch that
  // naive_seconds() counts from.
  EXPECT_EQ(later->naive_seconds() - t->naive_seconds(), 300);
  // The two times differ only by a leading space, and that is not enough to make the first one
  // count.
  EXPECT_FALSE(sync_service::_furnace_sell_time(
      J(R"j({"occurred_at": " 2024-05-06 07:08:09", "created_at": "2024-05-06 07:08:09"})j")));
  EXPECT_FALSE(sync_service::_furnace_sell_time(J(R"j({"occurred_at": "", "created_at": "x"})j")));
  // Text that is no time gives an empty result, as a missing field does, and not an exception.
  EXPECT_FALSE(sync_service::_furnace_sell_time(J(R"j({"occurred_at": "yesterday"})j")));
  EXPECT_FALSE(sync_service::_furnace_sell_time(J(R"j({})j")));
}

TEST(ClaimRegistry, RegisterAndQueryNormalForms) {
  auto registry = sync_service::_new_claim_registry();
  // An identity with no field set must leave all four collections empty; otherwise every later
  // producer lacking a field could appear claimed.
  sync_service::_register_claim(registry, {});
  EXPECT_TRUE(registry.furnace_ids.empty() && registry.eco_ids.empty() && registry.asset_ids.empty() &&
              registry.items.empty());
  EXPECT_FALSE(sync_service::_is_producer_claimed(registry, {}));

  // Text and numbers are read differently. " 12 " is trimmed and gives 12, while "12.5" and "abc"
  // are no whole numbers and add nothing. The number 7.9 is cut to 7.
  sync_service::_register_claim(registry, {.furnace_id = " 12 "});
  sync_service::_register_claim(registry, {.furnace_id = "12.5"});
  sync_service::_register_claim(registry, {.furnace_id = "abc"});
  sync_service::_register_claim(registry, {.furnace_id = 7.9});
  EXPECT_EQ(registry.furnace_ids, (std::unordered_set<std::int64_t>{12, 7}));

  // Eco ids are held as text, so 77 and "77" make one entry. The asset id is trimmed, and the 0 in
  // the next call counts as no asset.
  sync_service::_register_claim(registry, {.eco_id = 77, .asset_id = " AS1 "});
  sync_service::_register_claim(registry, {.eco_id = "77", .asset_id = 0});
  EXPECT_EQ(registry.eco_ids.size(), 1u);
  EXPECT_EQ(registry.asset_ids, (std::unordered_set<std::string>{"AS1"}));

  // A name claims nothing without a wear above zero, because many different items share one name.
  for (Json wear : {Json(""), Json("0"), Json(-0.1), Json("abc"), Json(nullptr)}) {
    sync_service::_register_claim(registry, {.name = "AK", .wear = wear});
  }
  EXPECT_TRUE(registry.items.empty());
  sync_service::_register_claim(registry, {.name = "AK-47 | Redline (Field-Tested)", .wear = "0.25"});
  ASSERT_EQ(registry.items.size(), 1u);
  // The name is stored in lower case with spaces and punctuation removed, so later queries match
  // however the separators are written.
  EXPECT_EQ(registry.items[0].first, "ak47redlinefieldtested");

  // One matching identity is enough, and an unreadable one is passed over: "12.5" fails as a
  // furnace id, but AS1 still hits. For items both parts must agree. With 0.25 registered,
  // 0.25000009 is 9e-08 away and hits, 0.2500002 is 2e-07 away and misses, and another skin at
  // exactly 0.25 misses too.
  struct Row {
    ClaimIdentity identity;
    bool expected;
    const char* label;
  } rows[] = {
      {{.furnace_id = 12}, true, "furnace id"},
      {{.furnace_id = "12.5", .asset_id = "AS1"}, true, "bad furnace id passed over, asset decides"},
      {{.furnace_id = "x", .eco_id = " 77"}, true, "eco id as text"},
      {{.eco_id = 78}, false, "other eco id"},
      {{.name = "ak-47 redline  field tested", .wear = 0.25}, true, "same item under separators"},
      {{.name = "AK-47 | Redline (Field-Tested)", .wear = "0.25000009"}, true, "wear within 1e-07"},
      {{.name = "AK-47 | Redline (Field-Tested)", .wear = "0.2500002"}, false, "wear 2e-07 away"},
      {{.name = "M4A4 | Howl", .wear = "0.25"}, false, "same wear, other skin"},
      {{.name = "AK-47 | Redline (Field-Tested)", .wear = ""}, false, "no wear"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(sync_service::_is_producer_claimed(registry, row.identity), row.expected) << row.label;
  }
}

TEST(ClaimRegistry, BuiltFromEveryWayTheLedgerShowsAReuse) {
  reuse_test::Ledger ledger;
  // A live producer: claimed by all its identities even though no slot points back to it.
  const auto consumer = ledger.furnace({{"output_name_d", "C"}});
  // The returned id is dropped because no slot will name this record. Its own
  // reinvested_to_furnace_id is the only sign of the reuse.
  ledger.furnace({{"eco_furnace_id", "E-LIVE"},
                  {"result_asset_id", "AS-LIVE"},
                  {"output_name_d", "Live Skin"},
                  {"output_wear", "0.11"},
                  {"reinvested_to_furnace_id", consumer}});
  // A FURNACE# marker naming a record that exists, and one naming a deleted record.
  const auto producer = ledger.furnace({{"eco_furnace_id", "E-P"},
                                        {"result_asset_id", "AS-P"},
                                        {"output_name_d", "Producer Skin"},
                                        {"output_wear", "0.22"}});
  // Slot 1 carries no asset id itself; AS-SLOT1 is reached through its eco_material_order_num, M1.
  ledger.eco_material("M1", "AS-SLOT1");
  // This slot claims two items: "Producer Skin" at 0.22 from the record that the marker names, and
  // "Slot Skin" at 0.33 from the slot's own fields.
  ledger.slot(consumer, 1,
              {{"purchase_order_id", "FURNACE#" + std::to_string(producer)},
               {"eco_material_order_num", "M1"},
               {"item_name", "Slot Skin"},
               {"paint_wear", "0.33"}});
  // With no record 9999 to read, the id in the marker and the slot's own name and wear are all
  // that can be claimed.
  ledger.slot(consumer, 2, {{"purchase_order_id", "FURNACE#9999"}, {"item_name", "Gone"}, {"paint_wear", "0.44"}});
  // RAWECO# markers: one with its raw furnace, one without.
  ledger.raw_furnace(
      {{"furnace_id", "R1"}, {"result_asset_id", "AS-R1"}, {"output_name", "Raw Skin"}, {"output_wear", "0.55"}});
  // The slot has no name or wear, so "Raw Skin" and AS-R1 can only come from the raw furnace.
  ledger.slot(consumer, 3, {{"purchase_order_id", "RAWECO#R1"}});
  // Everything after the first # is the raw id, so this marker yields "R#2" and not "R" or "2".
  ledger.slot(consumer, 4, {{"purchase_order_id", "RAWECO#R#2"}, {"item_name", "Raw Gone"}, {"paint_wear", "0.66"}});
  // An ordinary slot claims nothing.
  ledger.slot(consumer, 5, {{"purchase_order_id", "PO-1"}, {"item_name", "Bought"}, {"paint_wear", "0.77"}});

  const auto registry = sync_service::_build_reinvest_claim_registry(ledger.conn());
  EXPECT_EQ(registry.furnace_ids.size(), 3u);  // the live producer, the producer, 9999
  EXPECT_TRUE(registry.furnace_ids.contains(producer));
  EXPECT_TRUE(registry.furnace_ids.contains(9999));
  EXPECT_EQ(registry.eco_ids, (std::unordered_set<std::string>{"E-LIVE", "E-P", "R1", "R#2"}));
  EXPECT_EQ(registry.asset_ids, (std::unordered_set<std::string>{"AS-LIVE", "AS-P", "AS-SLOT1", "AS-R1"}));
  // Queried by name and wear alone, so a hit proves an item entry and cannot come from one of the
  // id sets.
  struct Row {
    const char* name;
    const char* wear;
    bool expected;
  } items[] = {
      {"Live Skin", "0.11", true}, {"Producer Skin", "0.22", true}, {"Slot Skin", "0.33", true}, {"Gone", "0.44", true},
      {"Raw Skin", "0.55", true},  {"Raw Gone", "0.66", true},      {"Bought", "0.77", false},
  };
  for (const auto& item : items) {
    EXPECT_EQ(sync_service::_is_producer_claimed(registry, {.name = item.name, .wear = item.wear}), item.expected)
        << item.name;
  }
}

// The walk goes from start along reinvested_to_furnace_id until it meets the target or runs out of
// links. 1 reaches 3 through 2, but 3 does not reach 1. Start equal to target is a hit even for 5,
// which is not in the map. Furnaces 10 and 11 point at each other, so asking for 12 must end with
// false and not go round for ever.
TEST(ChainCheck, FollowsLinksForward) {
  // Links come as numbers and as text, and null, "" and a furnace missing from the map each end a
  // chain.
  const sync_service::FurnaceMap map = {
      {1, J(R"j({"reinvested_to_furnace_id": 2})j")},    {2, J(R"j({"reinvested_to_furnace_id": "3"})j")},
      {3, J(R"j({"reinvested_to_furnace_id": null})j")}, {10, J(R"j({"reinvested_to_furnace_id": 11})j")},
      {11, J(R"j({"reinvested_to_furnace_id": 10})j")},  {20, J(R"j({"reinvested_to_furnace_id": ""})j")},
      {30, J(R"j({"reinvested_to_furnace_id": "x"})j")},
  };
  struct Row {
    Json start, target;
    bool expected;
  } rows[] = {
      {1, 3, true},  {"1", 2, true},  {3, 1, false},  {5, 5, true},
      {5, 6, false}, {10, 12, false}, {10, 11, true}, {20, 21, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(sync_service::_reinvest_chain_hits(map, row.start, row.target), row.expected)
        << row.start << " -> " << row.target;
  }
  // A link that is neither empty nor an id throws, so a caller cannot mistake a broken chain for
  // one that misses the target.
  EXPECT_THROW(sync_service::_reinvest_chain_hits(map, 30, 99), common::ValueError);
  EXPECT_THROW(sync_service::_reinvest_chain_hits(map, "abc", 1), common::ValueError);
}

}  // namespace
