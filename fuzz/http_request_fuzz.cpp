// Feeds arbitrary bytes to the request-head parser and to the target, query and header-value
// readers that run on what it accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "ledger_backend/server/guards.h"
#include "ledger_backend/server/request_handler.h"
#include "ledger_backend/server/request_parser.h"
#include "ledger_backend/server/url_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  server::HeadParse head = server::parse_request_head(input);
  if (head.state != server::HeadState::Complete) return 0;
  if (head.head_length > size) std::abort();
  if (head.request.headers.size() > server::MAX_HEADER_COUNT) std::abort();
  try {
    server::TargetParts parts = server::split_target(head.request.target);
    server::percent_decode(parts.path, false);
    server::parse_query(parts.query);
  } catch (const std::invalid_argument&) {
    // An unsplittable target is refused without an answer.
  }
  for (const auto& [name, value] : head.request.headers) {
    server::parse_header_integer(value);
    server::strip_header_text(value);
  }
  server::LedgerRequestHandler::_request_hostname(head.request.header("Host"));
  return 0;
}
