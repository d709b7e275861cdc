// Note tags, link markers, the slot-cost sum and the co-invest share.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ledger_backend/sync_service/rules/consumed.h"
#include "ledger_backend/sync_service/rules/cost.h"
#include "ledger_backend/sync_service/rules/notes.h"
#include "ledger_backend/sync_service/rules/slots.h"

namespace {

using common::Json;
using namespace sync_service;

TEST(NoteTags, AppendAndStrip) {
  // Null, 0 and false count as no note, while 7 becomes "7". A tag already present is not added
  // twice, and since the closing bracket is part of the tag, #12 is not found inside #123.
  // Appending trims the ends but keeps inner line breaks; stripping turns each run of white space
  // into one blank.
  struct Row {
    Json note;
    const char* tag;
    const char* appended;
    const char* stripped;
  } rows[] = {
      {nullptr, "[产物回炉→#12]", "[产物回炉→#12]", ""},
      {"  备注  ", "[产物回炉→#12]", "备注 [产物回炉→#12]", "备注"},
      {"备注 [产物回炉→#12]  ", "[产物回炉→#12]", "备注 [产物回炉→#12]", "备注"},
      {"x [产物回炉→#123]", "[产物回炉→#12]", "x [产物回炉→#123] [产物回炉→#12]", "x [产物回炉→#123]"},
      {"第一行\n第二行", "[回炉材料←#5]", "第一行\n第二行 [回炉材料←#5]", "第一行 第二行"},
      {"a [回炉材料←#5]\n b", "[回炉材料←#5]", "a [回炉材料←#5]\n b", "a b"},
      {0, "[t]", "[t]", ""},
      {false, "[t]", "[t]", ""},
      {7, "[t]", "7 [t]", "7"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(_append_note_tag(row.note, row.tag), row.appended) << row.note;
    EXPECT_EQ(_strip_note_tag(row.note, row.tag), row.stripped) << row.note;
  }
}

TEST(NoteTags, ShareTagsTextAndReplacement) {
  // A self-made furnace reads 100% whatever ratio and amounts are passed.
  EXPECT_EQ(_share_note_tag("self", 0.3, 1.0, 2.0), "[自打 100%]");
  EXPECT_EQ(_share_note_tag("co_invest", 1.0, 10.0, 10.0), "[合股自占 100.00% · ¥10.00/¥10.00]");
  // The percentage is printed from the ratio argument, not worked out from the two amounts; the
  // next call prints 50.00% beside 0.12 and 2.67.
  EXPECT_EQ(_share_note_tag("co_invest", 0.0793, 227.18, 2863.46), "[合股自占 7.93% · ¥227.18/¥2863.46]");
  // Two decimals round the exact double: 1/8 -> 0.12, 3/8 -> 0.38, 2.675 (just below) -> 2.67.
  EXPECT_EQ(_share_note_tag("co_invest", 0.5, 0.125, 2.675), "[合股自占 50.00% · ¥0.12/¥2.67]");
  EXPECT_EQ(_share_note_tag("co_invest", 0.5, 0.375, 1.0), "[合股自占 50.00% · ¥0.38/¥1.00]");

  // An old share tag is anything from "[合股自占" or "[自打" up to the next closing bracket. So
  // "[自打的炉子]" goes too, and an unclosed tag takes the text up to the bracket of the link tag after
  // it. With no closing bracket at all, the text stays. White space collapses to single blanks and
  // the new tag goes last.
  struct Row {
    Json note;
    const char* tag;
    const char* replaced;
  } rows[] = {
      {"旧备注 [合股自占 5.00% · ¥1.00/¥20.00] 其他 [自打 100%]", "[自打 100%]", "旧备注 其他 [自打 100%]"},
      {nullptr, "[自打 100%]", "[自打 100%]"},
      {"", "[自打 100%]", "[自打 100%]"},
      {"我的 [自打的炉子]", "[自打 100%]", "我的 [自打 100%]"},
      {"[合股自占 5% 备注 [产物回炉→#3] 尾", "[自打 100%]", "尾 [自打 100%]"},
      {"a\n\nb [产物回炉→#3]", "[自打 100%]", "a b [产物回炉→#3] [自打 100%]"},
      {"x [合股自占 5%", "[自打 100%]", "x [合股自占 5% [自打 100%]"},
  };
  for (const auto& row : rows) EXPECT_EQ(_replace_share_note_tag(row.note, row.tag), row.replaced) << row.note;
  // Replacing again changes nothing: one share tag, always the last.
  const std::string once = _replace_share_note_tag(Json("备注"), "[合股自占 40.00% · ¥40.00/¥100.00]");
  EXPECT_EQ(_replace_share_note_tag(Json(once), "[合股自占 40.00% · ¥40.00/¥100.00]"), once);
}

TEST(LinkMarkers, WrittenAndReadBack) {
  EXPECT_EQ(furnace_marker(12), "FURNACE#12");
  EXPECT_EQ(raw_eco_marker("abc#1"), "RAWECO#abc#1");
  EXPECT_EQ(reinvest_marker(7), "REINVEST#7");
  EXPECT_EQ(marker_id("FURNACE#12"), "12");
  // The id is everything after the first #, so an ECO id may itself contain one. Text without a #
  // has no id.
  EXPECT_EQ(marker_id("RAWECO#abc#1"), "abc#1");
  EXPECT_EQ(marker_id("12345"), std::nullopt);
}

// The one reading of a slot marker: the prefix in either letter case, nothing before it; the id is
// what follows, a furnace id read as a whole number, a raw ECO id trimmed.
TEST(LinkMarkers, ReadFromASlot) {
  // Kind and id are separate answers: "FURNACE#12a" is still a furnace marker, only without a
  // readable id. Each kind leaves the other's id empty, and a REINVEST marker is no slot marker.
  struct Row {
    const char* text;
    std::optional<SlotMarkerKind> kind;
    std::optional<std::int64_t> furnace_id;
    const char* eco_id;
  } rows[] = {
      {"FURNACE#12", SlotMarkerKind::Furnace, 12, ""},
      {"furnace#12", SlotMarkerKind::Furnace, 12, ""},
      {"Furnace# +12 ", SlotMarkerKind::Furnace, 12, ""},
      {"FURNACE#012", SlotMarkerKind::Furnace, 12, ""},
      {"FURNACE#12a", SlotMarkerKind::Furnace, std::nullopt, ""},
      {"FURNACE#", SlotMarkerKind::Furnace, std::nullopt, ""},
      {"RAWECO#abc#1", SlotMarkerKind::RawEco, std::nullopt, "abc#1"},
      {"raweco# E9 ", SlotMarkerKind::RawEco, std::nullopt, "E9"},
      {" FURNACE#12", std::nullopt, std::nullopt, ""},
      {"REINVEST#12", std::nullopt, std::nullopt, ""},
      {"FURNACE12", std::nullopt, std::nullopt, ""},
      {"PO-1", std::nullopt, std::nullopt, ""},
      {"", std::nullopt, std::nullopt, ""},
  };
  for (const Row& row : rows) {
    const std::optional<SlotMarker> marker = read_slot_marker(row.text);
    // This must be an ASSERT: past it, a marker that was read implies an expected kind, which the
    // lines below dereference.
    ASSERT_EQ(marker.has_value(), row.kind.has_value()) << row.text;
    if (!marker) continue;
    EXPECT_EQ(marker->kind, *row.kind) << row.text;
    EXPECT_EQ(marker->furnace_id(), row.furnace_id) << row.text;
    EXPECT_EQ(marker->eco_id(), row.eco_id) << row.text;
  }
  // The SQL form the schema's index of marker slots is made for.
  EXPECT_EQ(any_slot_marker_sql(), "purchase_order_id LIKE 'FURNACE#%' OR purchase_order_id LIKE 'RAWECO#%'");
  // SQL's substr counts from 1. "FURNACE#" has 8 characters, so its id starts at 9; "RAWECO#" has
  // 7, so its id starts at 8.
  EXPECT_EQ(slot_marker_id_sql(SlotMarkerKind::Furnace, "m.purchase_order_id"), "substr(m.purchase_order_id, 9)");
  EXPECT_EQ(slot_marker_id_sql(SlotMarkerKind::RawEco, "m.purchase_order_id"), "substr(m.purchase_order_id, 8)");
  // A reuse settlement is told from a sale by its exact prefix.
  EXPECT_TRUE(is_reinvest_settlement("REINVEST#7"));
  // Unlike slot markers, where "furnace#12" is accepted, letter case counts here.
  EXPECT_FALSE(is_reinvest_settlement("reinvest#7"));
  EXPECT_FALSE(is_reinvest_settlement(" REINVEST#7"));
  EXPECT_FALSE(is_reinvest_settlement("S-7"));
}

TEST(ConsumedOutputs, FirstWayThatHolds) {
  ConsumedOutputs consumed;
  // The first three slots name outputs 12, 13 and E9. The other three must leave nothing behind:
  // if "RAWECO#" were kept as an empty id or "FURNACE#x" as 0, the rows below with an empty ECO id
  // or id 0 would count as consumed.
  for (const char* slot : {"FURNACE#12", "furnace# 13", "RAWECO#E9 ", "RAWECO#", "PO-1", "FURNACE#x"}) {
    consumed.add_slot(slot);
  }
  // The ways are tried in the order link, furnace marker, raw ECO marker: in the first row all
  // three hold and the link is reported. ECO ids are compared trimmed but with letter case, so "
  // E9" is found and "e9" is not.
  struct Row {
    bool linked;
    std::int64_t id;
    const char* eco;
    ConsumedBy by;
  } rows[] = {
      {true, 12, "E9", ConsumedBy::Link},         {false, 12, "E9", ConsumedBy::FurnaceMarker},
      {false, 13, "", ConsumedBy::FurnaceMarker}, {false, 14, " E9", ConsumedBy::RawEcoMarker},
      {false, 14, "e9", ConsumedBy::None},        {false, 14, "", ConsumedBy::None},
      {false, 0, "", ConsumedBy::None},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(consumed.by(row.linked, row.id, row.eco), row.by) << row.id << " " << row.eco;
  }
}

TEST(FurnaceCost, SlotCostSum) {
  const std::vector<SlotCostFields> empty;
  EXPECT_EQ(_slot_cost_sum(empty), 0.0);
  std::vector<SlotCostFields> slots = {
      {"matched", 30.5, 99.0, 0},
      {"unmatched", 77.0, 12.0, 0},
      {"reinvested", 50.0, 8.0, 0},
  };
  // 30.5 for the matched slot plus the reference price 12.0 for the unmatched one. The reinvested
  // slot adds neither of its amounts while its flag is 0.
  EXPECT_EQ(_slot_cost_sum(slots), 42.5);
  slots[2].reinvest_cost_added = 1;
  // With the flag set, the reinvested slot adds its own cost of 50.0, not its reference price of
  // 8.0.
  EXPECT_EQ(_slot_cost_sum(slots), 92.5);
  // Status comparisons are exact: case and blanks count, the reference price is taken instead.
  const std::vector<SlotCostFields> odd = {{"Matched", 30.0, 1.0, 0}, {" matched", 30.0, 2.0, 0}, {"", 5.0, 0.0, 0},
                                           {"self_slot", 6.665, 0.0, 0}};
  // 1.0 + 2.0 + 0.0 from the reference prices and 6.665 as the self slot's own cost make 9.665,
  // which is given as 9.66 after rounding to two decimals.
  EXPECT_EQ(_slot_cost_sum(odd), 9.66);
}

TEST(FurnaceCost, CoinvestShare) {
  // My slots are worth what value_c leaves after other_sum: 100 - 60 = 40, or 20 each for two.
  // When nothing is left, the lowest positive price counts per slot, rounded first: 12.345 becomes
  // 12.35, twice that is 24.7, and 24.7 / 144.7 gives 0.1707. Without prices a slot counts a tenth
  // of value_c. With no slots, or a negative number, the share is zero and the total is value_c
  // alone.
  struct Row {
    double value_c;
    double other_sum;
    long long my_slots;
    std::vector<double> prices;
    CoinvestShare share;
  } rows[] = {
      {100.0, 60.0, 2, {}, {40.0, 100.0, 0.4, 20.0}},
      // Prices as _to_float reads 15, 0, a non-number text and 12.345.
      {100.0, 120.0, 2, {15.0, 0.0, 0.0, 12.345}, {24.7, 144.7, 0.1707, 12.35}},
      {100.0, 120.0, 2, {}, {20.0, 140.0, 0.1429, 10.0}},
      {100.0, 100.0, 3, {33.4, 30.0}, {90.0, 190.0, 0.4737, 30.0}},
      {0.0, 50.0, 1, {}, {0.0, 50.0, 0.0, 0.0}},
      {123.456, 5.0, 0, {1.0}, {0.0, 123.46, 0.0, 0.0}},
      {80.0, 20.0, -1, {}, {0.0, 80.0, 0.0, 0.0}},
  };
  for (const auto& row : rows) {
    const CoinvestShare share = _coinvest_self_ratio(row.value_c, row.other_sum, row.my_slots, row.prices);
    SCOPED_TRACE(std::to_string(row.value_c) + " " + std::to_string(row.other_sum));
    // Exact comparison works because the results are already rounded, amounts to two decimals and
    // the ratio to four.
    EXPECT_EQ(share.rem_ref, row.share.rem_ref);
    EXPECT_EQ(share.total_marked_c, row.share.total_marked_c);
    EXPECT_EQ(share.self_ratio, row.share.self_ratio);
    EXPECT_EQ(share.per_slot, row.share.per_slot);
  }
}

TEST(FurnaceCost, CompensatedSum) {
  // Near 1e16 neighbouring doubles are 2 apart, so a plain running sum loses the 1.0 and ends near
  // 0.3. The compensated sum carries the lost part along and reaches 1.3.
  const std::vector<double> values = {1e16, 1.0, -1e16, 0.1, 0.2};
  EXPECT_DOUBLE_EQ(compensated_sum(values), 1.3);
  const std::vector<double> none;
  EXPECT_EQ(compensated_sum(none), 0.0);
  const std::vector<double> cents = {0.1, 0.2, 0.3};
  EXPECT_EQ(compensated_sum(cents), 0.6);  // a plain left-to-right sum gives 0.6000000000000001
}

}  // namespace
