/*
 * Checks how classify_furnaces sorts furnace records into recipe buckets by the materials in their
 * slots. Tests fill a RecipeLedger with catalog skins and slot rows, pass JSON records that carry
 * furnace ids, and compare the key found for each id, the ordered buckets and the warning lines on
 * stderr. A warning line already written is held back for the rest of the process, so tests that
 * compare stderr call _forget_written_warnings() before they classify. Further cases cover large
 * tables, the limit on cached name pairs, and reloading after the ledger changes.
 */
#include "ledger_backend/recipe_engine/classify.h"

#include <gtest/gtest.h>

#include "ledger_backend/recipe_engine/names.h"

#include "recipe_engine/core/recipe_fixture.h"

namespace recipe_engine {
namespace {

using testing::RecipeLedger;
using testing::id_records;

// Redline is alone in its collection, Howl and Fade share one but differ in rarity, and Nowhere
// has none. The names carry no wear, while many slot names do, so a match needs the wear removed
// first.
void add_catalog(RecipeLedger& ledger) {
  ledger.skin("AK-47 | Redline", "AK-47 | 红线", "反冲 收藏品", "保密级");
  ledger.skin("M4A4 | Howl", "M4A4 | 咆哮", "梦魇收藏品", "保密级");
  ledger.skin("Glock-18 | Fade", "", "梦魇收藏品", "受限级");
  ledger.skin("AWP | Nowhere", "", "", "保密级");
}

// A key is the rarity, then NM for plain or ST for StatTrak, then the list of collections, joined
// by "|".
const std::string KEY_RECOIL = "保密级|NM|[\"反冲 收藏品\"]";
const std::string KEY_RECOIL_ST = "保密级|ST|[\"反冲 收藏品\"]";
// The collections stand in a fixed order whatever the slot order: Howl before Redline and Redline
// before Howl both give this key.
const std::string KEY_BOTH = "保密级|NM|[\"反冲 收藏品\", \"梦魇收藏品\"]";

struct Slot {
  std::string hash_name;
  std::string item_name;
  std::string status = "matched";
};

struct Row {
  const char* name;
  std::vector<Slot> slots;
  std::string expected_key;
  std::string expected_warning;  // "" when none; "#" stands for the furnace id
};

TEST(ClassifyFurnaces, SlotsDecideTheBucket) {
  RecipeLedger ledger;
  add_catalog(ledger);
  // Nine good slots do not outvote a bad one: a single unresolved name sends the furnace to the
  // mixed bucket.
  std::vector<Slot> nine_and_one(9, Slot{"AK-47 | Redline (Field-Tested)", ""});
  nine_and_one.push_back(Slot{"Nope", ""});
  // Self slots, blank slots and the reserved item name 合股自留槽位 are skipped, and a furnace with no
  // slot left counts as unmaterialized. Otherwise the hash name is tried first and the item name
  // stands in for a placeholder or unknown one. An unresolved slot, a second rarity, or StatTrak
  // beside plain makes the furnace mixed, with a warning.
  const std::vector<Row> rows = {
      {"no slots", {}, "__unmaterialized__", ""},
      {"only skipped slots",
       {{"AK-47 | Redline", "", "self_slot"}, {" ", ""}, {"配方材料 #3", "合股自留槽位"}},
       "__unmaterialized__", ""},
      {"placeholder hash falls back to item", {{"配方材料 #1", "AK-47 | 红线（略有磨损）"}}, KEY_RECOIL, ""},
      {"StatTrak of an unknown hash name still counts",
       {{"StatTrak™ Unknown (Field-Tested)", "AK-47 | Redline"}}, KEY_RECOIL_ST, ""},
      {"unresolved slot named by its hash name",
       {{"Missing One (Factory New)", "Missing Two"}, {"M4A4 | Howl", ""}}, "__mixed__",
       "Furnace ## skipped into mixed bucket due to unresolved material(s): ['Missing One']"},
      {"unresolved item name when the hash is a placeholder", {{"配方材料 #2", "Lost's \\ name"}}, "__mixed__",
       "Furnace ## skipped into mixed bucket due to unresolved material(s): ['Lost\\'s \\\\ name']"},
      {"letter case resolves through the lower-case map", {{"ak-47 | REDLINE (Factory New)", ""}}, KEY_RECOIL, ""},
      {"nine resolved and one unresolved", nine_and_one, "__mixed__",
       "Furnace ## skipped into mixed bucket due to unresolved material(s): ['Nope']"},
      {"two rarities", {{"Glock-18 | Fade", ""}, {"M4A4 | Howl", ""}}, "__mixed__",
       "Furnace ## has mixed material rarity/StatTrak (['保密级', '受限级'], [False]); skipping normal recipe grouping"},
      {"StatTrak and plain", {{"StatTrak™ M4A4 | Howl", ""}, {"M4A4 | 咆哮", ""}}, "__mixed__",
       "Furnace ## has mixed material rarity/StatTrak (['保密级'], [False, True]); skipping normal recipe grouping"},
      {"two collections", {{"M4A4 | Howl", ""}, {"AK-47 | Redline", ""}, {"M4A4 | Howl", ""}}, KEY_BOTH, ""},
      {"same collections in another order", {{"AK-47 | Redline", ""}, {"M4A4 | 咆哮", ""}}, KEY_BOTH, ""},
      {"a skin without collection leaves the key alone", {{"AWP | Nowhere", ""}, {"AK-47 | Redline", ""}},
       KEY_RECOIL, ""},
  };

  std::vector<std::int64_t> ids;
  std::string expected_log;
  for (const Row& row : rows) {
    std::int64_t id = ledger.furnace();
    ids.push_back(id);
    for (std::size_t i = 0; i < row.slots.size(); ++i) {
      ledger.slot(id, static_cast<int>(i), row.slots[i].hash_name, row.slots[i].item_name, row.slots[i].status);
    }
    if (!row.expected_warning.empty()) {
      std::string line = row.expected_warning;
      // Puts the real id in place of the two characters "##", so id 12 gives "Furnace #12". A
      // warning text without "##" would make replace() throw, so each text in the table has to
      // contain it.
      line.replace(line.find("##"), 2, "#" + std::to_string(id));
      expected_log += line + "\n";
    }
  }
  ledger.commit();
  // The buckets hold pointers into this vector, so it has to outlive the result and must not be
  // resized while they are in use.
  std::vector<common::Json> records = id_records(ids);

  // Other tests in this process may have written the same lines for the same ids; without this
  // call they would be missing from the captured text.
  _forget_written_warnings();
  ::testing::internal::CaptureStderr();
  RecipeClassification result = classify_furnaces(ledger.conn(), records);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected_log);

  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(result.record_key_by_id.at(ids[i]), rows[i].expected_key) << rows[i].name;
  }

  // Buckets in order of first occurrence, each keeping the fields of its first record.
  std::vector<std::string> keys;
  for (const RecipeBucket& bucket : result.groups) keys.push_back(bucket.recipe_key);
  // The order follows from the table, so adding or moving a row there shifts these positions and
  // the indexes used below.
  EXPECT_EQ(keys, (std::vector<std::string>{"__unmaterialized__", KEY_RECOIL, KEY_RECOIL_ST, "__mixed__", KEY_BOTH}));
  const RecipeBucket& recoil = result.groups[1];
  // The title drops the 收藏品 ending, with or without a space before it, and puts the rarity in
  // brackets.
  EXPECT_EQ(recoil.title, "反冲（保密级）");
  EXPECT_EQ(recoil.collections, std::vector<std::string>{"反冲 收藏品"});
  EXPECT_EQ(recoil.material_rarity, "保密级");
  EXPECT_EQ(recoil.bucket_type, "recipe");
  EXPECT_FALSE(recoil.is_unclassified);
  // These are the placeholder row, the lower-case row and the row with a skin that has no
  // collection.
  ASSERT_EQ(recoil.records.size(), 3u);
  EXPECT_EQ(recoil.records[0], &records[2]);  // the caller's objects, not copies
  EXPECT_EQ(result.groups[2].title, "StatTrak™ 反冲（保密级）");
  EXPECT_TRUE(result.groups[2].is_stattrak);
  const RecipeBucket& mixed = result.groups[3];
  EXPECT_EQ(mixed.title, "未分类/混合材料");
  EXPECT_EQ(mixed.bucket_type, "mixed");
  EXPECT_TRUE(mixed.is_unclassified);
  // Three furnaces with unresolved names and two with clashing materials share this one bucket.
  EXPECT_EQ(mixed.records.size(), 5u);
  EXPECT_EQ(result.groups[0].title, "未拆解历史记录（无材料明细）");
  EXPECT_EQ(result.groups[0].bucket_type, "unmaterialized");
  EXPECT_EQ(result.groups[4].title, "反冲+梦魇（保密级）");
  EXPECT_EQ(result.groups[4].collections, (std::vector<std::string>{"反冲 收藏品", "梦魇收藏品"}));
}

TEST(ClassifyFurnaces, EmptyListStillHandsOnTheCatalogIndex) {
  RecipeLedger ledger;
  add_catalog(ledger);
  std::vector<common::Json> none;
  RecipeClassification result = classify_furnaces(ledger.conn(), none);
  EXPECT_TRUE(result.groups.empty());
  EXPECT_TRUE(result.record_key_by_id.empty());
  ASSERT_NE(result.by_coll_rarity, nullptr);
  // Just Howl matches: Fade is in the same collection but has the other rarity.
  EXPECT_EQ(result.by_coll_rarity->at(CollRarityKey{"梦魇收藏品", "保密级"}).size(), 1u);
}

TEST(ClassifyFurnaces, RepeatedIdJoinsTwiceAndLaterKeyWins) {
  RecipeLedger ledger;
  add_catalog(ledger);
  std::int64_t id = ledger.furnace_with({"AK-47 | Redline"});
  // The same furnace is given once as a number and once as text; both forms must lead to one id
  // and one bucket.
  std::vector<common::Json> records = {common::Json{{"id", id}}, common::Json{{"id", std::to_string(id)}},
                                       common::Json{{"id", 99999.7}}};
  RecipeClassification result = classify_furnaces(ledger.conn(), records);
  ASSERT_EQ(result.groups.size(), 2u);
  EXPECT_EQ(result.groups[0].records.size(), 2u);
  EXPECT_EQ(result.record_key_by_id.at(id), KEY_RECOIL);
  // The fraction is cut off, not rounded, so 99999.7 becomes 99999. No slots are stored for that
  // id, hence the unmaterialized key.
  EXPECT_EQ(result.record_key_by_id.at(99999), "__unmaterialized__");
}

// Enough furnaces and distinct name pairs that the lookups run well ahead of the record being
// placed and the per-call name cache has to grow several times.
TEST(ClassifyFurnaces, ManyFurnacesKeepTheirOwnSlots) {
  RecipeLedger ledger;
  for (int i = 0; i < 6; ++i) {
    // Six skins spread over three collections. Since 6 is a multiple of 3, furnace f has skin f %
    // 6 and collection f % 3: for f = 11 that is S5 in C2.
    ledger.skin("Gun | S" + std::to_string(i), "", "C" + std::to_string(i % 3), "保密级");
  }
  std::vector<std::int64_t> ids;
  std::vector<std::string> expected;
  for (int f = 0; f < 1500; ++f) {
    std::int64_t id = ledger.furnace();
    ids.push_back(id);
    // Tested before the f % 50 rule because both can hold: f = 150 leaves 3 when divided by 7, so
    // it gets no slots and is not mixed.
    if (f % 7 == 3) {  // no slots
      expected.push_back("__unmaterialized__");
      continue;
    }
    const std::string skin = "Gun | S" + std::to_string(f % 6);
    // The item name makes every pair distinct; the hash name decides.
    ledger.slot(id, 0, skin + " (Field-Tested)", "item " + std::to_string(f));
    // The second slot names a skin that is not in the catalog, which alone turns the furnace from
    // its recipe to mixed.
    if (f % 50 == 0) {
      ledger.slot(id, 1, "Lost " + std::to_string(f), "");
      expected.push_back("__mixed__");
    } else {
      expected.push_back(make_recipe_key("保密级", false, {"C" + std::to_string(f % 3)}));
    }
  }
  std::vector<common::Json> records = id_records(ids);
  RecipeClassification result = classify_furnaces(ledger.conn(), records);
  ASSERT_EQ(result.record_key_by_id.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(result.record_key_by_id.at(ids[i]), expected[i]) << "furnace " << i;
  }
  // Each placed record must sit in the bucket of its own key, and the total must equal the number
  // of ids, so a record dropped or placed twice would show.
  std::size_t placed = 0;
  for (const RecipeBucket& bucket : result.groups) {
    for (const common::Json* record : bucket.records) {
      EXPECT_EQ(result.record_key_by_id.at(record->at("id").get<std::int64_t>()), bucket.recipe_key);
    }
    placed += bucket.records.size();
  }
  EXPECT_EQ(placed, ids.size());

  // A bad id deep in the list still fails the call.
  records[1000] = common::Json{{"id", "not a number"}};
  // The bad record has index 1000 of 1500, so the call has good records before it and must throw
  // rather than return a partial result.
  EXPECT_THROW(classify_furnaces(ledger.conn(), records), std::invalid_argument);
}

TEST(ClassifyFurnaces, ScatteredSlotsAreGatheredInSlotOrder) {
  RecipeLedger ledger;
  add_catalog(ledger);
  const std::int64_t scattered = ledger.furnace();
  const std::int64_t between = ledger.furnace();
  // Storage order: the furnace's slots are split by another furnace's and come out of index order.
  ledger.slot(scattered, 2, "Lost Two");
  ledger.slot(between, 0, "AK-47 | Redline");
  ledger.slot(scattered, 0, "Lost Zero");
  ledger.slot(scattered, 1, "AK-47 | Redline (Field-Tested)");
  const std::int64_t shuffled = ledger.furnace();
  ledger.slot(shuffled, 5, "Lost Five");
  ledger.slot(shuffled, 3, "Lost Three");
  ledger.commit();

  _forget_written_warnings();
  ::testing::internal::CaptureStderr();
  // The warning lists names by slot index, not by storage order: slots 2, 0, 1 give Lost Zero and
  // then Lost Two, while slot 1 resolves and is not named. The lines follow the order of the
  // records.
  RecipeClassification result = classify_furnaces(ledger.conn(), id_records({scattered, between, shuffled}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Furnace #" + std::to_string(scattered) +
                " skipped into mixed bucket due to unresolved material(s): ['Lost Zero', 'Lost Two']\n"
                "Furnace #" + std::to_string(shuffled) +
                " skipped into mixed bucket due to unresolved material(s): ['Lost Three', 'Lost Five']\n");
  // Just the keys are read here. The bucket pointers would depend on the record list passed in the
  // call above.
  EXPECT_EQ(result.record_key_by_id.at(scattered), "__mixed__");
  EXPECT_EQ(result.record_key_by_id.at(between), KEY_RECOIL);
}

// The slot table is read a few rows at a time: a furnace's run goes on across those reads, a
// long name ends one early, and the cache of pairs grows between the rows of one read.
TEST(ClassifyFurnaces, RunsAndLongNamesAcrossReads) {
  RecipeLedger ledger;
  add_catalog(ledger);
  const std::int64_t long_run = ledger.furnace();
  const std::int64_t long_names = ledger.furnace();
  const std::int64_t lost = ledger.furnace();
  const std::int64_t after = ledger.furnace();
  // Slot 377 holds an unknown name but is a self slot. If its status were lost along the way, the
  // furnace would turn mixed and write a warning.
  for (int s = 0; s < 600; ++s) {
    // Distinct pairs, so that the cache grows while this run is read; one self slot on the way.
    ledger.slot(long_run, s, s == 377 ? "Lost" : "AK-47 | Redline (Field-Tested)", "item " + std::to_string(s),
                s == 377 ? "self_slot" : "matched");
  }
  // The hash name decides, so an item name of 40000 characters must not change the result; it
  // makes the row large.
  ledger.slot(long_names, 0, "AK-47 | Redline", std::string(40000, 'x'));
  ledger.slot(long_names, 1, "M4A4 | Howl (Minimal Wear)", std::string(20000, 'x'));
  // This name is the unresolved one, so all of its 30005 characters must come back in the warning,
  // not cut short.
  const std::string lost_name = "Lost " + std::string(30000, 'y');
  ledger.slot(lost, 0, lost_name);
  ledger.slot(lost, 1, "AK-47 | Redline");
  ledger.slot(after, 0, "StatTrak™ AK-47 | Redline");
  // Skipped as a self slot. Counted, this plain skin beside the StatTrak one would make the
  // furnace mixed.
  ledger.slot(after, 1, "AK-47 | Redline", "", "self_slot");
  ledger.commit();

  _forget_written_warnings();
  ::testing::internal::CaptureStderr();
  RecipeClassification result = classify_furnaces(ledger.conn(), id_records({long_run, long_names, lost, after}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Furnace #" + std::to_string(lost) + " skipped into mixed bucket due to unresolved material(s): ['" +
                lost_name + "']\n");
  EXPECT_EQ(result.record_key_by_id.at(long_run), KEY_RECOIL);
  EXPECT_EQ(result.record_key_by_id.at(long_names), KEY_BOTH);
  EXPECT_EQ(result.record_key_by_id.at(lost), "__mixed__");
  EXPECT_EQ(result.record_key_by_id.at(after), KEY_RECOIL_ST);
}

// Pairs of names past the load's cache are resolved where they come: the same buckets and lines.
TEST(ClassifyFurnaces, PairsPastTheCacheLimitClassifyAlike) {
  RecipeLedger ledger;
  add_catalog(ledger);
  std::vector<std::int64_t> ids;
  // All furnaces are made first and their slots added in three rounds, so the three slots of one
  // furnace lie 60 rows apart in storage.
  for (int f = 0; f < 60; ++f) ids.push_back(ledger.furnace());
  // Scattered runs and unresolved names among resolved ones, all distinct pairs.
  for (int s = 0; s < 3; ++s) {
    for (int f = 0; f < 60; ++f) {
      // The unresolved case is tested first, so furnace 36, which fits both rules, gets "Lost 36"
      // in its middle round and Fade in the other two.
      const std::string name = f % 4 == 0 && s == 1 ? "Lost " + std::to_string(f)
                               : f % 9 == 0         ? "Glock-18 | Fade"
                                                    : "AK-47 | Redline (Field-Tested)";
      // The index runs 2, 1, 0 over the rounds, against storage order. The number f * 3 + s is
      // unique, for example 13 for f = 4 and s = 1, which makes all 180 name pairs distinct.
      ledger.slot(ids[static_cast<std::size_t>(f)], 2 - s, name, "item " + std::to_string(f * 3 + s));
    }
  }
  ledger.commit();
  auto classify = [&](std::size_t limit) {
    _limit_cached_name_pairs(limit);
    // Needed on each pass; otherwise the second pass would write no lines and its text would
    // differ from the first.
    _forget_written_warnings();
    ::testing::internal::CaptureStderr();
    RecipeClassification result = classify_furnaces(ledger.conn(), id_records(ids));
    std::string log = ::testing::internal::GetCapturedStderr();
    // Adds the keys to the warnings so that one string comparison covers both.
    for (std::int64_t id : ids) log += "\n" + result.record_key_by_id.at(id);
    return log;
  };
  // The limit of 262144 is far above the 180 pairs, so they all fit; with a limit of 2 nearly all
  // lie past it.
  const std::string cached = classify(std::size_t{1} << 18);
  EXPECT_EQ(classify(2), cached);
  // Shows that the compared text really contains warnings, since two empty logs would also be
  // equal.
  EXPECT_NE(cached.find("unresolved material(s): ['Lost 4']"), std::string::npos) << cached;
  // Puts the large limit back, so that the tests that follow do not run with a limit of 2.
  _limit_cached_name_pairs(std::size_t{1} << 18);
}

// A furnace classified again and again (one request after another) writes its line once; a
// different line is still written.
TEST(ClassifyFurnaces, EachWarningLineIsWrittenOncePerProcess) {
  RecipeLedger ledger;
  add_catalog(ledger);
  const std::int64_t first = ledger.furnace_with({"Nope"});
  const std::int64_t second = ledger.furnace_with({"Glock-18 | Fade", "M4A4 | Howl"});
  ledger.commit();
  const std::string first_line =
      "Furnace #" + std::to_string(first) + " skipped into mixed bucket due to unresolved material(s): ['Nope']\n";
  const std::string second_line = "Furnace #" + std::to_string(second) +
                                  " has mixed material rarity/StatTrak (['保密级', '受限级'], [False]); skipping "
                                  "normal recipe grouping\n";

  _forget_written_warnings();
  ::testing::internal::CaptureStderr();
  // The same furnace comes twice in one call and again in the next, and still gives a single line.
  classify_furnaces(ledger.conn(), id_records({first, first}));
  classify_furnaces(ledger.conn(), id_records({first}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), first_line);

  ::testing::internal::CaptureStderr();
  // The written lines are not forgotten in between, so the first furnace stays silent here and
  // just the second adds its line, once over both calls.
  classify_furnaces(ledger.conn(), id_records({first, second}));
  classify_furnaces(ledger.conn(), id_records({second, first}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), second_line);
}

// The shared buckets follow every change: a commit through another connection, a write through
// the same one, and an uncommitted write that is rolled back.
TEST(FurnaceBuckets, SharedWhileTheLedgerIsUnchanged) {
  RecipeLedger ledger;
  add_catalog(ledger);
  // The skin is not in the catalog yet, so the furnace starts out mixed.
  const std::int64_t furnace = ledger.furnace_with({"Later Skin"});
  ledger.commit();
  auto key_of = [&] {
    return classify_furnaces(ledger.conn(), id_records({furnace})).record_key_by_id.at(furnace);
  };
  ::testing::internal::CaptureStderr();

  const auto loaded = current_furnace_buckets(ledger.conn());
  // With no change in between, the second call hands back the same loaded buckets.
  EXPECT_EQ(current_furnace_buckets(ledger.conn()), loaded);
  EXPECT_EQ(key_of(), "__mixed__");

  // The slot rows stay as they were; just the catalog gains the skin. That alone must lead to a
  // new load, because the keys depend on both tables.
  ledger.skin("Later Skin", "", "反冲 收藏品", "保密级");
  ledger.commit();
  EXPECT_EQ(key_of(), KEY_RECOIL);
  EXPECT_NE(current_furnace_buckets(ledger.conn()), loaded);

  {
    // A second connection to the same database file. Its slot puts a StatTrak skin beside the
    // plain one, so the furnace becomes mixed once this commit is seen.
    db::LedgerConnection other = db::get_connection(ledger.path());
    other.execute(
        "INSERT INTO furnace_materials(furnace_record_id, slot_index, hash_name, item_name, match_status) "
        "VALUES (?, 1, 'StatTrak™ Later Skin', '', 'matched')",
        {furnace});
    other.commit();
  }
  EXPECT_EQ(key_of(), "__mixed__");

  // Not committed: the deletion is visible on this connection alone and leaves just the plain
  // slot.
  ledger.conn().execute("DELETE FROM furnace_materials WHERE slot_index = 1");
  EXPECT_EQ(key_of(), KEY_RECOIL);  // inside the write transaction: a fresh load
  ledger.conn().rollback();
  // The rollback brings the StatTrak slot back, so a result kept from inside the transaction would
  // be wrong here.
  EXPECT_EQ(key_of(), "__mixed__");
  ::testing::internal::GetCapturedStderr();
}

TEST(ClassifyFurnaces, RecordWithoutUsableIdFailsTheCall) {
  RecipeLedger ledger;
  // A record without an id gives out_of_range, while an id that is present but is null or not a
  // number gives invalid_argument, so callers can tell the two apart.
  std::vector<common::Json> missing = {common::Json{{"name", "x"}}};
  EXPECT_THROW(classify_furnaces(ledger.conn(), missing), std::out_of_range);
  std::vector<common::Json> bad = {common::Json{{"id", "twelve"}}};
  EXPECT_THROW(classify_furnaces(ledger.conn(), bad), std::invalid_argument);
  std::vector<common::Json> null_id = {common::Json{{"id", nullptr}}};
  EXPECT_THROW(classify_furnaces(ledger.conn(), null_id), std::invalid_argument);
}

}  // namespace
}  // namespace recipe_engine
