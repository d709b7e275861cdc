// The reconcile page's unsold outputs: each pending sale with its five best open sell orders and
// the later furnaces that may have taken it as a material.
#include <algorithm>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/db/init.h"
#include "ledger_backend/db/record_rows.h"
#include "ledger_backend/sync_service/reconcile/link_undo.h"
#include "ledger_backend/sync_service/reconcile/page/open_orders.h"
#include "ledger_backend/sync_service/reconcile/page/page.h"
#include "ledger_backend/sync_service/reuse/reuse.h"

namespace sync_service::page_detail {

using common::Json;
using reconcile_detail::int_or_zero;
using reconcile_detail::prepare_furnace;
using reconcile_detail::ReinvestTargets;
using reconcile_detail::SlotNames;
using reconcile_detail::TargetFurnace;
using reconcile_detail::TargetSlot;
using reconcile_detail::target_of;
using reconcile_detail::trimmed;

bool waits_for_sale(const db::StoredValue& reinvested_to, std::int64_t id, const db::StoredValue& eco_furnace_id,
                    const ConsumedOutputs& consumed) {
  return !consumed.consumed(!reinvested_to.is_null_or_empty_text(), id, trimmed(eco_furnace_id));
}

std::int64_t pending_id(const db::StoredValue* id) {
  return id != nullptr && id->type == db::StoredValue::Type::Integer ? id->integer : 0;
}

namespace {

// Calls `visit(row, furnace)` for each furnace of the pending_sell list, in page order: `furnace`
// holds the columns its scores, the reuse suggestions and the consumed-output test read, typed; a
// column the table lacks stays null.
template <typename Visit>
void for_each_pending_sale(db::LedgerConnection& conn, const ConsumedOutputs& consumed, Visit&& visit) {
  db::RecordCursor cursor(conn, std::string("SELECT * ") + PENDING_SALE_FROM + " ORDER BY occurred_at DESC, id DESC");
  using Row = db::FurnaceRecordRow;
  const std::pair<db::KeptValue Row::*, const char*> named[] = {
      {&Row::occurred_at, "occurred_at"},
      {&Row::result_asset_id, "result_asset_id"},
      {&Row::output_wear, "output_wear"},
      {&Row::output_name_d, "output_name_d"},
      {&Row::output_hash_name, "output_hash_name"},
      {&Row::output_value_e, "output_value_e"},
      {&Row::reinvested_to_furnace_id, "reinvested_to_furnace_id"},
      {&Row::eco_furnace_id, "eco_furnace_id"}};
  std::vector<std::pair<db::KeptValue Row::*, std::size_t>> columns;
  for (const auto& [field, name] : named) {
    if (const int at = cursor.layout().find(name); at >= 0) {
      columns.emplace_back(field, static_cast<std::size_t>(at));
    }
  }
  const int id_at = cursor.layout().find("id");
  Row furnace;
  while (cursor.next()) {
    const db::RecordRow row = cursor.row();
    for (const auto& [field, at] : columns) furnace.*field = db::KeptValue(row.at(at));
    furnace.id = pending_id(id_at < 0 ? nullptr : &row.at(static_cast<std::size_t>(id_at)));
    if (!waits_for_sale(furnace.reinvested_to_furnace_id, furnace.id, furnace.eco_furnace_id, consumed)) continue;
    visit(row, static_cast<const Row&>(furnace));
  }
}

// Appends `value` to `key` so that two values are equal exactly when their keys are: the storage
// class, then the bytes or the number's own bytes.
void append_key(std::string& key, const db::StoredValue& value) {
  key += static_cast<char>(value.type);
  if (value.type == db::StoredValue::Type::Integer) {
    key.append(reinterpret_cast<const char*>(&value.integer), sizeof value.integer);
  } else if (value.type == db::StoredValue::Type::Real) {
    key.append(reinterpret_cast<const char*>(&value.real), sizeof value.real);
  } else if (value.type != db::StoredValue::Type::Null) {
    const auto size = static_cast<std::uint64_t>(value.bytes.size());
    key.append(reinterpret_cast<const char*>(&size), sizeof size);
    key += value.bytes;
  }
}

}  // namespace

struct AcceptingSlots {
  std::vector<std::pair<std::int64_t, std::vector<TargetSlot>>> furnaces;
};

struct TargetRecords {
  std::vector<TargetFurnace> furnaces;
  std::unordered_map<std::int64_t, std::size_t> position;

  void attach(AcceptingSlots&& slots) {
    for (auto& [furnace, found] : slots.furnaces) {
      if (const auto it = position.find(furnace); it != position.end()) {
        // Sized to its slots: a list grown slot by slot keeps room for up to twice as many.
        std::vector<TargetSlot>& kept = furnaces[it->second].slots;
        kept.reserve(kept.size() + found.size());
        std::move(found.begin(), found.end(), std::back_inserter(kept));
      }
      std::vector<TargetSlot>().swap(found);
    }
  }
};

namespace {

constexpr std::int64_t LOWEST_ID = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t HIGHEST_ID = std::numeric_limits<std::int64_t>::max();

// The slots that accept an output of the furnaces whose id lies in [from, to], each furnace's in
// slot order, the furnaces in id order. A ledger can hold hundreds of thousands of such slots, so
// each keeps only what the score and the answer read, and slots with the same two names share them.
AcceptingSlots accepting_slots(db::LedgerConnection& conn, std::int64_t from, std::int64_t to) {
  // The joins and the order of the slot query every reader of slots uses; the SQL only narrows
  // the read, the rule itself decides below.
  db::RecordCursor cursor(
      conn,
      "SELECT m.furnace_record_id, m.source_furnace_id, m.match_status, m.match_source, m.purchase_order_id, "
      "m.slot_index, m.item_name, m.hash_name, m.paint_wear, eco.asset_id AS slot_asset_id "
      "FROM furnace_materials m JOIN furnace_records B ON B.id = m.furnace_record_id "
      "LEFT JOIN raw_eco_materials eco ON m.eco_material_order_num != '' AND eco.order_num = m.eco_material_order_num "
      "WHERE (m.source_furnace_id IS NULL OR TRIM(m.source_furnace_id) IN ('', '0')) AND "
      "(m.match_status = 'unmatched' OR m.match_source = 'contract_snapshot') AND B.id BETWEEN ? AND ? "
      "ORDER BY m.furnace_record_id ASC, m.slot_index ASC",
      {from, to});
  AcceptingSlots accepting;
  auto& found = accepting.furnaces;
  std::unordered_map<std::string, std::shared_ptr<const SlotNames>> names;
  std::string key;
  db::FurnaceMaterialRow tested;  // the four members the slot rule reads, refilled for every row
  while (cursor.next()) {
    const db::RecordRow row = cursor.row();
    tested.source_furnace_id = db::KeptValue(row.at(1));
    tested.match_status = db::KeptValue(row.at(2));
    tested.match_source = db::KeptValue(row.at(3));
    tested.purchase_order_id = db::KeptValue(row.at(4));
    if (!_slot_accepts_reinvest(tested)) continue;
    const std::int64_t furnace = int_or_zero(row.at(0));
    if (found.empty() || found.back().first != furnace) found.emplace_back(furnace, std::vector<TargetSlot>());
    key.clear();
    append_key(key, row.at(6));
    append_key(key, row.at(7));
    std::shared_ptr<const SlotNames>& shared = names[key];
    if (!shared) shared = std::make_shared<const SlotNames>(row.at(6), row.at(7));
    found.back().second.emplace_back(row.at(5), row.at(8), row.at(9), shared);
  }
  return accepting;
}

// The furnace where the upper part of the accepting slots begins: the one holding the middle open
// slot, else the middle of the record ids; nullopt for a ledger without records. Only the balance
// of the two parts depends on it: every furnace lies in exactly one part either way.
std::optional<std::int64_t> reuse_slots_split(db::LedgerConnection& conn) {
  const std::string open = "FROM furnace_materials WHERE " + std::string(db::OPEN_SLOT_CONDITION);
  if (const auto middle = conn.query_one("SELECT furnace_record_id " + open +
                                         " ORDER BY furnace_record_id LIMIT 1 OFFSET (SELECT count(*) / 2 " + open + ")");
      middle && (*middle)[0].is_number_integer()) {
    return (*middle)[0].get<std::int64_t>();
  }
  if (const auto ids = conn.query_one("SELECT min(id), max(id) FROM furnace_records");
      ids && (*ids)[0].is_number_integer() && (*ids)[1].is_number_integer()) {
    const std::int64_t low = (*ids)[0].get<std::int64_t>(), high = (*ids)[1].get<std::int64_t>();
    return low + (high - low) / 2 + 1;
  }
  return std::nullopt;
}

TargetRecords target_records(db::LedgerConnection& conn) {
  TargetRecords records;
  if (const auto count = conn.query_one("SELECT COUNT(*) FROM furnace_records")) {
    records.furnaces.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, int_or_zero((*count)[0]))));
  }
  db::RecordCursor cursor(conn,
                          "SELECT id, recipe_name, period_name, occurred_at, sale_status, reinvested_to_furnace_id "
                          "FROM furnace_records ORDER BY occurred_at ASC, id ASC");
  while (cursor.next()) {
    const db::RecordRow row = cursor.row();
    records.furnaces.push_back(target_of(row.at(0), row.at(1), row.at(2), row.at(3), row.at(4), row.at(5)));
    records.position.emplace(records.furnaces.back().id, records.furnaces.size() - 1);
  }
  return records;
}

}  // namespace


ReinvestTargets reuse_targets(db::LedgerConnection& conn) {
  TargetRecords records = target_records(conn);
  records.attach(accepting_slots(conn, LOWEST_ID, HIGHEST_ID));
  return ReinvestTargets(std::move(records.furnaces));
}

// Each part finds the split itself, in its own snapshot: the snapshots hold one state of the
// ledger once the page has confirmed them, so both find the same furnace.
ReuseTargetsBeside::ReuseTargetsBeside(db::LedgerConnection& conn)
    : lower_(db::beside::read(conn,
                              [](db::LedgerConnection& reader) {
                                const std::optional<std::int64_t> split = reuse_slots_split(reader);
                                auto records = std::make_shared<TargetRecords>(target_records(reader));
                                records->attach(accepting_slots(reader, LOWEST_ID, split ? *split - 1 : HIGHEST_ID));
                                return records;
                              })),
      upper_(db::beside::read(conn, [](db::LedgerConnection& reader) {
        const std::optional<std::int64_t> split = reuse_slots_split(reader);
        return std::make_shared<AcceptingSlots>(split ? accepting_slots(reader, *split, HIGHEST_ID) : AcceptingSlots{});
      })) {}

ReuseTargetsBeside::~ReuseTargetsBeside() = default;

ReinvestTargets ReuseTargetsBeside::targets() {
  std::shared_ptr<TargetRecords> records = lower_.get();
  records->attach(std::move(*upper_.get()));
  return ReinvestTargets(std::move(records->furnaces));
}

PendingSellCounts write_pending_sell(db::LedgerConnection& conn, double rate, std::string& out, PageText& text,
                                     db::beside::Ahead<OpenOrders>* orders_beside,
                                     ReuseTargetsBeside* targets_beside,
                                     db::beside::Ahead<void>& letting_go) {
  PendingSellCounts counts;
  const ConsumedOutputs consumed = _read_consumed_outputs(conn);
  std::vector<SellHit> shown;
  std::vector<std::size_t> shown_end;
  OrderTexts order_texts;
  {
    std::vector<PreparedFurnace> furnaces;
    for_each_pending_sale(conn, consumed, [&](const db::RecordRow&, const db::FurnaceRecordRow& furnace) {
      furnaces.push_back(prepare_furnace(furnace));
    });
    OpenOrders orders = orders_beside != nullptr ? orders_beside->get() : read_open_orders(conn, rate);
    counts.open_orders = static_cast<std::int64_t>(orders.count);
    pick_every_furnace(furnaces, orders.index, shown, shown_end);
    order_texts = std::move(orders.texts);
  }
  out += '[';
  if (shown_end.empty()) {
    out += ']';
    return counts;
  }
  ReinvestTargets reuse = targets_beside != nullptr ? targets_beside->targets() : reuse_targets(conn);
  KeptColumns kept;
  std::size_t f = 0;
  for_each_pending_sale(conn, consumed, [&](const db::RecordRow& row, const db::FurnaceRecordRow& furnace) {
    // The rows are those of the first walk: the snapshot holds them still.
    if (f >= shown_end.size()) throw common::LedgerError("the reconcile page's rows changed while it was written");
    if (kept.empty()) kept = first_of_names(row.layout());
    if (f > 0) out += ", ";
    out += '{';
    Members members(out);
    write_columns(members, row, kept);
    members.key("candidates") += '[';
    const std::size_t from = f == 0 ? 0 : shown_end[f - 1];
    for (std::size_t k = from; k < shown_end[f]; ++k) {
      if (k > from) out += ", ";
      order_texts.write_entry(out, shown[k].order, shown[k].score);
    }
    out += ']';
    common::append_json_float(members.key("best_confidence"), shown_end[f] > from ? shown[from].score.score : 0.0);
    members.key("reinvest_candidates") += common::dump_json(reuse.score(furnace));
    out += '}';
    if (furnace.output_wear.is_null_or_empty_text() && furnace.result_asset_id.is_null_or_empty_text()) {
      ++counts.untraceable;
    }
    ++f;
    flush_some(out, text);
  });
  if (f != shown_end.size()) throw common::LedgerError("the reconcile page's rows changed while it was written");
  counts.entries = static_cast<std::int64_t>(f);
  out += ']';
  letting_go = db::beside::let_go(std::move(reuse));
  return counts;
}

}  // namespace sync_service::page_detail

namespace sync_service {

using common::Json;
using reconcile_detail::ReinvestTargets;
using reconcile_detail::TargetFurnace;

Json _score_reinvest_targets(const Json& source, const Json& furnaces, const Json& mats_by_rec) {
  std::vector<TargetFurnace> targets;
  for (const Json& row : furnaces) {
    TargetFurnace target = reconcile_detail::target_of(row);
    if (const Json* slots = common::member(mats_by_rec, std::to_string(target.id)); slots && slots->is_array()) {
      for (const Json& slot : *slots) {
        if (_slot_accepts_reinvest(slot)) target.slots.emplace_back(db::furnace_slot_of(slot));
      }
    }
    targets.push_back(std::move(target));
  }
  return ReinvestTargets(std::move(targets)).score(source);
}

}  // namespace sync_service
