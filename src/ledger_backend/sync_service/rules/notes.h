#pragma once
// Note tags: the bracketed tags that matching and binding append to a record's note, separated
// from the user's text by one space. Pure; any thread.

#include <string>
#include <string_view>

#include "ledger_backend/common/json.h"
#include "ledger_backend/common/unicode_pattern.h"

namespace sync_service {

// One co-invest share tag of a note ("[自打 100%]", "[合股自占 7.93% · ¥227.18/¥2863.46]") with the
// white space before it.
extern const common::UnicodePattern _SHARE_NOTE_TAG_RE;

// The tag of a furnace the user filled alone.
inline constexpr std::string_view SELF_RUN_NOTE_TAG = "[自打 100%]";

// The note (null, "", 0 and false read as "") stripped, with " " + `tag` appended unless the tag
// already occurs in it exactly. The user's inner white space stays as it is.
std::string _append_note_tag(const common::Json& note, std::string_view tag);
// The same for a note already read as text (empty for a note that is not set).
std::string with_note_tag(std::string_view note, std::string_view tag);

// The note with every occurrence of `tag` removed and every run of white space (line breaks
// included) collapsed to one space, trimmed.
std::string _strip_note_tag(const common::Json& note, std::string_view tag);

// The share tag of a furnace: "[自打 100%]" for mode "self" whatever the numbers; otherwise
// "[合股自占 " + ratio × 100 + "% · ¥" + self_value + "/¥" + value_c + "]", each number with two
// decimals (half to even on the exact double, no separators).
std::string _share_note_tag(std::string_view mode, double ratio, double self_value, double value_c);

// The note with every share tag (and the white space before it) removed and `tag` appended once;
// white space collapsed to single spaces, trimmed.
std::string _replace_share_note_tag(const common::Json& note, std::string_view tag);

// The note as text: "" for null and values that count as empty, else its text form.
std::string note_text(const common::Json& note);

}  // namespace sync_service
