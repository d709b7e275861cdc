#pragma once
// JSON bodies and answers: the constants and converters shared by every handler.

#include <cstdint>
#include <string>
#include <string_view>

#include "ledger_backend/common/json.h"
#include "ledger_backend/db/connection.h"

namespace server {

// The largest declared request-body length that is read (2 MiB).
inline constexpr std::int64_t MAX_BODY_BYTES = 2 * 1024 * 1024;
// The answer of the settings and platform endpoints while the sync component is missing.
inline constexpr std::string_view SYNC_PENDING_MESSAGE = "同步模块待合并启用";

// `value` with every non-finite float replaced by null, members and items visited recursively;
// keys and order unchanged.
common::Json _json_safe(const common::Json& value);

// A database row as an ordered map from column name to value (the first of two equal names wins).
common::Json _row_to_dict(const db::Row& row);

// Marks an optional component (such as "ledger_backend.sync_service") as available, so that
// LedgerRequestHandler::_require_module finds it. Any thread; idempotent.
void register_component(const std::string& dotted);
bool component_available(const std::string& dotted);

}  // namespace server
