// The refresh on the real dataset format: a slice of the public price file, parsed as the shipped
// base prices were built, and downloaded from a built-in mirror over TLS into a seeded ledger.
#include <gtest/gtest.h>

#include <map>

#include "ledger_backend/db/init.h"
#include "ledger_backend/db/seed.h"
#include "ledger_backend/recipe_engine/mirrors.h"
#include "ledger_backend/recipe_engine/price_parser.h"
#include "ledger_backend/recipe_engine/price_refresh.h"
#include "support/tls_test_server.h"
#include "support/gzip.h"
#include "support/shipped_seeds.h"
#include "support/temp_dir.h"

namespace {

using common::Json;

// Built from the source directory, so the test does not depend on the working directory.
const std::string kSlicePath = std::string(LEDGER_SOURCE_DIR) + "/tests/recipe_engine/refresh/fixtures/latest-slice.json";
// The slice's first entries are items without a wear (capsules, agents), which no row comes from.
constexpr std::size_t kEntriesWithoutWear = 12;

// Loads the slice both as text, to be served by the mirror, and as parsed JSON, to work out the
// expected rows.
class RealDataset : public ::testing::Test {
 protected:
  // The shipped seed directory has to be set before a test calls init_db or seed_prices, because
  // both read from it.
  void SetUp() override {
    db::_set_seed_data_dir_for_testing(test_support::shipped_seed_dir());
    slice_text_ = test_support::read_file(kSlicePath);
    slice_ = common::parse_json(slice_text_);
  }
  void TearDown() override { db::_set_seed_data_dir_for_testing({}); }

  // The shipped base prices by (name, wear).
  static std::map<std::pair<std::string, std::string>, double> seed_prices() {
    std::map<std::pair<std::string, std::string>, double> out;
    // The first three columns of a seed row are name, wear and price.
    for (const db::Params& row : *db::_load_seed_rows("skin_price.json.gz")) out[{row[0], row[1]}] = row[2];
    return out;
  }

  std::string slice_text_;
  Json slice_;
};

TEST_F(RealDataset, ParserReadsTheRealFileAsTheShippedPricesWereBuilt) {
  const std::vector<recipe_engine::PriceRow> rows = recipe_engine::parse_price_tracker_payload(slice_);
  // Apart from the entries without a wear, each price entry must give a row, so an entry dropped
  // by mistake shows up here.
  ASSERT_EQ(rows.size(), slice_["prices"].size() - kEntriesWithoutWear);
  const auto seeded = seed_prices();
  // Set when a name with the given prefix turns up. They keep the test from passing on a slice
  // that no longer covers these three kinds of item.
  bool stattrak = false, souvenir = false, knife = false;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.en_name + " / " + row.wear);
    auto it = seeded.find({row.en_name, row.wear});
    ASSERT_NE(it, seeded.end());
    // An exact comparison of doubles: the parser must round to the very value stored in the
    // shipped seed.
    EXPECT_EQ(it->second, row.price_usd);
    stattrak |= row.en_name.starts_with("StatTrak™ ");
    souvenir |= row.en_name.starts_with("Souvenir ");
    knife |= row.en_name.starts_with("★ ");
  }
  EXPECT_TRUE(stattrak && souvenir && knife);
}

TEST_F(RealDataset, RefreshFromABuiltInMirrorFillsPricesAndKeepsTheUsersOwn) {
  test_support::TempDir dir;
  const std::string path = dir.file("ledger.db");
  db::init_db(path).close();
  auto conn = db::get_connection(path);
  // Counted before the edits below, as the reference for the total at the end. The deleted rows
  // come back and the manual row stays, which gives base + 1.
  const auto base = (*conn.query_one("SELECT COUNT(*) FROM skin_price"))[0].get<std::int64_t>();
  // A price the dataset lacks, entered by the user; seeded prices that were lost or zeroed since.
  conn.execute(
      "INSERT INTO skin_price(en_name, wear, price_usd, source, updated_at) "
      "VALUES ('AWP | Dragon Lore', 'Factory New', 12000.0, 'manual', '2026-08-09 10:00:00')");
  conn.execute("DELETE FROM skin_price WHERE en_name = 'AK-47 | Nightwish'");
  // Zeroed rather than deleted, so the refresh has to replace an existing row as well as insert
  // missing ones.
  conn.execute("UPDATE skin_price SET price_usd = 0 WHERE en_name = 'StatTrak™ MP9 | Starlight Protector'");
  conn.commit();

  std::vector<std::string> hosts;
  // The certificate must name the mirror hosts, because the client connects under their real names
  // although the server listens on loopback.
  for (auto h : recipe_engine::ALLOWED_RECIPE_META_HOSTS) hosts.emplace_back(h);
  test_support::TestPki pki(hosts, "Real Dataset Test CA");
  pki.write_ca_pem(dir.file("ca.pem"));
  // The handler refers to this string from the server's threads. Declared before mirror, it is
  // destroyed after the server has joined them.
  const std::string body = test_support::gzip(slice_text_);
  test_support::TlsTestServer mirror(pki, [&body](const test_support::Request&) {
    return test_support::http_reply(200, body, {"Content-Type: application/json", "Content-Encoding: gzip"});
  });
  // A null fetcher selects the real downloader. The last argument leads its connections to the
  // test server and has it trust the CA written above.
  Json result = recipe_engine::refresh_recipe_meta(conn, std::nullopt, 20.0, std::nullopt, nullptr,
                                                   mirror.route(dir.file("ca.pem")));

  // One request is enough: the first built-in URL answers, so the other candidates are not tried.
  ASSERT_EQ(mirror.requests().size(), 1u);
  EXPECT_EQ(mirror.requests()[0].headers.at("host"), "cdn.jsdelivr.net");
  EXPECT_EQ(mirror.requests()[0].path, "/gh/ByMykel/counter-strike-price-tracker@main/static/latest.json");
  EXPECT_EQ(result["source_url"], std::string(recipe_engine::DEFAULT_PRICE_URLS[0]));
  const std::vector<recipe_engine::PriceRow> rows = recipe_engine::parse_price_tracker_payload(slice_);
  EXPECT_EQ(result["updated_prices"], rows.size());
  EXPECT_EQ(result["supplement_added"], 0);

  // Each parsed row must now carry the source "steam", including those whose price equals the
  // seeded one.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.en_name + " / " + row.wear);
    auto stored = conn.query_one("SELECT price_usd, source FROM skin_price WHERE en_name = ? AND wear = ?",
                                 {row.en_name, row.wear});
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["price_usd"], row.price_usd);
    EXPECT_EQ((*stored)["source"], "steam");
  }
  auto user = conn.query_one("SELECT price_usd, source FROM skin_price WHERE en_name = 'AWP | Dragon Lore'");
  ASSERT_TRUE(user);
  EXPECT_EQ((*user)["price_usd"], 12000.0);
  EXPECT_EQ((*user)["source"], "manual");
  // This wear is not in the slice, so its row keeps the source it was seeded with.
  auto untouched = conn.query_one(
      "SELECT source FROM skin_price WHERE en_name = 'AK-47 | Asiimov' AND wear = 'Factory New'");
  ASSERT_TRUE(untouched);
  EXPECT_EQ((*untouched)["source"], "price_tracker_seed");
  // The lost rows are back, and the user's row is the only one added.
  EXPECT_EQ(result["prices_count"], base + 1);
}

}  // namespace
