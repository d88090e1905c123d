#include "common/numbers.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/text.hpp"

namespace kav {

namespace {
// Removes underscores that sit between two digits; nullopt for any other underscore.
std::optional<std::string> strip_underscores(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      const bool ok = i > 0 && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i - 1])) &&
                      std::isdigit(static_cast<unsigned char>(s[i + 1]));
      if (!ok) return std::nullopt;
      continue;
    }
    out += s[i];
  }
  return out;
}
}  // namespace

std::optional<int64_t> parse_int(std::string_view text) {
  auto s = trim_ascii(text);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  auto digits = strip_underscores(s);
  if (!digits || digits->empty()) return std::nullopt;
  for (char c : *digits)
    if (c < '0' || c > '9') return std::nullopt;
  auto v = parse_digits(*digits);
  if (!v) {
    // only -2^63 exceeds the positive range
    if (neg && *digits == "9223372036854775808") return INT64_MIN;
    return std::nullopt;
  }
  return neg ? -*v : *v;
}

std::optional<int64_t> parse_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (v > (static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(c - '0')) / 10) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return static_cast<int64_t>(v);
}

std::optional<double> parse_float(std::string_view text) {
  auto s = trim_ascii(text);
  if (s.empty()) return std::nullopt;
  std::string body(s);
  std::string lower = ascii_lower(body);
  std::string_view unsigned_part = lower;
  if (!unsigned_part.empty() && (unsigned_part[0] == '+' || unsigned_part[0] == '-'))
    unsigned_part.remove_prefix(1);
  if (unsigned_part == "inf" || unsigned_part == "infinity" || unsigned_part == "nan") {
    double v = unsigned_part == "nan" ? NAN : INFINITY;
    return lower[0] == '-' ? -v : v;
  }
  auto cleaned = strip_underscores(body);
  if (!cleaned) return std::nullopt;
  // Only decimal notation: reject hex floats and stray letters that strtod accepts.
  for (char c : *cleaned) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'))
      return std::nullopt;
  }
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(cleaned->c_str(), &end);
  if (end != cleaned->c_str() + cleaned->size()) return std::nullopt;
  return v;
}

double round_half_even(double value, int ndigits) {
  if (!std::isfinite(value)) return value;
  // Round on the exact decimal expansion of the double, as Python does, so
  // 2.675 (stored just below) rounds to 2.67 and 0.125 to 0.12.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", ndigits >= 0 ? ndigits : 0, value);
  if (ndigits >= 0) {
    // printf rounds the exact binary value half-to-even under the default rounding mode.
    return std::strtod(buf, nullptr);
  }
  const double scale = std::pow(10.0, -ndigits);
  return std::nearbyint(value / scale) * scale;
}

}  // namespace kav
