#pragma once
// The in-memory state of one material matching run: the purchase-order pool, the ECO material
// batches, the raw ECO furnaces and contract snapshots the run's furnaces need, and the planned
// slots. Built once at the start of the pass from one query per table and dropped when it returns.
// Private to the matching folder.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ledger_backend/clients/eco_furnace/eco_time.h"
#include "ledger_backend/common/json.h"
#include "ledger_backend/sync_service/matching/text_pool.h"
#include "ledger_backend/sync_service/rules/names.h"
#include "ledger_backend/sync_service/rules/cost.h"

namespace db {
class LedgerConnection;
struct StoredValue;
}

namespace sync_service::matching_detail {

// A local time read by _parse_ts, as seconds on a zone-less calendar: differences are calendar
// differences, as the matchers want them.
using LocalSeconds = std::int64_t;
std::optional<LocalSeconds> local_seconds(const common::Json& time_value);
std::optional<LocalSeconds> local_seconds(std::string_view time_text);
// The date of the run's time stamp, against which year-less ECO times are dated (today on the
// local clock when the stamp does not read).
eco_furnace::EcoLocalDate run_date(std::string_view now);

// The same for a stored value, a stored text read without copying it.
std::optional<LocalSeconds> local_seconds(const db::StoredValue& value);

// --- the purchase-order pool ---

// One settled, not cancelled purchase order with a positive wear.
struct PoolOrder {
  std::uint32_t platform = 0;   // interned text as stored: the order's identity with order_id
  std::string order_id;
  std::uint32_t item_name = 0;  // interned
  std::uint32_t hash_name = 0;  // interned market_hash_name
  std::string ordered_at;       // text-or-empty
  std::optional<LocalSeconds> ordered_time;
  double wear = 0.0;
  double price = 0.0;  // _to_float(price, 0.0), in the order's currency
  std::string currency;
  double price_cny = 0.0;
  bool claimed = false;  // bound by hand: never bound automatically
};

// The slot a candidate list is asked for.
struct SlotQuery {
  double wear = 0.0;
  std::uint32_t item_name = 0;  // interned; 0 skips the skin check
  std::uint32_t hash_name = 0;
  const std::vector<std::uint32_t>* excluded = nullptr;  // sorted pool indexes this furnace may not take
  std::optional<LocalSeconds> furnace_time;
};

class OrderPool {
 public:
  // Reads raw_purchase_orders newest first and keeps the orders that can be bound; orders named
  // by purchase_order_claims are kept but marked claimed. With `split_beside`, for a `conn` whose
  // readers beside (db::beside::read) see just what it sees, a large table is read in
  // stretches at once, all but the first on such readers (rowid_parts.h).
  OrderPool(db::LedgerConnection& conn, double usd_cny_rate, TextInterner& names, bool split_beside = false);

  std::size_t size() const { return orders_.size(); }
  const PoolOrder& order(std::uint32_t index) const { return orders_[index]; }

  // What candidate scans remember of the skins they compared: a run compares the same few hundred
  // skins millions of times. One for each thread that scans.
  class SkinMemo {
   private:
    friend class OrderPool;
    struct SkinKey {
      std::uint32_t slot_name, order_name, order_hash, slot_hash;
      bool operator==(const SkinKey&) const = default;
    };
    struct SkinKeyHash {
      std::size_t operator()(const SkinKey& key) const;
    };
    // _skins_match of each (slot name, order name, order hash, slot hash) seen.
    std::unordered_map<SkinKey, bool, SkinKeyHash> matches_;
    // Each (name, hash) side normalized once: a comparison not seen yet then only compares.
    std::unordered_map<std::uint64_t, PreparedSkin> prepared_;
  };

  // Every order that could be the slot's material, best first: the exact tier alone when it has
  // any order, else every near order within MATERIAL_WEAR_TOLERANCE; sorted by wear distance,
  // ordered_at text, order id text. Skips used, contended, claimed and excluded orders, orders
  // placed too long after the furnace time and orders of another skin.
  void _po_candidates_for_wear(const SlotQuery& slot, std::vector<std::uint32_t>& out);
  // The same with a memo of the caller's: reads the pool only, so that several threads may scan
  // at once while nothing marks an order.
  void candidates_for_wear(const SlotQuery& slot, std::vector<std::uint32_t>& out, SkinMemo& memo) const;
  // The one order of an unambiguous slot: the first candidate when there are exactly
  // max(1, identical_slots) of them; nullopt otherwise.
  std::optional<std::uint32_t> _pick_po_for_wear(const SlotQuery& slot, std::int64_t identical_slots);

  // The orders a candidate scan meets for the slot, in scan order, before the excluded ones are
  // skipped and the rest narrowed to a tier and ordered. Every test it makes but the marks holds
  // whatever is marked later, so the slot's candidates at any later time are among them.
  void scan_for_wear(const SlotQuery& slot, std::vector<std::uint32_t>& out, SkinMemo& memo) const;
  // Narrows orders a scan met for a slot of `wear`, none of them excluded, to the slot's candidate
  // list: the exact tier alone when it has any order, in candidate order.
  void narrow(double wear, std::vector<std::uint32_t>& out) const;
  // _pick_po_for_wear(slot, identical_slots) for a slot whose scan met the `count` orders at `met`
  // (scan_for_wear, on this pool, for the same wear, names and furnace time) at any earlier time:
  // the same order, found among those instead of in the whole pool.
  std::optional<std::uint32_t> _pick_po_among(const SlotQuery& slot, const std::uint32_t* met, std::size_t count,
                                              std::int64_t identical_slots);

  void mark_used(std::uint32_t index) { by_wear_[position_of_[index]].taken = true; }
  void mark_contended(std::uint32_t index) { by_wear_[position_of_[index]].taken = true; }
  // Every order back as it was read: only the claimed ones taken. For a pool whose plan is
  // dropped, so that another plan starts from the same pool.
  void release_marks();

 private:
  bool skins_match(std::uint32_t slot_name, std::uint32_t order_name, std::uint32_t order_hash,
                   std::uint32_t slot_hash, SkinMemo& memo) const;
  const PreparedSkin& prepared_skin(std::uint32_t name, std::uint32_t hash, SkinMemo& memo) const;
  // The pick among a slot's candidate list: see _pick_po_for_wear.
  static std::optional<std::uint32_t> pick_of(const std::vector<std::uint32_t>& candidates,
                                              std::int64_t identical_slots);

  TextInterner& names_;
  std::vector<PoolOrder> orders_;           // in the order of the purchase-order query
  // What a candidate scan reads of an order, kept in wear order: a slot's scan reads one or two
  // cache lines instead of one line in each of several tables spread over the whole pool.
  struct WearEntry {
    double wear = 0.0;
    LocalSeconds ordered_time = 0;
    std::uint32_t index = 0;      // into orders_
    std::uint32_t item_name = 0;
    std::uint32_t hash_name = 0;
    bool has_time = false;
    bool taken = false;           // claimed, used or contended: never a candidate again
  };
  std::vector<WearEntry> by_wear_;          // ascending wear, query order within a wear
  std::vector<std::uint32_t> position_of_;  // by pool index: its position in by_wear_
  // wear_start_[b]: the first position of by_wear_ at b / kWearBuckets or above, for b in 0..kWearBuckets.
  static constexpr std::size_t kWearBuckets = 1 << 16;
  std::vector<std::uint32_t> wear_start_;
  SkinMemo memo_;  // the pool's own scans
  std::vector<std::uint32_t> scratch_;
};

// --- ECO material batches ---

// One ECO material transfer row (trade type 10) of a batch.
struct BatchItem {
  TextRef order_num;
  TextRef paint_wear;           // stripped
  std::uint32_t goods_name = 0;  // interned
  std::uint32_t hash_name = 0;   // interned
  double wear = 0.0;             // _to_float(paint_wear, 0.0)
  double amount = 0.0;           // _to_float(order_amount, 0.0)
};

// The rows of raw_eco_materials that share one update time.
struct MaterialBatch {
  std::string update_time;
  LocalSeconds ut = 0;
  LocalSeconds last_create = 0;
  double sum_amount = 0.0;  // compensated sum, rounded to 2 decimals
  std::uint32_t first_item = 0;
  std::uint32_t item_count = 0;
};

class BatchBook {
 public:
  // Reads raw_eco_materials (not cancelled) by create time and forms the batches in order of the
  // first appearance of their update time. With `split_beside`, for a `conn` whose readers beside
  // (db::beside::read) see just what it sees, a large table is read in stretches at once,
  // all but the first on such readers (rowid_parts.h).
  BatchBook(db::LedgerConnection& conn, TextInterner& names, bool split_beside = false);

  // Gives the book's names the ids of `into` instead of those of `from`, the interner it was read
  // with, interning them into `into` in the order `from` first met them: a book read with an
  // interner of its own then holds the very ids it would hold had it been read with `into`.
  void move_names(const TextInterner& from, TextInterner& into);

  const std::vector<MaterialBatch>& batches() const { return batches_; }
  const BatchItem& item(std::uint32_t index) const { return items_[index]; }
  std::string_view text(TextRef ref) const { return arena_.text(ref); }

  // The nearest batch for a furnace time: its last transfer 0 to 2400 s before the furnace, its
  // update 60 s before to 18000 s after it, the lowest score (slot penalty, amount gap, time) and,
  // among equal scores, the batch first in order. nullopt when none fits.
  std::optional<std::uint32_t> _pick_batch(std::optional<LocalSeconds> ft, std::int64_t my_slots, double value_c) const;

 private:
  TextArena arena_;
  std::vector<BatchItem> items_;          // grouped by batch, query order inside a batch
  std::vector<MaterialBatch> batches_;
  std::vector<std::uint32_t> by_last_create_;  // batch indexes, ascending last_create
};

// --- furnaces ---

// One furnace record the pass processes.
struct FurnaceRow {
  std::int64_t id = 0;
  std::string eco_furnace_id;
  std::string eco_formula_id;  // text-or-empty
  common::Json occurred_at;
  std::string occurred_at_text;  // text-or-empty
  double value_c = 0.0;          // _to_float(value_c, 0.0)
  double cost_b = 0.0;           // _to_float(cost_b, 0.0)
  std::string source;            // text-or-empty
  common::Json note;
  std::vector<std::string> locked;
};

// What the raw ECO furnace says about one furnace.
struct RawFurnaceFacts {
  common::Json replace_time;  // ReplaceTime when set, else replaceTime (null when absent)
  std::int64_t my_slots = 0;  // entries of AddUserHeads equal to the own UserProfile text
  std::size_t heads = 0;      // entries of AddUserHeads
};

// The matching context of one furnace.
struct FurnaceContext {
  std::optional<LocalSeconds> ft;
  std::int64_t my_slots = 0;
  double value_c = 0.0;
  std::size_t heads = 0;
};

// One item of a contract record's snapshot (recordItems).
struct ContractItem {
  double wear = 0.0;   // _to_float(floatValue, 0.0)
  double price = 0.0;  // _to_float(price, 0.0)
  std::string source_type;  // text-or-empty of sourceType
};

// The newest contract record of one formula.
struct ContractSnapshot {
  std::string created_at;  // text-or-empty
  std::vector<ContractItem> items;
};

// --- planned slots ---

// The 14 columns a rebuild writes besides furnace_record_id and updated_at, in table order, with
// the texts held as `Text` holds them: owned by a slot to insert (PlannedSlot), or viewed
// (SlotColumns), into the run's sources while planning (which makes no text for a slot whose stored
// row already holds it) or into a PlannedSlot.
template <typename Text>
struct SlotColumnsOf {
  std::int64_t slot_index = 0;
  Text eco_material_order_num;
  Text item_name;
  Text hash_name;
  Text paint_wear;
  double eco_ref_price = 0.0;
  Text purchase_order_id;
  Text purchase_platform;
  double purchase_price_orig = 0.0;
  Text purchase_currency = "CNY";
  double purchase_price_cny = 0.0;
  Text purchase_ordered_at;
  std::string_view match_source;
  std::string_view match_status;

  // The same slot with its texts held as `Other` holds them.
  template <typename Other>
  SlotColumnsOf<Other> as() const {
    return {slot_index,          Other(eco_material_order_num), Other(item_name),         Other(hash_name),
            Other(paint_wear),   eco_ref_price,                 Other(purchase_order_id), Other(purchase_platform),
            purchase_price_orig, Other(purchase_currency),      purchase_price_cny,       Other(purchase_ordered_at),
            match_source,        match_status};
  }
};

using PlannedSlot = SlotColumnsOf<std::string>;
using SlotColumns = SlotColumnsOf<std::string_view>;

inline SlotColumns columns_of(const PlannedSlot& slot) { return slot.as<std::string_view>(); }
inline PlannedSlot planned_slot_of(const SlotColumns& columns) { return columns.as<std::string>(); }

// What a rebuild plan needs of one planned slot: where it goes, the digest of the row its insert
// would make, and its cost fields.
struct PlannedRow {
  std::int64_t slot_index = 0;
  std::uint64_t digest[2] = {0, 0};
  std::string_view match_status;  // one of the status constants: it outlives the plan
  double purchase_price_cny = 0.0;
  double eco_ref_price = 0.0;
};

// The pool index of a slot that no order was bound to.
inline constexpr std::uint32_t NO_ORDER = UINT32_MAX;

// One furnace's planned slots held as what they are made from: its batch or contract items, each
// with the pool order bound to it, then the amounts of its own slots. A run plans every slot of
// the ledger before it writes one; the slots' texts are made only as they are written
// (planned_slots).
struct SlotChoices {
  const MaterialBatch* batch = nullptr;        // the slots come from this batch's items
  const ContractSnapshot* contract = nullptr;  // else from this snapshot's items
  std::vector<std::uint32_t> orders;           // per item: the bound pool order, or NO_ORDER
  std::vector<double> own_amounts;             // per own slot after the batch items
  bool empty() const { return orders.empty() && own_amounts.empty(); }
};

struct FurnaceSlotPlan {
  std::string_view source_tag;  // "eco_material", "contract_items" or ""
  SlotChoices slots;
  std::optional<CoinvestShare> share;
  std::int64_t slots_counted = 0;
  std::int64_t slots_bound = 0;
};

}  // namespace sync_service::matching_detail


namespace sync_service::matching_detail {

// The furnaces the pass processes: ECO-linked, not in progress, oldest first.
std::vector<FurnaceRow> load_furnaces(db::LedgerConnection& conn);

// The raw ECO furnace facts of the given furnaces, by ECO furnace id. A raw row whose JSON does
// not decode counts as an empty object.
std::unordered_map<std::string, RawFurnaceFacts> load_raw_furnace_facts(db::LedgerConnection& conn,
                                                                        const std::vector<FurnaceRow>& furnaces);
// The same of every raw ECO furnace: for a read made before the furnaces are known.
std::unordered_map<std::string, RawFurnaceFacts> load_raw_furnace_facts(db::LedgerConnection& conn);

// The newest contract record (by created_at text) of each formula the furnaces name.
std::unordered_map<std::string, ContractSnapshot> load_contract_snapshots(db::LedgerConnection& conn,
                                                                          const std::vector<FurnaceRow>& furnaces);

// The furnace's time (occurred_at, else the raw furnace's completion time dated against `today`),
// its own slots, value and number of participants.
FurnaceContext furnace_context(const FurnaceRow& furnace,
                               const std::unordered_map<std::string, RawFurnaceFacts>& raw_facts,
                               const eco_furnace::EcoLocalDate& today);

}  // namespace sync_service::matching_detail
