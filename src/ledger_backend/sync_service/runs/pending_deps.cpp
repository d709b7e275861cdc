// STAND-INS until the store, rules, matching and reuse branches land (see pending_deps.h).
// TODO(merge): delete this file.
#include "ledger_backend/sync_service/runs/pending_deps.h"

#include <algorithm>
#include <cmath>

#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/sync_service/store/values.h"

namespace sync_service {

using common::Json;

std::optional<double> _finite_price(const Json& value) {
  if (value.is_boolean() || value.is_null()) return std::nullopt;
  if (value.is_string() && value.get_ref<const std::string&>().empty()) return std::nullopt;
  return common::read_number(value, {.booleans = false, .finite_only = true});
}

Json _raw_json_dict(const Json& raw_value) {
  if (raw_value.is_object()) return raw_value;
  if (!raw_value.is_string() || common::strip(raw_value.get_ref<const std::string&>()).empty()) return Json::object();
  try {
    Json parsed = common::parse_json(raw_value.get_ref<const std::string&>());
    return parsed.is_object() ? parsed : Json::object();
  } catch (const common::JsonParseError&) {
    return Json::object();
  }
}

namespace {

std::string status_token(const Json& value) {
  std::string text = common::strip(value.is_string() ? value.get_ref<const std::string&>() : _scalar_str(value));
  std::string lower = common::to_lower(text);
  for (std::string_view marker : {"[usd]", "[cny]"}) {
    if (lower.size() >= marker.size() && lower.compare(lower.size() - marker.size(), marker.size(), marker) == 0) {
      lower = common::strip(lower.substr(0, lower.size() - marker.size()));
    }
  }
  return lower;
}

bool is_settled_token(std::string_view platform, const std::string& token) {
  if (_SETTLED_STATUS_COMMON.count(token)) return true;
  for (const PlatformSettledTokens& entry : _SETTLED_STATUS_BY_PLATFORM) {
    if (entry.platform == platform) return entry.tokens.count(token) > 0;
  }
  return false;
}

}  // namespace

bool _is_settled_order_status(std::string_view platform, std::string_view status, const Json& raw_fields) {
  if (!is_settled_token(platform, status_token(Json(std::string(status))))) return false;
  const Json raw = _raw_json_dict(raw_fields);
  for (auto it = raw.begin(); it != raw.end(); ++it) {
    const std::string key = common::to_lower(it.key());
    if (!_RAW_STATUS_KEYS_LOWER.count(key)) continue;
    if (!common::is_truthy(it.value())) continue;
    const std::string token = status_token(it.value());
    if (token.empty() || token == "未知状态" || token == "未知" || token == "unknown") continue;
    if (!is_settled_token(platform, token)) return false;
  }
  return true;
}

bool _order_is_settled(const Json& row) {
  const std::string platform = _canonical_platform(row.value("platform", Json()));
  const Json raw = row.value("raw_json", Json());
  if (_is_settled_order_status(platform, _scalar_str(row.value("status", Json())), raw)) return true;
  const std::string code = _scalar_str(row.value("state_code", Json()));
  return !code.empty() && _is_settled_order_status(platform, code, raw);
}

std::string _order_currency(const Json& row) {
  const std::string status = common::to_upper(_value_text(row.value("status", Json())));
  if (status.find("[USD]") != std::string::npos) return "USD";
  if (status.find("[CNY]") != std::string::npos) return "CNY";
  const Json raw = _raw_json_dict(row.value("raw_json", Json()));
  std::string currency = common::to_upper(common::strip(_value_text(raw.value("currency", Json()))));
  if (currency.empty()) currency = common::to_upper(common::strip(_value_text(raw.value("Currency", Json()))));
  if (!currency.empty()) return currency;
  return _canonical_platform(row.value("platform", Json())) == "CSFLOAT" ? "USD" : "CNY";
}

double _to_cny(double amount, std::string_view currency, double usd_cny_rate) {
  if (common::to_upper(currency) == "USD") return common::round_to(amount * usd_cny_rate, 2);
  return common::round_to(amount, 2);
}

double _to_float(const Json& value, double fallback) {
  if (value.is_string() && common::strip(value.get_ref<const std::string&>()).empty()) return fallback;
  return common::read_number(value).value_or(fallback);
}

std::int64_t _count(db::LedgerConnection& conn, std::string_view table) {
  auto row = conn.query_one("SELECT COUNT(*) AS c FROM " + std::string(table));
  return row ? (*row)["c"].get<std::int64_t>() : 0;
}

std::string _get_app_setting(db::LedgerConnection& conn, std::string_view key) {
  auto row = conn.query_one("SELECT value FROM app_settings WHERE key = ?", {std::string(key)});
  return row ? common::strip(_value_text((*row)["value"])) : std::string();
}

void _set_app_setting(db::LedgerConnection& conn, std::string_view key, const std::string& value) {
  conn.execute("INSERT OR REPLACE INTO app_settings(key, value) VALUES (?, ?)", {std::string(key), value});
}

std::set<std::string> _normalize_targets(const Json& targets) {
  const std::set<std::string> all = {"cs_contract", "eco_furnace", "match"};
  if (targets.is_null() || (targets.is_array() && targets.empty())) return all;
  std::set<std::string> out;
  for (const Json& entry : targets) {
    const std::string key = common::to_lower(common::strip(entry.is_string() ? entry.get<std::string>() : ""));
    if (key == "all" || key == "*") return all;
    if (key == "cs_contract" || key == "cs" || key == "cs-contract" || key == "purchase" || key == "orders") {
      out.insert("cs_contract");
    } else if (key == "eco_furnace" || key == "eco" || key == "furnace" || key == "furnaces" || key == "hl") {
      out.insert("eco_furnace");
    } else if (key == "match" || key == "reconcile" || key == "matching") {
      out.insert("match");
    } else {
      throw common::ValueError("未知的同步目标：'" + (entry.is_string() ? entry.get<std::string>() : "") + "'");
    }
  }
  return out.empty() ? all : out;
}

void _log_sync(SyncContext& ctx, std::string_view source, const std::string& started_at, std::string_view status,
               std::int64_t fetched, std::int64_t upserted, const std::string& message) {
  ctx.db().execute(
      "INSERT INTO sync_logs(source, started_at, finished_at, status, fetched_count, upserted_count, message) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      {std::string(source), started_at, ctx.now(), std::string(status), fetched, upserted, message});
  ctx.db().commit();
}

namespace {

Json text_of(const Json& item, const char* key) { return _value_text(item.value(key, Json())); }
Json raw_json_of(const Json& item) {
  std::string text = _value_text(item.value("raw_json", Json()));
  return text.empty() ? std::string("{}") : text;
}

}  // namespace

std::int64_t _upsert_purchase_orders(SyncContext& ctx, const std::vector<Json>& items) {
  const std::string stamp = ctx.now();
  std::int64_t written = 0;
  for (const Json& item : items) {
    const std::string id = common::strip(_value_text(item.value("order_id", Json())));
    if (id.empty()) continue;
    ctx.db().execute(
        "INSERT INTO raw_purchase_orders(order_id, platform, item_name, market_hash_name, float_value, price, "
        "asset_id, ordered_at, status, raw_json, synced_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(platform, order_id) DO UPDATE SET platform=excluded.platform, item_name=excluded.item_name, "
        "market_hash_name=excluded.market_hash_name, float_value=excluded.float_value, price=excluded.price, "
        "asset_id=excluded.asset_id, ordered_at=excluded.ordered_at, status=excluded.status, "
        "raw_json=excluded.raw_json, synced_at=excluded.synced_at",
        {id, text_of(item, "platform"), text_of(item, "item_name"), text_of(item, "market_hash_name"),
         item.value("float_value", Json()), _to_float(item.value("price", Json()), 0.0), text_of(item, "asset_id"),
         text_of(item, "ordered_at"), text_of(item, "status"), raw_json_of(item), stamp});
    ++written;
  }
  return written;
}

std::int64_t _upsert_sell_orders(SyncContext& ctx, const std::vector<Json>& items) {
  const std::string stamp = ctx.now();
  std::int64_t written = 0;
  for (const Json& item : items) {
    const std::string id = common::strip(_value_text(item.value("order_id", Json())));
    if (id.empty()) continue;
    ctx.db().execute(
        "INSERT INTO raw_sell_orders(order_id, platform, item_name, market_hash_name, float_value, gross_price, "
        "net_price, asset_id, sold_at, status, raw_json, synced_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(platform, order_id) DO UPDATE SET platform=excluded.platform, item_name=excluded.item_name, "
        "market_hash_name=excluded.market_hash_name, float_value=excluded.float_value, "
        "gross_price=excluded.gross_price, net_price=excluded.net_price, asset_id=excluded.asset_id, "
        "sold_at=excluded.sold_at, status=excluded.status, raw_json=excluded.raw_json, synced_at=excluded.synced_at",
        {id, text_of(item, "platform"), text_of(item, "item_name"), text_of(item, "market_hash_name"),
         item.value("float_value", Json()), _to_float(item.value("gross_price", Json()), 0.0),
         item.value("net_price", Json()), text_of(item, "asset_id"), text_of(item, "sold_at"),
         text_of(item, "status"), raw_json_of(item), stamp});
    ++written;
  }
  return written;
}

std::int64_t _upsert_contract_records(SyncContext& ctx, const std::vector<Json>& items) {
  const std::string stamp = ctx.now();
  std::int64_t written = 0;
  for (const Json& item : items) {
    const std::string id = common::strip(_value_text(item.value("record_id", Json())));
    if (id.empty()) continue;
    ctx.db().execute(
        "INSERT INTO raw_contract_records(record_id, contract_id, contract_name, eco_formula_id, total_cost, "
        "output_name, output_price, sell_price, status, created_at, raw_json, synced_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(record_id) DO UPDATE SET "
        "contract_id=excluded.contract_id, contract_name=excluded.contract_name, "
        "eco_formula_id=excluded.eco_formula_id, total_cost=excluded.total_cost, output_name=excluded.output_name, "
        "output_price=excluded.output_price, sell_price=excluded.sell_price, status=excluded.status, "
        "created_at=excluded.created_at, raw_json=excluded.raw_json, synced_at=excluded.synced_at",
        {id, text_of(item, "contract_id"), text_of(item, "contract_name"), text_of(item, "eco_formula_id"),
         item.value("total_cost", Json()), text_of(item, "output_name"), item.value("output_price", Json()),
         item.value("sell_price", Json()), text_of(item, "status"), text_of(item, "created_at"), raw_json_of(item),
         stamp});
    ++written;
  }
  return written;
}

std::int64_t _upsert_eco_furnaces(SyncContext& ctx, const std::vector<eco_furnace::EcoFurnaceRow>& items) {
  const std::string stamp = ctx.now();
  std::int64_t written = 0;
  for (const eco_furnace::EcoFurnaceRow& row : items) {
    if (common::strip(row.furnace_id).empty()) continue;
    Json make_money = row.is_make_money.is_boolean() ? Json(row.is_make_money.get<bool>() ? 1 : 0) : Json();
    ctx.db().execute(
        "INSERT INTO raw_eco_furnaces(furnace_id, formula_id, title, furnace_state, master_name, all_mat_price, "
        "furnace_open_rate, is_free_open_fee, furnace_count, already_padded_count, is_make_money, output_name, "
        "output_hash_name, output_wear, output_ref_price, output_bidding_price, result_asset_id, raw_json, "
        "synced_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(furnace_id) DO "
        "UPDATE SET formula_id=excluded.formula_id, title=excluded.title, furnace_state=excluded.furnace_state, "
        "master_name=excluded.master_name, all_mat_price=excluded.all_mat_price, "
        "furnace_open_rate=excluded.furnace_open_rate, is_free_open_fee=excluded.is_free_open_fee, "
        "furnace_count=excluded.furnace_count, already_padded_count=excluded.already_padded_count, "
        "is_make_money=excluded.is_make_money, output_name=excluded.output_name, "
        "output_hash_name=excluded.output_hash_name, output_wear=excluded.output_wear, "
        "output_ref_price=excluded.output_ref_price, output_bidding_price=excluded.output_bidding_price, "
        "result_asset_id=excluded.result_asset_id, raw_json=excluded.raw_json, synced_at=excluded.synced_at",
        {common::strip(row.furnace_id), row.formula_id, row.title, row.furnace_state, row.master_name,
         row.all_mat_price, row.furnace_open_rate, row.is_free_open_fee ? 1 : 0, row.furnace_count,
         row.already_padded_count, make_money, row.output.output_name, row.output.output_hash_name,
         row.output.output_wear, row.output.output_ref_price, row.output.output_bidding_price,
         row.output.result_asset_id,
         common::dump_json(row.raw.is_object() && !row.raw.empty() ? row.raw : row.to_json()), stamp});
    ++written;
  }
  return written;
}

std::int64_t _upsert_eco_materials(SyncContext& ctx, const std::vector<eco_furnace::EcoMaterialRow>& items) {
  const std::string stamp = ctx.now();
  std::int64_t written = 0;
  for (const eco_furnace::EcoMaterialRow& row : items) {
    ctx.db().execute(
        "INSERT INTO raw_eco_materials(order_num, goods_name, hash_name, paint_wear, asset_id, order_amount, "
        "create_time, update_time, order_state_code, raw_json, synced_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(order_num) DO UPDATE SET goods_name=excluded.goods_name, hash_name=excluded.hash_name, "
        "paint_wear=excluded.paint_wear, asset_id=excluded.asset_id, order_amount=excluded.order_amount, "
        "create_time=excluded.create_time, update_time=excluded.update_time, "
        "order_state_code=excluded.order_state_code, raw_json=excluded.raw_json, synced_at=excluded.synced_at",
        {row.order_num, row.goods_name, row.hash_name, row.paint_wear, row.asset_id, row.order_amount,
         row.create_time, row.update_time, row.order_state_code, row.raw_json.empty() ? "{}" : row.raw_json, stamp});
    ++written;
  }
  return written;
}

std::string _default_period(SyncContext&) { return "auto"; }
std::optional<std::string> _excel_cutoff_timestamp(SyncContext&) { return std::nullopt; }
std::int64_t _link_excel_records_to_eco(SyncContext&, const std::optional<std::string>&) { return 0; }
void _upsert_furnace_record_from_eco(SyncContext&, const eco_furnace::EcoFurnaceRow&, const std::string&,
                                     const std::optional<std::string>&) {}

std::int64_t _backfill_occurred_at_from_eco(SyncContext&) { return 0; }
std::int64_t _auto_fill_cost_from_contracts(SyncContext&) { return 0; }
Json _auto_match_furnace_materials(SyncContext&) {
  return Json{{"furnaces_matched", 0}, {"materials_total", 0}, {"materials_matched", 0}, {"costs_filled", 0}};
}
std::int64_t _auto_match_sell_orders(SyncContext&) { return 0; }
Json _auto_match_reinvested_outputs(SyncContext&) {
  return Json{{"reinvested_count", 0}, {"materials_reinvested", 0}, {"costs_filled", 0}};
}

Json get_reconcile_candidates(SyncContext& ctx) {
  auto ids = [&](const char* sql) {
    Json list = Json::array();
    for (const db::Row& row : ctx.db().execute(sql)) list.push_back(row["id"]);
    return list;
  };
  Json out = Json::object();
  out["pending_sell"] =
      ids("SELECT id FROM furnace_records WHERE sale_status = 'pending_sale' AND output_sold_f IS NULL");
  out["pending_cost"] = ids(
      "SELECT id FROM furnace_records WHERE eco_furnace_id IS NOT NULL AND sale_status != 'in_progress' AND "
      "(cost_b IS NULL OR cost_b <= 0)");
  return out;
}

}  // namespace sync_service
