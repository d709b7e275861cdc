#include "ledger_backend/sync_service/runs/run_parts.h"

#include "ledger_backend/common/log.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/config/secrets.h"
#include "ledger_backend/sync_service/reconcile/reconcile.h"
#include "ledger_backend/sync_service/store/store.h"

namespace sync_service {

using common::Json;

namespace {

inline constexpr common::Logger runs_logger{"ledger_backend.sync_service"};

std::string text_of(const Json& item, const char* key) {
  const Json* value = common::member(item, key);
  return value ? common::text_if_set(*value) : std::string();
}

std::optional<double> number_of(const Json& item, const char* key) {
  const Json* value = common::member(item, key);
  return value ? common::read_number(*value, {.texts = false, .booleans = false}) : std::nullopt;
}

}  // namespace

cs_contract::PurchaseOrderRow _purchase_row(const Json& item) {
  cs_contract::PurchaseOrderRow row;
  row.order_id = text_of(item, "order_id");
  row.platform = text_of(item, "platform");
  row.item_name = text_of(item, "item_name");
  row.market_hash_name = text_of(item, "market_hash_name");
  row.float_value = number_of(item, "float_value");
  row.price = number_of(item, "price").value_or(0.0);
  row.asset_id = text_of(item, "asset_id");
  row.ordered_at = text_of(item, "ordered_at");
  row.status = text_of(item, "status");
  row.raw_json = text_of(item, "raw_json");
  return row;
}

cs_contract::SellOrderRow _sell_row(const Json& item) {
  cs_contract::SellOrderRow row;
  row.order_id = text_of(item, "order_id");
  row.platform = text_of(item, "platform");
  row.item_name = text_of(item, "item_name");
  row.market_hash_name = text_of(item, "market_hash_name");
  row.float_value = number_of(item, "float_value");
  row.gross_price = number_of(item, "gross_price").value_or(0.0);
  row.net_price = number_of(item, "net_price");
  row.asset_id = text_of(item, "asset_id");
  row.sold_at = text_of(item, "sold_at");
  row.status = text_of(item, "status");
  row.raw_json = text_of(item, "raw_json");
  return row;
}

void _log_step(SyncContext& ctx, std::string_view source, const std::string& started_at, const Json& result) {
  _log_sync(ctx.db(), source, started_at, result["status"].get<std::string>(), result["fetched"], result["upserted"],
            result["message"].get<std::string>(), ctx.now());
}

std::int64_t _candidate_count(SyncContext& ctx) {
  const ReconcileCandidateCount count = count_reconcile_candidates(ctx.db());
  return count.pending_sell + count.pending_cost;
}

std::int64_t _matched_auto_count(const Json& match) {
  const Json* count = common::member(match, "matched_auto_count");
  if (!count) return 0;
  return static_cast<std::int64_t>(common::read_number(*count, {.texts = false}).value_or(0.0));
}

std::string _message_text(const Json& result) {
  const Json* message = common::member(result, "message");
  return message ? common::text_if_set(*message) : std::string();
}

TokenPair _token_pair(const Json& section) {
  auto text = [&](const char* key) {
    const Json* value = common::member(section, key);
    return value ? common::text_if_set(*value) : std::string();
  };
  return {text("token"), text("refresh_token")};
}

bool _keep_client_pair(Json& section, const TokenPair& started_with, const TokenPair& now_held,
                       const std::string& now) {
  if (now_held == started_with) return false;
  section["token"] = now_held.token;
  section["refresh_token"] = now_held.refresh_token;
  section["updated_at"] = now;
  return true;
}

TokenKeeper::TokenKeeper(std::string secrets_path, std::string section, TokenPair on_file)
    : secrets_path_(std::move(secrets_path)), section_(std::move(section)), on_file_(std::move(on_file)) {}

void TokenKeeper::save(const TokenPair& pair, const std::string& updated_at) {
  if (!due(pair)) return;
  bool taken_over = false;
  config::update_secrets(secrets_path_, [&](Json& doc) {
    taken_over = false;
    const Json* stored_section = common::member(doc, section_);
    const TokenPair stored = stored_section ? _token_pair(*stored_section) : TokenPair{};
    if (stored == pair) return;
    if (stored != on_file_) {
      taken_over = true;
      return;
    }
    config::set_secret_fields(doc, section_,
                              {{"token", pair.token}, {"refresh_token", pair.refresh_token}, {"updated_at", updated_at}});
  });
  if (taken_over) {
    superseded_ = true;
  } else {
    on_file_ = pair;  // written now, or found there already
  }
}

void TokenKeeper::save_now(const TokenPair& pair, const std::string& updated_at) noexcept {
  try {
    save(pair, updated_at);
  } catch (const std::exception& error) {
    runs_logger.error("Failed to save the refreshed " + section_ + " tokens at once: " + error.what());
  } catch (...) {
    runs_logger.error("Failed to save the refreshed " + section_ + " tokens at once");
  }
}

}  // namespace sync_service
