#pragma once
// The contract platform's entries flattened into the rows the sync store keeps.
//
// For each row field a fixed list of source keys is tried in order, the value found is converted
// with the readers of readers.h, and a fixed default applies when nothing usable is found. The
// normalizers never fail on odd values and never drop an entry; the whole entry travels along in
// raw_json (members in the entry's own order, ", " and ": ", non-ASCII characters as themselves)
// and normalizing that stored text again gives the same row. Pure functions, any thread; the only
// outside input is the machine's time zone for epoch times.

#include <optional>
#include <string>

#include "ledger_backend/common/json.h"

namespace cs_contract {

struct PurchaseOrderRow {
  std::string order_id;
  std::string platform;  // as the platform wrote it, not mapped to a platform code
  std::string item_name;
  std::string market_hash_name;
  std::optional<double> float_value;
  double price = 0.0;
  std::string asset_id;
  std::string ordered_at;
  std::string status;
  std::string raw_json;
};

struct SellOrderRow {
  std::string order_id;
  std::string platform;
  std::string item_name;
  std::string market_hash_name;
  std::optional<double> float_value;
  double gross_price = 0.0;
  std::optional<double> net_price;
  std::string asset_id;
  std::string sold_at;
  std::string status;  // with " [USD]" and the like for a currency other than CNY
  std::string raw_json;
};

struct ContractRecordRow {
  std::string record_id;  // never empty: the contract id, else "contract-record-<position>"
  std::string contract_id;
  std::string contract_name;
  std::string eco_formula_id;
  std::optional<double> total_cost;
  std::string output_name;
  std::optional<double> output_price;
  std::optional<double> sell_price;
  std::string status;
  std::string created_at;
  std::string raw_json;
};

// `raw` must be an object (the paged fetches pass nothing else).
PurchaseOrderRow normalize_purchase_order(const common::Json& raw);
SellOrderRow normalize_sell_order(const common::Json& raw);
// `fallback_index`: the entry's zero-based position in the list being normalized.
ContractRecordRow normalize_contract_record(const common::Json& raw, std::int64_t fallback_index);

// A contract record's identity as the normalizer reads it: the record id keys, else the contract
// id keys; "" when the entry has neither.
std::string _contract_record_identity(const common::Json& raw);

// The rows as mappings with their keys in field order (absent numbers as null).
common::Json to_json(const PurchaseOrderRow& row);
common::Json to_json(const SellOrderRow& row);
common::Json to_json(const ContractRecordRow& row);

}  // namespace cs_contract
