#include <algorithm>
#include <cmath>
#include <memory>
#include <unordered_map>

#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/db/record_rows.h"
#include "ledger_backend/sync_service/matching/run_state.h"
#include "ledger_backend/sync_service/rules/cost.h"
#include "ledger_backend/sync_service/store/store.h"

namespace sync_service::matching_detail {

namespace {

// The furnace time lies between the batch's last transfer and 40 minutes after it, and the batch
// was updated between one minute before and five hours after the furnace time.
constexpr double kCreateWindowSeconds = 2400.0;
constexpr double kUpdateBeforeSeconds = -60.0;
constexpr double kUpdateAfterSeconds = 18000.0;
// Each item too many or too few for a furnace of ten weighs more than any time gap.
constexpr double kSlotPenalty = 5000.0;
constexpr std::int64_t kFurnaceSlots = 10;

// The text of a stored value that counts as set, else "": a stored text is viewed, not copied.
std::string_view text_or_empty(const db::StoredValue& value, std::string& storage) {
  if (value.is_text()) return value.bytes;
  storage = value.truthy() ? db::text_form(value) : std::string();
  return storage;
}

// `text` stripped of white space: viewed as it is when it starts and ends with a printable ASCII
// character (nothing to strip), else stripped into `storage`.
std::string_view stripped(std::string_view text, std::string& storage) {
  const auto plain = [](char c) { return c > ' ' && c < '\x7f'; };
  if (text.empty() || (plain(text.front()) && plain(text.back()))) return text;
  storage = common::strip(text);
  return storage;
}

struct Group {
  std::optional<LocalSeconds> ut;
  std::optional<LocalSeconds> last_create;
  std::uint32_t rows = 0;
};

}  // namespace

BatchBook::BatchBook(db::LedgerConnection& conn, TextInterner& names) {
  std::unordered_map<std::string_view, std::uint32_t> group_of_key;  // views into `keys`
  std::vector<std::unique_ptr<std::string>> keys;
  std::vector<Group> groups;
  std::vector<BatchItem> rows;
  std::vector<std::uint32_t> row_group;
  // The rows are read in table order and put in create_time order here: sorting the whole rows
  // inside SQLite costs several times the read. Ties keep table order, as SQLite's sort keeps
  // them, so the order is the one "ORDER BY create_time ASC" gives.
  struct CreateKey {
    TextRef text;
    bool blob = false;  // a blob sorts after every text
  };
  TextArena create_texts;
  std::vector<CreateKey> create_keys;
  // The largest rowid bounds the row count in an ordinary table (its growth is only a hint).
  if (const auto top = conn.query_one("SELECT max(rowid) FROM raw_eco_materials"); top && (*top)[0].is_number_integer()) {
    const auto hint = static_cast<std::size_t>(std::clamp<std::int64_t>((*top)[0].get<std::int64_t>(), 0, 1 << 22));
    rows.reserve(hint);
    group_of_key.reserve(hint / 8);
    row_group.reserve(hint);
    create_keys.reserve(hint);
    // An order number and a wear text per row, and a time stamp to sort by.
    arena_.reserve(hint * 32);
    create_texts.reserve(hint * 20);
  }
  db::RecordCursor cursor(conn,
                          "SELECT order_num, goods_name, hash_name, paint_wear, order_amount, create_time, update_time "
                          "FROM raw_eco_materials WHERE order_state_code != 3 ORDER BY rowid");
  std::string key_storage, text_storage, wear_storage;
  std::uint32_t last_group = 0;
  while (cursor.next()) {
    const auto row = cursor.row();
    const std::string_view key =
        row.at(6).truthy() ? stripped(text_or_empty(row.at(6), key_storage), key_storage) : std::string_view();
    if (key.empty()) continue;
    // The rows of one transfer mostly sit together: the previous row's group is tried first.
    if (groups.empty() || key != *keys[last_group]) {
      auto found = group_of_key.find(key);
      if (found == group_of_key.end()) {
        keys.push_back(std::make_unique<std::string>(key));
        groups.push_back({local_seconds(std::string_view(*keys.back())), std::nullopt, 0});
        found = group_of_key.emplace(*keys.back(), static_cast<std::uint32_t>(groups.size() - 1)).first;
      }
      last_group = found->second;
    }
    Group& group = groups[last_group];
    const auto& create_time = row.at(5);
    const auto created = create_time.is_text() ? local_seconds(create_time.bytes) : local_seconds(create_time.to_json());
    if (created) group.last_create = group.last_create ? std::max(*group.last_create, *created) : *created;
    ++group.rows;
    // create_time is a NOT NULL text column: its text affinity stores every number as text, so
    // only a blob can stand beside the texts.
    create_keys.push_back({create_texts.add(create_time.is_text() || create_time.type == db::StoredValue::Type::Blob
                                                ? create_time.bytes
                                                : std::string_view(text_or_empty(create_time, text_storage))),
                           create_time.type == db::StoredValue::Type::Blob});

    BatchItem item;
    item.order_num = arena_.add(text_or_empty(row.at(0), text_storage));
    const std::string_view wear_text = stripped(text_or_empty(row.at(3), wear_storage), wear_storage);
    item.paint_wear = arena_.add(wear_text);
    item.goods_name = names.intern(text_or_empty(row.at(1), text_storage));
    item.hash_name = names.intern(text_or_empty(row.at(2), text_storage));
    item.wear = wear_text.empty() ? 0.0 : common::read_number_text(wear_text).value_or(0.0);
    item.amount = _to_float(row.at(4), 0.0);
    rows.push_back(item);
    row_group.push_back(last_group);
  }
  std::vector<std::uint32_t> order(rows.size());
  for (std::uint32_t r = 0; r < order.size(); ++r) order[r] = r;
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const CreateKey& x = create_keys[a];
    const CreateKey& y = create_keys[b];
    if (x.blob != y.blob) return y.blob;
    const int c = create_texts.text(x.text).compare(create_texts.text(y.text));
    return c != 0 ? c < 0 : a < b;
  });
  create_keys = {};
  create_texts = {};

  // Batches in order of their first row; items grouped by batch, query order kept inside.
  std::vector<std::uint32_t> group_order;
  {
    std::vector<bool> seen(groups.size(), false);
    for (const auto r : order) {
      if (!seen[row_group[r]]) {
        seen[row_group[r]] = true;
        group_order.push_back(row_group[r]);
      }
    }
  }
  std::vector<std::int64_t> batch_of_group(groups.size(), -1);
  std::vector<std::uint32_t> next_slot(groups.size(), 0);
  std::uint32_t item_total = 0;
  for (const auto g : group_order) {
    if (!groups[g].ut || !groups[g].last_create) continue;
    batch_of_group[g] = static_cast<std::int64_t>(batches_.size());
    MaterialBatch batch;
    batch.update_time = std::move(*keys[g]);
    batch.ut = *groups[g].ut;
    batch.last_create = *groups[g].last_create;
    batch.first_item = item_total;
    batch.item_count = groups[g].rows;
    next_slot[g] = item_total;
    item_total += groups[g].rows;
    batches_.push_back(std::move(batch));
  }
  items_.resize(item_total);
  for (const auto r : order) {
    const std::uint32_t g = row_group[r];
    if (batch_of_group[g] < 0) continue;
    items_[next_slot[g]++] = rows[r];
  }
  std::vector<double> amounts;
  for (auto& batch : batches_) {
    amounts.clear();
    for (std::uint32_t i = 0; i < batch.item_count; ++i) amounts.push_back(items_[batch.first_item + i].amount);
    batch.sum_amount = common::round_to(compensated_sum(amounts), 2);
  }
  arena_.shrink_to_fit();

  by_last_create_.resize(batches_.size());
  for (std::uint32_t i = 0; i < by_last_create_.size(); ++i) by_last_create_[i] = i;
  std::stable_sort(by_last_create_.begin(), by_last_create_.end(), [this](std::uint32_t a, std::uint32_t b) {
    return batches_[a].last_create < batches_[b].last_create;
  });
}

std::optional<std::uint32_t> BatchBook::_pick_batch(std::optional<LocalSeconds> ft, std::int64_t my_slots,
                                             double value_c) const {
  if (!ft || batches_.empty()) return std::nullopt;
  // Only batches whose last transfer lies inside the creation window can qualify.
  const auto by_create = [this](std::uint32_t index, LocalSeconds t) { return batches_[index].last_create < t; };
  const auto first = std::lower_bound(by_last_create_.begin(), by_last_create_.end(),
                                      *ft - static_cast<LocalSeconds>(kCreateWindowSeconds), by_create);
  double best_score = 1e18;
  std::optional<std::uint32_t> best;
  for (auto it = first; it != by_last_create_.end() && batches_[*it].last_create <= *ft; ++it) {
    const MaterialBatch& batch = batches_[*it];
    const double dt_create = static_cast<double>(*ft - batch.last_create);
    const double dt_upd = static_cast<double>(batch.ut - *ft);
    if (!(dt_create >= 0.0 && dt_create <= kCreateWindowSeconds)) continue;
    if (!(dt_upd >= kUpdateBeforeSeconds && dt_upd <= kUpdateAfterSeconds)) continue;
    const std::int64_t slot_gap = static_cast<std::int64_t>(batch.item_count) + my_slots - kFurnaceSlots;
    const double slot_penalty = static_cast<double>(slot_gap < 0 ? -slot_gap : slot_gap) * kSlotPenalty;
    const double c_diff = std::fabs(batch.sum_amount - value_c);
    const double score = (slot_penalty + c_diff * 2.0) + dt_create;
    // Equal scores keep the batch that comes first in the list.
    if (score < best_score || (best && score == best_score && *it < *best)) {
      best_score = score;
      best = *it;
    }
  }
  return best;
}

}  // namespace sync_service::matching_detail
