#pragma once
// The ledger of a user two years in, for the sync run's benchmark: the records of ledger_fixture.h
// with about a fifth of them pending sale, their material slots, and the platform history a
// sync would have stored by then:
//
// - every ECO-linked record (about 42 % of them) has its raw ECO furnace (ten co-players' slots)
//   and one material transfer of its ten slots a few minutes before it, each item at its own wear;
// - purchase orders for a fifth of those transferred materials at their exact wear, the day
//   before, and unrelated or unsettled orders up to `purchase_orders` in all;
// - a sell order for every sold output, bound to its record, and two open ones (an ambiguous
//   pair) for every fourth output pending sale.
//
// The bulk is written by INSERT ... SELECT inside SQLite, in one transaction, so building it
// takes seconds. The same arguments always give the same ledger.

#include <cstdint>
#include <string>

#include "ledger_backend/db/init.h"
#include "ledger_fixture.h"

namespace bench_support {

struct SyncLedgerShape {
  int records = 100000;
  int pending_sale = 20000;
  int slots = 1000000;
  int purchase_orders = 200000;
};

inline void generate_sync_ledger(const std::string& db_path, const SyncLedgerShape& shape) {
  db::LedgerConnection conn = db::init_db(db_path);
  conn.execute("BEGIN IMMEDIATE");
  generate_records(conn, shape.records);

  // More outputs waiting for a buyer: sold ones, spread over the history, made unsold.
  const auto pending = conn.query_one("SELECT count(*) FROM furnace_records WHERE sale_status = 'pending_sale'");
  const std::int64_t have = pending ? (*pending)[0].get<std::int64_t>() : 0;
  if (have < shape.pending_sale) {
    conn.execute(
        "UPDATE furnace_records SET sale_status = 'pending_sale', output_sold_f = NULL, matched_sell_order_id = NULL "
        "WHERE id IN (SELECT id FROM furnace_records WHERE sale_status = 'settled' AND output_value_e > 0 "
        "ORDER BY (id * 2654435761) % 1000003 LIMIT ?)",
        {shape.pending_sale - have});
  }
  generate_slots(conn, shape.records, shape.slots, false);

  // A deterministic spread of 0..999999 per row id.
  static constexpr const char* kLinked =
      "eco_furnace_id IS NOT NULL AND eco_furnace_id != '' AND sale_status != 'in_progress'";
  conn.execute(std::string(
                   "INSERT INTO raw_eco_furnaces (furnace_id, title, furnace_state, output_name, raw_json) "
                   "SELECT eco_furnace_id, recipe_name, '400', output_name_d, json_object('ID', eco_furnace_id, "
                   "'Title', recipe_name, 'ReplaceTime', occurred_at, 'UserProfile', 'me', 'AddUserHeads', "
                   "json('[\"p0\",\"p1\",\"p2\",\"p3\",\"p4\",\"p5\",\"p6\",\"p7\",\"p8\",\"p9\"]')) "
                   "FROM furnace_records WHERE ") +
               kLinked);
  conn.execute(std::string(
                   "INSERT INTO raw_eco_materials (order_num, goods_name, hash_name, paint_wear, order_amount, "
                   "create_time, update_time, order_state_code) "
                   "SELECT 'EM' || m.id, m.hash_name, m.hash_name, "
                   "printf('%.15f', 0.05 + 0.9 * ((m.id * 2654435761) % 1000003) / 1000003.0), "
                   "round(r.value_c / 10.0, 2), datetime(r.occurred_at, printf('-%d seconds', 300 - m.slot_index * 20)), "
                   "datetime(r.occurred_at, '+60 seconds'), 10 "
                   "FROM furnace_materials m JOIN furnace_records r ON r.id = m.furnace_record_id WHERE r.") +
               kLinked);
  conn.execute(
      "INSERT INTO raw_purchase_orders (platform, order_id, item_name, market_hash_name, float_value, price, "
      "ordered_at, status, raw_json) "
      "SELECT 'BUFF', 'PO' || rowid, goods_name, hash_name, CAST(paint_wear AS REAL), round(order_amount * 0.95, 2), "
      "datetime(create_time, '-1 day'), 'success', '{}' FROM raw_eco_materials WHERE rowid % 5 = 0");
  conn.execute(
      "WITH RECURSIVE n(i) AS (SELECT (SELECT count(*) FROM raw_purchase_orders) UNION ALL SELECT i + 1 FROM n "
      "WHERE i + 1 < ?) "
      "INSERT INTO raw_purchase_orders (platform, order_id, item_name, market_hash_name, float_value, price, "
      "ordered_at, status, raw_json) "
      "SELECT 'YOUYOU', 'PN' || i, m.hash_name, m.hash_name, 0.05 + 0.9 * ((i * 40503) % 1000003) / 1000003.0, "
      "5 + i % 300, datetime('2023-01-01 00:00:00', printf('+%d minutes', (i * 7919) % 1051200)), "
      "CASE WHEN i % 10 = 0 THEN '处理中' ELSE '340' END, '{}' "
      "FROM n JOIN furnace_materials m ON m.id = 1 + (i * 104729) % (SELECT max(id) FROM furnace_materials)",
      {shape.purchase_orders});
  conn.execute(
      "INSERT INTO raw_sell_orders (order_id, platform, item_name, market_hash_name, gross_price, net_price, "
      "sold_at, status, matched_furnace_id) "
      "SELECT coalesce(matched_sell_order_id, 'HS' || id), CASE WHEN source = 'eco_sync' THEN 'ECO' ELSE 'BUFF' END, "
      "output_name_d, '', output_sold_f, output_sold_f, datetime(occurred_at, '+3 days'), 'success', id "
      "FROM furnace_records WHERE output_sold_f IS NOT NULL");
  for (const char* suffix : {"a", "b"}) {
    conn.execute(
        "INSERT INTO raw_sell_orders (order_id, platform, item_name, market_hash_name, gross_price, sold_at, status) "
        "SELECT 'OS' || id || '-' || ?, 'BUFF', output_name_d, '', round(output_value_e * 0.95, 2), "
        "datetime(occurred_at, '+5 days'), 'success' FROM furnace_records "
        "WHERE sale_status = 'pending_sale' AND id % 4 = 0",
        {std::string(suffix)});
  }
  conn.commit();
  conn.execute_script("PRAGMA wal_checkpoint(TRUNCATE)");
  conn.close();
}

}  // namespace bench_support
