// What the settings page shows of the sync: each source's last run, table sizes, recent log rows
// and whether an ECO full-history pull is still due.
#include "ledger_backend/common/values.h"
#include "ledger_backend/config/masking.h"
#include "ledger_backend/sync_service/runs/runs.h"
#include "ledger_backend/sync_service/store/store.h"

namespace sync_service {

using common::Json;

namespace {

// Takes the source's log row with the highest id as its last run. A source without a row gets the
// same five keys with placeholder values, so the caller finds one shape in both cases.
Json source_status(db::LedgerConnection& conn, const char* source) {
  Json status = Json::object();
  auto row = conn.query_one("SELECT * FROM sync_logs WHERE source = ? ORDER BY id DESC LIMIT 1", {source});
  if (!row) {
    status["last_synced_at"] = nullptr;
    status["status"] = "never";
    status["fetched_count"] = 0;
    status["upserted_count"] = 0;
    status["message"] = "";
    return status;
  }
  status["last_synced_at"] = (*row)["finished_at"];
  status["status"] = (*row)["status"];
  // Counts are read as floating point with 0.0 as the fallback and then cut to whole numbers, so
  // 12.0 is reported as 12.
  status["fetched_count"] = static_cast<std::int64_t>(_to_float((*row)["fetched_count"], 0.0));
  status["upserted_count"] = static_cast<std::int64_t>(_to_float((*row)["upserted_count"], 0.0));
  status["message"] = (*row)["message"];
  return status;
}

// A missing section, a missing key and a falsy value all come out as false. The pointer checks
// keep a missing part from being dereferenced.
bool flag(const Json& masked, const char* section, const char* key) {
  const Json* part = common::member(masked, section);
  const Json* value = part ? common::member(*part, key) : nullptr;
  return value && common::is_truthy(*value);
}

}  // namespace

Json get_sync_status(SyncContext& ctx, const Json& secrets) {
  db::LedgerConnection& conn = ctx.db();
  Json sources = Json::object();
  // Each name serves both as the value looked up in sync_logs.source and as the key in the reply.
  for (const char* source : {"cs_contract", "eco_furnace", "match"}) sources[source] = source_status(conn, source);

  Json counts = Json::object();
  for (CountedTable table :
       {CountedTable::RawPurchaseOrders, CountedTable::RawSellOrders, CountedTable::RawContractRecords,
        CountedTable::RawEcoFurnaces, CountedTable::FurnaceRecords}) {
    counts[std::string(counted_table_name(table))] = _count(conn, table);
  }
  // Counts records by their ECO link whatever their source, so a workbook record that carries a
  // furnace id is included.
  auto linked = conn.query_one("SELECT COUNT(*) AS c FROM furnace_records WHERE eco_furnace_id IS NOT NULL");
  counts["eco_furnace_records"] = linked ? (*linked)["c"].get<std::int64_t>() : 0;

  Json logs = Json::array();
  // The newest 20 rows across all sources together: a source that ran long ago can be absent here
  // and still have its last run under "sources".
  for (const db::Row& row : conn.execute("SELECT * FROM sync_logs ORDER BY id DESC LIMIT 20")) {
    logs.push_back(row.to_object());
  }

  // The flags below and the reported credentials both come from this masked copy, so the stored
  // secrets are not put into the report.
  const Json masked = config::mask_secrets(secrets);
  const bool eco_partner = flag(masked, "eco", "partner_id");
  const bool eco_token = flag(masked, "eco", "has_token");
  const bool cs_token = flag(masked, "cs_contract", "has_token");
  const bool cs_password = flag(masked, "cs_contract", "has_password");
  const bool eco_configured = eco_partner || eco_token;
  // The same setting decides in _run_sync_locked whether an ECO pull is widened to the full
  // history.
  const std::string full_history_at = _get_app_setting(conn, "eco_full_history_synced_at");

  Json report = Json::object();
  report["sources"] = std::move(sources);
  report["counts"] = std::move(counts);
  report["logs"] = std::move(logs);
  report["credentials"] = masked;
  // needs_full_history asks for credentials as well as an empty setting. With a partner id and no
  // recorded pull it is true and the time is null; with neither partner id nor token it is false,
  // although the time is null too.
  report["eco"] = Json{{"configured", eco_configured},
                       {"full_history_synced_at", full_history_at.empty() ? Json() : Json(full_history_at)},
                       {"needs_full_history", eco_configured && full_history_at.empty()}};
  report["cs_contract"] = Json{{"configured", cs_token || cs_password}};
  report["has_any_credentials"] = cs_token || cs_password || eco_partner || eco_token;
  report["checked_at"] = ctx.now();
  return report;
}

}  // namespace sync_service
