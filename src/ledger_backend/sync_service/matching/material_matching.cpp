#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "ledger_backend/clients/eco_furnace/eco_time.h"
#include "ledger_backend/common/heap.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/db/beside/beside.h"
#include "ledger_backend/db/settings.h"
#include "ledger_backend/sync_service/matching/furnace_plan.h"
#include "ledger_backend/sync_service/matching/material_plan.h"
#include "ledger_backend/sync_service/matching/matching.h"
#include "ledger_backend/sync_service/store/constants.h"

namespace sync_service {

using namespace matching_detail;

common::Json MaterialMatchResult::to_json() const {
  common::Json out = common::Json::object();
  out["furnaces_matched"] = furnaces_matched;
  out["materials_total"] = materials_total;
  out["materials_matched"] = materials_matched;
  out["costs_filled"] = costs_filled;
  return out;
}

namespace {

// The material batches read with names of their own, as on a thread beside the pool's.
struct BookRead {
  TextInterner names;
  BatchBook book;
  // `conn` reads beside the connection it was opened for: so do readers beside it, in the same
  // state whenever the read is used.
  explicit BookRead(db::LedgerConnection& conn) : book(conn, names, true) {}
};

}  // namespace

using RawFacts = std::unordered_map<std::string, RawFurnaceFacts>;

// The interner first: the pool and the book intern into it, in that order.
struct MaterialSources::Parts {
  TextInterner names;
  OrderPool pool;
  const BatchBook book;
  // Every raw furnace's facts where they were read beside; the plan takes them.
  std::optional<RawFacts> raw_facts;
  explicit Parts(db::LedgerConnection& conn) : pool(conn, db::conversion_usd_cny_rate(conn), names), book(conn, names) {}
  // The pool read on `conn`, a reader beside as BookRead's is (a large pool's later stretches on
  // readers beside it), the book taken from `book` once that is read, with the ids it would have
  // had read after the pool, and the raw furnaces' facts from `raw`.
  Parts(db::LedgerConnection& conn, db::beside::Ahead<std::unique_ptr<BookRead>>& book,
        db::beside::Ahead<RawFacts>& raw)
      : pool(conn, db::conversion_usd_cny_rate(conn), names, true),
        book(with_names(book.get(), names)),
        raw_facts(raw.get()) {}

 private:
  static BatchBook with_names(std::unique_ptr<BookRead> read, TextInterner& names) {
    read->book.move_names(read->names, names);
    return std::move(read->book);
  }
};

MaterialSources::MaterialSources(db::LedgerConnection& conn) : parts_(std::make_unique<Parts>(conn)) {
  ready_.store(parts_.get(), std::memory_order_release);
}

std::unique_ptr<MaterialSources> MaterialSources::read_beside(db::LedgerConnection& conn) {
  std::unique_ptr<MaterialSources> sources(new MaterialSources());
  sources->reads_raw_facts_ = true;
  // The orders on one reader, the batches and the raw furnaces each on a reader beside it. What a
  // read's temporaries held stays with its thread's heap, where the passes cannot reuse it, unless
  // it goes back to the system.
  sources->reading_ = db::beside::read(conn, [](db::LedgerConnection& reader) {
    auto book = db::beside::read(reader, [](db::LedgerConnection& beside) {
      auto read = std::make_unique<BookRead>(beside);
      common::return_freed_heap();
      return read;
    });
    // Which raw furnaces the plan will look up is not known yet: all of them.
    auto raw = db::beside::read(reader, [](db::LedgerConnection& beside) {
      RawFacts facts = load_raw_furnace_facts(beside);
      common::return_freed_heap();
      return facts;
    });
    auto parts = std::make_unique<Parts>(reader, book, raw);
    common::return_freed_heap();
    return parts;
  });
  // Read inline, then: here, on the thread that owns `conn`, whichever thread asks for the parts.
  if (!sources->reading_.beside()) sources->parts();
  return sources;
}

MaterialSources::~MaterialSources() = default;

MaterialSources::Parts& MaterialSources::parts() {
  if (Parts* ready = ready_.load(std::memory_order_acquire)) return *ready;
  std::lock_guard<std::mutex> lock(fetching_);
  if (!parts_) parts_ = reading_.get();
  ready_.store(parts_.get(), std::memory_order_release);
  return *parts_;
}

namespace {

// One order a furnace could bind, at its best rank for that furnace (0 exact, 1 near).
struct OrderClaim {
  std::uint32_t order;
  std::uint32_t furnace;
  std::uint8_t rank;
};

// What the pre-pass learns of every furnace.
struct Offers {
  std::vector<FurnaceContext> contexts;
  std::vector<std::optional<std::uint32_t>> primary_batch;  // per furnace
  std::vector<std::uint32_t> batch_takers;                  // per batch: how many furnaces pick it
  std::vector<OrderClaim> claims;
  // What the scans of the offered slots met, before any order was marked: the primary batch's
  // items, or the contract's items of a furnace without one. Slot j met met[met_bounds[j]] up to
  // met[met_bounds[j + 1]]; furnace f's slots are first_slot[f] up to first_slot[f + 1].
  std::vector<std::uint32_t> met;
  std::vector<std::uint32_t> met_bounds;
  std::vector<std::uint32_t> first_slot;

  MetOrders met_of(std::uint32_t f) const {
    return {met.data(), met_bounds.data() + first_slot[f], first_slot[f + 1] - first_slot[f]};
  }
};

const ContractSnapshot* contract_of(const MaterialMatchPlan& plan, const FurnaceRow& furnace) {
  const auto found = plan.contracts.find(furnace.eco_formula_id);
  return found != plan.contracts.end() ? &found->second : nullptr;
}

// Every furnace's primary batch and the orders its candidate slots could take. Every batch is
// offered to every furnace; contention is settled before any furnace is planned. Nothing is marked
// meanwhile, so the furnaces are weighed in stretches on several threads, each stretch's claims
// kept in furnace order: the claims come out as one thread would list them.
Offers offer_candidates(MaterialMatchPlan& plan, const std::unordered_map<std::string, RawFurnaceFacts>& raw_facts,
                        const eco_furnace::EcoLocalDate& today) {
  const OrderPool& pool = plan.sources->parts().pool;
  const BatchBook& book = plan.sources->parts().book;
  const auto count = static_cast<std::uint32_t>(plan.furnaces.size());
  Offers offers;
  offers.contexts.resize(count);
  offers.primary_batch.resize(count);
  struct Stretch {
    std::vector<OrderClaim> claims;
    std::vector<std::uint32_t> batch_takers;
    std::vector<std::uint32_t> met;
    std::vector<std::uint32_t> met_ends;  // per offered slot, into met
    std::vector<std::uint32_t> slots_of;  // per furnace: its offered slots
  };
  const auto weigh = [&](std::uint32_t begin, std::uint32_t end) {
    Stretch stretch;
    stretch.batch_takers.assign(book.batches().size(), 0);
    stretch.slots_of.assign(end - begin, 0);
    OrderPool::SkinMemo memo;
    std::vector<std::uint32_t> candidates;
    for (std::uint32_t f = begin; f < end; ++f) {
      const FurnaceContext& context = offers.contexts[f] = furnace_context(plan.furnaces[f], raw_facts, today);
      const auto offer = [&](double wear, std::uint32_t item_name, std::uint32_t hash_name) {
        ++stretch.slots_of[f - begin];
        if (wear > 0.0) {
          pool.scan_for_wear({wear, item_name, hash_name, nullptr, context.ft}, candidates, memo);
          stretch.met.insert(stretch.met.end(), candidates.begin(), candidates.end());
        } else {
          candidates.clear();
        }
        stretch.met_ends.push_back(static_cast<std::uint32_t>(stretch.met.size()));
        pool.narrow(wear, candidates);
        for (const auto order : candidates) {
          const bool exact = std::fabs(pool.order(order).wear - wear) <= EXACT_WEAR_TOLERANCE;
          stretch.claims.push_back({order, f, static_cast<std::uint8_t>(exact ? 0 : 1)});
        }
      };
      const auto primary = offers.primary_batch[f] = book._pick_batch(context.ft, context.my_slots, context.value_c);
      if (primary) {
        const MaterialBatch& batch = book.batches()[*primary];
        ++stretch.batch_takers[*primary];
        for (std::uint32_t i = 0; i < batch.item_count; ++i) {
          const BatchItem& item = book.item(batch.first_item + i);
          offer(item.wear, item.goods_name, item.hash_name);
        }
      } else if (const ContractSnapshot* contract = contract_of(plan, plan.furnaces[f])) {
        for (const auto& item : contract->items) offer(item.wear, 0, 0);
      }
    }
    return stretch;
  };
  // A stretch long enough to be worth a thread.
  constexpr std::uint32_t kStretch = 8192;
  std::vector<Stretch> stretches = db::beside::fan_out(
      count, kStretch, [&](std::size_t begin, std::size_t end) {
        return weigh(static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end));
      });
  offers.batch_takers.assign(book.batches().size(), 0);
  std::size_t claims = 0;
  for (const Stretch& stretch : stretches) claims += stretch.claims.size();
  offers.claims.reserve(claims);
  offers.met_bounds.push_back(0);
  offers.first_slot.reserve(count + 1);
  std::uint32_t slots = 0;
  for (Stretch& stretch : stretches) {
    offers.claims.insert(offers.claims.end(), stretch.claims.begin(), stretch.claims.end());
    for (std::size_t b = 0; b < stretch.batch_takers.size(); ++b) offers.batch_takers[b] += stretch.batch_takers[b];
    const auto base = static_cast<std::uint32_t>(offers.met.size());
    offers.met.insert(offers.met.end(), stretch.met.begin(), stretch.met.end());
    for (const std::uint32_t end : stretch.met_ends) offers.met_bounds.push_back(base + end);
    for (const std::uint32_t n : stretch.slots_of) {
      offers.first_slot.push_back(slots);
      slots += n;
    }
    stretch = {};
  }
  offers.first_slot.push_back(slots);
  return offers;
}

// Settles the claims: an order two furnaces want at the same best rank goes to neither (it is
// marked contended in the pool); an order one furnace wants best is withheld from the others.
// Returns, per furnace, the sorted pool indexes it may not take.
std::vector<std::vector<std::uint32_t>> settle_contention(std::vector<OrderClaim>& claims, std::size_t furnaces,
                                                          OrderPool& pool) {
  std::sort(claims.begin(), claims.end(), [](const OrderClaim& a, const OrderClaim& b) {
    return std::tie(a.order, a.furnace, a.rank) < std::tie(b.order, b.furnace, b.rank);
  });
  std::vector<std::vector<std::uint32_t>> blocked(furnaces);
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
        std::vector<std::uint32_t>& withheld = blocked[claims[i].furnace];
        if (claims[i].furnace != winner && (withheld.empty() || withheld.back() != claims[i].order)) {
          withheld.push_back(claims[i].order);
        }
      }
    }
    begin = end;
  }
  claims.clear();
  claims.shrink_to_fit();
  return blocked;
}

// A furnace's slots as picked, once its batch (if any) is decided.
struct PickedSlots {
  const MaterialBatch* batch = nullptr;
  FurnaceSlotPlan slots;
};

// Picks the orders of furnace `f`'s slots, marking them used, counted in the plan's result. The
// only step of a furnace's plan that depends on the furnaces before it.
PickedSlots pick_slots(MaterialMatchPlan& plan, std::uint32_t f, const FurnaceContext& context,
                       const MaterialBatch* batch, const std::vector<std::uint32_t>& blocked, const MetOrders* met) {
  MaterialSources::Parts& parts = plan.sources->parts();
  PickedSlots picked{batch, _plan_furnace_slots(context, parts.book, batch,
                                                batch == nullptr ? contract_of(plan, plan.furnaces[f]) : nullptr,
                                                blocked.empty() ? nullptr : &blocked, parts.pool, met)};
  plan.result.materials_total += picked.slots.slots_counted;
  plan.result.materials_matched += picked.slots.slots_bound;
  return picked;
}

// Plans the rest of furnace `f` from its picks: the rebuild of its stored slots and its record's
// booking, counted in the plan's result. Nothing for a furnace with no slots that is not a self
// run. `rows` is room for its planned rows. Reads the pool's orders but none of its marks.
void plan_furnace(db::LedgerConnection& conn, MaterialMatchPlan& plan, SlotReader& reader, std::uint32_t f,
                  const FurnaceContext& context, PickedSlots& picked, std::vector<PlannedRow>& rows) {
  MaterialSources::Parts& parts = plan.sources->parts();
  const FurnaceRow& furnace = plan.furnaces[f];
  FurnaceSlotPlan& slots = picked.slots;
  const bool self_run = is_self_run(context, picked.batch != nullptr);
  if (slots.slots.empty() && !self_run) return;
  FurnaceWrite write;
  write.furnace = f;
  double matched_cost = 0.0;
  if (!slots.slots.empty()) {
    ++plan.result.furnaces_matched;
    // Compared with the stored rows by digest: no slot's texts are copied until it is inserted.
    planned_rows(slots.slots, furnace, parts.book, parts.pool, parts.names, rows);
    SlotRebuild rebuild = reader.plan_rebuild(furnace.id, rows);
    matched_cost = _slot_cost_sum(rebuild.costs);
    write.deleted = std::move(rebuild.deleted);
    write.inserted = std::move(rebuild.inserted);
  } else {
    matched_cost = _recompute_furnace_cost(conn, furnace.id);
  }
  write.booking = _book_furnace_share(furnace, context, picked.batch, slots, self_run, matched_cost);
  if (write.booking.writes_cost()) ++plan.result.costs_filled;
  write.slots = std::move(slots.slots);
  plan.writes.push_back(std::move(write));
}

}  // namespace

namespace matching_detail {

namespace {

// Makes `plan` on `conn` from its sources (read here when it has none); `beside`: whether readers
// beside `conn` see exactly what `conn` sees. False where `stop` asked for it to end before it was
// made: the sources stay whole but for the marks on the orders.
bool make_plan(db::LedgerConnection& conn, const std::string& now, MaterialMatchPlan& plan, bool beside,
               const db::beside::Stop* stop = nullptr) {
  const auto stopped = [stop] { return stop != nullptr && stop->requested(); };
  // One query per table.
  if (!plan.sources && beside) plan.sources = MaterialSources::read_beside(conn);
  if (!plan.sources) plan.sources = std::make_unique<MaterialSources>(conn);
  plan.furnaces = load_furnaces(conn);
  std::unique_ptr<SlotReader> reader;
  if (beside) {
    std::vector<std::int64_t> ids;
    ids.reserve(plan.furnaces.size());
    for (const FurnaceRow& furnace : plan.furnaces) ids.push_back(furnace.id);
    reader = std::make_unique<SlotReader>(conn, std::move(ids));
  } else {
    reader = std::make_unique<SlotReader>(conn);
  }
  plan.contracts = load_contract_snapshots(conn, plan.furnaces);
  // Sources read beside bring every raw furnace's facts; sources read on the connection (no reader
  // could be had) leave them to be read here.
  // They stay with the sources, which a dropped plan hands on to the next.
  std::optional<RawFacts> read_here;
  const RawFacts& raw_facts = plan.sources->reads_raw_facts()
                                  ? *plan.sources->parts().raw_facts
                                  : read_here.emplace(load_raw_furnace_facts(conn, plan.furnaces));
  if (stopped()) return false;
  Offers offers = offer_candidates(plan, raw_facts, run_date(now));
  if (stopped()) return false;
  const std::vector<std::vector<std::uint32_t>> blocked =
      settle_contention(offers.claims, plan.furnaces.size(), plan.sources->parts().pool);

  // A batch two furnaces pick goes to neither.
  const std::vector<MaterialBatch>& batches = plan.sources->parts().book.batches();
  std::vector<bool> batch_used(batches.size(), false);
  const auto pick = [&](std::uint32_t f) {
    const MaterialBatch* batch = nullptr;
    if (const auto chosen = offers.primary_batch[f]; chosen && offers.batch_takers[*chosen] == 1 && !batch_used[*chosen]) {
      batch_used[*chosen] = true;
      batch = &batches[*chosen];
    }
    // What was offered is what is planned unless the primary batch went to no one: then the
    // contract, which was not offered, is scanned for.
    const MetOrders met = offers.met_of(f);
    const bool offered = batch != nullptr || !offers.primary_batch[f];
    return pick_slots(plan, f, offers.contexts[f], batch, blocked[f], offered ? &met : nullptr);
  };
  const auto count = static_cast<std::uint32_t>(plan.furnaces.size());
  std::vector<PlannedRow> rows;
  // The picks, made in furnace order beside, run ahead of the plans of the furnaces picked, which
  // take them in the same order here (and on `conn`): a furnace's plan takes about as long as its
  // pick. A pick holds little, so they may run as far ahead as they go.
  auto picks = db::beside::Stream<PickedSlots>::making(count, count, [&pick](std::size_t f) {
    return pick(static_cast<std::uint32_t>(f));
  });
  for (std::uint32_t f = 0; f < count; ++f) {
    if (f % 1024 == 0 && stopped()) return false;
    PickedSlots picked = picks.take(f);
    plan_furnace(conn, plan, *reader, f, offers.contexts[f], picked, rows);
  }
  return true;
}

}  // namespace

MaterialMatchPlan plan_material_matching(db::LedgerConnection& conn, const std::string& now,
                                         std::unique_ptr<MaterialSources> sources, MatchingReads reads) {
  // Readers beside see what `conn` sees only while it holds the write lock.
  const bool beside = reads == MatchingReads::Beside && conn.scope_kind() == common::ScopeKind::Write;
  MaterialMatchPlan plan;
  plan.sources = std::move(sources);
  make_plan(conn, now, plan, beside);
  return plan;
}

void apply_material_matching(db::LedgerConnection& conn, const MaterialMatchPlan& plan, const std::string& now) {
  const MaterialSources::Parts& parts = plan.sources->parts();
  SlotWriter writer(conn, now);
  for (const FurnaceWrite& write : plan.writes) {
    const FurnaceRow& furnace = plan.furnaces[write.furnace];
    if (!write.slots.empty()) {
      // Only the slots a stored row does not already hold have their texts made.
      writer._store_furnace_slots(furnace.id, write.deleted,
                                  planned_slots(write.slots, furnace, parts.book, parts.pool, parts.names, &write.inserted));
    }
    queue_record_booking(writer, furnace.id, write.booking, now);
  }
  writer.flush();
}

}  // namespace matching_detail

MaterialMatchResult _auto_match_furnace_materials(const SyncContext& ctx, std::unique_ptr<MaterialSources> sources,
                                                  MatchingReads reads) {
  db::LedgerConnection& conn = ctx.db();
  const std::string now = ctx.now();
  MaterialMatchResult result;
  {
    const MaterialMatchPlan plan = plan_material_matching(conn, now, std::move(sources), reads);
    apply_material_matching(conn, plan, now);
    result = plan.result;
  }
  // What the readers beside held stays with their threads' heaps, where the passes after this one
  // cannot reuse it, unless it goes back to the system.
  if (reads == MatchingReads::Beside) common::return_freed_heap();
  return result;
}

std::unique_ptr<MatchingAhead> MatchingAhead::start(db::LedgerConnection& conn,
                                                    std::unique_ptr<MaterialSources>& sources, std::string now) {
  if (conn.scope_kind() != common::ScopeKind::Write) return nullptr;
  std::unique_ptr<MatchingAhead> ahead(new MatchingAhead());
  ahead->now_ = std::move(now);
  // Shared, so that the sources stay the caller's when no reader can be had.
  auto plan = std::make_shared<MaterialMatchPlan>();
  plan->sources = std::move(sources);
  ahead->plan_ = db::beside::read(
      conn, [plan, now = ahead->now_](db::LedgerConnection& reader, const db::beside::Stop& stop) {
        // The reader's snapshot is the state the write transaction found, and so is that of any
        // reader opened beside it while the transaction holds the lock and has written nothing.
        Planned planned{plan, make_plan(reader, now, *plan, true, &stop)};
        common::return_freed_heap();
        return planned;
      });
  if (!ahead->plan_.beside()) {
    // Planned on the connection by the pass itself, where it runs.
    ahead->plan_ = {};
    sources = std::move(plan->sources);
    return nullptr;
  }
  return ahead;
}

MatchingAhead::~MatchingAhead() {
  plan_.stop();
  plan_ = {};
  freeing_ = {};
}

MaterialMatchResult MatchingAhead::run(const SyncContext& ctx, bool holds) {
  db::LedgerConnection& conn = ctx.db();
  if (!holds) plan_.stop();
  std::shared_ptr<MaterialMatchPlan> plan;
  bool complete = false;
  try {
    Planned planned = plan_.get();
    plan = std::move(planned.plan);
    complete = planned.complete;
  } catch (const std::exception&) {
    // Planned again below, sources and all, on the connection itself, where a real fault shows
    // again.
  }
  if (holds && complete) {
    stood_ = true;
    apply_material_matching(conn, *plan, now_);
    const MaterialMatchResult result = plan->result;
    wrote_slots_ = std::any_of(plan->writes.begin(), plan->writes.end(), [](const FurnaceWrite& write) {
      return !write.deleted.empty() || std::find(write.inserted.begin(), write.inserted.end(), true) != write.inserted.end();
    });
    // While the passes after the matching run.
    freeing_ = db::beside::let_go(std::move(plan));
    return result;
  }
  // The sources hold only tables no pass before the matching writes: they serve the plan made
  // now, once the dropped plan's marks on the orders are gone.
  std::unique_ptr<MaterialSources> sources;
  if (plan && plan->sources) {
    sources = std::move(plan->sources);
    sources->parts().pool.release_marks();
  }
  plan.reset();
  return _auto_match_furnace_materials(ctx, std::move(sources), MatchingReads::Beside);
}

}  // namespace sync_service
