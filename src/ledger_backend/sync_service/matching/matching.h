#pragma once
// Material matching: the passes of the automatic reconcile that date ECO-linked records, fill their
// costs from contract records, rebuild every ECO-linked furnace's material slots, bind each slot
// one-to-one to a settled purchase order by its wear, and book the furnace's cost and co-invest
// share; plus the two readers of a furnace's slots that the cost rules need.
//
// Every pass runs on the caller's connection inside the caller's write transaction
// (common::ImmediateTransaction): none of them begins, commits or rolls back, and an error leaves
// the rollback to the caller. Each pass reads its rows first, decides every candidate, and then
// writes; whatever could go two ways is left for manual review. One thread at a time, like the
// connection.
//
// Also the matching's readings the reuse passes share: a stored slot's cost fields, and the text
// storage, stored-text order and in-place reordering of text_pool.h, text_order.h and reorder.h.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ledger_backend/common/json.h"
#include "ledger_backend/db/beside/beside.h"
#include "ledger_backend/sync_service/context.h"
#include "ledger_backend/sync_service/matching/reorder.h"
#include "ledger_backend/sync_service/matching/text_order.h"
#include "ledger_backend/sync_service/matching/text_pool.h"
#include "ledger_backend/sync_service/rules/cost.h"

namespace db {
class LedgerConnection;
struct StoredValue;
}

namespace sync_service {

namespace matching_detail {
struct MaterialMatchPlan;
}

// Whether a reused output's transfer value counts in its consumer's cost: read only for a
// "reinvested" slot (an unset value reads as 0; anything else must be an integer); 0 otherwise.
std::int64_t reinvest_cost_added(std::string_view match_status, const db::StoredValue& value);

// A stored slot's cost fields, holding their own status text, read from the four stored columns
// the way the furnace's cost reads them: the status's text form, the prices as numbers (0 when
// none), the added flag by reinvest_cost_added.
struct StoredCostFields {
  std::string match_status;
  double purchase_price_cny = 0.0;
  double eco_ref_price = 0.0;
  std::int64_t reinvest_cost_added = 0;

  static StoredCostFields read(const db::StoredValue& match_status, const db::StoredValue& purchase_price_cny,
                               const db::StoredValue& eco_ref_price, const db::StoredValue& reinvest_cost_added);
  // A view for the cost rule; valid while this lives.
  SlotCostFields view() const { return {match_status, purchase_price_cny, eco_ref_price, reinvest_cost_added}; }
};

// The furnace's input cost from its stored slots (see _slot_cost_sum), rounded to 2 decimals; 0.0
// for a furnace without slots. Reads only; database errors and a reinvest_cost_added that is not
// an integer propagate.
double _recompute_furnace_cost(db::LedgerConnection& conn, std::int64_t furnace_id);

// The furnace's output-to-material link rows (a producer set in source_furnace_id, status
// "reinvested", or a reuse match_source), every column, by ascending slot_index. Reads only.
std::vector<common::Json> _reinvest_material_rows(db::LedgerConnection& conn, std::int64_t furnace_id);

// Writes every ECO-linked record's real ECO completion time onto occurred_at (unless the user
// locked it); an ECO-created record on a month period moves to the new month, the period row
// created inside the caller's transaction. Returns the number of records updated.
std::int64_t _backfill_occurred_at_from_eco(const SyncContext& ctx);

// Fills a missing or non-positive cost_b from the best contract record of the record's ECO
// formula (positive total cost first, then newest), a missing contract_record_id, and the recipe
// name of ECO-created records, each under the user's locks. Returns the number of records whose
// cost_b was filled.
std::int64_t _auto_fill_cost_from_contracts(const SyncContext& ctx);

// What one material matching run did.
struct MaterialMatchResult {
  std::int64_t furnaces_matched = 0;   // furnaces whose slots were rebuilt
  std::int64_t materials_total = 0;    // batch and contract items considered (own slots not counted)
  std::int64_t materials_matched = 0;  // slots bound to a purchase order
  std::int64_t costs_filled = 0;       // records whose update wrote cost_b
  // The four counters as an object, in this key order.
  common::Json to_json() const;
};

// What material matching reads from tables no earlier pass of the reconcile writes: the purchase
// orders with their claims and the exchange rate, the ECO material batches and, read beside, the
// raw ECO furnaces' facts. Read ahead of the reconcile's write transaction, it may stand in for
// the pass's own read only while the ledger is as it was when it was read (the caller checks); a
// run uses it up.
class MaterialSources {
 public:
  explicit MaterialSources(db::LedgerConnection& conn);
  // The same read, made beside `conn` (db::beside::read): the orders on one reader, the batches and
  // the raw furnaces each on a reader beside it, while the caller goes on; parts() waits for it.
  // The readers see the last commit at some moment after the call: while `conn` holds the write
  // lock (an ImmediateTransaction), the tables as `conn`'s transaction found them, provided that
  // transaction writes none of them; before, what `conn` will find under the lock if no other
  // connection commits in between (db::beside::Confirm tells). Where no reader can be had, they are
  // read on `conn` before this returns.
  static std::unique_ptr<MaterialSources> read_beside(db::LedgerConnection& conn);
  ~MaterialSources();
  MaterialSources(const MaterialSources&) = delete;
  MaterialSources& operator=(const MaterialSources&) = delete;

  struct Parts;
  // Waits for the read; rethrows what it threw. Any thread.
  Parts& parts();
  // Whether parts() brings the raw furnaces' facts (read_beside only).
  bool reads_raw_facts() const { return reads_raw_facts_; }

 private:
  MaterialSources() = default;
  bool reads_raw_facts_ = false;
  std::mutex fetching_;
  std::atomic<Parts*> ready_{nullptr};  // parts_, once it holds the read
  std::unique_ptr<Parts> parts_;
  db::beside::Ahead<std::unique_ptr<Parts>> reading_;
};

// Where material matching reads the tables it does not write before its plan is made.
enum class MatchingReads : std::uint8_t {
  // Everything on the caller's connection, one read after another.
  OnConnection,
  // The purchase orders, their claims, the ECO materials, the raw ECO furnaces and the stored
  // slots on readers of their own beside the caller's connection (MaterialSources::read_beside),
  // while the records are read and the furnaces planned. Only for a caller whose open write
  // transaction has written none of those tables; reads as OnConnection does outside an
  // ImmediateTransaction and for an in-memory ledger.
  Beside,
};

// Material matching planned while the passes before it run. Started once the reconcile's write
// transaction holds the lock and before it has written anything, the plan is made on a reader
// beside its connection (db::beside::read), which sees the ledger just as that transaction found
// it (so do readers beside that reader: no other connection can commit meanwhile). It stands in
// for the plan the pass would make only if the passes in between wrote nothing it reads (the
// caller's pass table tells); otherwise the plan is stopped and the pass plans again.
class MatchingAhead {
 public:
  // Starts the plan, taking `sources` for the orders and batches, ECO times dated against `now`
  // (also the time stamp of its writes). nullptr, `sources` left as they were, where `conn` holds
  // no write transaction or the plan cannot be made beside it.
  static std::unique_ptr<MatchingAhead> start(db::LedgerConnection& conn, std::unique_ptr<MaterialSources>& sources,
                                              std::string now);
  // Stops the plan if it still runs and waits for it, and for the plan written to be let go of.
  ~MatchingAhead();
  MatchingAhead(const MatchingAhead&) = delete;
  MatchingAhead& operator=(const MatchingAhead&) = delete;

  // The pass on `ctx`'s connection, the one start() was given: the plan made ahead written when it
  // `holds` (the caller knows no write since start() touched what the matching reads) and was
  // made; otherwise _auto_match_furnace_materials(ctx, sources, MatchingReads::Beside) with the
  // sources of the plan dropped (read again only where its making failed). Once.
  MaterialMatchResult run(const SyncContext& ctx, bool holds);
  // After run(): whether the plan made ahead was written, and whether that plan wrote any slot
  // (its record writes touch only cost_b, value_c, mode, self_ratio, note and updated_at).
  bool stood() const { return stood_; }
  bool wrote_slots() const { return wrote_slots_; }

 private:
  MatchingAhead() = default;
  bool stood_ = false;
  bool wrote_slots_ = true;
  std::string now_;
  struct Planned {
    std::shared_ptr<matching_detail::MaterialMatchPlan> plan;
    bool complete = false;  // false: stopped before it was made
  };
  db::beside::Ahead<Planned> plan_;
  db::beside::Ahead<void> freeing_;  // the plan written, let go of beside
};

// Gives every ECO-linked furnace that is not in progress its material slots, from the one ECO
// material transfer that filled it or else its recipe's contract snapshot, binds each slot to a
// settled purchase order of the same wear only where the pairing is unique (a batch or an order
// that two furnaces want equally goes to neither; an order one furnace fits better is withheld
// from the others; orders claimed by hand are never bound), and books cost_b, value_c, mode,
// self_ratio and the share note tag under the user's locks. Returns its counters. `sources`, when
// given, is taken instead of reading those tables again.
MaterialMatchResult _auto_match_furnace_materials(const SyncContext& ctx,
                                                  std::unique_ptr<MaterialSources> sources = nullptr,
                                                  MatchingReads reads = MatchingReads::OnConnection);

}  // namespace sync_service
