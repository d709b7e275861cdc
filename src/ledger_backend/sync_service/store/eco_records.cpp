/*
 * Turns one furnace pulled from ECO into a row of furnace_records, found again by its
 * eco_furnace_id. _upsert_furnace_record_from_eco drops furnaces that should have no record, has
 * derive clean the values once, and then takes one of three paths: create a row, fill gaps in a
 * workbook row, or refresh a row from the platform. Both refreshes collect their columns in a
 * RecordUpdate and respect the user's locked fields to different degrees. The small judging
 * functions for state, output, note and sale status are shared by these paths.
 */
#include "ledger_backend/sync_service/store/eco_records.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ledger_backend/common/time_text.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/db/settings.h"
#include "ledger_backend/sync_service/store/constants.h"
#include "ledger_backend/sync_service/store/helpers.h"

namespace sync_service {

using common::Json;
using eco_furnace::EcoFurnaceRow;

namespace {

// Compares whole texts and respects case; callers strip the text first.
bool is_one_of(std::string_view text, std::initializer_list<std::string_view> options) {
  for (std::string_view option : options) {
    if (text == option) return true;
  }
  return false;
}

// What one furnace gives its record.
struct EcoRecordValues {
  std::string furnace_id;
  double fee_rate = 0.0;
  double value_c = 0.0;
  std::string output_name_d;
  std::string output_hash_name;
  std::string output_wear;
  double output_value_e = 0.0;
  std::string asset_id;
  std::string formula_id;
  std::string auto_note;
  std::string replace_time;
};

// Strips the texts, so a blank one counts as empty in every later check.
EcoRecordValues derive(const EcoFurnaceRow& eco) {
  EcoRecordValues v;
  v.furnace_id = common::strip(eco.furnace_id);
  // A free opening overrides whatever rate the platform sent along. The note further down is made
  // from this effective rate, so it has to be set first.
  v.fee_rate = eco.is_free_open_fee ? 0.0 : eco.furnace_open_rate;
  v.value_c = eco.all_mat_price;
  v.output_hash_name = common::strip(eco.output.output_hash_name);
  v.output_name_d = common::strip(eco.output.output_name);
  // The display name stays empty only when the hash name is empty as well.
  if (v.output_name_d.empty()) v.output_name_d = v.output_hash_name;
  v.output_wear = common::strip(eco.output.output_wear);
  v.output_value_e = eco.output.output_ref_price;
  // Exactly 0.0 is taken as no reference price: a reference of 0 with a bidding price of 12.5
  // gives 12.5.
  if (v.output_value_e == 0.0) v.output_value_e = eco.output.output_bidding_price;
  v.asset_id = common::strip(eco.output.result_asset_id);
  v.formula_id = common::strip(eco.formula_id);
  v.auto_note = _auto_note_for_eco(eco, v.fee_rate);
  v.replace_time = common::strip(eco.replace_time);
  return v;
}

// The column assignments of one refresh, in the order they were decided. Column names come only
// from this file's literals.
class RecordUpdate {
 public:
  // Only a view of the column name is kept, so the name must outlive the update; string literals
  // do.
  void set(std::string_view column, Json value) { changes_.emplace_back(column, std::move(value)); }

  // Needs at least one change, because an empty SET list is not valid SQL; both refreshes always
  // set updated_at. Two changes to a and b give "SET a = ?, b = ? WHERE id = ?" with three
  // parameters.
  void run(db::LedgerConnection& conn, const Json& id) const {
    std::string sql = "UPDATE furnace_records SET ";
    db::Params params;
    params.reserve(changes_.size() + 1);
    for (std::size_t i = 0; i < changes_.size(); ++i) {
      if (i > 0) sql += ", ";
      sql += changes_[i].first;
      sql += " = ?";
      params.push_back(changes_[i].second);
    }
    sql += " WHERE id = ?";
    // Bound last to match the final placeholder.
    params.push_back(id.is_number_integer() ? id : Json(static_cast<std::int64_t>(_to_float(id, 0.0))));
    conn.execute(sql, params);
  }

 private:
  std::vector<std::pair<std::string_view, Json>> changes_;
};

std::unordered_set<std::string> locked_set(const db::Row& record) {
  std::vector<std::string> names = _parse_locked(record["user_locked_fields"]);
  return {names.begin(), names.end()};
}

// The stored value when it is not empty, else the furnace's.
std::string kept_or(const db::Row& record, std::string_view column, const std::string& furnace_value) {
  std::string stored = _text(record[column]);
  return stored.empty() ? furnace_value : stored;
}

// The workbook leads here: amounts, names, note and sale status are not touched. The four
// identifying columns are only filled where they are empty, so the lock list is consulted just for
// occurred_at.
void refresh_workbook_record(db::LedgerConnection& conn, const db::Row& record, const EcoRecordValues& v,
                             std::string_view now) {
  const auto locked = locked_set(record);
  RecordUpdate update;
  // A stored "F1" stays when the furnace says "F2"; an empty column becomes "F2".
  update.set("eco_formula_id", kept_or(record, "eco_formula_id", v.formula_id));
  update.set("result_asset_id", kept_or(record, "result_asset_id", v.asset_id));
  update.set("output_wear", kept_or(record, "output_wear", v.output_wear));
  update.set("output_hash_name", kept_or(record, "output_hash_name", v.output_hash_name));
  update.set("updated_at", std::string(now));
  // Set only from a time the platform gave. Falling back to the current time here would move the
  // record's date with each sync.
  if (!v.replace_time.empty() && !locked.contains("occurred_at")) update.set("occurred_at", v.replace_time);
  update.run(conn, record["id"]);
}

// The platform leads here, apart from locked fields. Values go through put when a lock protects
// them, and straight to update.set when they are written regardless or have a condition of their
// own.
void refresh_eco_record(db::LedgerConnection& conn, const db::Row& record, const EcoFurnaceRow& eco,
                        const EcoRecordValues& v, std::string_view now) {
  const auto locked = locked_set(record);
  RecordUpdate update;
  auto put = [&](std::string_view column, Json value) {
    if (!locked.contains(std::string(column))) update.set(column, std::move(value));
  };
  put("value_c", v.value_c);
  put("output_name_d", v.output_name_d);
  put("output_value_e", v.output_value_e);
  put("fee_rate", v.fee_rate);
  put("fee_mode", "rate");
  put("eco_formula_id", v.formula_id);
  put("result_asset_id", v.asset_id);
  // What the platform says the output is, locked or not: a furnace that lost its output loses them.
  update.set("output_wear", v.output_wear);
  update.set("output_hash_name", v.output_hash_name);
  if (!v.replace_time.empty() && !locked.contains("occurred_at")) update.set("occurred_at", v.replace_time);
  // A lock on the sold amount also freezes the status, because the status is derived from that
  // amount.
  if (!locked.contains("output_sold_f") && !locked.contains("sale_status")) {
    update.set("sale_status", _derive_sale_status(eco, &record["output_sold_f"]));
  }
  if (!locked.contains("note")) {
    const std::string note = _text(record["note"]);
    // Only an empty note or one that begins with the automatic prefix is replaced, so other text
    // survives each sync. "[Eco实际费率 3%]" becomes "[Eco实际费率 2.5%]" when the rate changes, but an
    // empty automatic note does not clear an existing one.
    if (note.empty()) {
      update.set("note", v.auto_note);
    } else if (note.starts_with("[Eco实际费率") && !v.auto_note.empty()) {
      update.set("note", v.auto_note);
    }
  }
  update.set("updated_at", std::string(now));
  update.run(conn, record["id"]);
}

void create_record(db::LedgerConnection& conn, const EcoFurnaceRow& eco, const EcoRecordValues& v,
                   std::string_view period, std::string_view now, const std::string& occurred_at) {
  const std::string sale_status = _derive_sale_status(eco, nullptr);
  // The first non-empty text wins: title, formula id, output hash name, then a fixed name, so a
  // new record is never left without one.
  std::string recipe_name = common::strip(eco.title);
  if (recipe_name.empty()) recipe_name = v.formula_id;
  if (recipe_name.empty()) recipe_name = v.output_hash_name;
  if (recipe_name.empty()) recipe_name = "Eco合炉";
  const std::string period_name = _resolve_period_name(period, occurred_at, now);
  // The period is ensured before the row that names it is inserted.
  db::ensure_period_uncommitted(conn, period_name, std::nullopt);
  // The sixteen parameters follow the order of the placeholders; columns with a literal take none,
  // so adding a column means checking both lists. The source 'eco_sync' sends later pulls of this
  // furnace to refresh_eco_record, and '[]' starts it with no locked fields.
  conn.execute(
      "INSERT INTO furnace_records(period_name, recipe_name, mode, self_ratio, cost_b, value_c, output_name_d, "
      "output_value_e, output_sold_f, fee_rate, fee_mode, furnace_fee_g, extra_adjust, manual_settlement_override, "
      "sale_status, cd_label, note, source, eco_furnace_id, eco_formula_id, result_asset_id, output_wear, "
      "output_hash_name, user_locked_fields, occurred_at, created_at, updated_at) "
      "VALUES (?, ?, 'sell', 0.0, 0.0, ?, ?, ?, NULL, ?, 'rate', 0.0, 0.0, NULL, ?, '', ?, 'eco_sync', ?, ?, ?, ?, ?, "
      "'[]', ?, ?, ?)",
      {period_name, recipe_name, v.value_c, v.output_name_d, v.output_value_e, v.fee_rate, sale_status, v.auto_note,
       v.furnace_id, v.formula_id, v.asset_id, v.output_wear, v.output_hash_name, occurred_at, std::string(now),
       std::string(now)});
}

}  // namespace

bool _eco_skip_record(const EcoFurnaceRow& eco) {
  if (is_one_of(common::strip(eco.furnace_state), {"拼炉失败", "审核失败", "401", "402"})) return true;
  // Only an explicit false excludes the furnace. A null or a value of another type keeps it.
  return eco.is_furnace_user.is_boolean() && !eco.is_furnace_user.get<bool>();
}

// One sign is enough: a price above 0 counts as an output even when the names and the asset id are
// blank.
bool _eco_has_output(const EcoFurnaceRow& eco) {
  const eco_furnace::EcoFurnaceOutput& out = eco.output;
  return !common::strip(out.output_name).empty() || !common::strip(out.output_hash_name).empty() ||
         !common::strip(out.result_asset_id).empty() || out.output_ref_price > 0 || out.output_bidding_price > 0;
}

// A marker may stand anywhere in the state text. The state is lower-cased first, so a marker with
// capital letters would never match.
bool _furnace_is_complete(const EcoFurnaceRow& eco) {
  const std::string state = common::to_lower(common::strip(eco.furnace_state));
  for (std::string_view marker : _FURNACE_DONE_MARKERS) {
    if (state.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::string _auto_note_for_eco(const EcoFurnaceRow& eco, double fee_rate) {
  // Comes first so that the rate of 0 which derive sets for a free furnace is not noted as an
  // actual rate.
  if (eco.is_free_open_fee) return {};
  // The tolerance keeps rounding noise from counting as a different rate. In this negated form a
  // NaN also gives no note.
  if (!(std::fabs(fee_rate - DEFAULT_ECO_FEE_RATE) > 1e-09)) return {};
  char rate[64];
  // %g drops trailing zeros, so 2.50 is written as "2.5" and 3.0 as "3".
  std::snprintf(rate, sizeof rate, "%g", fee_rate);
  return std::string("[Eco实际费率 ") + rate + "%]";
}

// The order of the checks decides. A recorded sale wins over any state, even at a price of 0,
// since only null means unsold. A finished furnace with an output is pending_sale; one without is
// settled, as there is nothing to sell.
std::string _derive_sale_status(const EcoFurnaceRow& eco, const Json* existing_sold) {
  if (existing_sold != nullptr && !existing_sold->is_null()) return "settled";
  if (is_one_of(common::strip(eco.furnace_state), {"拼炉中", "汰换中", "100", "200"})) return "in_progress";
  if (_eco_has_output(eco)) return "pending_sale";
  if (_furnace_is_complete(eco)) return "settled";
  return "in_progress";
}

// Gives the workbook's last modification as local time text, or nothing when no record came from a
// workbook or the file is absent. Without a cutoff, the upsert creates records for finished
// furnaces of any age.
std::optional<std::string> _excel_cutoff_timestamp(db::LedgerConnection& conn, const std::string& workbook_path) {
  auto row = conn.query_one("SELECT COUNT(*) AS c FROM furnace_records WHERE source = 'excel'");
  if (!row || _to_float((*row)["c"], 0.0) <= 0) return std::nullopt;
  if (workbook_path.empty() || !std::filesystem::exists(workbook_path)) return std::nullopt;
  struct stat status {};
  // The file existed a moment ago, so a failure here is raised as an error and not treated as a
  // missing workbook.
  if (::stat(workbook_path.c_str(), &status) != 0) {
    throw std::system_error(errno, std::generic_category(), workbook_path);
  }
  return common::format_local_time(status.st_mtime);
}

void _upsert_furnace_record_from_eco(db::LedgerConnection& conn, const EcoFurnaceRow& eco, std::string_view period,
                                     std::string_view now, const std::optional<std::string>& excel_cutoff) {
  // The id is the key of the lookup below; without one, unrelated furnaces would share a record.
  if (common::strip(eco.furnace_id).empty()) return;
  if (_eco_skip_record(eco)) return;
  const EcoRecordValues v = derive(eco);
  auto record = conn.query_one(
      "SELECT id, source, user_locked_fields, eco_formula_id, result_asset_id, output_wear, output_hash_name, note, "
      "output_sold_f FROM furnace_records WHERE eco_furnace_id = ?",
      {v.furnace_id});
  // The current time stands in only for a new record. Both refreshes look at v.replace_time
  // themselves and leave the stored time alone when it is empty.
  const std::string occurred_at = v.replace_time.empty() ? std::string(now) : v.replace_time;
  if (!record) {
    // A finished furnace completed before the workbook was last saved is one of its rows.
    if (excel_cutoff && !excel_cutoff->empty() && _furnace_is_complete(eco) && !v.replace_time.empty() &&
        v.replace_time < *excel_cutoff) {
      // The two times are compared as text, which gives time order only while both use the same
      // zero-padded layout with the year first. Equal times do not count as earlier, so such a
      // furnace gets a record.
      return;
    }
    create_record(conn, eco, v, period, now, occurred_at);
  } else if ((*record)["source"].is_string() && (*record)["source"].get_ref<const std::string&>() == "excel") {
    refresh_workbook_record(conn, *record, v, now);
  } else {
    refresh_eco_record(conn, *record, eco, v, now);
  }
}

}  // namespace sync_service
