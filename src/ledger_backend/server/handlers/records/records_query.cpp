/*
 * Reads the period and date parameters for ledger queries, sends finished JSON text and adjusts
 * how the process gives memory back. Both parameter readers go through query_value, which keeps an
 * absent parameter apart from an empty one.
 */
#include "ledger_backend/server/handlers/records/records_query.h"

#include <malloc.h>

#include "ledger_backend/common/heap.h"

namespace server {

records::QueryValue query_value(const std::map<std::string, std::string>& query, const std::string& name) {
  auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> period_filter(const std::map<std::string, std::string>& query) {
  records::QueryValue value = query_value(query, "period");
  // "period=" in the query thus means no filter, the same as leaving the parameter out.
  if (value && value->empty()) return std::nullopt;
  return value;
}

records::DateSelectors date_selectors(const std::map<std::string, std::string>& query) {
  return records::_parse_date_selectors(query_value(query, "date_from"), query_value(query, "date_to"),
                                        query_value(query, "month"), query_value(query, "date_month"));
}

void _send_json_text(RequestContext& ctx, std::string_view body) {
  ctx._send_bytes(body, "application/json; charset=utf-8", 200, {{"Cache-Control", "no-store"}});
}

void keep_large_buffers_mapped() {
  // A static local is initialised exactly once, even when several threads make the first call
  // together; later calls do nothing.
  static const bool done = [] {
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    return true;
  }();
  (void)done;
}

void return_freed_memory() { common::return_freed_heap(); }

}  // namespace server
