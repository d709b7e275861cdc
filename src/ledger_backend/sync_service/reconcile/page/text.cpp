// Rows written as JSON text for the reconcile page: every column a row object keeps, in order,
// without making the row a map first.
#include <string>
#include <string_view>

#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/sync_service/reconcile/page/page.h"
#include "ledger_backend/sync_service/rules/platform.h"

namespace sync_service::page_detail {

// A platform that _canonical_platform turns into no code is still written, as its own text form
// with the outer blanks stripped.
std::string platform_text(const common::Json& platform) {
  const std::string code = _canonical_platform(platform);
  return code.empty() ? common::strip(common::text_form(platform)) : code;
}

// Builds each column's key text once, ready to be written for every row. A repeated column name
// keeps its first position and leaves an empty text at the later ones: id, note, id gives keys for
// the first two and nothing for the third.
KeptColumns first_of_names(const db::RecordLayout& layout) {
  KeptColumns keys(layout.size());
  for (std::size_t k = 0; k < layout.size(); ++k) {
    bool first = true;
    for (std::size_t j = 0; j < k; ++j) {
      if (layout.name(j) == layout.name(k)) first = false;
    }
    if (!first) continue;
    common::append_json_string(keys[k], layout.name(k));
    keys[k] += ": ";
  }
  return keys;
}

// `kept` needs an entry for each column of `row`, and an empty one means the column is skipped. A
// negative `replaced` matches no column, so every value comes from the row.
void write_columns(Members& members, const db::RecordRow& row, const KeptColumns& kept, int replaced,
                   std::string_view replacement) {
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (kept[i].empty()) continue;
    std::string& out = members.written_key(kept[i]);
    if (static_cast<int>(i) == replaced) {
      common::append_json_string(out, replacement);
    } else {
      db::append_json_value(out, row.at(i));
    }
  }
}

void flush_some(std::string& out, PageText& text) {
  // Below 65536 bytes the buffer is left as it is, so text can remain in `out` after the last
  // call.
  if (out.size() < (std::size_t{1} << 16)) return;
  text.append(out);
  out.clear();
}

std::string row_text(const db::RecordRow& row, const KeptColumns& kept) {
  std::string text = "{";
  Members members(text);
  write_columns(members, row, kept);
  text += '}';
  return text;
}

}  // namespace sync_service::page_detail
