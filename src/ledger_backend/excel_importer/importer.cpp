/*
 * Loads the historical workbook into furnace_records in two phases: first everything is read,
 * mapped and checked in memory, then one immediate transaction writes it. import_excel drives
 * both, passing the streamed rows through collect_records to get JSON records and handing these to
 * _insert_records. _IMPORT_LOCK is held from before the first row count until the function
 * returns, and the file's digest is compared before and after the parse. Totals are computed from
 * the ledger after the writing, or without any writing when the import is skipped.
 */
#include "ledger_backend/excel_importer/importer.h"

#include <optional>
#include <set>
#include <string>

#include "ledger_backend/calc/metrics.h"
#include "ledger_backend/calc/summary.h"
#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/log.h"
#include "ledger_backend/common/transaction.h"
#include "ledger_backend/config/integrity.h"
#include "ledger_backend/db/settings.h"
#include "ledger_backend/excel_importer/row_mapping.h"

namespace excel_importer {
namespace {

constexpr common::Logger logger{"ledger_backend.excel_importer"};

// Both ends of a range count, and the gaps between ranges do not: rows 67 and 70 are kept, 68 and
// 69 are dropped.
bool in_any_period(std::int64_t row_num) {
  for (const PeriodRange& range : PERIOD_RANGES) {
    if (row_num >= range.first_row && row_num <= range.last_row) return true;
  }
  return false;
}

// Only the rows inside the period ranges are kept while the worksheet streams by: the sheet may
// hold far more rows than the import ever looks at.
WorksheetRows read_period_rows(const std::filesystem::path& path) {
  WorksheetRows rows;
  const RowFilter wanted = in_any_period;
  _for_each_worksheet_row(
      path, [&](std::int64_t row_num, RowCells&& cells) { rows[row_num] = std::move(cells); }, &wanted);
  return rows;
}

// Columns and placeholders follow the order of FURNACE_RECORD_COLUMNS, the same order in which
// _insert_records fills its parameters; the two must keep walking the same list or values land in
// the wrong columns.
std::string insert_statement() {
  std::string sql = "INSERT INTO furnace_records (";
  std::string marks;
  for (std::size_t i = 0; i < FURNACE_RECORD_COLUMNS.size(); ++i) {
    if (i > 0) {
      sql += ", ";
      marks += ", ";
    }
    sql += FURNACE_RECORD_COLUMNS[i];
    marks += "?";
  }
  return sql + ") VALUES (" + marks + ")";
}

// The totals come in as JSON rather than double so that null can stand for totals that could not
// be computed.
common::Json result_of(std::int64_t imported, bool skipped, const common::Json& excel_raw_total,
                       const common::Json& true_total, const common::Json& integrity_before,
                       const common::Json& integrity_after) {
  common::Json result = common::Json::object();
  result["imported"] = imported;
  result["skipped"] = skipped;
  result["excel_raw_total"] = excel_raw_total;
  result["true_total"] = true_total;
  result["integrity_before"] = integrity_before;
  result["integrity_after"] = integrity_after;
  return result;
}

}  // namespace

std::mutex _IMPORT_LOCK;

bool _is_period_name(std::string_view text) {
  // Built once, on the first call. The transparent comparator std::less<> lets a string_view be
  // looked up without making a std::string of it.
  static const std::set<std::string, std::less<>> names = [] {
    std::set<std::string, std::less<>> out;
    for (const PeriodRange& range : PERIOD_RANGES) out.emplace(range.name);
    return out;
  }();
  return names.count(text) > 0;
}

std::vector<common::Json> collect_records(const WorksheetRows& rows) {
  static const RowCells no_cells;
  std::vector<common::Json> records;
  for (const PeriodRange& range : PERIOD_RANGES) {
    const std::string period_name(range.name);
    for (std::int64_t row_num = range.first_row; row_num <= range.last_row; ++row_num) {
      const auto it = rows.find(row_num);
      // A row the worksheet lacks is treated as one without cells, which the blank check below
      // then drops. The ranges span 387 rows in all, so that is the most records an import can
      // give.
      const RowCells& cells = it == rows.end() ? no_cells : it->second;
      if (_is_blank_row(cells)) continue;
      // A period name in the recipe column marks a header row; it is left out even when its other
      // columns are filled.
      if (_is_period_name(_text(cells, COL_RECIPE))) continue;
      records.push_back(build_record_from_row(period_name, row_num, cells));
    }
  }
  return records;
}

std::int64_t _excel_row_count(db::LedgerConnection& conn) {
  const auto row = conn.query_one("SELECT COUNT(*) AS c FROM furnace_records WHERE source = 'excel'");
  return row ? (*row)["c"].get<std::int64_t>() : 0;
}

void _insert_records(db::LedgerConnection& conn, const std::vector<common::Json>& records) {
  std::vector<db::Params> batch;
  batch.reserve(records.size());
  for (const common::Json& record : records) {
    db::Params params;
    params.reserve(FURNACE_RECORD_COLUMNS.size());
    // at() throws when a record lacks a listed column. The whole batch is built before the insert
    // starts, so such a record stops the work with no row of the batch written.
    for (const std::string_view column : FURNACE_RECORD_COLUMNS) params.push_back(record.at(std::string(column)));
    batch.push_back(std::move(params));
  }
  conn.execute_many(insert_statement(), batch);
}

std::pair<double, double> _ledger_totals(db::LedgerConnection& conn) {
  // Records without a fee of their own making may depend on the stored estimate, so the rate is
  // read once and the same value goes into the metrics of all records, whatever their source.
  const double est_rate = db::get_settings(conn).at("est_sell_fee_rate").get<double>();
  std::vector<common::Json> records;
  conn.for_each_row("SELECT * FROM furnace_records", {}, [&](const db::Row& row) {
    records.push_back(calc::compute_record_metrics(row.to_object(), est_rate));
    return true;
  });
  const common::Json summary = calc::summarize_records(records);
  return {common::round_to(summary.at("excel_raw_profit").get<double>(), 2),
          common::round_to(summary.at("true_total_profit").get<double>(), 2)};
}

common::Json _skipped_result(db::LedgerConnection& conn, const common::Json& integrity_before,
                             const std::filesystem::path& path) {
  const common::Json integrity_after = config::get_file_integrity(path.string());
  const auto [excel_raw_total, true_total] = _ledger_totals(conn);
  return result_of(0, true, excel_raw_total, true_total, integrity_before, integrity_after);
}

common::Json import_excel(db::LedgerConnection& conn, const std::filesystem::path& excel_path, bool force,
                          const RecordCleanup& before_delete) {
  const std::filesystem::path path = excel_path;
  // This snapshot is the reference for the digest comparison after the parse, so it must be taken
  // before the workbook is read.
  const common::Json integrity_before = config::get_file_integrity(path.string());
  if (integrity_before.value("exists", false) != true) throw WorkbookNotFoundError(path);
  // The lock object lives to the end of the function, so a return or an exception on any later
  // path releases it.
  const std::unique_lock<std::mutex> only_import(_IMPORT_LOCK, std::try_to_lock);
  if (!only_import.owns_lock()) throw ImportBusyError(std::string(IMPORT_BUSY_MESSAGE));

  // A first count spares the parse when there is nothing to do; the count inside the write scope
  // is the one that decides.
  if (!force && _excel_row_count(conn) > 0) return _skipped_result(conn, integrity_before, path);

  const WorksheetRows rows = read_period_rows(path);
  const std::vector<common::Json> records = collect_records(rows);
  if (records.empty()) throw common::ValueError("原始 Excel 未解析出任何有效记录，已中止导入");

  const common::Json integrity_after = config::get_file_integrity(path.string());
  // Compared before the write scope opens, so a workbook that changed during the parse is refused
  // while the ledger is still untouched.
  if (integrity_after.value("sha256", common::Json()) != integrity_before.value("sha256", common::Json())) {
    throw common::LedgerError("原始 Excel 文件读取前后 SHA-256 不一致，可能被外部程序修改，已中止导入");
  }

  bool skipped = false;
  db::with_immediate_transaction(conn, [&](db::ImmediateTransaction& scope) {
    // Counted again under the write lock: a concurrent import may have committed meanwhile.
    if (!force && _excel_row_count(conn) > 0) {
      skipped = true;
      // Leaves just the callback, with nothing written; the flag carries the outcome to the code
      // after the scope.
      return;
    }
    if (force) {
      if (before_delete) {
        // The ids are gathered before the first callback runs, so that statements the callback
        // issues on this connection do not mix with the walk over this result.
        std::vector<std::int64_t> ids;
        for (const db::Row& row : conn.execute("SELECT id FROM furnace_records WHERE source = 'excel' ORDER BY id")) {
          ids.push_back(row[0].get<std::int64_t>());
        }
        for (const std::int64_t id : ids) before_delete(conn, id);
      }
      // Records of other sources stay. Since the delete shares the scope with the inserts below, a
      // failed insert brings the old records back.
      conn.execute("DELETE FROM furnace_records WHERE source = 'excel'");
    }
    for (const PeriodRange& range : PERIOD_RANGES) {
      // The scope form is needed here, as the plain one refuses to run inside a caller's scope. A
      // period that exists already keeps its sort order.
      db::ensure_period_in_scope(scope, std::string(range.name), range.sort_order);
    }
    _insert_records(conn, records);
  });
  // This call has written nothing, so unlike the totals below, a failure here may reach the caller
  // as an error.
  if (skipped) return _skipped_result(conn, integrity_before, path);

  const auto imported = static_cast<std::int64_t>(records.size());
  try {
    const auto [excel_raw_total, true_total] = _ledger_totals(conn);
    return result_of(imported, false, excel_raw_total, true_total, integrity_before, integrity_after);
  } catch (const std::exception& error) {
    // The records are committed: failing here would tell the user the import did not happen.
    logger.warning("[ledger-import] imported " + std::to_string(imported) +
                   " workbook records, but the ledger totals could not be computed: " + error.what());
    return result_of(imported, false, nullptr, nullptr, integrity_before, integrity_after);
  }
}

}  // namespace excel_importer
