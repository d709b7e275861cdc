/*
 * Decides which records a list request keeps, in what order they stand and which slice makes up a
 * page. The filter and search tests exist in two forms, one for JSON records and one for typed
 * rows with their metrics, and a change to a rule has to be made in both. _apply_filter resolves
 * the name once and then tests each record with the resulting enum value. Sorting works on small
 * extracted keys, and _page_bounds only calculates indices, leaving the slicing to its caller.
 */
#include "ledger_backend/server/handlers/records/records_list.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/server/api_error.h"
#include "ledger_backend/server/handlers/records/records_values.h"

namespace server {

// Names are compared exactly, so "Settled" or a name with blanks around it is unknown.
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
  throw ApiError(400, "未知的记录筛选条件: " + std::string(name));
}

namespace {

// The type is tested first because get_ref throws on a value that is not a string; such a value
// simply equals no text.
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
      // Any mode other than the exact text "sell" passes, a mode that is not text included. A
      // "sell" record passes only with a share above zero: 0.3 does, 0 does not.
      return !text_equals(_member(record, "mode"), "sell") || _number_or_zero(_member(record, "self_ratio")) > 0;
    case NamedFilter::NeedCost:
      // A cost that reads as zero and a negative one both count as still needed.
      return _number_or_zero(_member(record, "cost_b")) <= 0;
    case NamedFilter::NeedNote:
      return _is_truthy(_member(record, "needs_note"));
    case NamedFilter::Orphan:
      return _is_truthy(_member(record, "is_excel_orphan"));
  }
  return false;
}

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
      // The bytes are compared only when the value is text, which matches what text_equals does
      // for the JSON form.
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
  // Resolved before any record is looked at, so an unknown name throws even for an empty list.
  NamedFilter filter = _named_filter(name);
  if (filter == NamedFilter::All) return records;
  RecordList kept;
  for (common::Json& record : records) {
    if (_passes_filter(record, filter)) kept.push_back(std::move(record));
  }
  return kept;
}

// The blank is added for empty fields too. A needle containing a blank can match across two
// neighbouring fields: "s1 ak" is found when the period is "S1" and the recipe "AK". An empty
// needle matches every record.
bool _search_match(const common::Json& record, std::string_view needle) {
  std::string text;
  bool first = true;
  for (std::string_view key : {"period_name", "recipe_name", "output_name_d", "note", "cd_label"}) {
    if (!first) text += ' ';
    first = false;
    text += _text_or_empty(_member(record, key));
  }
  return common::to_lower(text).find(needle) != std::string::npos;
}

bool _search_match(const db::RecordRow& row, std::string_view needle) {
  std::string text;
  std::string storage;
  bool first = true;
  for (db::RecordField field : {db::RecordField::PeriodName, db::RecordField::RecipeName, db::RecordField::OutputNameD,
                                db::RecordField::Note, db::RecordField::CdLabel}) {
    if (!first) text += ' ';
    first = false;
    // Every call is given the same storage, so the returned text is appended at once, before the
    // next field can overwrite it.
    text += _stored_text_or_empty(row[field], storage);
  }
  return common::to_lower(text).find(needle) != std::string::npos;
}

std::set<std::int64_t> _parse_furnace_ids(std::string_view text) {
  std::set<std::int64_t> ids;
  std::size_t start = 0;
  // For "7,,12" the pieces are "7", "" and "12". The last one has no comma, so comma becomes the
  // text size 5 and start becomes 6, which ends the loop.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string piece = common::strip(text.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;
    // Skips one sign. A piece that is only a sign leaves no digits and is rejected below.
    std::size_t pos = (piece[0] == '+' || piece[0] == '-') ? 1 : 0;
    bool digits = pos < piece.size();
    while (digits && pos < piece.size()) {
      // next_code_point moves pos forward, so the loop ends at the first character that is not a
      // decimal digit or at the end of the piece.
      digits = common::decimal_digit_value(common::next_code_point(piece, pos)) >= 0;
    }
    if (!digits) throw ApiError(400, "furnace_ids 必须是逗号分隔的整数");
    if (std::optional<std::int64_t> id = common::parse_int_text(piece)) ids.insert(*id);
  }
  return ids;
}

// Takes the time and id of each record once and sorts those keys instead of the JSON objects, so
// comparisons need no member look-ups.
void _sort_records(RecordList& records, bool descending) {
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
    // Times are compared as text, which gives time order as long as the stamps share one layout
    // with the largest unit first.
    int c = a.time.compare(b.time);
    return c != 0 ? c < 0 : a.id < b.id;
  };
  if (descending) {
    // Swapping the arguments, rather than reversing an ascending result, keeps records with equal
    // time and id in input order in this direction too.
    std::stable_sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) { return ascending(b, a); });
  } else {
    std::stable_sort(keys.begin(), keys.end(), ascending);
  }
  RecordList sorted;
  sorted.reserve(records.size());
  // Each index occurs once among the keys, so no record is moved from twice.
  for (const Key& key : keys) sorted.push_back(std::move(records[key.index]));
  records = std::move(sorted);
}

std::pair<std::size_t, std::size_t> _page_bounds(std::size_t total, std::int64_t page, std::int64_t page_size) {
  if (page < 1 || page_size < 1) return {total, total};
  auto skipped_pages = static_cast<std::uint64_t>(page - 1);
  auto size = static_cast<std::uint64_t>(page_size);
  // Dividing before multiplying keeps the product within total. For 45 records and page 3 of 20, 2
  // is not above 45 / 20 = 2, so first is 40 and last is min(45, 60) = 45. With 40 records first
  // equals total and the page is empty.
  if (skipped_pages > total / size) return {total, total};
  auto first = static_cast<std::size_t>(skipped_pages * size);
  if (first >= total) return {total, total};
  std::size_t last = std::min(total, first + static_cast<std::size_t>(page_size));
  return {first, last};
}

}  // namespace server
