/*
 * Converts loosely typed values, held as JSON or as stored database values, into the text, numbers
 * and lists the sync code works with, and puts a few small ledger reads and writes on top. The
 * converters mostly answer bad input with an empty or default result, while an unknown sync target
 * or an unusable log count raises a ValueError. Lock lists make a round trip: _parse_locked reads
 * the stored text and _dump_locked writes it back. Of the writers, only _log_sync commits; the
 * others leave that to their caller.
 */
#include "ledger_backend/sync_service/store/helpers.h"

#include <array>
#include <cmath>
#include <unordered_set>

#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/db/settings.h"
#include "ledger_backend/sync_service/rules/names.h"

namespace sync_service {

using common::Json;

std::string blank_zero_text(const Json& value) { return common::text_form_blank_zero(value); }

std::string blank_zero_text(const db::StoredValue& value) { return db::text_form_blank_zero(value); }

std::string trimmed_text(const Json& value) { return common::strip(blank_zero_text(value)); }
std::string trimmed_text(const db::StoredValue& value) { return common::strip(blank_zero_text(value)); }

// Text is normalised straight from its stored bytes; other types go through their text form first.
// A value that is not truthy gives an empty name.
std::string norm_name(const db::StoredValue& value) {
  if (!value.truthy()) return {};
  if (value.is_text()) return _norm_name(value.bytes);
  return _norm_name(db::text_form(value));
}

// Takes no default, so a caller can tell a missing wear from a wear of 0: null, blobs, empty text
// and unreadable text all give nullopt.
std::optional<double> wear_number(const db::StoredValue& value) {
  switch (value.type) {
    case db::StoredValue::Type::Integer: return static_cast<double>(value.integer);
    case db::StoredValue::Type::Real: return value.real;
    case db::StoredValue::Type::Text:
      if (value.bytes.empty()) return std::nullopt;
      return common::read_number_text(value.bytes);
    default: return std::nullopt;
  }
}

// Missing and unreadable values both end as the default, so the result alone cannot tell them
// apart. Finiteness is not tested here; a caller that needs it checks for itself, as the workbook
// linking does.
double _to_float(const Json& value, double default_value) {
  if (common::is_null_or_empty_text(value)) return default_value;
  return common::read_number(value).value_or(default_value);
}

// Numbers are answered without building a Json; text and blobs are handed to the Json overload, so
// the parsing rules live in one place.
double _to_float(const db::StoredValue& value, double default_value) {
  switch (value.type) {
    case db::StoredValue::Type::Real:
      return value.real;
    case db::StoredValue::Type::Integer:
      return static_cast<double>(value.integer);
    case db::StoredValue::Type::Null:
      return default_value;
    default:
      return _to_float(value.to_json(), default_value);
  }
}

// Values that are not truthy become "" instead of their text form, which lets callers treat an
// empty result as "no value", as own_or does when it falls back to the furnace's column.
std::string _text(const Json& value) {
  return common::is_truthy(value) ? common::strip(common::text_form(value)) : std::string();
}

// A null pointer gives JSON null, not an empty object, so "no row" stays distinguishable.
Json _row_to_dict(const db::Row* row) { return row == nullptr ? Json() : row->to_object(); }

Json _rows_to_dicts(const db::Rows& rows) {
  Json out = Json::array();
  for (const db::Row& row : rows) out.push_back(row.to_object());
  return out;
}

// An absent key, a value that is not truthy and blank text all read as "".
std::string _get_app_setting(db::LedgerConnection& conn, std::string_view key) {
  auto row = conn.query_one("SELECT value FROM app_settings WHERE key = ?", {std::string(key)});
  if (!row) return {};
  const Json& value = (*row)[0];
  if (!common::is_truthy(value)) return {};
  return common::strip(common::text_form(value));
}

void _set_app_setting(db::LedgerConnection& conn, std::string_view key, std::string_view value) {
  conn.execute("INSERT OR REPLACE INTO app_settings(key, value) VALUES (?, ?)", {std::string(key), std::string(value)});
}

namespace {

std::vector<std::string> texts_of(const Json& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const Json& element : list) {
    // Elements that are not strings are kept as their JSON text instead of being dropped: ["a", 1]
    // gives "a" and "1".
    out.push_back(element.is_string() ? element.get<std::string>() : common::dump_json(element));
  }
  return out;
}

}  // namespace

std::vector<std::string> _parse_locked(const Json& raw) {
  if (raw.is_array()) return texts_of(raw);
  if (!raw.is_string()) return {};
  return _parse_locked(std::string_view(raw.get_ref<const std::string&>()));
}

// Text that is not JSON, or is JSON but not an array, counts as no locks at all. Only the parse
// error is caught; other exceptions propagate.
std::vector<std::string> _parse_locked(std::string_view raw) {
  if (raw.empty()) return {};
  try {
    Json decoded = common::parse_json(raw);
    if (decoded.is_array()) return texts_of(decoded);
  } catch (const common::JsonParseError&) {
  }
  return {};
}

std::vector<std::string> _parse_locked(const db::StoredValue& raw) {
  return raw.is_text() ? _parse_locked(raw.bytes) : _parse_locked(raw.to_json());
}

std::string _dump_locked(const std::vector<std::string>& fields) {
  // Holds views into `fields`, which outlives the set, so no field text is copied to find
  // duplicates. The first occurrence keeps its place: a, b, a is written as ["a", "b"].
  std::unordered_set<std::string_view> seen;
  std::string out = "[";
  for (const std::string& field : fields) {
    if (!seen.insert(field).second) continue;
    if (out.size() > 1) out += ", ";
    common::append_json_string(out, field);
  }
  out += "]";
  return out;
}

// An explicit name wins; a blank one or "auto" in any letter case takes the period from the first
// seven characters of the time. "2024-05-03 10:00:00" gives "2024-05", while "2024/05/03" and the
// too short "2024-5" fall back to the month of `now`.
std::string _resolve_period_name(std::string_view name, std::string_view occurred_at, std::string_view now) {
  std::string period = common::strip(name);
  if (!period.empty() && common::to_lower(period) != "auto") return period;
  std::string stamp = common::strip(occurred_at);
  // Characters, not bytes: a stamp is ASCII when it is a clock text, and anything else only has
  // to have its fifth character be "-".
  std::size_t pos = 0;
  std::size_t count = 0;
  bool hyphen_at_4 = false;
  std::size_t end_of_7 = 0;
  while (pos < stamp.size() && count < 7) {
    const std::size_t start = pos;
    const char32_t cp = common::next_code_point(stamp, pos);
    if (count == 4) hyphen_at_4 = cp == U'-' && pos - start == 1;
    ++count;
    end_of_7 = pos;
  }
  if (count == 7 && hyphen_at_4) return stamp.substr(0, end_of_7);
  // This cut counts bytes, so it relies on `now` being an ASCII clock text that starts with year
  // and month.
  return std::string(now.substr(0, 7));
}

// "auto" is returned without creating a period, because the real name depends on a time not known
// here; _resolve_period_name settles it later. A configured name has its period ensured first,
// uncommitted.
std::string _default_period(db::LedgerConnection& conn) {
  const Json settings = db::get_settings(conn);
  const Json& configured = settings["default_period"];
  std::string name = common::strip(common::text_form(configured));
  if (name.empty() || common::to_lower(name) == "auto") return "auto";
  db::ensure_period_uncommitted(conn, name, std::nullopt);
  return name;
}

namespace {

struct TargetAlias {
  std::string_view name;
  std::string_view target;  // empty: all three
};
// Names must be lower case, since input is lower-cased before an exact comparison. Keep the array
// size equal to the number of entries: a spare slot would have an empty name and an empty target,
// so a blank element would select all three targets instead of being rejected.
constexpr std::array<TargetAlias, 15> TARGET_ALIASES = {{
    {"all", ""},
    {"*", ""},
    {"cs_contract", SYNC_TARGET_CS_CONTRACT},
    {"cs", SYNC_TARGET_CS_CONTRACT},
    {"cs-contract", SYNC_TARGET_CS_CONTRACT},
    {"purchase", SYNC_TARGET_CS_CONTRACT},
    {"orders", SYNC_TARGET_CS_CONTRACT},
    {"eco_furnace", SYNC_TARGET_ECO_FURNACE},
    {"eco", SYNC_TARGET_ECO_FURNACE},
    {"furnace", SYNC_TARGET_ECO_FURNACE},
    {"furnaces", SYNC_TARGET_ECO_FURNACE},
    {"hl", SYNC_TARGET_ECO_FURNACE},
    {"match", SYNC_TARGET_MATCH},
    {"reconcile", SYNC_TARGET_MATCH},
    {"matching", SYNC_TARGET_MATCH},
}};

std::set<std::string> all_targets() {
  return {std::string(SYNC_TARGET_CS_CONTRACT), std::string(SYNC_TARGET_ECO_FURNACE), std::string(SYNC_TARGET_MATCH)};
}

}  // namespace

// A single value is treated as a list of one, and aliases of the same target collapse in the set:
// ["eco", " HL "] gives one target. Elements are read in order and "all" returns at once, so
// ["all", "x"] succeeds while ["x", "all"] throws.
std::set<std::string> _normalize_targets(const Json& targets) {
  if (!common::is_truthy(targets)) return all_targets();
  const Json elements = targets.is_array() ? targets : Json::array({targets});
  std::set<std::string> out;
  for (const Json& element : elements) {
    const std::string name =
        common::is_truthy(element) ? common::to_lower(common::strip(common::text_form(element))) : std::string();
    const TargetAlias* found = nullptr;
    for (const TargetAlias& alias : TARGET_ALIASES) {
      if (alias.name == name) found = &alias;
    }
    if (found == nullptr) throw common::ValueError("未知的同步目标：" + common::quoted_form(element));
    if (found->target.empty()) return all_targets();
    out.emplace(found->target);
  }
  return out.empty() ? all_targets() : out;
}

// Table names reach the SQL of _count by concatenation, so they come from this fixed set and not
// from caller text. The switch has no default, which lets a compiler warn about an unhandled
// enumerator.
std::string_view counted_table_name(CountedTable table) {
  switch (table) {
    case CountedTable::RawPurchaseOrders: return "raw_purchase_orders";
    case CountedTable::RawSellOrders: return "raw_sell_orders";
    case CountedTable::RawContractRecords: return "raw_contract_records";
    case CountedTable::RawEcoFurnaces: return "raw_eco_furnaces";
    case CountedTable::FurnaceRecords: return "furnace_records";
  }
  return "furnace_records";
}

std::int64_t _count(db::LedgerConnection& conn, CountedTable table) {
  auto row = conn.query_one("SELECT COUNT(*) AS c FROM " + std::string(counted_table_name(table)));
  if (!row) return 0;
  const Json& c = (*row)["c"];
  return c.is_number_integer() ? c.get<std::int64_t>() : 0;
}

// Fractions are cut, so 12.9 counts as 12, and booleans count as 1 or 0. Null, lists, objects and
// values that do not convert reach the shared throw at the end.
std::int64_t _log_count(const Json& count) {
  switch (count.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      if (auto value = common::json_int64(count)) return *value;
      break;
    case Json::value_t::number_float:
      if (auto value = common::truncate_to_int64(count.get<double>())) return *value;
      break;
    case Json::value_t::boolean: return count.get<bool>() ? 1 : 0;
    case Json::value_t::string:
      if (auto value = common::parse_int_text(count.get_ref<const std::string&>())) return *value;
      break;
    default: break;
  }
  throw common::ValueError("同步日志计数无效：" + common::text_form(count));
}

void _log_sync(db::LedgerConnection& conn, std::string_view source, std::string_view started_at,
               std::string_view status, const Json& fetched, const Json& upserted, std::string_view message,
               std::string_view now) {
  // Both counts are converted before the insert, so an invalid one throws with no log row written
  // and nothing committed.
  const std::int64_t fetched_count = _log_count(fetched);
  const std::int64_t upserted_count = _log_count(upserted);
  conn.execute(
      "INSERT INTO sync_logs(source, started_at, finished_at, status, fetched_count, upserted_count, message) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      {std::string(source), std::string(started_at), std::string(now), std::string(status), fetched_count,
       upserted_count, std::string(message)});
  // Commits the connection's whole open transaction, not just the log row; call this only once
  // earlier pending writes are meant to stand.
  conn.commit();
}

}  // namespace sync_service
