/*
 * Appends, removes and replaces bracketed tags in a record's note. The overloads that take JSON
 * read it through note_text first. Appending trims only the ends of the note, while removing or
 * replacing a tag also collapses the white space inside it, line breaks included.
 */
#include "ledger_backend/sync_service/rules/notes.h"

#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"

namespace sync_service {

namespace {

// Splits on runs of white space, drops empty pieces and joins them with one ASCII space.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto seq = common::decode_utf8(text, pos);
    if (seq.valid && common::is_space_code_point(seq.code_point)) {
      // A space is only remembered here and written before the next visible character, so leading
      // and trailing runs leave nothing behind.
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(text.substr(pos, seq.length));
    }
    pos += seq.length;
  }
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Continuing behind the inserted text keeps a replacement that contains `from` from being
    // replaced again.
    pos += to.size();
  }
}

}  // namespace

std::string note_text(const common::Json& note) {
  if (!common::is_truthy(note)) return "";
  return common::text_form(note);
}

std::string with_note_tag(std::string_view note, std::string_view tag) {
  std::string text = common::strip(note);
  if (text.find(tag) != std::string::npos) return text;
  // The second strip matters for an empty note, where the joined text would begin with the
  // separating space.
  return common::strip(text + " " + std::string(tag));
}

std::string _append_note_tag(const common::Json& note, std::string_view tag) {
  return with_note_tag(note_text(note), tag);
}

std::string _strip_note_tag(const common::Json& note, std::string_view tag) {
  std::string text = note_text(note);
  // The tag gives way to a space so that the words on both sides stay apart: "a[x]b" without "[x]"
  // becomes "a b".
  replace_all(text, tag, " ");
  return collapse_white_space(text);
}

std::string _share_note_tag(std::string_view mode, double ratio, double self_value, double value_c) {
  if (mode == "self") return std::string(SELF_RUN_NOTE_TAG);
  // `ratio` is a fraction: 0.0793 is written as 7.93%.
  return "[合股自占 " + common::format_fixed(ratio * 100.0, 2) + "% · ¥" + common::format_fixed(self_value, 2) +
         "/¥" + common::format_fixed(value_c, 2) + "]";
}

std::string _replace_share_note_tag(const common::Json& note, std::string_view tag) {
  // Old share tags go by pattern and not by exact text, since their numbers may differ from those
  // in the new tag.
  const std::string rest = common::strip(_SHARE_NOTE_TAG_RE.remove_all(note_text(note)));
  return collapse_white_space(rest + " " + std::string(tag));
}

}  // namespace sync_service
