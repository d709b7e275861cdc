// Feeds arbitrary bytes, read as JSON, through the checks a POST or PATCH of /api/records runs on
// its body: the editable fields, the real time, the period and the sale status, and the lock list.
// A refusal must be a common::ValueError (answered with 400); whatever is accepted must be within the fields' rules.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/json.h"
#include "ledger_backend/records/fields.h"

namespace {

// A value that is not text matches nothing, so a null or a number in a field that must hold a
// listed word fails the check as well.
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& values, const common::Json& text) {
  if (!text.is_string()) return false;
  for (std::string_view v : values) {
    if (v == text.get_ref<const std::string&>()) return true;
  }
  return false;
}

// Looks only at the names the conversion reports as copied. at() throws for a reported name the
// record lacks, and nothing here catches it, so such a mismatch ends the run too.
void check_converted(const common::Json& record, const std::set<std::string>& copied) {
  for (const std::string& name : copied) {
    const common::Json& value = record.at(name);
    if (value.is_number()) {
      const double number = value.get<double>();
      if (!std::isfinite(number)) std::abort();
      if (name == "self_ratio" && !(number >= 0.0 && number <= 1.0)) std::abort();
      if (name == "fee_rate" && !(number >= 0.0 && number <= 100.0)) std::abort();
      // Applies to every numeric field and to both signs; exactly 1e12 still passes.
      if (std::fabs(number) > 1e12) std::abort();
    } else if (!value.is_null() && !value.is_string()) {
      std::abort();
    }
  }
  // The loop has already passed each copied name through at(), so indexing the const record finds
  // an existing key.
  if (copied.count("mode") && !one_of(records::VALID_MODES, record["mode"])) std::abort();
  if (copied.count("fee_mode") && !one_of(records::VALID_FEE_MODES, record["fee_mode"])) std::abort();
  if (copied.count("sale_status") && !one_of(records::VALID_SALE_STATUS, record["sale_status"])) std::abort();
  // get_ref throws for a value that is not text, so a null period name ends the run instead of
  // passing as absent.
  if (copied.count("period_name") && record["period_name"].get_ref<const std::string&>().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  common::Json body;
  try {
    body = common::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const common::JsonParseError&) {
    return 0;
  }
  if (!body.is_object()) return 0;

  common::Json record = common::Json::object();
  std::set<std::string> copied;
  try {
    // Only ValueError counts as a refusal; any other exception escapes and is reported as a crash.
    copied = records::_apply_editable_fields(record, body);
  } catch (const common::ValueError&) {
    return 0;
  }
  check_converted(record, copied);

  common::Json occurred_at;
  try {
    // A missing key is passed on as null, the same as an explicit null in the body.
    occurred_at = records::_parse_occurred_at(body.contains("occurred_at") ? body["occurred_at"] : common::Json());
  } catch (const common::ValueError&) {
    return 0;
  }
  // "YYYY-MM-DD HH:MM:SS" or nothing.
  if (!occurred_at.is_null() && occurred_at.get_ref<const std::string&>().size() != 19) std::abort();

  const std::string period = records::_resolve_period_name(
      record.contains("period_name") ? record["period_name"] : common::Json(), occurred_at);
  if (period.empty()) std::abort();

  const common::Json current = record.contains("sale_status") ? record["sale_status"] : common::Json();
  const common::Json status(records::_derive_sale_status(record, current));
  if (!one_of(records::VALID_SALE_STATUS, status)) std::abort();

  // The stored list is taken raw from the body, so JSON of any kind reaches the merge, which has
  // no handler around it: it must cope, not refuse.
  const common::Json stored = body.contains("user_locked_fields") ? body["user_locked_fields"] : common::Json();
  const std::string locks = records::_merge_locked_fields(stored, copied);
  if (!common::parse_json(locks).is_array()) std::abort();
  return 0;
}
