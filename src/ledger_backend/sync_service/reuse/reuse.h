#pragma once
// Output reuse and sell matching: each pending furnace output is bound to its unique settled sell
// order, and outputs that went back into a later furnace as material (回炉) are booked there once,
// never twice and never in a cycle.
//
// The passes (_auto_match_sell_orders, _auto_match_reinvested_outputs and its phases) run on the
// reconcile's connection inside the caller's BEGIN IMMEDIATE transaction: they read and write
// through it and never begin, commit or roll back. Each decides every candidate before its first
// write and binds only pairs that are unique from both sides. Database errors propagate.
//
// The rules and the claim registry are pure (the registry builder only reads). Maps passed in are
// rows as string-keyed JSON objects; a missing key reads as null. The reinvest rules and the raw ECO
// rank read a row map as the typed row of db/furnace_rows.h it stands for, so that a map and a
// typed row give the same answer. One thread at a time per
// connection; the pure functions on any thread.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ledger_backend/common/json.h"
#include "ledger_backend/db/furnace_rows.h"
#include "ledger_backend/sync_service/context.h"
#include "ledger_backend/sync_service/rules/rules.h"

namespace db {
class LedgerConnection;
}

namespace sync_service {

// ---------------------------------------------------------------------------------------------
// Sell matching

// A furnace's trusted time: its occurred_at parsed, unless that is empty or equals created_at (a
// record synced without an upstream time only carries the sync instant). Null when untrusted or
// unreadable.
std::optional<LocalDateTime> _furnace_sell_time(const common::Json& row);
std::optional<LocalDateTime> _furnace_sell_time(const db::FurnaceRecordRow& row);
std::optional<LocalDateTime> _furnace_sell_time(std::string_view occurred_at, std::string_view created_at);

// Binds every pending furnace output (pending_sale, unsold, not consumed as a material, with an
// asset id or a wear) to its one settled, uncancelled, unbound sell order: same asset first, then
// exact wear, then near wear with matching skins; an order claimed at its best tier by two
// furnaces, or a furnace with two candidates, stays for manual review. Writes output_sold_f (CNY),
// sale_status "settled" and matched_sell_order_id on the furnace and matched_furnace_id on the
// order; updated_at comes from ctx.now. Returns the number of furnaces bound.
std::int64_t _auto_match_sell_orders(const SyncContext& ctx);
// The same on the production context of `conn`.
std::int64_t _auto_match_sell_orders(db::LedgerConnection& conn);

// One furnace output bound to its sale: what the sell matching writes for it.
struct SellBinding {
  std::int64_t furnace_id = 0;
  double price = 0.0;  // CNY, for output_sold_f
  std::string order_id;
  std::string platform;  // the order's, as text
};
struct SellPlan {
  bool weighed = false;  // some pending furnace was weighed
  std::vector<SellBinding> bindings;
};
// _auto_match_sell_orders in two steps: every binding decided, reading only, and the bindings
// written with time stamp `now` (returns their number).
SellPlan plan_sell_matching(db::LedgerConnection& conn);
std::int64_t apply_sell_matching(db::LedgerConnection& conn, const std::vector<SellBinding>& bindings,
                                 const std::string& now);

// ---------------------------------------------------------------------------------------------
// Reinvest slot rules and candidate score

// True when the output can be told apart physically: an asset id, or a wear above 0.
bool _output_has_physical_identity(const common::Json& row);
bool _output_has_physical_identity(const db::FurnaceRecordRow& row);
// True when the slot can still receive a furnace output: no source_furnace_id, and either
// "unmatched" or a contract-snapshot slot that no purchase order claimed.
bool _slot_accepts_reinvest(const common::Json& slot);
bool _slot_accepts_reinvest(const db::FurnaceMaterialRow& slot);
// True when a slot name proves nothing about the skin: empty (after trimming) or a placeholder
// beginning with "配方材料".
bool _generic_material_name(const common::Json& value);
bool _generic_material_name(std::string_view value);
inline bool _generic_material_name(const std::string& value) { return _generic_material_name(std::string_view(value)); }
inline bool _generic_material_name(const char* value) { return _generic_material_name(std::string_view(value)); }

// How well one producer output fits one slot: (0.99, 产物资产ID完全一致), (0.98, 15位磨损完全一致),
// (0.85, 物品名一致) or (0.0, no reasons).
struct ReinvestScore {
  double confidence = 0.0;
  std::vector<std::string> reasons;
};
ReinvestScore _reinvest_candidates_for_slot(const common::Json& source, const common::Json& slot);
ReinvestScore _reinvest_candidates_for_slot(const db::FurnaceRecordRow& source, const db::FurnaceMaterialRow& slot);
// The same score over values already read: ids and names as trimmed_text, hashes as blank_zero_text
// and wears as wear_number read the stored ones.
ReinvestScore reinvest_score(std::string_view output_asset, std::optional<double> output_wear,
                             std::string_view output_name, std::string_view output_hash, std::string_view slot_asset,
                             std::optional<double> slot_wear, std::string_view slot_name, std::string_view slot_hash);
// A wear held as JSON would convert to the number silently (and throw on a text): read it first
// (_wear_number).
ReinvestScore reinvest_score(std::string_view, const common::Json&, std::string_view, std::string_view,
                             std::string_view, const common::Json&, std::string_view, std::string_view) = delete;

// ---------------------------------------------------------------------------------------------
// Claim registry and chain check

// One claim identity; every member is optional (null or empty when absent) and is read in its
// normal form: furnace id as a whole number, ECO and asset ids as trimmed texts, the name in its
// canonical form, the wear as a number above 0. Name and wear count only together.
struct ClaimIdentity {
  common::Json furnace_id = nullptr;
  common::Json eco_id = nullptr;
  common::Json asset_id = nullptr;
  common::Json name = nullptr;
  common::Json wear = nullptr;
};

// The same identity with each member as the ledger stores it (null when absent). Its key is the
// key of the identity made of the members' to_json().
struct StoredClaimIdentity {
  db::StoredValue furnace_id = {};
  db::StoredValue eco_id = {};
  db::StoredValue asset_id = {};
  db::StoredValue name = {};
  db::StoredValue wear = {};
};

// An identity in its normal form, what the registry keeps and looks up: the furnace id when it
// reads as a whole number (a float truncated, a text holding one between blanks), the ECO and
// asset ids trimmed ("" when absent, numeric zero included), the name canonical (_norm_name, ""
// when absent), the wear when it reads as a number above 0.
struct ClaimKey {
  std::optional<std::int64_t> furnace_id = std::nullopt;
  std::string eco_id = {};
  std::string asset_id = {};
  std::string name = {};
  std::optional<double> wear = std::nullopt;

  static ClaimKey of(const ClaimIdentity& identity);
  static ClaimKey of(const StoredClaimIdentity& identity);
  bool operator==(const ClaimKey&) const = default;
};

// Every physical output already consumed as a material. `items` keeps (canonical name, wear) in
// registration order; `wears_by_name` indexes the same pairs so that a query is a lookup.
struct ReinvestClaimRegistry {
  std::unordered_set<std::int64_t> furnace_ids;
  std::unordered_set<std::string> eco_ids;
  std::unordered_set<std::string> asset_ids;
  std::vector<std::pair<std::string, double>> items;
  std::unordered_map<std::string, std::multiset<double>> wears_by_name;

  // Adds what the key holds (name and wear only together).
  void add(ClaimKey key);
  // True when the furnace id, ECO id or asset id is claimed, or the same name is claimed with a
  // wear at most REINVEST_WEAR_TOLERANCE away.
  bool holds(const ClaimKey& key) const;
};

ReinvestClaimRegistry _new_claim_registry();
// Adds what the identity holds; values that do not convert are skipped silently. The registry's
// add() and holds() do the same with the key.
void _register_claim(ReinvestClaimRegistry& registry, const ClaimIdentity& identity);
// True when the furnace id, ECO id or asset id is claimed, or the same canonical name is claimed
// with a wear at most REINVEST_WEAR_TOLERANCE away.
bool _is_producer_claimed(const ReinvestClaimRegistry& registry, const ClaimIdentity& identity);
// A registry of everything the ledger shows as consumed: records with reinvested_to_furnace_id,
// slots holding "FURNACE#" and "RAWECO#" markers (their producers and the slots' own items).
// Reads only.
ReinvestClaimRegistry _build_reinvest_claim_registry(db::LedgerConnection& conn);
// What the ledger's slot markers name as consumed ("FURNACE#" and "RAWECO#" slots, read_slot_marker),
// for ConsumedOutputs::by together with each record's own link. Reads only.
ConsumedOutputs _read_consumed_outputs(db::LedgerConnection& conn);

// Furnace id -> record row; only reinvested_to_furnace_id is read.
using FurnaceMap = std::unordered_map<std::int64_t, common::Json>;
// True when `target_id` lies downstream of `start_id` along reinvested_to_furnace_id (the start
// included). Throws common::ValueError for an id that is not a whole number.
bool _reinvest_chain_hits(const FurnaceMap& furnace_map, const common::Json& start_id, const common::Json& target_id);

// ---------------------------------------------------------------------------------------------
// Output reuse

struct ReuseCounts {
  std::int64_t reinvested_count = 0;
  std::int64_t materials_reinvested = 0;
  std::int64_t costs_filled = 0;
  // {"reinvested_count", "materials_reinvested", "costs_filled"} in this order.
  common::Json to_json() const;
};

struct RawReuseCounts {
  std::int64_t reinvested_count = 0;
  std::int64_t costs_filled = 0;
  // {"reinvested_count", "costs_filled"} in this order.
  common::Json to_json() const;
};

// Phases 1 and 2: outputs of live producers (unsold, not from the workbook) and of historical ones
// (workbook or settled records without a sell order) booked into the one free slot they fit alone.
// A phase-1 producer is settled at the transfer value ("REINVEST#" + consumer); a phase-2
// producer only gets the link. Both get note tags, the consumer its recomputed cost_b. A producer
// whose reinvested_to_furnace_id is user-locked is left alone.
// Time stamps come from ctx.now, here and in the passes below.
ReuseCounts _auto_match_furnace_output_reuse(const SyncContext& ctx);
ReuseCounts _auto_match_furnace_output_reuse(db::LedgerConnection& conn);

// Phase 3: outputs of completed raw ECO furnaces that no live record represents, booked into the
// one free slot they fit alone ("RAWECO#" + furnace id) at their reference price.
RawReuseCounts _auto_match_raw_eco_outputs(const SyncContext& ctx);
RawReuseCounts _auto_match_raw_eco_outputs(db::LedgerConnection& conn);

// The reuse pass: phases 1 and 2, then phase 3; the counts added up.
ReuseCounts _auto_match_reinvested_outputs(const SyncContext& ctx);
// The conn forms above run on the production context of `conn`.
ReuseCounts _auto_match_reinvested_outputs(db::LedgerConnection& conn);

// Rank of a raw ECO furnace output for a slot: 0 for the same asset id, 1 for an exact wear with a
// matching (or placeholder) name, null otherwise.
std::optional<int> _raw_eco_reuse_rank(const common::Json& raw, const common::Json& slot);
// Completion time of a raw ECO furnace from its raw_json ReplaceTime (or replaceTime); null when
// there is none usable.
std::optional<LocalDateTime> _raw_eco_output_time(const common::Json& raw);

}  // namespace sync_service
