/*
 * Judges the decoded answers to order actions by their signs of failure and of success, and
 * collects the order numbers from lookup answers. Failure is read from false results, error texts,
 * error codes and false success flags; success from envelope codes, true flags or ids. The tests
 * are separate and keep no state between calls, so the caller has to run the failure tests before
 * the proof tests: one answer can hold both signs. Walks into nested data stop at a shared depth
 * limit.
 */
#include "ledger_backend/clients/eco_furnace/order_action.h"

#include <unordered_set>

#include "ledger_backend/clients/eco_furnace/envelope.h"
#include "ledger_backend/common/json_find.h"
#include "ledger_backend/common/unicode.h"

namespace eco_furnace {

namespace {

constexpr std::array<std::string_view, 4> ENVELOPE_CODE_KEYS = {"ResultCode", "resultCode", "Code", "code"};
constexpr std::array<std::string_view, 9> ORDER_NUMBER_KEYS = {
    "OrderNum", "orderNum", "OrderNums", "orderNums", "OrderId", "orderId", "OrderID", "OrderIds", "orderIds"};
constexpr std::array<std::string_view, 10> ORDER_CONTAINER_KEYS = {
    "ResultData", "resultData", "OrderList", "orderList", "Orders", "orders", "List", "list", "Items", "items"};

// The value must be a text: get_ref converts nothing, so callers test is_string() first.
std::string lowered_stripped(const Json& text) {
  return common::to_lower(common::strip(text.get_ref<const std::string&>()));
}

// The two nodes an envelope test looks at: the answer and its StatusData object.
std::vector<const Json*> envelope_nodes(const Json& payload) {
  // The pointers reach into `payload`, so the list must not outlive it.
  std::vector<const Json*> nodes{&payload};
  const Json* status = common::member(payload, "StatusData");
  if (status != nullptr && status->is_object()) nodes.push_back(status);
  return nodes;
}

bool has_true_flag(const Json& node, KeyList keys) { return common::pick_value(node, keys, _is_true_flag) != nullptr; }

// A placeholder id: the number 0 or the text "0". ECO fills id fields with it when nothing was
// created, so it never proves that an action ran.
bool is_zero_id(const Json& value) {
  // The comparison is numeric, so 0.0 is a placeholder as well, whereas a text must strip to
  // exactly "0": " 0 " is one, "00" is not.
  if (value.is_number()) return value == 0;
  return value.is_string() && common::strip(value.get_ref<const std::string&>()) == "0";
}

bool is_order_number(const Json& value) {
  if (value.is_boolean() || is_zero_id(value)) return false;
  if (value.is_number()) return true;
  return value.is_string() && !common::strip(value.get_ref<const std::string&>()).empty();
}

// Looks at the node's direct members and stops at the first proof. A false success flag is no
// counter-proof here; the search just goes on to the ids, since reporting failures is
// inner_action_error's part.
bool node_proves(const Json& node) {
  if (has_true_flag(node, _INNER_FAILURE_FLAG_KEYS)) return true;
  for (std::string_view key : ORDER_NUMBER_KEYS) {
    const Json* value = common::member(node, key);
    if (value == nullptr) continue;
    if (is_order_number(*value)) return true;
    // One real number in the list is enough: [0, "A1"] proves the action, [0, "0"] does not.
    if (value->is_array()) {
      for (const Json& item : *value) {
        if (is_order_number(item)) return true;
      }
    }
  }
  for (std::string_view key : _ACTION_TRADE_OFFER_KEYS) {
    const Json* value = common::member(node, key);
    // A flag in an id field says nothing about which offer was made.
    if (value == nullptr || value->is_boolean() || is_zero_id(*value)) continue;
    if (!_to_str(*value).empty()) return true;
  }
  return has_true_flag(node, _CONFIRMATION_FLAG_KEYS);
}

// Tests an object together with its direct members under the result keys; a list item starts the
// whole test again one level deeper. For {"Data": [{"OrderNum": "A1"}]} the outer object proves
// nothing, the list is entered at depth 1 and its item, at depth 2, proves the action. An object
// directly under a result key is tested for its own members, but its result keys are not followed.
bool structured_proof_at(const Json& data, int depth) {
  if (depth > _ECO_WALK_DEPTH_LIMIT) return false;
  if (data.is_array()) {
    for (const Json& item : data) {
      if (item.is_object() && structured_proof_at(item, depth + 1)) return true;
    }
    return false;
  }
  if (!data.is_object()) return false;
  std::vector<const Json*> nodes{&data};
  for (std::string_view key : _ACTION_RESULT_KEYS) {
    const Json* value = common::member(data, key);
    if (value != nullptr && (value->is_object() || value->is_array())) nodes.push_back(value);
  }
  for (const Json* node : nodes) {
    if (node->is_array()) {
      if (structured_proof_at(*node, depth + 1)) return true;
    } else if (node_proves(*node)) {
      return true;
    }
  }
  return false;
}

// Walks an answer depth first. `ids_` keeps the order in which the numbers were found, `seen_`
// holds the same texts to detect repeats.
class OrderIdCollector {
 public:
  void walk(const Json& node, int depth) {
    if (depth > _ECO_WALK_DEPTH_LIMIT) return;
    if (node.is_string()) {
      collect(node);
    } else if (node.is_array()) {
      for (const Json& item : node) walk(item, depth + 1);
    } else if (node.is_object()) {
      for (std::string_view key : ORDER_NUMBER_KEYS) {
        if (const Json* value = common::member(node, key)) walk(*value, depth + 1);
      }
      for (std::string_view key : ORDER_CONTAINER_KEYS) {
        const Json* value = common::member(node, key);
        // Unlike the order-number members above, a container is followed only when it is a list or
        // an object; a plain text in one would otherwise be collected as an order number.
        if (value != nullptr && (value->is_array() || value->is_object())) walk(*value, depth + 1);
      }
    }
  }

  // Empties the collector's list, so it is meant for a single call after the walk.
  std::vector<std::string> take() { return std::move(ids_); }

 private:
  void collect(const Json& value) {
    std::string id = _to_str(value);
    // insert stores a copy and reports whether the text was new, which leaves `id` free to be
    // moved into the list.
    if (id.empty() || !seen_.insert(id).second) return;
    ids_.push_back(std::move(id));
  }

  std::vector<std::string> ids_;
  std::unordered_set<std::string> seen_;
};

}  // namespace

std::string_view _openapi_error_hint(std::string_view code) {
  // The returned view points at the table's string literals, so it stays valid for the whole run.
  for (const OpenApiErrorHint& row : _OPENAPI_ERROR_HINTS) {
    if (row.code == code) return row.hint;
  }
  return {};
}

Json EcoActionResult::to_json() const {
  Json out = Json::object();
  out["ok"] = ok;
  out["needs_confirmation"] = needs_confirmation;
  out["message"] = message;
  out["trade_offer_id"] = trade_offer_id;
  out["result"] = result;
  return out;
}

bool _is_true_flag(const Json& value) {
  if (value.is_string()) {
    std::string text = lowered_stripped(value);
    return text == "true" || text == "1" || text == "yes";
  }
  return common::is_truthy(value);
}

bool _is_false_flag(const Json& value, bool zero_int) {
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_string()) {
    std::string text = lowered_stripped(value);
    return text == "false" || text == "0";
  }
  if (value.is_number_integer()) return zero_int && value == 0;
  return false;
}

bool explicit_false_result(const Json& payload) {
  if (!payload.is_object()) return payload.is_boolean() && !payload.get<bool>();
  for (const Json* node : envelope_nodes(payload)) {
    for (std::string_view key : _ACTION_RESULT_KEYS) {
      const Json* value = common::member(*node, key);
      // Just the boolean counts: 0, "false" or null under these keys do not settle the matter here
      // and are left to the later tests.
      if (value != nullptr && value->is_boolean() && !value->get<bool>()) return true;
    }
  }
  return false;
}

std::string inner_action_error(const Json& data) {
  if (!data.is_object()) return {};
  for (std::string_view key : _INNER_ERROR_MESSAGE_KEYS) {
    const Json* value = common::member(data, key);
    if (value == nullptr || value->is_null() || value->is_array() || value->is_object()) continue;
    if (value->is_boolean()) {
      // A false error member means no error. A true one carries no text of its own, so the message
      // names the key instead.
      if (!value->get<bool>()) continue;
      return "ECO 操作返回失败（" + std::string(key) + "=true）";
    }
    std::string detail = common::strip(_text_form(*value));
    // These texts stand for no error; without the test, "Error": "0" would be reported as a
    // failure.
    if (!detail.empty() && detail != "0" && detail != "false" && detail != "False") return detail;
  }
  for (std::string_view key : _INNER_ERROR_CODE_KEYS) {
    const Json* value = common::member(data, key);
    if (value == nullptr || value->is_null()) continue;
    std::string code = common::strip(_text_form(*value));
    // A success code does not end the search: with ErrorCode "0" and errCode "5002", the second
    // decides and its hint is returned with the code appended. A code without a hint gets the
    // general text.
    if (code.empty() || code == "0" || code == "200") continue;
    std::string_view hint = _openapi_error_hint(code);
    if (!hint.empty()) return std::string(hint) + "（ErrorCode=" + code + "）";
    return "ECO 操作失败（ErrorCode=" + code + "）";
  }
  for (std::string_view key : _INNER_FAILURE_FLAG_KEYS) {
    const Json* value = common::member(data, key);
    if (value == nullptr) continue;
    // IsSuccess/isSuccess are typed flags where 0 means false; Success/success also carry counts.
    bool zero_int = key.substr(0, 2) == "Is" || key.substr(0, 2) == "is";
    // A flag that is not clearly false, such as null, is no failure; whether the action ran is
    // then for the proof tests to decide.
    if (_is_false_flag(*value, zero_int)) return "ECO 操作返回失败（" + std::string(key) + "=false）";
  }
  return {};
}

bool _action_envelope_affirmative(const Json& payload) {
  if (!payload.is_object()) return false;
  for (const Json* node : envelope_nodes(payload)) {
    for (std::string_view key : ENVELOPE_CODE_KEYS) {
      const Json* value = common::member(*node, key);
      if (value == nullptr || value->is_null() || value->is_array() || value->is_object()) continue;
      std::string code = common::strip(_text_form(*value));
      // Another code is not a rejection at this point: the remaining keys, the success flags and
      // the StatusData object can still affirm the answer.
      if (code == "0" || code == "200") return true;
    }
    if (has_true_flag(*node, _INNER_FAILURE_FLAG_KEYS)) return true;
  }
  return false;
}

bool _result_data_has_structured_proof(const Json& data) { return structured_proof_at(data, 0); }

// Does no judging of its own: `ok` keeps its default of true, so calling this before the failure
// and proof tests would report a failed action as done.
EcoActionResult offer_action_result(const Json& data, const Json& payload, std::string_view default_message) {
  const Json& node = _as_dict(data);
  const Json* confirmation = find_value(node, _CONFIRMATION_FLAG_KEYS);
  const Json* offer = find_value(node, _ACTION_TRADE_OFFER_KEYS);
  const Json* message = find_value(node, _ACTION_MESSAGE_KEYS);

  EcoActionResult result;
  result.needs_confirmation = confirmation != nullptr && _is_true_flag(*confirmation);
  // A message that is present but falsy, such as an empty text, gives way to the envelope's
  // message and then to the default.
  if (message != nullptr && common::is_truthy(*message)) {
    result.message = _text_form(*message);
  } else {
    std::string envelope_message = _result_msg(payload);
    result.message = envelope_message.empty() ? std::string(default_message) : std::move(envelope_message);
  }
  if (offer != nullptr) result.trade_offer_id = _text_form(*offer);
  // Stores `data` rather than `node`, so a result that is no object is kept as it came.
  result.result = data;
  return result;
}

std::vector<std::string> _extract_order_ids(const Json& data) {
  OrderIdCollector collector;
  collector.walk(data, 0);
  return collector.take();
}

}  // namespace eco_furnace
