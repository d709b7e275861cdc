// The sync service's shared vocabularies as their users look them up: status tokens through the
// currency and unknown-status patterns, share tags taken out of notes, platform names.
#include <gtest/gtest.h>

#include <string>

#include "ledger_backend/common/unicode.h"
#include "ledger_backend/sync_service/sync_service.h"

namespace {

using namespace sync_service;

// A status is settled on `platform` when its token is in the common set or the platform's set,
// or is a whole unknown-status label whose code is in the platform's set.
bool settled(const std::string& status, std::string_view platform) {
  // "交易成功 [USD]" becomes "交易成功" and "SUCCESS" becomes "success". Lower case is needed because the
  // token sets hold lower-case entries, which the last test checks.
  std::string token = common::to_lower(common::strip(_CURRENCY_SUFFIX_RE.remove_all(common::strip(status))));
  const TextSet* own = nullptr;
  // Taken by reference, as `own` keeps a pointer into the table after the loop.
  for (const auto& entry : _SETTLED_STATUS_BY_PLATFORM) {
    if (entry.platform == platform) own = &entry.tokens;
  }
  if (_SETTLED_STATUS_COMMON.contains(token)) return true;
  // A platform without an entry, such as "" in the rows below, can settle through the common set
  // only.
  if (own == nullptr) return false;
  if (own->contains(token)) return true;
  // Group 1 is the code inside the brackets: "未知状态(340)" yields "340", which is then looked up
  // like a bare token.
  auto code = _UNKNOWN_STATUS_CODE_RE.search(token, 1);
  return code && own->contains(*code);
}

// The rows come in contrasts: "340" settles for YOUYOU but not for BUFF, bare or inside a label,
// and a marker that is misplaced or has an unlisted currency stays in the token, which then
// matches nothing.
TEST(SyncConstants, StatusTokensThroughThePatterns) {
  struct Row {
    const char* status;
    const char* platform;
    bool settled;
  } rows[] = {
      {"交易成功 [USD]", "BUFF", true},
      {"交易成功\u3000[usd]\u3000", "", true},
      {"交易成功\x1c[Cny]", "C5", true},  // U+001C counts as white space
      {"SUCCESS", "", true},
      {"Success", "YOUYOU", true},
      {"340", "YOUYOU", true},
      {"340", "BUFF", false},
      {"未知状态（340）", "YOUYOU", true},
      {"未知状态(340)", "YOUYOU", true},
      {"未知状态 ( 340 ) ", "YOUYOU", true},
      {"未知状态\u3000（\u3000340\u3000)", "YOUYOU", true},
      {"未知状态（３４０）", "YOUYOU", false},  // full-width digits match, but "３４０" is no token
      {"未知状态340", "YOUYOU", false},
      {"未知状态(340)", "BUFF", false},
      {"[USD]交易成功", "BUFF", false},
      {"交易成功 [EUR]", "BUFF", false},
      {"等待发货", "ECO", false},
      {"100", "ECO", true},
      {"verified", "CSFLOAT", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.status) + " / " + row.platform);
    EXPECT_EQ(settled(row.status, row.platform), row.settled);
  }
}

// Digits are captured as written, not converted to ASCII, which is why the full-width label above
// stays unsettled. A sign before the digits or text before the label gives no match.
TEST(SyncConstants, UnknownStatusPatternCapturesAnyScriptDigits) {
  EXPECT_EQ(_UNKNOWN_STATUS_CODE_RE.search("未知状态（３４０）", 1), "３４０");
  EXPECT_EQ(_UNKNOWN_STATUS_CODE_RE.search("未知状态(30)", 1), "30");
  EXPECT_EQ(_UNKNOWN_STATUS_CODE_RE.search("未知状态(-30)", 1), std::nullopt);
  EXPECT_EQ(_UNKNOWN_STATUS_CODE_RE.search("x未知状态(30)", 1), std::nullopt);
}

// Although the call is remove_all, only a marker at the end goes: "[USD] x [USD]" keeps its first
// one. White space around the removed marker goes with it.
TEST(SyncConstants, CurrencyMarkerOnlyAtTheEnd) {
  struct Row {
    const char* status;
    const char* stripped;
  } rows[] = {
      {"交易成功 [USD]", "交易成功"},
      {"交易成功 [usd]  ", "交易成功"},
      {"sold[CNY]", "sold"},
      {"[USD]交易成功", "[USD]交易成功"},
      {"[USD] x [USD]", "[USD] x"},
      {"交易成功 [USD] x", "交易成功 [USD] x"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    EXPECT_EQ(_CURRENCY_SUFFIX_RE.remove_all(row.status), row.stripped);
  }
}

// White space before a tag is removed with it and white space after it stays, so one space is left
// between "开炉" and "再开". Other bracketed notes and a tag without its closing bracket are
// untouched.
TEST(SyncConstants, ShareTagsTakenOutOfNotes) {
  struct Row {
    const char* note;
    const char* without_tags;
  } rows[] = {
      {"开炉 [合股自占 7.93% · ¥227.18/¥2863.46]", "开炉"},
      {"开炉\u3000[自打 100%] 再开", "开炉 再开"},
      {"[自打 100%][合股自占 50%]", ""},
      {"[产物回炉→#12] 开炉", "[产物回炉→#12] 开炉"},
      {"开炉 [自打 100%", "开炉 [自打 100%"},
      {"no tags", "no tags"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.note);
    EXPECT_EQ(_SHARE_NOTE_TAG_RE.remove_all(row.note), row.without_tags);
  }
}

// Names match after trimming and without regard to case, but inner spaces count, so "buff 163" is
// unknown. Unknown names and values that are not strings give an empty code instead of an error.
TEST(SyncConstants, CanonicalPlatformCodes) {
  struct Row {
    common::Json name;
    const char* code;
  } rows[] = {
      {"buff163", "BUFF"}, {" BUFF163 ", "BUFF"}, {"Buff163", "BUFF"}, {"youpin", "YOUYOU"},
      {"Youpin", "YOUYOU"}, {"悠悠", "YOUYOU"},     {"c5game", "C5"},     {"C5GAME", "C5"},
      {"csfloat", "CSFLOAT"}, {"CsFloat", "CSFLOAT"}, {" Eco ", "ECO"},  {"eco", "ECO"},
      {"\u3000c5\u3000", "C5"}, {"steam", ""},       {"", ""},            {"buff 163", ""},
      {5, ""},              {true, ""},             {nullptr, ""},       {common::Json::object(), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name.dump());
    EXPECT_EQ(_canonical_platform(row.name), row.code);
    // String rows are looked up a second time as a plain std::string, which must give the same
    // code as the JSON value.
    if (row.name.is_string()) {
      EXPECT_EQ(_canonical_platform(row.name.get<std::string>()), row.code);
    }
  }
}

// The sizes are pinned, so adding or dropping an entry means changing the number here as well. An
// entry with upper-case letters could not match a token that settled() has lower-cased.
TEST(SyncConstants, VocabulariesKeepTheirSizesAndLowerCase) {
  EXPECT_EQ(_SETTLED_STATUS_COMMON.size(), 17u);
  EXPECT_EQ(_RAW_STATUS_KEYS_LOWER.size(), 24u);
  EXPECT_EQ(_UNKNOWN_STATUS_PLACEHOLDERS.size(), 5u);
  for (std::string_view token : _SETTLED_STATUS_COMMON) EXPECT_EQ(common::to_lower(token), token);
  for (const auto& entry : _SETTLED_STATUS_BY_PLATFORM) {
    for (std::string_view token : entry.tokens) EXPECT_EQ(common::to_lower(token), token);
  }
  for (std::string_view key : _RAW_STATUS_KEYS_LOWER) EXPECT_EQ(common::to_lower(key), key);
}

}  // namespace
