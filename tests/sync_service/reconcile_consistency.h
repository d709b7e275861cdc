/*
 * Walks the slots, purchase claims, bound sell orders and furnace records of a ledger in turn and
 * looks up the other end of each reference it finds. Slots are checked towards their producer and
 * records back towards their slot, so a link written on one side alone shows up whichever side is
 * left. Faults are collected as text instead of asserted, which lets a test name the step that
 * caused them. The walk reads and never repairs, and it runs a query per reference, which suits
 * small test ledgers.
 */
#pragma once
// The invariant every manual reconcile step keeps: no slot, claim, binding, marker or note tag
// names a record that does not exist, and every link is named from both of its ends.

#include <regex>
#include <string>
#include <vector>

#include "ledger_backend/common/json.h"
#include "ledger_backend/db/connection.h"

namespace reconcile_test {

using common::Json;

// Gives ids and texts one comparable form: null becomes empty, a string loses its JSON quotes, and
// the number 7 becomes "7", ready to be joined to a prefix such as FURNACE#.
inline std::string text(const Json& value) {
  if (value.is_null()) return {};
  return value.is_string() ? value.get<std::string>() : common::dump_json(value);
}

// Every broken reference of the ledger, one line each; empty when the ledger is consistent.
inline std::vector<std::string> ledger_faults(db::LedgerConnection& conn) {
  std::vector<std::string> faults;
  // A null id finds no row, since SQL never treats id = NULL as true, so a slot without an owner
  // is reported as well.
  const auto record = [&](const Json& id) -> std::optional<db::Row> {
    return conn.query_one("SELECT * FROM furnace_records WHERE id = ?", {id});
  };
  for (const db::Row& slot : conn.execute("SELECT * FROM furnace_materials")) {
    const std::string where = "slot " + text(slot["id"]);
    if (!record(slot["furnace_record_id"])) faults.push_back(where + " belongs to a missing record");
    const Json& producer = slot["source_furnace_id"];
    const std::string po = text(slot["purchase_order_id"]);
    if (!producer.is_null()) {
      const auto row = record(producer);
      if (!row) {
        faults.push_back(where + " names missing producer " + text(producer));
      } else if ((*row)["reinvested_to_furnace_id"] != slot["furnace_record_id"]) {
        faults.push_back(where + " names producer " + text(producer) + " whose link is elsewhere");
      }
      // The marker repeats source_furnace_id in text form: producer 3 requires exactly FURNACE#3.
      // The branch below catches the opposite half, a marker left behind after the id was cleared.
      if (po != "FURNACE#" + text(producer)) faults.push_back(where + " carries " + po + " for producer " + text(producer));
    } else if (po.starts_with("FURNACE#")) {
      faults.push_back(where + " carries " + po + " without a producer");
    }
  }
  for (const db::Row& claim : conn.execute("SELECT * FROM purchase_order_claims")) {
    if (!record(claim["furnace_record_id"])) faults.push_back("claim " + text(claim["order_id"]) + " of a missing record");
  }
  // Checks from the order to the record. The loop over records below checks the way back, so a
  // binding cleared on one side is found.
  for (const db::Row& order : conn.execute("SELECT * FROM raw_sell_orders WHERE matched_furnace_id IS NOT NULL")) {
    const auto row = record(order["matched_furnace_id"]);
    if (!row) {
      faults.push_back("sell order " + text(order["order_id"]) + " bound to a missing record");
    } else if (text((*row)["matched_sell_order_id"]) != text(order["order_id"])) {
      faults.push_back("sell order " + text(order["order_id"]) + " not named by its record");
    }
  }
  const std::regex produced(R"(\[产物回炉→#(\d+)\])");
  const std::regex consumed(R"(\[回炉材料←#(\d+)\])");
  for (const db::Row& row : conn.execute("SELECT * FROM furnace_records")) {
    const std::string id = text(row["id"]);
    const Json& link = row["reinvested_to_furnace_id"];
    const std::string matched = text(row["matched_sell_order_id"]);
    if (!link.is_null()) {
      if (!record(link)) faults.push_back("record " + id + " linked to missing " + text(link));
      if (!conn.query_one("SELECT 1 FROM furnace_materials WHERE source_furnace_id = ? AND furnace_record_id = ?",
                          {row["id"], link})) {
        faults.push_back("record " + id + " linked to " + text(link) + " without a slot");
      }
    }
    // Without a link text(link) is empty, so a leftover REINVEST#2 differs from "REINVEST#" and is
    // reported. Other non-empty values are ids of real sell orders.
    if (matched.starts_with("REINVEST#") && matched != "REINVEST#" + text(link)) {
      faults.push_back("record " + id + " carries " + matched + " but links to " + text(link));
    } else if (!matched.empty() && !matched.starts_with("REINVEST#") &&
               !conn.query_one("SELECT 1 FROM raw_sell_orders WHERE order_id = ? AND matched_furnace_id = ?",
                               {matched, row["id"]})) {
      faults.push_back("record " + id + " names sell order " + matched + " that is not bound to it");
    }
    // The note needs a named copy, because the regex iterators below point into it while they run.
    const std::string note = text(row["note"]);
    for (std::sregex_iterator it(note.begin(), note.end(), produced), end; it != end; ++it) {
      if ((*it)[1].str() != text(link)) faults.push_back("record " + id + " note names consumer " + (*it)[1].str());
    }
    for (std::sregex_iterator it(note.begin(), note.end(), consumed), end; it != end; ++it) {
      // A consumer tag holds while the named producer still links to this very record. One that
      // moved on to another furnace makes the tag stale.
      const auto producer = record(std::stoll((*it)[1].str()));
      if (!producer || (*producer)["reinvested_to_furnace_id"] != row["id"]) {
        faults.push_back("record " + id + " note names producer " + (*it)[1].str());
      }
    }
  }
  return faults;
}

}  // namespace reconcile_test
