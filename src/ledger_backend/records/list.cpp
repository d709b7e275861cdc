/*
 * Selects, orders and pages ledger records along two paths. The JSON functions work on enriched
 * records in memory, while _list_page_json streams typed rows, keeps a small entry for each match,
 * sorts and totals those entries, and reads the rows of the requested page again. The filter and
 * the search exist once for each form and have to agree, or the same selection would give
 * different records on the two paths. The helpers for ids, order and page limits turn request
 * values into checked ones.
 */
#include "ledger_backend/records/list.h"

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ledger_backend/calc/record_fields.h"

#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/errors.h"
#include "ledger_backend/records/values.h"

namespace records {

// The comparison is exact, so "Settled" with a capital is unknown. _apply_filter resolves the name
// before it looks at a record, so an unknown name throws even for an empty list.
NamedFilter _named_filter(std::string_view name) {
  if (name.empty() || name == "all") return NamedFilter::All;
  if (name == "pending_sale") return NamedFilter::PendingSale;
  if (name == "in_progress") return NamedFilter::InProgress;
  if (name == "settled") return NamedFilter::Settled;
  if (name == "non_standard_fee") return NamedFilter::NonStandardFee;
  if (name == "self_or_co") return NamedFilter::SelfOrCo;
  if (name == "need_cost") return NamedFilter::NeedCost;
  if (name == "need_note") return NamedFilter::NeedNote;
  if (name == "orphan") return NamedFilter::Orphan;
  throw common::ValueError("未知的记录筛选条件: " + std::string(name));
}

namespace {

// The type test must come first, since get_ref asks for a text value; a null or a number simply
// equals no text.
bool text_equals(const common::Json& value, std::string_view expected) {
  return value.is_string() && value.get_ref<const std::string&>() == expected;
}

}  // namespace

bool _passes_filter(const common::Json& record, NamedFilter filter) {
  switch (filter) {
    case NamedFilter::All:
      return true;
    case NamedFilter::PendingSale:
      return text_equals(_member(record, "sale_status"), "pending_sale");
    case NamedFilter::InProgress:
      return text_equals(_member(record, "sale_status"), "in_progress");
    case NamedFilter::Settled:
      return text_equals(_member(record, "sale_status"), "settled");
    case NamedFilter::NonStandardFee:
      return _is_truthy(_member(record, "is_non_standard_fee"));
    case NamedFilter::SelfOrCo:
      // A mode other than the text "sell" passes whatever its type, null included. A "sell" record
      // still passes with a share of its own, for example self_ratio 0.3.
      return !text_equals(_member(record, "mode"), "sell") || _number_or_zero(_member(record, "self_ratio")) > 0;
    case NamedFilter::NeedCost:
      return _number_or_zero(_member(record, "cost_b")) <= 0;
    case NamedFilter::NeedNote:
      return _is_truthy(_member(record, "needs_note"));
    case NamedFilter::Orphan:
      return _is_truthy(_member(record, "is_excel_orphan"));
  }
  // Each enumerator returns inside the switch; this line ends the function for a value outside the
  // enum.
  return false;
}

// Takes computed values from the metrics and plain stored ones, such as mode and the orphan flag,
// from the row. A change to a case here belongs in the JSON overload too.
bool _passes_filter(const db::RecordRow& row, const calc::RecordMetrics& metrics, NamedFilter filter) {
  switch (filter) {
    case NamedFilter::All:
      return true;
    case NamedFilter::PendingSale:
      return _sale_status_is(row, metrics, "pending_sale");
    case NamedFilter::InProgress:
      return _sale_status_is(row, metrics, "in_progress");
    case NamedFilter::Settled:
      return _sale_status_is(row, metrics, "settled");
    case NamedFilter::NonStandardFee:
      return metrics.is_non_standard_fee;
    case NamedFilter::SelfOrCo: {
      const db::StoredValue& mode = row[db::RecordField::Mode];
      return !(mode.is_text() && mode.bytes == "sell") || metrics.self_ratio > 0;
    }
    case NamedFilter::NeedCost:
      return metrics.cost_b <= 0;
    case NamedFilter::NeedNote:
      return metrics.needs_note;
    case NamedFilter::Orphan:
      return row[db::RecordField::IsExcelOrphan].truthy();
  }
  return false;
}

RecordList _apply_filter(RecordList records, std::string_view name) {
  NamedFilter filter = _named_filter(name);
  if (filter == NamedFilter::All) return records;
  RecordList kept;
  for (common::Json& record : records) {
    if (_passes_filter(record, filter)) kept.push_back(std::move(record));
  }
  return kept;
}

bool _search_match(const common::Json& record, std::string_view needle) {
  std::string text;
  bool first = true;
  // A blank is added even around empty fields, so "ab" followed by "cd" is searched as "ab cd":
  // the needle "bc" fails and "b c" matches. The typed overload must keep the same fields in the
  // same order.
  for (std::string_view key : {"period_name", "recipe_name", "output_name_d", "note", "cd_label"}) {
    if (!first) text += ' ';
    first = false;
    text += _text_or_empty(_member(record, key));
  }
  return common::to_lower(text).find(needle) != std::string::npos;
}

bool _search_match(const db::RecordRow& row, std::string_view needle) {
  std::string text;
  // Lent to each call below for values that need a text form; the result is appended to text at
  // once, before the next field can reuse the buffer.
  std::string storage;
  bool first = true;
  for (db::RecordField field : {db::RecordField::PeriodName, db::RecordField::RecipeName, db::RecordField::OutputNameD,
                                db::RecordField::Note, db::RecordField::CdLabel}) {
    if (!first) text += ' ';
    first = false;
    text += _stored_text_or_empty(row[field], storage);
  }
  return common::to_lower(text).find(needle) != std::string::npos;
}

std::set<std::int64_t> _parse_furnace_ids(std::string_view text) {
  std::set<std::int64_t> ids;
  std::size_t start = 0;
  // The bound includes text.size() so that the last piece is handled like the others. For "5, 7,"
  // the pieces are "5", "7" and an empty one at position 5; start then becomes 6 and the loop
  // ends.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string piece = common::strip(text.substr(start, comma - start));
    // Advances before the empty-piece test, because the continue below would otherwise repeat the
    // same piece forever.
    start = comma + 1;
    if (piece.empty()) continue;
    std::size_t pos = (piece[0] == '+' || piece[0] == '-') ? 1 : 0;
    // A sign alone leaves pos at the end of the piece, so digits starts false and the text is
    // refused.
    bool digits = pos < piece.size();
    while (digits && pos < piece.size()) {
      digits = common::decimal_digit_value(common::next_code_point(piece, pos)) >= 0;
    }
    if (!digits) throw common::ValueError("furnace_ids 必须是逗号分隔的整数");
    // The piece is known to be an integer by now, so no value means one out of range, which is
    // dropped without an error. If that leaves the set empty, it keeps no record when used as
    // ListQuery::ids.
    if (std::optional<std::int64_t> id = common::parse_int_text(piece)) ids.insert(*id);
  }
  return ids;
}

void _sort_records(RecordList& records, bool descending) {
  // Times are worked out once per record, not in every comparison, and the index leads back to the
  // record after sorting.
  struct Key {
    std::string time;
    std::int64_t id;
    std::size_t index;
  };
  std::vector<Key> keys;
  keys.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const common::Json& id = _member(records[i], "id");
    keys.push_back({_record_timestamp(records[i]), id.is_number_integer() ? id.get<std::int64_t>() : 0, i});
  }
  auto ascending = [](const Key& a, const Key& b) {
    int c = a.time.compare(b.time);
    return c != 0 ? c < 0 : a.id < b.id;
  };
  if (descending) {
    // Swapping the arguments, not reversing the sorted list, leaves records with equal time and id
    // in their input order in both directions.
    std::stable_sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) { return ascending(b, a); });
  } else {
    std::stable_sort(keys.begin(), keys.end(), ascending);
  }
  RecordList sorted;
  sorted.reserve(records.size());
  // Each index occurs in one key, so no record is moved twice.
  for (const Key& key : keys) sorted.push_back(std::move(records[key.index]));
  records = std::move(sorted);
}

std::pair<std::size_t, std::size_t> _page_bounds(std::size_t total, std::int64_t page, std::int64_t page_size) {
  if (page < 1 || page_size < 1) return {total, total};
  auto skipped_pages = static_cast<std::uint64_t>(page - 1);
  auto size = static_cast<std::uint64_t>(page_size);
  // Compares by division before multiplying, so a huge page number cannot overflow the product
  // below. With 45 records and size 20, page 3 skips 2 pages and gives [40, 45), while page 4
  // skips 3, more than 45 / 20 = 2, and is empty.
  if (skipped_pages > total / size) return {total, total};
  auto first = static_cast<std::size_t>(skipped_pages * size);
  // Catches the page just after an exact fit: 40 records of size 20 let page 3 through the test
  // above with first = 40.
  if (first >= total) return {total, total};
  std::size_t last = std::min(total, first + static_cast<std::size_t>(page_size));
  return {first, last};
}

bool _descending_order(const QueryValue& order) {
  std::string text = order.value_or("");
  // Tested before trimming, so a value made of blanks does not get the default and is refused
  // below.
  if (text.empty()) text = "desc";
  text = common::to_lower(common::strip(text));
  if (text != "asc" && text != "desc") throw common::ValueError("order 必须是 asc 或 desc");
  return text == "desc";
}

void _check_page(std::int64_t page, std::int64_t page_size) {
  if (page < 1) throw common::ValueError("page 必须从 1 开始");
  if (page_size < 1 || page_size > 2000) throw common::ValueError("page_size 必须在 1 到 2000 之间");
}

std::string _list_page_json(db::LedgerConnection& conn, const ListQuery& query, const RecipeSelection* recipe) {
  std::string period_storage;
  auto keeps = [&](const db::RecordRow& row, const calc::RecordMetrics& metrics) {
    // A given id set is tested first, and a row whose id is not stored as an integer fails it. The
    // search comes last because it builds and lower-cases a joined text for the row.
    if (query.ids) {
      const db::StoredValue& id = row[db::RecordField::Id];
      if (id.type != db::StoredValue::Type::Integer || !query.ids->count(id.integer)) return false;
    }
    if (!query.dates.empty() &&
        !query.dates.keeps_day_text(_row_date(row),
                                    _stored_text_or_empty(row[db::RecordField::PeriodName], period_storage))) {
      return false;
    }
    if (!query.status.empty() && !_sale_status_is(row, metrics, query.status)) return false;
    if (!_passes_filter(row, metrics, query.filter)) return false;
    return query.search.empty() || _search_match(row, query.search);
  };

  // A matching record is held as its id, sort time and what the summary reads of it only; the
  // records of the requested page are read again, whole, inside the same read transaction.
  struct Match {
    std::int64_t id;
    std::size_t time_at;  // the sort time is times[time_at, time_at + time_size)
    std::size_t time_size;
    calc::SummaryFields fields;
  };
  std::vector<Match> matches;
  std::string times;
  std::vector<std::int64_t> read_ids;  // every record of the read, for the recipe classification
  // Opened before the count so that the count, the stream and the second read of the page see the
  // same ledger state. It is an optional so that it can be ended before the function returns.
  std::optional<db::ReadSnapshot> snapshot(std::in_place, conn);
  matches.reserve(_count_report_rows(conn, query.period));
  // The stream hands back the rate, which is needed again below to compute the page's metrics on
  // the same basis as the ones filtered and totalled here.
  const double rate =
      _each_report_row(conn, query.period, [&](const db::RecordRow& row, const calc::RecordMetrics& metrics) {
        // Must stay ahead of the keeps test, since the classification needs the rejected records
        // as well.
        if (recipe != nullptr) read_ids.push_back(_row_id(row, recipe->record_id));
        if (!keeps(row, metrics)) return;
        const db::StoredValue& id = row[db::RecordField::Id];
        const std::string time = _row_timestamp(row);
        // The offset is times.size() before the append below, so the order of the two statements
        // matters: with 19-character times, the entries start at 0, 19, 38. Offsets stay valid
        // when the growing text is reallocated, which views would not.
        matches.push_back({id.type == db::StoredValue::Type::Integer ? id.integer : 0, times.size(), time.size(),
                           metrics.summary_fields()});
        times += time;
      });
  if (recipe != nullptr) {
    // The recipe classification sees every record of the read.
    const std::vector<bool> in_recipe = recipe->matches(read_ids);
    // The flags line up with read_ids by position, but matches holds fewer entries, so the two are
    // joined through the id.
    std::set<std::int64_t> kept;
    for (std::size_t i = 0; i < read_ids.size(); ++i) {
      if (in_recipe[i]) kept.insert(read_ids[i]);
    }
    std::erase_if(matches, [&](const Match& m) { return !kept.count(m.id); });
  }

  // Views are made on demand now that times no longer grows.
  auto time_of = [&](const Match& m) { return std::string_view(times).substr(m.time_at, m.time_size); };
  auto ascending = [&](const Match& a, const Match& b) {
    const int c = time_of(a).compare(time_of(b));
    return c != 0 ? c < 0 : a.id < b.id;
  };
  if (query.descending) {
    std::stable_sort(matches.begin(), matches.end(), [&](const Match& a, const Match& b) { return ascending(b, a); });
  } else {
    std::stable_sort(matches.begin(), matches.end(), ascending);
  }
  calc::SummaryTotals totals;
  // Runs after the recipe selection and before paging, so the summary covers every match and does
  // not change from page to page.
  for (const Match& m : matches) totals.add(m.fields);
  const common::Json summary = totals.finish().to_json();

  // The answer is written straight from the page's rows, in page order.
  auto [first, last] = _page_bounds(matches.size(), query.page, query.page_size);
  std::string body = "{\"items\": [";
  // An empty page runs no second query and leaves items as an empty list.
  if (first < last) {
    std::string marks;
    db::Params ids;
    for (std::size_t i = first; i < last; ++i) {
      // Three ids give "?, ?, ?"; the ids themselves are bound as parameters in the same order.
      marks += marks.empty() ? "?" : ", ?";
      ids.push_back(matches[i].id);
    }
    // The query has no ORDER BY, so rows may arrive in any order; the texts are kept by id and
    // written in page order afterwards.
    std::unordered_map<std::int64_t, std::string> page_records;
    db::RecordCursor cursor(conn, "SELECT * FROM furnace_records WHERE id IN (" + marks + ")", ids);
    while (cursor.next()) {
      const db::RecordRow row = cursor.row();
      std::string text;
      _append_enriched_json(text, row, calc::compute_row_metrics(row, rate));
      page_records.emplace(row[db::RecordField::Id].integer, std::move(text));
    }
    for (std::size_t i = first; i < last; ++i) {
      if (i > first) body += ", ";
      // at throws for an id that was not read back, where operator[] would put an empty text into
      // the JSON.
      body += page_records.at(matches[i].id);
    }
  }
  // The last read is done and the cursor ended with its block, so the snapshot need not stay open
  // while the answer is completed.
  snapshot.reset();

  body += "], \"total\": " + std::to_string(matches.size());
  body += ", \"page\": " + std::to_string(query.page);
  body += ", \"page_size\": " + std::to_string(query.page_size);
  body += ", \"summary\": " + common::dump_json(summary) + "}";
  return body;
}

}  // namespace records
