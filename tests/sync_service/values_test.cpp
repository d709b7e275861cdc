// The sync service's readers of loosely typed values and the public QR replies built from them.
#include <gtest/gtest.h>

#include <optional>
#include <regex>

#include "ledger_backend/sync_service/sync_service.h"
#include "support/json_literal.h"

namespace {

using common::Json;
using test_support::J;

// Text comes only from strings, which are trimmed, and from numbers; booleans, null, arrays and
// objects all give an empty string, for the scalar and for the state alike.
TEST(SyncValues, ScalarTextAndQrState) {
  struct Row {
    const char* value;
    // Expected text. A number keeps its floating-point form here, so 2.0 gives "2.0" and 1e300
    // gives "1e+300".
    const char* scalar;
    // Held as Json because the result may be text or a number: " 3 " stays the string "3", while
    // 2.0 equals the number 2. The fractional 1.5 and the huge 1e300 give "".
    Json state;
  } rows[] = {
      {R"(" 3 ")", "3", "3"},
      {"2", "2", 2},
      {"2.0", "2.0", 2},
      {"1.5", "1.5", ""},
      {"-30", "-30", -30},
      {"1e300", "1e+300", ""},
      {"true", "", ""},
      {"false", "", ""},
      {"null", "", ""},
      {"[1]", "", ""},
      {R"({"a": 1})", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    EXPECT_EQ(sync_service::_scalar_str(J(row.value)), row.scalar);
    Json state = sync_service::qr_public_state(J(row.value));
    EXPECT_EQ(state, row.state);
    EXPECT_EQ(state.is_string(), row.state.is_string());
    // A state that has already been converted must pass through unchanged, so applying the
    // conversion twice is harmless.
    EXPECT_EQ(sync_service::qr_public_state(state), state);
  }
}

// Numbers and numeric text are cut to whole seconds, and only a positive result counts: " 90.9 "
// gives 90, but 0.5 gives no value, just as 0 and -30 do. true is not read as 1, and nan, inf and
// 1e30, which does not fit in 64 bits, also give no value.
TEST(SyncValues, QrExpiry) {
  struct Row {
    const char* value;
    std::optional<std::int64_t> seconds;
  } rows[] = {
      {"true", std::nullopt},   {"false", std::nullopt},     {"null", std::nullopt},   {"120", 120},
      {R"("120")", 120},        {R"(" 90.9 ")", 90},         {R"("1e3")", 1000},       {"0.5", std::nullopt},
      {"0", std::nullopt},      {"-30", std::nullopt},       {R"("abc")", std::nullopt}, {R"("")", std::nullopt},
      {"[120]", std::nullopt},  {R"("nan")", std::nullopt},  {R"("inf")", std::nullopt}, {"1e30", std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(sync_service::_qr_expires_in(J(row.value)), row.seconds) << row.value;
  }
}

TEST(SyncValues, QrStartReplyKeepsOnlyItsPublicKeys) {
  struct Row {
    const char* ticket;
    const char* reply;
  } rows[] = {
      {"[1, 2]", R"({"ok": true, "client_id": "", "qr_code": "", "qr_code_id": "", "qr_text": "",
                     "qr_content": "", "qr_image_url": "", "expires_in": null})"},
      {R"({"client_id": "c-1", "qr_code_id": 12345, "qr_content": "", "expires_in": "60",
           "raw": {"Token": "leak"}, "token": "leak"})",
       R"({"ok": true, "client_id": "c-1", "qr_code": "12345", "qr_code_id": "12345", "qr_text": "12345",
           "qr_content": "", "qr_image_url": "", "expires_in": 60})"},
      {R"({"qr_code_id": "id", "qr_content": " https://x/y ", "qr_image_url": true, "expires_in": 0})",
       R"({"ok": true, "client_id": "", "qr_code": "https://x/y", "qr_code_id": "id", "qr_text": "https://x/y",
           "qr_content": "https://x/y", "qr_image_url": "", "expires_in": null})"},
  };
  for (const Row& row : rows) {
    Json reply = sync_service::eco_qr_start_public(J(row.ticket));
    EXPECT_EQ(reply, J(row.reply)) << row.ticket;
    std::vector<std::string> keys;
    for (const auto& item : reply.items()) keys.push_back(item.key());
    // Comparing vectors checks order as well as membership, so a key added to the reply must also
    // enter QR_START_PUBLIC_FIELDS at the same position.
    EXPECT_EQ(keys, std::vector<std::string>(sync_service::QR_START_PUBLIC_FIELDS.begin(),
                                             sync_service::QR_START_PUBLIC_FIELDS.end()));
  }
}

// The platform's ticket gives the reply the map of the same values gives.
TEST(SyncValues, QrStartReplyFromTicketEqualsMapForm) {
  struct Row {
    const char* client_id;
    const char* qr_code_id;
    const char* qr_content;
    std::optional<std::int64_t> expires_in;
  } rows[] = {
      {" c-1 ", " 12 ", "", 60},
      {"", "id", "  https://x/y ", 0},
      {"c", "", "", -5},
      {"c", "id", "qr", std::nullopt},
  };
  for (const Row& row : rows) {
    eco_furnace::EcoQrLoginTicket ticket;
    ticket.client_id = row.client_id;
    ticket.qr_code_id = row.qr_code_id;
    ticket.qr_content = row.qr_content;
    ticket.qr_image_url = " img ";
    ticket.expires_in = row.expires_in;
    // The map built below has no counterpart for raw, so the comparison fails if the ticket
    // overload lets any of it into the reply.
    ticket.raw = J(R"({"token": "leak"})");
    Json map = {{"client_id", ticket.client_id},       {"qr_code_id", ticket.qr_code_id},
                {"qr_content", ticket.qr_content},     {"qr_image_url", ticket.qr_image_url},
                {"expires_in", row.expires_in ? Json(*row.expires_in) : Json()}};
    const Json typed = sync_service::eco_qr_start_public(ticket);
    // Comparing the dumped text makes key order and number formatting count, not just equal
    // values.
    EXPECT_EQ(typed.dump(), sync_service::eco_qr_start_public(map).dump()) << row.qr_code_id;
  }
}

TEST(SyncValues, StoredBaseUrlsArePinnedBeforeAnyClientExists) {
  EXPECT_EQ(sync_service::_validated_cs_base_url(""), "https://api.cscontract.com");
  EXPECT_EQ(sync_service::_validated_cs_base_url("https://api.cscontract.com//"), "https://api.cscontract.com");
  // A different host is refused with an exception instead of being replaced by the default that an
  // empty value gets.
  EXPECT_THROW(sync_service::_validated_cs_base_url("https://evil.example.com"), common::ValueError);

  eco_furnace::EcoFurnaceClient empty = sync_service::_build_eco_client(Json::object(), {});
  EXPECT_FALSE(empty.use_openapi());
  EXPECT_EQ(empty.openapi_base_url(), "https://openapi.ecofurnace.com");
  // No device id is stored here, so the test can check only the form of the one supplied: exactly
  // 32 lowercase hex digits, since regex_match must cover the whole string.
  EXPECT_TRUE(std::regex_match(empty.device_id(), std::regex("[0-9a-f]{32}")));
  // A null base URL is accepted like an absent one, and the partner id is trimmed.
  eco_furnace::EcoFurnaceClient stored = sync_service::_build_eco_client(
      J(R"({"partner_id": " P-1 ", "token": "t", "device_id": "dev-1", "openapi_base_url": null})"), {});
  EXPECT_TRUE(stored.use_openapi());
  EXPECT_EQ(stored.partner_id(), "P-1");
  EXPECT_EQ(stored.token(), "t");
  EXPECT_EQ(stored.device_id(), "dev-1");
  // Caught by hand because the message is checked too; the host is the default one, so port 444
  // alone causes the refusal.
  try {
    sync_service::_build_eco_client(J(R"({"openapi_base_url": "https://openapi.ecofurnace.com:444"})"), {});
    ADD_FAILURE() << "no error";
  } catch (const common::ValueError& e) {
    EXPECT_STREQ(e.what(), "接口地址仅允许 HTTPS 默认端口 (443)");
  }
}

}  // namespace
