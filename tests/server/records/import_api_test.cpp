// The workbook import endpoint's own answer: an import asked for while another runs.

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>

#include "ledger_backend/excel_importer/importer.h"
#include "server/records/test_server.h"

namespace {

using records_test::Response;
using records_test::TestServer;

TEST(ImportApi, AnImportWhileAnotherRunsAnswers409) {
  TestServer server;
  // The refusal comes before the workbook is parsed: any file at the path will do.
  std::ofstream(server.excel_path()) << "not parsed";
  Response r;
  {
    const std::lock_guard<std::mutex> running(excel_importer::_IMPORT_LOCK);
    r = server.request("POST", "/api/import/excel?force=1");
  }
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(r.error(), excel_importer::IMPORT_BUSY_MESSAGE);
}

}  // namespace
