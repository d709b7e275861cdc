#pragma once
// Typed rows of one furnace record, one material slot and one raw ECO furnace, as the output reuse
// actions, the reuse suggestions and the raw ECO output reuse read them.
//
// Each column is kept as SQLite stores it (its storage class and value, owned by the row), so a
// text in a REAL column, an integer in a TEXT column, a blank text and NULL stay apart; the rules
// above decide what such a value means. Only the id columns, INTEGER PRIMARY KEY, are plain
// integers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger_backend/common/json.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/db/record_rows.h"

namespace db {

// A stored value that owns its text or blob bytes: `bytes` views the value's own copy, so it
// lives as long as the value, through copies and moves.
class KeptValue : public StoredValue {
 public:
  KeptValue() = default;
  explicit KeptValue(const StoredValue& value) : StoredValue(value), kept_(value.bytes) { bytes = kept_; }
  KeptValue(const KeptValue& other) : StoredValue(other), kept_(other.kept_) { bytes = kept_; }
  KeptValue(KeptValue&& other) noexcept : StoredValue(other), kept_(std::move(other.kept_)) { bytes = kept_; }
  KeptValue& operator=(const KeptValue& other) {
    if (this != &other) {
      StoredValue::operator=(other);
      kept_ = other.kept_;
      bytes = kept_;
    }
    return *this;
  }
  KeptValue& operator=(KeptValue&& other) noexcept {
    if (this != &other) {
      StoredValue::operator=(other);
      kept_ = std::move(other.kept_);
      bytes = kept_;
    }
    return *this;
  }
  ~KeptValue() = default;

 private:
  std::string kept_;
};

// One furnace_records row: the columns the output reuse binding, its checks and its scoring read.
struct FurnaceRecordRow {
  std::int64_t id = 0;
  KeptValue period_name;
  KeptValue recipe_name;
  KeptValue source;
  KeptValue sale_status;
  KeptValue note;
  KeptValue cost_b;
  KeptValue output_name_d;
  KeptValue output_value_e;
  KeptValue output_hash_name;
  KeptValue output_wear;
  KeptValue result_asset_id;
  KeptValue eco_furnace_id;
  KeptValue matched_sell_order_id;
  KeptValue reinvested_to_furnace_id;
  KeptValue user_locked_fields;
  KeptValue occurred_at;
  KeptValue created_at;
  KeptValue eco_formula_id;
  KeptValue contract_record_id;
};

// One furnace_materials row: the columns the output reuse binding reads, with the asset id of the
// slot's ECO material order where the reader joins it.
struct FurnaceMaterialRow {
  std::int64_t id = 0;
  KeptValue furnace_record_id;
  KeptValue slot_index;
  KeptValue item_name;
  KeptValue hash_name;
  KeptValue paint_wear;
  KeptValue purchase_order_id;
  KeptValue purchase_price_cny;
  KeptValue match_source;
  KeptValue match_status;
  KeptValue source_furnace_id;
  KeptValue reinvest_cost_added;
  // raw_eco_materials.asset_id of the slot's eco_material_order_num (not for an empty one); null
  // when no such order is stored, and always null from read_furnace_slot.
  KeptValue slot_asset_id;
};

// One raw_eco_furnaces row: the columns the raw ECO output reuse reads.
struct RawEcoFurnaceRow {
  KeptValue furnace_id;
  KeptValue result_asset_id;
  KeptValue output_name;
  KeptValue output_hash_name;
  KeptValue output_wear;
  KeptValue output_ref_price;
  KeptValue raw_json;
};

// The record `id`; nullopt when there is none.
std::optional<FurnaceRecordRow> read_furnace_record(LedgerConnection& conn, std::int64_t id);

// Every furnace_records row that `clauses` selects, in its order: `clauses` is the statement's
// WHERE and ORDER BY text over the unaliased table.
std::vector<FurnaceRecordRow> read_furnace_records(LedgerConnection& conn, std::string_view clauses);

// The slot of furnace `furnace_id` with slot_index `slot_index` (the first one SQLite finds when
// several share it); nullopt when there is none. The ECO material is not joined.
std::optional<FurnaceMaterialRow> read_furnace_slot(LedgerConnection& conn, std::int64_t furnace_id,
                                                    std::int64_t slot_index);

// Every slot of furnace `furnace_id` (none when the record is gone) in ascending slot_index, each
// with its ECO material's asset id.
std::vector<FurnaceMaterialRow> read_furnace_slots(LedgerConnection& conn, std::int64_t furnace_id);

// Every raw_eco_furnaces row that `clauses` selects, in its order: `clauses` is the statement's
// WHERE and ORDER BY text, with the table named "r".
std::vector<RawEcoFurnaceRow> read_raw_eco_furnaces(LedgerConnection& conn, std::string_view clauses);

// A map member kept as the ledger stores the value bound as a parameter (see below).
KeptValue kept_value_of(const common::Json& value);

// The rows above read from a row held as a map of column -> value (as LedgerConnection's rows
// give it), for the callers that still hold maps: a column the map lacks, or a map that is not an
// object, reads as null, and the id as 0 unless it is an integer. Each member is kept as the
// ledger stores the value bound as a parameter: null, integers, floats, texts and blobs as they
// are, a boolean as 1 or 0; a list or an object, which no column holds, as its JSON text. An
// integer beyond the int64 range throws std::overflow_error, as binding it does.
FurnaceRecordRow furnace_record_of(const common::Json& map);
FurnaceMaterialRow furnace_slot_of(const common::Json& map);
RawEcoFurnaceRow raw_eco_furnace_of(const common::Json& map);

}  // namespace db
