// The reconcile page's audit rows and their totals.
#include <algorithm>
#include <array>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "ledger_backend/common/values.h"
#include "ledger_backend/sync_service/reconcile/link_undo.h"
#include "ledger_backend/sync_service/reconcile/page/audit.h"
#include "ledger_backend/sync_service/reconcile/page/page.h"
#include "ledger_backend/sync_service/reconcile/reconcile.h"

namespace sync_service::page_detail {

using common::Json;
using reconcile_detail::int_or_zero;

namespace {

// The columns an audit row shows, in their order, after its id.
constexpr std::array<const char*, 13> AUDIT_SHOWN = {
    "period_name", "recipe_name", "source",         "mode",           "self_ratio",    "occurred_at", "cost_b",
    "value_c",     "output_name_d", "output_value_e", "output_sold_f", "sale_status",  "note"};

// Adds the furnaces `where` selects that are not audited yet, in the query's order. Only the
// columns a row shows or decides by are read: every pending record is read again here.
void read_audit_query(db::LedgerConnection& conn, const std::string& where, AuditFurnaces& audit) {
  // `where` is spliced into the statement as it stands, so it must be constant text; both callers
  // pass one of the constants below.
  db::RecordCursor cursor(conn,
                          "SELECT id, period_name, recipe_name, source, mode, self_ratio, occurred_at, cost_b, value_c, "
                          "output_name_d, output_value_e, output_sold_f, sale_status, note, reinvested_to_furnace_id "
                          "FROM furnace_records " +
                              where);
  // Positions are looked up once per statement rather than once per row; a negative position means
  // the column is absent and its value reads as null.
  std::array<int, AUDIT_SHOWN.size()> shown{};
  for (std::size_t k = 0; k < AUDIT_SHOWN.size(); ++k) shown[k] = cursor.layout().find(AUDIT_SHOWN[k]);
  const int id_at = cursor.layout().find("id");
  const int link_at = cursor.layout().find("reinvested_to_furnace_id");
  const int status_at = cursor.layout().find("sale_status");
  const int sold_at = cursor.layout().find("output_sold_f");
  const int occurred_at = cursor.layout().find("occurred_at");
  const auto value = [](const db::RecordRow& row, int at) {
    return at < 0 ? Json() : row.at(static_cast<std::size_t>(at)).to_json();
  };
  while (cursor.next()) {
    const db::RecordRow row = cursor.row();
    AuditFurnace furnace;
    furnace.id = int_or_zero(value(row, id_at));
    // A pending furnace among the recent ones is found by both reads. The id set drops the second
    // row here, before any of its text is built.
    if (!audit.ids.insert(furnace.id).second) continue;
    furnace.occurred_at = common::text_form(value(row, occurred_at));
    // `shown` holds bare members without braces, because write_audit_row splices them between the
    // id and the link.
    Members members(furnace.shown);
    for (std::size_t k = 0; k < AUDIT_SHOWN.size(); ++k) {
      std::string& to = members.key(AUDIT_SHOWN[k]);
      // An absent column still writes its key, so every row has the same members in the same
      // order.
      if (shown[k] < 0) {
        to += "null";
      } else {
        db::append_json_value(to, row.at(static_cast<std::size_t>(shown[k])));
      }
    }
    // The link is kept as stored and not converted here: one that is no integer raises only when
    // its row is written, so the error follows page order and not read order.
    furnace.link = value(row, link_at);
    furnace.sale_status = common::text_form(value(row, status_at));
    furnace.sold_f_null = value(row, sold_at).is_null();
    audit.rows.push_back(std::move(furnace));
  }
}

// The two reads of the audit: the recent synced or linked furnaces, then every pending one.
constexpr const char* AUDIT_RECENT_WHERE =
    "WHERE source = 'eco_sync' OR reinvested_to_furnace_id IS NOT NULL OR id IN "
    "(SELECT DISTINCT furnace_record_id FROM furnace_materials) "
    "ORDER BY occurred_at DESC, id DESC LIMIT 120";
// Must equal the LIMIT in the text above. audit_batches_at_most counts with it, and a smaller
// number here would leave the last batches to be read on the page's own connection.
constexpr std::size_t AUDIT_RECENT_LIMIT = 120;
constexpr const char* AUDIT_PENDING_WHERE = "WHERE sale_status = 'pending_sale'";

// The audit's order: newest occurred_at text first, the higher id first on equal times.
template <typename Row>
void sort_audit_order(std::vector<Row>& rows) {
  // Both keys descend, and a null time, held as "", sorts last. Ids are unique by now, so no two
  // rows compare equal and the unstable sort still gives one fixed order.
  std::sort(rows.begin(), rows.end(),
            [](const Row& a, const Row& b) { return std::tie(a.occurred_at, a.id) > std::tie(b.occurred_at, b.id); });
}

AuditFurnaces read_audit_furnaces(db::LedgerConnection& conn) {
  AuditFurnaces audit;
  read_audit_query(conn, AUDIT_RECENT_WHERE, audit);
  read_audit_query(conn, AUDIT_PENDING_WHERE, audit);
  // The second read appends its furnaces after the recent ones whatever their age; sorting the
  // whole list puts them in their places.
  sort_audit_order(audit.rows);
  return audit;
}

// The id an audited furnace's output went into, as its row shows it: the stored link as an
// integer (_to_int_id, whose common::ValueError for a link that is none ends the page).
std::int64_t audit_link_id(const Json& link) { return _to_int_id(link); }

// The sell order bound to each audited furnace, reduced, as text; a later row of the same furnace
// wins.
std::unordered_map<std::int64_t, std::string> read_bound_orders(db::LedgerConnection& conn,
                                                                const std::unordered_set<std::int64_t>& audited) {
  std::unordered_map<std::int64_t, std::string> bound_orders;
  db::RecordCursor cursor(conn,
                          "SELECT order_id, platform, item_name, gross_price, net_price, sold_at, status, "
                          "matched_furnace_id FROM raw_sell_orders WHERE matched_furnace_id IS NOT NULL");
  const KeptColumns kept = first_of_names(cursor.layout());
  const int platform = cursor.layout().find("platform");
  const int owner_at = cursor.layout().find("matched_furnace_id");
  while (cursor.next()) {
    const db::RecordRow row = cursor.row();
    const std::int64_t owner = int_or_zero(row.at(static_cast<std::size_t>(owner_at)).to_json());
    // The statement reads the bound orders of all furnaces; those outside the audit are skipped
    // before their text is built.
    if (!audited.contains(owner)) continue;
    std::string order = "{";
    Members members(order);
    write_columns(members, row, kept, platform, platform_text(row.at(static_cast<std::size_t>(platform)).to_json()));
    order += '}';
    bound_orders[owner] = std::move(order);
  }
  return bound_orders;
}

// Writes one entry of the reconcile_rows list; `bound_order` is the bound sell order's text, or
// null.
void write_audit_row(std::string& out, const AuditFurnace& furnace, const AuditSlots& slots, OutputState state,
                     const std::string* bound_order) {
  out += "{\"id\": ";
  out += std::to_string(furnace.id);
  out += ", ";
  out += furnace.shown;
  out += ", \"reinvested_to_furnace_id\": ";
  // The link is converted only for a reinvested output; every other state shows null. The
  // conversion can throw, which ends the page at this row.
  out += state == OutputState::Reinvested ? std::to_string(audit_link_id(furnace.link)) : std::string("null");
  out += ", \"material_po_count\": " + std::to_string(slots.counts[0]);
  out += ", \"material_self_count\": " + std::to_string(slots.counts[1]);
  out += ", \"material_unmatched_count\": " + std::to_string(slots.counts[2]);
  out += ", \"material_reinvest_count\": " + std::to_string(slots.counts[3]);
  // The total counts every slot, also those whose status is none of the four counted ones, so it
  // can exceed the sum of the four counts.
  out += ", \"material_total_count\": " + std::to_string(slots.total);
  out += ", \"materials\": [";
  out += slots.text;
  out += "], \"sell_match_status\": \"";
  out += output_state_text(state);
  out += "\", \"matched_sell_order\": ";
  out += bound_order == nullptr ? std::string("null") : *bound_order;
  out += '}';
}

}  // namespace

// An upper bound, not the exact number: a pending furnace that is also a recent one is counted
// twice. Batches beyond the audit's end cost little, since their id list is empty and selects no
// rows.
std::size_t audit_batches_at_most(db::LedgerConnection& conn) {
  std::int64_t pending = 0;
  if (const auto row = conn.query_one(std::string("SELECT COUNT(*) FROM furnace_records ") + AUDIT_PENDING_WHERE)) {
    pending = int_or_zero((*row)[0]);
  }
  const std::size_t rows = AUDIT_RECENT_LIMIT + static_cast<std::size_t>(std::max<std::int64_t>(pending, 0));
  // Rounds up to whole batches of 512: 392 pending make 512 rows and (512 + 511) / 512 = 1 batch,
  // 393 make 513 rows and 1024 / 512 = 2.
  return (rows + AuditSlotBatches::BATCH - 1) / AuditSlotBatches::BATCH;
}

void AuditSlotsBeside::Ids::give(std::shared_ptr<const std::vector<std::int64_t>> value) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The first value given stays, so the destructor's null after a start() changes nothing for
    // readers that wake late.
    if (ids) return;
    ids = std::move(value);
  }
  // Notified after the lock is released, so that a woken reader does not at once block on the
  // mutex.
  given.notify_all();
}

std::shared_ptr<const std::vector<std::int64_t>> AuditSlotsBeside::Ids::wait() {
  std::unique_lock<std::mutex> lock(mutex);
  // The test on `ids` covers a value given before the wait began as well as a wakeup without one.
  // A null pointer counts as given, since the optional then holds a value.
  given.wait(lock, [&] { return ids.has_value(); });
  return *ids;
}

// The lambda holds its own share of the ids, and `ids_` is declared before `stream_`, so it is
// already made when it is copied here.
AuditSlotsBeside::AuditSlotsBeside(db::LedgerConnection& conn, std::size_t batches)
    : stream_(db::beside::Stream<AuditSlotBatches>::reading(
          conn, batches, 2, 8, [ids = ids_](db::LedgerConnection& reader) -> db::beside::Stream<AuditSlotBatches>::Maker {
            // Each reader blocks here until start() or the destructor gives a value, then uses the
            // same shared list for all its batches.
            std::shared_ptr<const std::vector<std::int64_t>> audited = ids->wait();
            return [&reader, audited](std::size_t batch) {
              AuditSlotBatches slots;
              // With a null list the batch stays empty and no statement runs. Otherwise batch 1
              // starts at furnace 512, batch 2 at 1024, the same cut write_audit makes.
              if (audited) slots.read(reader, *audited, batch * AuditSlotBatches::BATCH);
              return slots;
            };
          })) {}

// Runs before the members are destroyed: the readers must be released before `stream_` waits for
// them. If the page fails before start(), they would otherwise wait for ids that never come.
AuditSlotsBeside::~AuditSlotsBeside() { ids_->give(nullptr); }

void AuditSlotsBeside::start(std::vector<std::int64_t> ids) {
  ids_->give(std::make_shared<const std::vector<std::int64_t>>(std::move(ids)));
}

void check_audit_links(db::LedgerConnection& conn) {
  struct Linked {
    std::string occurred_at;
    std::int64_t id = 0;
    Json link;
  };
  std::vector<Linked> linked;
  std::unordered_set<std::int64_t> seen;
  // The same two conditions in the same order as read_audit_furnaces, so the check covers the same
  // furnaces as the page.
  for (const char* where : {AUDIT_RECENT_WHERE, AUDIT_PENDING_WHERE}) {
    db::RecordCursor cursor(conn, std::string("SELECT id, occurred_at, reinvested_to_furnace_id FROM furnace_records ") +
                                      where);
    while (cursor.next()) {
      const db::RecordRow row = cursor.row();
      const std::int64_t id = int_or_zero(row.at(0).to_json());
      // A furnace both reads find keeps the first read's row, as in the audit.
      if (!seen.insert(id).second) continue;
      Json link = row.at(2).to_json();
      // The test write_audit uses to tell whether a furnace has a link: null and empty text count
      // as none and cannot fail the check.
      if (common::is_null_or_empty_text(link)) continue;
      linked.push_back({common::text_form(row.at(1).to_json()), id, std::move(link)});
    }
  }
  // Sorted before checking, so that with several bad links the error names the one the page would
  // reach first.
  sort_audit_order(linked);
  // Called only for what it throws; the converted id is dropped.
  for (const Linked& furnace : linked) audit_link_id(furnace.link);
}

AuditReads read_audit(db::LedgerConnection& conn) {
  AuditReads reads;
  reads.furnaces = read_audit_furnaces(conn);
  reads.ids.reserve(reads.furnaces.rows.size());
  // Filled after the sort, so position k here is row k of the page; the batches are cut by these
  // positions.
  for (const AuditFurnace& furnace : reads.furnaces.rows) reads.ids.push_back(furnace.id);
  reads.bound_orders = read_bound_orders(conn, reads.furnaces.ids);
  return reads;
}

AuditTotals write_audit(db::LedgerConnection& conn, std::string& out, PageText& text, const AuditReads& reads,
                        AuditSlotsBeside* slots_beside) {
  const AuditFurnaces& audit = reads.furnaces;
  const std::vector<std::int64_t>& ids = reads.ids;
  const std::unordered_map<std::int64_t, std::string>& bound_orders = reads.bound_orders;
  // Only now: slots read earlier would be held beside the pending sales' memory.
  if (slots_beside != nullptr) slots_beside->start(ids);
  AuditSlotBatches slots;
  AuditTotals totals;
  out += '[';
  for (std::size_t at = 0; at < audit.rows.size(); ++at) {
    // A new batch is due at rows 0, 512, 1024 and so on. It replaces the previous one, so only one
    // batch is held here at a time, and batches are taken in ascending order as take() requires.
    if (at % AuditSlotBatches::BATCH == 0) {
      const std::size_t batch = at / AuditSlotBatches::BATCH;
      if (slots_beside != nullptr && batch < slots_beside->size()) {
        slots = slots_beside->take(batch);
      } else {
        // Used when nothing was read beside, or when the audit has more batches than the stream
        // was made for.
        slots.read(conn, ids, at);
      }
    }
    const AuditFurnace& furnace = audit.rows[at];
    // Refers into the current batch and is valid only until the next one replaces it; a furnace
    // without slots gets the shared empty entry.
    const AuditSlots& furnace_slots = slots.of(furnace.id);
    const auto bound = bound_orders.find(furnace.id);
    const std::string* bound_order = bound == bound_orders.end() ? nullptr : &bound->second;
    const OutputState state = audit_output_state(!common::is_null_or_empty_text(furnace.link), bound_order != nullptr,
                                                 furnace.sale_status, furnace.sold_f_null);
    totals.add(furnace_slots.counts, state);
    if (at > 0) out += ", ";
    write_audit_row(out, furnace, furnace_slots, state, bound_order);
    flush_some(out, text);
  }
  out += ']';
  return totals;
}

}  // namespace sync_service::page_detail
