// The refresh through its fetcher seam: budget, candidates, the one write transaction.
#include "ledger_backend/recipe_engine/price_refresh.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "ledger_backend/common/errors.h"
#include "ledger_backend/db/init.h"
#include "ledger_backend/db/seed.h"
#include "support/temp_dir.h"

namespace {

using common::Json;
using recipe_engine::DEFAULT_PRICE_URLS;
using recipe_engine::PriceFetcher;
using recipe_engine::refresh_recipe_meta;

// Compared as a whole, both when the deadline has passed before the first download and when data
// arrives too late.
const std::string kTimeoutMessage = "刷新皮肤价格表超时（已保留现有数据，未写入事务）";

// One fetcher call as the refresh made it. The timeout is the share of the budget given to that
// candidate, in seconds.
struct Call {
  std::string url;
  double timeout;
};

// Gives each test its own database file and a list of recorded fetcher calls, so that no test
// needs the network.
class PriceRefresh : public ::testing::Test {
 protected:
  // The seed directory is replaced before init_db runs and stays replaced during the test, because
  // the refresh takes its supplement prices from there too. The connection from init_db is closed
  // at once; each test opens its own.
  void SetUp() override {
    // A seed directory holding only the supplement prices.
    test_support::write_file(dir_.file("supplement_prices.json"),
                             R"J([["Gold Knife", "Factory New", 900.0, "supplement", "2024-01-01 00:00:00"]])J");
    db::_set_seed_data_dir_for_testing(dir_.path());
    path_ = dir_.file("ledger.db");
    db::init_db(path_).close();
  }
  // The override lives outside the fixture, so it has to be reset or later tests in the same
  // process would see a temporary directory.
  void TearDown() override { db::_set_seed_data_dir_for_testing({}); }

  // Builds a fetcher that records the call and answers with the same document each time. It holds
  // its own copy of the document but points back to the fixture through this, so it must not
  // outlive the test.
  PriceFetcher serving(Json document) {
    return [this, document](const std::string& url, double timeout) {
      calls_.push_back({url, timeout});
      return document;
    };
  }

  // Returns the message of whatever std::exception f throws, or an empty string when it returns
  // normally. The exception type is not checked here.
  std::string error_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  // Gives [price_usd, source] for one row, or nullopt when there is none, so a test can tell a
  // missing row from one with a price of 0.
  std::optional<Json> price(db::LedgerConnection& conn, const std::string& name, const std::string& wear) {
    auto row = conn.query_one("SELECT price_usd, source FROM skin_price WHERE en_name = ? AND wear = ?", {name, wear});
    if (!row) return std::nullopt;
    return Json::array({(*row)["price_usd"], (*row)["source"]});
  }

  test_support::TempDir dir_;
  std::string path_;
  std::vector<Call> calls_;
};

// Without metadata these object prices are dollars. 0.004 is above zero, so both entries pass the
// parser, but they round to 0.00; the write test uses this to see what a zero from the dataset
// does to stored prices.
const Json kParsedDataset = common::parse_json(R"J({"prices":{"AK (Field-Tested)":{"price":12.5},
  "Gold Knife (Factory New)":{"price":0.004},"Tiny (Factory New)":{"price":0.004}}})J");

// Numbers that are not finite and positive share one message, and values that cannot be read as a
// number get another.
TEST_F(PriceRefresh, TimeoutArgumentIsCheckedFirst) {
  const struct {
    Json timeout;
    const char* message;
  } cases[] = {
      {0, "timeout 必须大于 0"},
      {-1, "timeout 必须大于 0"},
      {std::numeric_limits<double>::infinity(), "timeout 必须大于 0"},
      {std::nan(""), "timeout 必须大于 0"},
      {nullptr, "timeout 必须是数字"},
      {"abc", "timeout 必须是数字"},
      {Json::array(), "timeout 必须是数字"},
  };
  auto conn = db::get_connection(path_);
  for (const auto& c : cases) {
    // JSON has no notation for infinity or NaN, so the trace asks for them as literals.
    SCOPED_TRACE(common::dump_json(c.timeout, {.non_finite = common::NonFinite::Literal}));
    try {
      refresh_recipe_meta(conn, std::nullopt, c.timeout, std::nullopt, serving(kParsedDataset));
      ADD_FAILURE();
    } catch (const common::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Still empty after all the bad values: the argument is refused before a download starts.
  EXPECT_TRUE(calls_.empty());
  // Numeric text is accepted as a timeout, unlike "abc" above.
  Json ok = refresh_recipe_meta(conn, std::nullopt, "5", std::nullopt, serving(kParsedDataset));
  EXPECT_EQ(ok["ok"], true);
}

TEST_F(PriceRefresh, CandidatesAreCheckedWholeThenTriedInOrderOnce) {
  auto conn = db::get_connection(path_);
  const std::string first(DEFAULT_PRICE_URLS[0]), second(DEFAULT_PRICE_URLS[1]);

  // The first URL is a built-in one and would work alone. The foreign URL behind it must refuse
  // the whole list before the first download, which the empty call list shows.
  std::string error = error_of([&] {
    refresh_recipe_meta(conn, std::vector<std::string>{first, "https://example.com/latest.json"}, 20.0, std::nullopt,
                        serving(kParsedDataset));
  });
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(calls_.empty());

  // Blanks around a URL are trimmed before use, so both the fetcher and source_url see the plain
  // form. The first usable answer ends the search.
  Json result = refresh_recipe_meta(conn, std::vector<std::string>{"  " + second + " ", second}, 20.0, std::nullopt,
                                    serving(kParsedDataset));
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].url, second);
  EXPECT_EQ(result["source_url"], second);

  calls_.clear();
  // An empty list means the same as no list: the built-in URLs are used, starting with the first.
  refresh_recipe_meta(conn, std::vector<std::string>{}, 20.0, std::nullopt, serving(kParsedDataset));
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].url, first);
}

// Each attempt gets the time left divided by the candidates left. With 20 s and three URLs that is
// about 6.7 s, then 10 s, then 20 s, as the failures here cost almost no time.
TEST_F(PriceRefresh, BudgetIsSplitOverTheCandidatesLeft) {
  auto conn = db::get_connection(path_);
  int attempt = 0;
  PriceFetcher fetcher = [&](const std::string& url, double timeout) -> Json {
    calls_.push_back({url, timeout});
    if (++attempt == 1) throw recipe_engine::PriceRefreshError("down");
    // The download itself succeeds here, but no entry has a wear, so the parser refuses the
    // document. That moves on to the next candidate just as a failed download does.
    if (attempt == 2) return common::parse_json(R"J({"prices":{"no wear":1}})J");
    return kParsedDataset;
  };
  Json result = refresh_recipe_meta(conn, std::nullopt, 20.0, std::nullopt, fetcher);
  ASSERT_EQ(calls_.size(), 3u);
  EXPECT_NEAR(calls_[0].timeout, 20.0 / 3, 0.5);
  EXPECT_NEAR(calls_[1].timeout, 10.0, 0.5);  // the first failed at once: 20 s over two candidates
  EXPECT_NEAR(calls_[2].timeout, 20.0, 0.5);
  EXPECT_EQ(result["source_url"], std::string(DEFAULT_PRICE_URLS[2]));

  calls_.clear();
  refresh_recipe_meta(conn, std::nullopt, 60.0, std::nullopt, serving(kParsedDataset));
  // A timeout of 60 is capped at a total of 25 s, so the first of three candidates gets about 8.3
  // s.
  EXPECT_NEAR(calls_[0].timeout, 25.0 / 3, 0.5);

  calls_.clear();
  // The fourth argument is a deadline on the monotonic clock. With 3 s left it overrides the 20 s
  // timeout, and a third of it is 1 s.
  refresh_recipe_meta(conn, std::nullopt, 20.0, net::monotonic_now() + 3.0, serving(kParsedDataset));
  EXPECT_NEAR(calls_[0].timeout, 1.0, 0.2);
}

TEST_F(PriceRefresh, FailuresStoreNothing) {
  auto conn = db::get_connection(path_);
  // The deadline passed a second ago, so the refresh must give up without calling the fetcher.
  EXPECT_EQ(error_of([&] {
              refresh_recipe_meta(conn, std::nullopt, 20.0, net::monotonic_now() - 1, serving(kParsedDataset));
            }),
            kTimeoutMessage);
  EXPECT_TRUE(calls_.empty());

  // Valid data that arrives after the whole budget is discarded.
  PriceFetcher late = [](const std::string&, double) {
    // Sleeps past the 0.3 s budget, although the fetcher itself reports no error.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return kParsedDataset;
  };
  EXPECT_EQ(error_of([&] { refresh_recipe_meta(conn, std::nullopt, 0.3, std::nullopt, late); }), kTimeoutMessage);

  // Mixes two kinds of failure: the second URL delivers a document with a wrong root, the others
  // throw. The final message must list each URL with its own reason, in the order tried.
  PriceFetcher failing = [](const std::string& url, double) -> Json {
    if (url == DEFAULT_PRICE_URLS[1]) return common::parse_json("[]");
    throw recipe_engine::PriceRefreshError("boom");
  };
  EXPECT_EQ(error_of([&] { refresh_recipe_meta(conn, std::nullopt, 20.0, std::nullopt, failing); }),
            "刷新皮肤价格表失败（已保留现有数据）：" + std::string(DEFAULT_PRICE_URLS[0]) + ": boom; " +
                std::string(DEFAULT_PRICE_URLS[1]) + ": 价格数据格式无效：根节点必须是 JSON 对象; " +
                std::string(DEFAULT_PRICE_URLS[2]) + ": boom");

  // Neither a price nor a refresh status may remain after the three failed runs above.
  EXPECT_FALSE(price(conn, "AK", "Field-Tested"));
  EXPECT_FALSE(conn.query_one("SELECT value FROM app_settings WHERE key LIKE 'recipe_meta_last_refresh_%'"));
}

TEST_F(PriceRefresh, WritesPricesSupplementTitlesAndStatusInOneTransaction) {
  auto conn = db::get_connection(path_);
  conn.execute("DELETE FROM skin_price");
  // One row for each merge rule: AK is overwritten together with its source, Other is absent from
  // the dataset, Gold Knife has no usable price, and Tiny has a positive price that a zero must
  // not replace.
  conn.execute(
      "INSERT INTO skin_price(en_name, wear, price_usd, source) VALUES "
      "('AK', 'Field-Tested', 3.0, 'supplement'), ('Other', 'Well-Worn', 7.0, 'steam'), "
      "('Gold Knife', 'Factory New', 0, 'steam'), ('Tiny', 'Factory New', 4.0, 'steam')");
  conn.execute("INSERT INTO periods(name, sort_order) VALUES ('pending-work', 99)");
  // Makes sure the inserts are still uncommitted, since the check at the end is about work that
  // was pending when the refresh began.
  ASSERT_TRUE(conn.in_transaction());

  Json result = refresh_recipe_meta(conn, std::nullopt, 20.0, std::nullopt, serving(kParsedDataset));
  EXPECT_FALSE(conn.in_transaction());

  EXPECT_EQ(price(conn, "AK", "Field-Tested"), Json::array({12.5, "steam"}));
  EXPECT_EQ(price(conn, "Other", "Well-Worn"), Json::array({7.0, "steam"}));
  // A dataset price that rounds to 0.00 never replaces a stored positive one...
  EXPECT_EQ(price(conn, "Tiny", "Factory New"), Json::array({4.0, "steam"}));
  // ...and a non-positive stored price is then filled by the supplement.
  EXPECT_EQ(price(conn, "Gold Knife", "Factory New"), Json::array({900.0, "supplement"}));
  EXPECT_EQ(result["supplement_added"], 1);
  // The three dataset rows give a count of 3, although only AK and Gold Knife end up with a
  // different price.
  EXPECT_EQ(result["updated_prices"], 3);
  EXPECT_EQ(result["titles_updated"], 0);
  EXPECT_EQ(result["message"], "已更新 3 条皮肤参考价（含补充高价校验 1 条）");
  EXPECT_EQ(result["last_refresh_message"], result["message"]);
  EXPECT_EQ(result["last_refresh_status"], "ok");

  std::vector<std::string> keys;
  for (const auto& item : result.items()) keys.push_back(item.key());
  // Besides fixing the number of keys, this stops the test before keys.end() - 6 could point
  // outside a short vector.
  ASSERT_EQ(keys.size(), 18u);
  const std::vector<std::string> tail(keys.end() - 6, keys.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"ok", "updated_prices", "supplement_added", "titles_updated", "source_url",
                                            "message"}));
  EXPECT_EQ(keys.front(), "collections_count");

  // The caller's pending insert was committed before the refresh's own transaction.
  auto other = db::get_connection(path_);
  // A second connection sees committed data only, so finding the row proves the commit.
  EXPECT_TRUE(other.query_one("SELECT id FROM periods WHERE name = 'pending-work'"));
}

// BEGIN IMMEDIATE takes the write lock at once. Whether the refresh then runs out of its 0.3 s or
// the database reports busy first depends on timing, so both endings are accepted.
TEST_F(PriceRefresh, AnotherWriterHoldingTheLockEndsInTimeOutOrBusyWithNothingStored) {
  auto holder = db::get_connection(path_);
  holder.execute("BEGIN IMMEDIATE");
  auto conn = db::get_connection(path_, 0.1);
  std::string error;
  try {
    refresh_recipe_meta(conn, std::nullopt, 0.3, std::nullopt, serving(kParsedDataset));
  } catch (const recipe_engine::PriceRefreshError& e) {
    error = e.what();
  } catch (const db::DatabaseError& e) {
    EXPECT_TRUE(e.is_busy()) << e.what();
    error = "busy";
  }
  // If the refresh had returned normally, error would still be empty and this would fail.
  EXPECT_TRUE(error == kTimeoutMessage || error == "busy") << error;
  // Releases the lock before the stored state is read. The refresh must also have left no
  // transaction open on its own connection.
  holder.rollback();
  EXPECT_FALSE(price(conn, "AK", "Field-Tested"));
  EXPECT_FALSE(conn.in_transaction());
}

}  // namespace
