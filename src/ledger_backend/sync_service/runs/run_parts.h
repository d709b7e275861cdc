#pragma once
// Pieces the sync run, the platform steps and the direct ingest share; private to the runs folder.

#include <cstdint>
#include <string>
#include <vector>

#include "ledger_backend/clients/cs_contract/rows.h"
#include "ledger_backend/common/json.h"
#include "ledger_backend/sync_service/runs/runs.h"

namespace sync_service {

// A purchase or sale row map (the direct ingest's) as the row type the raw tables store.
cs_contract::PurchaseOrderRow _purchase_row(const common::Json& item);
cs_contract::SellOrderRow _sell_row(const common::Json& item);

// One sync_logs row, committed, with the context's clock as finished_at.
void _log_step(SyncContext& ctx, std::string_view source, const std::string& started_at, const common::Json& result);

// The number of furnaces left for manual review: pending sales plus pending costs.
std::int64_t _candidate_count(SyncContext& ctx);

// A reconcile result's "matched_auto_count" as an integer, 0 when missing or null.
std::int64_t _matched_auto_count(const common::Json& match);

// A result's "message" as text, "" when missing, null or empty.
std::string _message_text(const common::Json& result);

// The token pair of a credentials section, missing, null or empty values as "".
TokenPair _token_pair(const common::Json& section);

// Puts the pair a step's client holds at its end into the run's credentials `section` when it
// differs from the pair the step started with; true when it did.
bool _keep_client_pair(common::Json& section, const TokenPair& started_with, const TokenPair& now_held,
                       const std::string& now);

// A pair a platform step refreshed in one credentials section.
struct TokenRefresh {
  std::string section;
  TokenPair started_with;
  TokenPair refreshed;
  std::string updated_at;
};

// Writes the refreshed pairs (with updated_at) into the credentials file, read afresh under the
// credentials lock, in one save; a section takes its new pair only while the file still holds the
// pair its step started from, so a login, a QR scan or a password change saved during the run is
// never undone. Returns the sections written.
std::vector<std::string> _write_back_tokens(const std::string& secrets_path,
                                            const std::vector<TokenRefresh>& refreshes);

}  // namespace sync_service
