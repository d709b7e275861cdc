#pragma once
// The read-only, all-or-nothing import of the historical workbook into furnace_records.

#include <array>
#include <exception>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/json.h"
#include "ledger_backend/config/paths.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/excel_importer/workbook_reader.h"

namespace excel_importer {

// One accounting period of the workbook: its name, the sort order given to it when it is
// created, and its worksheet rows (both inclusive).
struct PeriodRange {
  std::string_view name;
  std::int64_t sort_order;
  std::int64_t first_row;
  std::int64_t last_row;
};

// The layout of the one historical workbook the import serves.
inline constexpr std::array<PeriodRange, 5> PERIOD_RANGES = {{
    {"第一期", 10, 4, 67},
    {"第二期", 20, 70, 206},
    {"第三期", 30, 209, 289},
    {"第四期", 40, 292, 380},
    {"第五期", 50, 383, 398},
}};

// True when `text` is one of the period names (a header row's column A).
bool _is_period_name(std::string_view text);

// Held by the import that runs: at most one import at a time, since its parse is the engine's
// largest use of memory. An import asked for meanwhile is refused at once with IMPORT_BUSY_MESSAGE
// (ImportBusyError, which the import endpoint answers with 409) instead of waiting behind it with
// a request thread held.
extern std::mutex _IMPORT_LOCK;
inline constexpr std::string_view IMPORT_BUSY_MESSAGE = "已有 Excel 导入正在进行，请等待其完成后再试";

// Another import holds _IMPORT_LOCK; the message is IMPORT_BUSY_MESSAGE.
class ImportBusyError : public common::LedgerError {
 public:
  using LedgerError::LedgerError;
};

// Imports the workbook at `excel_path` on the caller's connection and returns the
// WorkbookImportResult {imported, skipped, excel_raw_total, true_total, integrity_before,
// integrity_after}. Without `force`, a ledger that already holds records of source 'excel' is left
// alone (skipped form, the workbook is not parsed); with it those records are replaced, nothing
// else. Every check and the whole parse come before the one write scope (BEGIN IMMEDIATE) that
// deletes, creates the periods and inserts; any failure up to its commit leaves the ledger as it
// was. The workbook is only ever opened for reading.
// Throws WorkbookNotFoundError (missing workbook), ImportBusyError while another import runs,
// common::ValueError (no records, or the
// reader's refusals), common::LedgerError (the digest changed during the parse), and the
// reader's, file system's and database's own errors unchanged. When the totals cannot be computed
// after the commit, the import is still reported: totals null, the failure written to stderr.
// The connection is left open with no transaction and its transaction mode as it was.
//
// A forced import runs `before_delete` once for each workbook record it is about to delete (in
// ascending id, inside its transaction, before the DELETE), so that the caller can clear what
// refers to the record; an error there rolls the whole import back. The importer itself knows
// nothing of those references.
using RecordCleanup = std::function<void(db::LedgerConnection& conn, std::int64_t record_id)>;
common::Json import_excel(db::LedgerConnection& conn,
                          const std::filesystem::path& excel_path = config::DEFAULT_EXCEL_PATH(),
                          bool force = false, const RecordCleanup& before_delete = {});

// The records of all data rows, in period order and by ascending row number within a period.
std::vector<common::Json> collect_records(const WorksheetRows& rows);

// Number of records of source 'excel'.
std::int64_t _excel_row_count(db::LedgerConnection& conn);

// The skipped form of the result, with a fresh snapshot as integrity_after.
common::Json _skipped_result(db::LedgerConnection& conn, const common::Json& integrity_before,
                             const std::filesystem::path& path);

// Inserts the records with one prepared statement; never commits.
void _insert_records(db::LedgerConnection& conn, const std::vector<common::Json>& records);

// (workbook-basis total, true-operating total) of the whole ledger, each rounded to 2 decimals.
std::pair<double, double> _ledger_totals(db::LedgerConnection& conn);

}  // namespace excel_importer

