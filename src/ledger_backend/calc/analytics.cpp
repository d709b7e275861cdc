/*
 * Builds the analytics report in two stages: JSON records are first read into typed ones whose
 * names are numbered, then the typed records are folded into totals and laid out as report
 * sections. One pass over the input adds each record to its period, its recipe and the special
 * groups. A separate sort yields the time order on which the trend and both heat maps rest. Typed
 * records refer to names by index and to time texts by view, so their ReportRecords, and any JSON
 * records those views point into, must stay alive until the report is built.
 */
#include "ledger_backend/calc/analytics.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "ledger_backend/calc/metrics.h"
#include "ledger_backend/calc/record_fields.h"
#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/values.h"

namespace calc {

using common::Json;
using common::round_to;

namespace {

using detail::TrendInput;

constexpr std::size_t kTrendSegments = 6;
constexpr std::size_t kHeatColumns = 6;
constexpr std::size_t kHeatPeriods = 5;
// Must stay three rows times kHeatColumns, because the scoped grid numbers its cells row *
// kHeatColumns + column. A larger value would make the stretches shorter and leave the latest
// records outside the grid.
constexpr std::size_t kScopedCells = 18;

// The markup has its own count because only records with both a positive value and a positive cost
// enter the average, while the totals take every record of the group.
struct RecipeGroup {
  SummaryTotals totals;
  double markup_sum = 0.0;
  std::int64_t markup_count = 0;
};

// The first 16 bytes of the time text as two big-endian words (zero-padded) decide nearly every
// comparison of ledger time texts without a library call; equal words fall back to the text.
struct TimeKey {
  std::uint64_t head;
  std::uint64_t next;
  // A view, not a copy: the keys must not outlive the records they were made from.
  std::string_view text;
  std::int64_t id;
  // Position in the input. It is the last tie-breaker and is unique, which makes the order total.
  std::uint32_t index;
};

// Packs eight bytes with the first one highest, so comparing words as numbers equals comparing the
// texts byte by byte. The text "12" gives 0x3132000000000000. The cast to unsigned char keeps
// UTF-8 bytes above 0x7f from turning negative and spoiling the word.
std::uint64_t big_endian_word(std::string_view text, std::size_t from) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    const std::size_t at = from + i;
    const auto byte = at < text.size() ? static_cast<unsigned char>(text[at]) : 0u;
    word = (word << 8) | byte;
  }
  return word;
}

// For "2024-01-02 10:00:00" the words hold "2024-01-" and "02 10:00", so only times within the
// same minute need the text comparison. Empty times give zero words and sort first.
bool time_order_less(const TimeKey& a, const TimeKey& b) {
  if (a.head != b.head) return a.head < b.head;
  if (a.next != b.next) return a.next < b.next;
  // Equal words leave the texts equal only when both are 16 bytes or shorter and equally long.
  const bool words_decide = a.text.size() == b.text.size() && a.text.size() <= 16;
  if (!words_decide) {
    // string_view compares chars as unsigned bytes, so this agrees with the order of the words.
    if (const int c = a.text.compare(b.text); c != 0) return c < 0;
  }
  if (a.id != b.id) return a.id < b.id;
  return a.index < b.index;
}

// Turns an id of any JSON kind into a sort number. An absent, null or unreadable id counts as 0,
// so such records tie here and fall back to input order.
std::int64_t id_number(const Json* value) {
  if (value == nullptr) return 0;
  switch (value->type()) {
    case Json::value_t::number_integer:
      return value->get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto u = value->get<std::uint64_t>();
      // Saturates, since a plain cast would wrap to a negative number and sort the largest ids
      // first.
      return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? std::numeric_limits<std::int64_t>::max()
                 : static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float:
      return common::truncate_to_int64_below_9_2e18(value->get<double>()).value_or(0);
    case Json::value_t::boolean:
      return value->get<bool>() ? 1 : 0;
    case Json::value_t::string:
      return common::parse_int_text(value->get_ref<const std::string&>()).value_or(0);
    default:
      return 0;
  }
}

// Takes unrounded sums and rounds only what it writes, so the ratio and the caller's running
// profit do not gather rounding errors.
Json trend_segment(std::size_t number, std::size_t count, std::size_t cum_count, double profit,
                   double cum_profit, double cost) {
  Json seg = Json::object();
  detail::append_member(seg, "label", "阶段 " + std::to_string(number));
  detail::append_member(seg, "count", static_cast<std::int64_t>(count));
  detail::append_member(seg, "cum_count", static_cast<std::int64_t>(cum_count));
  detail::append_member(seg, "profit", round_to(profit, 2));
  detail::append_member(seg, "cum_profit", round_to(cum_profit, 2));
  // An empty stretch has no cost sum at all and shows a plain 0.
  detail::append_member(seg, "cost", count == 0 ? Json(0) : Json(round_to(cost, 2)));
  // A cost of zero or less gives 0.0 instead of a division. A profit of 50 on a cost of 200 gives
  // 0.25.
  detail::append_member(seg, "roi", cost > 0 ? round_to(profit / cost, 4) : 0.0);
  return seg;
}

// Drops every "第" from the period name, so "第12期" becomes "12期". The search is by bytes, which is
// sound because a whole UTF-8 character cannot match in the middle of another.
std::string heat_label(const Json& period_name) {
  if (!period_name.is_string()) throw common::LedgerError("period name is not text");
  static constexpr std::string_view kOrdinal = "第";
  std::string label;
  std::string_view rest = period_name.get_ref<const std::string&>();
  for (std::size_t at; (at = rest.find(kOrdinal)) != std::string_view::npos;) {
    label.append(rest.substr(0, at));
    rest.remove_prefix(at + kOrdinal.size());
  }
  label.append(rest);
  return label;
}

Json recipe_row(const Json& name, const SummaryFigures& s, double avg_markup_cb) {
  Json row = Json::object();
  detail::append_member(row, "recipe_name", name);
  detail::append_member(row, "count", s.total_count);
  detail::append_member(row, "settled_count", s.settled_count);
  detail::append_member(row, "pending_count", s.pending_count);
  detail::append_member(row, "hit_count", s.hit_count);
  detail::append_member(row, "boom_count", s.boom_count);
  detail::append_member(row, "win_rate", s.win_rate);
  detail::append_member(row, "total_cost_b", s.total_cost_b);
  detail::append_member(row, "avg_markup_cb", avg_markup_cb);
  detail::append_member(row, "total_fee_g", s.total_fee_g);
  detail::append_member(row, "realized_profit", s.realized_profit);
  detail::append_member(row, "unrealized_est_profit", s.unrealized_est_profit);
  detail::append_member(row, "true_total_profit", s.true_total_profit);
  detail::append_member(row, "true_roi", s.true_roi);
  detail::append_member(row, "excel_raw_profit", s.excel_raw_profit);
  return row;
}

// The report's groups (periods or recipe names), numbered in order of first appearance.
class GroupOrder {
 public:
  // The table is sized once and does not grow, so every name must be numbered before a GroupOrder
  // is made.
  explicit GroupOrder(std::size_t name_count) : group_of_name_(name_count, ReportRecords::kNone) {}
  // The group of name index `name`; a new group when the name first appears.
  std::uint32_t group(std::uint32_t name) {
    // Requires a real name index: kNone would reach outside the table. Only find accepts kNone.
    std::uint32_t& g = group_of_name_[name];
    if (g == ReportRecords::kNone) {
      g = static_cast<std::uint32_t>(names_.size());
      names_.push_back(name);
    }
    return g;
  }
  // Gives kNone both for a name that was never numbered and for one that is numbered but heads no
  // group here, such as a recipe name looked up among the periods.
  std::uint32_t find(std::uint32_t name) const {
    return name == ReportRecords::kNone ? ReportRecords::kNone : group_of_name_[name];
  }
  std::size_t size() const { return names_.size(); }
  std::uint32_t name_of(std::uint32_t group) const { return names_[group]; }

 private:
  // By name index: the group number, or kNone until the name is first seen.
  std::vector<std::uint32_t> group_of_name_;
  // The inverse: by group number, the name index that opened the group.
  std::vector<std::uint32_t> names_;
};

}  // namespace

// Texts and other values use separate maps but draw indexes from the same names_ list. A null is
// keyed by its JSON text in by_other_, so it stays apart from the text "null".
std::uint32_t ReportRecords::name_index(const Json& value) {
  if (value.is_string()) return text_name_index(value.get_ref<const std::string&>());
  // The index offered is the current size of names_, and the value is appended only when the key
  // is new, so an index always equals the value's position.
  auto [it, added] = by_other_.try_emplace(common::dump_json(value), static_cast<std::uint32_t>(names_.size()));
  if (added) names_.push_back(value);
  return it->second;
}

std::uint32_t ReportRecords::text_name_index(std::string_view text) {
  // last_ is set only in this method, so it refers to a text and get_ref cannot meet another kind.
  if (last_ != kNone && names_[last_].get_ref<const std::string&>() == text) return last_;
  auto it = by_text_.find(text);
  if (it == by_text_.end()) {
    // The name is stored before it is mapped because the map key must view the stored copy; the
    // caller's text may be gone after the call.
    names_.push_back(Json(std::string(text)));
    it = by_text_.emplace(names_.back().get_ref<const std::string&>(), static_cast<std::uint32_t>(names_.size() - 1))
             .first;
  }
  last_ = it->second;
  return last_;
}

std::uint32_t ReportRecords::find_text(std::string_view text) const {
  auto it = by_text_.find(text);
  return it == by_text_.end() ? kNone : it->second;
}

// Packs texts of up to 16384 bytes into shared blocks of 65536 bytes. The views returned stay
// valid because a deque does not move its strings when it grows at either end, and a block is
// never appended to beyond its capacity.
std::string_view ReportRecords::keep_text(std::string_view text) {
  constexpr std::size_t kBlock = 1 << 16;
  if (text.empty()) return {};
  if (text.size() > kBlock / 4) {
    // A long text gets a block of its own, in front, so that the current block stays last.
    text_blocks_.emplace_front(text);
    return text_blocks_.front();
  }
  // The last block may be a long text's own when no shared block exists yet; the same test of its
  // spare room then decides whether it can take more.
  if (text_blocks_.empty() || text_blocks_.back().capacity() - text_blocks_.back().size() < text.size()) {
    text_blocks_.emplace_back();
    text_blocks_.back().reserve(kBlock);
  }
  std::string& block = text_blocks_.back();
  const std::size_t at = block.size();
  block.append(text);  // within the reserved capacity: the block's bytes never move
  return {block.data() + at, text.size()};
}

Json build_analytics(const std::vector<Json>& records, const std::vector<std::string>& period_order,
                     std::optional<CollectionRanking> collection_ranking) {
  // Static so that the choice between it and the stored recipe name can be made by reference.
  static const Json kUnnamed = "未命名";
  // The order must match the list of names given to the locator below, since both the values found
  // and the names in error messages are looked up by these numbers.
  enum {
    kPeriod,
    kRecipe,
    kValueC,
    kCostB,
    kMarkup,
    kMode,
    kSelfRatio,
    kOccurredAt,
    kCreatedAt,
    kId,
    kFieldCount
  };
  FieldLocator locator({"period_name", "recipe_name", "value_c", "cost_b", "markup_cb", "mode",
                        "self_ratio", "occurred_at", "created_at", "id"});
  SummaryFieldReader summary_reader;

  ReportRecords typed;
  typed.records.reserve(records.size());
  const std::size_t n = records.size();
  for (std::size_t i = 0; i < n; ++i) {
    // The object is prefetched eight records ahead and its members four ahead, when the object
    // itself should have arrived. This affects speed only, not the result.
    if (i + 8 < n) prefetch_object(records[i + 8]);
    if (i + 4 < n) {
      summary_reader.prefetch(records[i + 4]);
      locator.prefetch_members(records[i + 4]);
    }
    const Json& record = records[i];
    ReportRecord r;
    r.summary = summary_reader.read(record);
    const Json* f[kFieldCount];
    locator.locate(record, f);
    // Fails only when the key is absent; a key holding null passes and is left to the conversion
    // that follows.
    auto required = [&](int k) -> const Json& {
      if (f[k] == nullptr) detail::throw_missing_key(locator.name(static_cast<std::size_t>(k)));
      return *f[k];
    };
    r.period = typed.name_index(required(kPeriod));
    const Json& recipe_value = required(kRecipe);
    // Records without a true recipe name share one group with records whose recipe is literally
    // "未命名".
    r.recipe = typed.name_index(detail::truthy(recipe_value) ? recipe_value : kUnnamed);
    r.value_c = _to_float(required(kValueC));
    r.cost_b = _to_float(required(kCostB));
    r.markup_cb = _to_float(required(kMarkup));
    const Json& mode = required(kMode);
    const bool sell = mode.is_string() && mode.get_ref<const std::string&>() == "sell";
    // self_ratio is read only for a "sell" record, so its absence is an error there and goes
    // unnoticed for every other mode.
    r.self_or_co = !sell || _to_float(required(kSelfRatio)) > 0;
    for (const Json* t : {f[kOccurredAt], f[kCreatedAt]}) {
      if (t == nullptr || !detail::truthy(*t)) continue;
      // A text is viewed in place, in the caller's records, which outlive typed. The text form of
      // any other kind is a temporary and has to be copied to be viewed later.
      r.time = t->is_string() ? std::string_view(t->get_ref<const std::string&>())
                              : typed.keep_text(common::text_form(*t));
      break;
    }
    r.id = id_number(f[kId]);
    typed.records.push_back(r);
  }
  return build_typed_analytics(typed, period_order, std::move(collection_ranking));
}

Json build_typed_analytics(const ReportRecords& input, const std::vector<std::string>& period_order,
                           std::optional<CollectionRanking> collection_ranking) {
  const std::vector<ReportRecord>& records = input.records;
  const std::size_t n = records.size();
  // Record positions and group numbers are stored in 32 bits, and the highest value is reserved
  // for kNone.
  if (n >= std::numeric_limits<std::uint32_t>::max()) {
    throw common::LedgerError("too many records for one report");
  }

  // One pass: every record is folded into its period, its recipe and the special groups; sums
  // stay in input order inside each group.
  GroupOrder periods(input.name_count());
  // Periods and recipes share one index space, so both tables cover all names.
  GroupOrder recipes(input.name_count());
  std::vector<SummaryTotals> period_totals;
  std::vector<RecipeGroup> recipe_groups;
  SummaryTotals self_or_co;
  SummaryTotals non_standard;
  std::vector<TrendInput> trend(n);
  std::vector<std::uint32_t> period_of(n);
  std::vector<TimeKey> time_keys(n);

  for (std::size_t i = 0; i < n; ++i) {
    const ReportRecord& r = records[i];
    const SummaryFields& sf = r.summary;
    const std::uint32_t p = periods.group(r.period);
    // New groups are numbered consecutively, so a number equal to the size means a group just
    // opened. Adding the totals at that moment keeps both lists aligned.
    if (p == period_totals.size()) period_totals.emplace_back();
    period_totals[p].add(sf);
    period_of[i] = p;

    const std::uint32_t g = recipes.group(r.recipe);
    if (g == recipe_groups.size()) recipe_groups.emplace_back();
    RecipeGroup& group = recipe_groups[g];
    group.totals.add(sf);
    // Counting the other records would pull the average down: markups of 10 and 20 plus a record
    // without a cost average 15, not 10.
    if (r.value_c > 0 && r.cost_b > 0) {
      group.markup_sum += r.markup_cb;
      ++group.markup_count;
    }

    // The two special groups are independent, so a record may be added to both, to one or to
    // neither.
    if (r.self_or_co) self_or_co.add(sf);
    if (sf.non_standard_fee) non_standard.add(sf);

    // trend and period_of stay in input order; the sections below reach them through the positions
    // in ordered.
    trend[i] = TrendInput{sf.true_profit(), sf.cost_b, sf.outcome == Outcome::Hit};
    time_keys[i] = TimeKey{big_endian_word(r.time, 0), big_endian_word(r.time, 8), r.time, r.id,
                           static_cast<std::uint32_t>(i)};
  }

  // Time order: by time text (code point order, which byte order of UTF-8 is), then id, ties in
  // input order.
  std::sort(time_keys.begin(), time_keys.end(), time_order_less);
  std::vector<std::uint32_t> ordered(n);
  for (std::size_t i = 0; i < n; ++i) ordered[i] = time_keys[i].index;
  time_keys = {};

  // Period series: the caller's order first, then periods it does not list.
  std::vector<std::uint32_t> series_groups;
  std::vector<char> listed(periods.size(), 0);
  for (const std::string& name : period_order) {
    // A listed name that no record uses as its period is skipped. A name listed twice gets its row
    // twice, which the heat map code below allows for.
    const std::uint32_t p = periods.find(input.find_text(name));
    if (p == ReportRecords::kNone) continue;
    listed[p] = 1;
    series_groups.push_back(p);
  }
  // Periods whose name is not text can only arrive here, because the caller's order holds texts
  // alone.
  for (std::uint32_t p = 0; p < periods.size(); ++p) {
    if (!listed[p]) series_groups.push_back(p);
  }
  Json period_series = Json::array();
  for (std::uint32_t p : series_groups) {
    Json summary = period_totals[p].finish().to_json();
    detail::append_member(summary, "period_name", input.name(periods.name_of(p)));
    period_series.push_back(std::move(summary));
  }

  // Recipe ranking: most profitable first, then the larger group; ties keep first appearance.
  std::vector<SummaryFigures> recipe_figures;
  recipe_figures.reserve(recipe_groups.size());
  // Finished once before sorting, since the comparator needs the figures on every comparison and
  // the rows use them again.
  for (const RecipeGroup& group : recipe_groups) recipe_figures.push_back(group.totals.finish());
  std::vector<std::uint32_t> recipe_order(recipe_groups.size());
  for (std::uint32_t g = 0; g < recipe_order.size(); ++g) recipe_order[g] = g;
  // Sorts group numbers, not the groups. Groups with profit and count 120/2, 120/5 and 300/1 come
  // out as 300/1, 120/5, 120/2.
  std::stable_sort(recipe_order.begin(), recipe_order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const SummaryFigures& x = recipe_figures[a];
    const SummaryFigures& y = recipe_figures[b];
    if (x.true_total_profit != y.true_total_profit)
      return x.true_total_profit > y.true_total_profit;
    return x.total_count > y.total_count;
  });
  Json recipe_ranking = Json::array();
  for (std::uint32_t g : recipe_order) {
    const RecipeGroup& group = recipe_groups[g];
    const double avg_markup =
        group.markup_count > 0
            ? round_to(group.markup_sum / static_cast<double>(group.markup_count), 2)
            : 0.0;
    recipe_ranking.push_back(recipe_row(input.name(recipes.name_of(g)), recipe_figures[g], avg_markup));
  }

  // Trend: up to six equal stretches of the time order; the running profit adds the unrounded
  // segment profits so that its last value meets the summary's true total profit.
  Json segment_trend = Json::array();
  const std::size_t seg_count = std::min(kTrendSegments, n);
  if (seg_count > 0) {
    // Rounded up so that the stretches cover all records; the later ones may be short or empty.
    // With 13 records the chunk is 3 and the six stretches hold 3, 3, 3, 3, 1 and 0.
    const std::size_t chunk = (n + seg_count - 1) / seg_count;
    std::size_t cum_count = 0;
    double cum_profit = 0.0;
    for (std::size_t s = 0; s < seg_count; ++s) {
      // Clamped because a late stretch can start past the end: with 13 records the sixth would
      // start at 15. It is still written, with a count of 0.
      const std::size_t begin = std::min(s * chunk, n);
      const std::size_t end = std::min((s + 1) * chunk, n);
      double profit = 0.0;
      double cost = 0.0;
      for (std::size_t j = begin; j < end; ++j) {
        profit += trend[ordered[j]].profit;
        cost += trend[ordered[j]].cost;
      }
      cum_count += end - begin;
      cum_profit += profit;
      segment_trend.push_back(
          trend_segment(s + 1, end - begin, cum_count, profit, cum_profit, cost));
    }
  }

  // Heat rows of the last five listed periods, the latest first; each period's records in time
  // order are the time order restricted to that period.
  const std::size_t heat_from =
      series_groups.size() > kHeatPeriods ? series_groups.size() - kHeatPeriods : 0;
  // Walks the series backwards and stops before the first heat_from groups. With seven groups
  // heat_from is 2, and the rows are groups 6, 5, 4, 3, 2 of the series.
  std::vector<std::uint32_t> heat_groups(
      series_groups.rbegin(), series_groups.rend() - static_cast<std::ptrdiff_t>(heat_from));
  std::vector<std::int32_t> heat_slot(periods.size(), -1);
  std::vector<std::vector<std::uint32_t>> heat_records;
  for (std::uint32_t p : heat_groups) {
    // A period listed twice shares one slot, so its records are collected once and both rows show
    // the same cells.
    if (heat_slot[p] < 0) {
      heat_slot[p] = static_cast<std::int32_t>(heat_records.size());
      heat_records.emplace_back();
    }
  }
  if (!heat_records.empty()) {
    for (std::uint32_t i : ordered) {
      if (heat_slot[period_of[i]] >= 0)
        heat_records[static_cast<std::size_t>(heat_slot[period_of[i]])].push_back(i);
    }
  }
  Json heatmap_by_period = Json::array();
  for (std::uint32_t p : heat_groups) {
    Json row = Json::object();
    const Json& period_name = input.name(periods.name_of(p));
    // A period name that is not text throws here and ends the whole report, but only when the
    // period is among these last rows.
    detail::append_member(row, "label", heat_label(period_name));
    detail::append_member(row, "period_name", period_name);
    detail::append_member(
        row, "cells",
        detail::heat_cells_of(trend, heat_records[static_cast<std::size_t>(heat_slot[p])],
                              kHeatColumns));
    heatmap_by_period.push_back(std::move(row));
  }

  // The scoped grid: 18 equal stretches of the time order in three rows of six.
  const std::size_t scoped_chunk = std::max<std::size_t>(1, (n + kScopedCells - 1) / kScopedCells);
  Json heatmap_scoped = Json::array();
  // These rows run from the earliest to the latest, the reverse of the per-period rows above.
  const char* const row_labels[] = {"前期", "中期", "近期"};
  for (std::size_t r = 0; r < 3; ++r) {
    Json cells = Json::array();
    for (std::size_t c = 0; c < kHeatColumns; ++c) {
      const std::size_t cell = r * kHeatColumns + c;
      const std::size_t begin = std::min(cell * scoped_chunk, n);
      const std::size_t end = std::min((cell + 1) * scoped_chunk, n);
      cells.push_back(detail::heat_cell_of(trend, ordered, begin, end));
    }
    Json row = Json::object();
    detail::append_member(row, "label", row_labels[r]);
    detail::append_member(row, "cells", std::move(cells));
    heatmap_scoped.push_back(std::move(row));
  }

  Json recipe_ranking_v2 = Json::array();
  Json recipe_v2_meta = Json::object();
  if (collection_ranking) {
    // Moved out of the by-value parameter, so collection_ranking must not be read after this.
    recipe_ranking_v2 = std::move(collection_ranking->ranking);
    recipe_v2_meta = std::move(collection_ranking->meta);
  } else {
    const auto total = static_cast<std::int64_t>(n);
    detail::append_member(recipe_v2_meta, "total_count", total);
    detail::append_member(recipe_v2_meta, "classified_count", 0);
    detail::append_member(recipe_v2_meta, "unmaterialized_count", total);
    detail::append_member(recipe_v2_meta, "mixed_count", 0);
    detail::append_member(recipe_v2_meta, "recipe_count", 0);
  }

  Json report = Json::object();
  detail::append_member(report, "period_series", std::move(period_series));
  detail::append_member(report, "recipe_ranking", std::move(recipe_ranking));
  detail::append_member(report, "recipe_ranking_v2", std::move(recipe_ranking_v2));
  detail::append_member(report, "recipe_v2_meta", std::move(recipe_v2_meta));
  detail::append_member(report, "self_or_co_summary", self_or_co.finish().to_json());
  detail::append_member(report, "non_standard_fee_summary", non_standard.finish().to_json());
  detail::append_member(report, "segment_trend", std::move(segment_trend));
  detail::append_member(report, "heatmap_by_period", std::move(heatmap_by_period));
  detail::append_member(report, "heatmap_scoped", std::move(heatmap_scoped));
  return report;
}

}  // namespace calc
