#include "ledger_backend/sync_service/matching/slot_store.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <set>

#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/db/beside/beside.h"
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
void planned_digest(RowDigest& digest, const SlotColumns& slot, std::uint64_t (&out)[2]) {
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
      if (const auto whole = common::truncate_to_int64_below_9_2e18(value.real)) return *whole;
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

}  // namespace sync_service::matching_detail

namespace sync_service {

std::int64_t reinvest_cost_added(std::string_view match_status, const db::StoredValue& value) {
  if (match_status != "reinvested" || !value.truthy()) return 0;
  return matching_detail::stored_integer(value, "reinvest_cost_added");
}

StoredCostFields StoredCostFields::read(const db::StoredValue& match_status, const db::StoredValue& purchase_price_cny,
                                        const db::StoredValue& eco_ref_price,
                                        const db::StoredValue& reinvest_cost_added) {
  StoredCostFields fields;
  fields.match_status = db::text_form(match_status);
  fields.purchase_price_cny = _to_float(purchase_price_cny, 0.0);
  fields.eco_ref_price = _to_float(eco_ref_price, 0.0);
  fields.reinvest_cost_added = sync_service::reinvest_cost_added(fields.match_status, reinvest_cost_added);
  return fields;
}

}  // namespace sync_service

namespace sync_service::matching_detail {

void slot_digest(const SlotColumns& slot, std::uint64_t (&out)[2]) {
  RowDigest digest;
  planned_digest(digest, slot, out);
}

PlannedRow planned_row(const SlotColumns& slot) {
  PlannedRow row;
  row.slot_index = slot.slot_index;
  slot_digest(slot, row.digest);
  row.match_status = slot.match_status;
  row.purchase_price_cny = slot.purchase_price_cny;
  row.eco_ref_price = slot.eco_ref_price;
  return row;
}

namespace {

// A furnace's stored slots as a rebuild compares them.
struct StoredRows {
  std::vector<LinkRow> links;     // slot order
  std::vector<StoredSlot> slots;  // slot_index order
};

db::PreparedStatement stored_select(db::LedgerConnection& conn) {
  // In id order through the furnace index: a furnace's rows meet the sorts below in the order a
  // scan of the table would give them.
  return db::PreparedStatement(conn, "SELECT id, furnace_record_id, " + std::string(kStoredSlotColumns) +
                                         " FROM furnace_materials WHERE furnace_record_id = ? ORDER BY id");
}

StoredRows read_stored(db::PreparedStatement& cursor, std::int64_t rec_id) {
  struct Reset {
    db::PreparedStatement& stmt;
    ~Reset() { stmt.reset(); }
  } reset{cursor};
  cursor.reset();
  cursor.bind_int64(1, rec_id);
  constexpr int kSlotIndex = 2, kPriceCny = 12, kMatchSource = 14, kMatchStatus = 15, kSourceFurnace = 16,
                kCostAdded = 18, kEcoRefPrice = 7, kColumns = 19;
  const auto text_is = [&cursor](int column, std::string_view text) {
    return cursor.type_at(column) == db::StoredValue::Type::Text && cursor.column(column).bytes == text;
  };
  StoredRows out;
  RowDigest digest;
  db::StoredValue row[kColumns];
  while (cursor.step()) {
    const bool link_row = cursor.type_at(kSourceFurnace) != db::StoredValue::Type::Null ||
                          text_is(kMatchStatus, "reinvested") || text_is(kMatchSource, "manual_reinvest") ||
                          text_is(kMatchSource, "furnace_output_reuse") || text_is(kMatchSource, "raw_eco_output_reuse");
    for (int column = 0; column < kColumns; ++column) row[column] = cursor.column(column);
    if (link_row) {
      LinkRow link;
      link.id = stored_integer(row[0], "id");
      link.slot_index = stored_integer(row[kSlotIndex], "slot_index");
      link.cost = StoredCostFields::read(row[kMatchStatus], row[kPriceCny], row[kEcoRefPrice], row[kCostAdded]);
      out.links.push_back(std::move(link));
      continue;
    }
    StoredSlot slot;
    slot.id = stored_integer(row[0], "id");
    slot.furnace_record_id = stored_integer(row[1], "furnace_record_id");
    slot.slot_index = row[kSlotIndex].type == db::StoredValue::Type::Integer ? row[kSlotIndex].integer
                                                                            : std::numeric_limits<std::int64_t>::min();
    for (int column = kSlotIndex; column < kColumns; ++column) digest.stored(row[column]);
    digest.finish(slot.digest);
    out.slots.push_back(slot);
  }
  std::sort(out.slots.begin(), out.slots.end(), before);
  std::stable_sort(out.links.begin(), out.links.end(),
                   [](const LinkRow& a, const LinkRow& b) { return a.slot_index < b.slot_index; });
  return out;
}

}  // namespace

// The stored slots of the furnaces a SlotReader was given, read beside the rebuilds on readers of
// their own, each taking every n-th furnace, a bounded stretch ahead of the rebuilds that take
// them in that order.
class SlotReader::Ahead {
 public:
  Ahead(db::LedgerConnection& conn, std::vector<std::int64_t> ids)
      : ids_(std::move(ids)),
        rows_(Rows::reading(conn, ids_.size(), kReaders, kAhead, [this](db::LedgerConnection& reader) {
          auto select = std::make_shared<db::PreparedStatement>(stored_select(reader));
          // A furnace whose rows cannot be read fails the run only if it is rebuilt, as when the
          // rebuild reads them itself.
          return Rows::Maker([this, select](std::size_t i) { return read_stored(*select, ids_[i]); });
        })) {}

  // The rows of `rec_id`; nullopt when it is not among the furnaces still ahead. Rethrows what
  // reading them threw. Furnaces passed over planned no slots: their rows are dropped.
  std::optional<StoredRows> take(std::int64_t rec_id) {
    std::size_t index = next_;
    while (index < ids_.size() && ids_[index] != rec_id) ++index;
    if (index == ids_.size()) return std::nullopt;
    next_ = index + 1;
    return rows_.take(index);
  }

 private:
  using Rows = db::beside::Stream<StoredRows>;
  // Reading a furnace's stored slots costs about what planning it does: one reader alone would
  // keep the plan waiting, two keep up with it.
  static constexpr unsigned kReaders = 2;
  // How far the readers may run ahead of the rebuilds, in furnaces: far enough to read on while
  // the pass weighs its candidates before the first rebuild, and few enough megabytes of digests.
  static constexpr std::size_t kAhead = 32768;

  const std::vector<std::int64_t> ids_;
  Rows rows_;
  std::size_t next_ = 0;  // the first furnace the rebuilds have not taken yet
};

SlotReader::SlotReader(db::LedgerConnection& conn) : conn_(conn) {}

SlotReader::SlotReader(db::LedgerConnection& conn, std::vector<std::int64_t> furnace_ids)
    : conn_(conn), ahead_(std::make_unique<Ahead>(conn, std::move(furnace_ids))) {}

SlotReader::~SlotReader() = default;

namespace {

// The returned cost fields outlive the rows they were read from (link rows are local, and a run
// drops its planned slots once it has planned the rebuild), so their status texts are kept in one
// process-wide set of the few statuses there are.
std::string_view lasting_status(std::string_view status) {
  static std::mutex guard;
  static std::set<std::string, std::less<>> statuses;
  std::lock_guard<std::mutex> lock(guard);
  auto found = statuses.find(status);
  if (found == statuses.end()) found = statuses.emplace(status).first;
  return *found;
}

// The cost fields of one of a furnace's rows as they will stand, by slot_index.
struct StoredCost {
  std::int64_t slot_index;
  SlotCostFields cost;
};

// The slot indexes the link rows hold, with the link rows' cost fields.
std::vector<std::int64_t> link_indexes(const std::vector<LinkRow>& links, std::vector<StoredCost>& costs) {
  std::vector<std::int64_t> preserved;
  for (const auto& link : links) {
    preserved.push_back(link.slot_index);
    SlotCostFields cost = link.cost.view();
    cost.match_status = lasting_status(cost.match_status);
    costs.push_back({link.slot_index, cost});
  }
  return preserved;
}

// Marks kept every stored row that already holds what the insert of the planned slot of its
// slot_index would write; returns, per planned slot, whether its row is kept.
std::vector<bool> kept_rows(std::int64_t rec_id, const std::vector<PlannedRow>& assignments,
                            const std::vector<std::int64_t>& preserved, std::vector<StoredSlot>& rows) {
  std::vector<bool> unchanged(assignments.size(), false);
  for (std::size_t i = 0; i < assignments.size() && !rows.empty(); ++i) {
    const PlannedRow& slot = assignments[i];
    if (std::find(preserved.begin(), preserved.end(), slot.slot_index) != preserved.end()) continue;
    const auto row = std::lower_bound(rows.begin(), rows.end(), StoredSlot{rec_id, slot.slot_index}, before);
    if (row == rows.end() || row->slot_index != slot.slot_index || row->kept) continue;
    if (slot.digest[0] != row->digest[0] || slot.digest[1] != row->digest[1]) continue;
    row->kept = true;
    unchanged[i] = true;
  }
  return unchanged;
}

}  // namespace

SlotRebuild SlotReader::plan_rebuild(std::int64_t rec_id, const std::vector<PlannedRow>& assignments) {
  std::optional<StoredRows> ahead = ahead_ ? ahead_->take(rec_id) : std::nullopt;
  if (!ahead) {
    if (!select_) select_.emplace(stored_select(conn_));
    ahead = read_stored(*select_, rec_id);
  }
  std::vector<LinkRow>& links = ahead->links;
  std::vector<StoredSlot>& rows = ahead->slots;
  std::vector<StoredCost> stored;
  // A furnace's link rows stay whatever it plans; their slot_indexes take no planned slot.
  const std::vector<std::int64_t> preserved = link_indexes(links, stored);
  // Pair each planned slot with the stored row of its slot_index: a row that already holds what
  // the insert would write is kept, every other row is deleted and its slot inserted afresh.
  const std::vector<bool> unchanged = kept_rows(rec_id, assignments, preserved, rows);
  SlotRebuild rebuild;
  for (const StoredSlot& row : rows) {
    if (!row.kept) rebuild.deleted.push_back(row.id);
  }
  rebuild.inserted.assign(assignments.size(), false);
  for (std::size_t i = 0; i < assignments.size(); ++i) {
    const PlannedRow& slot = assignments[i];
    if (std::find(preserved.begin(), preserved.end(), slot.slot_index) != preserved.end()) continue;
    stored.push_back({slot.slot_index, {lasting_status(slot.match_status), slot.purchase_price_cny, slot.eco_ref_price, 0}});
    rebuild.inserted[i] = !unchanged[i];
  }
  // The cost reader meets a furnace's rows through the (furnace, slot_index) index.
  std::stable_sort(stored.begin(), stored.end(),
                   [](const StoredCost& a, const StoredCost& b) { return a.slot_index < b.slot_index; });
  rebuild.costs.reserve(stored.size());
  for (const auto& row : stored) rebuild.costs.push_back(row.cost);
  return rebuild;
}

SlotWriter::SlotWriter(db::LedgerConnection& conn, std::string now) : conn_(conn), now_(std::move(now)) {}

void SlotWriter::_store_furnace_slots(std::int64_t rec_id, const std::vector<std::int64_t>& deleted,
                                      std::vector<PlannedSlot>&& inserted) {
  for (const std::int64_t id : deleted) deletes_.push_back({id});
  for (PlannedSlot& slot : inserted) inserts_.push_back({rec_id, std::move(slot)});
  if (inserts_.size() >= kBatchRows || deletes_.size() >= kBatchRows) flush_slot_writes();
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

// Slots go in through one statement bound column by column: a first run writes a row for every
// slot of the ledger, and building generic parameter lists for them costs more than SQLite does.
void SlotWriter::insert_slots() {
  if (!insert_) insert_.emplace(conn_, kInsertSlot);
  db::PreparedStatement& stmt = *insert_;
  for (const auto& [rec_id, slot] : inserts_) {
    stmt.bind_int64(1, rec_id);
    stmt.bind_int64(2, slot.slot_index);
    stmt.bind_text(3, slot.eco_material_order_num);
    stmt.bind_text(4, slot.item_name);
    stmt.bind_text(5, slot.hash_name);
    stmt.bind_text(6, slot.paint_wear);
    stmt.bind_double(7, slot.eco_ref_price);
    stmt.bind_text(8, slot.purchase_order_id);
    stmt.bind_text(9, slot.purchase_platform);
    stmt.bind_double(10, slot.purchase_price_orig);
    stmt.bind_text(11, slot.purchase_currency);
    stmt.bind_double(12, slot.purchase_price_cny);
    stmt.bind_text(13, slot.purchase_ordered_at);
    stmt.bind_text(14, slot.match_source);
    stmt.bind_text(15, slot.match_status);
    stmt.bind_text(16, now_);
    stmt.run();
  }
  stmt.clear_bindings();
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
