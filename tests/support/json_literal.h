#pragma once
// JSON written in a test as text, read by the engine's own reader.

#include <string_view>

#include "ledger_backend/common/json.h"

namespace test_support {

inline common::Json J(std::string_view text) { return common::parse_json(text); }

}  // namespace test_support
