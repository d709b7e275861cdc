// A planned slot compared with its stored row straight from the run's sources digests exactly as
// the slot whose texts the insert would write.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ledger_backend/db/connection.h"
#include "ledger_backend/db/init.h"
#include "ledger_backend/sync_service/matching/furnace_plan.h"
#include "ledger_backend/sync_service/matching/run_state.h"
#include "ledger_backend/sync_service/matching/slot_store.h"
#include "support/temp_dir.h"

namespace {

using namespace sync_service::matching_detail;

// One batch of odd items (no names, non-ASCII names, a wear that is not a number, zero and
// negative amounts) and orders: one in USD, one with no time, one with no names, one of an
// empty platform.
const char* const kDigestSources = R"SQL(
INSERT INTO raw_eco_materials (order_num, goods_name, hash_name, paint_wear, order_amount, create_time, update_time,
                               order_state_code, synced_at) VALUES
  ('M1', 'AK-47 | 红线', 'AK-47 | Redline (Field-Tested)', '0.151', 10.5, '2024-05-10 11:40:00', '2024-05-10 12:01:00', 0, ''),
  ('M2', '', '', '0.152', 0, '2024-05-10 11:41:00', '2024-05-10 12:01:00', 0, ''),
  ('M3', '', '', '  0.153 ', -3.25, '2024-05-10 11:42:00', '2024-05-10 12:01:00', 0, ''),
  ('M4', 'Ｍ４ — 印花集 ✓', '', 'worn', 7, '2024-05-10 11:43:00', '2024-05-10 12:01:00', 0, ''),
  ('', '', '', '', 1e-9, '2024-05-10 11:44:00', '2024-05-10 12:01:00', 0, '');

INSERT INTO raw_purchase_orders (platform, order_id, item_name, market_hash_name, float_value, price, ordered_at,
                                 status, raw_json, synced_at) VALUES
  ('BUFF', 'PO-named', 'AK-47 | 红线 (久经沙场)', 'AK-47 | Redline', 0.151, 11.0, '2024-05-09 10:00:00', 'success', '{}', ''),
  ('CSFLOAT', 'PO-usd', 'USP 消音版', '', 0.152, 2.5, '2024-05-09 10:00:00', 'verified', '{}', ''),
  ('BUFF', 'PO-untimed', '', 'Glock | Fade', 0.153, 0, '', 'success', '{}', ''),
  ('BUFF', 'PO-nameless', '', '', 0.154, -1.0, '2024-05-09 11:00:00', 'success', '{}', ''),
  ('', 'PO-noplatform', '', '', 0.155, 4.0, '2024-05-09 12:00:00', 'success', '{}', '');
)SQL";

class SlotDigestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_.execute_script(kDigestSources);
    book_.emplace(conn_, names_);
    pool_.emplace(conn_, 7.0, names_);
  }
  std::uint32_t order(std::string_view id) const {
    for (std::uint32_t i = 0; i < pool_->size(); ++i) {
      if (pool_->order(i).order_id == id) return i;
    }
    ADD_FAILURE() << "no order " << id;
    return NO_ORDER;
  }
  // Every planned slot of `choices`: the row the plan compares equals the one its built texts give.
  void expect_same_rows(const SlotChoices& choices, const FurnaceRow& furnace) {
    std::vector<PlannedRow> rows;
    planned_rows(choices, furnace, *book_, *pool_, names_, rows);
    const std::vector<PlannedSlot> built = planned_slots(choices, furnace, *book_, *pool_, names_);
    ASSERT_EQ(rows.size(), built.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE("slot " + std::to_string(i + 1));
      const PlannedRow expected = planned_row(columns_of(built[i]));
      EXPECT_EQ(rows[i].slot_index, expected.slot_index);
      EXPECT_EQ(rows[i].digest[0], expected.digest[0]);
      EXPECT_EQ(rows[i].digest[1], expected.digest[1]);
      EXPECT_EQ(rows[i].match_status, expected.match_status);
      EXPECT_EQ(rows[i].purchase_price_cny, expected.purchase_price_cny);
      EXPECT_EQ(rows[i].eco_ref_price, expected.eco_ref_price);
      digests_.insert({expected.digest[0], expected.digest[1]});
      sources_.insert(std::string(built[i].match_source));
      slots_.insert(slot_key(built[i]));
    }
  }

  // Every column of the slot, so that two slots with equal keys would be the same row.
  static std::string slot_key(const PlannedSlot& slot) {
    std::string key = std::to_string(slot.slot_index);
    for (const std::string_view text : {std::string_view(slot.eco_material_order_num), std::string_view(slot.item_name),
                                        std::string_view(slot.hash_name), std::string_view(slot.paint_wear),
                                        std::string_view(slot.purchase_order_id), std::string_view(slot.purchase_platform),
                                        std::string_view(slot.purchase_currency), std::string_view(slot.purchase_ordered_at),
                                        slot.match_source, slot.match_status}) {
      key.append(1, '\x1f').append(text);
    }
    for (const double number : {slot.eco_ref_price, slot.purchase_price_orig, slot.purchase_price_cny}) {
      key.append(1, '\x1f').append(std::to_string(std::bit_cast<std::uint64_t>(number)));
    }
    return key;
  }

  test_support::TempDir dir_;
  db::LedgerConnection conn_ = db::init_db(dir_.file("ledger.db"));
  sync_service::TextInterner names_;
  std::optional<BatchBook> book_;
  std::optional<OrderPool> pool_;
  std::set<std::pair<std::uint64_t, std::uint64_t>> digests_;
  std::set<std::string> sources_;
  std::set<std::string> slots_;
};

TEST_F(SlotDigestTest, DirectDigestEqualsBuiltSlotDigest) {
  ASSERT_EQ(book_->batches().size(), 1u);
  const MaterialBatch& batch = book_->batches()[0];
  ASSERT_EQ(batch.item_count, 5u);

  FurnaceRow timed;
  timed.occurred_at_text = "2024-05-10 12:00:00";
  const FurnaceRow untimed;

  // Batch items: unbound, bound to a named order, bound to orders without names, in USD, with no
  // time, of no platform; own slots worth zero, a negative amount and a fraction.
  SlotChoices from_batch;
  from_batch.batch = &batch;
  from_batch.orders = {order("PO-named"), order("PO-usd"), order("PO-untimed"), NO_ORDER, order("PO-noplatform")};
  from_batch.own_amounts = {0.0, -2.5, 33.33};
  expect_same_rows(from_batch, timed);
  expect_same_rows(from_batch, untimed);
  from_batch.orders = {NO_ORDER, NO_ORDER, order("PO-nameless"), order("PO-named"), NO_ORDER};
  from_batch.own_amounts.clear();
  expect_same_rows(from_batch, timed);

  // Snapshot items: priced, free, negative, no source type, no wear; bound to orders with and
  // without a name and platform.
  ContractSnapshot contract;
  contract.created_at = "2024-05-11 08:00:00";
  contract.items = {{0.1600005, 20.0, "BUFF"}, {0.45, 0.0, ""},        {0.0, -4.0, "C5"},
                    {0.151, 11.0, "悠悠"},     {0.154, 3.0, ""},          {0.155, 5.0, "IGXE"},
                    {1.0 / 3.0, 1e-7, "BUFF"}, {0.152, 2.0, "CSFLOAT"}};
  SlotChoices from_contract;
  from_contract.contract = &contract;
  from_contract.orders = {NO_ORDER, NO_ORDER, NO_ORDER, order("PO-named"), order("PO-nameless"), order("PO-noplatform"),
                          NO_ORDER, order("PO-usd")};
  expect_same_rows(from_contract, timed);
  ContractSnapshot undated = contract;
  undated.created_at.clear();
  from_contract.contract = &undated;
  expect_same_rows(from_contract, timed);

  // The cases reach every kind of slot, and different slots digest differently.
  EXPECT_EQ(sources_, (std::set<std::string>{"eco_material", "wear_1to1", "eco_self_slot", "contract_snapshot",
                                             "contract_wear_1to1"}));
  EXPECT_EQ(digests_.size(), slots_.size());
}

}  // namespace
