#include "ledger_backend/sync_service/matching/slot_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>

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
constexpr std::string_view kDeleteSlot = "DELETE FROM furnace_materials WHERE id = ?";

// The columns of a stored slot that a rebuild compares, in the order the digest takes them: the
// 14 it writes, then the three it leaves at their defaults.
constexpr std::string_view kStoredSlotColumns =
    "slot_index, eco_material_order_num, item_name, hash_name, paint_wear, eco_ref_price, purchase_order_id, "
    "purchase_platform, purchase_price_orig, purchase_currency, purchase_price_cny, purchase_ordered_at, "
    "match_source, match_status, source_furnace_id, reinvest_synthetic, reinvest_cost_added";

// Two 64-bit hashes of a row's values with their storage classes, taken a word at a time by two
// differently mixed lanes: a row equal to another in every value and class has the same digest,
// and two different rows meeting on both halves is not a case worth a second read.
class RowDigest {
 public:
  void null() { word(0x6E); }
  void integer(std::int64_t value) {
    word(0x69);
    word(static_cast<std::uint64_t>(value));
  }
  void real(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    word(0x72);
    word(bits);
  }
  void text(std::string_view value) { bytes(0x74, value); }
  void stored(const db::StoredValue& value) {
    switch (value.type) {
      case db::StoredValue::Type::Null: null(); break;
      case db::StoredValue::Type::Integer: integer(value.integer); break;
      case db::StoredValue::Type::Real: real(value.real); break;
      case db::StoredValue::Type::Text: text(value.bytes); break;
      case db::StoredValue::Type::Blob: bytes(0x62, value.bytes); break;
    }
  }
  void finish(std::uint64_t (&out)[2]) {
    out[0] = a_ ^ (a_ >> 31);
    out[1] = b_ ^ (b_ >> 29);
    a_ = kSeedA;
    b_ = kSeedB;
  }

 private:
  static constexpr std::uint64_t kSeedA = 0x243F6A8885A308D3ULL, kSeedB = 0x13198A2E03707344ULL;
  void word(std::uint64_t v) {
    a_ = (a_ ^ v) * 0x9E3779B97F4A7C15ULL;
    a_ ^= a_ >> 32;
    b_ = (b_ + v) * 0xC2B2AE3D27D4EB4FULL;
    b_ = (b_ << 27) | (b_ >> 37);
  }
  // The tag and length first, so that no two sequences of values give the same words.
  void bytes(std::uint64_t tag, std::string_view value) {
    word(tag);
    word(value.size());
    std::size_t i = 0;
    for (; i + 8 <= value.size(); i += 8) {
      std::uint64_t v;
      std::memcpy(&v, value.data() + i, 8);
      word(v);
    }
    if (i < value.size()) {
      std::uint64_t v = 0;
      std::memcpy(&v, value.data() + i, value.size() - i);
      word(v);
    }
  }
  std::uint64_t a_ = kSeedA, b_ = kSeedB;
};

// The digest of the row an insert of `slot` makes.
void planned_digest(RowDigest& digest, const PlannedSlot& slot, std::uint64_t (&out)[2]) {
  digest.integer(slot.slot_index);
  digest.text(slot.eco_material_order_num);
  digest.text(slot.item_name);
  digest.text(slot.hash_name);
  digest.text(slot.paint_wear);
  digest.real(slot.eco_ref_price);
  digest.text(slot.purchase_order_id);
  digest.text(slot.purchase_platform);
  digest.real(slot.purchase_price_orig);
  digest.text(slot.purchase_currency);
  digest.real(slot.purchase_price_cny);
  digest.text(slot.purchase_ordered_at);
  digest.text(slot.match_source);
  digest.text(slot.match_status);
  digest.null();       // source_furnace_id
  digest.integer(0);   // reinvest_synthetic
  digest.integer(0);   // reinvest_cost_added
  digest.finish(out);
}

bool before(const StoredSlot& a, const StoredSlot& b) {
  return a.furnace_record_id != b.furnace_record_id ? a.furnace_record_id < b.furnace_record_id
                                                    : a.slot_index < b.slot_index;
}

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
  // One scan of the table sorts every row into a link row (kept whole) or a rebuildable one (kept
  // as its digest).
  struct KeyedLink {
    std::int64_t furnace_record_id;
    LinkRow link;
  };
  std::vector<KeyedLink> links;
  if (const auto count = conn_.query_one("SELECT count(*) FROM furnace_materials")) {
    stored_.reserve(static_cast<std::size_t>((*count)[0].get<std::int64_t>()));
  }
  RowDigest digest;
  db::RecordCursor cursor(conn_, "SELECT id, furnace_record_id, " + std::string(kStoredSlotColumns) +
                                     " FROM furnace_materials");
  constexpr int kSlotIndex = 2, kPriceCny = 12, kMatchSource = 14, kMatchStatus = 15, kSourceFurnace = 16,
                kCostAdded = 18, kEcoRefPrice = 7;
  const auto text_is = [&cursor](int column, std::string_view text) {
    return cursor.type_at(column) == db::StoredValue::Type::Text && cursor.text_at(column) == text;
  };
  while (cursor.next()) {
    const bool link_row = cursor.type_at(kSourceFurnace) != db::StoredValue::Type::Null ||
                          text_is(kMatchStatus, "reinvested") || text_is(kMatchSource, "manual_reinvest") ||
                          text_is(kMatchSource, "furnace_output_reuse") || text_is(kMatchSource, "raw_eco_output_reuse");
    const auto row = cursor.row();
    if (link_row) {
      LinkRow link;
      link.id = stored_integer(row.at(0), "id");
      link.slot_index = stored_integer(row.at(kSlotIndex), "slot_index");
      link.match_status = row.at(kMatchStatus).is_null() ? std::string() : db::text_form(row.at(kMatchStatus));
      link.purchase_price_cny = _to_float(row.at(kPriceCny), 0.0);
      link.eco_ref_price = _to_float(row.at(kEcoRefPrice), 0.0);
      link.reinvest_cost_added = reinvest_cost_added(link.match_status, row.at(kCostAdded));
      links.push_back({stored_integer(row.at(1), "furnace_record_id"), std::move(link)});
      continue;
    }
    StoredSlot slot;
    slot.id = stored_integer(row.at(0), "id");
    slot.furnace_record_id = stored_integer(row.at(1), "furnace_record_id");
    slot.slot_index = row.at(kSlotIndex).type == db::StoredValue::Type::Integer
                          ? row.at(kSlotIndex).integer
                          : std::numeric_limits<std::int64_t>::min();
    for (std::size_t column = kSlotIndex; column < row.size(); ++column) digest.stored(row.at(column));
    digest.finish(slot.digest);
    stored_.push_back(slot);
  }
  std::sort(stored_.begin(), stored_.end(), before);
  // A furnace's link rows in slot order, as the cost reader meets them.
  std::sort(links.begin(), links.end(), [](const KeyedLink& a, const KeyedLink& b) {
    return a.furnace_record_id != b.furnace_record_id ? a.furnace_record_id < b.furnace_record_id
                                                      : a.link.slot_index < b.link.slot_index;
  });
  for (auto& keyed : links) links_[keyed.furnace_record_id].push_back(std::move(keyed.link));
}

std::vector<SlotCostFields> SlotWriter::_store_furnace_slots(std::int64_t rec_id,
                                                            std::vector<PlannedSlot>&& assignments) {
  struct Stored {
    std::int64_t slot_index;
    SlotCostFields cost;
  };
  std::vector<Stored> stored;
  std::vector<std::int64_t> preserved;   // slot indexes of link rows: nothing is written there
  std::vector<bool> unchanged(assignments.size(), false);  // planned slots whose stored row is kept
  if (const auto found = links_.find(rec_id); found != links_.end()) {
    // A furnace's link rows stay whatever it plans; their slot_indexes take no planned slot.
    for (const auto& link : found->second) {
      preserved.push_back(link.slot_index);
      stored.push_back({link.slot_index,
                        {link.match_status, link.purchase_price_cny, link.eco_ref_price, link.reinvest_cost_added}});
    }
  }
  // Pair each planned slot with the stored row of its slot_index: a row that already holds what
  // the insert would write is kept, every other row is deleted and its slot inserted afresh.
  const auto first = std::lower_bound(stored_.begin(), stored_.end(),
                                      StoredSlot{rec_id, std::numeric_limits<std::int64_t>::min()}, before);
  auto last = first;
  while (last != stored_.end() && last->furnace_record_id == rec_id) ++last;
  RowDigest digest;
  for (std::size_t i = 0; i < assignments.size() && first != last; ++i) {
    const PlannedSlot& slot = assignments[i];
    if (std::find(preserved.begin(), preserved.end(), slot.slot_index) != preserved.end()) continue;
    const auto row = std::lower_bound(first, last, StoredSlot{rec_id, slot.slot_index}, before);
    if (row == last || row->slot_index != slot.slot_index || row->kept) continue;
    std::uint64_t planned[2];
    planned_digest(digest, slot, planned);
    if (planned[0] != row->digest[0] || planned[1] != row->digest[1]) continue;
    row->kept = true;
    unchanged[i] = true;
  }
  for (auto row = first; row != last; ++row) {
    if (!row->kept) deletes_.push_back({row->id});
  }
  for (std::size_t i = 0; i < assignments.size(); ++i) {
    PlannedSlot& slot = assignments[i];
    if (std::find(preserved.begin(), preserved.end(), slot.slot_index) != preserved.end()) continue;
    stored.push_back({slot.slot_index, {slot.match_status, slot.purchase_price_cny, slot.eco_ref_price, 0}});
    if (unchanged[i]) continue;
    inserts_.push_back({rec_id, std::move(slot)});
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
  // Each record is updated once per run and nothing in the run reads a record back, so updates of
  // one shape can wait for each other: a shape is prepared once per batch, not once per change of
  // shape from one furnace to the next.
  auto& queued = updates_[std::move(sql)];
  queued.push_back(std::move(params));
  if (queued.size() >= kBatchRows) flush_updates();
}

void SlotWriter::flush_slot_writes() {
  // A furnace's deletes always run before its inserts: the (furnace, slot_index) index is unique.
  if (!deletes_.empty()) conn_.execute_many(kDeleteSlot, deletes_);
  deletes_.clear();
  if (!inserts_.empty()) insert_slots();
  inserts_.clear();
}

void SlotWriter::Finalize::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

// Slots go in through one statement bound column by column: a first run writes a row for every
// slot of the ledger, and building generic parameter lists for them costs more than SQLite does.
void SlotWriter::insert_slots() {
  sqlite3* db = conn_.handle();
  const auto raise = [db] { throw db::DatabaseError(sqlite3_errmsg(db), sqlite3_extended_errcode(db)); };
  if (!insert_) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, kInsertSlot.data(), static_cast<int>(kInsertSlot.size()), &stmt, nullptr) != SQLITE_OK) {
      raise();
    }
    insert_.reset(stmt);
    conn_._guard_statement(kInsertSlot, stmt);
  }
  // The connection's own rule for a write outside a transaction: it opens a deferred one.
  if (!conn_.manual_mode() && !conn_.in_transaction()) conn_.execute("BEGIN");
  sqlite3_stmt* stmt = insert_.get();
  const auto text = [stmt](int position, std::string_view value) {
    return sqlite3_bind_text64(stmt, position, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8);
  };
  for (const auto& [rec_id, slot] : inserts_) {
    int rc = sqlite3_bind_int64(stmt, 1, rec_id);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, 2, slot.slot_index);
    if (rc == SQLITE_OK) rc = text(3, slot.eco_material_order_num);
    if (rc == SQLITE_OK) rc = text(4, slot.item_name);
    if (rc == SQLITE_OK) rc = text(5, slot.hash_name);
    if (rc == SQLITE_OK) rc = text(6, slot.paint_wear);
    if (rc == SQLITE_OK) rc = sqlite3_bind_double(stmt, 7, slot.eco_ref_price);
    if (rc == SQLITE_OK) rc = text(8, slot.purchase_order_id);
    if (rc == SQLITE_OK) rc = text(9, slot.purchase_platform);
    if (rc == SQLITE_OK) rc = sqlite3_bind_double(stmt, 10, slot.purchase_price_orig);
    if (rc == SQLITE_OK) rc = text(11, slot.purchase_currency);
    if (rc == SQLITE_OK) rc = sqlite3_bind_double(stmt, 12, slot.purchase_price_cny);
    if (rc == SQLITE_OK) rc = text(13, slot.purchase_ordered_at);
    if (rc == SQLITE_OK) rc = text(14, slot.match_source);
    if (rc == SQLITE_OK) rc = text(15, slot.match_status);
    if (rc == SQLITE_OK) rc = text(16, now_);
    if (rc != SQLITE_OK) raise();
    rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) raise();
  }
  sqlite3_clear_bindings(stmt);
}

void SlotWriter::flush_updates() {
  for (auto& [sql, rows] : updates_) {
    if (!rows.empty()) conn_.execute_many(sql, rows);
    rows.clear();
  }
}

void SlotWriter::flush() {
  flush_slot_writes();
  flush_updates();
}

}  // namespace sync_service::matching_detail
