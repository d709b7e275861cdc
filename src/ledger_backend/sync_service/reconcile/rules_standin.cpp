// TODO(merge): delete with rules_standin.h once the rules and matching folders are in the tree.
#include "ledger_backend/sync_service/reconcile/rules_standin.h"


#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/sync_service/reuse/shared_rules.h"

namespace sync_service {

namespace {
// Answers questions about notes, orders, currency, wear and cost by forwarding to reuse_detail;
// only tag removal is worked out here. Both note functions first turn the JSON note into text
// through one helper, so a falsy note counts as empty text and not as a printed null.
std::string note_of(const common::Json& note) {
  return common::is_truthy(note) ? common::text_form(note) : std::string();
}
}  // namespace

std::string _append_note_tag(const common::Json& note, std::string_view tag) {
  return reuse_detail::append_note_tag(note_of(note), tag);
}

std::string _strip_note_tag(const common::Json& note, std::string_view tag) {
  const std::string raw = note_of(note);
  std::string text;
  std::size_t from = 0;
  // An empty tag must skip the loop: find would match it at the same position each time and the
  // scan would never advance.
  if (!tag.empty()) {
    for (std::size_t at = raw.find(tag); at != std::string::npos; at = raw.find(tag, from)) {
      text.append(raw, from, at - from);
      // The space keeps the words on both sides of a removed tag apart: with tag "[x]", "a[x]b"
      // becomes "a b".
      text.push_back(' ');
      from = at + tag.size();
    }
  }
  text.append(raw, from, std::string::npos);
  std::string out;
  std::size_t pos = 0;
  bool pending_space = false;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = common::next_code_point(text, pos);
    if (common::is_space_code_point(cp)) {
      // A space is only owed once something has been written, and only the next visible character
      // pays it. Leading and trailing whitespace therefore vanish, and inner runs shrink to one
      // space.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(text, start, pos - start);
  }
  return out;
}

bool _order_is_settled(const common::Json& row) { return reuse_detail::order_is_settled(row); }
bool _order_is_cancelled(const common::Json& row) { return reuse_detail::order_is_cancelled(row); }
std::string _order_currency(const common::Json& row) { return reuse_detail::order_currency(row); }
double _to_cny(double amount, std::string_view currency, double usd_cny_rate) {
  return reuse_detail::to_cny(amount, currency, usd_cny_rate);
}
bool _wear_equals(const common::Json& a, const common::Json& b, double tol) {
  return reuse_detail::wear_equals(a, b, tol);
}
double _recompute_furnace_cost(db::LedgerConnection& conn, std::int64_t furnace_id) {
  return reuse_detail::recompute_furnace_cost(conn, furnace_id);
}

}  // namespace sync_service
