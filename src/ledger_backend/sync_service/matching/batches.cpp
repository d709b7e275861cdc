#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/db/record_rows.h"
#include "ledger_backend/sync_service/matching/rowid_parts.h"
#include "ledger_backend/sync_service/matching/run_state.h"
#include "ledger_backend/sync_service/matching/text_order.h"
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
  storage = db::text_if_set(value);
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

// A row's create_time as it sorts: its text, and whether it is a blob (a blob sorts after every
// text).
struct CreateKey {
  TextRef text;
  bool blob = false;
};

// The not-cancelled rows of raw_eco_materials in table order, each with the group of its update
// time.
struct MaterialRows {
  std::vector<std::unique_ptr<std::string>> keys;  // each group's update time
  std::vector<Group> groups;
  std::vector<BatchItem> items;          // one per row
  std::vector<std::uint32_t> row_group;  // one per row
  // Each row's create_time, kept only until the rows are ordered.
  TextArena create_texts;
  std::vector<CreateKey> create_keys;
  // Where stretches were read apart: the rows' indexes, each stretch's in create_time order and
  // the stretches one after another, and where each stretch's run ends.
  std::vector<std::uint32_t> order;
  std::vector<std::size_t> run_ends;
};

// The largest rowid bounds the row count in an ordinary table (its growth is only a hint).
std::optional<std::size_t> row_count_hint(db::LedgerConnection& conn) {
  const auto top = conn.query_one("SELECT max(rowid) FROM raw_eco_materials");
  if (!top || !(*top)[0].is_number_integer()) return std::nullopt;
  return static_cast<std::size_t>(std::clamp<std::int64_t>((*top)[0].get<std::int64_t>(), 0, 1 << 22));
}

// Takes the rows one at a time into MaterialRows, their order numbers and wear texts into the
// book's arena.
class MaterialReader {
 public:
  MaterialReader(TextInterner& names, TextArena& arena) : names_(names), arena_(arena) {}

  void reserve(std::size_t rows) {
    read_.items.reserve(rows);
    group_of_key_.reserve(rows / 8);
    read_.row_group.reserve(rows);
    read_.create_keys.reserve(rows);
    // An order number and a wear text per row, and a time stamp to sort by.
    arena_.reserve(rows * 32);
    read_.create_texts.reserve(rows * 20);
  }

  // Rows without an update time belong to no batch and are passed over.
  void add(const db::RecordRow& row) {
    const std::string_view key =
        row.at(6).truthy() ? stripped(text_or_empty(row.at(6), key_storage_), key_storage_) : std::string_view();
    if (key.empty()) return;
    const std::uint32_t g = group_of(key);
    note_create_time(read_.groups[g], row.at(5));
    read_.items.push_back(item_of(row));
    read_.row_group.push_back(g);
  }

  MaterialRows take() { return std::move(read_); }

 private:
  std::uint32_t group_of(std::string_view key) {
    // The rows of one transfer mostly sit together: the previous row's group is tried first.
    if (!read_.groups.empty() && key == *read_.keys[last_group_]) return last_group_;
    auto found = group_of_key_.find(key);
    if (found == group_of_key_.end()) {
      read_.keys.push_back(std::make_unique<std::string>(key));
      read_.groups.push_back({local_seconds(std::string_view(*read_.keys.back())), std::nullopt, 0});
      found = group_of_key_.emplace(*read_.keys.back(), static_cast<std::uint32_t>(read_.groups.size() - 1)).first;
    }
    last_group_ = found->second;
    return last_group_;
  }

  void note_create_time(Group& group, const db::StoredValue& create_time) {
    const auto created = create_time.is_text() ? local_seconds(create_time.bytes) : local_seconds(create_time.to_json());
    if (created) group.last_create = group.last_create ? std::max(*group.last_create, *created) : *created;
    ++group.rows;
    // create_time is a NOT NULL text column: its text affinity stores every number as text, so
    // only a blob can stand beside the texts.
    const bool blob = create_time.type == db::StoredValue::Type::Blob;
    read_.create_keys.push_back(
        {read_.create_texts.add(create_time.is_text() || blob ? create_time.bytes
                                                              : std::string_view(text_or_empty(create_time, text_storage_))),
         blob});
  }

  BatchItem item_of(const db::RecordRow& row) {
    BatchItem item;
    item.order_num = arena_.add(text_or_empty(row.at(0), text_storage_));
    const std::string_view wear_text = stripped(text_or_empty(row.at(3), wear_storage_), wear_storage_);
    item.paint_wear = arena_.add(wear_text);
    item.goods_name = names_.intern(text_or_empty(row.at(1), text_storage_));
    item.hash_name = names_.intern(text_or_empty(row.at(2), text_storage_));
    item.wear = wear_text.empty() ? 0.0 : common::read_number_text(wear_text).value_or(0.0);
    item.amount = _to_float(row.at(4), 0.0);
    return item;
  }

  TextInterner& names_;
  TextArena& arena_;
  MaterialRows read_;
  std::unordered_map<std::string_view, std::uint32_t> group_of_key_;  // views into read_.keys
  std::uint32_t last_group_ = 0;
  std::string key_storage_, text_storage_, wear_storage_;
};

constexpr std::string_view kMaterialColumns =
    "SELECT order_num, goods_name, hash_name, paint_wear, order_amount, create_time, update_time "
    "FROM raw_eco_materials WHERE order_state_code != 3 ";

// The rows of the whole table, or of `range` only, with room for the rows of `room` (by default
// `range`).
MaterialRows read_material_rows(db::LedgerConnection& conn, TextInterner& names, TextArena& arena,
                                std::optional<RowidRange> range = std::nullopt,
                                std::optional<RowidRange> room = std::nullopt) {
  MaterialReader reader(names, arena);
  if (!room) room = range;
  if (room) {
    reader.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(room->end - room->first, 0, 1 << 22)));
  } else if (const auto hint = row_count_hint(conn)) {
    reader.reserve(*hint);
  }
  db::RecordCursor cursor(conn,
                          std::string(kMaterialColumns) + (range ? "AND rowid >= ? AND rowid < ? " : "") +
                              "ORDER BY rowid",
                          range ? db::Params{range->first, range->end} : db::Params{});
  while (cursor.next()) reader.add(cursor.row());
  return reader.take();
}

// Whether row `a` comes before row `b` by create_time, ties in table order.
bool created_before(const MaterialRows& read, std::uint32_t a, std::uint32_t b) {
  const CreateKey& x = read.create_keys[a];
  const CreateKey& y = read.create_keys[b];
  if (x.blob != y.blob) return y.blob;
  const int c = read.create_texts.text(x.text).compare(read.create_texts.text(y.text));
  return c != 0 ? c < 0 : a < b;
}

// The row indexes in create_time order. The rows are read in table order and put in order here:
// sorting the whole rows inside SQLite costs several times the read. Ties keep table order, as
// SQLite's sort keeps them, so the order is the one "ORDER BY create_time ASC" gives.
std::vector<std::uint32_t> create_order(const MaterialRows& read) {
  const auto& texts = read.create_texts;
  struct Entry {
    TextOrderKey key;
    std::uint32_t row;
  };
  std::vector<Entry> entries;
  entries.reserve(read.items.size());
  for (std::uint32_t r = 0; r < read.items.size(); ++r) {
    entries.push_back({text_order_key(texts.text(read.create_keys[r].text), read.create_keys[r].blob), r});
  }
  std::sort(entries.begin(), entries.end(), [&](const Entry& x, const Entry& y) {
    const int c = compare_text_keys(x.key, y.key, [&] {
      return texts.text(read.create_keys[x.row].text).compare(texts.text(read.create_keys[y.row].text));
    });
    return c != 0 ? c < 0 : x.row < y.row;
  });
  std::vector<std::uint32_t> order;
  order.reserve(entries.size());
  for (const Entry& entry : entries) order.push_back(entry.row);
  return order;
}

// The rows in create_time order: the stretches' runs merged where they were read apart, else the
// whole sorted. The sort keys are released afterwards.
std::vector<std::uint32_t> create_time_order(MaterialRows& read) {
  std::vector<std::uint32_t> order;
  if (read.order.size() == read.items.size() && !read.run_ends.empty()) {
    order = std::move(read.order);
    // A later stretch's rows come later in the table: merged stably, they follow on ties.
    const auto before = [&read](std::uint32_t a, std::uint32_t b) { return created_before(read, a, b); };
    for (std::size_t k = 1; k < read.run_ends.size(); ++k) {
      std::inplace_merge(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(read.run_ends[k - 1]),
                         order.begin() + static_cast<std::ptrdiff_t>(read.run_ends[k]), before);
    }
  } else {
    order = create_order(read);
  }
  read.order = {};
  read.run_ends = {};
  read.create_keys = {};
  read.create_texts = {};
  return order;
}

// Rows read with names and texts of their own.
struct MaterialPart {
  TextInterner names;
  TextArena arena;
  MaterialRows rows;
};

// Appends `part`, the rows that follow those of `into` in the table, to `into` as one read of both
// would have made it: names interned in the order the part first met them, a part's group merged
// into the group of the same update time, texts moved into `into`'s arenas.
void append_rows(MaterialRows& into, TextInterner& names, TextArena& arena, MaterialPart& part) {
  std::vector<std::uint32_t> name_id(part.names.size());
  for (std::uint32_t local = 0; local < part.names.size(); ++local) name_id[local] = names.intern(part.names.text(local));
  std::unordered_map<std::string_view, std::uint32_t> group_of_key;
  group_of_key.reserve(into.keys.size() + part.rows.keys.size());
  for (std::uint32_t g = 0; g < into.keys.size(); ++g) group_of_key.emplace(*into.keys[g], g);
  std::vector<std::uint32_t> group_id(part.rows.groups.size());
  for (std::uint32_t g = 0; g < part.rows.groups.size(); ++g) {
    const Group& group = part.rows.groups[g];
    if (const auto found = group_of_key.find(*part.rows.keys[g]); found != group_of_key.end()) {
      Group& same = into.groups[found->second];
      if (group.last_create) {
        same.last_create = same.last_create ? std::max(*same.last_create, *group.last_create) : *group.last_create;
      }
      same.rows += group.rows;
      group_id[g] = found->second;
    } else {
      group_id[g] = static_cast<std::uint32_t>(into.groups.size());
      into.keys.push_back(std::move(part.rows.keys[g]));
      into.groups.push_back(group);
      group_of_key.emplace(*into.keys.back(), group_id[g]);
    }
  }
  const std::size_t rows = part.rows.items.size();
  into.items.reserve(into.items.size() + rows);
  into.row_group.reserve(into.row_group.size() + rows);
  into.create_keys.reserve(into.create_keys.size() + rows);
  // The part's texts follow those of `into` in the order one read would have added them.
  const std::uint32_t text_shift = arena.append(part.arena);
  const std::uint32_t create_shift = into.create_texts.append(part.rows.create_texts);
  for (std::size_t r = 0; r < rows; ++r) {
    BatchItem item = part.rows.items[r];
    item.order_num.offset += text_shift;
    item.paint_wear.offset += text_shift;
    item.goods_name = name_id[item.goods_name];
    item.hash_name = name_id[item.hash_name];
    into.items.push_back(item);
    into.row_group.push_back(group_id[part.rows.row_group[r]]);
    CreateKey key = part.rows.create_keys[r];
    key.text.offset += create_shift;
    into.create_keys.push_back(key);
  }
  const auto row_shift = static_cast<std::uint32_t>(into.items.size() - rows);
  for (const std::uint32_t r : part.rows.order) into.order.push_back(r + row_shift);
  into.run_ends.push_back(into.order.size());
  part = {};
}

// The rows of the whole table; with `split`, a large table is read in stretches at once, all but
// the first on readers beside `conn`, for a `conn` whose readers beside see just what it sees.
MaterialRows read_all_material_rows(db::LedgerConnection& conn, TextInterner& names, TextArena& arena, bool split) {
  const auto read_part = [](db::LedgerConnection& from, RowidRange range) {
    auto part = std::make_unique<MaterialPart>();
    part->rows = read_material_rows(from, part->names, part->arena, range);
    // On the stretch's own thread: the book then only merges the stretches' runs.
    part->rows.order = create_order(part->rows);
    return part;
  };
  MaterialRows read;
  const std::vector<RowidRange> parts = split ? rowid_parts(conn, "raw_eco_materials") : std::vector<RowidRange>();
  // The first stretch's read makes room for them all: the others then join it without moving it.
  const RowidRange whole = parts.empty() ? RowidRange{} : RowidRange{parts.front().first, parts.back().end};
  if (split && read_in_parts(
                   conn, parts, read_part,
                   [&](RowidRange first) {
                     read = read_material_rows(conn, names, arena, first, whole);
                     read.order = create_order(read);
                     read.run_ends.push_back(read.order.size());
                   },
                   [&](std::unique_ptr<MaterialPart>& part) { append_rows(read, names, arena, *part); })) {
    return read;
  }
  return read_material_rows(conn, names, arena);
}

// The groups in order of their first row.
std::vector<std::uint32_t> groups_by_first_row(const std::vector<std::uint32_t>& order,
                                               const std::vector<std::uint32_t>& row_group, std::size_t group_count) {
  std::vector<std::uint32_t> group_order;
  std::vector<bool> seen(group_count, false);
  for (const auto r : order) {
    if (!seen[row_group[r]]) {
      seen[row_group[r]] = true;
      group_order.push_back(row_group[r]);
    }
  }
  return group_order;
}

// Where each group's items go among the book's items.
struct BatchLayout {
  std::vector<std::int64_t> batch_of_group;  // -1 for a group that forms no batch
  std::vector<std::uint32_t> next_slot;      // the group's next free item
  std::uint32_t item_total = 0;
};

// A batch for each group, in `group_order`, whose update time and last create time are both
// known; each batch's items follow the previous batch's. The update time texts move into the
// batches.
BatchLayout lay_out_batches(MaterialRows& read, const std::vector<std::uint32_t>& group_order,
                            std::vector<MaterialBatch>& batches) {
  BatchLayout layout{std::vector<std::int64_t>(read.groups.size(), -1),
                     std::vector<std::uint32_t>(read.groups.size(), 0), 0};
  for (const auto g : group_order) {
    const Group& group = read.groups[g];
    if (!group.ut || !group.last_create) continue;
    layout.batch_of_group[g] = static_cast<std::int64_t>(batches.size());
    MaterialBatch batch;
    batch.update_time = std::move(*read.keys[g]);
    batch.ut = *group.ut;
    batch.last_create = *group.last_create;
    batch.first_item = layout.item_total;
    batch.item_count = group.rows;
    layout.next_slot[g] = layout.item_total;
    layout.item_total += group.rows;
    batches.push_back(std::move(batch));
  }
  return layout;
}

// The items grouped by batch, create_time order kept inside a batch.
std::vector<BatchItem> items_by_batch(const MaterialRows& read, const std::vector<std::uint32_t>& order,
                                      BatchLayout& layout) {
  std::vector<BatchItem> items(layout.item_total);
  for (const auto r : order) {
    const std::uint32_t g = read.row_group[r];
    if (layout.batch_of_group[g] < 0) continue;
    items[layout.next_slot[g]++] = read.items[r];
  }
  return items;
}

void sum_batch_amounts(std::vector<MaterialBatch>& batches, const std::vector<BatchItem>& items) {
  std::vector<double> amounts;
  for (auto& batch : batches) {
    amounts.clear();
    for (std::uint32_t i = 0; i < batch.item_count; ++i) amounts.push_back(items[batch.first_item + i].amount);
    batch.sum_amount = common::round_to(compensated_sum(amounts), 2);
  }
}

// The batch indexes by ascending last create time, equal times in batch order.
std::vector<std::uint32_t> by_last_create(const std::vector<MaterialBatch>& batches) {
  std::vector<std::uint32_t> order(batches.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&batches](std::uint32_t a, std::uint32_t b) {
    return batches[a].last_create < batches[b].last_create;
  });
  return order;
}

}  // namespace

BatchBook::BatchBook(db::LedgerConnection& conn, TextInterner& names, bool split_beside) {
  MaterialRows read = read_all_material_rows(conn, names, arena_, split_beside);
  const std::vector<std::uint32_t> order = create_time_order(read);
  BatchLayout layout = lay_out_batches(read, groups_by_first_row(order, read.row_group, read.groups.size()), batches_);
  items_ = items_by_batch(read, order, layout);
  sum_batch_amounts(batches_, items_);
  arena_.shrink_to_fit();
  by_last_create_ = by_last_create(batches_);
}

void BatchBook::move_names(const TextInterner& from, TextInterner& into) {
  std::vector<std::uint32_t> id(from.size());
  for (std::uint32_t local = 0; local < from.size(); ++local) id[local] = into.intern(from.text(local));
  for (BatchItem& item : items_) {
    item.goods_name = id[item.goods_name];
    item.hash_name = id[item.hash_name];
  }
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
