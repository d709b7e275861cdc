#include "ledger_backend/clients/eco_furnace/order_rows.h"
#include "support/json_literal.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using common::Json;
using test_support::J;

std::string flags_text(const eco_furnace::EcoActionFlags& f) {
  std::string out;
  if (f.can_send_offer) out += "send ";
  if (f.can_accept_offer) out += "accept ";
  if (f.is_completed) out += "completed ";
  if (f.is_cancelled) out += "cancelled ";
  return out.empty() ? "-" : out.substr(0, out.size() - 1);
}

TEST(SellerFeed, EachRowIsASaleOrAMaterialNeverBoth) {
  struct Row {
    const char* row;
    bool sale, material;
  } rows[] = {
      {R"({"OrderNum": "A", "TradeTypeCode": 10})", false, true},
      {R"({"OrderNum": "A", "TradeTypeCode": 10.0})", false, true},
      {R"({"OrderNum": "A", "TradeTypeCode": "10", "TradeType": "普通"})", true, false},
      {R"({"OrderNum": "A", "TradeType": "  合炉赠送 "})", false, true},
      {R"({"OrderNum": "A", "TradeTypeCode": true})", true, false},
      {R"({"OrderNum": "A", "OrderStateCode": 3})", false, false},
      {R"({"OrderNum": "A", "TradeTypeCode": 10, "OrderStateCode": 3.0})", false, false},
      {R"({"OrderNum": "A", "TradeType": "合炉赠送", "OrderStatus": " 交易取消 "})", false, false},
      {R"({"OrderNum": "A", "OrderStatus": "交易已取消"})", true, false},
      {R"({"OrderNum": "A", "OrderStateCode": "3", "OrderStatus": "待发货"})", true, false},
      {R"({"OrderNum": null, "orderNum": "", "OrderId": "X"})", true, false},
      {R"({"OrderNum": "  ", "OrderId": 5})", false, false},
      {R"({"TradeTypeCode": 10})", false, false},
      {"{}", false, false},
      {"[]", false, false},
  };
  for (const Row& row : rows) {
    Json raw = J(row.row);
    EXPECT_EQ(eco_furnace::normalize_eco_seller_order(raw).has_value(), row.sale) << row.row;
    EXPECT_EQ(eco_furnace::normalize_eco_material_order(raw).has_value(), row.material) << row.row;
  }
}

TEST(SellerFeed, SaleRowInFull) {
  Json raw = J(R"j({"OrderNum": "S1", "GoodsName": "AK-47 | 红线 (久经沙场)", "PaintWear": 0,
                   "Assets": [{"HashName": "AK-47 | Redline (Field-Tested)", "PaintWear": 0.123, "AssetId": "999"}],
                   "OrderAmount": "88.5", "CreateOrderTime": "2024-05-01 12:00:00", "OrderStatus": "等待发货",
                   "OrderStateCode": 1})j");
  std::optional<eco_furnace::SellOrderRow> row = eco_furnace::normalize_eco_seller_order(raw);
  ASSERT_TRUE(row);
  EXPECT_EQ(common::dump_json(row->to_json()),
            R"j({"order_id": "S1", "platform": "ECO", "role": "seller", "item_name": "AK-47 | 红线 (久经沙场)", )j"
            R"j("market_hash_name": "AK-47 | Redline (Field-Tested)", "float_value": 0.123, "gross_price": 88.5, )j"
            R"j("net_price": 88.5, "asset_id": "999", "sold_at": "2024-05-01 12:00:00", "status": "等待发货", )j"
            R"j("state_code": "1", "raw_json": "{\"OrderNum\": \"S1\", \"GoodsName\": \"AK-47 | 红线 (久经沙场)\", )j"
            R"j(\"PaintWear\": 0, \"Assets\": [{\"HashName\": \"AK-47 | Redline (Field-Tested)\", )j"
            R"j(\"PaintWear\": 0.123, \"AssetId\": \"999\"}], \"OrderAmount\": \"88.5\", )j"
            R"j(\"CreateOrderTime\": \"2024-05-01 12:00:00\", \"OrderStatus\": \"等待发货\", )j"
            R"j(\"OrderStateCode\": 1}", "can_send_offer": true, "can_accept_offer": false, )j"
            R"j("is_completed": false, "is_cancelled": false})j");
  EXPECT_EQ(common::parse_json(row->raw_json), raw);
}

TEST(OrderRows, ColumnsFromRowOrFirstAsset) {
  struct Row {
    const char* row;
    const char* item_name;
    const char* float_value;  // JSON text
    const char* asset_id;
    double amount;
  } rows[] = {
      {R"({"OrderNum": "1", "Assets": {"Name": "obj"}})", "", "null", "", 0.0},
      {R"({"OrderNum": "1", "Assets": ["x", {"Name": "later"}]})", "", "null", "", 0.0},
      {R"({"OrderNum": "1", "goodsName": "", "Assets": [{"name": "first", "NewAssetId": 8}]})", "first", "null", "8",
       0.0},
      {R"({"OrderNum": "1", "PaintWear": "0"})", "", "0.0", "", 0.0},
      {R"({"OrderNum": "1", "PaintWear": 0})", "", "null", "", 0.0},
      {R"({"OrderNum": "1", "Wear": false, "Assets": [{"wear": "0.25"}]})", "", "0.25", "", 0.0},
      {R"({"OrderNum": "1", "AssetId": 0, "AssetID": "row", "Assets": [{"assetId": "asset"}]})", "", "null", "asset",
       0.0},
      {R"({"OrderNum": "1", "OrderAmount": "-0", "orderAmount": 5})", "", "null", "", 0.0},
      {R"({"OrderNum": "1", "OrderAmount": "abc", "Price": 7})", "", "null", "", 0.0},
      {R"({"OrderNum": "1", "Price": "1e2"})", "", "null", "", 100.0},
  };
  for (const Row& row : rows) {
    Json raw = J(row.row);
    std::optional<eco_furnace::SellOrderRow> sale = eco_furnace::normalize_eco_seller_order(raw);
    ASSERT_TRUE(sale) << row.row;
    EXPECT_EQ(sale->item_name, row.item_name) << row.row;
    EXPECT_EQ(common::dump_json(sale->to_json()["float_value"]), row.float_value) << row.row;
    EXPECT_EQ(sale->asset_id, row.asset_id) << row.row;
    EXPECT_EQ(sale->gross_price, row.amount) << row.row;
    EXPECT_FALSE(std::signbit(sale->gross_price)) << row.row;
    EXPECT_EQ(sale->net_price, sale->gross_price) << row.row;
    EXPECT_EQ(sale->sold_at, "") << row.row;
  }
}

TEST(BuyerFeed, KeepsCancelledOrdersAndTheRowItself) {
  Json raw = J(R"({"OrderNum": "B1", "OrderStateCode": 3, "price": 12.5, "OrderState": "已取消",
                   "TradeTime": "2024-06-01 08:00:00"})");
  std::optional<eco_furnace::EcoBuyerOrderRow> row = eco_furnace::normalize_eco_buyer_order(raw);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->price, 12.5);
  EXPECT_EQ(row->status, "已取消");
  EXPECT_EQ(row->state_code, "3");
  EXPECT_EQ(row->created_at, "2024-06-01 08:00:00");
  EXPECT_EQ(flags_text(row->flags), "cancelled");
  EXPECT_EQ(row->raw, raw);
  std::string keys;
  Json row_json = row->to_json();
  for (auto& member : row_json.items()) keys += member.key() + ",";
  EXPECT_EQ(keys,
            "order_id,platform,role,item_name,market_hash_name,float_value,price,asset_id,status,state_code,"
            "created_at,raw,can_send_offer,can_accept_offer,is_completed,is_cancelled,");

  EXPECT_TRUE(eco_furnace::normalize_eco_buyer_order(J(R"({"TradeTypeCode": 10, "OrderNum": "M"})")));
  EXPECT_FALSE(eco_furnace::normalize_eco_buyer_order(J(R"({"OrderNum": " ", "orderId": "x"})")));
  std::optional<eco_furnace::EcoBuyerOrderRow> waiting =
      eco_furnace::normalize_eco_buyer_order(J(R"({"OrderNum": "B2", "OrderStatus": "已发货"})"));
  ASSERT_TRUE(waiting);
  EXPECT_EQ(flags_text(waiting->flags), "accept");
}

TEST(MaterialFeed, RowInFull) {
  struct Row {
    const char* row;
    const char* expected;
  } rows[] = {
      {R"({"TradeTypeCode": 10, "OrderNum": "M1", "GoodsName": "P250", "PaintWear": 0.31, "OrderAmount": 2,
           "CreateOrderTime": "2024-01-02 03:04:05", "UpdateTime": "2024-01-03 00:00:00", "OrderStateCode": 2.9})",
       R"({"order_num": "M1", "goods_name": "P250", "hash_name": "", "paint_wear": "0.31", "asset_id": "", )"
       R"("order_amount": 2.0, "create_time": "2024-01-02 03:04:05", "update_time": "2024-01-03 00:00:00", )"
       R"("order_state_code": 2, "raw_json": "{\"TradeTypeCode\": 10, \"OrderNum\": \"M1\", \"GoodsName\": \"P250\", )"
       R"(\"PaintWear\": 0.31, \"OrderAmount\": 2, \"CreateOrderTime\": \"2024-01-02 03:04:05\", )"
       R"(\"UpdateTime\": \"2024-01-03 00:00:00\", \"OrderStateCode\": 2.9}"})"},
      {R"({"TradeType": "合炉赠送", "orderId": "M2", "updateTime": "2024-02-02 10:00:00", "OrderStateCode": "x"})",
       R"({"order_num": "M2", "goods_name": "", "hash_name": "", "paint_wear": "", "asset_id": "", )"
       R"("order_amount": 0.0, "create_time": "", "update_time": "2024-02-02 10:00:00", "order_state_code": 0, )"
       R"("raw_json": "{\"TradeType\": \"合炉赠送\", \"orderId\": \"M2\", \"updateTime\": \"2024-02-02 10:00:00\", )"
       R"(\"OrderStateCode\": \"x\"}"})"},
  };
  for (const Row& row : rows) {
    std::optional<eco_furnace::EcoMaterialRow> m = eco_furnace::normalize_eco_material_order(J(row.row));
    ASSERT_TRUE(m) << row.row;
    EXPECT_EQ(common::dump_json(m->to_json()), row.expected) << row.row;
  }
  auto code_of = [](const char* row) { return eco_furnace::normalize_eco_material_order(J(row))->order_state_code; };
  EXPECT_EQ(code_of(R"({"TradeTypeCode": 10, "OrderNum": "M", "OrderStateCode": -1.5})"), -1);
  EXPECT_EQ(code_of(R"({"TradeTypeCode": 10, "OrderNum": "M"})"), 0);
  EXPECT_EQ(code_of(R"({"TradeTypeCode": 10, "OrderNum": "M", "OrderStateCode": " 6 "})"), 6);
}

TEST(StateCodes, CodeBeforeLabelAndUnknownStateUnwrapped) {
  struct Row {
    const char* row;
    const char* state_code;
  } rows[] = {
      {R"({"OrderStateCode": 0, "OrderStatus": "待发货"})", "0"},
      {R"({"DetailsState": "交易成功"})", "交易成功"},
      {R"({"orderStateCode": null, "StateCode": 2.0})", "2.0"},
      {R"({"OrderStateCode": "  ", "stateCode": 4, "OrderStatus": "label"})", "label"},
      {R"({"OrderStateCode": [1], "OrderStatus": "label"})", "label"},
      {"{}", ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(eco_furnace::_eco_state_code(J(row.row), {"OrderStatus", "DetailsState"}), row.state_code) << row.row;
  }

  struct Unwrap {
    const char* value;
    const char* expected;
  } unwraps[] = {
      {"\"未知状态(30)\"", "30"},
      {"\"未知状态（ -1 ）\"", "-1"},
      {"\" 未知状态 (7） \"", "7"},
      {"\"未知状态(３０)\"", "３０"},
      {"\"未知状态(30)x\"", "未知状态(30)x"},
      {"\"未知状态\"", "未知状态"},
      {"\"未知状态()\"", "未知状态()"},
      {"\"未知状态(-)\"", "未知状态(-)"},
      {"30", "30"},
      {"null", ""},
      {"\"待发货\"", "待发货"},
  };
  for (const Unwrap& row : unwraps) {
    EXPECT_EQ(eco_furnace::_eco_action_state_code(J(row.value)), row.expected) << row.value;
  }
}

TEST(ClassifyOrderActions, FailClosed) {
  struct Row {
    const char* role;
    const char* status;
    Json state_code;
    const char* flags;
  } rows[] = {
      {"seller", "交易成功", "3", "completed cancelled"},
      {"SELLER", "等待发货", "", "send"},
      {"seller", "待收货", "", "-"},
      {"buyer", "待收货", "", "accept"},
      {"buyer", "已发货", "", "accept"},
      {"buyer", "", "未知状态(30)", "completed"},
      {"buyer", "", "未知状态（30）", "completed"},
      {"seller", "Cancelled", "", "cancelled"},
      {"seller", "处理中", "7", "-"},
      {"admin", "待发货", "", "-"},
      {"seller", "待发货", Json(2.0), "send"},  // "2.0" is no completed code
      {"seller", "待发货", Json(2), "completed"},
      {"buyer", "待确认", "0", "cancelled"},
      {"seller", "待发货", "SUCCESS", "completed"},
      {"seller", "WAITING_FOR_SELLER", "", "send"},
      {"buyer", "pending_accept", "", "accept"},
      // A completed marker inside its own negation does not complete the order.
      {"seller", "未完成", "", "-"},
      {"seller", "交易未完成，待发货", "", "send"},
      {"buyer", "Uncompleted", "", "-"},
      {"buyer", "unsuccessful", "", "-"},
      {"buyer", "not completed", "", "-"},
      {"seller", "没完成", "", "-"},
      {"seller", "未完成 已完成", "", "completed"},
      {"seller", "completed", "", "completed"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(flags_text(eco_furnace::classify_eco_order_actions(row.role, row.status, row.state_code)), row.flags)
        << row.role << " / " << row.status << " / " << row.state_code.dump();
  }
  EXPECT_EQ(flags_text(eco_furnace::classify_eco_order_actions("seller", "待发货")), "send");
  EXPECT_EQ(flags_text(eco_furnace::classify_eco_order_actions(Json(nullptr), Json::array(), Json::object())), "-");
}

}  // namespace
