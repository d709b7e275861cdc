/*
 * Chooses a purchase order for each material slot of a furnace and later turns those choices into
 * slot columns. `_plan_furnace_slots` marks orders used in the shared pool and keeps only order
 * indexes, amounts and pointers to the batch or contract. `planned_slots` and `planned_rows` build
 * the columns from these on demand, so the batch, contract, book, pool and names behind a plan
 * must still be there, unchanged in their indexes, when they run.
 */
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "ledger_backend/common/decimal.h"
#include "ledger_backend/sync_service/matching/furnace_plan.h"
#include "ledger_backend/sync_service/rules/cost.h"
#include "ledger_backend/sync_service/rules/slots.h"
#include "ledger_backend/sync_service/rules/wear.h"

namespace sync_service::matching_detail {

namespace {

constexpr std::int64_t kFurnaceSlots = 10;

// How many of the furnace's slots still to be planned fall into each wear bucket.
class BucketCounts {
 public:
  void add(double wear) {
    // A wear without a bucket is not counted, which matches the 0 that `take` returns for it.
    if (const auto bucket = wear_bucket(wear)) ++slot(*bucket);
  }
  // The slots of this wear's bucket still to be planned, this one included (0 without a bucket);
  // the count then drops by one.
  std::int64_t take(double wear) {
    const auto bucket = wear_bucket(wear);
    if (!bucket) return 0;
    std::int64_t& count = slot(*bucket);
    const std::int64_t identical = count;
    // Three items in one bucket are told 3, 2 and 1 in turn. The check keeps a bucket that was
    // never counted at 0 instead of going negative.
    if (count != 0) --count;
    return identical;
  }

 private:
  // Finds the bucket's count or appends one at 0. The reference lasts only until the next append,
  // which may move the vector. Keys are compared exactly, which works because both callers get
  // them from `wear_bucket`.
  std::int64_t& slot(double bucket) {
    for (auto& entry : counts_) {
      if (entry.first == bucket) return entry.second;
    }
    counts_.emplace_back(bucket, 0);
    return counts_.back().second;
  }
  std::vector<std::pair<double, std::int64_t>> counts_;  // a furnace has about ten slots
};

// The slot's pick: among the orders its scan met where they are known, else from the whole pool.
std::optional<std::uint32_t> pick(OrderPool& pool, const SlotQuery& query, std::int64_t identical,
                                  const MetOrders* met, std::size_t i) {
  // `bounds` holds offsets into `orders` and needs one entry more than there are slots: bounds 0,
  // 3, 3 give slot 0 the first three orders and slot 1 none.
  if (met == nullptr) return pool._pick_po_for_wear(query, identical);
  return pool._pick_po_among(query, met->orders + met->bounds[i], met->bounds[i + 1] - met->bounds[i], identical);
}

// Copies only the purchase side of the order; item name, hash name, source and status are left to
// the caller, since batch and contract slots fill them differently.
void bind_order(SlotColumns& slot, const PoolOrder& order, const TextInterner& names) {
  slot.purchase_order_id = order.order_id;
  slot.purchase_price_orig = order.price;
  slot.purchase_currency = order.currency;
  slot.purchase_price_cny = order.price_cny;
  slot.purchase_ordered_at = order.ordered_at;
  slot.purchase_platform = names.text(order.platform);
}

void plan_from_batch(FurnaceSlotPlan& plan, const FurnaceContext& context, const BatchBook& book,
                     const MaterialBatch& batch, const std::vector<std::uint32_t>* excluded, OrderPool& pool,
                     const MetOrders* met) {
  plan.source_tag = SOURCE_ECO_MATERIAL;
  plan.slots.batch = &batch;
  BucketCounts buckets;
  std::vector<double> amounts;
  // The whole batch is counted before the first pick, so that each pick knows how many slots of
  // its bucket are still waiting, later ones included.
  for (std::uint32_t i = 0; i < batch.item_count; ++i) {
    buckets.add(book.item(batch.first_item + i).wear);
    amounts.push_back(book.item(batch.first_item + i).amount);
  }
  for (std::uint32_t i = 0; i < batch.item_count; ++i) {
    const BatchItem& item = book.item(batch.first_item + i);
    ++plan.slots_counted;
    const std::int64_t identical = buckets.take(item.wear);
    std::optional<std::uint32_t> order;
    if (item.wear > 0.0) {
      order = pick(pool, {item.wear, item.goods_name, item.hash_name, excluded, context.ft}, identical, met, i);
    }
    if (order) {
      // Marked before the next item picks, so that the pool already knows this order is taken.
      pool.mark_used(*order);
      ++plan.slots_bound;
    }
    // Every item gets an entry, `NO_ORDER` when nothing was bound, because `planned_slot_columns`
    // finds an item's order by its position.
    plan.slots.orders.push_back(order.value_or(NO_ORDER));
  }
  if (context.my_slots <= 0) return;
  const CoinvestShare share = _coinvest_self_ratio(context.value_c, batch.sum_amount, context.my_slots, amounts);
  plan.share = share;
  // The share stays in the plan either way, but own slots are laid out only when they complete the
  // furnace: 7 items and 3 own slots do, 6 and 3 do not.
  if (static_cast<std::int64_t>(batch.item_count) + context.my_slots != kFurnaceSlots) return;
  // With a `rem_ref` of 100.00 over three slots at 33.33 each, the amounts are 33.33, 33.33 and
  // 33.34.
  for (std::int64_t k = 1; k <= context.my_slots; ++k) {
    // The own slots add up to the own share: the last one takes what the others leave.
    plan.slots.own_amounts.push_back(
        k < context.my_slots
            ? share.per_slot
            : common::round_to(share.rem_ref - share.per_slot * static_cast<double>(context.my_slots - 1), 2));
  }
}

void plan_from_contract(FurnaceSlotPlan& plan, const FurnaceContext& context, const ContractSnapshot& contract,
                        const std::vector<std::uint32_t>* excluded, OrderPool& pool, const MetOrders* met) {
  // A contract without items leaves the plan as it was, with no source tag and no slots.
  if (contract.items.empty()) return;
  plan.source_tag = "contract_items";
  plan.slots.contract = &contract;
  BucketCounts buckets;
  std::vector<double> prices;
  // As with a batch, the buckets are filled completely before any order is picked.
  for (const auto& item : contract.items) {
    buckets.add(item.wear);
    prices.push_back(item.price);
  }
  for (std::size_t i = 0; i < contract.items.size(); ++i) {
    const ContractItem& item = contract.items[i];
    ++plan.slots_counted;
    const std::int64_t identical = buckets.take(item.wear);
    std::optional<std::uint32_t> order;
    // Snapshot items carry no names: they bind by wear alone.
    if (item.wear > 0.0) order = pick(pool, {item.wear, 0, 0, excluded, context.ft}, identical, met, i);
    if (order) {
      pool.mark_used(*order);
      ++plan.slots_bound;
    }
    plan.slots.orders.push_back(order.value_or(NO_ORDER));
  }
  // Only the share is worked out here. No own amounts are added, so a contract plan has exactly
  // one slot per contract item.
  if (context.my_slots > 0) {
    // The compensated sum keeps rounding errors of the single prices from building up before the
    // total is cut to two decimals.
    const double other_sum = common::round_to(compensated_sum(prices), 2);
    plan.share = _coinvest_self_ratio(context.value_c, other_sum, context.my_slots, prices);
  }
}

// The slot of batch item `item`, in slot `index`, bound to `order` (NO_ORDER for none).
SlotColumns batch_slot(std::int64_t index, const BatchItem& item, std::uint32_t order, const BatchBook& book,
                       const OrderPool& pool, const TextInterner& names) {
  SlotColumns slot;
  slot.slot_index = index;
  slot.eco_material_order_num = book.text(item.order_num);
  slot.item_name = names.text(item.goods_name);
  slot.hash_name = names.text(item.hash_name);
  slot.paint_wear = book.text(item.paint_wear);
  slot.eco_ref_price = item.amount;
  // An unbound slot still shows the batch's names, wear and reference amount; its purchase columns
  // keep their defaults.
  if (order == NO_ORDER) {
    slot.match_source = SOURCE_ECO_MATERIAL;
    slot.match_status = STATUS_UNMATCHED;
    return slot;
  }
  const PoolOrder& bound = pool.order(order);
  // The batch's own names come first; the order's names only fill gaps.
  if (slot.item_name.empty()) slot.item_name = names.text(bound.item_name);
  if (slot.hash_name.empty()) slot.hash_name = names.text(bound.hash_name);
  bind_order(slot, bound, names);
  slot.match_source = SOURCE_WEAR_1TO1;
  slot.match_status = STATUS_MATCHED;
  return slot;
}

// An own co-invest slot: the user's material, valued at `amount`, bought when the furnace ran.
SlotColumns own_slot(std::int64_t index, double amount, const FurnaceRow& furnace) {
  SlotColumns slot;
  slot.slot_index = index;
  slot.item_name = OWN_SLOT_ITEM_NAME;
  // One amount serves as reference, original and CNY price, while order id, wear and hash name
  // keep their defaults.
  slot.eco_ref_price = amount;
  slot.purchase_platform = OWN_SLOT_PLATFORM;
  slot.purchase_price_orig = amount;
  slot.purchase_price_cny = amount;
  slot.purchase_ordered_at = furnace.occurred_at_text;
  slot.match_source = SOURCE_ECO_SELF_SLOT;
  slot.match_status = STATUS_SELF_SLOT;
  return slot;
}

// The slot of contract item `item`, the n-th (from 1), bound to `order` (NO_ORDER for none); the
// texts made for it are kept in `texts`.
SlotColumns contract_slot(std::int64_t n, const ContractItem& item, std::uint32_t order,
                          const ContractSnapshot& contract, const OrderPool& pool, const TextInterner& names,
                          SlotTexts& texts) {
  SlotColumns slot;
  slot.slot_index = n;
  // Each call overwrites `texts`, so the caller must keep it alive and unchanged for as long as it
  // uses the returned slot.
  texts.paint_wear = wear_text_17(item.wear);
  slot.paint_wear = texts.paint_wear;
  slot.eco_ref_price = item.price;
  // Without an order the snapshot itself supplies platform, price and time, and the name is the
  // prefix followed by the slot's number.
  if (order == NO_ORDER) {
    texts.item_name.assign(CONTRACT_SLOT_NAME_PREFIX).append(std::to_string(n));
    slot.item_name = texts.item_name;
    slot.purchase_platform = item.source_type;
    slot.purchase_price_orig = item.price;
    slot.purchase_price_cny = item.price;
    slot.purchase_ordered_at = contract.created_at;
    slot.match_source = SOURCE_CONTRACT_SNAPSHOT;
    // The contract platform's snapshot price is taken as what the material cost.
    slot.match_status = item.price > 0.0 ? STATUS_MATCHED : STATUS_UNMATCHED;
    return slot;
  }
  const PoolOrder& bound = pool.order(order);
  // Name id 0 stands for no name, so the slot gets a numbered one instead.
  if (bound.item_name != 0) {
    slot.item_name = names.text(bound.item_name);
  } else {
    texts.item_name.assign(BOUND_CONTRACT_SLOT_NAME_PREFIX).append(std::to_string(n));
    slot.item_name = texts.item_name;
  }
  slot.hash_name = names.text(bound.hash_name);
  bind_order(slot, bound, names);
  // The order's platform is preferred; the snapshot's source type steps in only when that is
  // empty.
  if (slot.purchase_platform.empty()) slot.purchase_platform = item.source_type;
  slot.match_source = SOURCE_CONTRACT_WEAR_1TO1;
  slot.match_status = STATUS_MATCHED;
  return slot;
}

}  // namespace

// A batch takes precedence when both sources are given, and with neither the plan comes back
// empty. The call changes `pool`, so the order in which furnaces are planned affects which orders
// are left for later ones.
FurnaceSlotPlan _plan_furnace_slots(const FurnaceContext& context, const BatchBook& book, const MaterialBatch* batch,
                                    const ContractSnapshot* contract, const std::vector<std::uint32_t>* excluded,
                                    OrderPool& pool, const MetOrders* met) {
  FurnaceSlotPlan plan;
  // What the scans met stands only for the items it was met for.
  const auto met_for = [met](std::size_t items) { return met != nullptr && met->slots == items ? met : nullptr; };
  if (batch != nullptr) {
    plan_from_batch(plan, context, book, *batch, excluded, pool, met_for(batch->item_count));
  } else if (contract != nullptr) {
    plan_from_contract(plan, context, *contract, excluded, pool, met_for(contract->items.size()));
  }
  return plan;
}

std::size_t planned_slot_count(const SlotChoices& choices) {
  return choices.orders.size() + choices.own_amounts.size();
}

// Needs a batch or a contract in `choices` and `i` below `planned_slot_count`; both callers check
// this first. Slot indexes start at 1, with batch items before own slots: after 7 items, `i` = 7
// takes `own_amounts[0]` and becomes slot 8.
SlotColumns planned_slot_columns(const SlotChoices& choices, std::size_t i, const FurnaceRow& furnace,
                                 const BatchBook& book, const OrderPool& pool, const TextInterner& names,
                                 SlotTexts& texts) {
  if (choices.batch != nullptr) {
    const MaterialBatch& batch = *choices.batch;
    const auto index = static_cast<std::int64_t>(i) + 1;
    if (i < batch.item_count) {
      return batch_slot(index, book.item(batch.first_item + static_cast<std::uint32_t>(i)), choices.orders[i], book,
                        pool, names);
    }
    return own_slot(index, choices.own_amounts[i - batch.item_count], furnace);
  }
  return contract_slot(static_cast<std::int64_t>(i) + 1, choices.contract->items[i], choices.orders[i],
                       *choices.contract, pool, names, texts);
}

std::vector<PlannedSlot> planned_slots(const SlotChoices& choices, const FurnaceRow& furnace, const BatchBook& book,
                                       const OrderPool& pool, const TextInterner& names,
                                       const std::vector<bool>* only) {
  std::vector<PlannedSlot> slots;
  if (choices.batch == nullptr && choices.contract == nullptr) return slots;
  const std::size_t count = planned_slot_count(choices);
  // `only`, when given, needs one flag per planned slot, in plan order; a null pointer selects
  // them all.
  slots.reserve(only != nullptr ? static_cast<std::size_t>(std::count(only->begin(), only->end(), true)) : count);
  SlotTexts texts;
  for (std::size_t i = 0; i < count; ++i) {
    if (only != nullptr && !(*only)[i]) continue;
    // Converted at once, before the next round reuses `texts`.
    slots.push_back(planned_slot_of(planned_slot_columns(choices, i, furnace, book, pool, names, texts)));
  }
  return slots;
}

void planned_rows(const SlotChoices& choices, const FurnaceRow& furnace, const BatchBook& book, const OrderPool& pool,
                  const TextInterner& names, std::vector<PlannedRow>& rows) {
  // Cleared before the early return, so a caller reusing `rows` never sees those of the previous
  // furnace. Row `i` describes the same slot as position `i` in `planned_slots`.
  rows.clear();
  if (choices.batch == nullptr && choices.contract == nullptr) return;
  const std::size_t count = planned_slot_count(choices);
  SlotTexts texts;
  for (std::size_t i = 0; i < count; ++i) rows.push_back(planned_row(planned_slot_columns(choices, i, furnace, book, pool, names, texts)));
}

bool is_self_run(const FurnaceContext& context, bool batch_used) {
  if (context.my_slots <= 0) return false;
  if (context.my_slots >= kFurnaceSlots) return true;
  // Below ten own slots, they must match `heads` exactly and no batch may be in use: 4 own slots
  // with `heads` at 4 count as a self run, but not once a batch is used. The cast cannot meet a
  // negative number, as those returned above.
  return context.heads > 0 && static_cast<std::size_t>(context.my_slots) == context.heads && !batch_used;
}

}  // namespace sync_service::matching_detail
