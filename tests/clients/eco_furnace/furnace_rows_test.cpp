/*
 * Tests of turning one furnace entry, whose keys come in several spellings, into a row with fixed
 * members. normalize_furnace_row fills identity, state, counts and fees and carries an output
 * block of the type that extract_output returns; an unfinished furnace can have that block
 * blanked. The tables cover which spelling wins, what stands in for a missing or unreadable value,
 * and which values stay as raw JSON.
 */
#include "ledger_backend/clients/eco_furnace/furnace_rows.h"

#include <gtest/gtest.h>

#include <string>

#include "ledger_backend/clients/eco_furnace/eco_time.h"
#include "support/json_literal.h"

namespace {

using common::Json;
using test_support::J;

// A known code is translated whether it arrives as an integer or as padded text. An unknown code
// such as 999 and a state already given in words pass through as text. The lookup goes by text, so
// the float 400.0 stays "400.0" and does not become the label of 400. An empty FurnaceState lets
// status answer.
TEST(FurnaceRow, StateLabels) {
  struct Row {
    const char* entry;
    const char* label;
  } rows[] = {
      {R"({"FurnaceState": 400})", "已完成"},        {R"({"furnaceState": "350"})", "竞价中"},
      {R"({"HL_FurnaceState": " 100 "})", "拼炉中"}, {R"({"FurnaceState": 999})", "999"},
      {R"({"State": "拼炉失败"})", "拼炉失败"},      {R"({"FurnaceState": "", "status": 402})", "审核失败"},
      {R"({"FurnaceState": 400.0})", "400.0"},       {"{}", ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(eco_furnace::normalize_furnace_row(J(row.entry)).furnace_state, row.label) << row.entry;
  }
}

TEST(FurnaceRow, IdentityTitleAndCounts) {
  struct Row {
    const char* entry;
    const char* furnace_id;
    const char* title;
    const char* output_name;
    std::int64_t furnace_count;
  } rows[] = {
      {R"({"ID": "", "id": 77})", "77", "", "", 0},
      {R"({"FurnaceId": 123456789, "FurnaceCount": 5.9})", "123456789", "", "", 5},
      {R"({"Id": " F1 ", "Name": "受限炉", "AddMatCount": "3"})", "F1", "受限炉", "受限炉", 3},
      {R"({"Title": "标题", "Name": "名字", "Count": "x"})", "", "标题", "名字", 0},
      {R"({"title": "t", "ItemName": "AK", "SPName": "SP", "furnaceCount": -2.5})", "", "t", "AK", -2},
  };
  // Counts are cut toward zero, so 5.9 gives 5 and -2.5 gives -2, and the unreadable "x" gives 0.
  // Ids become trimmed text whatever their JSON kind. Name serves twice: it is the title when
  // there is none, and the output name when no better source exists.
  for (const Row& row : rows) {
    eco_furnace::EcoFurnaceRow r = eco_furnace::normalize_furnace_row(J(row.entry));
    EXPECT_EQ(r.furnace_id, row.furnace_id) << row.entry;
    EXPECT_EQ(r.title, row.title) << row.entry;
    EXPECT_EQ(r.output.output_name, row.output_name) << row.entry;
    EXPECT_EQ(r.furnace_count, row.furnace_count) << row.entry;
  }
}

TEST(FurnaceRow, InProgressFurnaceReportsNoOutputWithoutPriceOrWear) {
  // An unfinished piece of JSON: the RealResultInfo object is left open so that each row can add a
  // price or a wear before closing both braces. The bid of 3 is present in every row, which shows
  // that a bid alone does not keep the output.
  const char* info =
      R"("RealResultInfo": {"ItemName": "M4A1", "MarketHashName": "M4", "AssetId": "9", "BiddingPrice": 3)";
  struct Row {
    std::string entry;
    bool keeps_output;
  } rows[] = {
      {std::string("{\"FurnaceState\": 100, ") + info + ", \"RefPrice\": 0}}", false},
      {std::string("{\"FurnaceState\": 200, ") + info + "}}", false},
      {std::string("{\"FurnaceState\": 100, ") + info + ", \"RefPrice\": 12.5}}", true},
      {std::string("{\"FurnaceState\": 100, ") + info + ", \"Abrade\": 0.15}}", true},
      {std::string("{\"FurnaceState\": 400, ") + info + ", \"RefPrice\": 0}}", true},
      {std::string("{\"FurnaceState\": 100, ") + info + ", \"RefPrice\": -1}}", false},
  };
  // In states 100 and 200 the output survives only with a positive RefPrice or a wear, so 0 and -1
  // both blank it. State 400, the completed one, keeps its output even at price 0.
  for (const Row& row : rows) {
    eco_furnace::EcoFurnaceOutput out = eco_furnace::normalize_furnace_row(J(row.entry)).output;
    if (row.keeps_output) {
      EXPECT_EQ(out.output_name, "M4A1") << row.entry;
      EXPECT_EQ(out.result_asset_id, "9") << row.entry;
      EXPECT_EQ(out.output_bidding_price, 3.0) << row.entry;
    } else {
      // Comparing with a default-built output checks that the name, asset id and bid are blanked
      // along with the rest, not just the price.
      EXPECT_EQ(common::dump_json(out.to_json()), common::dump_json(eco_furnace::EcoFurnaceOutput{}.to_json()))
          << row.entry;
    }
  }
}

// Two rules decide whether opening is free. An entry flagged as from_openapi, or one that has the
// key AllMatRefPrice or IsFurnaceUser even with a null or empty value, is judged by its rate, and
// its own free flag is ignored. Any other entry is judged by the flag alone, so a rate of 0
// without a flag is not free.
TEST(FurnaceRow, FreeOpenFeeByShape) {
  struct Row {
    const char* entry;
    bool from_openapi;
    double open_rate;
    bool free;
  } rows[] = {
      {R"({"AllMatRefPrice": null, "FurnaceOpenRate": 0})", false, 0.0, true},
      {R"({"AllMatRefPrice": 1, "IsFreeOpenFee": true})", false, 10.0, false},
      {R"({"IsFurnaceUser": "", "openRate": "0.0"})", false, 0.0, true},
      {R"({"FurnaceOpenRate": 1e-10})", true, 1e-10, true},
      {R"({"FurnaceOpenRate": -0.5})", true, -0.5, false},
      {R"({"FurnaceOpenRate": 0.001})", true, 0.001, false},
      {R"({"FurnaceOpenRate": "abc"})", true, 10.0, false},
      {R"({"IsFreeOpenFee": "免"})", false, 10.0, true},
      {R"({"isFreeOpenFee": " Yes "})", false, 10.0, true},
      {R"({"IsFreeOpenFee": 0})", false, 10.0, false},
      {R"({"FurnaceOpenRate": 0})", false, 0.0, false},
      {R"({"FreeOpenFee": 2})", false, 10.0, true},
  };
  // A missing or unreadable rate becomes 10.0, which keeps such an entry from looking free under
  // the rate rule. Zero is tested with a tolerance: 1e-10 is free, while 0.001 and -0.5 are not.
  for (const Row& row : rows) {
    eco_furnace::EcoFurnaceRow r = eco_furnace::normalize_furnace_row(J(row.entry), row.from_openapi);
    EXPECT_EQ(r.furnace_open_rate, row.open_rate) << row.entry;
    EXPECT_EQ(r.is_free_open_fee, row.free) << row.entry;
  }
}

TEST(FurnaceRow, KeepsPlatformValuesAndTheEntry) {
  // The empty HLMaterials stands before a filled materials to show that an empty list does not end
  // the search for materials.
  Json entry = J(R"({"ID": 5, "IsMakeMoney": 0, "IsFurnaceUser": "", "HLMaterials": [],
                     "materials": [{"a": 1}, {"b": 2}], "AllMatRefPrice": "18.25", "AlreadyPaddedCount": 2,
                     "MasterName": " 炉主 ", "FormulaId": 31, "ReplaceTime": "2024-03-05 10:00:00"})");
  eco_furnace::EcoFurnaceRow r = eco_furnace::normalize_furnace_row(entry);
  // These two members keep the JSON value they came with. 0 and empty text are not turned into
  // booleans, and an absent key becomes null, so a reader of the row can still tell the cases
  // apart.
  EXPECT_EQ(r.is_make_money, Json(0));
  EXPECT_EQ(r.is_furnace_user, Json(""));
  EXPECT_EQ(r.materials, J(R"([{"a": 1}, {"b": 2}])"));
  EXPECT_EQ(r.all_mat_price, 18.25);
  EXPECT_EQ(r.already_padded_count, 2);
  EXPECT_EQ(r.master_name, "炉主");
  EXPECT_EQ(r.formula_id, "31");
  EXPECT_EQ(r.replace_time, "2024-03-05 10:00:00");
  // The whole entry is kept unchanged beside the derived members.
  EXPECT_EQ(r.raw, entry);

  eco_furnace::EcoFurnaceRow bare = eco_furnace::normalize_furnace_row(J("{}"));
  EXPECT_TRUE(bare.is_make_money.is_null());
  EXPECT_TRUE(bare.is_furnace_user.is_null());
  EXPECT_EQ(bare.materials, Json::array());
  EXPECT_EQ(bare.replace_time, "");

  // The row's JSON form lists its 21 members in column order.
  std::string keys;
  // Held in a local because, before C++23, a range-for does not extend the life of a temporary on
  // which items() is called. The output members appear in the row's own object, not in a nested
  // one.
  Json row_json = r.to_json();
  for (auto& member : row_json.items()) keys += member.key() + ",";
  EXPECT_EQ(keys,
            "furnace_id,formula_id,title,furnace_state,master_name,all_mat_price,furnace_open_rate,"
            "is_free_open_fee,furnace_count,already_padded_count,is_make_money,is_furnace_user,replace_time,"
            "output_name,output_hash_name,output_wear,output_ref_price,output_bidding_price,result_asset_id,"
            "materials,raw,");

  // A year-less replace time is dated as _normalize_eco_time dates it.
  Json yearless = J(R"({"ReplaceTime": "03-05 10:00:00"})");
  // The expected text is computed by the helper because the input has no year that could be
  // written into a literal.
  EXPECT_EQ(eco_furnace::normalize_furnace_row(yearless).replace_time,
            eco_furnace::_normalize_eco_time(yearless["ReplaceTime"]));
}

// Each member is searched for on its own, so one output can mix sources: in the first row the name
// comes from the first list element and the price 8 from the second. A zero RefPrice is passed
// over and the bid of 20 fills both prices, but -3 is kept even though the entry itself offers 99.
// List elements that are not objects are skipped.
TEST(ExtractOutput, EachMemberFromTheFirstSourceThatHasIt) {
  struct Row {
    const char* entry;
    const char* expected;
  } rows[] = {
      {R"({"RealResultInfo": [{"ItemName": "A"}, {"ItemName": "B", "RefPrice": 8, "AssetId": 42}]})",
       R"({"output_name": "A", "output_hash_name": "", "output_wear": "", "output_ref_price": 8.0, )"
       R"("output_bidding_price": 0.0, "result_asset_id": "42"})"},
      {R"({"RealResultInfo": {"RefPrice": 0}, "BiddingInfo": {"Price": 20}})",
       R"({"output_name": "", "output_hash_name": "", "output_wear": "", "output_ref_price": 20.0, )"
       R"("output_bidding_price": 20.0, "result_asset_id": ""})"},
      {R"({"SPName": "SP 名", "Abrade": 0.1234, "ResultAssetIDStr": "77"})",
       R"({"output_name": "SP 名", "output_hash_name": "", "output_wear": "0.1234", "output_ref_price": 0.0, )"
       R"("output_bidding_price": 0.0, "result_asset_id": "77"})"},
      {R"({"RealResultInfo": ["text", 5], "name": "own"})",
       R"({"output_name": "own", "output_hash_name": "", "output_wear": "", "output_ref_price": 0.0, )"
       R"("output_bidding_price": 0.0, "result_asset_id": ""})"},
      {R"({"realResultInfo": {"RefPrice": -3, "hashName": "H"}, "biddingInfo": [{"BidPrice": "4.5"}],
          "RefPrice": 99, "MarketHashName": "top"})",
       R"({"output_name": "top", "output_hash_name": "H", "output_wear": "", "output_ref_price": -3.0, )"
       R"("output_bidding_price": 4.5, "result_asset_id": ""})"},
  };
  for (const Row& row : rows) {
    // The dumped text also fixes the member order and the number kind: an integer 8 comes out as
    // 8.0, while the wear comes out as text.
    EXPECT_EQ(common::dump_json(eco_furnace::extract_output(J(row.entry)).to_json()), row.expected) << row.entry;
  }
}

}  // namespace
