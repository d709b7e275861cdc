/*
 * Reads fields out of ECO answers whose envelope and member spellings vary. The envelope readers
 * try a StatusData object first and then the top level, the page walk gathers row objects through
 * nested containers, and the converters turn one picked value into text, number, flag or scan
 * state, with a neutral result for a wrong kind. Converters that take a pointer read nullptr as a
 * missing value, so a pick can be passed straight to a conversion. Pointers that come back refer
 * into the caller's document, which must outlive them and stay unmodified.
 */
#include "ledger_backend/clients/eco_furnace/envelope.h"

#include <cmath>
#include <cstdint>

#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/json_find.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"

namespace eco_furnace {

namespace {

constexpr std::array<std::string_view, 4> STATUS_CODE_KEYS = {"ResultCode", "resultCode", "Code", "code"};
constexpr std::array<std::string_view, 6> TOP_CODE_KEYS = {"ResultCode", "resultCode", "Code",
                                                           "code",       "StatusCode", "statusCode"};
constexpr std::array<std::string_view, 6> STATUS_MSG_KEYS = {"ResultMsg", "resultMsg", "Msg",
                                                             "msg",       "Message",   "message"};
constexpr std::array<std::string_view, 8> TOP_MSG_KEYS = {"ResultMsg", "resultMsg", "StatusMsg", "statusMsg",
                                                          "Msg",       "msg",       "Message",   "message"};
constexpr std::array<std::string_view, 6> TRUE_TEXTS = {"1", "true", "yes", "y", "是", "免"};

// find_value looks at most this many containers below the node handed in, and at the first
// FIND_LIST_ITEMS items of a list.
constexpr int FIND_MAX_DEPTH = 5;
constexpr std::size_t FIND_LIST_ITEMS = 5;

// Takes 0 and the empty text, which truthiness would skip: with {"ResultCode": 0, "Code": 5} the
// code is "0", not "5".
bool is_not_null(const Json& value) { return !value.is_null(); }

// The stripped text form of the first value that `accept` takes under `status_keys` in the
// StatusData object, else under `top_keys` in `payload` itself; the empty text when neither has one.
std::string envelope_text(const Json& payload, common::JsonValueTest accept, KeyList status_keys, KeyList top_keys) {
  if (!payload.is_object()) return {};
  const Json* status = common::member(payload, "StatusData");
  if (status != nullptr && status->is_object()) {
    if (const Json* value = common::pick_value(*status, status_keys, accept)) {
      return common::strip(_text_form(*value));
    }
  }
  // A StatusData object without an accepted value does not end the search: {"StatusData": {},
  // "Code": 7} still gives "7".
  if (const Json* value = common::pick_value(payload, top_keys, accept)) return common::strip(_text_form(*value));
  return {};
}

void collect_objects(const Json& list, std::vector<const Json*>& out) {
  for (const Json& item : list) {
    if (item.is_object()) out.push_back(&item);
  }
}

// The node handed in has depth 0, so containers at depth 32 are still read and those at 33 give no
// rows. The caller treats that like an empty container and goes on with its next key.
std::vector<const Json*> extract_list_at(const Json& node, int depth) {
  std::vector<const Json*> rows;
  if (depth > _ECO_WALK_DEPTH_LIMIT) return rows;
  if (node.is_array()) {
    collect_objects(node, rows);
    return rows;
  }
  if (!node.is_object()) return rows;
  for (std::string_view key : _PAGE_CONTAINER_KEYS) {
    const Json* member = common::member(node, key);
    if (member == nullptr) continue;
    // A list settles the answer whatever it holds: {"PageResult": [], "Items": [{...}]} gives no
    // rows.
    if (member->is_array()) {
      collect_objects(*member, rows);
      return rows;
    }
    if (member->is_object()) {
      rows = extract_list_at(*member, depth + 1);
      // Unlike a list, an object without rows lets later keys have their turn: {"PageResult": {},
      // "List": [{...}]} gives the one row of List.
      if (!rows.empty()) return rows;
    }
  }
  return {};
}

}  // namespace

const Json& extract_result_data(const Json& payload) {
  if (!payload.is_object()) return payload;
  const Json* status = common::member(payload, "StatusData");
  if (status != nullptr && status->is_object()) {
    // Presence decides, not content: a null ResultData is returned as it is and hides a top-level
    // ResultData or data.
    if (const Json* result = common::member(*status, "ResultData")) return *result;
  }
  if (const Json* result = common::member(payload, "ResultData")) return *result;
  const Json* data = common::member(payload, "data");
  // A scalar under data is not taken as the result, so {"data": "ok", "Code": 0} comes back whole.
  if (data != nullptr && (data->is_object() || data->is_array())) return *data;
  return payload;
}

std::string _result_code(const Json& payload) {
  return envelope_text(payload, is_not_null, STATUS_CODE_KEYS, TOP_CODE_KEYS);
}

std::string _result_msg(const Json& payload) {
  return envelope_text(payload, common::is_truthy, STATUS_MSG_KEYS, TOP_MSG_KEYS);
}

Json _safe_json(std::string_view body) {
  try {
    return common::parse_json(common::without_byte_order_mark(body));
  } catch (const std::exception&) {
    // Any decoding failure falls back to the text itself; the caller decides what it means.
  }
  // Tested on the body as received, so null here means that no bytes came at all; other
  // undecodable bodies keep their text.
  if (body.empty()) return nullptr;
  Json fallback = Json::object();
  fallback["raw_text"] = common::to_valid_utf8(body, common::Utf8Replacement::EachByte);
  return fallback;
}

const Json* find_value(const Json& node, KeyList keys, int depth) {
  // The depth already used by the caller is taken off the budget: a call with depth 2 may go three
  // more levels down.
  return common::find_value(node, keys, {FIND_MAX_DEPTH - depth, FIND_LIST_ITEMS});
}

std::vector<const Json*> _extract_list(const Json& node) { return extract_list_at(node, 0); }

const Json* _pick(const Json& node, KeyList keys) { return common::pick_value(node, keys); }

// Returns a copy, so a temporary may be passed as the default, unlike with the pointer form, whose
// result lives only as long as `node`.
Json _pick(const Json& node, KeyList keys, const Json& default_value) {
  const Json* value = _pick(node, keys);
  return value != nullptr ? *value : default_value;
}

// The result refers to the argument itself when that is an object, so it must not outlive the
// argument.
const Json& _as_dict(const Json& value) {
  static const Json empty = Json::object();
  return value.is_object() ? value : empty;
}

std::string _to_str(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return common::strip(value.get_ref<const std::string&>());
    case Json::value_t::boolean:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return _text_form(value);
    default:
      return {};
  }
}

std::string _to_str(const Json* value) { return value != nullptr ? _to_str(*value) : std::string(); }

std::string _to_scalar_str(const Json& value) {
  if (value.is_boolean()) return {};
  return _to_str(value);
}

Json _to_qr_state(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      // Unsigned integers above the signed 64-bit range also pass unchanged; the range limit below
      // concerns floats only.
      return value;
    case Json::value_t::number_float: {
      double x = value.get<double>();
      // 2^63 is the first value that no longer fits; the bound itself is exact in a double.
      if (std::isfinite(x) && std::trunc(x) == x && x >= -9223372036854775808.0 && x < 9223372036854775808.0) {
        // The range test has to come before this cast, because converting a double that does not
        // fit is undefined behaviour. 2.0 gives 2, while 2.5 gives the empty text.
        return static_cast<std::int64_t>(x);
      }
      return "";
    }
    case Json::value_t::string:
      return common::strip(value.get_ref<const std::string&>());
    default:
      return "";
  }
}

std::optional<double> _to_float(const Json& value) {
  return common::read_number(value, {.booleans = false, .finite_only = true});
}

std::optional<double> _to_float(const Json* value) { return value != nullptr ? _to_float(*value) : std::nullopt; }

// The default replaces only a missing or unreadable number; a real 0 is returned as 0.
double _to_float(const Json& value, double default_value) { return _to_float(value).value_or(default_value); }

double _to_float(const Json* value, double default_value) { return _to_float(value).value_or(default_value); }

bool _to_bool(const Json& value) {
  // Numbers and texts follow different rules: the number 2 is true, but the text "2" is not among
  // the accepted texts and is false.
  if (value.is_boolean() || value.is_number()) return common::is_truthy(value);
  if (!value.is_string()) return false;
  std::string text = common::to_lower(common::strip(value.get_ref<const std::string&>()));
  for (std::string_view truth : TRUE_TEXTS) {
    if (text == truth) return true;
  }
  return false;
}

bool _to_bool(const Json* value) { return value != nullptr && _to_bool(*value); }

}  // namespace eco_furnace
