/*
 * Turns Json values into text in several fixed layouts and parses text back under a nesting limit.
 * The dump functions differ only in the JsonStyle they hand to dump_json, which runs a recursive
 * Writer over the value and collects the output in one string. py_repr walks the value separately
 * because its literals and quoting differ, but shares format_float for finite numbers. Both
 * parse_json overloads count brackets before the parser sees the text, which keeps the later
 * recursive walks bounded.
 */
#include "common/json.hpp"

#include "common/numbers.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

namespace kav {
namespace {

void append_u16(std::string& out, unsigned unit) {
  static constexpr char HEX[] = "0123456789abcdef";
  const char buf[6] = {'\\', 'u', HEX[(unit >> 12) & 0xF], HEX[(unit >> 8) & 0xF], HEX[(unit >> 4) & 0xF], HEX[unit & 0xF]};
  out.append(buf, sizeof buf);
}

void write_string(std::string& out, std::string_view s, bool ascii) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Plain ASCII goes out in runs: long texts are mostly that.
    size_t run = i;
    while (run < s.size()) {
      const auto c = static_cast<unsigned char>(s[run]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++run;
    }
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    bool ok;
    // The loop relies on decode_utf8_at to move `i` past the character, because nothing else
    // advances it on this path.
    const char32_t cp = decode_utf8_at(s, i, ok);
    switch (cp) {
      // These `continue` statements go on with the enclosing while loop, which skips the range
      // checks after the switch.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (cp < 0x20) {
      append_u16(out, cp);
    } else if (cp < 0x80 || !ascii) {
      append_utf8(out, cp);
    } else if (cp < 0x10000) {
      append_u16(out, cp);
    } else {
      // Characters above U+FFFF need a surrogate pair. For U+1F600, v is 0xF600: the top bits give
      // 0xD800 + 0x3D = 0xD83D and the low ten give 0xDC00 + 0x200 = 0xDE00.
      const char32_t v = cp - 0x10000;
      append_u16(out, 0xD800 + (v >> 10));
      append_u16(out, 0xDC00 + (v & 0x3FF));
    }
  }
  out += '"';
}

// One Writer serves one dump. It keeps a reference to the style, which must therefore outlive it;
// dump_json uses it only within its own call.
struct Writer {
  const JsonStyle& st;
  std::string out;

  void newline(int depth) {
    out += '\n';
    // Callers check that indent is not negative first: a negative product would turn into a huge
    // size_t here.
    out.append(static_cast<size_t>(depth * st.indent), ' ');
  }

  void write(const Json& v, int depth) {
    switch (v.type()) {
      case Json::value_t::null: out += "null"; return;
      case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
      case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); return;
      case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); return;
      case Json::value_t::number_float: out += format_float(v.get<double>()); return;
      case Json::value_t::string: write_string(out, v.get_ref<const std::string&>(), st.ensure_ascii); return;
      case Json::value_t::binary:
      // Neither kind has a JSON text of its own, so both are written as null.
      case Json::value_t::discarded: out += "null"; return;
      case Json::value_t::array: {
        if (v.empty()) {
          out += "[]";
          return;
        }
        out += '[';
        bool first = true;
        for (const auto& el : v) {
          separator(first, depth + 1);
          write(el, depth + 1);
        }
        close(depth, ']');
        return;
      }
      case Json::value_t::object: {
        if (v.empty()) {
          out += "{}";
          return;
        }
        out += '{';
        bool first = true;
        if (st.sort_keys) {
          // Pointers avoid copying every key; they stay valid because the object is not changed
          // while it is written.
          std::vector<const std::string*> keys;
          keys.reserve(v.size());
          for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(&it.key());
          // Python sorts str keys by code point; UTF-8 byte order is the same order.
          std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return *a < *b; });
          for (auto* k : keys) member(first, depth, *k, v.at(*k));
        } else {
          for (auto it = v.begin(); it != v.end(); ++it) member(first, depth, it.key(), it.value());
        }
        close(depth, '}');
        return;
      }
    }
  }

  // Called before each item. `first` is shared across one container's items, so the first gets no
  // comma. With indentation on, item_sep is ignored and a bare "," is used, which keeps trailing
  // spaces off the line ends.
  void separator(bool& first, int depth) {
    if (!first) out += st.indent >= 0 ? "," : st.item_sep;
    first = false;
    if (st.indent >= 0) newline(depth);
  }

  void member(bool& first, int depth, const std::string& key, const Json& value) {
    separator(first, depth + 1);
    write_string(out, key, st.ensure_ascii);
    out += st.key_sep;
    write(value, depth + 1);
  }

  // The closing bracket goes at the container's own depth, one level left of its items. Empty
  // containers return before this point and stay "[]" or "{}" even when indenting.
  void close(int depth, char c) {
    if (st.indent >= 0) newline(depth);
    out += c;
  }
};

}  // namespace

std::string format_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  // Zero compares equal to negative zero, so only the sign bit can tell "-0.0" from "0.0".
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  // Shortest round-trip digits in scientific form, then laid out as repr() does:
  // positional when the decimal exponent is in [-4, 16), scientific otherwise.
  char buf[64];
  // The longest shortest-form double, such as "-1.7976931348623157e+308", takes 24 characters, so
  // the buffer cannot run out.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  // Splits the text into bare digits and an exponent: "1.2345e+03" gives digits "12345" and exp 3,
  // meaning the point belongs after the fourth digit.
  const auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  int exp = std::stoi(std::string(sci.substr(epos + 1)));
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string out = neg ? "-" : "";
  if (exp >= -4 && exp < 16) {
    const int n = static_cast<int>(digits.size());
    if (exp < 0) {
      // For 0.00012 the digits are "12" and exp is -4, so three zeros follow the point.
      out += "0.";
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    } else if (exp + 1 >= n) {
      // All digits lie left of the point: 1500 has digits "15" and exp 3, so two zeros are added,
      // and ".0" keeps the text recognisable as a float.
      out += digits;
      out.append(static_cast<size_t>(exp + 1 - n), '0');
      out += ".0";
    } else {
      // The point falls among the digits: "12345" with exp 3 becomes "1234.5".
      out += digits.substr(0, static_cast<size_t>(exp + 1));
      out += '.';
      out += digits.substr(static_cast<size_t>(exp + 1));
    }
  } else {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    char e[16];
    // The exponent has a sign and at least two digits, as in "1e+16" and "1.5e-07"; a single digit
    // such as 1e16 gets no point before the "e".
    std::snprintf(e, sizeof e, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += e;
  }
  return out;
}

std::string dump_json(const Json& value, const JsonStyle& style) {
  Writer w{style, {}};
  w.write(value, 0);
  return std::move(w.out);
}

std::string dump_pretty(const Json& value) { return dump_json(value, JsonStyle{.indent = 2}); }

std::string dump_line(const Json& value) { return dump_json(value, JsonStyle{}); }

std::string dump_sorted(const Json& value) { return dump_json(value, JsonStyle{.sort_keys = true}); }

std::string dump_compact(const Json& value) {
  return dump_json(value, JsonStyle{.ensure_ascii = false, .item_sep = ",", .key_sep = ":"});
}

// Counts brackets in one pass without recursion, so deep input costs no stack here. It does not
// judge validity: mismatched or surplus closing brackets are left for the parser to reject.
bool json_nesting_within(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string
      // and expose brackets inside it.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Open levels count, not brackets in total: with a limit of 2, "[[],[]]" passes and "[[["
      // fails at its third bracket.
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

std::optional<Json> parse_json(std::string_view text) {
  if (!json_nesting_within(text)) return std::nullopt;
  // With exceptions off, a syntax error comes back as a discarded value, which must be tested for
  // before use.
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::optional<Json> parse_json(std::string_view text, std::string& error) {
  if (!json_nesting_within(text)) {
    error = "nests deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels";
    return std::nullopt;
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    // "[json.exception.parse_error.101] parse error at ...": the part after the tag.
    error = e.what();
    if (const auto tag_end = error.find("] "); error.starts_with("[json.exception.") && tag_end != std::string::npos)
      error.erase(0, tag_end + 2);
    return std::nullopt;
  }
}

namespace {

void py_repr_string(std::string& out, std::string_view s) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  // Double quotes are chosen only when the text has a single quote and no double one: it's becomes
  // "it's". With both present, single quotes enclose it and the inner ones are escaped.
  const char quote = has_single && !has_double ? '"' : '\'';
  out += quote;
  size_t i = 0;
  while (i < s.size()) {
    bool ok;
    const char32_t cp = decode_utf8_at(s, i, ok);
    char buf[16];
    if (cp == static_cast<char32_t>(quote) || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      // Control characters, the no-break space (0xa0) and the soft hyphen (0xad) would be
      // invisible or misleading in a message, so they appear as escapes.
      out += "\\t";
    } else if (cp < 0x20 || (cp >= 0x7f && cp < 0xa1) || cp == 0xad) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
      out += buf;
    } else if ((cp >= 0x2000 && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202f) || cp == 0x3000 ||
               cp == 0xfeff) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      append_utf8(out, cp);
    }
  }
  out += quote;
}

void py_repr_into(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: out += "None"; return;
    case Json::value_t::boolean: out += v.get<bool>() ? "True" : "False"; return;
    case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); return;
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      // Handled before format_float, whose "NaN" and "Infinity" are the JSON-style spellings
      // rather than Python's.
      out += std::isnan(d) ? "nan" : std::isinf(d) ? (d > 0 ? "inf" : "-inf") : format_float(d);
      return;
    }
    case Json::value_t::string: py_repr_string(out, v.get_ref<const std::string&>()); return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        py_repr_into(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ", ";
        first = false;
        py_repr_string(out, key);
        out += ": ";
        py_repr_into(out, item);
      }
      out += '}';
      return;
    }
    // Binary and discarded values end up here and come out as "null".
    default: out += dump_line(v); return;
  }
}

}  // namespace

std::string py_repr(const Json& value) {
  std::string out;
  py_repr_into(out, value);
  return out;
}

std::string json_str(const Json& obj, std::string_view key, std::string_view fallback) {
  if (obj.is_object()) {
    auto it = obj.find(std::string(key));
    // A member that exists but is a number, null or anything else that is not a string also gives
    // the fallback; nothing is converted.
    if (it != obj.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

std::optional<int64_t> json_int(const Json& v) {
  // Covers both signed and unsigned storage. A float such as 1.0 does not qualify, even when its
  // value is whole.
  if (v.is_number_integer()) return v.get<int64_t>();
  // Strings follow parse_int's rules, so "1_000" gives 1000, while "12a" and values beyond 64 bits
  // give nullopt.
  if (v.is_string()) return parse_int(v.get<std::string>());
  return std::nullopt;
}

bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<int64_t>() != 0;
    case Json::value_t::number_unsigned: return v.get<uint64_t>() != 0;
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    // Only the length matters, so the strings "0" and "false" are true.
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    default: return !v.empty();
  }
}

}  // namespace kav
