#pragma once
// The layout of ledger.db: the schema script and the constants the migrations and seeds use.
//
// All values are built once, before main, and never change.

#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace db {

// Ordered column specifications of one raw order table ("order_id TEXT NOT NULL", ...).
struct OrderTableColumns {
  std::string table;
  std::vector<std::string> columns;
};

// The two raw order tables, raw_purchase_orders then raw_sell_orders, with their column
// specifications in column order.
extern const std::vector<OrderTableColumns> _ORDER_TABLE_COLUMNS;

// The indexes of the raw order tables, re-run after an order-table rebuild.
extern const std::vector<std::string> _ORDER_TABLE_INDEX_SQL;

// Finds the composite key clause "PRIMARY KEY (platform, order_id)" in a stored table statement,
// any letter case, any white space around the parentheses and the comma.
extern const std::regex _PLATFORM_PK_RE;

// The stored text defaults of the typed settings, in this order.
extern const std::vector<std::pair<std::string, std::string>> DEFAULT_SETTINGS;

inline constexpr std::string_view RECIPE_COLLECTIONS_SEED_VERSION = "v1.2-3";
inline constexpr std::string_view RECIPE_PRICE_SEED_VERSION = "v1.2-2";
inline constexpr std::string_view RECIPE_SUPPLEMENT_VERSION = "v1.2-2";

// Columns added to an existing recipe-metadata table when missing: (column, definition) pairs per
// table, tables in the order skin_collections2, skin_price, recipe_titles.
struct ExpectedColumns {
  std::string table;
  std::vector<std::pair<std::string, std::string>> columns;
};
extern const std::vector<ExpectedColumns> _RECIPE_META_EXPECTED_COLUMNS;

// The creation statement of a raw order table named `name`. `columns_of`, when given and not
// empty, selects whose column specifications are used (a staging table takes the columns of the
// table it replaces); otherwise `name` selects them. Throws std::out_of_range for a selecting name
// that is not one of the two order tables.
std::string order_table_sql(const std::string& name, bool if_not_exists = true,
                            const std::optional<std::string>& columns_of = std::nullopt);

// The schema script: two PRAGMAs, then every table and index with IF NOT EXISTS. Running it on a
// complete database changes nothing.
extern const std::string SCHEMA_SQL;

// Every table and index the schema script creates, by name, as (type, name) with type "table" or
// "index".
extern const std::vector<std::pair<std::string, std::string>> _SCHEMA_OBJECTS;

}  // namespace db
