#include <algorithm>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "ledger_backend/clients/eco_furnace/eco_time.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/db/settings.h"
#include "ledger_backend/sync_service/matching/furnace_plan.h"
#include "ledger_backend/sync_service/matching/matching.h"
#include "ledger_backend/sync_service/store/constants.h"

namespace sync_service {

namespace {

using namespace matching_detail;

constexpr double kDefaultUsdCnyRate = 6.7097;

double usd_cny_rate(db::LedgerConnection& conn) {
  const common::Json settings = db::get_settings(conn);
  const common::Json* rate = common::member(settings, "usd_cny_rate");
  if (rate == nullptr || !common::is_truthy(*rate)) return kDefaultUsdCnyRate;
  return common::read_number(*rate).value_or(kDefaultUsdCnyRate);
}

// One order a furnace could bind, at its best rank for that furnace (0 exact, 1 near).
struct OrderClaim {
  std::uint32_t order;
  std::uint32_t furnace;
  std::uint8_t rank;
};

}  // namespace

common::Json MaterialMatchResult::to_json() const {
  common::Json out = common::Json::object();
  out["furnaces_matched"] = furnaces_matched;
  out["materials_total"] = materials_total;
  out["materials_matched"] = materials_matched;
  out["costs_filled"] = costs_filled;
  return out;
}

// The interner first: the pool and the book intern into it, in that order.
struct MaterialSources::Parts {
  TextInterner names;
  OrderPool pool;
  const BatchBook book;
  explicit Parts(db::LedgerConnection& conn) : pool(conn, usd_cny_rate(conn), names), book(conn, names) {}
};

MaterialSources::MaterialSources(db::LedgerConnection& conn) : parts(std::make_unique<Parts>(conn)) {}

MaterialSources::~MaterialSources() = default;

MaterialMatchResult _auto_match_furnace_materials(const SyncContext& ctx, std::unique_ptr<MaterialSources> sources) {
  db::LedgerConnection& conn = ctx.db();
  const std::string now = ctx.now();
  const eco_furnace::EcoLocalDate today = run_date(now);

  // Load: one query per table.
  if (!sources) sources = std::make_unique<MaterialSources>(conn);
  TextInterner& names = sources->parts->names;
  OrderPool& pool = sources->parts->pool;
  const BatchBook& book = sources->parts->book;
  const std::vector<FurnaceRow> furnaces = load_furnaces(conn);
  const auto raw_facts = load_raw_furnace_facts(conn, furnaces);
  const auto contracts = load_contract_snapshots(conn, furnaces);
  const auto contract_of = [&](const FurnaceRow& furnace) -> const ContractSnapshot* {
    const auto found = contracts.find(furnace.eco_formula_id);
    return found != contracts.end() ? &found->second : nullptr;
  };

  // Pre-pass: every furnace's primary batch and the orders its candidate slots could take. Every
  // batch is offered to every furnace; contention is settled below, before anything is written.
  const auto count = static_cast<std::uint32_t>(furnaces.size());
  std::vector<FurnaceContext> contexts;
  contexts.reserve(count);
  std::vector<std::optional<std::uint32_t>> primary_batch(count);
  std::vector<std::uint32_t> batch_takers(book.batches().size(), 0);
  std::vector<OrderClaim> claims;
  std::vector<std::uint32_t> candidates;
  for (std::uint32_t f = 0; f < count; ++f) {
    contexts.push_back(furnace_context(furnaces[f], raw_facts, today));
    const FurnaceContext& context = contexts.back();
    primary_batch[f] = book._pick_batch(context.ft, context.my_slots, context.value_c);
    const auto offer = [&](double wear, std::uint32_t item_name, std::uint32_t hash_name) {
      if (!(wear > 0.0)) return;
      pool._po_candidates_for_wear({wear, item_name, hash_name, nullptr, context.ft}, candidates);
      for (const auto order : candidates) {
        const bool exact = std::fabs(pool.order(order).wear - wear) <= EXACT_WEAR_TOLERANCE;
        claims.push_back({order, f, static_cast<std::uint8_t>(exact ? 0 : 1)});
      }
    };
    if (primary_batch[f]) {
      const MaterialBatch& batch = book.batches()[*primary_batch[f]];
      ++batch_takers[*primary_batch[f]];
      for (std::uint32_t i = 0; i < batch.item_count; ++i) {
        const BatchItem& item = book.item(batch.first_item + i);
        offer(item.wear, item.goods_name, item.hash_name);
      }
    } else if (const ContractSnapshot* contract = contract_of(furnaces[f])) {
      for (const auto& item : contract->items) offer(item.wear, 0, 0);
    }
  }

  // Contention: a batch two furnaces pick goes to neither; an order two furnaces want at the same
  // best rank goes to neither; an order one furnace wants best is withheld from the others.
  std::sort(claims.begin(), claims.end(), [](const OrderClaim& a, const OrderClaim& b) {
    return std::tie(a.order, a.furnace, a.rank) < std::tie(b.order, b.furnace, b.rank);
  });
  std::vector<std::vector<std::uint32_t>> blocked(count);
  for (std::size_t begin = 0; begin < claims.size();) {
    std::size_t end = begin;
    std::uint8_t best = 1;
    while (end < claims.size() && claims[end].order == claims[begin].order) best = std::min(best, claims[end++].rank);
    std::size_t winners = 0;
    std::uint32_t winner = 0;
    for (std::size_t i = begin; i < end; ++i) {
      // Sorted by rank within a furnace: its first entry is its best.
      if (i > begin && claims[i].furnace == claims[i - 1].furnace) continue;
      if (claims[i].rank == best) {
        ++winners;
        winner = claims[i].furnace;
      }
    }
    if (winners > 1) {
      pool.mark_contended(claims[begin].order);
    } else {
      for (std::size_t i = begin; i < end; ++i) {
        if (claims[i].furnace != winner && (blocked[claims[i].furnace].empty() ||
                                            blocked[claims[i].furnace].back() != claims[i].order)) {
          blocked[claims[i].furnace].push_back(claims[i].order);
        }
      }
    }
    begin = end;
  }
  claims.clear();
  claims.shrink_to_fit();

  // Per furnace: plan, rebuild, book.
  MaterialMatchResult result;
  SlotWriter writer(conn, now);
  std::vector<bool> batch_used(book.batches().size(), false);
  for (std::uint32_t f = 0; f < count; ++f) {
    const FurnaceRow& furnace = furnaces[f];
    const FurnaceContext& context = contexts[f];
    const MaterialBatch* batch = nullptr;
    if (const auto chosen = primary_batch[f]; chosen && batch_takers[*chosen] == 1 && !batch_used[*chosen]) {
      batch_used[*chosen] = true;
      batch = &book.batches()[*chosen];
    }
    const std::vector<std::uint32_t>* excluded = blocked[f].empty() ? nullptr : &blocked[f];
    FurnaceSlotPlan plan = _plan_furnace_slots(furnace, context, book, batch,
                                                     batch == nullptr ? contract_of(furnace) : nullptr, excluded,
                                                     pool, names);
    result.materials_total += plan.slots_counted;
    result.materials_matched += plan.slots_bound;
    const bool self_run = is_self_run(context, batch != nullptr);
    if (plan.assignments.empty() && !self_run) continue;
    double matched_cost = 0.0;
    if (!plan.assignments.empty()) {
      ++result.furnaces_matched;
      matched_cost = _slot_cost_sum(writer._store_furnace_slots(furnace.id, std::move(plan.assignments)));
    } else {
      matched_cost = _recompute_furnace_cost(conn, furnace.id);
    }
    if (_book_furnace_share(writer, furnace, context, batch, plan, self_run, matched_cost, now)) {
      ++result.costs_filled;
    }
  }
  writer.flush();
  return result;
}

}  // namespace sync_service
