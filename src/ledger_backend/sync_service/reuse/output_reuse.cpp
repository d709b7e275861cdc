// Output reuse phases 1 and 2: ledger records whose output went into a later furnace as material.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/sync_service/reuse/reuse.h"
#include "ledger_backend/sync_service/reuse/rows.h"
#include "ledger_backend/sync_service/store/helpers.h"
#include "ledger_backend/sync_service/store/values.h"

namespace sync_service {

using common::Json;
using reuse_detail::FurnaceRow;
using reuse_detail::SlotRow;

namespace {

constexpr std::string_view LIVE_PRODUCERS =
    "SELECT * FROM furnace_records WHERE sale_status = 'pending_sale' AND output_sold_f IS NULL "
    "AND (matched_sell_order_id IS NULL OR matched_sell_order_id = '') AND reinvested_to_furnace_id IS NULL "
    "AND source != 'excel' ORDER BY occurred_at ASC, id ASC";
constexpr std::string_view HISTORICAL_PRODUCERS =
    "SELECT * FROM furnace_records WHERE (sale_status = 'settled' OR source = 'excel') "
    "AND (matched_sell_order_id IS NULL OR matched_sell_order_id = '') AND reinvested_to_furnace_id IS NULL "
    "ORDER BY occurred_at ASC, id ASC";

std::vector<FurnaceRow> producers(db::LedgerConnection& conn, std::string_view sql) {
  std::vector<FurnaceRow> rows = reuse_detail::read_furnaces(conn, sql);
  std::erase_if(rows, [](const FurnaceRow& row) {
    // A link the user undid carries this lock: the next reconcile must not make it again.
    return !reuse_detail::output_has_identity(common::strip(row.result_asset_id), row.output_wear) ||
           reuse_detail::is_locked(row.user_locked_fields, "reinvested_to_furnace_id");
  });
  return rows;
}

std::optional<LocalDateTime> sell_time(const FurnaceRow& row) { return _furnace_sell_time(row.occurred_at, row.created_at); }

ClaimIdentity producer_identity(const FurnaceRow& p) {
  return {.furnace_id = p.id, .eco_id = p.eco_furnace_id, .asset_id = p.result_asset_id, .name = p.output_name_d,
          .wear = p.output_wear};
}

class OutputReuse {
 public:
  OutputReuse(db::LedgerConnection& conn, std::vector<SlotRow> slots) : conn_(conn), slots_(std::move(slots)) {
    for (auto& row : reuse_detail::read_furnaces(conn_, "SELECT * FROM furnace_records")) {
      const std::int64_t id = row.id;
      furnaces_.emplace(id, std::move(row));
    }
    registry_ = _build_reinvest_claim_registry(conn_);
    now_ = _now();
  }

  // Binds the phase's unique pairs; `live` says phase 1 (the producer is settled at the transfer
  // value) rather than phase 2 (the producer only gets the link).
  void run_phase(const std::vector<FurnaceRow>& producer_list, bool live) {
    if (producer_list.empty() || slots_.empty()) return;
    index_slots();
    std::vector<std::size_t> bound;
    for (const auto& [p, s] : unique_pairs(producer_list)) {
      if (bind(producer_list[p], slots_[s], live)) bound.push_back(s);
    }
    std::unordered_set<std::size_t> gone(bound.begin(), bound.end());
    std::vector<SlotRow> left;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (!gone.contains(i)) left.push_back(std::move(slots_[i]));
    }
    slots_ = std::move(left);
  }

  ReuseCounts counts() const { return {bindings_, bindings_, costs_filled_}; }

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
      if (!slots_[i].slot_asset_id.empty()) by_asset_[slots_[i].slot_asset_id].push_back(i);
      wears_.add(slots_[i].paint_wear, i);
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
    wears_.near(p.output_wear, REINVEST_WEAR_TOLERANCE, [&out](std::size_t i) { out.push_back(i); });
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
    if (!reuse_detail::wear_equals(p.output_wear, slot.paint_wear, REINVEST_WEAR_TOLERANCE)) return false;
    const std::string p_name = common::strip(p.output_name_d);
    const std::string s_name = common::strip(slot.item_name);
    if (_generic_material_name(s_name) || p_name.empty()) return true;
    return reuse_detail::skins_match(s_name, p_name, p.output_hash_name, slot.hash_name);
  }

  // Strictly one-to-one eligible pairs (producer position, slot position), decided before any
  // write, in binding order.
  std::vector<std::pair<std::size_t, std::size_t>> unique_pairs(const std::vector<FurnaceRow>& producer_list) const {
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    std::unordered_map<std::int64_t, int> per_producer, per_slot;
    for (std::size_t p = 0; p < producer_list.size(); ++p) {
      for (const std::size_t s : slot_candidates(producer_list[p])) {
        if (!eligible(producer_list[p], slots_[s])) continue;
        pairs.emplace_back(p, s);
        ++per_producer[producer_list[p].id];
        ++per_slot[slots_[s].id];
      }
    }
    std::erase_if(pairs, [&](const auto& pair) {
      return per_producer[producer_list[pair.first].id] != 1 || per_slot[slots_[pair.second].id] != 1;
    });
    const auto key = [&](const std::pair<std::size_t, std::size_t>& pair) {
      const FurnaceRow& p = producer_list[pair.first];
      const auto t = sell_time(p);
      // Unknown times first, then chronological (the order of their "%Y-%m-%d %H:%M:%S" texts).
      return std::make_tuple(t.has_value(), t.value_or(LocalDateTime{}), p.id, slots_[pair.second].furnace_record_id);
    };
    std::stable_sort(pairs.begin(), pairs.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
    return pairs;
  }

  bool bind(const FurnaceRow& listed, const SlotRow& slot, bool live) {
    const auto found = furnaces_.find(slot.furnace_record_id);
    if (found == furnaces_.end()) return false;
    FurnaceRow& consumer = found->second;
    FurnaceRow& producer = furnaces_.at(listed.id);
    if (chain_hits(consumer.id, producer.id)) return false;
    if (_is_producer_claimed(registry_, producer_identity(listed))) return false;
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
      values.insert(values.end(), {transfer, "settled", "REINVEST#" + consumer_id});
      producer.output_sold_null = false;
      producer.sale_status = "settled";
      producer.matched_sell_order_id = "REINVEST#" + consumer_id;
    }
    if (!reuse_detail::is_locked(producer.user_locked_fields, "note")) {
      producer.note = reuse_detail::append_note_tag(producer.note, "[产物回炉→#" + consumer_id + "]");
      columns.push_back("note");
      values.push_back(producer.note);
    }
    columns.push_back("updated_at");
    values.push_back(now_);
    std::string sql = "UPDATE furnace_records SET ";
    for (std::size_t i = 0; i < columns.size(); ++i) sql += (i ? ", " : "") + columns[i] + " = ?";
    sql += " WHERE id = ?";
    values.push_back(producer.id);
    conn_.execute(sql, values);

    const bool add_cost = consumer.source != "excel" && !reuse_detail::is_locked(consumer.user_locked_fields, "cost_b");
    conn_.execute(
        "UPDATE furnace_materials SET source_furnace_id = ?, purchase_order_id = ?, purchase_platform = ?, "
        "purchase_price_orig = ?, purchase_currency = 'CNY', purchase_price_cny = ?, purchase_ordered_at = ?, "
        "match_source = 'furnace_output_reuse', match_status = 'reinvested', reinvest_cost_added = ?, updated_at = ? "
        "WHERE id = ?",
        {producer.id, "FURNACE#" + producer_id, "炉产复用", transfer, transfer, producer.occurred_at,
         add_cost ? 1 : 0, now_, slot.id});
    _register_claim(registry_, producer_identity(listed));
    _register_claim(registry_, {.asset_id = slot.slot_asset_id, .name = slot.item_name, .wear = slot.paint_wear});

    if (add_cost) {
      const double cost = reuse_detail::recompute_furnace_cost(conn_, consumer.id);
      if (cost > 0) {
        conn_.execute("UPDATE furnace_records SET cost_b = ?, updated_at = ? WHERE id = ?", {cost, now_, consumer.id});
        consumer.cost_b = cost;
        ++costs_filled_;
      }
    }
    if (!reuse_detail::is_locked(consumer.user_locked_fields, "note")) {
      std::string note = reuse_detail::append_note_tag(consumer.note, "[回炉材料←#" + producer_id + "]");
      if (note != consumer.note) {
        conn_.execute("UPDATE furnace_records SET note = ?, updated_at = ? WHERE id = ?", {note, now_, consumer.id});
        consumer.note = std::move(note);
      }
    }
    ++bindings_;
    return true;
  }

  db::LedgerConnection& conn_;
  std::vector<SlotRow> slots_;
  std::unordered_map<std::int64_t, FurnaceRow> furnaces_;
  ReinvestClaimRegistry registry_;
  std::string now_;
  std::unordered_map<std::string, std::vector<std::size_t>> by_asset_;
  reuse_detail::WearIndex wears_;
  std::int64_t bindings_ = 0;
  std::int64_t costs_filled_ = 0;
};

}  // namespace

ReuseCounts _auto_match_furnace_output_reuse(db::LedgerConnection& conn) {
  const std::vector<FurnaceRow> live = producers(conn, LIVE_PRODUCERS);
  const std::vector<FurnaceRow> historical = producers(conn, HISTORICAL_PRODUCERS);
  if (live.empty() && historical.empty()) return {};
  std::vector<SlotRow> slots = reuse_detail::read_slots(
      conn, std::string(_MATERIAL_SLOT_SELECT) +
                "WHERE B.sale_status != 'in_progress' ORDER BY B.occurred_at ASC, B.id ASC, m.slot_index ASC");
  std::erase_if(slots, [](const SlotRow& slot) { return !reuse_detail::slot_accepts(slot); });
  if (slots.empty()) return {};
  OutputReuse reuse(conn, std::move(slots));
  reuse.run_phase(live, true);
  reuse.run_phase(historical, false);
  return reuse.counts();
}

ReuseCounts _auto_match_reinvested_outputs(db::LedgerConnection& conn) {
  const ReuseCounts ledger_outputs = _auto_match_furnace_output_reuse(conn);
  const RawReuseCounts raw_outputs = _auto_match_raw_eco_outputs(conn);
  const std::int64_t reinvested = ledger_outputs.reinvested_count + raw_outputs.reinvested_count;
  return {reinvested, reinvested, ledger_outputs.costs_filled + raw_outputs.costs_filled};
}

}  // namespace sync_service
