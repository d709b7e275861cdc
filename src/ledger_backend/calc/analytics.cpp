#include "ledger_backend/calc/analytics.h"

#include <algorithm>
#include <cmath>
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
constexpr std::size_t kScopedCells = 18;

// Groups records by a name value, remembering the order of first appearance. Names are taken
// exactly as stored; a text name and a non-text value never share a group.
class Grouping {
 public:
  std::uint32_t index_of(const Json& name) {
    if (name.is_string()) {
      const std::string_view text = name.get_ref<const std::string&>();
      if (last_ != kNone && text == last_text_) return last_;  // runs of one name are common
      auto [it, added] = by_text_.try_emplace(text, static_cast<std::uint32_t>(names_.size()));
      if (added) names_.push_back(&name);
      last_ = it->second;
      last_text_ = text;
      return it->second;
    }
    auto [it, added] =
        by_other_.try_emplace(common::dump_json(name), static_cast<std::uint32_t>(names_.size()));
    if (added) names_.push_back(&name);
    return it->second;
  }
  // The group of a text name, or kNone.
  std::uint32_t find(std::string_view text) const {
    auto it = by_text_.find(text);
    return it == by_text_.end() ? kNone : it->second;
  }
  std::size_t size() const { return names_.size(); }
  const Json& name(std::uint32_t group) const { return *names_[group]; }

  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

 private:
  std::unordered_map<std::string_view, std::uint32_t> by_text_;
  std::unordered_map<std::string, std::uint32_t> by_other_;
  std::vector<const Json*> names_;  // point into the records (or at kUnnamed), alive for the call
  std::uint32_t last_ = kNone;
  std::string_view last_text_;
};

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
  std::string_view text;
  std::int64_t id;
  std::uint32_t index;
};

std::uint64_t big_endian_word(std::string_view text, std::size_t from) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    const std::size_t at = from + i;
    const auto byte = at < text.size() ? static_cast<unsigned char>(text[at]) : 0u;
    word = (word << 8) | byte;
  }
  return word;
}

bool time_order_less(const TimeKey& a, const TimeKey& b) {
  if (a.head != b.head) return a.head < b.head;
  if (a.next != b.next) return a.next < b.next;
  // Equal words leave the texts equal only when both are 16 bytes or shorter and equally long.
  const bool words_decide = a.text.size() == b.text.size() && a.text.size() <= 16;
  if (!words_decide) {
    if (const int c = a.text.compare(b.text); c != 0) return c < 0;
  }
  if (a.id != b.id) return a.id < b.id;
  return a.index < b.index;
}

std::int64_t id_number(const Json* value) {
  if (value == nullptr) return 0;
  switch (value->type()) {
    case Json::value_t::number_integer:
      return value->get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto u = value->get<std::uint64_t>();
      return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? std::numeric_limits<std::int64_t>::max()
                 : static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float: {
      const double d = value->get<double>();
      if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return 0;
      return static_cast<std::int64_t>(d);
    }
    case Json::value_t::boolean:
      return value->get<bool>() ? 1 : 0;
    case Json::value_t::string:
      return common::parse_int_text(value->get_ref<const std::string&>()).value_or(0);
    default:
      return 0;
  }
}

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
  detail::append_member(seg, "roi", cost > 0 ? round_to(profit / cost, 4) : 0.0);
  return seg;
}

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

}  // namespace

Json build_analytics(const std::vector<Json>& records, const std::vector<std::string>& period_order,
                     std::optional<CollectionRanking> collection_ranking) {
  static const Json kUnnamed = "未命名";
  const std::size_t n = records.size();
  if (n >= std::numeric_limits<std::uint32_t>::max()) {
    throw common::LedgerError("too many records for one report");
  }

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

  // One pass: every record is read once and folded into its period, its recipe and the special
  // groups; sums stay in input order inside each group.
  Grouping periods;
  Grouping recipes;
  std::vector<SummaryTotals> period_totals;
  std::vector<RecipeGroup> recipe_groups;
  SummaryTotals self_or_co;
  SummaryTotals non_standard;
  std::vector<TrendInput> trend(n);
  std::vector<std::uint32_t> period_of(n);
  std::vector<TimeKey> time_keys(n);
  std::deque<std::string> owned_texts;  // time texts of non-text values

  for (std::size_t i = 0; i < n; ++i) {
    if (i + 8 < n) prefetch_object(records[i + 8]);
    if (i + 4 < n) {
      summary_reader.prefetch(records[i + 4]);
      locator.prefetch_members(records[i + 4]);
    }
    const Json& record = records[i];
    const SummaryFields sf = summary_reader.read(record);
    const Json* f[kFieldCount];
    locator.locate(record, f);
    auto required = [&](int k) -> const Json& {
      if (f[k] == nullptr) detail::throw_missing_key(locator.name(static_cast<std::size_t>(k)));
      return *f[k];
    };

    const std::uint32_t p = periods.index_of(required(kPeriod));
    if (p == period_totals.size()) period_totals.emplace_back();
    period_totals[p].add(sf);
    period_of[i] = p;

    const Json& recipe_value = required(kRecipe);
    const std::uint32_t g =
        recipes.index_of(detail::truthy(recipe_value) ? recipe_value : kUnnamed);
    if (g == recipe_groups.size()) recipe_groups.emplace_back();
    RecipeGroup& group = recipe_groups[g];
    group.totals.add(sf);
    const double value_c = _to_float(required(kValueC));
    const double cost_b = _to_float(required(kCostB));
    const double markup = _to_float(required(kMarkup));
    if (value_c > 0 && cost_b > 0) {
      group.markup_sum += markup;
      ++group.markup_count;
    }

    const Json& mode = required(kMode);
    const bool sell = mode.is_string() && mode.get_ref<const std::string&>() == "sell";
    if (!sell || _to_float(required(kSelfRatio)) > 0) self_or_co.add(sf);
    if (sf.non_standard_fee) non_standard.add(sf);

    trend[i] = TrendInput{sf.true_profit(), sf.cost_b, sf.outcome == Outcome::Hit};

    std::string_view time_text;
    for (const Json* t : {f[kOccurredAt], f[kCreatedAt]}) {
      if (t == nullptr || !detail::truthy(*t)) continue;
      if (t->is_string()) {
        time_text = t->get_ref<const std::string&>();
      } else {
        owned_texts.push_back(common::text_form(*t));
        time_text = owned_texts.back();
      }
      break;
    }
    time_keys[i] = TimeKey{big_endian_word(time_text, 0), big_endian_word(time_text, 8), time_text,
                           id_number(f[kId]), static_cast<std::uint32_t>(i)};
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
    const std::uint32_t p = periods.find(name);
    if (p == Grouping::kNone) continue;
    listed[p] = 1;
    series_groups.push_back(p);
  }
  for (std::uint32_t p = 0; p < periods.size(); ++p) {
    if (!listed[p]) series_groups.push_back(p);
  }
  Json period_series = Json::array();
  for (std::uint32_t p : series_groups) {
    Json summary = period_totals[p].finish().to_json();
    detail::append_member(summary, "period_name", periods.name(p));
    period_series.push_back(std::move(summary));
  }

  // Recipe ranking: most profitable first, then the larger group; ties keep first appearance.
  std::vector<SummaryFigures> recipe_figures;
  recipe_figures.reserve(recipe_groups.size());
  for (const RecipeGroup& group : recipe_groups) recipe_figures.push_back(group.totals.finish());
  std::vector<std::uint32_t> recipe_order(recipe_groups.size());
  for (std::uint32_t g = 0; g < recipe_order.size(); ++g) recipe_order[g] = g;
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
    recipe_ranking.push_back(recipe_row(recipes.name(g), recipe_figures[g], avg_markup));
  }

  // Trend: up to six equal stretches of the time order; the running profit adds the unrounded
  // segment profits so that its last value meets the summary's true total profit.
  Json segment_trend = Json::array();
  const std::size_t seg_count = std::min(kTrendSegments, n);
  if (seg_count > 0) {
    const std::size_t chunk = (n + seg_count - 1) / seg_count;
    std::size_t cum_count = 0;
    double cum_profit = 0.0;
    for (std::size_t s = 0; s < seg_count; ++s) {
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
  std::vector<std::uint32_t> heat_groups(
      series_groups.rbegin(), series_groups.rend() - static_cast<std::ptrdiff_t>(heat_from));
  std::vector<std::int32_t> heat_slot(periods.size(), -1);
  std::vector<std::vector<std::uint32_t>> heat_records;
  for (std::uint32_t p : heat_groups) {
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
    detail::append_member(row, "label", heat_label(periods.name(p)));
    detail::append_member(row, "period_name", periods.name(p));
    detail::append_member(
        row, "cells",
        detail::heat_cells_of(trend, heat_records[static_cast<std::size_t>(heat_slot[p])],
                              kHeatColumns));
    heatmap_by_period.push_back(std::move(row));
  }

  // The scoped grid: 18 equal stretches of the time order in three rows of six.
  const std::size_t scoped_chunk = std::max<std::size_t>(1, (n + kScopedCells - 1) / kScopedCells);
  Json heatmap_scoped = Json::array();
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
