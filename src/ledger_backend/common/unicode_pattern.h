#pragma once
// A regular expression over UTF-8 text with Unicode classes (ICU underneath): \d is any script's
// decimal digit, and case-insensitive patterns fold every script. Compiled once; matching is
// safe from any number of threads at the same time.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace common {

class UnicodePattern {
 public:
  // Compiles `pattern` (ICU syntax). Only "\n" ends a line for ^ and $, so "$" matches at the end
  // of the text or before a final "\n". Throws std::logic_error for a pattern ICU refuses.
  explicit UnicodePattern(std::string_view pattern, bool case_insensitive = false);
  ~UnicodePattern();
  UnicodePattern(const UnicodePattern&) = delete;
  UnicodePattern& operator=(const UnicodePattern&) = delete;

  // The pattern as compiled.
  const std::string& pattern() const { return pattern_; }

  // Group `group` (0: the whole match) of the first match in `text`; nullopt when nothing
  // matches. A group that took no part in the match gives "".
  std::optional<std::string> search(std::string_view text, int group = 0) const;

  // `text` with every non-overlapping match taken out, left to right; `text` unchanged (byte for
  // byte) when nothing matches.
  std::string remove_all(std::string_view text) const;

 private:
  std::string pattern_;
  struct Compiled;  // ICU's pattern
  std::unique_ptr<Compiled> compiled_;
};

}  // namespace common
