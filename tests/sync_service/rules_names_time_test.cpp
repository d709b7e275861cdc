// Skin names, time stamps and ECO completion times as the matchers read them.
#include <gtest/gtest.h>

#include <string>

#include "ledger_backend/sync_service/rules/rules.h"
#include "ledger_backend/sync_service/store/replace_time.h"

namespace {

using common::Json;
using namespace sync_service;

// An empty result stands for no name: null, 0 and false give it just as blank text does, while the
// number 12 is read as the text "12". Blanks, the star, hyphens, bars and brackets drop out, but
// the trademark sign, colon and apostrophe stay. Lower-casing goes beyond ASCII without folding
// width: full-width A becomes full-width a, and U+0130 becomes two code points.
TEST(SyncNames, NormalForm) {
  struct Row {
    Json value;
    const char* normalized;
  } rows[] = {
      {nullptr, ""},
      {"", ""},
      {0, ""},
      {false, ""},
      {" \u3000\t\x1c", ""},
      {"AK-47 | Redline (Field-Tested)", "ak47redlinefieldtested"},
      {"★ Karambit | Doppler", "karambitdoppler"},
      {"StatTrak™ AK-47", "stattrak™ak47"},
      {"\uFF21\uFF08\uFF22\uFF09", "\uFF41\uFF42"},
      {"M4A1 消音型 · 印花集，测试。/\\_", "m4a1消音型印花集测试"},
      {"a:b'c", "a:b'c"},
      {"\u0130", "i\u0307"},
      {12, "12"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value.dump());
    EXPECT_EQ(_norm_name(row.value), row.normalized);
  }
}

TEST(SyncNames, ShorthandForms) {
  using Forms = std::vector<std::string>;
  // An empty name has no forms at all, not one empty form.
  EXPECT_EQ(_skin_name_forms(""), Forms{});
  EXPECT_EQ(_skin_name_forms("印花集m4"), (Forms{"印花集m4", "m4a1消音型印花集"}));
  // The shorthand is replaced where it stands and the rest is kept, so the "a1" after "印花集m4" ends
  // up behind the full name.
  EXPECT_EQ(_skin_name_forms("印花集m4a1"), (Forms{"印花集m4a1", "m4a1消音型印花集a1"}));
  // The name itself comes first. Each shorthand found then adds one form made from the original
  // name, not from the form before it, so two shorthands give three forms and none with both
  // replaced.
  EXPECT_EQ(_skin_name_forms("印花集usp和印花集awp"),
            (Forms{"印花集usp和印花集awp", "usp消音版印花集和印花集awp", "印花集usp和awp印花集"}));
  // One shorthand occurring twice is replaced in both places within a single form.
  EXPECT_EQ(_skin_name_forms("怪b怪b"), (Forms{"怪b怪b", "怪兽在b怪兽在b"}));
  EXPECT_EQ(_skin_name_forms("awp印花集"), Forms{"awp印花集"});
}

TEST(SyncNames, SkinsMatch) {
  // A match needs one normalized name to contain the other, in either direction. The order's hash
  // name can stand in for its name, and two hash names can match each other. An empty furnace side
  // matches nothing, although empty text is contained in every text. The last row shows that the
  // furnace's hash name is not compared with the order's plain name.
  struct Row {
    Json furnace_name, order_name, order_hash, furnace_hash;
    bool match;
  } rows[] = {
      {"AK-47 | Redline", "ak47  redline", "", "", true},
      {"AK-47 | Redline", "AK-47 | Redline (Field-Tested)", "", "", true},
      {"AK-47 | Redline (Field-Tested)", "AK-47 | Redline", "", "", true},
      {"印花集M4", "M4A1 消音型印花集", "", "", true},
      {"AK-47 | Redline", "", "AK-47 | Redline (Field-Tested)", "", true},
      {"AK-47 | Redline (Field-Tested)", "", "Redline", "", true},
      {"", "AK-47", "ak-47 | x", "AK-47 | X", true},
      {"", "AK-47", "AK-47", "", false},
      {nullptr, nullptr, nullptr, nullptr, false},
      {"M4A4 | Howl", "AWP | Asiimov", "AWP | Dragon Lore", "AWP | Asiimov", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.furnace_name.dump() + " / " + row.order_name.dump());
    EXPECT_EQ(_skins_match(row.furnace_name, row.order_name, row.order_hash, row.furnace_hash), row.match);
  }
}

TEST(SyncTime, ParseTimestamps) {
  const LocalDateTime may6{2024, 5, 6, 7, 8, 9};
  // A zone suffix is cut off, not converted: "+08:00" and "Z" both leave 07:08:09 as written.
  // Single digits, blank-padded digits and full-width digits are read, but a stamp without seconds
  // or with slashes is not.
  struct Row {
    Json text;
    std::optional<LocalDateTime> parsed;
  } rows[] = {
      {"2024-05-06 07:08:09", may6},
      {" 2024-05-06 07:08:09.123", may6},
      {"2024-05-06 07:08:09+08:00", may6},
      {"2024-05-06T07:08:09Z", may6},
      {"2024-05-06t07:08:09", may6},
      {"2024-05-06T07:08:09z", may6},
      {"2024-5-6 7:08:09", LocalDateTime{2024, 5, 6, 7, 8, 9}},
      {"2024-05- 6 07:08:09", may6},
      {"2024-05-06\u3000 07:08:09", LocalDateTime{2024, 5, 6, 7, 8, 0}},  // 19 characters: "...07:08:0"
      {"\uFF12\uFF10\uFF12\uFF14-05-06 07:08:09", may6},
      {"2024-02-29 10:00:00", LocalDateTime{2024, 2, 29, 10, 0, 0}},
      {"2023-02-29 10:00:00", std::nullopt},
      {"2024-13-01 10:00:00", std::nullopt},
      {"2024-05-06 10:00:60", std::nullopt},
      {"0000-05-06 10:00:00", std::nullopt},
      {"2024-05-06", std::nullopt},
      {"2024-05-06 07:08", std::nullopt},
      {"2024/05/06 07:08:09", std::nullopt},
      {nullptr, std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text.dump());
    EXPECT_EQ(_parse_ts(row.text), row.parsed);
  }
  // 2024 is a leap year, so February 29 lies between the two: one hour to midnight plus 24 hours.
  EXPECT_EQ(LocalDateTime({2024, 3, 1, 0, 0, 0}).naive_seconds() - LocalDateTime({2024, 2, 28, 23, 0, 0}).naive_seconds(),
            25 * 3600);
}

// The plain stored form is read on a short path; the texts at its edges read as the general
// reading has them.
TEST(SyncTime, PlainStampsAtTheEdges) {
  // The 19-character cut decides two similar rows. In "2024-05-06 07:08:09Z" the Z is character 20
  // and is dropped; in "2024-05-06 7:08:09x" the shorter hour makes the x character 19, so it is
  // read and the stamp fails.
  struct Row {
    const char* text;
    std::optional<LocalDateTime> parsed;
  } rows[] = {
      {"2024-05-06 07:08:09Z", LocalDateTime{2024, 5, 6, 7, 8, 9}},  // only 19 characters count
      {"2024-05-06 07:08:09 \t", LocalDateTime{2024, 5, 6, 7, 8, 9}},
      {"2024-12-31 23:59:59", LocalDateTime{2024, 12, 31, 23, 59, 59}},
      {"2024-04-31 00:00:00", std::nullopt},
      {"2024-05-00 00:00:00", std::nullopt},
      {"2024-00-06 00:00:00", std::nullopt},
      {"2024-05-06 24:00:00", std::nullopt},
      {"2024-05-06 23:60:00", std::nullopt},
      {"2024-05-06 07:08:61", std::nullopt},
      {"2024-05-06 7:08:09x", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(_parse_ts(std::string_view(row.text)), row.parsed);
  }
}

TEST(SyncTime, EcoCompletionTime) {
  // Fixed so that stamps without a year have one answer: 05-20 lies before June 1 and gets 2024,
  // while 12-20 would lie ahead and gets 2023.
  const eco_furnace::EcoLocalDate today{2024, 6, 1};
  // Quoted rows arrive as stored JSON text, the Json{...} rows as parsed objects. The resolved
  // time wins when it can be read; an empty or unreadable one gives way to ReplaceTime, and an
  // empty ReplaceTime to replaceTime. With no usable time the result is empty text.
  struct Row {
    Json raw;
    const char* time;
  } rows[] = {
      {R"({"_resolved_replace_time": "2023-12-30 10:00:00", "ReplaceTime": "2024-01-02 00:00:00"})",
       "2023-12-30 10:00:00"},
      {Json{{"_resolved_replace_time", ""}, {"ReplaceTime", "05-20 08:00:00"}}, "2024-05-20 08:00:00"},
      {R"({"_resolved_replace_time": "", "ReplaceTime": "12-20 08:00:00"})", "2023-12-20 08:00:00"},
      {R"({"ReplaceTime": "", "replaceTime": "2024-04-01 01:02:03"})", "2024-04-01 01:02:03"},
      {R"({"ReplaceTime": "yesterday"})", ""},
      {R"({"_resolved_replace_time": "soon", "ReplaceTime": "2024-04-01 01:02:03"})", "2024-04-01 01:02:03"},
      {"not json", ""},
      {"[]", ""},
      {"{}", ""},
      {"5", ""},
      {5, ""},
      {nullptr, ""},
      {Json{{"other", 1}}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.raw.dump());
    EXPECT_EQ(_extract_eco_replace_time(row.raw, today), row.time);
  }
}

}  // namespace
