// Manual reconciliation on small real ledgers: binding, undoing and binding again, deleting records
// others reuse; after every step no reference outlives what it names.
#include <gtest/gtest.h>

#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/transaction.h"
#include "ledger_backend/sync_service/reconcile/reconcile.h"
#include "ledger_backend/sync_service/reuse/reuse.h"
#include "reconcile_consistency.h"
#include "reuse_test_ledger.h"

namespace {

using common::Json;
using reconcile_test::ledger_faults;
using reuse_test::NOW;

// Fixture for calls that write to the ledger. Tests act through the reconcile functions, read rows
// back with record() and slot(), and finish a step with expect_consistent(), so that a wrong value
// and a dangling reference are caught separately.
class ManualLedger : public ::testing::Test {
 protected:
  ManualLedger() {
    ctx.conn = &ledger.conn();
    ctx.now = [] { return std::string(NOW); };
  }

  void expect_consistent(const std::string& step) {
    const auto faults = ledger_faults(ledger.conn());
    EXPECT_TRUE(faults.empty()) << step << ": " << (faults.empty() ? "" : faults.front());
  }
  // Expects the row to exist, as the query result is dereferenced unchecked. slot() returns null
  // instead for a row that is gone.
  Json record(std::int64_t id) { return ledger.conn().query_one("SELECT * FROM furnace_records WHERE id = ?", {id})->to_object(); }
  Json slot(std::int64_t id) {
    auto row = ledger.conn().query_one("SELECT * FROM furnace_materials WHERE id = ?", {id});
    return row ? row->to_object() : Json(nullptr);
  }
  // The cascade is run inside a transaction opened here, whereas the bind and unbind calls in
  // these tests are made directly. The result is false when there was no such record.
  bool delete_record(std::int64_t id) {
    return common::with_immediate_transaction(ledger.conn(), [&] { return sync_service::delete_record_cascade(ctx, id); });
  }
  // Catches ValueError alone, so a different exception still fails the test. The fallback text
  // matches no expected message, which makes a call that wrongly succeeds visible.
  std::string refusal(const std::function<void()>& call) {
    try {
      call();
    } catch (const common::ValueError& error) {
      return error.what();
    }
    return "<no refusal>";
  }

  // A producer whose output (asset A1) went into consumer B's first slot, and B's second slot
  // bought on BUFF.
  void producer_and_consumer() {
    // On a fresh ledger this row gets id 1 and the consumer id 2. The tests rely on that in
    // literals such as REINVEST#2 and in the note tags, so other records must be created after
    // these two.
    producer = ledger.furnace({{"source", "eco_sync"}, {"sale_status", "pending_sale"}, {"result_asset_id", "A1"},
                               {"output_name_d", "AK-47 | 红线 (久经沙场)"}, {"output_value_e", 100.0},
                               {"occurred_at", "2024-05-01 10:00:00"}, {"created_at", "2024-05-02 09:00:00"},
                               {"note", "first"}});
    // The cost is the sum of the two slots: 95 reference price for the first and 50 paid for the
    // second.
    consumer = ledger.furnace({{"source", "eco_sync"}, {"sale_status", "pending_sale"}, {"cost_b", 145.0},
                               {"occurred_at", "2024-05-03 10:00:00"}, {"created_at", "2024-05-04 09:00:00"}});
    // Ties material order M1 to asset A1, the producer's result asset, so slot 1 can be recognised
    // as holding that output.
    ledger.eco_material("M1", "A1");
    real_slot = ledger.slot(consumer, 1,
                            {{"eco_material_order_num", "M1"}, {"item_name", "AK-47 | 红线 (久经沙场)"},
                             {"eco_ref_price", 95.0}, {"match_source", "eco_material"}, {"match_status", "unmatched"}});
    ledger.slot(consumer, 2,
                {{"item_name", "M4A4 | 龙王"}, {"purchase_order_id", "P1"}, {"purchase_platform", "BUFF"},
                 {"purchase_price_cny", 50.0}, {"match_status", "matched"}, {"match_source", "wear_1to1"}});
  }

  reuse_test::Ledger ledger;
  sync_service::SyncContext ctx;
  // The ids stay 0 until producer_and_consumer() has run. Tests that skip it create records of
  // their own.
  std::int64_t producer = 0, consumer = 0, real_slot = 0;
};

TEST_F(ManualLedger, BindUnbindAndBindAgainKeepTheLedgerWhole) {
  producer_and_consumer();
  // No slot is named here, yet slot 1 is chosen: it stands for the same asset, while slot 2
  // already has a purchase.
  Json bound = sync_service::bind_reinvest_output(ctx, producer, consumer, 100.0, nullptr, true);
  EXPECT_EQ(bound["slot_index"], 1);
  EXPECT_EQ(bound["material_id"], real_slot);
  // Added up from the slots: 100 for the output, which replaces the 95 reference price, plus 50
  // for slot 2. Adding 100 to the old 145 would count the item twice.
  EXPECT_EQ(record(consumer)["cost_b"], 150.0);
  EXPECT_EQ(record(consumer)["user_locked_fields"], R"(["cost_b"])");
  EXPECT_EQ(record(consumer)["note"], "[回炉材料←#1]");
  EXPECT_EQ(record(producer)["matched_sell_order_id"], "REINVEST#2");
  EXPECT_EQ(record(producer)["note"], "first [产物回炉→#2]");
  expect_consistent("bind");

  // Booking again at another value moves the cost by the difference only.
  sync_service::bind_reinvest_output(ctx, producer, consumer, 120.0, nullptr, false);
  // 150 - 100 + 120 = 170. The last argument was false, but the slot had its value counted in the
  // first booking, so the difference is still carried over.
  EXPECT_EQ(record(consumer)["cost_b"], 170.0);
  // The flag survives a rebooking that did not ask for the cost. It marks that the value is part
  // of cost_b and has to come out again on undo.
  EXPECT_EQ(slot(real_slot)["reinvest_cost_added"], 1);
  EXPECT_EQ(record(producer)["output_sold_f"], 120.0);
  expect_consistent("rebind");

  Json undone = sync_service::unbind_reinvest_output(ctx, producer);
  // Counts the slot that was released. Its row is not deleted, as it came from a real material;
  // the checks below find it unmatched with its reference price intact.
  EXPECT_EQ(undone["removed_slots"], 1);
  EXPECT_EQ(undone["target_furnace_id"], consumer);
  const Json source = record(producer);
  EXPECT_EQ(source["sale_status"], "pending_sale");
  EXPECT_TRUE(source["output_sold_f"].is_null());
  // The lock on the sold value goes and a lock on the link takes its place. This is how the ledger
  // remembers that the user undid the link.
  EXPECT_EQ(source["user_locked_fields"], R"(["reinvested_to_furnace_id"])");
  EXPECT_EQ(source["note"], "first");
  // Back to 95 + 50, with the reference price standing in for the output again.
  EXPECT_EQ(record(consumer)["cost_b"], 145.0);
  // The cost lock came from the binding, so it leaves with it.
  EXPECT_EQ(record(consumer)["user_locked_fields"], "[]");
  EXPECT_EQ(record(consumer)["note"], "");
  EXPECT_EQ(slot(real_slot)["match_status"], "unmatched");
  EXPECT_EQ(slot(real_slot)["eco_ref_price"], 95.0);
  expect_consistent("unbind");

  // The automatic reuse would make the same link again; the undo is kept.
  common::with_immediate_transaction(ledger.conn(), [&] { sync_service::_auto_match_reinvested_outputs(ledger.conn()); });
  EXPECT_TRUE(record(producer)["reinvested_to_furnace_id"].is_null());
  EXPECT_EQ(slot(real_slot)["match_status"], "unmatched");

  // An explicit binding is allowed where the automatic one is held back. The null value falls back
  // to output_value_e, which is 100, and slot 1 is named directly.
  sync_service::bind_reinvest_output(ctx, producer, consumer, nullptr, 1, true);
  // The lock on the link is dropped again, since the user has now chosen to have one.
  EXPECT_EQ(record(producer)["user_locked_fields"], R"(["output_sold_f"])");
  EXPECT_EQ(record(consumer)["cost_b"], 150.0);
  expect_consistent("bind again");
}

TEST_F(ManualLedger, ARebookedSyntheticSlotCostsTheNewValueOnce) {
  producer_and_consumer();
  // This furnace has no slots, so the binding must create one, and cost_b is moved by the value
  // instead of being summed from slots.
  const std::int64_t bare = ledger.furnace({{"cost_b", 10.0}, {"occurred_at", "2024-05-05 10:00:00"}});
  sync_service::bind_reinvest_output(ctx, producer, bare, 100.0, nullptr, true);
  EXPECT_EQ(record(bare)["cost_b"], 110.0);
  // The cost lock of the first booking holds; the second still replaces the value it added.
  sync_service::bind_reinvest_output(ctx, producer, bare, 120.0, nullptr, true);
  // 110 - 100 + 120 = 130. Adding without taking the first value out would give 230.
  EXPECT_EQ(record(bare)["cost_b"], 130.0);
  sync_service::unbind_reinvest_output(ctx, producer);
  // Undo subtracts the value last booked, 130 - 120, and so returns to the cost before the first
  // booking.
  EXPECT_EQ(record(bare)["cost_b"], 10.0);
  // A slot created by the binding is deleted on undo, unlike a real one, which is reset.
  EXPECT_EQ(ledger.conn().query_one("SELECT COUNT(*) FROM furnace_materials WHERE furnace_record_id = ?", {bare})
                .value()[0],
            0);
  expect_consistent("unbind synthetic");
}

TEST_F(ManualLedger, DeletingAReusedProducerFreesTheConsumer) {
  producer_and_consumer();
  sync_service::bind_reinvest_output(ctx, producer, consumer, 100.0, nullptr, true);
  // A claim held by the producer itself. If the deletion left it behind, expect_consistent would
  // report a claim of a missing record.
  ledger.insert("purchase_order_claims",
                {{"platform", "BUFF"}, {"order_id", "P7"}, {"furnace_record_id", producer}, {"created_at", NOW}});
  delete_record(producer);
  EXPECT_FALSE(ledger.conn().query_one("SELECT 1 FROM furnace_records WHERE id = ?", {producer}));
  // Deleting the producer has the same effect on the consumer as an unbind: the slot counts 95
  // again, next to the 50 of slot 2.
  EXPECT_EQ(record(consumer)["cost_b"], 145.0);
  EXPECT_EQ(slot(real_slot)["match_status"], "unmatched");
  EXPECT_TRUE(slot(real_slot)["source_furnace_id"].is_null());
  EXPECT_EQ(record(consumer)["note"], "");
  expect_consistent("delete producer");
}

TEST_F(ManualLedger, DeletingAConsumerReturnsItsProducersInIdOrder) {
  producer_and_consumer();
  // By the time this output is bound, slot 1 holds the first producer's output and slot 2 a
  // purchase, so neither can take it.
  const std::int64_t second = ledger.furnace({{"sale_status", "pending_sale"}, {"output_value_e", 30.0},
                                              {"output_wear", "0.25"}, {"matched_sell_order_id", nullptr}});
  sync_service::bind_reinvest_output(ctx, producer, consumer, 100.0, nullptr, true);
  sync_service::bind_reinvest_output(ctx, second, consumer, 30.0, nullptr, true);
  delete_record(consumer);
  for (std::int64_t id : {producer, second}) {
    EXPECT_EQ(record(id)["sale_status"], "pending_sale") << id;
    EXPECT_TRUE(record(id)["reinvested_to_furnace_id"].is_null()) << id;
    EXPECT_TRUE(record(id)["matched_sell_order_id"].is_null()) << id;
  }
  // Slots go with the furnace that owns them, including the real ones that an unbind would have
  // kept.
  EXPECT_EQ(ledger.conn().query_one("SELECT COUNT(*) FROM furnace_materials").value()[0], 0);
  expect_consistent("delete consumer");
  // Deleting a record that is already gone reports false and does not throw.
  EXPECT_FALSE(delete_record(consumer));
}

TEST_F(ManualLedger, DeletionResetsSlotsThatStillNameTheRecord) {
  // An automatic link whose producer row lost its side: only the consumer's slot names it.
  const std::int64_t gone = ledger.furnace({{"output_value_e", 30.0}});
  // The cost is 30 for the reused output plus 50 for slot 2. The tag names #1 because the record
  // to be deleted is the first in this ledger.
  const std::int64_t consumer_id = ledger.furnace({{"cost_b", 80.0}, {"note", "x [回炉材料←#1]"}});
  // The producer has no link back, so a deletion that followed the producer's own fields would
  // miss this slot. It has to be found by searching the slots.
  const std::int64_t stale = ledger.slot(consumer_id, 1,
                                         {{"source_furnace_id", gone}, {"purchase_order_id", "FURNACE#1"},
                                          {"purchase_price_cny", 30.0}, {"eco_ref_price", 25.0},
                                          {"match_status", "reinvested"}, {"match_source", "furnace_output_reuse"},
                                          {"reinvest_cost_added", 1}});
  ledger.slot(consumer_id, 2, {{"purchase_price_cny", 50.0}, {"match_status", "matched"}, {"purchase_order_id", "P2"}});
  delete_record(gone);
  EXPECT_EQ(slot(stale)["match_status"], "unmatched");
  // The marker is cleared to an empty string, not to null.
  EXPECT_EQ(slot(stale)["purchase_order_id"], "");
  // The slot falls back from 30 to its reference price of 25, so the cost becomes 25 + 50.
  EXPECT_EQ(record(consumer_id)["cost_b"], 75.0);
  EXPECT_EQ(record(consumer_id)["note"], "x");
  expect_consistent("delete stale producer");
}

TEST_F(ManualLedger, DeletionReadsSlotMarkersAsEveryMarkerReaderDoes) {
  // Slots tied to the record by their marker alone: the forms a marker reading accepts are reset,
  // a marker naming another record and a text that is no marker are left as they are.
  const std::int64_t gone = ledger.furnace({{"output_value_e", 30.0}});
  const std::int64_t consumer_id = ledger.furnace({{"cost_b", 80.0}});
  const std::string id = std::to_string(gone);
  // With id 1 the accepted forms differ in letter case, a leading zero (Furnace#01) or spaces
  // around the number. FURNACE#19 starts with the same characters but names record 19, so
  // comparing prefixes would reset too much. A space before the word makes the text no marker.
  const struct {
    std::string marker;
    bool reset;
  } cases[] = {{"FURNACE#" + id, true},       {"furnace#" + id, true},      {"Furnace#0" + id, true},
               {"FURNACE# " + id + " ", true}, {"FURNACE#" + id + "9", false}, {" FURNACE#" + id, false}};
  std::vector<std::int64_t> slots;
  for (const auto& c : cases) {
    // Slot numbers follow the list, starting at 1, so that the six slots of the one consumer stay
    // distinct.
    slots.push_back(ledger.slot(consumer_id, static_cast<std::int64_t>(slots.size()) + 1,
                                {{"purchase_order_id", c.marker}, {"purchase_price_cny", 10.0},
                                 {"match_status", "reinvested"}, {"match_source", "furnace_output_reuse"}}));
  }
  // No consistency check follows, because the slot left with FURNACE#19 has no producer and would
  // rightly be listed as a fault.
  delete_record(gone);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    EXPECT_EQ(slot(slots[i])["match_status"], cases[i].reset ? "unmatched" : "reinvested") << cases[i].marker;
  }
}

TEST_F(ManualLedger, DeletionReleasesSellOrdersAndClaims) {
  const std::int64_t sold = ledger.furnace({{"sale_status", "pending_sale"}, {"output_name_d", "AWP | 二西莫夫"}});
  ledger.sell_order({{"order_id", "S9"}, {"item_name", "AWP | 二西莫夫"}, {"gross_price", 88.0}});
  ledger.insert("raw_purchase_orders", {{"platform", "BUFF"}, {"order_id", "P9"}, {"price", 40.0}, {"status", "success"}});
  // The furnace gets both kinds of binding, as each is recorded elsewhere: the sell order carries
  // the furnace id in its own row, the purchase in a separate claim row.
  sync_service::bind_sell_order(ctx, sold, "S9");
  sync_service::bind_purchase_orders(ctx, sold, Json::array({"P9"}));
  expect_consistent("bound");
  delete_record(sold);
  EXPECT_TRUE(ledger.value("raw_sell_orders", "matched_furnace_id", "order_id", "S9").is_null());
  EXPECT_EQ(ledger.conn().query_one("SELECT COUNT(*) FROM purchase_order_claims").value()[0], 0);
  expect_consistent("deleted");
  // The order is free for another furnace.
  const std::int64_t other = ledger.furnace({{"recipe_name", "r2"}});
  // A claim that survived the deletion would make this call fail as already taken by another
  // furnace.
  EXPECT_EQ(sync_service::bind_purchase_orders(ctx, other, Json::array({"P9"}))["cost_b"], 40.0);
}

TEST_F(ManualLedger, AnUndoneAutomaticLinkKeepsTheUsersCost) {
  // The link to 2 is written before that record exists. It holds because the next furnace created
  // gets id 2.
  const std::int64_t made = ledger.furnace({{"sale_status", "settled"}, {"output_sold_f", 40.0},
                                            {"matched_sell_order_id", "REINVEST#2"}, {"reinvested_to_furnace_id", 2},
                                            {"note", "[产物回炉→#2]"}});
  // The cost and its lock are the user's here, not the result of a manual binding.
  const std::int64_t used = ledger.furnace({{"cost_b", 999.0}, {"user_locked_fields", R"(["cost_b"])"}});
  ledger.slot(used, 1,
              {{"source_furnace_id", made}, {"purchase_order_id", "FURNACE#1"}, {"purchase_price_cny", 40.0},
               {"match_status", "reinvested"}, {"match_source", "furnace_output_reuse"}, {"reinvest_cost_added", 1}});
  sync_service::unbind_reinvest_output(ctx, made);
  // The slot is flagged as counted in the cost, yet 40 is not taken off: a cost the user set stays
  // at 999 and does not become 959.
  EXPECT_EQ(record(used)["cost_b"], 999.0);
  EXPECT_EQ(record(used)["user_locked_fields"], R"(["cost_b"])");
  expect_consistent("undo automatic");
}

TEST_F(ManualLedger, AnOutputConsumedThroughARawEcoSlotIsNeitherSoldNorReused) {
  const std::int64_t raw_made = ledger.furnace({{"sale_status", "pending_sale"}, {"eco_furnace_id", "E9"},
                                                {"output_name_d", "AWP | 二西莫夫"}, {"result_asset_id", "A9"},
                                                {"output_value_e", 50.0}});
  const std::int64_t taker = ledger.furnace({{"recipe_name", "r2"}});
  // The slot has no source_furnace_id. The single trace of the consumption is the marker, which
  // names the producer by its eco_furnace_id E9 and not by its record id.
  ledger.slot(taker, 1, {{"purchase_order_id", "RAWECO#E9"}, {"match_status", "reinvested"}});
  const std::int64_t later = ledger.furnace({{"recipe_name", "r3"}});
  // Name and asset id both fit the output, so nothing but the consumption speaks against this
  // sale.
  ledger.sell_order({{"order_id", "S1"}, {"item_name", "AWP | 二西莫夫"}, {"asset_id", "A9"}, {"gross_price", 50.0}});
  const std::string expected = "产物 #1 已作为回炉材料计入炉子 #2，不能再绑定";
  EXPECT_EQ(refusal([&] { sync_service::bind_sell_order(ctx, raw_made, "S1"); }), expected);
  EXPECT_EQ(refusal([&] { sync_service::bind_reinvest_output(ctx, raw_made, later, 50.0); }), expected);
  // The consumed output must also vanish from the page, or it would be offered for a binding that
  // is then refused.
  EXPECT_TRUE(sync_service::get_reconcile_candidates(ledger.conn())["pending_sell"].empty());
}

TEST_F(ManualLedger, ReinvestRefusalsComeInOrder) {
  producer_and_consumer();
  const std::int64_t sold = ledger.furnace({{"matched_sell_order_id", "S5"}, {"output_value_e", 10.0}});
  // The order points back at its furnace, so the ledger is consistent from the start and the final
  // check tests the refusals alone.
  ledger.sell_order({{"order_id", "S5"}, {"matched_furnace_id", sold}});
  const std::int64_t settled = ledger.furnace({{"sale_status", "settled"}, {"output_value_e", 10.0}});
  const std::int64_t early = ledger.furnace({{"occurred_at", "2024-04-01 00:00:00"}, {"created_at", "2024-04-02 00:00:00"}});
  // Books 1 into 2 before the table runs. The cycle case and both cases about an existing link
  // depend on it.
  sync_service::bind_reinvest_output(ctx, producer, consumer, 100.0);
  // Several rows break more than one rule, and the message shows which is tested first. Producer
  // to early is also wrong in time but reports the existing link. The value comes last: -5 and
  // "abc" fail as not finite and positive, while 0.004 passes that test and is refused by the next
  // one as not above 0.
  const struct {
    std::int64_t source;
    std::int64_t target;
    Json value;
    Json slot;
    std::string message;
  } cases[] = {
      {producer, producer, nullptr, nullptr, "产物回炉不能绑定到同一个炉子"},
      {99, consumer, nullptr, nullptr, "炉子记录不存在：id=99"},
      {consumer, producer, nullptr, nullptr, "产物回炉会形成循环：#2 已在 #1 的下游链路上"},
      {sold, consumer, nullptr, nullptr, "产物 #3 已关联真实卖单 S5，不能作为回炉材料"},
      {producer, sold, nullptr, nullptr, "产物 #1 已回炉至 #2，请先解绑再改绑"},
      {settled, consumer, nullptr, nullptr, "产物 #4 已结算售出，不能直接绑定回炉"},
      {producer, early, nullptr, nullptr, "产物 #1 已回炉至 #2，请先解绑再改绑"},
      {consumer, early, nullptr, nullptr, "目标炉开炉时间早于产物产出时间，无法逆向回炉"},
      {consumer, sold, "abc", nullptr, "回炉转移估值必须为有限正数"},
      {consumer, sold, -5, nullptr, "回炉转移估值必须为有限正数"},
      {consumer, sold, 0.004, nullptr, "回炉估值必须大于 0"},
      {consumer, sold, nullptr, nullptr, "回炉估值必须大于 0"},
      {sold, settled, 5, nullptr, "产物 #3 已关联真实卖单 S5，不能作为回炉材料"},
  };
  // The cases share one ledger and none may change it, since a refusal that left something behind
  // would alter the outcome of later rows.
  for (const auto& c : cases) {
    EXPECT_EQ(refusal([&] { sync_service::bind_reinvest_output(ctx, c.source, c.target, c.value, c.slot); }),
              c.message)
        << c.source << "->" << c.target;
  }
  // The sixth record of this test, which is the #6 in the last message.
  const std::int64_t target = ledger.furnace({{"recipe_name", "t"}});
  ledger.slot(target, 1, {{"purchase_order_id", "P3"}, {"match_status", "matched"}});
  const std::int64_t free_output = ledger.furnace({{"sale_status", "pending_sale"}, {"output_value_e", 10.0}});
  // A slot named by the caller is binding: if it is occupied, the call fails and does not look for
  // another place.
  EXPECT_EQ(refusal([&] { sync_service::bind_reinvest_output(ctx, free_output, target, nullptr, 1); }),
            "目标材料槽已被占用，请先解绑后再关联");
  // A number without a slot is refused too. New slots are made when no number is given, not to
  // satisfy a wrong one.
  EXPECT_EQ(refusal([&] { sync_service::bind_reinvest_output(ctx, free_output, target, nullptr, 4); }),
            "目标炉 #6 不存在材料槽位 #4");
  expect_consistent("after refusals");
}

TEST_F(ManualLedger, SellBindingBooksMovesAndRefuses) {
  // Starts with a lock on note, to show that a binding adds its own lock to the list and does not
  // replace it.
  const std::int64_t furnace = ledger.furnace({{"sale_status", "pending_sale"}, {"user_locked_fields", R"(["note"])"}});
  const std::int64_t other = ledger.furnace({{"recipe_name", "r2"}});
  // With both prices present the net one is booked, 97.5 and not 100.
  ledger.sell_order({{"order_id", "A"}, {"gross_price", 100.0}, {"net_price", 97.5}});
  ledger.sell_order({{"order_id", "B"}, {"platform", "CSFLOAT"}, {"gross_price", 10.0}, {"status", "verified"}});
  ledger.sell_order({{"order_id", "123"}, {"platform", "BUFF"}, {"gross_price", 1.0}});
  ledger.sell_order({{"order_id", "123"}, {"platform", "C5"}, {"gross_price", 2.0}});
  ledger.sell_order({{"order_id", "W"}, {"status", "pending"}, {"gross_price", 2.0}});
  // Order B has just a gross price and comes from CSFLOAT, so it is converted with this rate: 10 *
  // 7.1 = 71.
  ledger.conn().execute("INSERT OR REPLACE INTO app_settings (key, value) VALUES ('usd_cny_rate', '7.1')");
  ledger.conn().commit();

  Json result = sync_service::bind_sell_order(ctx, furnace, "A", true, "buff163");
  EXPECT_EQ(result["output_sold_f"], 97.5);
  EXPECT_EQ(result["price_basis"], "net_price");
  EXPECT_EQ(result["locked_fields"], Json::array({"note", "output_sold_f"}));
  expect_consistent("bind A");
  // No unbind is needed in between. Binding another order releases A, unlike a reused output,
  // which must be unbound before it can move.
  result = sync_service::bind_sell_order(ctx, furnace, "B");
  EXPECT_EQ(result["output_sold_f"], 71.0);
  EXPECT_EQ(result["price_basis"], "gross_price");
  EXPECT_TRUE(ledger.value("raw_sell_orders", "matched_furnace_id", "order_id", "A").is_null());
  expect_consistent("moved to B");

  // A null platform means that none was given, and fails when the id exists on two platforms. A
  // blank one counts as given and is refused as unknown.
  const struct {
    std::int64_t furnace;
    std::string order;
    Json platform;
    std::string message;
  } cases[] = {
      {furnace, "A", "xyz", "未知的平台代码：'xyz'"},
      {furnace, "A", " ", "未知的平台代码：' '"},
      {42, "A", nullptr, "炉子记录不存在：id=42"},
      {furnace, "Z", nullptr, "卖单不存在：order_id=Z"},
      {furnace, "123", nullptr, "卖单 123 存在于多个平台（BUFF, C5），请显式指定 platform"},
      {furnace, "W", nullptr, "卖单 W 未结算或状态未知（status='pending'），不能手动绑定"},
      {other, "B", nullptr, "该卖单已绑定至记录 #1，请勿重复绑定"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal([&] { sync_service::bind_sell_order(ctx, c.furnace, c.order, true, c.platform); }), c.message)
        << c.order;
  }
  // Naming the platform settles the ambiguity refused above: the C5 order brings 2.0, the BUFF
  // order with the same id would bring 1.0.
  EXPECT_EQ(sync_service::bind_sell_order(ctx, other, "123", false, "C5")["output_sold_f"], 2.0);
  expect_consistent("after refusals");
}

TEST_F(ManualLedger, PurchaseBindingReplacesTheClaims) {
  const std::int64_t furnace = ledger.furnace({});
  const std::int64_t rival = ledger.furnace({{"recipe_name", "r2"}});
  ledger.insert("raw_purchase_orders", {{"platform", "CSFLOAT"}, {"order_id", "F1"}, {"price", 10.0}, {"status", "verified"}});
  ledger.insert("raw_purchase_orders", {{"platform", "BUFF"}, {"order_id", "B1"}, {"price", 35.5}, {"status", "success"}});
  // A1 exists on two platforms with different prices, so the booked cost tells which of the two
  // was taken.
  ledger.insert("raw_purchase_orders", {{"platform", "BUFF"}, {"order_id", "A1"}, {"price", 1.0}, {"status", "success"}});
  ledger.insert("raw_purchase_orders", {{"platform", "C5"}, {"order_id", "A1"}, {"price", 2.0}, {"status", "10"}});
  ledger.insert("raw_purchase_orders", {{"platform", "BUFF"}, {"order_id", "X"}, {"price", 2.0}, {"status", "cancelled"}});
  ledger.conn().execute("INSERT OR REPLACE INTO app_settings (key, value) VALUES ('usd_cny_rate', '7.2')");
  ledger.conn().commit();

  // A selection may mix bare ids with objects that name a platform, aliases such as buff163
  // included. B1 is listed twice in different forms but counts once, hence two applied orders.
  Json result = sync_service::bind_purchase_orders(
      ctx, furnace, Json::array({"F1", Json{{"platform", "buff163"}, {"order_id", "B1"}}, "B1"}));
  // F1 is converted at 7.2 and B1 is taken as it is: 10 * 7.2 + 35.5 = 107.5.
  EXPECT_EQ(result["cost_b"], 107.5);
  EXPECT_EQ(result["applied_count"], 2);
  EXPECT_EQ(result["purchase_order_ids"], Json::array({"F1", "B1"}));
  result = sync_service::bind_purchase_orders(ctx, furnace, Json::array({Json{{"platformCode", "c5game"}, {"orderId", "A1"}}, "B1"}));
  // The new selection replaces the old one: 2.0 for A1 on C5 plus 35.5 for B1. F1 no longer
  // counts, and its claim is gone. B1 can be chosen again because this same furnace holds it.
  EXPECT_EQ(result["cost_b"], 37.5);
  EXPECT_EQ(ledger.conn().query_one("SELECT COUNT(*) FROM purchase_order_claims WHERE order_id = 'F1'").value()[0], 0);

  // The rival asks for B1 while the first furnace holds it. Missing orders are listed in the order
  // of the selection, A9 before A8, not sorted.
  const struct {
    std::int64_t furnace;
    Json selection;
    std::string message;
  } cases[] = {
      {77, Json::array({"B1"}), "炉子记录不存在：id=77"},
      {rival, Json::array(), "请至少选择一条买单"},
      {rival, Json::array({"A1"}), "订单 A1 存在于多个平台（BUFF, C5），请显式指定 platform"},
      {rival, Json::array({Json{{"platform", "xyz"}, {"order_id", "A1"}}}), "未知的平台代码：'xyz'"},
      {rival, Json::array({Json{{"platform", "BUFF"}, {"order_id", ""}}}), "订单号不能为空"},
      {rival, Json::array({"A9", "A8"}), "以下买单不存在：A9, A8"},
      {rival, Json::array({"B1"}), "该买单已被其他炉次占用，请勿重复绑定"},
      {rival, Json::array({"X"}), "以下买单未结算、已取消或状态未知，不能手动绑定：X"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal([&] { sync_service::bind_purchase_orders(ctx, c.furnace, c.selection); }), c.message)
        << c.selection.dump();
  }
  expect_consistent("purchases");
}

}  // namespace
