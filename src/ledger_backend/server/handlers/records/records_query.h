#pragma once
// The query readings shared by every endpoint that reads the ledger's records, and the memory
// hand-back after a read over the whole ledger.

#include <map>
#include <optional>
#include <string>

#include "ledger_backend/common/json.h"
#include "ledger_backend/server/handlers/records/records_filters.h"

namespace server {

// The value of query parameter `name`, a blank value kept as ""; none when absent.
QueryValue query_value(const std::map<std::string, std::string>& query, const std::string& name);

// A period filter: the value as given (not trimmed), none when absent or empty.
std::optional<std::string> period_filter(const std::map<std::string, std::string>& query);

// True when `value` is a text equal to `expected`.
bool is_text(const common::Json& value, const std::string& expected);

// A read over the whole ledger leaves hundreds of megabytes freed inside the allocator of the
// thread that served it; without handing them back, every worker thread keeps its own high-water
// mark resident long after the answer is sent.
void return_freed_memory();

}  // namespace server
