#pragma once
// The typed rows the reuse passes read straight off SQLite, the text readings they share, and the
// cores of the reinvest rules over those typed values (the map-taking rules in reuse.h read a map
// into the same values and call these).

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ledger_backend/common/json.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/db/furnace_rows.h"
#include "ledger_backend/db/record_rows.h"
#include "ledger_backend/db/statement.h"
#include "ledger_backend/sync_service/matching/matching.h"
#include "ledger_backend/sync_service/reuse/reuse.h"
#include "ledger_backend/sync_service/rules/rules.h"
#include "ledger_backend/sync_service/store/store.h"

namespace sync_service::reuse_detail {

// A ledger record as the passes need it.
struct FurnaceRow {
  std::int64_t id = 0;
  std::string source;
  std::string sale_status;
  bool output_sold_null = true;
  bool matched_sell_order_blank = true;  // null or ""
  std::string matched_sell_order_id;     // text of
  // reinvested_to_furnace_id: set when not null and not ""; `reinvested_to` holds it as a number
  // when it reads as one.
  bool reinvested_null = true;
  bool reinvested_set = false;
  std::optional<std::int64_t> reinvested_to;
  std::string eco_furnace_id;    // text of
  std::string result_asset_id;   // text of
  std::string output_name_d;     // text of
  std::string output_hash_name;  // text of
  std::optional<double> wear;    // output_wear read by wear_number
  double output_value_e = 0.0;
  double cost_b = 0.0;
  std::string note;  // text of
  std::string occurred_at;
  std::optional<LocalDateTime> sell_time;  // _furnace_sell_time of occurred_at and created_at
  std::string user_locked_fields;          // as stored
};

// A material slot with its consumer context (the slot query's columns).
struct SlotRow {
  std::int64_t id = 0;
  std::int64_t furnace_record_id = 0;
  std::int64_t slot_index = 0;
  std::string item_name;  // text of
  std::string hash_name;  // text of
  std::optional<double> wear;  // paint_wear read by wear_number
  double eco_ref_price = 0.0;
  std::string purchase_order_id;  // text of
  std::string match_source;
  std::string match_status;
  std::string source_furnace_id;  // trimmed text of
  std::string slot_asset_id;      // trimmed text of
  std::string consumer_eco_id;    // trimmed text of
  // Read only by ReuseState::load_slots: the consumer's status is not 'in_progress' (null is
  // neither), and the slot has the empty text as its order id and no producer id.
  bool consumer_open = false;
  bool raw_free = false;
};

// The positions of a FurnaceRow's columns in a statement's result (a column the statement lacks
// reads as null), and a row of it read through them.
class FurnaceColumns {
 public:
  explicit FurnaceColumns(const db::RecordLayout& layout);
  FurnaceRow read(const db::RecordRow& row) const;

 private:
  int id_, source_, sale_status_, output_sold_f_, matched_, reinvested_, eco_, asset_, name_, hash_, wear_, value_e_,
      cost_b_, note_, occurred_, created_, locks_;
};

// Hands every row of `sql` (a SELECT of furnace_records columns) to `on_row` as a FurnaceRow.
void for_each_furnace(db::LedgerConnection& conn, std::string_view sql, const db::Params& params,
                      const std::function<void(FurnaceRow&&)>& on_row);
// Reads every row of `sql` (a SELECT of furnace_records columns) as FurnaceRow.
std::vector<FurnaceRow> read_furnaces(db::LedgerConnection& conn, std::string_view sql, const db::Params& params = {});
// Reads every row of `sql` (_MATERIAL_SLOT_SELECT and its clauses) as SlotRow, room for
// `expected_rows` made first; `also`, when given, sees each row as it is read.
std::vector<SlotRow> read_slots(db::LedgerConnection& conn, std::string_view sql, const db::Params& params = {},
                                std::size_t expected_rows = 0,
                                const std::function<void(const db::RecordRow&)>& also = {});

// The statement ReuseState::load_slots reads its slots with (one parameter: _RAW_ECO_REUSE_SOURCE):
// the free slots of open consumers and every reused-output slot, through idx_furnace_mat_open, in
// the index's order, with the consumer's occurred_at and id (consumer_occurred_at, consumer_id)
// to put them in order by.
std::string open_slots_sql();

// The UPDATE statements of one pass, each prepared once and run for every row it writes. Writes
// follow the connection's transaction rule: outside a transaction (and outside manual mode) the
// first one opens a deferred one, as the connection's own statements do. Never commits.
class PreparedWrites {
 public:
  explicit PreparedWrites(db::LedgerConnection& conn) : conn_(conn) {}
  PreparedWrites(const PreparedWrites&) = delete;
  PreparedWrites& operator=(const PreparedWrites&) = delete;
  // Runs the UPDATE `sql` with `params`; throws db::DatabaseError on failure.
  void run(const std::string& sql, const db::Params& params);

 private:
  db::LedgerConnection& conn_;
  std::unordered_map<std::string, db::PreparedStatement> statements_;
};

// The UPDATE statements of one reuse phase, each naming its row by id (the last parameter), held
// until flush() and then run in the order of (table, row id), a row's own statements in the order
// they came. Statements on different rows do not touch each other's columns, so the tables end
// up as the statements in their first order would leave them. With the writes held back, the
// phase's one kind of read (the consumers' cost fields, FurnaceCosts, told of each slot written)
// is made for all consumers at once in the order of their ids, and the writes follow in row
// order, instead of reads and writes alternating across the whole ledger. Nothing else of a phase
// reads a row it has written. Dropped unrun when not flushed.
class QueuedWrites {
 public:
  enum class Table : std::uint8_t { Records, Slots };
  explicit QueuedWrites(db::LedgerConnection& conn) : writes_(conn) {}
  void update(Table table, std::int64_t id, std::string_view sql, db::Params params);
  // Runs every queued statement through PreparedWrites; throws db::DatabaseError.
  void flush();

 private:
  struct Write {
    Table table;
    std::int64_t id;
    std::size_t sql;  // position in sqls_
    db::Params params;
  };
  PreparedWrites writes_;
  std::vector<std::string> sqls_;
  std::vector<Write> queue_;
};

// _recompute_furnace_cost for the many consumers of a pass whose slot writes are queued: each
// furnace's cost fields are read once (through one statement prepared once), as the ledger holds
// them before the first write noted for it, and every slot write noted since is applied to them.
// Must not outlive the connection.
class FurnaceCosts {
 public:
  explicit FurnaceCosts(db::LedgerConnection& conn) : conn_(conn) {}
  FurnaceCosts(const FurnaceCosts&) = delete;
  FurnaceCosts& operator=(const FurnaceCosts&) = delete;
  // Notes the write that makes slot `slot_id` of `furnace_id` a reused slot: status "reinvested",
  // purchase price `price` (CNY), reinvest_cost_added 1 or 0.
  void reinvested(std::int64_t furnace_id, std::int64_t slot_id, double price, bool cost_added);
  // Reads the cost fields of the furnaces that are not read yet, in the order of their ids: one
  // after another their slots lie together in the ledger, where the order the pass needs them in
  // would read them from everywhere.
  void prefetch(std::vector<std::int64_t> furnace_ids);
  double operator()(std::int64_t furnace_id);

 private:
  struct Slot {
    std::int64_t id = 0;
    StoredCostFields cost;
  };
  struct Noted {
    std::int64_t slot_id;
    double price;
    bool cost_added;
  };
  static void apply(std::vector<Slot>& slots, const Noted& write);
  std::vector<Slot>& load(std::int64_t furnace_id);

  db::LedgerConnection& conn_;
  std::optional<db::PreparedStatement> stmt_;  // prepared on the first read
  std::unordered_map<std::int64_t, std::vector<Slot>> furnaces_;
  std::unordered_map<std::int64_t, std::vector<Noted>> noted_;  // for furnaces not read yet
};

// What the output-reuse phases share within one reuse pass: the current view of every ledger
// record (each write of a phase is applied to it) and the claim registry (each binding registered
// in it). Phases 1 and 2 load it; phase 3 loads what is not loaded yet, so that it sees exactly
// what a fresh read of the ledger would show after phases 1 and 2.
//
// The slots of every phase come from one read too: the free slots of open consumers and every
// reused-output slot, in the order (consumer occurred_at, consumer id, slot_index). Phases 1 and 2
// apply each binding to the slot it fills, so phase 3 picks its free and reused slots from the
// same rows.
struct ReuseState {
  bool furnaces_loaded = false;
  std::unordered_map<std::int64_t, FurnaceRow> furnaces;
  std::optional<ReinvestClaimRegistry> registry;
  std::optional<std::vector<SlotRow>> slots;

  void load_furnaces(db::LedgerConnection& conn);
  ReinvestClaimRegistry& load_registry(db::LedgerConnection& conn);
  std::vector<SlotRow>& load_slots(db::LedgerConnection& conn);
};

ReuseCounts ledger_output_reuse(const SyncContext& ctx, ReuseState& state);
RawReuseCounts raw_eco_output_reuse(const SyncContext& ctx, ReuseState& state);

// The output of a completed raw ECO furnace that no live record represents, as phase 3 books it.
struct RawProducer {
  std::string furnace_id;  // as stored
  std::string asset;       // text form
  std::string name;        // text form
  std::string hash;        // text of
  std::optional<double> wear;  // output_wear read by wear_number
  double ref_price = 0.0;
  db::KeptValue raw_json;
  std::optional<LocalDateTime> time;
};

// Phase 3 decided before its first write: the outputs still free to book, the free slots of open
// consumers (rows of the state's slots), and each output paired with the one slot it alone fits
// best, as (output, slot) positions in booking order: outputs with a time first, earliest first,
// then by ECO id, consumer and slot.
struct RawReusePlan {
  std::vector<RawProducer> producers;
  std::vector<const SlotRow*> slots;
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
};
RawReusePlan plan_raw_eco_reuse(db::LedgerConnection& conn, ReuseState& state);
// Books the plan's pairs, each checked again against the claims the earlier ones registered;
// `now` is the updated_at of every row written.
RawReuseCounts apply_raw_eco_reuse(db::LedgerConnection& conn, ReuseState& state, const RawReusePlan& plan,
                                   std::string_view now);

// The claim keys of the rows the passes hold: the producer's id, ECO id, asset id, output name and
// wear; the slot's asset id, item name and wear. Each is the key of the stored values the row was
// read from: the held texts are the stored texts as blank_zero_text (or trimmed_text) reads them, which
// drops nothing the key keeps, and a wear reads as a claim wear exactly when its number is above 0.
// One value stands apart: an empty blob name, which the rows hold as its text form "[]".
ClaimKey claim_key(const FurnaceRow& producer);
ClaimKey claim_key(const SlotRow& slot);
ClaimKey claim_key(const RawProducer& producer);

// Field names in a stored UserLockedFields text.
bool is_locked(const std::string& user_locked_fields, std::string_view field_name);
// Whether a reused output's value counts in its consumer's cost: not for a workbook consumer, nor
// for one whose cost the user locked.
bool adds_reused_cost(const FurnaceRow& consumer);

// Rule cores over typed values; wears as wear_number and _wear_number read them.
bool output_has_identity(std::string_view trimmed_asset_id, std::optional<double> output_wear);
// A map member would convert to the number silently and throw on a text: read it first.
bool output_has_identity(std::string_view, const common::Json&) = delete;
bool slot_accepts(const SlotRow& slot);
// The slot score over typed values is reinvest_score (reuse.h).

// Chain walk along reinvested_to_furnace_id; `next_of(id)` gives the id's link or nullopt.
template <typename NextOf>
bool chain_hits(std::int64_t start_id, std::int64_t target_id, NextOf&& next_of) {
  std::optional<std::int64_t> current = start_id;
  std::unordered_set<std::int64_t> visited;
  while (current && !visited.contains(*current)) {
    if (*current == target_id) return true;
    visited.insert(*current);
    current = next_of(*current);
  }
  return false;
}

// Sorted (wear, index) pairs for window lookups; indexes whose wear does not read are left out.
class WearIndex {
 public:
  void add(std::optional<double> wear, std::size_t index);
  void add(const common::Json&, std::size_t) = delete;  // read the wear first (_wear_number)
  void finish();
  // Indexes whose wear lies within `tol` (with a margin) of `wear`; the caller applies the exact rule.
  template <typename Visit>
  void near(const common::Json&, double, Visit&&) const = delete;  // read the wear first
  template <typename Visit>
  void near(std::optional<double> value, double tol, Visit&& visit) const {
    if (!value || !(*value > 0)) return;
    const double margin = 2 * tol + 1e-12;
    auto it = std::lower_bound(entries_.begin(), entries_.end(), std::make_pair(*value - margin, std::size_t{0}));
    for (; it != entries_.end() && it->first <= *value + margin; ++it) visit(it->second);
  }
 private:
  std::vector<std::pair<double, std::size_t>> entries_;
};

}  // namespace sync_service::reuse_detail
