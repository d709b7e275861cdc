// The raw-table browser: the newest rows of the raw purchase-order, sell-order and ECO furnace
// tables, with an optional text search, read-only.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/json.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/server/request_handler.h"
#include "ledger_backend/server/responses.h"
#include "ledger_backend/server/route_table.h"

namespace server {

struct RawTable {
  std::string_view kind;
  std::string_view table;
  std::array<std::string_view, 4> search_columns;
};

// The only source of the table and column names put into the statements; every value from the
// request is a bound parameter.
inline constexpr std::array<RawTable, 3> RAW_TABLES = {{
    {"purchases", "raw_purchase_orders", {"order_id", "platform", "item_name", "market_hash_name"}},
    {"sells", "raw_sell_orders", {"order_id", "platform", "item_name", "market_hash_name"}},
    {"furnaces", "raw_eco_furnaces", {"furnace_id", "formula_id", "title", "output_name"}},
}};

inline constexpr std::int64_t RAW_DEFAULT_LIMIT = 100;
inline constexpr std::int64_t RAW_MAX_LIMIT = 1000;

namespace {

using common::Json;

const RawTable* raw_table_of(std::string_view kind) {
  for (const RawTable& entry : RAW_TABLES) {
    if (entry.kind == kind) return &entry;
  }
  return nullptr;
}

void _handle_raw(RequestContext& ctx, const std::string& kind) {
  const RawTable* entry = raw_table_of(kind);
  if (entry == nullptr) throw ApiError(404, "未知的原始单据类型: " + kind);
  const std::int64_t limit = ctx._int_param("limit", RAW_DEFAULT_LIMIT);
  if (limit < 1 || limit > RAW_MAX_LIMIT) throw ApiError(400, "limit 必须在 1 到 1000 之间");
  auto search_it = ctx._query.find("search");
  const std::string search = search_it == ctx._query.end() ? std::string() : common::strip(search_it->second);

  // A typed % or _ stays a LIKE wildcard: the search is a loose filter over the panel's own data.
  std::string filter;
  db::Params params;
  if (!search.empty()) {
    filter = " WHERE ";
    bool first = true;
    for (std::string_view column : entry->search_columns) {
      if (!first) filter += " OR ";
      first = false;
      filter.append(column).append(" LIKE ?");
      params.emplace_back("%" + search + "%");
    }
  }
  const std::string table(entry->table);

  std::int64_t total = 0;
  db::Rows rows;
  {
    db::LedgerConnection conn = ctx._connect();
    std::optional<db::Row> count = conn.query_one("SELECT COUNT(*) AS c FROM " + table + filter, params);
    if (count) total = (*count)["c"].get<std::int64_t>();
    db::Params page_params = params;
    page_params.emplace_back(limit);
    rows = conn.execute("SELECT * FROM " + table + filter + " ORDER BY rowid DESC LIMIT ?", page_params);
  }

  Json items = Json::array();
  for (const db::Row& row : rows) {
    Json item = _row_to_dict(row);
    auto raw = item.find("raw_json");
    if (raw != item.end() && raw->is_string()) {
      try {
        *raw = common::parse_json(raw->get_ref<const std::string&>());
      } catch (const common::JsonParseError&) {
        // Kept as stored: the panel shows what the platform sent even when it is not JSON.
      }
    }
    items.push_back(std::move(item));
  }
  Json page = Json::object();
  page["items"] = std::move(items);
  page["total"] = total;
  page["limit"] = limit;
  ctx._send_json(page);
}

}  // namespace

void register_raw_table_routes(RouteTable& table) {
  // The kind handed to _handle_raw is the last segment of the path.
  table.add("GET", "/api/raw/purchases", [](RequestContext& ctx) { _handle_raw(ctx, "purchases"); });
  table.add("GET", "/api/raw/sells", [](RequestContext& ctx) { _handle_raw(ctx, "sells"); });
  table.add("GET", "/api/raw/furnaces", [](RequestContext& ctx) { _handle_raw(ctx, "furnaces"); });
}

}  // namespace server
