#include "ledger_backend/common/decimal.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "ledger_backend/common/ascii.h"
#include "ledger_backend/common/unicode.h"

namespace common {

namespace {

// printf's %f rounds the exact binary value, ties to even under the default rounding mode:
// exactly the decimal rounding the ledger needs.
std::string fixed_text(double x, int places) {
  char buf[400];
  int n = std::snprintf(buf, sizeof buf, "%.*f", places, x);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) {
    std::string big(static_cast<std::size_t>(n > 0 ? n : 0) + 1, '\0');
    std::snprintf(big.data(), big.size(), "%.*f", places, x);
    big.resize(static_cast<std::size_t>(n));
    return big;
  }
  return std::string(buf, static_cast<std::size_t>(n));
}

// Maps Unicode decimal digits to ASCII and strips the surrounding white space. Returns false when a
// character could not belong to a number at all.
std::string normalize_number_text(std::string_view text) {
  std::string trimmed = strip(text);
  std::string out;
  out.reserve(trimmed.size());
  std::size_t pos = 0;
  while (pos < trimmed.size()) {
    unsigned char c = static_cast<unsigned char>(trimmed[pos]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++pos;
      continue;
    }
    char32_t cp = next_code_point(trimmed, pos);
    int d = decimal_digit_value(cp);
    // Anything else outside ASCII cannot be part of a number; keep a marker that never matches.
    out += d >= 0 ? static_cast<char>('0' + d) : '\x01';
  }
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Consumes digits with single underscores between them; returns the digits without underscores.
bool take_digits(const std::string& s, std::size_t& pos, std::string& out) {
  std::size_t start = out.size();
  while (pos < s.size()) {
    if (is_digit(s[pos])) {
      out += s[pos++];
    } else if (s[pos] == '_' && out.size() > start && pos + 1 < s.size() && is_digit(s[pos + 1])) {
      ++pos;
    } else {
      break;
    }
  }
  return out.size() > start;
}

}  // namespace

double round_to_exact(double x, int places) {
  if (!std::isfinite(x)) return x;
  return std::strtod(fixed_text(x, places).c_str(), nullptr);
}

// Printing and re-reading costs about a microsecond, and a large ledger makes millions of
// roundings. Scaling by a power of ten is exact up to one rounding of the product, so unless the
// scaled value lies within that error of a half, the nearest integer is already decided and the
// quotient k / 10^places is the double nearest to the decimal. Near-halves (the ties that decide
// a cent), large and non-finite values take the exact path.
double round_to(double x, int places) {
  static constexpr double kScale[] = {1.0, 10.0, 100.0, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
  if (places < 0 || places > 9) return round_to_exact(x, places);
  const double scale = kScale[places];
  const double y = x * scale;
  // Below 2^50 the floor and the fraction are exact; larger and non-finite values go the exact way.
  if (!(std::fabs(y) < 0x1p50)) return round_to_exact(x, places);
  const double floor_y = std::floor(y);
  const double frac = y - floor_y;
  // The product is off by at most half an ulp of y; twice that keeps a clear margin.
  if (std::fabs(frac - 0.5) <= std::fabs(y) * 0x1p-52 + 0x1p-1074) return round_to_exact(x, places);
  const double k = frac < 0.5 ? floor_y : floor_y + 1.0;
  // A negative value that rounds to zero keeps its sign, as the exact rounding gives it.
  return std::copysign(k / scale, x);
}

std::string format_fixed(double x, int places) { return fixed_text(x, places); }

namespace {

// Plain ASCII digits with at most one inner point ("12", "0.155"), the form nearly every stored
// number has: read straight, with the same correctly rounded result as the general way.
std::optional<double> plain_decimal(std::string_view text) {
  if (text.empty() || text.size() > 64 || !is_digit(text.front()) || !is_digit(text.back())) return std::nullopt;
  bool point = false;
  for (const char c : text) {
    if (c == '.' && !point) {
      point = true;
    } else if (!is_digit(c)) {
      return std::nullopt;
    }
  }
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<double> parse_float_text(std::string_view text) {
  if (const auto plain = plain_decimal(text)) return plain;
  std::string s = normalize_number_text(text);
  std::size_t pos = 0;
  std::string clean;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) clean += s[pos++];
  std::string_view rest = std::string_view(s).substr(pos);
  if (ascii_iequals(rest, "inf") || ascii_iequals(rest, "infinity")) {
    return clean == "-" ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
  }
  if (ascii_iequals(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();

  bool int_digits = take_digits(s, pos, clean);
  bool frac_digits = false;
  if (pos < s.size() && s[pos] == '.') {
    clean += '.';
    ++pos;
    frac_digits = take_digits(s, pos, clean);
  }
  if (!int_digits && !frac_digits) return std::nullopt;
  if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
    clean += 'e';
    ++pos;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) clean += s[pos++];
    if (!take_digits(s, pos, clean)) return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  return std::strtod(clean.c_str(), nullptr);
}

std::optional<std::int64_t> parse_int_text(std::string_view text, bool allow_underscores) {
  std::string s = normalize_number_text(text);
  std::size_t pos = 0;
  bool negative = false;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) negative = s[pos++] == '-';
  std::string digits;
  if (allow_underscores) {
    if (!take_digits(s, pos, digits)) return std::nullopt;
  } else {
    while (pos < s.size() && is_digit(s[pos])) digits += s[pos++];
    if (digits.empty()) return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // Accumulate negatively so INT64_MIN reads too.
  std::int64_t value = 0;
  for (char c : digits) {
    int d = c - '0';
    if (value < (std::numeric_limits<std::int64_t>::min() + d) / 10) return std::nullopt;
    value = value * 10 - d;
  }
  if (!negative) {
    if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    value = -value;
  }
  return value;
}

}  // namespace common
