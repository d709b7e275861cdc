/*
 * Builds text and JSON pieces from platform names, a stored record and lock names; only the record
 * lookup queries the ledger.
 */
#include "ledger_backend/sync_service/reconcile/bind_shared.h"

#include "ledger_backend/common/values.h"
#include "ledger_backend/sync_service/store/helpers.h"

namespace sync_service::reconcile_detail {

using common::Json;

std::string platform_list(const std::set<std::string>& platforms) {
  std::string joined;
  // The set iterates sorted and without duplicates, so {"b", "a"} gives "a, b".
  for (const std::string& p : platforms) joined += (joined.empty() ? "" : ", ") + p;
  return joined;
}

Json record_after(db::LedgerConnection& conn, std::int64_t id) {
  const auto row = conn.query_one("SELECT * FROM furnace_records WHERE id = ?", {id});
  return row ? _row_to_dict(&*row) : Json(nullptr);
}

Json locks_json(const std::vector<std::string>& locks) {
  // Made an array up front so that no locks yield [], not null.
  Json list = Json::array();
  for (const std::string& name : locks) list.push_back(name);
  return list;
}

}  // namespace sync_service::reconcile_detail
