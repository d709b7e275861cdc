// The checks of the list order and paging, the export basis and a new period's name, with the
// messages a refusal carries.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/json.h"
#include "ledger_backend/records/csv.h"
#include "ledger_backend/records/list.h"
#include "ledger_backend/records/writes.h"

namespace {

using common::parse_json;
using records::QueryValue;

// The message of the refusal of `check`, or "" when it passes.
std::string refusal(const std::function<void()>& check) {
  // Just ValueError is turned into a message. Another exception type passes through and fails the
  // test.
  try {
    check();
    return "";
  } catch (const common::ValueError& e) {
    return e.what();
  }
}

// An absent or empty order means descending, and an absent basis means "true". Given values are
// trimmed and compared without regard to case. A single blank is not the same as empty: it counts
// as given and is refused, as the table below shows.
TEST(QueryRules, OrderPagingBasisAndPeriodName) {
  EXPECT_TRUE(records::_descending_order(std::nullopt));
  EXPECT_TRUE(records::_descending_order(QueryValue("")));
  EXPECT_TRUE(records::_descending_order(QueryValue(" DESC\t")));
  EXPECT_FALSE(records::_descending_order(QueryValue(" Asc ")));
  EXPECT_EQ(records::_csv_basis(std::nullopt), "true");
  EXPECT_EQ(records::_csv_basis(QueryValue(" EXCEL_RAW ")), "excel_raw");
  EXPECT_EQ(records::_new_period_name(parse_json(R"({"name": " 第八期 "})")), "第八期");
  // 2000 is still allowed as a page size and 2001 is not.
  EXPECT_EQ(refusal([] { records::_check_page(1, 2000); }), "");

  // Each call is wrapped in a function so that it runs, and throws, inside refusal and not while
  // the table is built. With page and page size both 0, the page is the one reported.
  const struct {
    std::function<void()> check;
    const char* message;
  } refused[] = {
      {[] { records::_descending_order(QueryValue(" ")); }, "order 必须是 asc 或 desc"},
      {[] { records::_descending_order(QueryValue("newest")); }, "order 必须是 asc 或 desc"},
      {[] { records::_check_page(0, 5); }, "page 必须从 1 开始"},
      {[] { records::_check_page(0, 0); }, "page 必须从 1 开始"},
      {[] { records::_check_page(1, 2001); }, "page_size 必须在 1 到 2000 之间"},
      {[] { records::_csv_basis(QueryValue(" ")); }, "basis 非法"},
      {[] { records::_csv_basis(QueryValue("excel")); }, "basis 非法"},
      {[] { records::_new_period_name(parse_json(R"({"name": "  "})")); }, "账期名称不能为空"},
      {[] { records::_new_period_name(parse_json("{}")); }, "账期名称不能为空"},
      {[] { records::_new_period_name(parse_json(R"({"name": " AUTO"})")); }, "账期名称不能为 auto"},
      {[] { records::_record_write(parse_json(R"({"occurred_at": "2024-02-30"})")); },
       "occurred_at 不是合法日期: 2024-02-30"},
  };
  // A check that wrongly passes returns "", which equals none of the messages, so acceptance is
  // caught here as well.
  for (const auto& c : refused) EXPECT_EQ(refusal(c.check), c.message);
}

}  // namespace
