// Output reuse phase 3: outputs of completed raw ECO furnaces that no live record represents.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "ledger_backend/clients/eco_furnace/eco_time.h"
#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/time_text.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/db/furnace_rows.h"
#include "ledger_backend/sync_service/matching/matching.h"
#include "ledger_backend/sync_service/reuse/reuse.h"
#include "ledger_backend/sync_service/reuse/rows.h"
#include "ledger_backend/sync_service/rules/rules.h"
#include "ledger_backend/sync_service/store/store.h"
#include "ledger_backend/sync_service/rules/slots.h"

namespace sync_service {

using common::Json;
using reuse_detail::FurnaceRow;
using reuse_detail::RawProducer;
using reuse_detail::RawReusePlan;
using reuse_detail::SlotRow;

namespace {


// Scores an output against a slot, lower being better. The wear test gates the name test, so an
// equal name with a different wear gives no rank at all.
std::optional<int> rank(std::string_view raw_asset, std::optional<double> raw_wear, std::string_view raw_name,
                        std::string_view raw_hash, std::string_view slot_asset, std::optional<double> slot_wear,
                        std::string_view slot_name, std::string_view slot_hash) {
  // Two empty asset ids must not count as equal, or outputs without an id would take rank 0 on
  // slots without one.
  if (!raw_asset.empty() && raw_asset == slot_asset) return 0;
  // Different known asset ids do not exclude a pair on their own: the exact wear decides.
  if (!wear_numbers_equal(raw_wear, slot_wear, EXACT_WEAR_TOLERANCE)) return std::nullopt;
  // A placeholder slot name or a nameless output cannot contradict the pair, so the exact wear
  // that already passed is enough for rank 1.
  if (_generic_material_name(slot_name) || raw_name.empty()) return 1;
  if (skin_texts_match(slot_name, raw_name, raw_hash, slot_hash)) return 1;
  return std::nullopt;
}

// The completion time in a stored raw_json text; none for any other value.
std::optional<LocalDateTime> output_time(const db::StoredValue& raw_json) {
  // Starts as an empty object, so a non-text value, unparsable JSON or JSON that is not an object
  // all go on without a stamp instead of throwing.
  Json object = Json::object();
  if (raw_json.is_text()) {
    try {
      Json parsed = common::parse_json(raw_json.bytes.empty() ? std::string_view("{}") : raw_json.bytes);
      if (parsed.is_object()) object = std::move(parsed);
    } catch (const std::exception&) {
    }
  }
  Json stamp;
  // A ReplaceTime that is present but not truthy falls through to the lower-case key, which is
  // taken as it stands.
  if (const Json* replace = common::member(object, "ReplaceTime"); replace != nullptr && common::is_truthy(*replace)) {
    stamp = *replace;
  } else if (const Json* lower = common::member(object, "replaceTime"); lower != nullptr) {
    stamp = *lower;
  }
  return _parse_ts(std::string_view(eco_furnace::_normalize_eco_time(stamp)));
}

// Reads the stored values with the same text and wear helpers as read_raw_producers, so the map
// form ranks a pair as the plan does.
std::optional<int> rank(const db::RawEcoFurnaceRow& raw, const db::FurnaceMaterialRow& slot) {
  return rank(trimmed_text(raw.result_asset_id), wear_number(raw.output_wear), trimmed_text(raw.output_name),
              blank_zero_text(raw.output_hash_name), trimmed_text(slot.slot_asset_id), wear_number(slot.paint_wear),
              trimmed_text(slot.item_name), blank_zero_text(slot.hash_name));
}

// The query drops a completed furnace once a ledger record represents it. A record from 'excel'
// with neither a reuse link nor a sell order does not count, so its furnace still yields an output
// here.
std::vector<RawProducer> read_raw_producers(db::LedgerConnection& conn) {
  std::vector<RawProducer> producers;
  for (db::RawEcoFurnaceRow& row : db::read_raw_eco_furnaces(
           conn, "WHERE r.furnace_state = '已完成' AND NOT EXISTS (SELECT 1 FROM furnace_records f WHERE "
                 "f.eco_furnace_id = r.furnace_id AND (f.source != 'excel' OR f.reinvested_to_furnace_id IS NOT NULL "
                 "OR (f.matched_sell_order_id IS NOT NULL AND f.matched_sell_order_id != ''))) "
                 "ORDER BY r.furnace_id ASC")) {
    RawProducer p;
    p.furnace_id = db::text_form(row.furnace_id);
    p.asset = trimmed_text(row.result_asset_id);
    p.name = trimmed_text(row.output_name);
    p.hash = blank_zero_text(row.output_hash_name);
    p.wear = wear_number(row.output_wear);
    p.ref_price = _to_float(row.output_ref_price, 0.0);
    // The JSON is moved along unparsed; the plan parses it for the completion time after its
    // filter has removed the outputs already booked.
    p.raw_json = std::move(row.raw_json);
    producers.push_back(std::move(p));
  }
  return producers;
}

// The reused-output slots of every furnace, for the already-claimed test.
class ClaimedSlots {
 public:
  // Keeps the pointers it is given, so the slot rows must outlive this object. The wear index
  // stores positions in slots_, which holds() maps back to rows.
  explicit ClaimedSlots(std::vector<const SlotRow*> slots) : slots_(std::move(slots)) {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (!slots_[i]->slot_asset_id.empty()) assets_.insert(slots_[i]->slot_asset_id);
      wears_.add(slots_[i]->wear, i);
    }
    // All adds come before finish() and all near() queries after it; the producer index in the
    // plan follows the same order.
    wears_.finish();
  }

  // True when the output already sits in a reused-output slot: by asset id, or by exact wear with
  // a matching or placeholder name.
  bool holds(const RawProducer& p) const {
    if (!p.asset.empty() && assets_.contains(p.asset)) return true;
    bool found = false;
    wears_.near(p.wear, EXACT_WEAR_TOLERANCE, [&](std::size_t i) {
      // The visitor has no way to stop near(), so once a match is found the remaining hits return
      // at once; otherwise a later mismatch would overwrite found with false.
      if (found) return;
      const SlotRow& slot = *slots_[i];
      // The index narrows the candidates, and the exact comparison still decides each one.
      if (!wear_numbers_equal(p.wear, slot.wear, EXACT_WEAR_TOLERANCE)) return;
      const std::string slot_name = common::strip(slot.item_name);
      found = _generic_material_name(slot_name) || p.name.empty() ||
              skin_texts_match(slot_name, p.name, p.hash, slot.hash_name);
    });
    return found;
  }

 private:
  std::vector<const SlotRow*> slots_;
  std::unordered_set<std::string> assets_;
  reuse_detail::WearIndex wears_;
};

// The sell time of the consumer that owns `slot`; none when the consumer is not loaded.
std::optional<LocalDateTime> consumer_time(const std::unordered_map<std::int64_t, FurnaceRow>& furnaces,
                                           const SlotRow& slot) {
  const auto found = furnaces.find(slot.furnace_record_id);
  if (found == furnaces.end()) return std::nullopt;
  return found->second.sell_time;
}

}  // namespace

// The map forms read their maps as the typed rows they stand for.
std::optional<int> _raw_eco_reuse_rank(const Json& raw, const Json& slot) {
  return rank(db::raw_eco_furnace_of(raw), db::furnace_slot_of(slot));
}

std::optional<LocalDateTime> _raw_eco_output_time(const Json& raw) {
  return output_time(db::raw_eco_furnace_of(raw).raw_json);
}

// Starts from a fresh ReuseState, so slots, furnaces and claims are read anew for a standalone run
// instead of being shared with earlier phases.
RawReuseCounts _auto_match_raw_eco_outputs(const SyncContext& ctx) {
  reuse_detail::ReuseState state;
  return reuse_detail::raw_eco_output_reuse(ctx, state);
}

RawReuseCounts _auto_match_raw_eco_outputs(db::LedgerConnection& conn) {
  return _auto_match_raw_eco_outputs(production_context(conn));
}

// Filters out booked outputs, finds the best-ranked outputs for each free slot, and keeps the
// pairs that are unique from both sides. Nothing is written here; the result is what
// apply_raw_eco_reuse carries out.
RawReusePlan reuse_detail::plan_raw_eco_reuse(db::LedgerConnection& conn, ReuseState& state) {
  RawReusePlan plan;
  // Outputs first: a ledger that holds a record for every completed raw furnace has none to book,
  // and then the slots (every free one of the ledger) are not read at all.
  std::vector<RawProducer> unfiltered = read_raw_producers(conn);
  if (unfiltered.empty()) return plan;
  // These pointers refer to rows owned by state, so state must outlive the plan and its slots must
  // not be reloaded before the plan is applied.
  std::vector<const SlotRow*>& slots = plan.slots;
  // The free slots of open consumers, and (below) the reused-output slots, from the pass's one
  // read of the slots as phases 1 and 2 left them.
  const std::vector<SlotRow>& all_slots = state.load_slots(conn);
  for (const SlotRow& slot : all_slots) {
    if (slot.consumer_open && slot.match_status == "unmatched" && slot.raw_free) slots.push_back(&slot);
  }
  if (slots.empty()) return plan;

  // Must run before state.furnaces is used, both here and in apply_raw_eco_reuse, which reads the
  // same map without loading it.
  state.load_furnaces(conn);
  const std::unordered_map<std::int64_t, FurnaceRow>& furnaces = state.furnaces;
  std::unordered_set<std::string> unlinked_by_user;  // ECO ids of records whose reuse link the user undid
  for (const auto& [id, row] : furnaces) {
    // A lock on the link field means the user decided about this output, so the filter below keeps
    // it from being booked again.
    if (reuse_detail::is_locked(row.user_locked_fields, "reinvested_to_furnace_id") && !row.eco_furnace_id.empty()) {
      unlinked_by_user.insert(row.eco_furnace_id);
    }
  }
  ReinvestClaimRegistry& registry = state.load_registry(conn);
  // Outputs already booked: the producer ids of raw-output slots, and every reused-output slot of
  // any furnace (read together, in one pass over the slots).
  std::unordered_set<std::string> consumed_ids;
  std::vector<const SlotRow*> reinvested;
  for (const SlotRow& slot : all_slots) {
    if (slot.match_source != _RAW_ECO_REUSE_SOURCE && slot.match_status != "reinvested") continue;
    if (slot.match_source == _RAW_ECO_REUSE_SOURCE) {
      // The producer id is what follows the first '#': for "RAWECO#123" the '#' is at position 6
      // and "123" is kept. A marker without '#' names no producer and is passed over.
      if (const std::size_t hash = slot.purchase_order_id.find('#'); hash != std::string::npos) {
        consumed_ids.insert(slot.purchase_order_id.substr(hash + 1));
      }
    }
    if (slot.match_status == "reinvested") reinvested.push_back(&slot);
  }
  const ClaimedSlots claimed(std::move(reinvested));

  std::vector<RawProducer>& producers = plan.producers;
  producers = std::move(unfiltered);
  // An output is dropped if any one source shows it as used: a raw marker, a user lock, a
  // reused-output slot or the claim registry. The positions indexed below depend on this erase
  // being finished.
  std::erase_if(producers, [&](const RawProducer& p) {
    return consumed_ids.contains(p.furnace_id) || unlinked_by_user.contains(p.furnace_id) || claimed.holds(p) ||
           registry.holds(reuse_detail::claim_key(p));
  });
  if (producers.empty()) return plan;
  std::unordered_map<std::string, std::vector<std::size_t>> by_asset;
  reuse_detail::WearIndex wears;
  for (std::size_t i = 0; i < producers.size(); ++i) {
    producers[i].time = output_time(producers[i].raw_json);
    if (!producers[i].asset.empty()) by_asset[producers[i].asset].push_back(i);
    wears.add(producers[i].wear, i);
  }
  wears.finish();

  // Best candidates of every slot, decided before any write.
  std::vector<std::vector<std::size_t>> best(slots.size());
  // For each producer, the number of slots that have it among their best candidates, ties
  // included.
  std::vector<int> hits(producers.size(), 0);
  for (std::size_t s = 0; s < slots.size(); ++s) {
    const SlotRow& slot = *slots[s];
    const auto ct = consumer_time(furnaces, slot);
    std::vector<std::size_t> candidates;
    if (!slot.slot_asset_id.empty()) {
      if (auto found = by_asset.find(slot.slot_asset_id); found != by_asset.end()) candidates = found->second;
    }
    wears.near(slot.wear, EXACT_WEAR_TOLERANCE, [&candidates](std::size_t i) { candidates.push_back(i); });
    // One producer can be found by asset id and again by wear. Left in twice, it would make
    // best[s] hold two entries and the slot would look ambiguous.
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    // Starts one worse than the weakest rank, 1, so the first accepted candidate sets the level.
    int best_rank = 2;
    for (const std::size_t i : candidates) {
      const RawProducer& p = producers[i];
      // A furnace cannot consume its own output.
      if (!slot.consumer_eco_id.empty() && slot.consumer_eco_id == p.furnace_id) continue;
      // An output finished after the consumer's time cannot have gone into it. When either time is
      // unknown the pair stays eligible.
      if (p.time && ct && *p.time > *ct) continue;
      const auto r = rank(p.asset, p.wear, p.name, p.hash, slot.slot_asset_id, slot.wear,
                          common::strip(slot.item_name), slot.hash_name);
      if (!r) continue;
      // A better rank discards what was collected so far: after two candidates of rank 1, one of
      // rank 0 leaves itself as the sole entry.
      if (*r < best_rank) {
        best_rank = *r;
        best[s].clear();
      }
      if (*r == best_rank) best[s].push_back(i);
    }
    for (const std::size_t i : best[s]) ++hits[i];
  }

  std::vector<std::pair<std::size_t, std::size_t>>& pairs = plan.pairs;  // (producer, slot)
  for (std::size_t s = 0; s < slots.size(); ++s) {
    // Both sides must be unique. If slot A ties between P and Q while slot B fits P alone, hits[P]
    // is 2, so neither slot is booked.
    if (best[s].size() == 1 && hits[best[s].front()] == 1) pairs.emplace_back(best[s].front(), s);
  }
  if (pairs.empty()) return plan;
  // Orders the bookings: outputs without a time first, since false sorts before true, then by
  // time, producer id, consumer and slot index. The ids compare as text, so "10" comes before "9".
  const auto key = [&](const std::pair<std::size_t, std::size_t>& pair) {
    const RawProducer& p = producers[pair.first];
    return std::make_tuple(p.time.has_value(), p.time.value_or(LocalDateTime{}), p.furnace_id,
                           slots[pair.second]->furnace_record_id, slots[pair.second]->slot_index);
  };
  std::stable_sort(pairs.begin(), pairs.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
  return plan;
}

// Needs the same state the plan was built from, because the slot pointers and the loaded furnaces
// live there. Updates are queued and written by flush().
RawReuseCounts reuse_detail::apply_raw_eco_reuse(db::LedgerConnection& conn, ReuseState& state,
                                                 const RawReusePlan& plan, std::string_view now) {
  RawReuseCounts counts;
  if (plan.pairs.empty()) return counts;
  const std::unordered_map<std::int64_t, FurnaceRow>& furnaces = state.furnaces;
  ReinvestClaimRegistry& registry = state.load_registry(conn);
  reuse_detail::QueuedWrites writes(conn);
  using Table = reuse_detail::QueuedWrites::Table;
  reuse_detail::FurnaceCosts recompute_cost(conn);
  // Gathers the consumers whose cost will change so that their data is fetched in one go. One that
  // receives two outputs appears twice.
  std::vector<std::int64_t> consumers;
  for (const auto& pair : plan.pairs) {
    const auto consumer = furnaces.find(plan.slots[pair.second]->furnace_record_id);
    if (consumer != furnaces.end() && reuse_detail::adds_reused_cost(consumer->second)) consumers.push_back(consumer->first);
  }
  recompute_cost.prefetch(std::move(consumers));
  try {
    for (const auto& [pi, si] : plan.pairs) {
      const RawProducer& p = plan.producers[pi];
      const SlotRow& slot = *plan.slots[si];
      const auto consumer = furnaces.find(slot.furnace_record_id);
      if (consumer == furnaces.end()) continue;
      // Checked again because each booking in this loop adds claims, so an earlier pair may have
      // used up the same physical item since the plan was made.
      if (registry.holds(reuse_detail::claim_key(p))) continue;
      const auto ct = consumer_time(furnaces, slot);
      if (p.time && ct && *p.time > *ct) continue;
      // Rounds before testing: a reference price of 0.004 becomes 0.00 and the output stays
      // unbooked, with its slot free and no claim registered.
      const double price = common::round_to(p.ref_price, 2);
      if (price <= 0) continue;
      const bool add_cost = reuse_detail::adds_reused_cost(consumer->second);
      // The currency is set to CNY, so one price fills both the original and the CNY column.
      // reinvest_cost_added records whether this price was to count towards the consumer's cost.
      writes.update(
          Table::Slots, slot.id,
          "UPDATE furnace_materials SET purchase_order_id = ?, purchase_platform = ?, purchase_price_orig = ?, "
          "purchase_currency = 'CNY', purchase_price_cny = ?, match_source = ?, match_status = 'reinvested', "
          "reinvest_cost_added = ?, updated_at = ? WHERE id = ?",
          {raw_eco_marker(p.furnace_id), _RAW_ECO_REUSE_PLATFORM, price, price, _RAW_ECO_REUSE_SOURCE, add_cost ? 1 : 0,
           now, slot.id});
      // The slot update may still be in the queue, so the calculator is told of the new price
      // before it is asked for the cost below.
      recompute_cost.reinvested(consumer->first, slot.id, price, add_cost);
      // The output and the slot's own item are both claimed, so later pairs, and later users of
      // this state, find the item under either identity.
      registry.add(reuse_detail::claim_key(p));
      registry.add(reuse_detail::claim_key(slot));
      if (add_cost) {
        const double cost = recompute_cost(consumer->first);
        // A cost of 0 or less is not written, and the record keeps the cost_b it has.
        if (cost > 0) {
          writes.update(Table::Records, consumer->first,
                        "UPDATE furnace_records SET cost_b = ?, updated_at = ? WHERE id = ?", {cost, now, consumer->first});
          // Counts cost writes, not distinct furnaces: two outputs booked into one consumer can
          // add 2.
          ++counts.costs_filled;
        }
      }
      ++counts.reinvested_count;
    }
  } catch (...) {
    // The bookings before the failure are written, as they would have been one by one.
    writes.flush();
    throw;
  }
  // Stands outside the try block, so a failure in this flush does not run the flush in the handler
  // as well.
  writes.flush();
  return counts;
}

// Plan and apply share one state, which keeps the plan's slot pointers valid and lets apply see
// the loaded furnaces and claims.
RawReuseCounts reuse_detail::raw_eco_output_reuse(const SyncContext& ctx, ReuseState& state) {
  const RawReusePlan plan = plan_raw_eco_reuse(ctx.db(), state);
  return apply_raw_eco_reuse(ctx.db(), state, plan, ctx.now());
}

}  // namespace sync_service
