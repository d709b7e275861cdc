/*
 * Fills an empty ledger from the workbook once and reports the outcome in one line. The checks run
 * from cheap to costly: the file's existence, then the record count, then the import. Counting and
 * importing each open their own connection, closed before the next step.
 */
#include "ledger_backend/run/startup_import.h"

#include <iostream>
#include <string>

#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/json.h"
#include "ledger_backend/db/init.h"
#include "ledger_backend/excel_importer/importer.h"

namespace run {
namespace {

// A total of the import result; "-" when it could not be computed after the commit.
std::string total_text(const common::Json& value) {
  return value.is_number() ? common::format_fixed(value.get<double>(), 2) : std::string("-");
}

}  // namespace

std::int64_t _count_records(const std::filesystem::path& db_path) {
  db::LedgerConnection conn = db::init_db(db_path.string());
  const auto row = conn.query_one("SELECT COUNT(*) AS c FROM furnace_records");
  return row ? (*row)["c"].get<std::int64_t>() : 0;
}

void auto_import_if_empty(const std::filesystem::path& db_path, const std::filesystem::path& excel_path) {
  std::error_code ec;
  // With the error_code overload, a path that cannot be examined counts as missing instead of
  // throwing.
  if (!std::filesystem::exists(excel_path, ec)) {
    std::cout << "[跳过自动导入] 未找到原始表格: " << excel_path.string() << "\n";
    return;
  }
  if (_count_records(db_path) > 0) {
    std::cout << "[跳过自动导入] 数据库已有记录，沿用现有数据\n";
    return;
  }
  // Declared outside the block so that the result outlives the connection, which closes before
  // anything is printed.
  common::Json result;
  {
    db::LedgerConnection conn = db::init_db(db_path.string());
    result = excel_importer::import_excel(conn, excel_path);
  }
  // The importer can still decline by its own check, so this is tested before the totals are read.
  if (result.at("skipped").get<bool>()) {
    std::cout << "[跳过自动导入] 已存在 Excel 来源记录\n";
    return;
  }
  std::cout << "[自动导入] 只读导入 " << result.at("imported").get<std::int64_t>() << " 条历史记录，原表口径合计 "
            << total_text(result.at("excel_raw_total")) << "，真实口径合计 " << total_text(result.at("true_total"))
            << "\n";
}

}  // namespace run
