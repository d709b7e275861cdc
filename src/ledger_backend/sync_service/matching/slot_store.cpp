#include "ledger_backend/sync_service/matching/slot_store.h"

#include <algorithm>

#include "ledger_backend/common/decimal.h"
#include "ledger_backend/db/record_rows.h"
#include "ledger_backend/sync_service/store/store.h"

namespace sync_service::matching_detail {

namespace {

// Rows per prepared statement: large enough that preparing costs nothing, small enough that the
// queued parameters stay a few megabytes.
constexpr std::size_t kBatchRows = 2048;

constexpr std::string_view kInsertSlot =
    "INSERT INTO furnace_materials (furnace_record_id, slot_index, eco_material_order_num, item_name, hash_name, "
    "paint_wear, eco_ref_price, purchase_order_id, purchase_platform, purchase_price_orig, purchase_currency, "
    "purchase_price_cny, purchase_ordered_at, match_source, match_status, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kDeleteSlots = "DELETE FROM furnace_materials WHERE furnace_record_id = ?";

}  // namespace

std::int64_t stored_integer(const db::StoredValue& value, std::string_view column,
                            std::optional<std::int64_t> null_value) {
  switch (value.type) {
    case db::StoredValue::Type::Integer:
      return value.integer;
    case db::StoredValue::Type::Real:
      if (std::isfinite(value.real) && std::fabs(value.real) < 9.2e18) return static_cast<std::int64_t>(value.real);
      break;
    case db::StoredValue::Type::Text:
      if (const auto number = common::parse_int_text(value.bytes)) return *number;
      break;
    case db::StoredValue::Type::Null:
      if (null_value) return *null_value;
      break;
    default:
      break;
  }
  throw common::ValueError(std::string(column) + " is not an integer: " + db::text_form(value));
}

std::int64_t reinvest_cost_added(std::string_view match_status, const db::StoredValue& value) {
  if (match_status != "reinvested" || !value.truthy()) return 0;
  return stored_integer(value, "reinvest_cost_added");
}

SlotWriter::SlotWriter(db::LedgerConnection& conn, std::string now) : conn_(conn), now_(std::move(now)) {
  db::RecordCursor cursor(conn_,
                          std::string("SELECT id, furnace_record_id, slot_index, match_status, purchase_price_cny, "
                                      "eco_ref_price, reinvest_cost_added FROM furnace_materials WHERE ") +
                              std::string(LINK_ROW_CONDITION) + " ORDER BY furnace_record_id ASC, slot_index ASC");
  while (cursor.next()) {
    const auto row = cursor.row();
    LinkRow link;
    link.id = stored_integer(row.at(0), "id");
    link.slot_index = stored_integer(row.at(2), "slot_index");
    link.match_status = row.at(3).is_null() ? std::string() : db::text_form(row.at(3));
    link.purchase_price_cny = _to_float(row.at(4).to_json(), 0.0);
    link.eco_ref_price = _to_float(row.at(5).to_json(), 0.0);
    link.reinvest_cost_added = reinvest_cost_added(link.match_status, row.at(6));
    links_[stored_integer(row.at(1), "furnace_record_id")].push_back(std::move(link));
  }
}

std::vector<SlotCostFields> SlotWriter::_store_furnace_slots(std::int64_t rec_id,
                                                            std::vector<PlannedSlot>&& assignments) {
  struct Stored {
    std::int64_t slot_index;
    SlotCostFields cost;
  };
  std::vector<Stored> stored;
  std::vector<std::int64_t> preserved;
  const auto found = links_.find(rec_id);
  if (found == links_.end()) {
    deletes_.push_back({rec_id});
  } else {
    // A furnace with link rows is rare: its delete names the rows it keeps and runs at once (its
    // inserts are queued behind it).
    std::string sql = "DELETE FROM furnace_materials WHERE furnace_record_id = ? AND id NOT IN (";
    db::Params params{rec_id};
    for (const auto& link : found->second) {
      sql += params.size() > 1 ? ", ?" : "?";
      params.push_back(link.id);
      preserved.push_back(link.slot_index);
      stored.push_back({link.slot_index,
                        {link.match_status, link.purchase_price_cny, link.eco_ref_price, link.reinvest_cost_added}});
    }
    sql += ")";
    conn_.execute(sql, params);
  }
  for (auto& slot : assignments) {
    if (std::find(preserved.begin(), preserved.end(), slot.slot_index) != preserved.end()) continue;
    stored.push_back({slot.slot_index, {slot.match_status, slot.purchase_price_cny, slot.eco_ref_price, 0}});
    inserts_.push_back({rec_id, slot.slot_index, std::move(slot.eco_material_order_num), std::move(slot.item_name),
                        std::move(slot.hash_name), std::move(slot.paint_wear), slot.eco_ref_price,
                        std::move(slot.purchase_order_id), std::move(slot.purchase_platform), slot.purchase_price_orig,
                        std::move(slot.purchase_currency), slot.purchase_price_cny,
                        std::move(slot.purchase_ordered_at), std::string(slot.match_source),
                        std::string(slot.match_status), now_});
  }
  if (inserts_.size() >= kBatchRows || deletes_.size() >= kBatchRows) flush_slot_writes();
  // The cost reader meets a furnace's rows through the (furnace, slot_index) index.
  std::stable_sort(stored.begin(), stored.end(),
                   [](const Stored& a, const Stored& b) { return a.slot_index < b.slot_index; });
  std::vector<SlotCostFields> costs;
  costs.reserve(stored.size());
  for (const auto& row : stored) costs.push_back(row.cost);
  return costs;
}

void SlotWriter::update_record(std::string sql, db::Params params) {
  if (sql != update_sql_ || updates_.size() >= kBatchRows) {
    flush_updates();
    update_sql_ = std::move(sql);
  }
  updates_.push_back(std::move(params));
}

void SlotWriter::flush_slot_writes() {
  // A furnace's delete always runs before its inserts.
  if (!deletes_.empty()) conn_.execute_many(kDeleteSlots, deletes_);
  deletes_.clear();
  if (!inserts_.empty()) conn_.execute_many(kInsertSlot, inserts_);
  inserts_.clear();
}

void SlotWriter::flush_updates() {
  if (!updates_.empty()) conn_.execute_many(update_sql_, updates_);
  updates_.clear();
}

void SlotWriter::flush() {
  flush_slot_writes();
  flush_updates();
}

}  // namespace sync_service::matching_detail
