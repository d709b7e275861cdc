/*
 * Holds the ledger's database schema as data and assembles the full creation script once, during
 * static initialization. The two raw order tables are described by column lists, from which
 * order_table_sql writes their CREATE TABLE text; the script takes that text in place of two
 * placeholders, so both routes give the same columns and key. The remaining lists give indexes,
 * default settings, column definitions and object names that have to agree with the script, so a
 * schema change usually touches more than one of them. Definitions run from top to bottom, and the
 * composed script relies on the column lists above it.
 */
#include "ledger_backend/db/schema.h"

#include <stdexcept>

namespace db {

// Each string is one complete column definition, in table order; the primary key is not listed
// because order_table_sql appends it. NOT NULL on platform and order_id matters for that key:
// SQLite otherwise allows NULL in such a key and treats NULLs as distinct, so duplicates could get
// in. order_id has no default, so an insert that omits it fails, while an omitted platform becomes
// ''. The columns without NOT NULL (float_value, net_price, matched_furnace_id) can hold NULL,
// which keeps an absent value apart from 0.
const std::vector<OrderTableColumns> _ORDER_TABLE_COLUMNS = {
    {"raw_purchase_orders",
     {
         "order_id TEXT NOT NULL",
         "platform TEXT NOT NULL DEFAULT ''",
         "item_name TEXT NOT NULL DEFAULT ''",
         "market_hash_name TEXT NOT NULL DEFAULT ''",
         "float_value REAL",
         "price REAL NOT NULL DEFAULT 0.0",
         "asset_id TEXT NOT NULL DEFAULT ''",
         "ordered_at TEXT NOT NULL DEFAULT ''",
         "status TEXT NOT NULL DEFAULT ''",
         "raw_json TEXT NOT NULL DEFAULT '{}'",
         "synced_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))",
     }},
    {"raw_sell_orders",
     {
         "order_id TEXT NOT NULL",
         "platform TEXT NOT NULL DEFAULT ''",
         "item_name TEXT NOT NULL DEFAULT ''",
         "market_hash_name TEXT NOT NULL DEFAULT ''",
         "float_value REAL",
         "gross_price REAL NOT NULL DEFAULT 0.0",
         "net_price REAL",
         "asset_id TEXT NOT NULL DEFAULT ''",
         "sold_at TEXT NOT NULL DEFAULT ''",
         "status TEXT NOT NULL DEFAULT ''",
         "matched_furnace_id INTEGER",
         "raw_json TEXT NOT NULL DEFAULT '{}'",
         "synced_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))",
     }},
};

// SQLite drops a table's indexes along with the table, so these must be run again after an order
// table is replaced; IF NOT EXISTS makes repeating them harmless. The two sell indexes also stand
// in the script below and must match it, while the purchase index is created only by this list.
// That one serves look-ups by order_id alone, which the primary key cannot help with because it
// leads with platform.
const std::vector<std::string> _ORDER_TABLE_INDEX_SQL = {
    "CREATE INDEX IF NOT EXISTS idx_raw_sell_asset ON raw_sell_orders(asset_id)",
    "CREATE INDEX IF NOT EXISTS idx_raw_sell_matched ON raw_sell_orders(matched_furnace_id)",
    "CREATE INDEX IF NOT EXISTS idx_raw_purchase_order_id ON raw_purchase_orders(order_id)",
};

// Finds the two-column key in a table's CREATE text, whatever the letter case and spacing: both
// "PRIMARY KEY (platform, order_id)" and "primary key(platform,order_id)" match. A key on order_id
// alone does not, nor does the pair in reverse order or with quoted names. The text
// order_table_sql writes contains a match, so its key clause and this pattern must change
// together. It describes a part of the text, so it suits a search, not a match of the whole
// statement.
const std::regex _PLATFORM_PK_RE(R"(PRIMARY\s+KEY\s*\(\s*platform\s*,\s*order_id\s*\))",
                                 std::regex::ECMAScript | std::regex::icase);

// Numbers are kept as text beside words such as "auto", the form that the value column of
// app_settings takes.
const std::vector<std::pair<std::string, std::string>> DEFAULT_SETTINGS = {
    {"est_sell_fee_rate", "0.025"},
    {"default_period", "auto"},
    {"usd_cny_rate", "6.7097"},
};

// Column name and definition for the tables of recipe data, kept in step with their CREATE TABLE
// text in the script. The definitions suit ALTER TABLE ADD COLUMN, which demands a non-null
// default for a NOT NULL column and refuses a bracketed expression as default on a table with
// rows. That is why updated_at defaults to '' here but to the current local time in the script.
// en_name and recipe_key are left out: SQLite cannot add a primary key column to an existing
// table.
const std::vector<ExpectedColumns> _RECIPE_META_EXPECTED_COLUMNS = {
    {"skin_collections2",
     {
         {"zh_name", "TEXT NOT NULL DEFAULT ''"},
         {"collection_name", "TEXT NOT NULL DEFAULT ''"},
         {"rarity_name", "TEXT NOT NULL DEFAULT ''"},
         {"category", "TEXT NOT NULL DEFAULT ''"},
         {"is_souvenir", "INTEGER NOT NULL DEFAULT 0"},
         {"updated_at", "TEXT NOT NULL DEFAULT ''"},
     }},
    {"skin_price",
     {
         {"wear", "TEXT NOT NULL DEFAULT ''"},
         {"price_usd", "REAL NOT NULL DEFAULT 0"},
         {"source", "TEXT NOT NULL DEFAULT 'steam'"},
         {"updated_at", "TEXT NOT NULL DEFAULT ''"},
     }},
    {"recipe_titles",
     {
         {"title", "TEXT NOT NULL DEFAULT ''"},
         {"material_collections", "TEXT NOT NULL DEFAULT '[]'"},
         {"material_rarity", "TEXT NOT NULL DEFAULT ''"},
         {"is_stattrak", "INTEGER NOT NULL DEFAULT 0"},
         {"output_name", "TEXT NOT NULL DEFAULT ''"},
         {"output_value", "REAL NOT NULL DEFAULT 0.0"},
         {"is_covert_material", "INTEGER NOT NULL DEFAULT 0"},
         {"is_gold_output", "INTEGER NOT NULL DEFAULT 0"},
         {"missing_price_skins", "TEXT NOT NULL DEFAULT '[]'"},
         {"resolved_by", "TEXT NOT NULL DEFAULT 'static'"},
         {"updated_at", "TEXT NOT NULL DEFAULT ''"},
     }},
};

// Writes the CREATE TABLE text for `name` with the columns of a raw order table, by default the
// one of that same name. Passing `columns_of` gives a differently named table the same shape:
// ("orders_new", false, "raw_sell_orders") yields CREATE TABLE orders_new with the sell columns
// and key. `name` goes into the SQL unquoted, so it must be a plain identifier. The text has no
// closing semicolon.
std::string order_table_sql(const std::string& name, bool if_not_exists,
                            const std::optional<std::string>& columns_of) {
  // An empty `columns_of` counts as not given.
  const std::string& selector = columns_of && !columns_of->empty() ? *columns_of : name;
  const std::vector<std::string>* columns = nullptr;
  for (const auto& entry : _ORDER_TABLE_COLUMNS) {
    if (entry.table == selector) columns = &entry.columns;
  }
  // Thrown before any SQL is built, so an unknown table never yields a statement without columns.
  if (columns == nullptr) throw std::out_of_range("not a raw order table: " + selector);
  std::string sql = if_not_exists ? "CREATE TABLE IF NOT EXISTS" : "CREATE TABLE";
  sql += " " + name + " (\n    ";
  for (std::size_t i = 0; i < columns->size(); ++i) {
    if (i > 0) sql += ",\n    ";
    sql += (*columns)[i];
  }
  // The key is per platform, so two platforms may use the same order_id without clashing.
  sql += ",\n    PRIMARY KEY (platform, order_id)\n)";
  return sql;
}

namespace {

const char* const SCHEMA_TEMPLATE = R"SQL(PRAGMA foreign_keys = ON;
PRAGMA journal_mode = WAL;

CREATE TABLE IF NOT EXISTS periods (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    sort_order INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
);

CREATE TABLE IF NOT EXISTS furnace_records (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    period_name TEXT NOT NULL,
    recipe_name TEXT NOT NULL,
    mode TEXT NOT NULL DEFAULT 'sell',
    self_ratio REAL NOT NULL DEFAULT 0.0,
    cost_b REAL NOT NULL DEFAULT 0.0,
    value_c REAL NOT NULL DEFAULT 0.0,
    output_name_d TEXT NOT NULL DEFAULT '',
    output_value_e REAL NOT NULL DEFAULT 0.0,
    output_sold_f REAL,
    fee_rate REAL NOT NULL DEFAULT 10.0,
    fee_mode TEXT NOT NULL DEFAULT 'rate',
    furnace_fee_g REAL NOT NULL DEFAULT 0.0,
    extra_adjust REAL NOT NULL DEFAULT 0.0,
    manual_settlement_override REAL,
    sale_status TEXT NOT NULL DEFAULT 'settled',
    cd_label TEXT NOT NULL DEFAULT '',
    note TEXT NOT NULL DEFAULT '',
    source TEXT NOT NULL DEFAULT 'manual',
    eco_furnace_id TEXT,
    eco_formula_id TEXT,
    contract_record_id TEXT,
    matched_sell_order_id TEXT,
    reinvested_to_furnace_id INTEGER,
    result_asset_id TEXT,
    output_wear TEXT NOT NULL DEFAULT '',
    output_hash_name TEXT NOT NULL DEFAULT '',
    excel_row_num INTEGER,
    is_excel_orphan INTEGER NOT NULL DEFAULT 0,
    user_locked_fields TEXT NOT NULL DEFAULT '[]',
    occurred_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime')),
    created_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
);

CREATE UNIQUE INDEX IF NOT EXISTS idx_furnace_eco_id ON furnace_records(eco_furnace_id) WHERE eco_furnace_id IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS idx_furnace_excel_row ON furnace_records(excel_row_num) WHERE excel_row_num IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_furnace_period ON furnace_records(period_name);
CREATE INDEX IF NOT EXISTS idx_furnace_status ON furnace_records(sale_status);

%(purchase_orders_table)s;

%(sell_orders_table)s;

CREATE INDEX IF NOT EXISTS idx_raw_sell_asset ON raw_sell_orders(asset_id);
CREATE INDEX IF NOT EXISTS idx_raw_sell_matched ON raw_sell_orders(matched_furnace_id);

CREATE TABLE IF NOT EXISTS raw_contract_records (
    record_id TEXT PRIMARY KEY,
    contract_id TEXT NOT NULL DEFAULT '',
    contract_name TEXT NOT NULL DEFAULT '',
    eco_formula_id TEXT NOT NULL DEFAULT '',
    total_cost REAL,
    output_name TEXT NOT NULL DEFAULT '',
    output_price REAL,
    sell_price REAL,
    status TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT '',
    raw_json TEXT NOT NULL DEFAULT '{}',
    synced_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
);

CREATE TABLE IF NOT EXISTS raw_eco_furnaces (
    furnace_id TEXT PRIMARY KEY,
    formula_id TEXT NOT NULL DEFAULT '',
    title TEXT NOT NULL DEFAULT '',
    furnace_state TEXT NOT NULL DEFAULT '',
    master_name TEXT NOT NULL DEFAULT '',
    all_mat_price REAL NOT NULL DEFAULT 0.0,
    furnace_open_rate REAL NOT NULL DEFAULT 10.0,
    is_free_open_fee INTEGER NOT NULL DEFAULT 0,
    furnace_count INTEGER NOT NULL DEFAULT 0,
    already_padded_count INTEGER NOT NULL DEFAULT 0,
    is_make_money INTEGER,
    output_name TEXT NOT NULL DEFAULT '',
    output_hash_name TEXT NOT NULL DEFAULT '',
    output_wear TEXT NOT NULL DEFAULT '',
    output_ref_price REAL NOT NULL DEFAULT 0.0,
    output_bidding_price REAL NOT NULL DEFAULT 0.0,
    result_asset_id TEXT NOT NULL DEFAULT '',
    raw_json TEXT NOT NULL DEFAULT '{}',
    synced_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
);

CREATE TABLE IF NOT EXISTS raw_eco_materials (
    order_num TEXT PRIMARY KEY,
    goods_name TEXT NOT NULL DEFAULT '',
    hash_name TEXT NOT NULL DEFAULT '',
    paint_wear TEXT NOT NULL DEFAULT '',
    asset_id TEXT NOT NULL DEFAULT '',
    order_amount REAL NOT NULL DEFAULT 0.0,
    create_time TEXT NOT NULL DEFAULT '',
    update_time TEXT NOT NULL DEFAULT '',
    order_state_code INTEGER NOT NULL DEFAULT 0,
    raw_json TEXT NOT NULL DEFAULT '{}',
    synced_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
);

CREATE INDEX IF NOT EXISTS idx_raw_eco_mat_update ON raw_eco_materials(update_time);
CREATE INDEX IF NOT EXISTS idx_raw_eco_mat_wear ON raw_eco_materials(paint_wear);

CREATE TABLE IF NOT EXISTS furnace_materials (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    furnace_record_id INTEGER NOT NULL,
    slot_index INTEGER NOT NULL DEFAULT 0,
    eco_material_order_num TEXT NOT NULL DEFAULT '',
    item_name TEXT NOT NULL DEFAULT '',
    hash_name TEXT NOT NULL DEFAULT '',
    paint_wear TEXT NOT NULL DEFAULT '',
    eco_ref_price REAL NOT NULL DEFAULT 0.0,
    purchase_order_id TEXT NOT NULL DEFAULT '',
    purchase_platform TEXT NOT NULL DEFAULT '',
    purchase_price_orig REAL NOT NULL DEFAULT 0.0,
    purchase_currency TEXT NOT NULL DEFAULT 'CNY',
    purchase_price_cny REAL NOT NULL DEFAULT 0.0,
    purchase_ordered_at TEXT NOT NULL DEFAULT '',
    match_source TEXT NOT NULL DEFAULT '',
    match_status TEXT NOT NULL DEFAULT 'unmatched',
    source_furnace_id INTEGER,
    reinvest_synthetic INTEGER NOT NULL DEFAULT 0,
    reinvest_cost_added INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
);

CREATE INDEX IF NOT EXISTS idx_furnace_mat_rec ON furnace_materials(furnace_record_id);
CREATE INDEX IF NOT EXISTS idx_furnace_mat_po ON furnace_materials(purchase_order_id);

-- A purchase order bound by hand has no material slot to live on, so its owner is kept here:
-- one ledger record per (platform, order_id), and the order's cost is booked only once.

CREATE TABLE IF NOT EXISTS purchase_order_claims (
    platform TEXT NOT NULL,
    order_id TEXT NOT NULL,
    furnace_record_id INTEGER NOT NULL,
    created_at TEXT NOT NULL,
    PRIMARY KEY (platform, order_id)
);

CREATE INDEX IF NOT EXISTS idx_po_claims_furnace ON purchase_order_claims(furnace_record_id);

CREATE TABLE IF NOT EXISTS sync_logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    source TEXT NOT NULL,
    started_at TEXT NOT NULL,
    finished_at TEXT NOT NULL,
    status TEXT NOT NULL,
    fetched_count INTEGER NOT NULL DEFAULT 0,
    upserted_count INTEGER NOT NULL DEFAULT 0,
    message TEXT NOT NULL DEFAULT ''
);

CREATE TABLE IF NOT EXISTS app_settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS skin_collections2 (
    en_name TEXT PRIMARY KEY,
    zh_name TEXT NOT NULL DEFAULT '',
    collection_name TEXT NOT NULL DEFAULT '',
    rarity_name TEXT NOT NULL DEFAULT '',
    category TEXT NOT NULL DEFAULT '',
    is_souvenir INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
);

CREATE TABLE IF NOT EXISTS skin_price (
    en_name TEXT NOT NULL,
    wear TEXT NOT NULL DEFAULT '',
    price_usd REAL NOT NULL DEFAULT 0,
    source TEXT NOT NULL DEFAULT 'steam',
    updated_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime')),
    PRIMARY KEY (en_name, wear)
);

CREATE TABLE IF NOT EXISTS recipe_titles (
    recipe_key TEXT PRIMARY KEY,
    title TEXT NOT NULL DEFAULT '',
    material_collections TEXT NOT NULL DEFAULT '[]',
    material_rarity TEXT NOT NULL DEFAULT '',
    is_stattrak INTEGER NOT NULL DEFAULT 0,
    output_name TEXT NOT NULL DEFAULT '',
    output_value REAL NOT NULL DEFAULT 0.0,
    is_covert_material INTEGER NOT NULL DEFAULT 0,
    is_gold_output INTEGER NOT NULL DEFAULT 0,
    missing_price_skins TEXT NOT NULL DEFAULT '[]',
    resolved_by TEXT NOT NULL DEFAULT 'static',
    updated_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
);
)SQL";

// Replaces the first occurrence only.
std::string replace_placeholder(std::string text, const std::string& placeholder,
                                const std::string& value) {
  const auto at = text.find(placeholder);
  // Stops a renamed or lost placeholder from silently leaving a table out of the script. As the
  // script is composed during static initialization, the exception ends the program before main.
  if (at == std::string::npos) throw std::logic_error("schema template lacks " + placeholder);
  return text.replace(at, placeholder.size(), value);
}

std::string compose_schema() {
  std::string sql = SCHEMA_TEMPLATE;
  // The template supplies the semicolon after each placeholder, since order_table_sql writes none.
  // The inserted text contains no placeholder, so the order of the two replacements does not
  // matter.
  sql = replace_placeholder(std::move(sql), "%(purchase_orders_table)s",
                            order_table_sql("raw_purchase_orders"));
  return replace_placeholder(std::move(sql), "%(sell_orders_table)s",
                             order_table_sql("raw_sell_orders"));
}

}  // namespace

// Must stay below _ORDER_TABLE_COLUMNS: objects in one source file are initialized in order of
// definition, and composing earlier would read a vector not yet constructed. For the same reason,
// static initializers in other source files must not rely on this string, as their order relative
// to this one is not fixed.
const std::string SCHEMA_SQL = compose_schema();

// Type and name, as sqlite_master spells them, of every object the script creates, in the script's
// order, so a table comes before its indexes. A CREATE added to the script or removed from it
// needs the same change here. idx_raw_purchase_order_id is absent because the script does not
// create it, and the indexes SQLite makes by itself for primary keys and UNIQUE columns are not
// listed either.
const std::vector<std::pair<std::string, std::string>> _SCHEMA_OBJECTS = {
    {"table", "periods"},
    {"table", "furnace_records"},
    {"index", "idx_furnace_eco_id"},
    {"index", "idx_furnace_excel_row"},
    {"index", "idx_furnace_period"},
    {"index", "idx_furnace_status"},
    {"table", "raw_purchase_orders"},
    {"table", "raw_sell_orders"},
    {"index", "idx_raw_sell_asset"},
    {"index", "idx_raw_sell_matched"},
    {"table", "raw_contract_records"},
    {"table", "raw_eco_furnaces"},
    {"table", "raw_eco_materials"},
    {"index", "idx_raw_eco_mat_update"},
    {"index", "idx_raw_eco_mat_wear"},
    {"table", "furnace_materials"},
    {"index", "idx_furnace_mat_rec"},
    {"index", "idx_furnace_mat_po"},
    {"table", "purchase_order_claims"},
    {"index", "idx_po_claims_furnace"},
    {"table", "sync_logs"},
    {"table", "app_settings"},
    {"table", "skin_collections2"},
    {"table", "skin_price"},
    {"table", "recipe_titles"},
};

}  // namespace db
