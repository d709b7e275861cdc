// The reconcile page and its manual actions: binding a sell order, purchase orders or a reused
// output to a record, and undoing a reused output. Each action is its own transaction inside the
// sync service; a refusal is its value error, answered 400 with its own text by the dispatcher.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ledger_backend/common/errors.h"
#include "ledger_backend/db/beside/beside.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/server/api_error.h"
#include "ledger_backend/server/handlers/sync/sync_handlers.h"
#include "ledger_backend/server/http_connection.h"
#include "ledger_backend/server/http_server.h"
#include "ledger_backend/sync_service/reconcile/reconcile.h"

namespace server {

using common::Json;

namespace {

// The integer conversion inside the guarded call of the sell and purchase bindings.
std::int64_t furnace_id_of(const Json& value) {
  std::optional<std::int64_t> id = _request_int(value);
  if (!id) throw common::ValueError("furnace_id 必须是整数");
  return *id;
}

using PageText = sync_service::PageText;

// The last reconcile page built, shared by every request while the ledger is unchanged: a request
// that finds the ledger as the page saw it takes the page; one that comes while the page is being
// built waits for that build; only a change of the ledger makes the next request build again.
//
// Whether the ledger changed is read from the ledger's watch (db::beside::ledger_version), whose
// versions move with every commit and with a replaced file. The version is read before the build
// begins, so a commit during the build leaves the page keyed older than what it shows, which costs
// one more build, never a stale page.
class SharedPage {
 public:
  std::shared_ptr<const PageText> get(const std::string& path, db::LedgerConnection& conn) {
    std::unique_lock lock(mutex_);
    db::beside::LedgerVersion version;
    for (;;) {
      version = db::beside::ledger_version(path);
      if (page_ && page_version_ == version) return page_;
      // A page of an older ledger is of no use to anyone any more.
      page_.reset();
      if (!building_) break;
      built_.wait(lock);
    }
    building_ = true;
    lock.unlock();
    std::shared_ptr<const PageText> page;
    try {
      page = std::make_shared<const PageText>(sync_service::write_reconcile_candidates(conn));
    } catch (...) {
      lock.lock();
      building_ = false;
      built_.notify_all();
      throw;
    }
    lock.lock();
    building_ = false;
    page_ = page;
    page_version_ = version;
    built_.notify_all();
    return page;
  }

  // Whether a request that began now would be served the page already built, and held by some
  // reader so that `answers` counts it: one more reader of it costs nothing. Never waits, on a
  // build or on a reader: while the page is being built, or another request is looking, the answer
  // is no, and the request is looked at again later. A request let in on a yes that then finds the
  // ledger changed before its get() builds the new page as any other does: a rare race, which
  // costs one page past the bound, like a page larger than the bound.
  bool held_now(const std::string& path, const ByteBudget& answers) {
    // Asked on the serve loop: nothing here may wait, nor open the ledger.
    const std::optional<db::beside::LedgerVersion> version = db::beside::ledger_version_if_watched(path);
    if (!version) return false;
    std::unique_lock lock(mutex_, std::try_to_lock);
    return lock.owns_lock() && !building_ && page_ && page_version_ == *version && answers.holds_shared(page_.get());
  }

 private:
  std::mutex mutex_;
  std::condition_variable built_;
  std::shared_ptr<const PageText> page_;
  db::beside::LedgerVersion page_version_;
  bool building_ = false;
};

SharedPage& shared_page() {
  static SharedPage page;
  return page;
}

// The page route's test for the heavy lane (ServedFromHeld).
bool page_held_now(const std::string& path, const ByteBudget& answers) noexcept {
  if (path.empty() || path == ":memory:") return false;
  try {
    return shared_page().held_now(path, answers);
  } catch (...) {
    return false;  // the ledger cannot be read now: the request waits for room like any other
  }
}

void _handle_sync_candidates(RequestContext& ctx) {
  ctx._require_module(SYNC_SERVICE_MODULE);
  std::shared_ptr<const PageText> page;
  {
    db::LedgerConnection conn = ctx._connect();
    const std::string& path = ctx.server().db_path;
    // A ledger in memory is the connection's own: nothing else sees it, nothing is shared.
    page = path.empty() || path == ":memory:"
               ? std::make_shared<const PageText>(sync_service::write_reconcile_candidates(conn))
               : shared_page().get(path, conn);
  }
  // What the socket does not take at once is held as a reference to the page, not a copy, and
  // the page counts once against the held answers' bound however many readers hold it.
  const std::string_view body = page->view();
  const SharedAnswerBytes shared(page, body);
  ctx._send_bytes(body, "application/json; charset=utf-8", 200, {{"Cache-Control", "no-store"}});
}

void _handle_sync_bind_sell(RequestContext& ctx) {
  Json body = ctx._json_body();
  ctx._require_module(SYNC_SERVICE_MODULE);
  const Json* furnace_id = _body_value(body, "furnace_id");
  const Json* sell_order_id = _body_value(body, "sell_order_id");
  // A furnace id of 0 or false is present; a sell order id must be non-empty.
  if (furnace_id == nullptr || furnace_id->is_null() || sell_order_id == nullptr ||
      !common::is_truthy(*sell_order_id)) {
    throw ApiError(400, "缺少 furnace_id 或 sell_order_id");
  }
  const bool use_net_price = _body_flag(body, "use_net_price", true);
  const Json* platform = _body_value(body, "platform");

  ctx._send_json(_with_ledger(ctx, [&](sync_service::SyncContext& sync) {
    const Json platform_text = platform == nullptr || platform->is_null() ? Json() : Json(_request_text(*platform));
    return sync_service::bind_sell_order(sync, furnace_id_of(*furnace_id), _request_text(*sell_order_id),
                                         use_net_price, platform_text);
  }));
}

void _handle_sync_bind_purchase(RequestContext& ctx) {
  Json body = ctx._json_body();
  ctx._require_module(SYNC_SERVICE_MODULE);
  const Json* furnace_id = _body_value(body, "furnace_id");
  const Json* order_ids = _body_value(body, "purchase_order_ids");
  if (furnace_id == nullptr || furnace_id->is_null() || order_ids == nullptr || !order_ids->is_array() ||
      order_ids->empty()) {
    throw ApiError(400, "缺少 furnace_id 或 purchase_order_ids");
  }

  ctx._send_json(_with_ledger(ctx, [&](sync_service::SyncContext& sync) {
    return sync_service::bind_purchase_orders(sync, furnace_id_of(*furnace_id), *order_ids);
  }));
}

void _handle_sync_bind_reinvest(RequestContext& ctx) {
  Json body = ctx._json_body();
  ctx._require_module(SYNC_SERVICE_MODULE);
  const Json* source = _body_value_or_alias(body, "source_furnace_id", "source_id");
  const Json* target = _body_value_or_alias(body, "target_furnace_id", "target_id");
  if (source == nullptr || source->is_null() || target == nullptr || target->is_null()) {
    throw ApiError(400, "缺少 source_furnace_id 或 target_furnace_id");
  }
  const Json* transfer_value = _body_value(body, "transfer_value");
  const Json* slot_index = _body_value(body, "slot_index");

  // Every number is converted before the ledger is opened.
  const char* not_numbers = "source_furnace_id / target_furnace_id / transfer_value / slot_index 必须是数字";
  std::optional<std::int64_t> source_id = _request_int(*source);
  std::optional<std::int64_t> target_id = _request_int(*target);
  if (!source_id || !target_id) throw ApiError(400, not_numbers);
  Json transfer;
  if (transfer_value != nullptr && !transfer_value->is_null()) {
    std::optional<double> value = _request_decimal(*transfer_value);
    if (!value) throw ApiError(400, not_numbers);
    transfer = *value;
  }
  Json slot;
  if (slot_index != nullptr && !slot_index->is_null()) {
    std::optional<std::int64_t> value = _request_int(*slot_index);
    if (!value) throw ApiError(400, not_numbers);
    slot = *value;
  }

  ctx._send_json(_with_ledger(ctx, [&](sync_service::SyncContext& sync) {
    const bool add_to_target_cost = _body_flag(body, "add_to_target_cost", false);
    return sync_service::bind_reinvest_output(sync, *source_id, *target_id, transfer, slot, add_to_target_cost);
  }));
}

void _handle_sync_unbind_reinvest(RequestContext& ctx) {
  Json body = ctx._json_body();
  ctx._require_module(SYNC_SERVICE_MODULE);
  const Json* source = _body_value_or_alias(body, "source_furnace_id", "source_id");
  if (source == nullptr || source->is_null()) throw ApiError(400, "缺少 source_furnace_id");
  std::optional<std::int64_t> source_id = _request_int(*source);
  if (!source_id) throw ApiError(400, "source_furnace_id 必须是数字");

  ctx._send_json(_with_ledger(ctx, [&](sync_service::SyncContext& sync) {
    return sync_service::unbind_reinvest_output(sync, *source_id);
  }));
}

}  // namespace

void register_reconcile_routes(RouteTable& table) {
  // A reader of the page held already holds nothing more: it starts even while the held answers
  // are over their bound.
  table.add("GET", "/api/sync/candidates", _handle_sync_candidates, {}, page_held_now);
  table.add("POST", "/api/sync/bind-sell", _handle_sync_bind_sell);
  table.add("POST", "/api/sync/bind-purchase", _handle_sync_bind_purchase);
  table.add("POST", "/api/sync/bind-reinvest", _handle_sync_bind_reinvest);
  table.add("POST", "/api/reconcile/bind-reinvest", _handle_sync_bind_reinvest);
  table.add("POST", "/api/sync/unbind-reinvest", _handle_sync_unbind_reinvest);
  table.add("POST", "/api/reconcile/unbind-reinvest", _handle_sync_unbind_reinvest);
}

}  // namespace server
