#pragma once
// URL pieces and percent-encoding.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kav {

struct Url {
  std::string scheme;   // "http" or "https", lower case
  std::string host;     // without brackets for IPv6
  int port = 0;         // explicit or the scheme's default
  bool explicit_port = false;
  std::string target;   // path and query, at least "/"
};

std::optional<Url> parse_url(std::string_view url);
bool is_loopback_host(std::string_view host);  // localhost, 127.0.0.0/8, ::1

// Percent-encodes everything but letters, digits and "_.-~" (one path segment).
std::string encode_path_segment(std::string_view s);
// application/x-www-form-urlencoded: like a segment, but spaces become '+'.
std::string encode_query_value(std::string_view s);
std::string encode_query(const std::vector<std::pair<std::string, std::string>>& params);
// Decodes %XX escapes; '+' becomes a space only when plus_as_space.
std::string percent_decode(std::string_view s, bool plus_as_space = false);
// Splits "a=1&b=x+y" into decoded pairs, keeping order and repeats; blank values kept.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

// Adds `delta` to an explicit port in the URL; a URL without one is returned unchanged.
std::string shift_url_port(std::string_view url, int delta);

}  // namespace kav
