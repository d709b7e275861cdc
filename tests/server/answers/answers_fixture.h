#pragma once
// The ledger every answers test starts from, built through the API and the two fake platforms,
// and the calls that record each answer in the test's transcript.
//
// The ledger, in the order it is built:
// - settings: the USD/CNY rate, a named default period, the contract-platform account and the ECO
//   open-platform identity with a fixed RSA key and device id (so that nothing generated shows in
//   an answer);
// - two periods and seven records through POST /api/records: every mode (sell, self, co_invest),
//   every sale status, locked fields, a record left without cost;
// - three workbook rows written straight into the ledger (a workbook import needs a workbook
//   file; the rows are what one leaves), one of them an orphan;
// - a direct order ingest: sells and purchases on BUFF, C5, YOUYOU and ECO, reconciled;
// - a full sync run: the contract platform's purchase and sell orders and contract records, and
//   the ECO platform's furnace history (finished furnaces with materials and outputs, one still
//   filling), seller orders with the material transfer that filled a furnace, buyer orders and the
//   exchange rate.
// Every time in the data lies in 2025, apart from what the engine stamps with its clock.

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "server/answers/transcript.h"
#include "server/settings/settings_fixture.h"

namespace answers_test {

using common::Json;
using records_test::Response;

inline constexpr const char* ECO_PARTNER = "P-7731";
// A 1024-bit test key pair (PKCS#1 and SubjectPublicKeyInfo, base64 of DER), fixed so that the
// masked settings and every signed call are the same in each run.
inline constexpr const char* ECO_PRIVATE_KEY =
    "MIICWwIBAAKBgQDGQtDy6Hf2OymSDQfXtNepFtbYH8NwIEMyuAQX8Ip2iOUwIDvqD1wPX5iXM+rXV1EUiWjsRhBaBHcTh9zzQ7xwUEpO"
    "7zvRi2iH/9hwyarNVW6BSaOpsFrWlXmHg30lNQckOhivFT2cIjYG+HQIVGVci67IL6keaI0AYe09jLfzuwIDAQABAoGASiZtPZxCWZ5Q"
    "8uXavAtP6Va4bcabctEuMMbwCQAW2TRj+3bi0ayC8uD/EfYB7B4lHfgyfMPLk889tdlHgtgfnn1yUcD7hY6V8Dv55Hzexba8lYKjaZyD"
    "vzyDBoQS1PGq46NUDvlW3d5ZWWas1EDL6/SXTy71eF3oNf4tkKmC2JkCQQDjT1aI/nmHTjpPutcJdEzXtS7g8CTl6xDArOkxsJdCk02S"
    "cghb4K9tdjvuL5iiV+ND4lo4HXC8aYGicJxf8B93AkEA30jfRxeE95XXJWoEQPT6kbC2lprODufXyu/ozqLRpEoG3Quc8a4l0Cxym6ju"
    "mPlcUtMweof082Td8ZJi/9AG3QJANSrcgcSL5nMMvpNkMsjqJFYztddVuhWGYJrRHJdCegb8UPGtNNhUEBVkpSyq1eYauUkbcx6nvNos"
    "wTL30JTYtwJASrgNF7I0KdH3tCp9D+uq6hQTleRp7i0BVoTgCD4OH4cyMshPFcUsHDSziYmHhqNzlLfdcjOK8eQgLVXKUUag9QJAE0I6"
    "eblYG5o5VMham7mNOWmN+Et9Y28pEGGiNDyVHzBfeJD0Kl3f6uMP+5V6ap3eErASrJK+nzLPP1N9Tp6kjg==";
inline constexpr const char* ECO_PUBLIC_KEY =
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDGQtDy6Hf2OymSDQfXtNepFtbYH8NwIEMyuAQX8Ip2iOUwIDvqD1wPX5iXM+rXV1EU"
    "iWjsRhBaBHcTh9zzQ7xwUEpO7zvRi2iH/9hwyarNVW6BSaOpsFrWlXmHg30lNQckOhivFT2cIjYG+HQIVGVci67IL6keaI0AYe09jLfz"
    "uwIDAQAB";

// The fixture's clock starts before the server and the fakes are made, so that times the server
// writes while it starts fall into the normalizer's window too.
struct RunClock {
  std::time_t started = std::time(nullptr);
};

class AnswersTest : protected RunClock, public settings_test::SettingsServerTest {
 protected:
  AnswersTest() : normalize_(started) {
    normalize_.add_dir(std::filesystem::path(server.db_path()).parent_path().string());
    normalize_.add_dir(std::filesystem::path(cs_platform.route().ca_bundle).parent_path().string());
    normalize_.add_dir(std::filesystem::path(eco.route().ca_bundle).parent_path().string());
    normalize_.add_dir(dir.path().string());
  }

  void SetUp() override {
    serve_platforms();
    build_ledger();
    // The build's answers are checked by a case of their own; every case records its area alone.
    build_ = transcript_;
    transcript_.clear();
  }

  // One request, answered and recorded.
  Response call(const std::string& method, const std::string& target, const std::string& body = "") {
    Response r = body.empty() ? server.request(method, target) : server.request(method, target, body, true);
    transcript_.add(method, target, body, r);
    return r;
  }
  Response get(const std::string& target) { return call("GET", target); }
  Response post_json(const std::string& target, const std::string& body = "") { return call("POST", target, body); }

  void check(const std::string& area) { check_transcript(area, transcript_, normalize_); }

  void sql(const std::string& statement) const {
    db::LedgerConnection conn = server.connect();
    conn.execute_script(statement);
    conn.commit();
  }

  void check_build() { check_transcript("ledger", build_, normalize_); }

 private:
  static void serve_pages(test_support::FakePlatform& platform, const std::string& path, const Json& items) {
    platform.on("GET", path, [items](const test_support::PlatformRequest& request) {
      const int page = std::atoi(request.param("page").value_or("0").c_str());
      Json slice = Json::array();
      for (std::size_t i = static_cast<std::size_t>(std::max(page - 1, 0)) * 100;
           page >= 1 && i < items.size() && slice.size() < 100; ++i) {
        slice.push_back(items[i]);
      }
      return test_support::PlatformAnswer::json(200, slice);
    });
  }

  void serve_platforms() {
    serve_pages(cs_platform, "/api/purchase-orders", Json::parse(R"([
      {"id": "cp-1", "platform": "buff", "goodsName": "MP9 | 风暴（久经沙场）", "price": 8.5, "floatValue": "0.2211",
       "status": "交易成功", "createTime": "2025-03-01 09:00:00"},
      {"id": "cp-2", "platform": "buff", "goodsName": "MP9 | 风暴（久经沙场）", "price": 8.9, "floatValue": "0.2542",
       "status": "交易成功", "createTime": "2025-03-01 09:05:00"},
      {"id": "cp-3", "platform": "youpin", "goodsName": "P250 | 沙丘之黄（崭新出厂）", "price": 3.2,
       "status": "已取消", "createTime": "2025-03-02 11:00:00"},
      {"platform": "buff", "goodsName": "无单号", "price": 1, "status": "交易成功", "createTime": "2025-03-02 12:00:00"}
    ])"));
    serve_pages(cs_platform, "/api/sell-order/list", Json::parse(R"([
      {"id": "cs-1", "platform": "buff", "goodsName": "AK-47 | 红线（久经沙场）", "price": 152, "status": "交易成功",
       "createTime": "2025-03-06 15:00:00", "assetId": "A-101"},
      {"id": "cs-2", "platform": "buff", "goodsName": "沙漠之鹰 | 炽烈之炎（略有磨损）", "price": 66,
       "status": "出售中", "createTime": "2025-03-20 15:00:00"}
    ])"));
    serve_pages(cs_platform, "/api/contract_record/all", Json::parse(R"([
      {"id": "cr-1", "status": "completed", "createTime": "2025-03-03 10:00:00", "outputName": "AK-47 | 红线（久经沙场）"}
    ])"));

    eco.register_partner(ECO_PARTNER, ECO_PUBLIC_KEY);
    eco.add_furnace("400", Json::parse(R"({
      "ID": "eco-501", "Title": "合炉 501", "FormulaId": "F-9", "ReplaceTime": "2025-04-02 20:00:00",
      "AllMatRefPrice": 95.5, "FurnaceOpenRate": 10, "FurnaceCount": 10, "AlreadyPaddedCount": 10,
      "RealResultInfo": {"GoodsName": "AWP | 二西莫夫（略有磨损）", "MarketHashName": "AWP | Asiimov - Minimal Wear",
                         "Abrade": "0.1234", "RefPrice": 130, "BiddingPrice": 121, "AssetID": "A-501"},
      "HLMaterials": [
        {"GoodsName": "MP9 | 风暴（久经沙场）", "Abrade": "0.2211", "Price": 9.5, "AssetID": "M-1"},
        {"GoodsName": "MP9 | 风暴（久经沙场）", "Abrade": "0.2542", "Price": 9.6, "AssetID": "M-2"},
        {"GoodsName": "P250 | 沙丘之黄（崭新出厂）", "Abrade": "0.0312", "Price": 3.1, "AssetID": "M-3"}]})"));
    eco.add_furnace("400", Json::parse(R"({
      "ID": "eco-502", "Title": "合炉 502", "FormulaId": "F-9", "ReplaceTime": "2025-04-06 21:30:00",
      "AllMatRefPrice": 40, "FurnaceOpenRate": 0, "FurnaceCount": 5, "AlreadyPaddedCount": 5,
      "RealResultInfo": {"GoodsName": "USP 消音版 | 猎户（崭新出厂）", "Abrade": "0.0501", "RefPrice": 55,
                         "AssetID": "A-502"}})"));
    eco.add_furnace("100", Json::parse(R"({
      "ID": "eco-503", "Title": "合炉 503", "FormulaId": "F-12", "AllMatRefPrice": 12, "FurnaceCount": 10,
      "AlreadyPaddedCount": 3})"));
    eco.on_openapi("/Api/open/order/SellerOrderList", [](const Json&) {
      return Json{{"TotalRecord", 5}, {"PageResult", Json::parse(R"([
        {"OrderNum": "ES-1", "GoodsName": "AWP | 二西莫夫（略有磨损）", "OrderAmount": 128, "OrderStatus": "交易成功",
         "CreateOrderTime": "2025-04-05 10:00:00", "AssetId": "A-501", "PaintWear": "0.1234"},
        {"OrderNum": "EM-1", "TradeTypeCode": 10, "TradeType": "合炉赠送", "GoodsName": "MP9 | 风暴（久经沙场）",
         "PaintWear": "0.2211", "AssetId": "M-1", "OrderAmount": 9.5, "OrderStatus": "交易成功",
         "CreateOrderTime": "2025-04-02 19:41:00", "UpdateTime": "2025-04-02 20:05:00"},
        {"OrderNum": "EM-2", "TradeTypeCode": 10, "TradeType": "合炉赠送", "GoodsName": "MP9 | 风暴（久经沙场）",
         "PaintWear": "0.2542", "AssetId": "M-2", "OrderAmount": 9.6, "OrderStatus": "交易成功",
         "CreateOrderTime": "2025-04-02 19:42:00", "UpdateTime": "2025-04-02 20:05:00"},
        {"OrderNum": "EM-3", "TradeTypeCode": 10, "TradeType": "合炉赠送", "GoodsName": "P250 | 沙丘之黄（崭新出厂）",
         "PaintWear": "0.0312", "AssetId": "M-3", "OrderAmount": 3.1, "OrderStatus": "交易成功",
         "CreateOrderTime": "2025-04-02 19:43:00", "UpdateTime": "2025-04-02 20:05:00"},
        {"OrderNum": "ES-2", "GoodsName": "USP 消音版 | 猎户（崭新出厂）", "OrderAmount": 50, "OrderStatus": "待发货",
         "CreateOrderTime": "2025-04-07 10:00:00"}])")}};
    });
    eco.on_openapi("/Api/open/order/BuyerOrderList", [](const Json&) {
      return Json{{"TotalRecord", 2}, {"PageResult", Json::parse(R"([
        {"OrderNum": "EB-1", "GoodsName": "P250 | 沙丘之黄（崭新出厂）", "PaintWear": "0.0312", "OrderAmount": 2.9,
         "OrderStatus": "交易成功", "CreateOrderTime": "2025-03-28 10:00:00", "AssetId": "M-3"},
        {"OrderNum": "EB-2", "GoodsName": "MP9 | 风暴（久经沙场）", "OrderAmount": 0, "OrderStatus": "交易成功",
         "CreateOrderTime": "2025-03-28 11:00:00"}])")}};
    });
    eco.on_openapi("/Api/open/order/SellerGetOrderByTradeOfferId", [](const Json& body) {
      return body.value("TradeOfferId", "") == "7788" ? Json::parse(R"([{"OrderNum": "ES-1"}])") : Json::array();
    });
    eco.on_openapi("/Api/Other/GetTradeExchangeRateConfig", [](const Json&) { return Json{{"ExchangeRate", 7.2}}; });
  }

  void build_ledger() {
    Json settings = {{"usd_cny_rate", 7.1},
                     {"default_period", "2025-第二期"},
                     {"cs_contract", {{"username", settings_test::CS_USER}, {"password", settings_test::CS_PASSWORD}}},
                     {"eco",
                      {{"partner_id", ECO_PARTNER},
                       {"rsa_private_key", ECO_PRIVATE_KEY},
                       // Made at random when none is stored.
                       {"device_id", "answers-device-0001"}}}};
    call("PUT", "/api/settings", settings.dump());
    post_json("/api/periods", R"({"name": "2025-第一期"})");
    post_json("/api/periods", R"({"name": "2025-第三期"})");

    const char* records[] = {
        // 1: sold on the contract platform; the sell order is bound by hand later.
        R"({"period_name": "2025-第一期", "occurred_at": "2025-03-03 10:00:00", "recipe_name": "AK 红线配方",
            "mode": "sell", "cost_b": 100, "value_c": 120, "output_name_d": "AK-47 | 红线（久经沙场）",
            "output_value_e": 150, "fee_rate": 10, "furnace_fee_g": 10, "cd_label": "CD1", "note": "第一炉"})",
        // 2: co-invest, pending sale.
        R"({"period_name": "2025-第一期", "occurred_at": "2025-03-10 18:30:00", "recipe_name": "M4 印花集配方",
            "mode": "co_invest", "self_ratio": 0.5, "cost_b": 200, "value_c": 210,
            "output_name_d": "M4A1 消音型 | 印花集（崭新出厂）", "output_value_e": 260, "fee_rate": 10})",
        // 3: kept for oneself, settled with a sold price given.
        R"({"period_name": "2025-第二期", "occurred_at": "2025-03-12 08:00:00", "recipe_name": "USP 配方",
            "mode": "self", "cost_b": 40, "value_c": 45, "output_name_d": "USP 消音版 | 猎户（崭新出厂）",
            "output_value_e": 60, "output_sold_f": 55, "fee_rate": 7.5, "note": "自用"})",
        // 4: still being filled.
        R"({"period_name": "2025-第二期", "occurred_at": "2025-03-15", "recipe_name": "AWP 配方", "mode": "sell",
            "sale_status": "in_progress", "cost_b": 30})",
        // 5: no cost yet, pending sale: the reinvest target.
        R"({"period_name": "2025-第二期", "occurred_at": "2025-03-18 12:00:00", "recipe_name": "沙鹰配方",
            "output_name_d": "沙漠之鹰 | 炽烈之炎（略有磨损）", "output_value_e": 70, "fee_mode": "manual",
            "furnace_fee_g": 3})",
        // 6: the record that is deleted.
        R"({"period_name": "2025-第三期", "occurred_at": "2025-05-01 09:00:00", "recipe_name": "删除用",
            "cost_b": 5, "value_c": 6, "output_value_e": 4, "output_sold_f": 3.5})",
        // 7: the record that is updated.
        R"({"period_name": "2025-第三期", "occurred_at": "2025-05-02 09:00:00", "recipe_name": "修改用",
            "cost_b": 12, "value_c": 14, "output_name_d": "P90 | 精英之作", "output_value_e": 15})",
    };
    for (const char* body : records) post_json("/api/records", body);

    // What a workbook import leaves: rows numbered by the workbook, one of them no longer in it.
    sql(R"SQL(
      INSERT INTO furnace_records (period_name, recipe_name, mode, self_ratio, cost_b, value_c, output_name_d,
          output_value_e, output_sold_f, fee_rate, furnace_fee_g, sale_status, cd_label, note, source,
          is_excel_orphan, excel_row_num, occurred_at, created_at, updated_at)
      VALUES
        ('2025-第一期', '表格配方甲', 'sell', 0, 80, 95, 'AWP | 二西莫夫（略有磨损）', 130, 125, 10, 8, 'settled', '',
         '表格', 'excel', 0, 3, '2025-02-20 10:00:00', '2025-02-21 00:00:00', '2025-02-21 00:00:00'),
        ('2025-第一期', '表格配方乙', 'sell', 0, 60, 62, 'MP9 | 风暴（久经沙场）', 9, NULL, 10, 6, 'pending_sale', '',
         '', 'excel', 0, 4, '2025-02-22 10:00:00', '2025-02-22 00:00:00', '2025-02-22 00:00:00'),
        ('2025-第二期', '表格配方丙', 'co_invest', 0.3, 0, 0, '', 0, NULL, 10, 0, 'in_progress', '', '孤行', 'excel',
         1, 9, '2025-02-25 10:00:00', '2025-02-25 00:00:00', '2025-02-25 00:00:00');
    )SQL");

    post_json("/api/sync/direct-orders", R"({
      "sell_orders": [
        {"platform": "BUFF", "id": "b-s1", "name": "M4A1 消音型 | 印花集（崭新出厂）", "price": 255, "net_price": 249.9,
         "status": "交易成功", "sold_at": "2025-03-22 12:00:00"},
        {"platform": "C5", "id": "c5-s1", "name": "AK-47 | 红线（久经沙场）", "price": 149, "status": "交易成功",
         "sold_at": "2025-03-06 16:00:00"},
        {"platform": "ECO", "id": "eco-s9", "name": "P90 | 精英之作", "price": 14, "status": "交易成功",
         "sold_at": "2025-05-03 16:00:00"}],
      "purchase_orders": [
        {"platform": "YOUYOU", "id": "yy-p1", "name": "P250 | 沙丘之黄（崭新出厂）", "price": 3.3, "wear": "0.0312",
         "status": "交易成功", "ordered_at": "2025-03-27 10:00:00"},
        {"platform": "BUFF", "id": "b-p1", "name": "沙漠之鹰 | 炽烈之炎（略有磨损）", "price": 21, "status": "交易成功",
         "ordered_at": "2025-03-17 10:00:00"},
        {"platform": "BUFF", "id": "b-p2", "name": "沙漠之鹰 | 炽烈之炎（略有磨损）", "price": 22.5,
         "status": "交易成功", "ordered_at": "2025-03-17 10:05:00"}],
      "platforms": ["BUFF", "C5", "YOUYOU", "ECO"],
      "run_reconcile": true})");
    post_json("/api/sync/run", R"({"targets": [], "mode": "full"})");
  }

  Normalizer normalize_;
  Transcript transcript_;
  Transcript build_;
};

}  // namespace answers_test
