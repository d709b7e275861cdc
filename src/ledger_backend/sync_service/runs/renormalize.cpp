// The contract platform's cached raw rows derived again from the payloads they keep.
#include "ledger_backend/clients/cs_contract/rows.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/sync_service/runs/runs.h"
#include "ledger_backend/sync_service/store/store.h"

namespace sync_service {

using common::Json;

namespace {

// The stored payload as an object; nullopt when it is not one.
std::optional<Json> payload_object(const Json& raw_json) {
  if (!raw_json.is_string()) return std::nullopt;
  try {
    Json parsed = common::parse_json(raw_json.get_ref<const std::string&>());
    if (parsed.is_object()) return parsed;
  } catch (const common::JsonParseError&) {
  }
  return std::nullopt;
}

// Rows that the ECO step or the direct ingest wrote carry no contract-platform payload: the
// contract normalizers find none of their keys there and would blank the row's columns.
bool is_contract_platform_order(const db::Row& row, const Json& payload) {
  if (row["platform"] == Json("ECO")) return false;
  const Json* source = common::member(payload, "source");
  return !(source && (*source == Json("direct_platform") || *source == Json("eco_openapi")));
}

template <typename Normalize>
auto rederive_orders(db::LedgerConnection& conn, const char* sql, Normalize normalize) {
  std::vector<decltype(normalize(Json()))> items;
  conn.for_each_row(sql, {}, [&](const db::Row& row) {
    std::optional<Json> payload = payload_object(row["raw_json"]);
    if (payload && is_contract_platform_order(row, *payload)) items.push_back(normalize(*payload));
    return true;
  });
  return items;
}

}  // namespace

Json renormalize_cached_cs_orders(SyncContext& ctx) {
  db::LedgerConnection& conn = ctx.db();
  const auto purchases = rederive_orders(conn, "SELECT platform, raw_json FROM raw_purchase_orders",
                                         [](const Json& raw) { return cs_contract::normalize_purchase_order(raw); });
  const auto sells = rederive_orders(conn, "SELECT platform, raw_json FROM raw_sell_orders",
                                     [](const Json& raw) { return cs_contract::normalize_sell_order(raw); });
  std::vector<cs_contract::ContractRecordRow> contracts;
  std::int64_t position = 0;
  conn.for_each_row("SELECT raw_json FROM raw_contract_records", {}, [&](const db::Row& row) {
    if (std::optional<Json> payload = payload_object(row["raw_json"])) {
      contracts.push_back(cs_contract::normalize_contract_record(*payload, position));
    }
    ++position;
    return true;
  });

  Json result = Json::object();
  const std::string now = ctx.now();
  result["purchases"] = purchases.empty() ? 0 : _upsert_purchase_orders(conn, purchases, now);
  result["sells"] = sells.empty() ? 0 : _upsert_sell_orders(conn, sells, now);
  result["contracts"] = contracts.empty() ? 0 : _upsert_contract_records(conn, contracts, now);
  conn.commit();
  return result;
}

}  // namespace sync_service
