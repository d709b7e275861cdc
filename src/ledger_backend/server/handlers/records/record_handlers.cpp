// GET /api/records, POST /api/records, PATCH and DELETE /api/records/<id>, POST /api/periods: the
// ledger records of the API. The rules live in the records module; these handlers read the
// request, call it and answer.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ledger_backend/common/unicode.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/recipe_engine/classify.h"
#include "ledger_backend/recipe_engine/recipe_filter.h"
#include "ledger_backend/records/list.h"
#include "ledger_backend/records/writes.h"
#include "ledger_backend/server/api_error.h"
#include "ledger_backend/server/handlers/records/records_query.h"
#include "ledger_backend/server/request_handler.h"
#include "ledger_backend/server/responses.h"
#include "ledger_backend/server/route_table.h"

namespace server {

namespace {

// The stored record `record_id` as the API shows it, read after the write was committed.
common::Json read_back(db::LedgerConnection& conn, std::int64_t record_id) {
  // The record can be gone by now if another request deleted it after the commit, hence the 404
  // here as well.
  std::optional<common::Json> record = records::_enriched_record(conn, record_id);
  if (!record) throw ApiError(404, "记录 " + std::to_string(record_id) + " 不存在");
  return std::move(*record);
}

void _handle_list_records(RequestContext& ctx) {
  keep_large_buffers_mapped();
  // A missing, empty or blank recipe_key ends up as the empty string, which leaves the recipe
  // selection off; furnace_ids is treated the same way.
  const std::string recipe_key = common::strip(query_value(ctx._query, "recipe_key").value_or(""));
  const std::string furnace_ids = common::strip(query_value(ctx._query, "furnace_ids").value_or(""));
  records::ListQuery query;
  query.period = period_filter(ctx._query);

  db::LedgerConnection conn = ctx._connect();

  // Every query value is checked, in the order the filters apply, before the records are read, so
  // the records can be filtered while they stream in.
  if (!furnace_ids.empty()) query.ids = records::_parse_furnace_ids(furnace_ids);
  query.dates = date_selectors(ctx._query);
  query.status = query_value(ctx._query, "status").value_or("");
  std::string filter_name = query_value(ctx._query, "filter").value_or("");
  // A missing and an empty filter both mean "all", so _named_filter is not handed an empty name.
  if (filter_name.empty()) filter_name = "all";
  query.filter = records::_named_filter(filter_name);
  // Stripped and lowercased once here: " AK " is searched as "ak".
  query.search = common::to_lower(common::strip(query_value(ctx._query, "search").value_or("")));
  query.descending = records::_descending_order(query_value(ctx._query, "order"));
  query.page = ctx._int_param("page", 1);
  query.page_size = ctx._int_param("page_size", 200);
  // Checked once both numbers are known; without parameters the request is for page 1 with 200
  // records.
  records::_check_page(query.page, query.page_size);

  std::optional<records::RecipeSelection> recipe;
  if (!recipe_key.empty()) {
    // The callback holds conn and recipe_key by reference and queries on the same connection, so
    // both must outlive the _list_page_json call, and conn may be closed only after it.
    recipe = records::RecipeSelection{recipe_engine::_record_id, [&](const std::vector<std::int64_t>& ids) {
                                        return recipe_engine::recipe_key_matches(conn, ids, recipe_key);
                                      }};
  }
  const std::string body = records::_list_page_json(conn, query, recipe ? &*recipe : nullptr);
  // The body is complete text by now, so the connection is released before the answer is sent and
  // a slow reader does not keep it open.
  conn.close();
  _send_json_text(ctx, body);
  return_freed_memory();
}

void _handle_create_record(RequestContext& ctx) {
  // The body is read and turned into a write before the ledger is opened, so a body refused here
  // costs no connection. The update and period handlers keep the same order.
  records::RecordWrite write = records::_record_write(ctx._json_body());
  db::LedgerConnection conn = ctx._connect();
  const std::int64_t record_id = records::_create_record(conn, std::move(write));
  ctx._send_json(read_back(conn, record_id), 201);
}

void _handle_update_record(RequestContext& ctx) {
  const std::int64_t record_id = ctx._record_id;
  records::RecordWrite write = records::_record_write(ctx._json_body());
  db::LedgerConnection conn = ctx._connect();
  // A false result means there is no such record and becomes the 404; otherwise the answer is the
  // record as read back, not the fields the client sent.
  if (!records::_update_record(conn, record_id, std::move(write))) {
    throw ApiError(404, "记录 " + std::to_string(record_id) + " 不存在");
  }
  ctx._send_json(read_back(conn, record_id));
}

void _handle_create_period(RequestContext& ctx) {
  const std::string name = records::_new_period_name(ctx._json_body());
  db::LedgerConnection conn = ctx._connect();
  const records::PeriodAnswer answer = records::_create_period(conn, name);
  // The period is returned either way; the status tells the client whether this request created it
  // (201) or not (200).
  ctx._send_json(answer.period, answer.created ? 201 : 200);
}

}  // namespace

void register_record_delete_route(RouteTable& table);  // record_delete.cpp

void register_records_routes(RouteTable& table) {
  table.add("GET", "/api/records", _handle_list_records);
  table.add("POST", "/api/records", _handle_create_record);
  table.add_record_route("PATCH", _handle_update_record);
  // DELETE shares the record path with PATCH but is defined in its own file; registering it here
  // means one call sets up all the record routes.
  register_record_delete_route(table);
  table.add("POST", "/api/periods", _handle_create_period);
}

}  // namespace server
