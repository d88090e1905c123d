/*
 * Compiles route patterns into segment lists once, then tries each request path against them in
 * table order. The constructor and match both cut with split_path, so patterns and requests are
 * divided by the same rule. try_match decodes a piece only after the cut, and match keeps the
 * reason for a near miss.
 */
#include "runtime/router.hpp"

#include <stdexcept>

#include "common/numbers.hpp"
#include "common/url.hpp"

namespace kav::http {

// Empty pieces are dropped: "/a//b/" gives "a" and "b", and "/" gives nothing. The views point
// into raw_path, which must outlive them.
std::vector<std::string_view> split_path(std::string_view raw_path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < raw_path.size()) {
    if (raw_path[i] == '/') {
      ++i;
      continue;
    }
    const auto next = raw_path.find('/', i);
    const auto end = next == std::string_view::npos ? raw_path.size() : next;
    parts.push_back(raw_path.substr(i, end - i));
    i = end;
  }
  return parts;
}

Router::Router(std::span<const Route> routes) {
  for (const auto& r : routes) {
    // Stores a pointer into routes, so the table must outlive the Router.
    Compiled c{&r, {}};
    for (auto seg : split_path(r.pattern)) {
      if (seg.size() > 2 && seg.front() == '{' && seg.back() == '}') {
        std::string_view inner = seg.substr(1, seg.size() - 2);
        Segment::Kind kind = Segment::one;
        if (auto colon = inner.find(':'); colon != std::string_view::npos) {
          const auto type = inner.substr(colon + 1);
          inner = inner.substr(0, colon);
          if (type == "int")
            kind = Segment::integer;
          else if (type == "digits")
            kind = Segment::digits;
          else if (type == "path")
            kind = Segment::rest;
          else
            throw std::invalid_argument("unknown capture type in route " + std::string(r.pattern));
        }
        c.segments.push_back({kind, std::string(inner)});
      } else {
        c.segments.push_back({Segment::literal, std::string(seg)});
      }
    }
    compiled_.push_back(std::move(c));
  }
}

std::optional<std::vector<std::pair<std::string, std::string>>> Router::try_match(
    const Compiled& c, const std::vector<std::string_view>& parts, std::string& bad_param) {
  std::vector<std::pair<std::string, std::string>> params;
  size_t i = 0;
  for (size_t s = 0; s < c.segments.size(); ++s) {
    const Segment& seg = c.segments[s];
    if (seg.kind == Segment::rest) {
      // The rest needs at least one segment, so "/docs" does not match "/docs/{id:path}".
      if (i >= parts.size()) return std::nullopt;
      std::string joined;
      for (; i < parts.size(); ++i) {
        if (!joined.empty()) joined += '/';
        // Decoding before joining makes "a%2Fb/c" come out as "a/b/c".
        joined += percent_decode(parts[i]);
      }
      params.emplace_back(seg.text, std::move(joined));
      continue;
    }
    if (i >= parts.size()) return std::nullopt;
    std::string decoded = percent_decode(parts[i]);
    switch (seg.kind) {
      case Segment::literal:
        if (decoded != seg.text) return std::nullopt;
        break;
      case Segment::integer:
        if (!parse_int(decoded) || decoded.find_first_not_of("+-0123456789") != std::string::npos) {
          bad_param = seg.text;
          return std::nullopt;
        }
        // Stores the parsed number written out again, whereas a digits capture keeps the caller's
        // spelling.
        params.emplace_back(seg.text, std::to_string(*parse_int(decoded)));
        break;
      case Segment::digits:
        // A number past the 64-bit range names no row: no match, like any other non-number.
        if (!parse_digits(decoded)) return std::nullopt;
        params.emplace_back(seg.text, std::move(decoded));
        break;
      default: params.emplace_back(seg.text, std::move(decoded)); break;
    }
    ++i;
  }
  // Leftover segments mean the path is longer than the pattern.
  if (i != parts.size()) return std::nullopt;
  return params;
}

RouteMatch Router::match(std::string_view method, std::string_view raw_path) const {
  RouteMatch out;
  const auto parts = split_path(raw_path);
  std::string bad;
  for (const auto& c : compiled_) {
    std::string bad_here;
    auto params = try_match(c, parts, bad_here);
    if (!params) {
      // Keeps the first bad integer among routes of the request's method; it is reported only if
      // no later route matches.
      if (!bad_here.empty() && bad.empty() && c.route->method == method) bad = bad_here;
      continue;
    }
    if (c.route->method != method) {
      // Keep looking, since a later row may hold the same path under the requested method.
      out.path_known = true;
      continue;
    }
    out.route = c.route;
    out.params = std::move(*params);
    return out;
  }
  out.bad_param = bad;
  return out;
}

}  // namespace kav::http
