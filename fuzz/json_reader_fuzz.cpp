// Any byte string must either parse or fail with JsonParseError; a parsed value must survive the
// writer and read back to the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ledger_backend/common/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  common::Json value;
  try {
    value = common::parse_json(text);
  } catch (const common::JsonParseError&) {
    return 0;
  }
  common::JsonWriteOptions literal;
  literal.non_finite = common::NonFinite::Literal;
  std::string once = common::dump_json(value, literal);
  std::string twice = common::dump_json(common::parse_json(once), literal);
  if (once != twice) __builtin_trap();
  return 0;
}
