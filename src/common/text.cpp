/*
 * Handles text as UTF-8 bytes, going to code points where whitespace, case or character positions
 * matter. decode_utf8_at is the base: the validity check, the slicing, the case mapping and the
 * conversion to UTF-32 step through a string with it, and append_utf8 writes the results back.
 * Invalid input never fails; it turns into U+FFFD or makes is_valid_utf8 return false. The helpers
 * that fold only A to Z, split on one char or replace substrings work on bytes and leave other
 * bytes as they are. Nothing is kept between calls.
 */
#include "common/text.hpp"

#include <algorithm>

namespace kav {

// The caller must ensure i < s.size(). Each path moves i forward by at least one, which is what
// lets the loops over a string end.
char32_t decode_utf8_at(std::string_view s, size_t& i, bool& ok) {
  ok = true;
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len;
  char32_t cp;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    ok = false;
    ++i;
    return 0xFFFD;
  }
  // A sequence cut off by the end of the string consumes just its lead byte, so E2 82 at the end
  // yields two U+FFFD, one per byte.
  if (i + static_cast<size_t>(len) > s.size()) {
    ok = false;
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((b & 0xC0) != 0x80) {
      ok = false;
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past the Unicode limit. C0 AF, for example, has
  // valid bit patterns but gives 0x2F, which fits in one byte, so it is refused.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    ok = false;
    ++i;
    return 0xFFFD;
  }
  i += static_cast<size_t>(len);
  return cp;
}

// The value is not checked, so the caller must pass a valid code point. U+20AC takes the
// three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

// Maps one code point to one code point; anything outside the listed ranges comes back unchanged.
char32_t lower_cp(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;                        // Latin-1
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x138 && c != 0x149) {       // Latin Extended-A
    // In these two runs the capitals have odd numbers, so 0x139 becomes 0x13A. The next line
    // handles pairs with even capitals, such as 0x100 and 0x101.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 1) ? c + 1 : c;
    return (c % 2 == 0) ? c + 1 : c;
  }
  if (c == 0x178) return 0xFF;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;                      // Greek
  if (c >= 0x410 && c <= 0x42F) return c + 32;                                    // Cyrillic
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

char32_t upper_cp(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;
  // Needs its own case because the capital lies outside Latin-1; subtracting 32 would give 0xDF,
  // the sharp s.
  if (c == 0xFF) return 0x178;
  if (c >= 0x100 && c <= 0x17F && c != 0x131 && c != 0x138 && c != 0x149) {
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 0) ? c - 1 : c;
    return (c % 2 == 1) ? c - 1 : c;
  }
  // Final sigma, 0x3C2, is left out because subtracting 32 would land on the unassigned 0x3A2.
  if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) return c - 32;
  if (c >= 0x430 && c <= 0x44F) return c - 32;
  if (c >= 0x450 && c <= 0x45F) return c - 80;
  return c;
}

template <typename F>
std::string map_cps(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  bool ok;
  while (i < s.size()) append_utf8(out, f(decode_utf8_at(s, i, ok)));
  return out;
}

}  // namespace

std::u32string utf8_to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  bool ok;
  while (i < s.size()) out += decode_utf8_at(s, i, ok);
  return out;
}

std::string u32_to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

std::string sanitize_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  return u32_to_utf8(utf8_to_u32(s));
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  bool ok;
  while (i < s.size()) {
    decode_utf8_at(s, i, ok);
    if (!ok) return false;
  }
  return true;
}

// Counts the bytes that are not continuation bytes, without decoding. This equals the number of
// code points only for valid UTF-8, since a stray continuation byte adds nothing.
size_t cp_length(std::string_view s) {
  size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::string cp_slice(std::string_view s, size_t start, size_t len) {
  // Walks only as far as the slice reaches; an invalid byte counts as one
  // character and comes out as U+FFFD, as a full decode would give.
  size_t i = 0, n = 0;
  bool ok = true;
  while (i < s.size() && n < start) {
    decode_utf8_at(s, i, ok);
    ++n;
  }
  const size_t begin = i;
  bool clean = true;
  // Comparing n - start with len avoids the overflow that start + len could cause. The subtraction
  // cannot wrap: if n stopped short of start, i is already at the end and the loop does not run.
  while (i < s.size() && (len == std::string::npos || n - start < len)) {
    decode_utf8_at(s, i, ok);
    clean = clean && ok;
    ++n;
  }
  const std::string_view part = s.substr(begin, i - begin);
  return clean ? std::string(part) : u32_to_utf8(utf8_to_u32(part));
}

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D: case 0x1E: case 0x1F:
    case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string strip(std::string_view s) {
  // Valid text is trimmed in place at both ends; anything else is decoded
  // whole, so invalid bytes come out as U+FFFD.
  bool ok = true;
  size_t b = 0;
  while (b < s.size()) {
    size_t i = b;
    if (!is_unicode_space(decode_utf8_at(s, i, ok)) || !ok) break;
    b = i;
  }
  size_t e = s.size();
  while (e > b) {
    // Steps back over at most three continuation bytes to find the lead of the last character. For
    // 61 E3 80 80, p goes from 3 to 1, U+3000 decodes up to e, and e becomes 1.
    size_t p = e - 1;
    while (p > b && e - p < 4 && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
    size_t i = p;
    if (!is_unicode_space(decode_utf8_at(s, i, ok)) || !ok || i != e) break;
    e = p;
  }
  const std::string_view middle = s.substr(b, e - b);
  if (is_valid_utf8(middle)) return std::string(middle);
  auto u = utf8_to_u32(s);
  size_t ub = 0, ue = u.size();
  while (ub < ue && is_unicode_space(u[ub])) ++ub;
  while (ue > ub && is_unicode_space(u[ue - 1])) --ue;
  return u32_to_utf8(std::u32string_view(u).substr(ub, ue - ub));
}

std::string lstrip(std::string_view s) {
  auto u = utf8_to_u32(s);
  size_t b = 0;
  while (b < u.size() && is_unicode_space(u[b])) ++b;
  return u32_to_utf8(std::u32string_view(u).substr(b));
}

std::string rstrip(std::string_view s) {
  auto u = utf8_to_u32(s);
  size_t e = u.size();
  while (e > 0 && is_unicode_space(u[e - 1])) --e;
  return u32_to_utf8(std::u32string_view(u).substr(0, e));
}

// The result points into the caller's buffer, so it is valid only as long as that buffer is.
std::string_view trim_ascii(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string to_lower(std::string_view s) { return map_cps(s, lower_cp); }
std::string to_upper(std::string_view s) { return map_cps(s, upper_cp); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// Empty pieces are kept: "a,,b" gives three parts, and an empty input gives one empty string.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::vector<std::string> split_whitespace(std::string_view s) {
  std::vector<std::string> out;
  std::u32string cur;
  for (char32_t c : utf8_to_u32(s)) {
    if (is_unicode_space(c)) {
      if (!cur.empty()) out.push_back(u32_to_utf8(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(u32_to_utf8(cur));
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

bool starts_with_icase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

// The sizes must be compared first, because std::equal reads as many bytes from b as a holds.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lx = (x >= 'A' && x <= 'Z') ? x + 32 : x;
           auto ly = (y >= 'A' && y <= 'Z') ? y + 32 : y;
           return lx == ly;
         });
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // An empty pattern matches at every position, so the loop below might never end.
  if (from.empty()) return s;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Skips the inserted text, so replacing "a" with "aa" does not match its own output.
    pos += to.size();
  }
  return s;
}

}  // namespace kav
