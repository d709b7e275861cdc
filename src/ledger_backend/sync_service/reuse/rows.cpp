#include "ledger_backend/sync_service/reuse/rows.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/db/beside/beside.h"
#include "ledger_backend/db/init.h"
#include "ledger_backend/sync_service/matching/matching.h"
#include "ledger_backend/sync_service/rules/cost.h"
#include "ledger_backend/sync_service/rules/rules.h"
#include "ledger_backend/sync_service/store/store.h"

namespace sync_service::reuse_detail {

using common::Json;
using db::StoredValue;

namespace {

std::int64_t integer_of(const StoredValue& value) {
  switch (value.type) {
    case StoredValue::Type::Integer: return value.integer;
    case StoredValue::Type::Real: return common::truncate_to_int64(value.real).value_or(0);
    case StoredValue::Type::Text: return common::parse_int_text(value.bytes).value_or(0);
    default: return 0;
  }
}

}  // namespace

FurnaceColumns::FurnaceColumns(const db::RecordLayout& layout) {
  const auto col = [&layout](std::string_view name) { return layout.find(name); };
  id_ = col("id"), source_ = col("source"), sale_status_ = col("sale_status"), output_sold_f_ = col("output_sold_f"),
  matched_ = col("matched_sell_order_id"), reinvested_ = col("reinvested_to_furnace_id"), eco_ = col("eco_furnace_id"),
  asset_ = col("result_asset_id"), name_ = col("output_name_d"), hash_ = col("output_hash_name"),
  wear_ = col("output_wear"), value_e_ = col("output_value_e"), cost_b_ = col("cost_b"), note_ = col("note"),
  occurred_ = col("occurred_at"), created_ = col("created_at"), locks_ = col("user_locked_fields");
}

FurnaceRow FurnaceColumns::read(const db::RecordRow& row) const {
  FurnaceRow f;
  f.id = integer_of(row.at_or_null(id_));
  f.source = blank_zero_text(row.at_or_null(source_));
  f.sale_status = blank_zero_text(row.at_or_null(sale_status_));
  f.output_sold_null = row.at_or_null(output_sold_f_).is_null();
  const StoredValue& sale_order = row.at_or_null(matched_);
  f.matched_sell_order_blank = sale_order.is_null() || (sale_order.is_text() && sale_order.bytes.empty());
  f.matched_sell_order_id = blank_zero_text(sale_order);
  const StoredValue& link = row.at_or_null(reinvested_);
  f.reinvested_null = link.is_null();
  f.reinvested_set = !(link.is_null() || (link.is_text() && link.bytes.empty()));
  if (f.reinvested_set) {
    if (link.type == StoredValue::Type::Integer) {
      f.reinvested_to = link.integer;
    } else if (link.type == StoredValue::Type::Real) {
      f.reinvested_to = common::truncate_to_int64(link.real);  // none beyond 64 bits
    } else if (link.is_text()) {
      f.reinvested_to = common::parse_int_text(link.bytes, false);
    }
  }
  f.eco_furnace_id = blank_zero_text(row.at_or_null(eco_));
  f.result_asset_id = blank_zero_text(row.at_or_null(asset_));
  f.output_name_d = blank_zero_text(row.at_or_null(name_));
  f.output_hash_name = blank_zero_text(row.at_or_null(hash_));
  f.wear = wear_number(row.at_or_null(wear_));
  f.output_value_e = _to_float(row.at_or_null(value_e_));
  f.cost_b = _to_float(row.at_or_null(cost_b_));
  f.note = blank_zero_text(row.at_or_null(note_));
  f.occurred_at = db::text_form(row.at_or_null(occurred_));
  // created_at counts only for the sell time: a stored text is read where it lies.
  const StoredValue& created = row.at_or_null(created_);
  f.sell_time = created.is_text() ? _furnace_sell_time(f.occurred_at, created.bytes)
                                  : _furnace_sell_time(f.occurred_at, db::text_form(created));
  f.user_locked_fields = db::text_form(row.at_or_null(locks_));
  return f;
}

void for_each_furnace(db::LedgerConnection& conn, std::string_view sql, const db::Params& params,
                      const std::function<void(FurnaceRow&&)>& on_row) {
  db::RecordCursor cursor(conn, sql, params);
  const FurnaceColumns columns(cursor.layout());
  while (cursor.next()) on_row(columns.read(cursor.row()));
}

std::vector<FurnaceRow> read_furnaces(db::LedgerConnection& conn, std::string_view sql, const db::Params& params) {
  std::vector<FurnaceRow> rows;
  for_each_furnace(conn, sql, params, [&rows](FurnaceRow&& row) { rows.push_back(std::move(row)); });
  return rows;
}

std::vector<SlotRow> read_slots(db::LedgerConnection& conn, std::string_view sql, const db::Params& params,
                                std::size_t expected_rows, const std::function<void(const db::RecordRow&)>& also) {
  std::vector<SlotRow> rows;
  rows.reserve(expected_rows);
  db::RecordCursor cursor(conn, sql, params);
  const auto col = [&cursor](std::string_view name) { return cursor.layout().find(name); };
  const int id = col("id"), furnace = col("furnace_record_id"), index = col("slot_index"), name = col("item_name"),
            hash = col("hash_name"), wear = col("paint_wear"), ref = col("eco_ref_price"),
            order = col("purchase_order_id"), source = col("match_source"), status = col("match_status"),
            producer = col("source_furnace_id"), asset = col("slot_asset_id"), consumer_eco = col("consumer_eco_id"),
            open = col("consumer_open"), raw_free = col("raw_free");
  const auto is_one = [](const StoredValue& value) {
    return value.type == StoredValue::Type::Integer && value.integer == 1;
  };
  while (cursor.next()) {
    const db::RecordRow row = cursor.row();
    if (also) also(row);
    SlotRow& s = rows.emplace_back();
    s.id = integer_of(row.at_or_null(id));
    s.furnace_record_id = integer_of(row.at_or_null(furnace));
    s.slot_index = integer_of(row.at_or_null(index));
    s.item_name = blank_zero_text(row.at_or_null(name));
    s.hash_name = blank_zero_text(row.at_or_null(hash));
    s.wear = wear_number(row.at_or_null(wear));
    s.eco_ref_price = _to_float(row.at_or_null(ref));
    s.purchase_order_id = blank_zero_text(row.at_or_null(order));
    s.match_source = blank_zero_text(row.at_or_null(source));
    s.match_status = blank_zero_text(row.at_or_null(status));
    s.source_furnace_id = trimmed_text(row.at_or_null(producer));
    s.slot_asset_id = trimmed_text(row.at_or_null(asset));
    s.consumer_eco_id = trimmed_text(row.at_or_null(consumer_eco));
    s.consumer_open = is_one(row.at_or_null(open));
    s.raw_free = is_one(row.at_or_null(raw_free));
  }
  return rows;
}

namespace {

constexpr std::string_view FURNACE_COST_SQL =
    "SELECT match_status, purchase_price_cny, eco_ref_price, reinvest_cost_added, id "
    "FROM furnace_materials WHERE furnace_record_id = ?";

}  // namespace

void FurnaceCosts::apply(std::vector<Slot>& slots, const Noted& write) {
  for (Slot& slot : slots) {
    if (slot.id != write.slot_id) continue;
    // What a read of the written row gives: the status and the price as written, the flag as
    // reinvest_cost_added reads the integer.
    StoredValue added;
    added.type = StoredValue::Type::Integer;
    added.integer = write.cost_added ? 1 : 0;
    slot.cost.match_status = "reinvested";
    slot.cost.purchase_price_cny = write.price;
    slot.cost.reinvest_cost_added = sync_service::reinvest_cost_added(slot.cost.match_status, added);
  }
}

void FurnaceCosts::reinvested(std::int64_t furnace_id, std::int64_t slot_id, double price, bool cost_added) {
  const Noted write{slot_id, price, cost_added};
  if (const auto found = furnaces_.find(furnace_id); found != furnaces_.end()) {
    apply(found->second, write);
  } else {
    noted_[furnace_id].push_back(write);
  }
}

std::vector<FurnaceCosts::Slot>& FurnaceCosts::load(std::int64_t furnace_id) {
  if (const auto found = furnaces_.find(furnace_id); found != furnaces_.end()) return found->second;
  if (!stmt_) stmt_.emplace(conn_, FURNACE_COST_SQL);
  db::PreparedStatement& stmt = *stmt_;
  // Reset however the read ends, so that no half-read statement stays open on the connection.
  struct Reset {
    db::PreparedStatement& stmt;
    ~Reset() { stmt.reset(); }
  } reset{stmt};
  stmt.reset();
  stmt.bind_int64(1, furnace_id);
  std::vector<Slot> slots;
  while (stmt.step()) {
    slots.push_back({integer_of(stmt.column(4)), StoredCostFields::read(
                                                     stmt.column(0), stmt.column(1), stmt.column(2), stmt.column(3))});
  }
  if (const auto noted = noted_.find(furnace_id); noted != noted_.end()) {
    for (const Noted& write : noted->second) apply(slots, write);
    noted_.erase(noted);
  }
  return furnaces_.emplace(furnace_id, std::move(slots)).first->second;
}

void FurnaceCosts::prefetch(std::vector<std::int64_t> furnace_ids) {
  if (!conn_.is_open()) return;
  std::sort(furnace_ids.begin(), furnace_ids.end());
  furnace_ids.erase(std::unique(furnace_ids.begin(), furnace_ids.end()), furnace_ids.end());
  for (const std::int64_t id : furnace_ids) {
    try {
      load(id);
    } catch (const std::exception&) {
      // Left unread: the binding that needs the cost reads it again and fails where it always has,
      // after the bindings before it.
    }
  }
}

double FurnaceCosts::operator()(std::int64_t furnace_id) {
  if (!conn_.is_open()) return _recompute_furnace_cost(conn_, furnace_id);  // raises the closed-connection error
  const std::vector<Slot>& slots = load(furnace_id);
  std::vector<SlotCostFields> fields;
  fields.reserve(slots.size());
  for (const Slot& slot : slots) fields.push_back(slot.cost.view());
  return _slot_cost_sum(fields);
}

void QueuedWrites::update(Table table, std::int64_t id, std::string_view sql, db::Params params) {
  std::size_t position = 0;
  while (position < sqls_.size() && sqls_[position] != sql) ++position;
  if (position == sqls_.size()) sqls_.emplace_back(sql);
  queue_.push_back({table, id, position, std::move(params)});
}

void QueuedWrites::flush() {
  std::stable_sort(queue_.begin(), queue_.end(),
                   [](const Write& a, const Write& b) { return std::tie(a.table, a.id) < std::tie(b.table, b.id); });
  std::vector<Write> queue = std::move(queue_);
  queue_.clear();
  for (const Write& write : queue) writes_.run(sqls_[write.sql], write.params);
}

void PreparedWrites::run(const std::string& sql, const db::Params& params) {
  auto found = statements_.find(sql);
  if (found == statements_.end()) found = statements_.try_emplace(sql, conn_, sql).first;
  db::PreparedStatement& stmt = found->second;
  stmt.reset();
  stmt.clear_bindings();
  stmt.bind(params);
  stmt.run();
}

namespace {

// The one number a COUNT(*) statement gives; 0 when it gives none.
std::size_t row_count(db::LedgerConnection& conn, const std::string& sql) {
  const auto row = conn.query_one(sql);
  if (!row || !(*row)[0].is_number_integer()) return 0;
  return static_cast<std::size_t>(std::max<std::int64_t>((*row)[0].get<std::int64_t>(), 0));
}

// Rows of a cursor, their values copied off it, to be made FurnaceRows elsewhere.
struct CopiedRows {
  std::vector<StoredValue> values;  // `width` per row
  std::string bytes;                // the texts and blobs the values view
  std::size_t rows = 0;
  std::vector<FurnaceRow> read;
};

// Takes the cursor's current row into `chunk`; its texts and blobs are viewed once the chunk is
// complete (seal), the buffer having stopped moving.
void copy_row(const db::RecordRow& row, std::size_t width, CopiedRows& chunk) {
  for (std::size_t c = 0; c < width; ++c) {
    StoredValue value = row.at(c);
    if (value.type == StoredValue::Type::Text || value.type == StoredValue::Type::Blob) {
      const std::size_t offset = chunk.bytes.size();
      chunk.bytes.append(value.bytes);
      // The offset stands in for the view until the chunk is sealed.
      value.integer = static_cast<std::int64_t>(offset);
    }
    chunk.values.push_back(value);
  }
  ++chunk.rows;
}

void seal(CopiedRows& chunk) {
  for (StoredValue& value : chunk.values) {
    if (value.type == StoredValue::Type::Text || value.type == StoredValue::Type::Blob) {
      value.bytes = std::string_view(chunk.bytes).substr(static_cast<std::size_t>(value.integer), value.bytes.size());
      value.integer = 0;
    }
  }
}

void read_chunk(CopiedRows& chunk, const FurnaceColumns& columns, const db::RecordLayout& layout, std::size_t width) {
  chunk.read.reserve(chunk.rows);
  for (std::size_t r = 0; r < chunk.rows; ++r) {
    chunk.read.push_back(columns.read(db::RecordRow(layout, &chunk.values[r * width])));
  }
  chunk.values = {};
  chunk.bytes = {};
}

// for_each_furnace, the rows made FurnaceRows beside the thread stepping the cursor (a chunk of rows
// at a time, db::beside::Relay) and handed to `on_row` in the cursor's order on the calling thread.
void for_each_furnace_read_beside(db::LedgerConnection& conn, std::string_view sql,
                                  const std::function<void(FurnaceRow&&)>& on_row) {
  // A chunk takes a thread a few milliseconds; a few chunks wait at most.
  constexpr std::size_t kChunkRows = 2048;
  constexpr std::size_t kChunksAhead = 4;
  db::RecordCursor cursor(conn, sql);
  const FurnaceColumns columns(cursor.layout());
  const db::RecordLayout& layout = cursor.layout();
  const std::size_t width = layout.size();
  // Declared after what the pieces read: it waits for them before those go.
  db::beside::Relay<std::shared_ptr<CopiedRows>> relay(kChunksAhead, [&on_row](std::shared_ptr<CopiedRows>&& chunk) {
    for (FurnaceRow& row : chunk->read) on_row(std::move(row));
  });
  auto chunk = std::make_unique<CopiedRows>();
  const auto submit = [&] {
    seal(*chunk);
    relay.push([rows = std::shared_ptr<CopiedRows>(std::move(chunk)), &columns, &layout, width] {
      read_chunk(*rows, columns, layout, width);
      return rows;
    });
    chunk = std::make_unique<CopiedRows>();
  };
  while (cursor.next()) {
    if (chunk->rows == 0) chunk->values.reserve(kChunkRows * width);
    copy_row(cursor.row(), width, *chunk);
    if (chunk->rows == kChunkRows) submit();
  }
  if (chunk->rows != 0) submit();
  relay.finish();
}

}  // namespace

void ReuseState::load_furnaces(db::LedgerConnection& conn) {
  if (furnaces_loaded) return;
  furnaces.reserve(row_count(conn, "SELECT COUNT(*) FROM furnace_records"));
  // Straight into the map: the records are the pass's largest working set.
  // Only the columns a FurnaceRow holds: the other columns are never decoded.
  for_each_furnace_read_beside(
      conn,
      "SELECT id, source, sale_status, output_sold_f, matched_sell_order_id, reinvested_to_furnace_id, "
      "eco_furnace_id, result_asset_id, output_name_d, output_hash_name, output_wear, output_value_e, "
      "cost_b, note, occurred_at, created_at, user_locked_fields FROM furnace_records",
      [this](FurnaceRow&& row) {
        const std::int64_t id = row.id;
        furnaces.emplace(id, std::move(row));
      });
  furnaces_loaded = true;
}

std::string open_slots_sql() {
  // The slot select's tables with only the columns a SlotRow holds, the two tests the phases
  // filter on in memory, and what the slots are put in order by.
  return "SELECT m.id, m.furnace_record_id, m.slot_index, m.item_name, m.hash_name, m.paint_wear, "
         "m.eco_ref_price, m.purchase_order_id, m.match_source, m.match_status, m.source_furnace_id, "
         "eco.asset_id AS slot_asset_id, B.eco_furnace_id AS consumer_eco_id, "
         "(B.sale_status != 'in_progress') AS consumer_open, "
         "(m.purchase_order_id = '' AND m.source_furnace_id IS NULL) AS raw_free, "
         "B.occurred_at AS consumer_occurred_at, B.id AS consumer_id " +
         std::string(_MATERIAL_SLOT_SELECT.substr(_MATERIAL_SLOT_SELECT.find("FROM "))) +
         // The first test only narrows (every slot the second keeps passes it) and needs
         // no consumer, so the consumer is looked up for the few slots it lets through.
         // It is the condition of the partial index idx_furnace_mat_open word for word
         // (sources spelled out, no parameter), so the slots come from that index alone.
         "WHERE " + std::string(db::OPEN_SLOT_CONDITION) + " "
         "AND ((B.sale_status != 'in_progress' "
         "AND (m.match_status = 'unmatched' OR m.match_source = 'contract_snapshot')) "
         "OR m.match_status = 'reinvested' OR m.match_source = ?1)";
}

namespace {

// A stored value's place in SQLite's order of a column's values: null, then the numbers by value
// (an integer and a real compared exactly), then the texts, then the blobs (both by their bytes).
struct StoredOrder {
  std::uint8_t rank = 0;  // 0 null, 1 number, 2 text, 3 blob
  bool real = false;
  std::int64_t integer = 0;
  double number = 0.0;
  TextOrderKey key;
  TextRef bytes;
};

StoredOrder stored_order(const StoredValue& value, TextArena& texts) {
  StoredOrder order;
  switch (value.type) {
    case StoredValue::Type::Null: break;
    case StoredValue::Type::Integer: order.rank = 1, order.integer = value.integer; break;
    case StoredValue::Type::Real: order.rank = 1, order.real = true, order.number = value.real; break;
    case StoredValue::Type::Text:
    case StoredValue::Type::Blob: {
      const bool blob = value.type == StoredValue::Type::Blob;
      order.rank = blob ? 3 : 2;
      order.key = text_order_key(value.bytes, blob);
      order.bytes = texts.add(value.bytes);
      break;
    }
  }
  return order;
}

int compare_integer_real(std::int64_t i, double r) {
  // Every int64 is exact as a long double of 64 mantissa bits, and so is every double.
  const long double a = static_cast<long double>(i);
  const long double b = static_cast<long double>(r);
  return a < b ? -1 : (a > b ? 1 : 0);
}

int compare_stored(const StoredOrder& a, const StoredOrder& b, const TextArena& texts) {
  if (a.rank != b.rank) return a.rank < b.rank ? -1 : 1;
  if (a.rank == 0) return 0;
  if (a.rank == 1) {
    if (!a.real && !b.real) return a.integer < b.integer ? -1 : (a.integer > b.integer ? 1 : 0);
    if (a.real && b.real) return a.number < b.number ? -1 : (a.number > b.number ? 1 : 0);
    return a.real ? -compare_integer_real(b.integer, a.number) : compare_integer_real(a.integer, b.number);
  }
  return compare_text_keys(a.key, b.key,
                                            [&] { return texts.text(a.bytes).compare(texts.text(b.bytes)); });
}

}  // namespace

std::vector<SlotRow>& ReuseState::load_slots(db::LedgerConnection& conn) {
  if (slots) return *slots;
  static_assert(db::OPEN_SLOT_CONDITION.find(_RAW_ECO_REUSE_SOURCE) != std::string_view::npos);
  // The slots are many and large: counted first through the same index (its entries only, an
  // upper bound of the rows read), they are read without moving the ones read before.
  const std::size_t expected =
      row_count(conn, "SELECT COUNT(*) FROM furnace_materials m WHERE " + std::string(db::OPEN_SLOT_CONDITION));
  // Read in the index's order and put in order here, by (consumer occurred_at, consumer id, slot
  // index): SQLite's sort of the whole rows costs several times their read. A consumer's slot
  // indexes are unique, so the order is the one "ORDER BY B.occurred_at, B.id, m.slot_index" gives.
  struct Entry {
    StoredOrder occurred_at;
    std::int64_t consumer = 0;
    StoredOrder slot_index;
    std::uint32_t row = 0;
  };
  std::vector<Entry> entries;
  entries.reserve(expected);
  TextArena texts;
  int occurred = -1, consumer = -1, index = -1;
  std::vector<SlotRow> read = read_slots(
      conn, open_slots_sql(), {_RAW_ECO_REUSE_SOURCE}, expected, [&](const db::RecordRow& row) {
        if (occurred < 0) {
          occurred = row.layout().find("consumer_occurred_at");
          consumer = row.layout().find("consumer_id");
          index = row.layout().find("slot_index");
        }
        entries.push_back({stored_order(row.at_or_null(occurred), texts), integer_of(row.at_or_null(consumer)),
                           stored_order(row.at_or_null(index), texts), static_cast<std::uint32_t>(entries.size())});
      });
  std::sort(entries.begin(), entries.end(), [&texts](const Entry& a, const Entry& b) {
    if (const int c = compare_stored(a.occurred_at, b.occurred_at, texts); c != 0) return c < 0;
    if (a.consumer != b.consumer) return a.consumer < b.consumer;
    if (const int c = compare_stored(a.slot_index, b.slot_index, texts); c != 0) return c < 0;
    return a.row < b.row;
  });
  // Without a second copy of the slots.
  reorder_in_place(read, [&entries](std::size_t p) { return std::size_t{entries[p].row}; });
  slots = std::move(read);
  return *slots;
}

ReinvestClaimRegistry& ReuseState::load_registry(db::LedgerConnection& conn) {
  if (!registry) registry = _build_reinvest_claim_registry(conn);
  return *registry;
}

bool is_locked(const std::string& user_locked_fields, std::string_view field_name) {
  // Most records lock nothing; parse only a text that can name the field.
  if (user_locked_fields.find(field_name) == std::string::npos) return false;
  for (const auto& name : _parse_locked(user_locked_fields)) {
    if (name == field_name) return true;
  }
  return false;
}

namespace {

StoredValue stored_text(std::string_view text) {
  StoredValue value;
  value.type = StoredValue::Type::Text;
  value.bytes = text;
  return value;
}

StoredValue stored_wear(std::optional<double> wear) {
  StoredValue value;
  if (wear) {
    value.type = StoredValue::Type::Real;
    value.real = *wear;
  }
  return value;
}

}  // namespace

ClaimKey claim_key(const FurnaceRow& producer) {
  StoredValue id;
  id.type = StoredValue::Type::Integer;
  id.integer = producer.id;
  return ClaimKey::of(StoredClaimIdentity{.furnace_id = id,
                                          .eco_id = stored_text(producer.eco_furnace_id),
                                          .asset_id = stored_text(producer.result_asset_id),
                                          .name = stored_text(producer.output_name_d),
                                          .wear = stored_wear(producer.wear)});
}

ClaimKey claim_key(const SlotRow& slot) {
  return ClaimKey::of(StoredClaimIdentity{
      .asset_id = stored_text(slot.slot_asset_id), .name = stored_text(slot.item_name),
      .wear = stored_wear(slot.wear)});
}

ClaimKey claim_key(const RawProducer& producer) {
  return ClaimKey::of(StoredClaimIdentity{.eco_id = stored_text(producer.furnace_id),
                                          .asset_id = stored_text(producer.asset),
                                          .name = stored_text(producer.name),
                                          .wear = stored_wear(producer.wear)});
}

bool output_has_identity(std::string_view trimmed_asset_id, std::optional<double> output_wear) {
  if (!trimmed_asset_id.empty()) return true;
  return output_wear.value_or(0.0) > 0;
}

bool slot_accepts(const SlotRow& slot) {
  if (!slot.source_furnace_id.empty()) return false;
  if (slot.match_status == "unmatched") return true;
  return slot.match_source == "contract_snapshot" && common::strip(slot.purchase_order_id).empty();
}

bool adds_reused_cost(const FurnaceRow& consumer) {
  return consumer.source != "excel" && !is_locked(consumer.user_locked_fields, "cost_b");
}

void WearIndex::add(std::optional<double> value, std::size_t index) {
  if (value && *value > 0 && std::isfinite(*value)) entries_.emplace_back(*value, index);
}

void WearIndex::finish() { std::sort(entries_.begin(), entries_.end()); }

}  // namespace sync_service::reuse_detail
