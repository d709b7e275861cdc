#pragma once
// The one-time workbook import of an engine started by hand, before its server is built.

#include <cstdint>
#include <filesystem>

namespace run {

// Imports the workbook at `excel_path` (read-only, never forced) into the ledger at `db_path`
// while the ledger holds no record of any origin, and writes one status line to standard output
// (no flush). A missing workbook or a non-empty ledger only prints its line; the database is not
// opened for a missing workbook. Catches nothing: a failing database or import propagates (the
// connection is closed first) and no line is printed. Main thread, before the server exists.
void auto_import_if_empty(const std::filesystem::path& db_path, const std::filesystem::path& excel_path);

// Number of rows of furnace_records, on a connection of its own (created with the schema when
// missing) that is closed in every case.
std::int64_t _count_records(const std::filesystem::path& db_path);

}  // namespace run
