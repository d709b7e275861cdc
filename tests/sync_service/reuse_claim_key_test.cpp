// The claim key: a value read straight from the ledger gives the key its map form gives, whatever
// storage class the column holds, and so does a typed row the passes hold.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "ledger_backend/db/init.h"
#include "ledger_backend/db/statement.h"
#include "ledger_backend/sync_service/reuse/reuse.h"
#include "ledger_backend/sync_service/reuse/rows.h"

namespace sync_service {

void PrintTo(const ClaimKey& key, std::ostream* os) {
  *os << "{id " << (key.furnace_id ? std::to_string(*key.furnace_id) : "-") << ", eco '" << key.eco_id
      << "', asset '" << key.asset_id << "', name '" << key.name << "', wear "
      << (key.wear ? std::to_string(*key.wear) : "-") << "}";
}

}  // namespace sync_service

namespace {

using sync_service::ClaimIdentity;
using sync_service::ClaimKey;
using sync_service::StoredClaimIdentity;

// SQL literals of every storage class, the odd ones first.
const char* const kLiterals[] = {
    "NULL",    "0",         "12",      "-5",        "9223372036854775807", "7.9",    "-7.9",  "-0.0",   "0.0",
    "0.25",    "1e300",     "9.3e18",  "-9.3e18",   "9.3e19",              "''",     "' '",   "' 12 '", "'12.5'",
    "'abc'",   "' 0.25 '",  "'7.9'",   "'nan'",     "'inf'",               "'-inf'", "'1e-3'", "' AK-47 | Redline '",
    "x''",     "x'3132'",   "x'20'",
};

TEST(ClaimKey, StoredValueGivesTheKeyOfItsMapForm) {
  auto conn = db::init_db(":memory:");
  for (const char* literal : kLiterals) {
    db::PreparedStatement stmt(conn, std::string("SELECT ") + literal);
    ASSERT_TRUE(stmt.step());
    const db::StoredValue v = stmt.column(0);
    const common::Json j = v.to_json();
    EXPECT_EQ(ClaimKey::of(StoredClaimIdentity{v, v, v, v, v}), ClaimKey::of(ClaimIdentity{j, j, j, j, j}))
        << literal;
  }
}

// Both forms share the normal forms, so the comparison above cannot see a rule lost from both:
// a few keys spelled out.
TEST(ClaimKey, NormalForms) {
  struct Row {
    ClaimIdentity identity;
    ClaimKey expected;
  } rows[] = {
      {{.furnace_id = " 12 ", .eco_id = " E1 ", .asset_id = " AS1 "},
       {.furnace_id = 12, .eco_id = "E1", .asset_id = "AS1"}},
      {{.furnace_id = 7.9, .eco_id = 0, .asset_id = -0.0}, {.furnace_id = 7}},
      {{.furnace_id = "12.5", .eco_id = 77}, {.eco_id = "77"}},
      {{.furnace_id = "", .name = "AK-47 | Redline", .wear = " 0.25 "}, {.name = "ak47redline", .wear = 0.25}},
      {{.name = 0, .wear = "-0.1"}, {}},
      {{.name = "x", .wear = 0}, {.name = "x"}},
  };
  for (const auto& row : rows) EXPECT_EQ(ClaimKey::of(row.identity), row.expected);
}

// The passes hold a record's and a slot's texts as read, and the wear as its number: their keys are
// those of the stored values. An empty blob is left out: the rows have always held it as the name
// "[]" (no ledger column is meant to hold a blob).
TEST(ClaimKey, TypedRowsGiveTheKeyOfTheirStoredValues) {
  auto conn = db::init_db(":memory:");
  for (const char* literal : kLiterals) {
    const std::string v = literal;
    if (v == "x''") continue;
    const std::string furnace_sql = "SELECT 3 AS id, " + v + " AS eco_furnace_id, " + v + " AS result_asset_id, " +
                                    v + " AS output_name_d, " + v + " AS output_wear";
    const auto furnaces = sync_service::reuse_detail::read_furnaces(conn, furnace_sql);
    ASSERT_EQ(furnaces.size(), 1u);
    const auto slots = sync_service::reuse_detail::read_slots(
        conn, "SELECT " + v + " AS slot_asset_id, " + v + " AS item_name, " + v + " AS paint_wear");
    ASSERT_EQ(slots.size(), 1u);

    db::PreparedStatement stmt(conn, "SELECT " + v);
    ASSERT_TRUE(stmt.step());
    const common::Json j = stmt.column(0).to_json();
    EXPECT_EQ(sync_service::reuse_detail::claim_key(furnaces[0]),
              ClaimKey::of(ClaimIdentity{.furnace_id = 3, .eco_id = j, .asset_id = j, .name = j, .wear = j}))
        << literal;
    EXPECT_EQ(sync_service::reuse_detail::claim_key(slots[0]),
              ClaimKey::of(ClaimIdentity{.asset_id = j, .name = j, .wear = j}))
        << literal;
  }
}

}  // namespace
