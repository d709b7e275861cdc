#include "ledger_backend/db/init.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "ledger_backend/common/ascii.h"
#include "ledger_backend/common/transaction.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/config/paths.h"
#include "ledger_backend/db/schema.h"
#include "ledger_backend/db/seed.h"

namespace db {

namespace {

constexpr SchemaAddition SCHEMA_ADDITIONS[] = {
    {SchemaAddition::Check::Column, "furnace_records", "output_wear",
     {"ALTER TABLE furnace_records ADD COLUMN output_wear TEXT NOT NULL DEFAULT ''"}},
    {SchemaAddition::Check::Column, "furnace_records", "output_hash_name",
     {"ALTER TABLE furnace_records ADD COLUMN output_hash_name TEXT NOT NULL DEFAULT ''"}},
    {SchemaAddition::Check::Column, "furnace_records", "reinvested_to_furnace_id",
     {"ALTER TABLE furnace_records ADD COLUMN reinvested_to_furnace_id INTEGER"}},
    {SchemaAddition::Check::Column, "furnace_materials", "source_furnace_id",
     {"ALTER TABLE furnace_materials ADD COLUMN source_furnace_id INTEGER"}},
    {SchemaAddition::Check::Column, "furnace_materials", "reinvest_synthetic",
     {"ALTER TABLE furnace_materials ADD COLUMN reinvest_synthetic INTEGER NOT NULL DEFAULT 0"}},
    {SchemaAddition::Check::Column, "furnace_materials", "reinvest_cost_added",
     {"ALTER TABLE furnace_materials ADD COLUMN reinvest_cost_added INTEGER NOT NULL DEFAULT 0"}},
    {SchemaAddition::Check::Index, "furnace_records", "idx_furnace_reinvested",
     {"CREATE INDEX IF NOT EXISTS idx_furnace_reinvested ON furnace_records(reinvested_to_furnace_id)"}},
    {SchemaAddition::Check::Index, "furnace_materials", "idx_furnace_mat_src",
     {"CREATE INDEX IF NOT EXISTS idx_furnace_mat_src ON furnace_materials(source_furnace_id)"}},
    // The unique slot key needs the duplicate slots gone first (the newest row of a slot stays).
    // Another connection setting up the same new file may create the index between the test and
    // these statements; its duplicates are gone by then, so the index it made is the one wanted.
    {SchemaAddition::Check::Index, "furnace_materials", "idx_furnace_mat_slot",
     {"DELETE FROM furnace_materials WHERE id NOT IN (SELECT MAX(id) FROM furnace_materials "
      "GROUP BY furnace_record_id, slot_index)",
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_furnace_mat_slot ON furnace_materials(furnace_record_id, "
      "slot_index)"}},
    // The few slots holding a reused output's marker, so that reading them skips every other slot.
    {SchemaAddition::Check::Index, "furnace_materials", "idx_furnace_mat_reuse_marker",
     {"CREATE INDEX IF NOT EXISTS idx_furnace_mat_reuse_marker ON furnace_materials(purchase_order_id) "
      "WHERE purchase_order_id LIKE 'FURNACE#%' OR purchase_order_id LIKE 'RAWECO#%'"}},
    // A purchase order named by its id alone (the key leads with the platform).
    {SchemaAddition::Check::Index, "raw_purchase_orders", "idx_raw_purchase_order_id",
     {"CREATE INDEX IF NOT EXISTS idx_raw_purchase_order_id ON raw_purchase_orders(order_id)"}},
    // The free and reused slots, so that the reuse pass reads them without stepping over every
    // bought slot.
    {SchemaAddition::Check::Index, "furnace_materials", "idx_furnace_mat_open",
     {"CREATE INDEX IF NOT EXISTS idx_furnace_mat_open ON furnace_materials(furnace_record_id) WHERE "
      "(match_status IN ('unmatched', 'reinvested') OR match_source IN ('contract_snapshot', "
      "'raw_eco_output_reuse'))"},
     {"furnace_record_id", "match_status", "match_source"}},
};

static_assert(
    [] {
      for (const SchemaAddition& addition : SCHEMA_ADDITIONS) {
        if (addition.name == "idx_furnace_mat_open") return addition.sql[0].ends_with(OPEN_SLOT_CONDITION);
      }
      return false;
    }(),
    "the open-slot index and its readers share one condition");

}  // namespace

const std::span<const SchemaAddition> _SCHEMA_ADDITIONS(SCHEMA_ADDITIONS);

namespace {

// The table names passed to PRAGMA table_info and the ALTER statements below come only from
// this module's own constants; no outside text is ever spliced into SQL here.

std::vector<std::string> column_names(LedgerConnection& conn, std::string_view table) {
  std::vector<std::string> names;
  conn.for_each_row("PRAGMA table_info(" + std::string(table) + ")", {}, [&names](const Row& row) {
    const Value& name = row["name"];
    names.push_back(name.is_string() ? name.get<std::string>() : std::string());
    return true;
  });
  return names;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  for (const auto& n : names) {
    if (n == name) return true;
  }
  return false;
}

std::int64_t as_int(const Value& value) {
  if (value.is_number()) return value.get<std::int64_t>();
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  return 0;
}

// Steps whose writes share the set-up's one implicit transaction open it before their first
// change, as an INSERT would.
void join_setup_transaction(LedgerConnection& conn) {
  if (!conn.in_transaction() && !conn.manual_mode()) conn.execute("BEGIN");
}

// True when a table or index of the schema script is missing.
bool schema_incomplete(LedgerConnection& conn) {
  std::set<std::pair<std::string, std::string>> present;
  conn.for_each_row("SELECT type, name FROM sqlite_master WHERE type IN ('table', 'index')", {},
                    [&present](const Row& row) {
                      if (row[0].is_string() && row[1].is_string()) {
                        present.emplace(row[0].get<std::string>(), row[1].get<std::string>());
                      }
                      return true;
                    });
  for (const auto& object : _SCHEMA_OBJECTS) {
    if (!present.count(object)) return true;
  }
  return false;
}

// The columns first, then the indexes, each kind in table order: an index may name a column an
// addition brings (an old ledger gets the column before the index that needs it), wherever its
// entry stands. Each statement runs under the connection's transaction rule: an ALTER or CREATE
// outside a transaction commits on its own, while the slot de-duplication's DELETE opens the
// set-up's one implicit transaction, which its index and the later steps join.
void add_missing_schema_additions(LedgerConnection& conn) {
  std::map<std::string_view, std::vector<std::string>> columns_of;  // read once per table
  std::vector<const SchemaAddition*> ordered;
  for (const SchemaAddition& addition : _SCHEMA_ADDITIONS) {
    if (addition.check == SchemaAddition::Check::Column) ordered.push_back(&addition);
  }
  for (const SchemaAddition& addition : _SCHEMA_ADDITIONS) {
    if (addition.check == SchemaAddition::Check::Index) ordered.push_back(&addition);
  }
  const auto columns = [&](std::string_view table) -> std::vector<std::string>& {
    auto it = columns_of.find(table);
    if (it == columns_of.end()) it = columns_of.emplace(table, column_names(conn, table)).first;
    return it->second;
  };
  for (const SchemaAddition* entry : ordered) {
    const SchemaAddition& addition = *entry;
    bool present = false;
    if (addition.check == SchemaAddition::Check::Column) {
      present = contains(columns(addition.table), addition.name);
    } else {
      present = _index_present(conn, std::string(addition.name));
      for (std::string_view column : addition.columns) {
        if (!column.empty() && !contains(columns(addition.table), column)) present = true;  // cannot be made yet
      }
    }
    if (present) continue;
    for (std::string_view sql : addition.sql) {
      if (!sql.empty()) conn.execute(sql);
    }
    if (addition.check == SchemaAddition::Check::Column) columns(addition.table).emplace_back(addition.name);
  }
}

void insert_default_settings(LedgerConnection& conn) {
  std::set<std::string> present;
  conn.for_each_row(
      "SELECT key FROM app_settings WHERE key IN ('est_sell_fee_rate', 'default_period', "
      "'usd_cny_rate')",
      {}, [&present](const Row& row) {
        if (row[0].is_string()) present.insert(row[0].get<std::string>());
        return true;
      });
  for (const auto& [key, value] : DEFAULT_SETTINGS) {
    if (present.count(key)) continue;
    conn.execute("INSERT OR IGNORE INTO app_settings(key, value) VALUES (?, ?)", {key, value});
  }
}

// Whether `column` exists in `table`, and whether it belongs to the primary key, from the schema
// the connection has already parsed (no statement is prepared).
struct ColumnInfo {
  bool exists = false;
  bool in_key = false;
};

ColumnInfo column_info(LedgerConnection& conn, const std::string& table, std::string_view column) {
  int not_null = 0;
  int primary_key = 0;
  int autoincrement = 0;
  const std::string name(column);
  // An empty column name asks only whether the table exists.
  int rc = sqlite3_table_column_metadata(conn.handle(), "main", table.c_str(),
                                         name.empty() ? nullptr : name.c_str(), nullptr, nullptr,
                                         &not_null, &primary_key, &autoincrement);
  return {rc == SQLITE_OK, rc == SQLITE_OK && primary_key != 0};
}

// Counts the case-insensitive occurrences of "primary key" (one blank between the words).
std::size_t primary_key_clauses(const std::string& sql) {
  const std::string lower = common::ascii_lower(sql);
  std::size_t count = 0;
  for (std::size_t at = lower.find("primary key"); at != std::string::npos;
       at = lower.find("primary key", at + 1)) {
    ++count;
  }
  return count;
}

// Whether every step of the set-up would find nothing to do, judged from one read snapshot. It
// only ever answers true when that is certain; false sends init_db through the full step-by-step
// set-up, which tests precisely before each write (and on a current database still writes
// nothing).
bool setup_is_current(LedgerConnection& conn) {
  // A database without app_settings is not current (nothing ever drops the table once made).
  if (!column_info(conn, "app_settings", "key").exists ||
      !column_info(conn, "app_settings", "value").exists) {
    return false;
  }
  // One short statement reads the schema objects with their statements and the settings.
  std::set<std::pair<std::string, std::string>> objects;
  std::map<std::string, std::string> keyed_sql;
  std::map<std::string, std::string> settings;
  conn.for_each_row(
      "SELECT type, name, sql FROM sqlite_master UNION ALL SELECT 'setting', key, value FROM "
      "app_settings",
      {}, [&](const Row& row) {
        if (!row[0].is_string() || !row[1].is_string()) return true;
        const std::string& kind = row[0].get_ref<const std::string&>();
        const std::string& name = row[1].get_ref<const std::string&>();
        if (kind == "setting") {
          settings[name] = common::text_form(row[2]);
          return true;
        }
        objects.emplace(kind, name);
        if (kind == "table" && row[2].is_string() &&
            (name == "raw_purchase_orders" || name == "raw_sell_orders" || name == "skin_price")) {
          keyed_sql[name] = row[2].get<std::string>();
        }
        return true;
      });
  for (const auto& object : _SCHEMA_OBJECTS) {
    if (!objects.count(object)) return false;
  }
  for (const SchemaAddition& addition : _SCHEMA_ADDITIONS) {
    if (addition.check != SchemaAddition::Check::Index || objects.count({"index", std::string(addition.name)})) {
      continue;
    }
    // Missing for want of a column the ledger lacks, the set-up would leave it missing too.
    bool makeable = true;
    for (std::string_view column : addition.columns) {
      if (!column.empty() && !column_info(conn, std::string(addition.table), column).exists) makeable = false;
    }
    if (makeable) return false;
  }
  for (const auto& entry : _ORDER_TABLE_COLUMNS) {
    // The text the schema writes; any other form is left to the full detection.
    if (keyed_sql[entry.table].find("PRIMARY KEY (platform, order_id)") == std::string::npos) {
      return false;
    }
  }

  for (const SchemaAddition& addition : _SCHEMA_ADDITIONS) {
    if (addition.check == SchemaAddition::Check::Column &&
        !column_info(conn, std::string(addition.table), addition.name).exists) {
      return false;
    }
  }
  for (const auto& expected : _RECIPE_META_EXPECTED_COLUMNS) {
    for (const auto& column : expected.columns) {
      if (!column_info(conn, expected.table, column.first).exists) return false;
    }
  }
  // skin_price keyed by (en_name, wear): exactly those two columns in the key, and one key clause
  // naming them in that order.
  const std::string& price_sql = keyed_sql["skin_price"];
  if (primary_key_clauses(price_sql) != 1 ||
      price_sql.find("PRIMARY KEY (en_name, wear)") == std::string::npos) {
    return false;
  }
  for (const char* column : {"en_name", "wear", "price_usd", "source", "updated_at"}) {
    const bool key_column = std::string_view(column) == "en_name" || std::string_view(column) == "wear";
    if (column_info(conn, "skin_price", column).in_key != key_column) return false;
  }

  for (const auto& entry : DEFAULT_SETTINGS) {
    if (!settings.count(entry.first)) return false;
  }
  auto version = [&settings](const char* key) -> std::optional<std::string> {
    auto it = settings.find(key);
    if (it == settings.end()) return std::nullopt;
    return it->second;
  };
  return !_seed_work_pending(conn, version("recipe_collections_seed_version"),
                             version("recipe_price_seed_version"),
                             version("recipe_supplement_version"));
}

}  // namespace

bool _same_path(const std::string& a, const std::string& b) {
  auto parts = [](const std::string& text) {
    std::vector<std::string_view> out;
    std::string_view view(text);
    if (!view.empty() && view.front() == '/') out.emplace_back("/");
    std::size_t pos = 0;
    while (pos <= view.size()) {
      std::size_t next = view.find('/', pos);
      if (next == std::string_view::npos) next = view.size();
      std::string_view part = view.substr(pos, next - pos);
      if (!part.empty() && part != ".") out.push_back(part);
      pos = next + 1;
    }
    return out;
  };
  return parts(a) == parts(b);
}

bool _index_present(LedgerConnection& conn, const std::string& name) {
  return conn.query_one("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?", {name})
      .has_value();
}

void _migrate_recipe_meta_columns(LedgerConnection& conn) {
  for (const auto& expected : _RECIPE_META_EXPECTED_COLUMNS) {
    std::vector<std::string> existing = column_names(conn, expected.table);
    for (const auto& [column, definition] : expected.columns) {
      if (contains(existing, column)) continue;
      join_setup_transaction(conn);
      conn.execute("ALTER TABLE " + expected.table + " ADD COLUMN " + column + " " + definition);
    }
  }
}

void _migrate_skin_price_pk(LedgerConnection& conn) {
  std::vector<std::pair<std::int64_t, std::string>> keyed;
  bool table_exists = false;
  conn.for_each_row("PRAGMA table_info(skin_price)", {}, [&](const Row& row) {
    table_exists = true;
    std::int64_t pk = as_int(row["pk"]);
    if (pk > 0) {
      const Value& name = row["name"];
      keyed.emplace_back(pk, name.is_string() ? name.get<std::string>() : std::string());
    }
    return true;
  });
  if (!table_exists) return;
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  if (keyed.size() == 2 && keyed[0].second == "en_name" && keyed[1].second == "wear") return;

  ImmediateTransaction transaction(conn);
  conn.execute("DROP TABLE IF EXISTS skin_price__composite_pk");
  conn.execute(
      "CREATE TABLE skin_price__composite_pk (\n"
      "    en_name TEXT NOT NULL,\n"
      "    wear TEXT NOT NULL DEFAULT '',\n"
      "    price_usd REAL NOT NULL DEFAULT 0,\n"
      "    source TEXT NOT NULL DEFAULT 'steam',\n"
      "    updated_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime')),\n"
      "    PRIMARY KEY (en_name, wear)\n"
      ")");
  conn.execute(
      "INSERT OR REPLACE INTO skin_price__composite_pk(en_name, wear, price_usd, source, "
      "updated_at)\n"
      "SELECT COALESCE(en_name, ''), COALESCE(wear, ''), COALESCE(price_usd, 0), "
      "COALESCE(NULLIF(source, ''), 'steam'), COALESCE(updated_at, '')\n"
      "FROM skin_price\n"
      "ORDER BY (CASE WHEN COALESCE(price_usd, 0) > 0 THEN 1 ELSE 0 END) ASC, "
      "COALESCE(updated_at, '') ASC, COALESCE(en_name, '') ASC, COALESCE(wear, '') ASC");
  conn.execute("DROP TABLE skin_price");
  conn.execute("ALTER TABLE skin_price__composite_pk RENAME TO skin_price");
  transaction.commit();
}

bool _platform_pk_present(LedgerConnection& conn, const std::string& name) {
  auto row = conn.query_one("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", {name});
  if (!row) return true;
  const Value& sql = (*row)[0];
  if (sql.is_null()) return true;
  const std::string text = common::text_form(sql);
  return std::regex_search(text, _PLATFORM_PK_RE);
}

void _rebuild_order_table(LedgerConnection& conn, const std::string& name) {
  const std::vector<std::string>* column_defs = nullptr;
  for (const auto& entry : _ORDER_TABLE_COLUMNS) {
    if (entry.table == name) column_defs = &entry.columns;
  }
  if (column_defs == nullptr) throw std::out_of_range("not a raw order table: " + name);
  const std::string staging = name + "__platform_pk";

  std::vector<std::string> existing = column_names(conn, name);
  std::string shared;
  for (const auto& column_def : *column_defs) {
    std::string column = column_def.substr(0, column_def.find(' '));
    if (!contains(existing, column)) continue;
    if (!shared.empty()) shared += ", ";
    shared += column;
  }

  conn.execute("DROP TABLE IF EXISTS " + staging);
  conn.execute(order_table_sql(staging, false, name));
  if (!shared.empty()) {
    conn.execute("INSERT OR REPLACE INTO " + staging + " (" + shared + ") SELECT " + shared +
                 " FROM " + name);
  }
  conn.execute("DROP TABLE " + name);
  conn.execute("ALTER TABLE " + staging + " RENAME TO " + name);
  for (const auto& sql : _ORDER_TABLE_INDEX_SQL) conn.execute(sql);
}

void _migrate_order_tables_to_platform_pk(LedgerConnection& conn) {
  std::vector<std::string> pending;
  for (const auto& entry : _ORDER_TABLE_COLUMNS) {
    if (!_platform_pk_present(conn, entry.table)) pending.push_back(entry.table);
  }
  if (pending.empty()) return;
  ImmediateTransaction transaction(conn);
  for (const auto& name : pending) _rebuild_order_table(conn, name);
  transaction.commit();
}

void _set_up(LedgerConnection& conn) {
  // Nearly every call finds the database current: judge that under one read snapshot and write
  // (taking the write lock) only when some step has work.
  bool current = false;
  {
    ReadSnapshot snapshot(conn);
    current = setup_is_current(conn);
  }
  if (current) return;

  // Creation steps: each object is committed the moment it is made, up to the slot index, whose
  // de-duplication opens the one implicit transaction that the later steps join and that is
  // committed once below.
  if (schema_incomplete(conn)) conn.execute_script(SCHEMA_SQL);
  add_missing_schema_additions(conn);
  insert_default_settings(conn);
  _migrate_recipe_meta_columns(conn);
  _migrate_skin_price_pk(conn);
  seed_recipe_metadata(conn);
  conn.commit();

  _migrate_order_tables_to_platform_pk(conn);
}

LedgerConnection init_db(const std::string& db_path, double timeout) {
  if (_same_path(db_path, DB_PATH())) config::ensure_data_dir();
  LedgerConnection conn = get_connection(db_path, timeout);
  _set_up(conn);
  return conn;
}

}  // namespace db
