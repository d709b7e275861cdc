// Workbook import speed on a first worksheet of 100,000 rows (the user's sheet may hold far more
// rows than the five periods the import reads), against the floor of merely expanding the
// worksheet member with `unzip -p`. Peak memory is the process's maximum resident set size: run
// one benchmark per process (--benchmark_filter) to read it per benchmark.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../tests/excel_importer/xlsx_builder.h"
#include "ledger_backend/db/init.h"
#include "ledger_backend/excel_importer/importer.h"
#include "ledger_backend/excel_importer/workbook_reader.h"

namespace {

// Times two ways of reading one generated workbook, the row reader alone and the whole import into
// a database, beside a shell command that only decompresses the sheet. The three benchmarks share
// one fixture, created by whichever first asks for it, which writes the workbook and an
// initialised ledger into a directory named after the process id. The reader and the import then
// attach memory and file-size counters once their timed loops end.
constexpr int kRows = 100000;

struct Fixture {
  std::filesystem::path dir;
  std::string book;
  std::string db;

  Fixture() {
    dir = std::filesystem::temp_directory_path() / ("excel_import_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    book = (dir / "book.xlsx").string();
    db = (dir / "ledger.db").string();
    // The workbook is built in a child process, so that building it does not count in this
    // process's peak memory.
    const pid_t child = ::fork();
    if (child == 0) {
      write_book(book);
      // Leaves without exit handlers or a stdio flush, so output buffered before the fork is not
      // printed a second time by the child.
      std::_Exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    std::filesystem::remove(db);
    db::init_db(db).close();
  }

  static void write_book(const std::string& book) {
    std::vector<std::string> names;
    for (int i = 0; i < 500; ++i) names.push_back("配方 " + std::to_string(i) + " | 产物名称 Factory New");
    std::string rows;
    // Reserves about 42 MB at once (100,000 rows at 420 bytes), which spares the string repeated
    // regrowth and copying while rows are appended.
    rows.reserve(static_cast<std::size_t>(kRows) * 420);
    for (int r = 1; r <= kRows; ++r) {
      const std::string n = std::to_string(r);
      rows += "<row r=\"" + n + "\" spans=\"1:12\">";
      // Cells of type "s" hold an index into the shared strings, so the modulus must not exceed
      // the 500 names: row 1234 refers to entry 234.
      rows += "<c r=\"A" + n + "\" t=\"s\"><v>" + std::to_string(r % 500) + "</v></c>";
      rows += "<c r=\"B" + n + "\"><v>" + std::to_string(100 + r % 37) + ".25</v></c>";
      rows += "<c r=\"C" + n + "\"><v>" + std::to_string(120 + r % 41) + ".5</v></c>";
      // As 7 and 500 share no factor, this column still reaches all 500 names but in another order
      // than column A: row 100 gives 700 % 500 = 200.
      rows += "<c r=\"D" + n + "\" t=\"s\"><v>" + std::to_string((r * 7) % 500) + "</v></c>";
      rows += "<c r=\"E" + n + "\"><v>" + std::to_string(90 + r % 113) + "</v></c>";
      rows += "<c r=\"F" + n + "\"><v>" + std::to_string(80 + r % 97) + "</v></c>";
      rows += "<c r=\"G" + n + "\"><v>" + std::to_string(r % 9) + "</v></c>";
      rows += "<c r=\"H" + n + "\"><f>F" + n + "-B" + n + "-G" + n + "</f><v>-12.75</v></c>";
      // The comparison sign is written as an XML entity because a formula is element text; type
      // "str" marks the cached value as the formula's own string, not a shared-string index.
      rows += "<c r=\"I" + n + "\" t=\"str\"><f>IF(H" + n + "&gt;0,\"赚\",\"亏\")</f><v>亏</v></c>";
      rows += "<c r=\"J" + n + "\" t=\"inlineStr\"><is><t>备注 " + n + "</t></is></c>";
      rows += "<c r=\"K" + n + "\" t=\"s\"><v>" + std::to_string(r % 3) + "</v></c>";
      rows += "<c r=\"L" + n + "\" s=\"3\"><v>0.0625</v></c>";
      rows += "</row>";
    }
    const std::string sheet = xlsx_test::sheet_xml(rows);
    test_write(book, xlsx_test::workbook(sheet, xlsx_test::shared_strings_xml(names)));
  }
  ~Fixture() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  static void test_write(const std::string& path, const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void report_peak(benchmark::State& state) {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in KiB, so one division yields MiB: 204800 becomes 200. The file size
  // below is in bytes and needs 1048576.
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["book_MiB"] = static_cast<double>(std::filesystem::file_size(fixture().book)) / 1048576.0;
}

void BM_UnzipFloor(benchmark::State& state) {
  const std::string command = "unzip -p '" + fixture().book + "' xl/worksheets/sheet1.xml >/dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("unzip failed");
  }
}
BENCHMARK(BM_UnzipFloor)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ReadWorksheetRows(benchmark::State& state) {
  for (auto _ : state) {
    auto rows = excel_importer::read_worksheet_rows(fixture().book);
    benchmark::DoNotOptimize(rows);
  }
  report_peak(state);
}
BENCHMARK(BM_ReadWorksheetRows)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ImportExcel(benchmark::State& state) {
  // Opened once, outside the timed loop; the ledger is not reset between iterations, so later
  // imports run against whatever earlier ones left there.
  auto conn = db::init_db(fixture().db);
  for (auto _ : state) {
    auto result = excel_importer::import_excel(conn, fixture().book, true);
    benchmark::DoNotOptimize(result);
  }
  report_peak(state);
}
BENCHMARK(BM_ImportExcel)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
