#include "ledger_backend/sync_service/store/excel_link.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <vector>

#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/sync_service/rules/names.h"
#include "ledger_backend/sync_service/rules/time.h"
#include "ledger_backend/sync_service/store/replace_time.h"
#include "ledger_backend/sync_service/store/eco_records.h"
#include "ledger_backend/sync_service/store/helpers.h"

namespace sync_service {

using common::Json;

namespace {

// Every acceptable pair deviates by at most this share of max(value_c, 1) in cost.
constexpr double MAX_COST_ERROR = 0.15;

struct WorkbookRecord {
  Json id;
  double ex_c = 0.0;
  double ex_e = 0.0;
  PreparedSkin skin;
  std::string user_locked_fields;
  std::string eco_formula_id;
  std::string result_asset_id;
  std::string output_wear;
  std::string output_hash_name;
};

struct Candidate {
  std::string furnace_id;
  PreparedSkin skin;
  double eco_c = 0.0;
  double eco_e = 0.0;
  std::string formula_id;
  std::string result_asset_id;
  std::string output_wear;
  std::string output_hash_name;
  std::string rtime;
};

// The date of a clock text "%Y-%m-%d ...", for the ECO year rule.
eco_furnace::EcoLocalDate date_of(std::string_view now) {
  if (auto parsed = _parse_ts(now)) return {parsed->year, parsed->month, parsed->day};
  return eco_furnace::_eco_local_today();
}

std::string own_or(const std::string& own, const std::string& furnace_value) {
  return own.empty() ? furnace_value : own;
}

// The score of a pair, or nullopt when the pair is not acceptable.
std::optional<double> pair_error(const WorkbookRecord& record, double eco_c, double eco_e) {
  const double c_err = std::fabs(record.ex_c - eco_c) / std::max(record.ex_c, 1.0);
  const double e_err = record.ex_e > 0 && eco_e > 0 ? std::fabs(record.ex_e - eco_e) / std::max(record.ex_e, 1.0) : 0.05;
  const bool acceptable = (c_err <= 0.08 && e_err <= 0.12) || (e_err <= 0.025 && c_err <= MAX_COST_ERROR);
  if (!acceptable) return std::nullopt;
  return c_err + 1.5 * e_err;
}

// The workbook records without an ECO identity, newest first, each with what the pairing needs;
// `any` says whether there was any such record at all (a record without a cost or an output name
// is read but never paired).
struct WorkbookRecords {
  bool any = false;
  std::vector<WorkbookRecord> pairable;
};

WorkbookRecords read_workbook_records(db::LedgerConnection& conn) {
  WorkbookRecords out;
  conn.for_each_row(
      "SELECT id, value_c, output_value_e, output_name_d, user_locked_fields, eco_formula_id, result_asset_id, "
      "output_wear, output_hash_name FROM furnace_records WHERE source = 'excel' AND (eco_furnace_id IS NULL OR "
      "eco_furnace_id = '') ORDER BY id DESC",
      {}, [&](const db::Row& row) {
        out.any = true;
        WorkbookRecord record;
        record.ex_c = _to_float(row[1], 0.0);
        const Json& name = row[3];
        const std::string ex_d = common::strip(common::text_form(name));
        // A record without cost or output name is never linked; one whose cost is not a finite
        // number deviates by NaN from every furnace.
        if (!(record.ex_c > 0) || ex_d.empty() || !std::isfinite(record.ex_c)) return true;
        record.id = row[0];
        record.ex_e = _to_float(row[2], 0.0);
        record.skin = prepare_skin(ex_d);
        record.user_locked_fields = row[4].is_string() ? row[4].get<std::string>() : std::string();
        record.eco_formula_id = _text(row[5]);
        record.result_asset_id = _text(row[6]);
        record.output_wear = _text(row[7]);
        record.output_hash_name = _text(row[8]);
        out.pairable.push_back(std::move(record));
        return true;
      });
  return out;
}

// The completed ECO furnaces no record holds yet and that were not completed after the cut-off,
// in stored order.
std::vector<Candidate> read_candidates(db::LedgerConnection& conn, std::string_view now,
                                       const std::optional<std::string>& cutoff) {
  const bool has_cutoff = cutoff && !cutoff->empty();
  std::unordered_set<std::string> taken;
  conn.for_each_row(
      "SELECT eco_furnace_id FROM furnace_records WHERE eco_furnace_id IS NOT NULL AND eco_furnace_id != ''", {},
      [&](const db::Row& row) {
        taken.insert(common::text_form(row[0]));
        return true;
      });

  const eco_furnace::EcoLocalDate today = date_of(now);
  std::vector<Candidate> candidates;
  conn.for_each_row(
      "SELECT furnace_id, raw_json, output_name, output_hash_name, all_mat_price, output_ref_price, formula_id, "
      "result_asset_id, output_wear FROM raw_eco_furnaces WHERE furnace_state = '已完成' ORDER BY rowid",
      {}, [&](const db::Row& row) {
        Candidate candidate;
        candidate.furnace_id = common::text_form(row[0]);
        if (taken.contains(candidate.furnace_id)) return true;
        candidate.rtime = _extract_eco_replace_time(row[1], today);
        if (has_cutoff && !candidate.rtime.empty() && candidate.rtime > *cutoff) return true;
        candidate.skin = prepare_skin(common::text_form(row[2]), common::text_form(row[3]));
        candidate.eco_c = _to_float(row[4], 0.0);
        candidate.eco_e = _to_float(row[5], 0.0);
        candidate.formula_id = _text(row[6]);
        candidate.result_asset_id = _text(row[7]);
        candidate.output_wear = _text(row[8]);
        candidate.output_hash_name = _text(row[3]);
        candidates.push_back(std::move(candidate));
        return true;
      });
  return candidates;
}

// The candidates by material value. A pair is acceptable only within MAX_COST_ERROR of the record's
// cost, and it scores at least its cost deviation, so each record walks outward from its own cost,
// nearest first, and stops once the cost alone is worse than the best score found. The best pair
// is the lowest score, the earlier candidate winning a tie, exactly as a walk over every candidate
// in candidate order finds it.
class CandidatesByCost {
 public:
  explicit CandidatesByCost(const std::vector<Candidate>& candidates)
      : candidates_(candidates), taken_(candidates.size(), 0) {
    by_cost_.reserve(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (candidates[i].eco_c > 0 && std::isfinite(candidates[i].eco_c)) {
        by_cost_.push_back({candidates[i].eco_c, candidates[i].eco_e, i});
      }
    }
    std::stable_sort(by_cost_.begin(), by_cost_.end(),
                     [](const ByCost& a, const ByCost& b) { return a.eco_c < b.eco_c; });
  }

  // The position of the best free candidate for `record`, taken from now on; nullopt for none.
  std::optional<std::size_t> take_best(const WorkbookRecord& record) {
    const double scale = std::max(record.ex_c, 1.0);
    // Slightly wider than the tests themselves, which then decide at the edges.
    const double slack = 1.0 + 1e-9;
    std::size_t best = candidates_.size();
    double best_err = 999.0;
    auto visit = [&](const ByCost& entry) {
      if (taken_[entry.position]) return;
      const std::optional<double> err = pair_error(record, entry.eco_c, entry.eco_e);
      if (!err || *err > best_err || (*err == best_err && entry.position > best)) return;
      if (!_skins_match(record.skin, candidates_[entry.position].skin)) return;
      best = entry.position;
      best_err = *err;
    };
    auto within = [&](double eco_c) {
      const double limit = std::min(MAX_COST_ERROR, best_err) * scale * slack;
      return std::fabs(eco_c - record.ex_c) <= limit;
    };
    const auto mid = std::lower_bound(by_cost_.begin(), by_cost_.end(), record.ex_c,
                                      [](const ByCost& entry, double value) { return entry.eco_c < value; });
    auto up = mid;
    auto down = mid;
    for (;;) {
      const bool can_up = up != by_cost_.end() && within(up->eco_c);
      const bool can_down = down != by_cost_.begin() && within(std::prev(down)->eco_c);
      if (!can_up && !can_down) break;
      if (can_up && (!can_down || up->eco_c - record.ex_c <= record.ex_c - std::prev(down)->eco_c)) {
        visit(*up++);
      } else {
        visit(*--down);
      }
    }
    if (best == candidates_.size()) return std::nullopt;
    taken_[best] = 1;
    return best;
  }

 private:
  struct ByCost {
    double eco_c;
    double eco_e;
    std::size_t position;
  };
  const std::vector<Candidate>& candidates_;
  std::vector<ByCost> by_cost_;
  std::vector<char> taken_;
};

ExcelLink link_of(const WorkbookRecord& record, const Candidate& chosen) {
  const std::vector<std::string> locked = _parse_locked(std::string_view(record.user_locked_fields));
  const bool time_locked = std::find(locked.begin(), locked.end(), "occurred_at") != locked.end();
  ExcelLink link;
  link.record_id = record.id;
  link.furnace_id = chosen.furnace_id;
  link.formula_id = own_or(record.eco_formula_id, chosen.formula_id);
  link.result_asset_id = own_or(record.result_asset_id, chosen.result_asset_id);
  link.output_wear = own_or(record.output_wear, chosen.output_wear);
  link.output_hash_name = own_or(record.output_hash_name, chosen.output_hash_name);
  if (!chosen.rtime.empty() && !time_locked) link.occurred_at = chosen.rtime;
  return link;
}

}  // namespace

std::vector<ExcelLink> _plan_excel_links(db::LedgerConnection& conn, std::string_view now,
                                         const std::optional<std::string>& excel_cutoff,
                                         const std::string& workbook_path) {
  const WorkbookRecords records = read_workbook_records(conn);
  if (!records.any) return {};
  const std::optional<std::string> cutoff = excel_cutoff ? excel_cutoff : _excel_cutoff_timestamp(conn, workbook_path);
  const std::vector<Candidate> candidates = read_candidates(conn, now, cutoff);
  if (candidates.empty()) return {};

  CandidatesByCost by_cost(candidates);
  std::vector<ExcelLink> links;
  for (const WorkbookRecord& record : records.pairable) {
    if (const std::optional<std::size_t> best = by_cost.take_best(record)) {
      links.push_back(link_of(record, candidates[*best]));
    }
  }
  return links;
}

void _apply_excel_links(db::LedgerConnection& conn, const std::vector<ExcelLink>& links, std::string_view now) {
  const std::string updated_at(now);
  std::vector<db::Params> with_time;
  std::vector<db::Params> without_time;
  for (const ExcelLink& link : links) {
    db::Params params = {link.furnace_id,  link.formula_id,        link.result_asset_id,
                         link.output_wear, link.output_hash_name, updated_at};
    if (link.occurred_at) params.push_back(*link.occurred_at);
    params.push_back(link.record_id.is_number_integer()
                         ? link.record_id
                         : Json(static_cast<std::int64_t>(_to_float(link.record_id, 0.0))));
    (link.occurred_at ? with_time : without_time).push_back(std::move(params));
  }
  static constexpr std::string_view SET_IDENTITY =
      "UPDATE furnace_records SET eco_furnace_id = ?, eco_formula_id = ?, result_asset_id = ?, output_wear = ?, "
      "output_hash_name = ?, updated_at = ?";
  if (!with_time.empty()) conn.execute_many(std::string(SET_IDENTITY) + ", occurred_at = ? WHERE id = ?", with_time);
  if (!without_time.empty()) conn.execute_many(std::string(SET_IDENTITY) + " WHERE id = ?", without_time);
}

std::int64_t _link_excel_records_to_eco(const SyncContext& ctx) {
  const std::vector<ExcelLink> links = _plan_excel_links(ctx.db(), ctx.now(), std::nullopt, ctx.workbook_path);
  _apply_excel_links(ctx.db(), links, ctx.now());
  return static_cast<std::int64_t>(links.size());
}

std::int64_t _link_excel_records_to_eco(db::LedgerConnection& conn, std::string_view now,
                                        const std::optional<std::string>& excel_cutoff) {
  const std::vector<ExcelLink> links =
      _plan_excel_links(conn, now, excel_cutoff, production_context(conn).workbook_path);
  _apply_excel_links(conn, links, now);
  return static_cast<std::int64_t>(links.size());
}

}  // namespace sync_service
