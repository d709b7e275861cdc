// Output reuse phases 1 and 2: ledger records whose output went into a later furnace as material.
#include <algorithm>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/time_text.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/sync_service/matching/matching.h"
#include "ledger_backend/sync_service/reuse/reuse.h"
#include "ledger_backend/sync_service/reuse/rows.h"
#include "ledger_backend/sync_service/rules/rules.h"
#include "ledger_backend/sync_service/store/store.h"
#include "ledger_backend/sync_service/rules/slots.h"

namespace sync_service {

using common::Json;
using reuse_detail::FurnaceRow;
using reuse_detail::SlotRow;

namespace {

// The producers of both phases, in the order (occurred_at, id), from one read of the records:
// phase 1 the unsold records that do not come from the workbook, phase 2 the settled or workbook
// records never bound to a sale; neither already linked to a consumer. A producer whose output
// cannot be told apart physically is left out, and so is one whose reuse link the user undid
// (the lock that unbinding sets): the next reconcile must not make that link again.
using Producers = std::vector<const FurnaceRow*>;

std::pair<Producers, Producers> producers(const std::unordered_map<std::int64_t, FurnaceRow>& furnaces) {
  // Only the records that can give an output are put in order.
  Producers ordered;
  for (const auto& [id, row] : furnaces) {
    if (!row.matched_sell_order_blank || !row.reinvested_null) continue;
    if (!reuse_detail::output_has_identity(common::strip(row.result_asset_id), row.wear) ||
        reuse_detail::is_locked(row.user_locked_fields, "reinvested_to_furnace_id")) {
      continue;
    }
    ordered.push_back(&row);
  }
  // Ids are unique: the order is complete.
  std::sort(ordered.begin(), ordered.end(), [](const FurnaceRow* a, const FurnaceRow* b) {
    return std::tie(a->occurred_at, a->id) < std::tie(b->occurred_at, b->id);
  });
  Producers live, historical;
  for (const FurnaceRow* row : ordered) {
    if (row->sale_status == "pending_sale" && row->output_sold_null && row->source != "excel") live.push_back(row);
    if (row->sale_status == "settled" || row->source == "excel") historical.push_back(row);
  }
  return {std::move(live), std::move(historical)};
}

const std::optional<LocalDateTime>& sell_time(const FurnaceRow& row) { return row.sell_time; }

class OutputReuse {
 public:
  OutputReuse(db::LedgerConnection& conn, reuse_detail::ReuseState& state, std::vector<SlotRow*> slots,
              std::string now)
      : writes_(conn),
        costs_(conn),
        slots_(std::move(slots)),
        furnaces_(state.furnaces),
        registry_(state.load_registry(conn)),
        now_(std::move(now)) {}

  // Binds the phase's unique pairs; `live` says phase 1 (the producer is settled at the transfer
  // value) rather than phase 2 (the producer only gets the link).
  void run_phase(const Producers& producer_list, bool live) {
    if (producer_list.empty() || slots_.empty()) return;
    index_slots();
    const auto pairs = unique_pairs(producer_list);
    std::vector<std::int64_t> consumers;
    for (const auto& pair : pairs) {
      const std::int64_t consumer = slots_[pair.second]->furnace_record_id;
      if (const auto found = furnaces_.find(consumer); found != furnaces_.end() && reuse_detail::adds_reused_cost(found->second)) {
        consumers.push_back(consumer);
      }
    }
    costs_.prefetch(std::move(consumers));
    std::vector<std::size_t> bound;
    try {
      for (const auto& [p, s] : pairs) {
        if (bind(*producer_list[p], *slots_[s], live)) bound.push_back(s);
      }
    } catch (...) {
      // The binds before the failure are written, as they would have been one by one.
      writes_.flush();
      throw;
    }
    std::unordered_set<std::size_t> gone(bound.begin(), bound.end());
    std::vector<SlotRow*> left;
    left.reserve(slots_.size() - gone.size());
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (!gone.contains(i)) left.push_back(slots_[i]);
    }
    slots_ = std::move(left);
  }

  ReuseCounts counts() const { return {bindings_, bindings_, costs_filled_}; }

  // Writes what the phases bound.
  void flush() { writes_.flush(); }

 private:
  std::optional<std::int64_t> link_of(std::int64_t id) const {
    const auto found = furnaces_.find(id);
    if (found == furnaces_.end()) return std::nullopt;
    return found->second.reinvested_to;
  }

  bool chain_hits(std::int64_t start, std::int64_t target) const {
    return reuse_detail::chain_hits(start, target, [this](std::int64_t id) { return link_of(id); });
  }

  void index_slots() {
    by_asset_.clear();
    wears_ = {};
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (!slots_[i]->slot_asset_id.empty()) by_asset_[slots_[i]->slot_asset_id].push_back(i);
      wears_.add(slots_[i]->wear, i);
    }
    wears_.finish();
  }

  // Slots that can be eligible for the producer, in list order: the same asset, or a wear within
  // the reuse tolerance; every other slot fails the asset or the wear test.
  std::vector<std::size_t> slot_candidates(const FurnaceRow& p) const {
    std::vector<std::size_t> out;
    const std::string asset = common::strip(p.result_asset_id);
    if (!asset.empty()) {
      if (auto found = by_asset_.find(asset); found != by_asset_.end()) out = found->second;
    }
    wears_.near(p.wear, REINVEST_WEAR_TOLERANCE, [&out](std::size_t i) { out.push_back(i); });
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

  bool eligible(const FurnaceRow& p, const SlotRow& slot) const {
    const auto found = furnaces_.find(slot.furnace_record_id);
    if (found == furnaces_.end()) return false;
    const FurnaceRow& consumer = found->second;
    if (consumer.id == p.id || consumer.sale_status == "in_progress") return false;
    if (chain_hits(consumer.id, p.id)) return false;
    const auto pt = sell_time(p);
    const auto ct = sell_time(consumer);
    if (pt && ct && (*ct < *pt || (*ct == *pt && !(p.id < consumer.id)))) return false;
    const std::string p_asset = common::strip(p.result_asset_id);
    if (!p_asset.empty() && !slot.slot_asset_id.empty()) return p_asset == slot.slot_asset_id;
    if (!wear_numbers_equal(p.wear, slot.wear, REINVEST_WEAR_TOLERANCE)) return false;
    const std::string p_name = common::strip(p.output_name_d);
    const std::string s_name = common::strip(slot.item_name);
    if (_generic_material_name(s_name) || p_name.empty()) return true;
    return skin_texts_match(s_name, p_name, p.output_hash_name, slot.hash_name);
  }

  // Strictly one-to-one eligible pairs (producer position, slot position), decided before any
  // write, in binding order.
  std::vector<std::pair<std::size_t, std::size_t>> unique_pairs(const Producers& producer_list) const {
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    std::unordered_map<std::int64_t, int> per_producer, per_slot;
    for (std::size_t p = 0; p < producer_list.size(); ++p) {
      for (const std::size_t s : slot_candidates(*producer_list[p])) {
        if (!eligible(*producer_list[p], *slots_[s])) continue;
        pairs.emplace_back(p, s);
        ++per_producer[producer_list[p]->id];
        ++per_slot[slots_[s]->id];
      }
    }
    std::erase_if(pairs, [&](const auto& pair) {
      return per_producer[producer_list[pair.first]->id] != 1 || per_slot[slots_[pair.second]->id] != 1;
    });
    const auto key = [&](const std::pair<std::size_t, std::size_t>& pair) {
      const FurnaceRow& p = *producer_list[pair.first];
      const auto t = sell_time(p);
      // Unknown times first, then chronological (the order of their "%Y-%m-%d %H:%M:%S" texts).
      return std::make_tuple(t.has_value(), t.value_or(LocalDateTime{}), p.id, slots_[pair.second]->furnace_record_id);
    };
    std::stable_sort(pairs.begin(), pairs.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
    return pairs;
  }

  bool bind(const FurnaceRow& listed, SlotRow& slot, bool live) {
    const auto found = furnaces_.find(slot.furnace_record_id);
    if (found == furnaces_.end()) return false;
    FurnaceRow& consumer = found->second;
    FurnaceRow& producer = furnaces_.at(listed.id);
    if (chain_hits(consumer.id, producer.id)) return false;
    if (registry_.holds(reuse_detail::claim_key(listed))) return false;
    if (producer.reinvested_set) return false;
    const double value = listed.output_value_e;
    const double transfer = common::round_to(value > 0 ? value : slot.eco_ref_price, 2);
    if (transfer <= 0) return false;

    const std::string producer_id = std::to_string(producer.id);
    const std::string consumer_id = std::to_string(consumer.id);
    std::vector<std::string> columns = {"reinvested_to_furnace_id"};
    db::Params values = {consumer.id};
    producer.reinvested_set = true;
    producer.reinvested_to = consumer.id;
    if (live && !reuse_detail::is_locked(producer.user_locked_fields, "output_sold_f")) {
      columns.insert(columns.end(), {"output_sold_f", "sale_status", "matched_sell_order_id"});
      values.insert(values.end(), {transfer, "settled", reinvest_marker(consumer.id)});
      producer.output_sold_null = false;
      producer.sale_status = "settled";
      producer.matched_sell_order_id = reinvest_marker(consumer.id);
    }
    if (!reuse_detail::is_locked(producer.user_locked_fields, "note")) {
      producer.note = _append_note_tag(Json(producer.note), "[产物回炉→#" + consumer_id + "]");
      columns.push_back("note");
      values.push_back(producer.note);
    }
    columns.push_back("updated_at");
    values.push_back(now_);
    std::string sql = "UPDATE furnace_records SET ";
    for (std::size_t i = 0; i < columns.size(); ++i) sql += (i ? ", " : "") + columns[i] + " = ?";
    sql += " WHERE id = ?";
    values.push_back(producer.id);
    writes_.update(Table::Records, producer.id, sql, std::move(values));

    const bool add_cost = reuse_detail::adds_reused_cost(consumer);
    writes_.update(
        Table::Slots, slot.id,
        "UPDATE furnace_materials SET source_furnace_id = ?, purchase_order_id = ?, purchase_platform = ?, "
        "purchase_price_orig = ?, purchase_currency = 'CNY', purchase_price_cny = ?, purchase_ordered_at = ?, "
        "match_source = 'furnace_output_reuse', match_status = 'reinvested', reinvest_cost_added = ?, updated_at = ? "
        "WHERE id = ?",
        {producer.id, furnace_marker(producer.id), "炉产复用", transfer, transfer, producer.occurred_at, add_cost ? 1 : 0,
         now_, slot.id});
    costs_.reinvested(consumer.id, slot.id, transfer, add_cost);
    registry_.add(reuse_detail::claim_key(listed));
    registry_.add(reuse_detail::claim_key(slot));
    // The slot as the UPDATE left it, for phase 3 (text of the producer id, as a read gives it).
    slot.source_furnace_id = producer.id == 0 ? std::string() : producer_id;
    slot.purchase_order_id = furnace_marker(producer.id);
    slot.match_source = "furnace_output_reuse";
    slot.match_status = "reinvested";
    slot.raw_free = false;

    // The consumer's new cost and note go out in one UPDATE.
    bool cost_changed = false, note_changed = false;
    if (add_cost) {
      const double cost = costs_(consumer.id);
      if (cost > 0) {
        consumer.cost_b = cost;
        cost_changed = true;
        ++costs_filled_;
      }
    }
    if (!reuse_detail::is_locked(consumer.user_locked_fields, "note")) {
      std::string note = _append_note_tag(Json(consumer.note), "[回炉材料←#" + producer_id + "]");
      if (note != consumer.note) {
        consumer.note = std::move(note);
        note_changed = true;
      }
    }
    if (cost_changed && note_changed) {
      writes_.update(Table::Records, consumer.id,
                     "UPDATE furnace_records SET cost_b = ?, note = ?, updated_at = ? WHERE id = ?",
                     {consumer.cost_b, consumer.note, now_, consumer.id});
    } else if (cost_changed) {
      writes_.update(Table::Records, consumer.id, "UPDATE furnace_records SET cost_b = ?, updated_at = ? WHERE id = ?",
                     {consumer.cost_b, now_, consumer.id});
    } else if (note_changed) {
      writes_.update(Table::Records, consumer.id, "UPDATE furnace_records SET note = ?, updated_at = ? WHERE id = ?",
                     {consumer.note, now_, consumer.id});
    }
    ++bindings_;
    return true;
  }

  using Table = reuse_detail::QueuedWrites::Table;
  reuse_detail::QueuedWrites writes_;
  reuse_detail::FurnaceCosts costs_;
  std::vector<SlotRow*> slots_;
  std::unordered_map<std::int64_t, FurnaceRow>& furnaces_;
  ReinvestClaimRegistry& registry_;
  std::string now_;
  std::unordered_map<std::string, std::vector<std::size_t>> by_asset_;
  reuse_detail::WearIndex wears_;
  std::int64_t bindings_ = 0;
  std::int64_t costs_filled_ = 0;
};

}  // namespace

ReuseCounts _auto_match_furnace_output_reuse(const SyncContext& ctx) {
  reuse_detail::ReuseState state;
  return reuse_detail::ledger_output_reuse(ctx, state);
}

ReuseCounts _auto_match_furnace_output_reuse(db::LedgerConnection& conn) {
  return _auto_match_furnace_output_reuse(production_context(conn));
}

ReuseCounts _auto_match_reinvested_outputs(db::LedgerConnection& conn) {
  return _auto_match_reinvested_outputs(production_context(conn));
}

ReuseCounts _auto_match_reinvested_outputs(const SyncContext& ctx) {
  // Phase 3 goes on from the records and claims phases 1 and 2 leave, which hold every link they
  // wrote, instead of reading them again.
  reuse_detail::ReuseState state;
  const ReuseCounts ledger_outputs = reuse_detail::ledger_output_reuse(ctx, state);
  const RawReuseCounts raw_outputs = reuse_detail::raw_eco_output_reuse(ctx, state);
  const std::int64_t reinvested = ledger_outputs.reinvested_count + raw_outputs.reinvested_count;
  return {reinvested, reinvested, ledger_outputs.costs_filled + raw_outputs.costs_filled};
}

namespace reuse_detail {

ReuseCounts ledger_output_reuse(const SyncContext& ctx, ReuseState& state) {
  db::LedgerConnection& conn = ctx.db();
  state.load_furnaces(conn);
  const auto [live, historical] = producers(state.furnaces);
  if (live.empty() && historical.empty()) return {};
  // The status test narrows the slots to those that can be free; _slot_accepts_reinvest decides.
  std::vector<SlotRow*> slots;
  for (SlotRow& slot : state.load_slots(conn)) {
    if (slot.consumer_open && (slot.match_status == "unmatched" || slot.match_source == "contract_snapshot") &&
        slot_accepts(slot)) {
      slots.push_back(&slot);
    }
  }
  if (slots.empty()) return {};
  OutputReuse reuse(conn, state, std::move(slots), ctx.now());
  reuse.run_phase(live, true);
  reuse.run_phase(historical, false);
  reuse.flush();
  return reuse.counts();
}

}  // namespace reuse_detail

}  // namespace sync_service
