#pragma once
// The query readings shared by every endpoint that reads the ledger's records, the answer of a
// JSON text written by its handler, and the memory handling of a read over the whole ledger.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ledger_backend/common/json.h"
#include "ledger_backend/records/filters.h"
#include "ledger_backend/server/request_handler.h"

namespace server {

// The value of query parameter `name`, a blank value kept as ""; none when absent.
records::QueryValue query_value(const std::map<std::string, std::string>& query, const std::string& name);

// A period filter: the value as given (not trimmed), none when absent or empty.
std::optional<std::string> period_filter(const std::map<std::string, std::string>& query);

// The date selectors of the query (date_from, date_to, month, date_month), checked. Throws
// common::ValueError.
records::DateSelectors date_selectors(const std::map<std::string, std::string>& query);

// Answers with a JSON text written by the caller, with the headers _send_json gives its answers
// (Content-Type, Content-Length, Cache-Control: no-store), status 200.
void _send_json_text(RequestContext& ctx, std::string_view body);

// Keeps every large buffer (1 MiB and more) mapped on its own, so that freeing it returns it to the
// system at once. By default glibc raises that threshold when such a buffer is freed, and the
// next large buffers of a worker thread then land in that thread's heap, which keeps the memory:
// each of the server's worker threads ended up holding its own high-water mark of a read over
// the whole ledger. Takes effect once per process; the reads over the whole ledger call it first.
void keep_large_buffers_mapped();

// A read over the whole ledger leaves hundreds of megabytes freed inside the allocator of the
// thread that served it; without handing them back, every worker thread keeps its own high-water
// mark resident long after the answer is sent.
void return_freed_memory();

}  // namespace server
