/*
 * Takes http and https URLs apart and converts text to and from percent-encoding. parse_url and
 * shift_url_port share one search for the authority, the span between "://" and the next '/', '?'
 * or '#', and work by offsets into the caller's text. The encoders share one byte loop that
 * differs only in how a space is written, and parse_query undoes what encode_query writes.
 */
#include "common/url.hpp"

#include <cctype>

#include "common/numbers.hpp"
#include "common/text.hpp"

namespace kav {
namespace {

bool unreserved(unsigned char c) { return std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~'; }

std::string encode(std::string_view s, bool plus) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The bytes must be unsigned: a negative char would break isalnum and the table index. Byte 0xC3
  // becomes "%C3".
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (plus && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Finds the authority "host[:port]" span of a URL: [start, end).
bool authority_span(std::string_view url, size_t& start, size_t& end) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  start = sep + 3;
  end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  return true;
}

}  // namespace

std::optional<Url> parse_url(std::string_view url) {
  size_t a, b;
  if (!authority_span(url, a, b)) return std::nullopt;
  Url u;
  u.scheme = ascii_lower(url.substr(0, a - 3));
  if (u.scheme != "http" && u.scheme != "https") return std::nullopt;
  std::string_view auth = url.substr(a, b - a);
  // User info up to the last '@' is dropped: u:p@h:8080 leaves h:8080.
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  std::string_view port_text;
  if (!auth.empty() && auth[0] == '[') {
    const auto close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // In [::1]:8080 the bracket closes at 4, so the host is ::1 and the port text starts at 6.
    // After the bracket only a colon may follow.
    u.host = std::string(auth.substr(1, close - 1));
    if (close + 1 < auth.size()) {
      if (auth[close + 1] != ':') return std::nullopt;
      port_text = auth.substr(close + 2);
    }
  } else {
    const auto colon = auth.rfind(':');
    u.host = std::string(auth.substr(0, colon));
    if (colon != std::string_view::npos) port_text = auth.substr(colon + 1);
  }
  if (u.host.empty()) return std::nullopt;
  // An empty port text, as in "h:", takes the scheme's default and leaves explicit_port false; 0
  // and values above 65535 are refused.
  if (!port_text.empty()) {
    auto p = parse_digits(port_text);
    if (!p || *p <= 0 || *p > 65535) return std::nullopt;
    u.port = static_cast<int>(*p);
    u.explicit_port = true;
  } else {
    u.port = u.scheme == "https" ? 443 : 80;
  }
  std::string_view rest = url.substr(b);
  // The fragment is cut off, and a missing leading slash is added: ?x=1#top becomes /?x=1.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  u.target = rest.empty() || rest[0] != '/' ? "/" + std::string(rest) : std::string(rest);
  return u;
}

bool is_loopback_host(std::string_view host) {
  const std::string h = ascii_lower(host);
  return h == "localhost" || h == "::1" || h == "[::1]" || h.rfind("127.", 0) == 0;
}

std::string encode_path_segment(std::string_view s) { return encode(s, false); }
std::string encode_query_value(std::string_view s) { return encode(s, true); }

std::string encode_query(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += encode_query_value(k);
    out += '=';
    out += encode_query_value(v);
  }
  return out;
}

std::string percent_decode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // An escape that is cut short or not hex is copied as it stands, so "100%" survives. A decoded
    // %2B skips the plus rule below: with plus_as_space, a%2Bb+c gives "a+b c".
    if (c == '%' && i + 2 < s.size()) {
      const int h = hexval(s[i + 1]), l = hexval(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += (plus_as_space && c == '+') ? ' ' : c;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  // Split before decoding, so an encoded %26 stays inside its value. Only the first '=' separates:
  // a=b=c gives a and "b=c".
  for (const auto& part : split(query, '&')) {
    if (part.empty()) continue;
    const auto eq = part.find('=');
    const std::string_view p = part;
    out.emplace_back(percent_decode(p.substr(0, eq), true),
                     eq == std::string::npos ? std::string() : percent_decode(p.substr(eq + 1), true));
  }
  return out;
}

std::string shift_url_port(std::string_view url, int delta) {
  size_t a, b;
  if (!authority_span(url, a, b)) return std::string(url);
  const std::string_view auth = url.substr(a, b - a);
  const auto colon = auth.rfind(':');
  const auto bracket = auth.rfind(']');
  // A colon left of ']' belongs to an IPv6 address, not to a port.
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket))
    return std::string(url);
  auto port = parse_digits(auth.substr(colon + 1));
  if (!port) return std::string(url);
  return std::string(url.substr(0, a + colon + 1)) + std::to_string(*port + delta) + std::string(url.substr(b));
}

}  // namespace kav
