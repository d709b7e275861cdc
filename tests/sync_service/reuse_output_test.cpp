// Output reuse on a real ledger file: phases 1 and 2 (ledger producers), phase 3 (raw ECO
// producers) and the reuse pass.
#include <gtest/gtest.h>

#include "ledger_backend/common/transaction.h"
#include "ledger_backend/sync_service/reuse/reuse.h"
#include "ledger_backend/sync_service/reuse/rows.h"
#include "reuse_test_ledger.h"
#include "support/json_literal.h"

namespace {

using common::Json;
using test_support::J;

// Builds small ledgers from JSON, runs the reuse passes over them and reads the rows back. A
// Fixture writes furnaces first and slots second, because a slot names its furnace by index, and
// markers() turns the stored ids back into those indexes, so a table case can state its result
// without knowing row ids. The tables settle which output may enter which slot; the longer tests
// check the prices, costs, notes and statuses written along with a link, and that a repeated pass
// adds nothing.
Json merged(Json base, const Json& fields) {
  // A field given by the case replaces the default of the same name, so "output_value_e": 0 takes
  // away the 50.0 of producer().
  for (const auto& [key, value] : fields.items()) base[key] = value;
  return base;
}

// A live producer (pending sale, ECO-synced) and a consumer furnace; times are unknown unless a
// case gives occurred_at.
Json producer(const Json& fields) {
  // The 50.0 gives a producer a price to hand over, without which a pair that fits is skipped.
  // occurred_at equals created_at here; a case that wants its times to count gives the two
  // different values.
  return merged({{"sale_status", "pending_sale"},
                 {"source", "eco_sync"},
                 {"output_name_d", "AK-47 | Redline"},
                 {"output_value_e", 50.0},
                 {"occurred_at", "2024-01-01 00:00:00"},
                 {"created_at", "2024-01-01 00:00:00"}},
                fields);
}
Json consumer(const Json& fields) {
  // No wear or asset id of an output is set here. A furnace that has to stand on both sides of a
  // link, as in the chain and cycle tests, is written with the producer role instead.
  return merged({{"sale_status", "pending_sale"},
                 {"source", "eco_sync"},
                 {"output_name_d", "M4A4 | Howl"},
                 {"occurred_at", "2024-02-01 00:00:00"},
                 {"created_at", "2024-02-01 00:00:00"}},
                fields);
}

// A ledger of furnaces and slots written as JSON. Furnaces carry "role": "producer" or
// "consumer" (defaults above) or "plain"; slots carry "f", the index of their furnace, and
// optionally "asset", the asset id of an ECO material transfer behind them.
struct Fixture {
  reuse_test::Ledger ledger;
  // Row ids in the order of the JSON lists; an index in a case or in a marker is a position in
  // these vectors.
  std::vector<std::int64_t> furnaces;
  std::vector<std::int64_t> slots;

  Fixture(const Json& furnace_list, const Json& slot_list) {
    for (const auto& f : furnace_list) {
      Json fields = f;
      // The role only picks the defaults and is erased before the insert, since it is no column of
      // the ledger. "plain", which is also what a missing role means, gets no defaults from here.
      const std::string role = fields.value("role", "plain");
      fields.erase("role");
      if (role == "producer") fields = producer(fields);
      if (role == "consumer") fields = consumer(fields);
      furnaces.push_back(ledger.furnace(fields));
    }
    // Transfers are numbered MAT1, MAT2 and so on within one fixture, so two slots never share an
    // order number, even when they name the same asset.
    int transfer = 0;
    for (const auto& s : slot_list) {
      Json fields = s;
      // at() throws on an index outside the furnace list, so a mistyped case fails instead of
      // writing a slot with a wrong owner.
      const auto owner = furnaces.at(fields["f"].get<std::size_t>());
      fields.erase("f");
      // The asset id is not written on the slot. It goes into a material transfer and the slot
      // keeps only the order number, so the pass has to reach the asset through that link.
      if (fields.contains("asset")) {
        const std::string order_num = "MAT" + std::to_string(++transfer);
        ledger.eco_material(order_num, fields["asset"].get<std::string>());
        fields["eco_material_order_num"] = order_num;
        fields.erase("asset");
      }
      // The second argument runs 1, 2, 3 over the whole fixture, not per furnace, so two slots of
      // one furnace never get the same one.
      slots.push_back(ledger.slot(owner, static_cast<std::int64_t>(slots.size()) + 1, fields));
    }
  }

  // Each slot's marker as "F<furnace index>" or "R<raw id>", null when the slot is free.
  Json markers() {
    Json out = Json::array();
    for (const auto id : slots) {
      const Json marker = ledger.slot_value(id, "purchase_order_id");
      // A null marker becomes an empty string and then takes the last branch with every other text
      // that has neither prefix. A slot bought under "PO1" therefore also comes out as null: null
      // means no reuse, not necessarily a free slot.
      const std::string text = marker.is_string() ? marker.get<std::string>() : std::string();
      if (text.starts_with("FURNACE#")) {
        const auto producer_id = std::stoll(text.substr(8));
        // An id that belongs to no furnace of the fixture leaves the search at the end, and the
        // index is then the number of furnaces: with two furnaces, FURNACE#777 comes out as "F2".
        // The raw table test relies on this.
        const auto at = std::find(furnaces.begin(), furnaces.end(), producer_id);
        out.push_back("F" + std::to_string(at - furnaces.begin()));
      } else if (text.starts_with("RAWECO#")) {
        out.push_back("R" + text.substr(7));
      } else {
        out.push_back(nullptr);
      }
    }
    return out;
  }
};

// The three texts after the label are JSON, parsed when the case runs. expected holds one entry
// per slot, in slot order.
struct ReuseCase {
  const char* label;
  const char* furnaces;
  const char* slots;
  const char* expected;  // markers() after one reuse pass
};

// Wears 0.25 and 0.25000001 count as equal in these phases, which is what makes the second and
// third cases ambiguous. Ambiguity binds nothing rather than picking the closer one, but it stays
// local: in the third case the output with wear 0.5 still enters its slot. Asset ids, when both
// sides have one, decide before wear in either direction. Equal times are settled by row id, so
// the producer must have the smaller one.
const ReuseCase LEDGER_CASES[] = {
    {"unique wear and name", R"j([{"role": "producer", "output_wear": "0.25"}, {"role": "consumer"}])j",
     R"j([{"f": 1, "paint_wear": "0.25", "item_name": "AK-47 | Redline (Field-Tested)"}])j", R"j(["F0"])j"},
    {"one output fits two slots: neither", R"j([{"role": "producer", "output_wear": "0.25"}, {"role": "consumer"}])j",
     R"j([{"f": 1, "paint_wear": "0.25"}, {"f": 1, "paint_wear": "0.25000001"}])j", R"j([null, null])j"},
    {"two outputs fit one slot: nothing, the other still binds alone",
     R"j([{"role": "producer", "output_wear": "0.25"}, {"role": "producer", "output_wear": "0.25000001"},
         {"role": "producer", "output_wear": "0.5"}, {"role": "consumer"}])j",
     R"j([{"f": 3, "paint_wear": "0.25"}, {"f": 3, "paint_wear": "0.5"}])j", R"j([null, "F2"])j"},
    {"equal asset ids bind whatever the wear",
     R"j([{"role": "producer", "result_asset_id": "A1", "output_wear": "0.25"}, {"role": "consumer"}])j",
     R"j([{"f": 1, "asset": "A1", "paint_wear": "0.7"}])j", R"j(["F0"])j"},
    {"different asset ids never bind",
     R"j([{"role": "producer", "result_asset_id": "A1", "output_wear": "0.25"}, {"role": "consumer"}])j",
     R"j([{"f": 1, "asset": "B1", "paint_wear": "0.25"}])j", R"j([null])j"},
    {"placeholder slot binds on wear alone", R"j([{"role": "producer", "output_wear": "0.25"}, {"role": "consumer"}])j",
     R"j([{"f": 1, "paint_wear": "0.25", "item_name": "配方材料 #1"}])j", R"j(["F0"])j"},
    {"nameless output binds on wear alone",
     R"j([{"role": "producer", "output_wear": "0.25", "output_name_d": ""}, {"role": "consumer"}])j",
     R"j([{"f": 1, "paint_wear": "0.25", "item_name": "Glock"}])j", R"j(["F0"])j"},
    {"other skin does not bind", R"j([{"role": "producer", "output_wear": "0.25"}, {"role": "consumer"}])j",
     R"j([{"f": 1, "paint_wear": "0.25", "item_name": "Glock-18 | Fade"}])j", R"j([null])j"},
    {"consumer earlier than producer",
     R"j([{"role": "producer", "output_wear": "0.25", "occurred_at": "2024-03-01 00:00:00"},
         {"role": "consumer", "occurred_at": "2024-02-01 00:00:00", "created_at": "2024-05-01 00:00:00"}])j",
     R"j([{"f": 1, "paint_wear": "0.25"}])j", R"j([null])j"},
    {"same time, producer id smaller",
     R"j([{"role": "producer", "output_wear": "0.25", "occurred_at": "2024-03-01 00:00:00"},
         {"role": "consumer", "occurred_at": "2024-03-01 00:00:00", "created_at": "2024-05-01 00:00:00"}])j",
     R"j([{"f": 1, "paint_wear": "0.25"}])j", R"j(["F0"])j"},
    {"same time, producer id larger",
     R"j([{"role": "consumer", "occurred_at": "2024-03-01 00:00:00", "created_at": "2024-05-01 00:00:00"},
         {"role": "producer", "output_wear": "0.25", "occurred_at": "2024-03-01 00:00:00"}])j",
     R"j([{"f": 0, "paint_wear": "0.25"}])j", R"j([null])j"},
    {"in-progress consumer never receives",
     R"j([{"role": "producer", "output_wear": "0.25"}, {"role": "consumer", "sale_status": "in_progress"}])j",
     R"j([{"f": 1, "paint_wear": "0.25"}])j", R"j([null])j"},
    {"taken slots never receive", R"j([{"role": "producer", "output_wear": "0.25"}, {"role": "consumer"}])j",
     R"j([{"f": 1, "paint_wear": "0.25", "match_status": "matched", "purchase_order_id": "PO1"}])j", R"j([null])j"},
    {"no transfer value: skipped",
     R"j([{"role": "producer", "output_wear": "0.25", "output_value_e": 0}, {"role": "consumer"}])j",
     R"j([{"f": 1, "paint_wear": "0.25"}])j", R"j([null])j"},
    {"output without physical identity never reused",
     R"j([{"role": "producer", "output_wear": ""}, {"role": "consumer"}])j",
     R"j([{"f": 1, "paint_wear": "", "item_name": "AK-47 | Redline"}])j", R"j([null])j"},
    {"a link the user undid is not made again",
     R"j([{"role": "producer", "output_wear": "0.25", "user_locked_fields": "[\"reinvested_to_furnace_id\"]"},
         {"role": "consumer"}])j",
     R"j([{"f": 1, "paint_wear": "0.25"}])j", R"j([null])j"},
    {"historical producer from the workbook",
     R"j([{"role": "producer", "source": "excel", "sale_status": "settled", "output_sold_f": 80, "output_wear": "0.25"},
         {"role": "consumer"}])j",
     R"j([{"f": 1, "paint_wear": "0.25"}])j", R"j(["F0"])j"},
    {"sold output is no producer",
     R"j([{"role": "producer", "sale_status": "settled", "matched_sell_order_id": "S1", "output_wear": "0.25"},
         {"role": "consumer"}])j",
     R"j([{"f": 1, "paint_wear": "0.25"}])j", R"j([null])j"},
};

TEST(OutputReuse, LedgerProducerWorkedExamples) {
  for (const auto& c : LEDGER_CASES) {
    SCOPED_TRACE(c.label);
    // Each case gets a ledger of its own, so an output used up in one case cannot affect the next.
    Fixture fixture(J(c.furnaces), J(c.slots));
    sync_service::_auto_match_reinvested_outputs(fixture.ledger.conn());
    EXPECT_EQ(fixture.markers(), J(c.expected));
  }
}

TEST(OutputReuse, LiveBindingWritesLinksSettlementTagsAndCost) {
  Fixture f(J(R"j([{"role": "producer", "output_wear": "0.25", "output_value_e": 0, "note": "  备注  "},
                   {"role": "consumer", "note": "x"}])j"),
            J(R"j([{"f": 1, "paint_wear": "0.25", "eco_ref_price": 2.675},
                   {"f": 1, "match_status": "matched", "purchase_price_cny": 30.5}])j"));
  auto& l = f.ledger;
  const auto p = f.furnaces[0], c = f.furnaces[1];
  const auto counts = sync_service::_auto_match_reinvested_outputs(l.conn());
  EXPECT_EQ(counts.to_json(), J(R"({"reinvested_count": 1, "materials_reinvested": 1, "costs_filled": 1})"));
  const std::string cs = std::to_string(c), ps = std::to_string(p);
  EXPECT_EQ(l.furnace_value(p, "reinvested_to_furnace_id"), c);
  // Reuse settles the producer much like a sale: the transfer price becomes its sold amount, and
  // matched_sell_order_id names the consumer behind a REINVEST# prefix, which tells it from the id
  // of a real order.
  EXPECT_EQ(l.furnace_value(p, "output_sold_f"), 2.67);
  EXPECT_EQ(l.furnace_value(p, "sale_status"), "settled");
  EXPECT_EQ(l.furnace_value(p, "matched_sell_order_id"), "REINVEST#" + cs);
  // The old note is kept but trimmed, and a single space separates it from the tag. The two tags
  // point at each other, one on each side of the link.
  EXPECT_EQ(l.furnace_value(p, "note"), "备注 [产物回炉→#" + cs + "]");
  EXPECT_EQ(l.furnace_value(c, "note"), "x [回炉材料←#" + ps + "]");
  EXPECT_EQ(l.furnace_value(c, "cost_b"), 33.17);
  const auto slot = f.slots[0];
  EXPECT_EQ(l.slot_value(slot, "source_furnace_id"), p);
  EXPECT_EQ(l.slot_value(slot, "purchase_platform"), "炉产复用");
  EXPECT_EQ(l.slot_value(slot, "purchase_price_cny"), 2.67);
  // This is the producer's time, not the consumer's and not the time of the pass.
  EXPECT_EQ(l.slot_value(slot, "purchase_ordered_at"), "2024-01-01 00:00:00");
  EXPECT_EQ(l.slot_value(slot, "match_source"), "furnace_output_reuse");
  EXPECT_EQ(l.slot_value(slot, "match_status"), "reinvested");
  // The flag says that the price of this slot went into the consumer's cost_b; it stays 0 when the
  // cost is left alone.
  EXPECT_EQ(l.slot_value(slot, "reinvest_cost_added"), 1);
}

// Two separate pairs, furnace 0 into 1 and furnace 2 into 3, put a lock on one side and a workbook
// record on the other, once each way round. Both links are made, but costs_filled is 0 because
// neither consumer lets its cost be rewritten.
TEST(OutputReuse, LocksAndWorkbookRecordsKeepTheirAccounting) {
  Fixture f(J(R"j([{"role": "producer", "output_wear": "0.25", "note": "n",
                    "user_locked_fields": "[\"output_sold_f\", \"note\"]"},
                   {"role": "consumer", "source": "excel", "cost_b": 9.0},
                   {"role": "producer", "source": "excel", "sale_status": "settled", "output_sold_f": 80.0,
                    "output_wear": "0.5"},
                   {"role": "consumer", "cost_b": 7.0, "user_locked_fields": "[\"cost_b\"]"}])j"),
            J(R"j([{"f": 1, "paint_wear": "0.25"}, {"f": 3, "paint_wear": "0.5"}])j"));
  auto& l = f.ledger;
  const auto counts = sync_service::_auto_match_reinvested_outputs(l.conn());
  EXPECT_EQ(counts.to_json(), J(R"({"reinvested_count": 2, "materials_reinvested": 2, "costs_filled": 0})"));
  // Locked sale and note: only the link.
  EXPECT_EQ(l.furnace_value(f.furnaces[0], "reinvested_to_furnace_id"), f.furnaces[1]);
  EXPECT_TRUE(l.furnace_value(f.furnaces[0], "output_sold_f").is_null());
  // sale_status is not locked itself; the lock on output_sold_f holds back the change of status as
  // well.
  EXPECT_EQ(l.furnace_value(f.furnaces[0], "sale_status"), "pending_sale");
  EXPECT_EQ(l.furnace_value(f.furnaces[0], "note"), "n");
  // A workbook producer keeps its sale; consumers from the workbook or with a locked cost keep it.
  EXPECT_EQ(l.furnace_value(f.furnaces[2], "output_sold_f"), 80.0);
  EXPECT_EQ(l.furnace_value(f.furnaces[2], "reinvested_to_furnace_id"), f.furnaces[3]);
  // The REINVEST# marker goes with a settlement written by the pass. The 80.0 was there before, so
  // the link alone shows where this output went.
  EXPECT_TRUE(l.furnace_value(f.furnaces[2], "matched_sell_order_id").is_null());
  EXPECT_EQ(l.furnace_value(f.furnaces[1], "cost_b"), 9.0);
  EXPECT_EQ(l.furnace_value(f.furnaces[3], "cost_b"), 7.0);
  // Both slots are bound, yet neither price was added to a cost, and the flag has to say so.
  EXPECT_EQ(l.slot_value(f.slots[0], "reinvest_cost_added"), 0);
  EXPECT_EQ(l.slot_value(f.slots[1], "reinvest_cost_added"), 0);
}

// Each created_at differs from its occurred_at, so the three times count and put A before B before
// C. B is the consumer of one link and the producer of the next within the same pass.
TEST(OutputReuse, ChainOfThreeFurnacesEndToEnd) {
  // A's output went into B, B's into C, C's is still unsold.
  Fixture f(J(R"j([{"role": "producer", "output_wear": "0.11", "output_name_d": "A skin",
                    "occurred_at": "2024-01-01 00:00:00", "created_at": "2024-06-01 00:00:00"},
                   {"role": "producer", "output_wear": "0.22", "output_name_d": "B skin",
                    "occurred_at": "2024-02-01 00:00:00", "created_at": "2024-06-01 00:00:00"},
                   {"role": "producer", "output_wear": "0.33", "output_name_d": "C skin",
                    "occurred_at": "2024-03-01 00:00:00", "created_at": "2024-06-01 00:00:00"}])j"),
            J(R"j([{"f": 1, "paint_wear": "0.11", "item_name": "A skin", "eco_ref_price": 10},
                   {"f": 2, "paint_wear": "0.22", "item_name": "B skin", "eco_ref_price": 10},
                   {"f": 2, "paint_wear": "0.9", "item_name": "Other", "eco_ref_price": 5}])j"));
  auto& l = f.ledger;
  const auto a = f.furnaces[0], b = f.furnaces[1], c = f.furnaces[2];
  EXPECT_EQ(sync_service::_auto_match_reinvested_outputs(l.conn()).reinvested_count, 2);
  EXPECT_EQ(f.markers(), J(R"(["F0", "F1", null])"));
  EXPECT_EQ(l.furnace_value(a, "reinvested_to_furnace_id"), b);
  EXPECT_EQ(l.furnace_value(b, "reinvested_to_furnace_id"), c);
  EXPECT_TRUE(l.furnace_value(c, "reinvested_to_furnace_id").is_null());
  // The incoming tag comes first because A into B is booked before B into C; the second booking
  // must extend the note written by the first, not the one read at the start.
  EXPECT_EQ(l.furnace_value(b, "note"), "[回炉材料←#" + std::to_string(a) + "] [产物回炉→#" + std::to_string(c) + "]");
  // B hands over its own value of 50.0, which goes before the slot's reference price of 10. The
  // slot that stays free counts with its reference price of 5, so a furnace that is only partly
  // filled still gets a cost of 55.0.
  EXPECT_EQ(l.furnace_value(c, "cost_b"), 55.0);
  EXPECT_EQ(l.furnace_value(c, "sale_status"), "pending_sale");
  // Nothing changes on the next pass, and C's output cannot go back into A or B.
  const std::string before = l.conn()
                                 .query_one("SELECT group_concat(updated_at || note, '|') FROM furnace_records")
                                 ->values()[0]
                                 .get<std::string>();
  EXPECT_EQ(sync_service::_auto_match_reinvested_outputs(l.conn()).reinvested_count, 0);
  // The count alone would miss a note that was tagged a second time; the joined texts of the
  // furnaces show it.
  EXPECT_EQ(l.conn().query_one("SELECT group_concat(updated_at || note, '|') FROM furnace_records")->values()[0],
            before);
}

TEST(OutputReuse, CycleIsRefused) {
  // Two records with unknown times, each fitting a slot of the other: the smaller producer id
  // binds, the other would close a cycle.
  Fixture f(J(R"j([{"role": "producer", "output_wear": "0.11", "output_name_d": "A skin"},
                   {"role": "producer", "output_wear": "0.22", "output_name_d": "B skin"}])j"),
            J(R"j([{"f": 1, "paint_wear": "0.11", "item_name": "A skin"},
                   {"f": 0, "paint_wear": "0.22", "item_name": "B skin"}])j"));
  // Each output fits exactly one slot, so wear and name would let both through. Once A has gone
  // into B, sending B into A would make the chain A, B, A, and only a look at the links already
  // made in this pass can refuse it.
  EXPECT_EQ(sync_service::_auto_match_reinvested_outputs(f.ledger.conn()).reinvested_count, 1);
  EXPECT_EQ(f.markers(), J(R"(["F0", null])"));
  // A refusal must leave the producer untouched too, or it would count as used while no slot holds
  // its output.
  EXPECT_TRUE(f.ledger.furnace_value(f.furnaces[1], "reinvested_to_furnace_id").is_null());
}

TEST(OutputReuse, OutputClaimedOnceIsNeverClaimedAgain) {
  Fixture f(J(R"j([{"role": "producer", "output_wear": "0.25"}, {"role": "consumer"}, {"role": "consumer"}])j"),
            J(R"j([{"f": 1, "paint_wear": "0.25"}])j"));
  auto& l = f.ledger;
  EXPECT_EQ(sync_service::_auto_match_reinvested_outputs(l.conn()).reinvested_count, 1);
  // A later free slot that fits the same output, and the same output named again by another
  // record (its copy from the workbook) through the slot's own item.
  const auto late = l.slot(f.furnaces[2], 1, {{"paint_wear", "0.25"}});
  l.furnace(producer({{"source", "excel"}, {"sale_status", "settled"}, {"output_wear", "0.25"}}));
  // The first producer already has its link, so only its copy could still fit the late slot. What
  // speaks against the copy is the slot that already holds an item with wear 0.25.
  EXPECT_EQ(sync_service::_auto_match_reinvested_outputs(l.conn()).reinvested_count, 0);
  // A free slot reads back as an empty string here, not as null.
  EXPECT_EQ(l.slot_value(late, "purchase_order_id"), "");
}

// Phase 3: raw ECO furnaces as producers.
struct RawCase {
  const char* label;
  const char* raw;       // list of raw_eco_furnaces rows
  const char* furnaces;  // as in LEDGER_CASES
  const char* slots;
  const char* expected;
};

// Rank 0 is an equal asset id, whatever the wears. Rank 1 is an equal wear with a skin name that
// agrees, is missing or is a placeholder. The wear test is tighter than in the ledger phases:
// 5e-10 apart still passes, 2e-09 does not. Different known asset ids do not rule a pair out here,
// so A1 and B1 can still meet at rank 1. The lower rank wins, and a tie at the best rank, for a
// slot or for a producer, binds nothing.
const RawCase RAW_CASES[] = {
    {"same asset: rank 0 whatever the wear",
     R"j([{"furnace_id": "R1", "result_asset_id": "A1", "output_wear": "0.3", "output_ref_price": 12.345}])j",
     R"j([{"role": "consumer"}])j", R"j([{"f": 0, "asset": "A1", "paint_wear": "0.7"}])j", R"j(["RR1"])j"},
    {"other known asset, exact wear, same skin: rank 1",
     R"j([{"furnace_id": "R1", "result_asset_id": "A1", "output_wear": "0.3", "output_name": "AK-47 | Redline",
          "output_ref_price": 5}])j",
     R"j([{"role": "consumer"}])j",
     R"j([{"f": 0, "asset": "B1", "paint_wear": "0.3000000005", "item_name": "AK-47 | Redline (FT)"}])j",
     R"j(["RR1"])j"},
    {"wears 2e-09 apart: no rank",
     R"j([{"furnace_id": "R1", "output_wear": "0.3", "output_name": "AK", "output_ref_price": 5}])j",
     R"j([{"role": "consumer"}])j", R"j([{"f": 0, "paint_wear": "0.300000002", "item_name": "AK"}])j", R"j([null])j"},
    {"placeholder slot name and exact wear: rank 1",
     R"j([{"furnace_id": "R1", "output_wear": "0.3", "output_name": "AK", "output_ref_price": 5}])j",
     R"j([{"role": "consumer"}])j", R"j([{"f": 0, "paint_wear": "0.3", "item_name": "配方材料 #2"}])j", R"j(["RR1"])j"},
    {"rank 0 beats two rank-1 candidates",
     R"j([{"furnace_id": "R1", "result_asset_id": "A1", "output_wear": "0.9", "output_ref_price": 5},
         {"furnace_id": "R2", "output_wear": "0.3", "output_ref_price": 5},
         {"furnace_id": "R3", "output_wear": "0.3", "output_ref_price": 5}])j",
     R"j([{"role": "consumer"}])j", R"j([{"f": 0, "asset": "A1", "paint_wear": "0.3"}])j", R"j(["RR1"])j"},
    {"two rank-1 producers: the slot stays, and both stay unbound elsewhere",
     R"j([{"furnace_id": "R2", "output_wear": "0.3", "output_ref_price": 5},
         {"furnace_id": "R3", "output_wear": "0.3", "output_ref_price": 5}])j",
     R"j([{"role": "consumer"}])j", R"j([{"f": 0, "paint_wear": "0.3"}, {"f": 0, "asset": "X", "paint_wear": "0.5"}])j",
     R"j([null, null])j"},
    {"one producer best for two slots: neither",
     R"j([{"furnace_id": "R1", "output_wear": "0.3", "output_ref_price": 5}])j", R"j([{"role": "consumer"}])j",
     R"j([{"f": 0, "paint_wear": "0.3"}, {"f": 0, "paint_wear": "0.3000000001"}])j", R"j([null, null])j"},
    {"producer completed after the consumer's trusted time",
     R"j([{"furnace_id": "R1", "output_wear": "0.3", "output_ref_price": 5,
          "raw_json": "{\"ReplaceTime\": \"2024-03-01 00:00:00\"}"}])j",
     R"j([{"role": "consumer", "occurred_at": "2024-02-01 00:00:00", "created_at": "2024-06-01 00:00:00"}])j",
     R"j([{"f": 0, "paint_wear": "0.3"}])j", R"j([null])j"},
    {"equal times pass",
     R"j([{"furnace_id": "R1", "output_wear": "0.3", "output_ref_price": 5,
          "raw_json": "{\"ReplaceTime\": \"\", \"replaceTime\": \"2024-02-01 00:00:00\"}"}])j",
     R"j([{"role": "consumer", "occurred_at": "2024-02-01 00:00:00", "created_at": "2024-06-01 00:00:00"}])j",
     R"j([{"f": 0, "paint_wear": "0.3"}])j", R"j(["RR1"])j"},
    {"a raw furnace never feeds its own record",
     R"j([{"furnace_id": "R1", "output_wear": "0.3", "output_ref_price": 5}])j",
     R"j([{"role": "consumer", "eco_furnace_id": "R1", "source": "excel"}])j", R"j([{"f": 0, "paint_wear": "0.3"}])j",
     R"j([null])j"},
    {"no reference price: nothing written", R"j([{"furnace_id": "R1", "output_wear": "0.3", "output_ref_price": 0}])j",
     R"j([{"role": "consumer"}])j", R"j([{"f": 0, "paint_wear": "0.3"}])j", R"j([null])j"},
    {"unfinished raw furnace is no producer",
     R"j([{"furnace_id": "R1", "furnace_state": "进行中", "output_wear": "0.3", "output_ref_price": 5}])j",
     R"j([{"role": "consumer"}])j", R"j([{"f": 0, "paint_wear": "0.3"}])j", R"j([null])j"},
    {"a raw furnace a live record represents is left to that record",
     R"j([{"furnace_id": "R1", "output_wear": "0.3", "output_ref_price": 5}])j",
     R"j([{"role": "consumer"}, {"role": "plain", "eco_furnace_id": "R1", "source": "eco_sync",
          "sale_status": "settled", "matched_sell_order_id": "S9"}])j",
     R"j([{"f": 0, "paint_wear": "0.3"}])j", R"j([null])j"},
    {"an unsold workbook overlay leaves its raw furnace a producer",
     R"j([{"furnace_id": "R1", "output_wear": "0.3", "output_ref_price": 5}])j",
     R"j([{"role": "consumer"}, {"role": "plain", "eco_furnace_id": "R1", "source": "excel",
          "sale_status": "pending_sale"}])j",
     R"j([{"f": 0, "paint_wear": "0.3"}])j", R"j(["RR1"])j"},
    {"an overlay whose link the user undid keeps its raw furnace out",
     R"j([{"furnace_id": "R1", "output_wear": "0.3", "output_ref_price": 5}])j",
     R"j([{"role": "consumer"}, {"role": "plain", "eco_furnace_id": "R1", "source": "excel",
          "sale_status": "pending_sale", "user_locked_fields": "[\"reinvested_to_furnace_id\"]"}])j",
     R"j([{"f": 0, "paint_wear": "0.3"}])j", R"j([null])j"},
    {"an output already in a reinvested slot is never booked",
     R"j([{"furnace_id": "R1", "result_asset_id": "A1", "output_wear": "0.3", "output_ref_price": 5}])j",
     R"j([{"role": "consumer"}, {"role": "consumer"}])j",
     R"j([{"f": 1, "asset": "A1", "match_status": "reinvested", "match_source": "manual_reinvest",
          "purchase_order_id": "FURNACE#777"},
         {"f": 0, "paint_wear": "0.3"}])j",
     R"j([null, null])j"},
};

TEST(RawEcoReuse, WorkedExamples) {
  for (const auto& c : RAW_CASES) {
    SCOPED_TRACE(c.label);
    Fixture fixture(J(c.furnaces), J(c.slots));
    // Raw furnaces have no index in the fixture, which is why their markers carry the raw id
    // itself.
    for (const auto& raw : J(c.raw)) fixture.ledger.raw_furnace(raw);
    // The whole pass runs, ledger phases included, so the expected markers hold for the phases
    // together and not for the raw one alone.
    sync_service::_auto_match_reinvested_outputs(fixture.ledger.conn());
    Json markers = fixture.markers();
    // Slots written as already reinvested by the case show their own marker; compare only the rest.
    for (std::size_t i = 0; i < markers.size(); ++i) {
      // Only a link to an id outside the fixture gives an index equal to the number of furnaces.
      // In the last case two furnaces and FURNACE#777 give "F2", which is cleared; a binding to a
      // furnace of the fixture has a smaller index and still fails the comparison.
      if (markers[i].is_string() && markers[i].get<std::string>() == "F" + std::to_string(fixture.furnaces.size())) {
        markers[i] = nullptr;
      }
    }
    EXPECT_EQ(markers, J(c.expected));
  }
}

// R1 goes by wear into a live consumer, whose cost is filled. R2 goes by asset id into a workbook
// consumer, whose cost of 3 stays. That makes two bookings but one filled cost.
TEST(RawEcoReuse, BookingValuesCostAndNoSecondBooking) {
  Fixture f(J(R"j([{"role": "consumer", "note": "keep"}, {"role": "consumer", "source": "excel", "cost_b": 3}])j"),
            J(R"j([{"f": 0, "paint_wear": "0.3", "eco_ref_price": 1},
                   {"f": 0, "match_status": "matched", "purchase_price_cny": 10},
                   {"f": 1, "asset": "A2", "paint_wear": "0.8"}])j"));
  auto& l = f.ledger;
  l.raw_furnace({{"furnace_id", "R1"}, {"output_wear", "0.3"}, {"output_ref_price", 12.345}});
  // R2 has no wear at all, and its slot has 0.8: an equal asset id is enough.
  l.raw_furnace({{"furnace_id", "R2"}, {"result_asset_id", "A2"}, {"output_ref_price", 4}});
  const auto counts = sync_service::_auto_match_raw_eco_outputs(l.conn());
  EXPECT_EQ(counts.to_json(), J(R"({"reinvested_count": 2, "costs_filled": 1})"));
  const auto slot = f.slots[0];
  EXPECT_EQ(l.slot_value(slot, "purchase_order_id"), "RAWECO#R1");
  EXPECT_EQ(l.slot_value(slot, "purchase_platform"), "ECO产物回炉");
  // The price is the raw furnace's reference price, not the slot's own 1. The double for 12.345
  // lies just above the half, so it rounds up, where 2.675 in the ledger test goes down.
  EXPECT_EQ(l.slot_value(slot, "purchase_price_cny"), 12.35);
  EXPECT_EQ(l.slot_value(slot, "match_source"), "raw_eco_output_reuse");
  EXPECT_EQ(l.slot_value(slot, "match_status"), "reinvested");
  // No ledger furnace stands behind a raw output, so purchase_order_id is the field that names the
  // source.
  EXPECT_TRUE(l.slot_value(slot, "source_furnace_id").is_null());
  EXPECT_EQ(l.slot_value(slot, "reinvest_cost_added"), 1);
  // 12.35 for the booked slot plus 10 for the one already matched.
  EXPECT_EQ(l.furnace_value(f.furnaces[0], "cost_b"), 22.35);
  // The raw phase adds no tag to the consumer's note, unlike the ledger phases.
  EXPECT_EQ(l.furnace_value(f.furnaces[0], "note"), "keep");
  EXPECT_EQ(l.slot_value(f.slots[2], "reinvest_cost_added"), 0);
  EXPECT_EQ(l.furnace_value(f.furnaces[1], "cost_b"), 3.0);

  // A new free slot that fits R1 again: R1 is consumed and stays where it is.
  const auto late = l.slot(f.furnaces[1], 9, {{"paint_wear", "0.3"}});
  EXPECT_EQ(sync_service::_auto_match_reinvested_outputs(l.conn()).reinvested_count, 0);
  EXPECT_EQ(l.slot_value(late, "purchase_order_id"), "");
  // Nor can a workbook overlay of R1 be booked through phases 1 and 2.
  l.furnace(
      producer({{"source", "excel"}, {"sale_status", "settled"}, {"eco_furnace_id", "R1"}, {"output_wear", "0.3"}}));
  // The late slot is still free with wear 0.3, so the overlay does have a slot to fit; RAWECO#R1
  // on the first slot shows that its output is spent.
  EXPECT_EQ(sync_service::_auto_match_reinvested_outputs(l.conn()).reinvested_count, 0);
}

// One consumer takes an output in every phase, two in the first: each cost counts every slot
// booked before it, whichever phase booked it, and the last one stays.
TEST(RawEcoReuse, OneConsumerFedByEveryPhase) {
  // The first two producers are pending sales and go in phase 1; the third is already settled and
  // waits for phase 2. Wear 0.75 fits none of them, so the fourth slot is left for the raw furnace
  // added below.
  Fixture f(J(R"j([{"role": "producer", "output_wear": "0.25", "output_value_e": 50},
                   {"role": "producer", "output_wear": "0.5", "output_value_e": 40},
                   {"role": "producer", "sale_status": "settled", "output_wear": "0.6", "output_value_e": 20},
                   {"role": "consumer"}])j"),
            J(R"j([{"f": 3, "paint_wear": "0.25", "eco_ref_price": 2},
                   {"f": 3, "paint_wear": "0.5", "eco_ref_price": 3},
                   {"f": 3, "paint_wear": "0.6", "eco_ref_price": 4},
                   {"f": 3, "paint_wear": "0.75", "eco_ref_price": 5},
                   {"f": 3, "match_status": "matched", "purchase_price_cny": 30.5}])j"));
  auto& l = f.ledger;
  l.raw_furnace({{"furnace_id", "R1"}, {"output_wear", "0.75"}, {"output_ref_price", 8}});
  const auto c = f.furnaces[3];
  // costs_filled counts rewrites of a cost, not consumers: the one consumer here is counted three
  // times, once for each output it takes.
  EXPECT_EQ(sync_service::_auto_match_furnace_output_reuse(l.conn()).to_json(),
            J(R"({"reinvested_count": 3, "materials_reinvested": 3, "costs_filled": 3})"));
  // The 5 is the reference price of the fourth slot, which is still free. The reference prices 2,
  // 3 and 4 no longer count once their slots hold an output.
  EXPECT_EQ(l.furnace_value(c, "cost_b"), 145.5);  // 50 + 40 + 20 + 5 + 30.5
  EXPECT_EQ(sync_service::_auto_match_raw_eco_outputs(l.conn()).to_json(),
            J(R"({"reinvested_count": 1, "costs_filled": 1})"));
  // The cost is worked out anew from all the slots, so the 8 of the raw furnace takes the place of
  // the 5: 145.5 - 5 + 8. Adding to the old cost would count that slot twice and give 153.5.
  EXPECT_EQ(l.furnace_value(c, "cost_b"), 148.5);
  EXPECT_EQ(f.markers(), J(R"j(["F0", "F1", "F2", "RR1", null])j"));
}

TEST(RawEcoReuse, RankAndOutputTime) {
  struct Row {
    const char* raw;
    const char* slot;
    // The rank, or null for none. The slot's asset id is a plain field in these rows, with no
    // transfer behind it. In the last row both wears are 0 and the names agree, yet there is no
    // rank: a wear of 0 is not taken as a known wear.
    Json expected;
  } rows[] = {
      {R"j({"result_asset_id": "A", "output_wear": "0.1"})j", R"j({"slot_asset_id": "A", "paint_wear": "0.9"})j", 0},
      {R"j({"result_asset_id": "A", "output_wear": "0.1", "output_name": ""})j",
       R"j({"slot_asset_id": "B", "paint_wear": "0.1", "item_name": "x"})j", 1},
      {R"j({"output_wear": "0.1", "output_name": "AK"})j", R"j({"paint_wear": "0.1", "item_name": "M4"})j", nullptr},
      {R"j({"output_wear": "0.1", "output_name": "AK"})j", R"j({"paint_wear": "0.1", "item_name": ""})j", 1},
      {R"j({"output_wear": "0", "output_name": "AK"})j", R"j({"paint_wear": "0", "item_name": "AK"})j", nullptr},
  };
  for (const auto& row : rows) {
    const auto rank = sync_service::_raw_eco_reuse_rank(J(row.raw), J(row.slot));
    // The condition asks whether a rank is present, not whether it is nonzero, so rank 0 stays
    // distinct from no rank.
    EXPECT_EQ(rank ? Json(*rank) : Json(), row.expected) << row.raw << " / " << row.slot;
  }
  const auto time = [](const char* raw_json) { return sync_service::_raw_eco_output_time({{"raw_json", raw_json}}); };
  // The raw time must equal what _furnace_sell_time gives for the same text, because the times of
  // raw producers and ledger consumers are compared with each other.
  EXPECT_EQ(time(R"({"ReplaceTime": "2024-03-01 10:00:00"})"),
            sync_service::_furnace_sell_time("2024-03-01 10:00:00", ""));
  // Broken JSON, a value that is not an object, an empty text and a text that is no date each give
  // no time rather than an exception.
  EXPECT_FALSE(time("not json"));
  EXPECT_FALSE(time("[]"));
  EXPECT_FALSE(time(""));
  EXPECT_FALSE(time(R"({"ReplaceTime": "yesterday"})"));
  // A 0 counts as absent, as the empty string does in the table above, so the second spelling of
  // the key is read. A "T" between date and time is accepted.
  EXPECT_TRUE(time(R"({"ReplaceTime": 0, "replaceTime": "2024-03-01T10:00:00"})"));
}

}  // namespace

namespace {

TEST(ReusePasses, RunInsideTheCallersTransactionWithoutCommitting) {
  reuse_test::Ledger ledger;
  const auto p = ledger.furnace({{"sale_status", "pending_sale"}, {"output_wear", "0.25"}, {"output_value_e", 5.0}});
  const auto c = ledger.furnace({{"sale_status", "pending_sale"}});
  const auto slot = ledger.slot(c, 1, {{"paint_wear", "0.25"}});
  // The order's wear of 0.7 is not the output's 0.25 and it names no asset, so the sell pass has a
  // row to look at but leaves the furnace free for the reuse pass.
  ledger.sell_order({{"order_id", "S1"}, {"float_value", 0.7}});
  {
    common::ImmediateTransaction transaction(ledger.conn());
    EXPECT_EQ(sync_service::_auto_match_sell_orders(ledger.conn()), 0);
    // One real link has to be made here, or the rows read after the scope would look the same
    // whether or not the rollback took place.
    EXPECT_EQ(sync_service::_auto_match_reinvested_outputs(ledger.conn()).reinvested_count, 1);
    // Still open after both passes, so neither of them ended the transaction of its caller.
    EXPECT_TRUE(ledger.conn().in_transaction());
    // The scope ends without a commit: everything the passes wrote goes.
  }
  EXPECT_TRUE(ledger.furnace_value(p, "reinvested_to_furnace_id").is_null());
  EXPECT_EQ(ledger.slot_value(slot, "purchase_order_id"), "");
}

}  // namespace

// The reuse pass reads its free and reused slots through the open-slot index, never by stepping
// over every slot of the ledger (a query that stops matching the index's condition would).
TEST(OutputReuse, FreeAndReusedSlotsAreReadThroughTheirIndex) {
  // An empty ledger is enough, because EXPLAIN QUERY PLAN describes how a statement would be run
  // without running it.
  reuse_test::Ledger ledger;
  std::string plan;
  for (const auto& row : ledger.conn().execute("EXPLAIN QUERY PLAN " + sync_service::reuse_detail::open_slots_sql(),
                                               {"raw_eco_output_reuse"})) {
    // Each step ends with a line break, which the second check below depends on.
    plan += row["detail"].get<std::string>() + "\n";
  }
  // SQLite uses an index with a condition only if the query's own condition implies it, so the two
  // have to be changed together.
  EXPECT_NE(plan.find("USING INDEX idx_furnace_mat_open"), std::string::npos) << plan;
  // A walk over the whole table is reported as "SCAN m" with nothing after it. The line break in
  // the pattern keeps a scan that goes through an index from being taken for one.
  EXPECT_EQ(plan.find("SCAN m\n"), std::string::npos) << plan;
}
