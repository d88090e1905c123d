#pragma once
// Route tables as data: method, pattern, minimum role, handler.
//
// Patterns match the raw (still encoded) path one segment at a time, so an
// encoded "/" stays inside its segment; captures are decoded afterwards.
//   "/phases/{id:int}"   integer segment (anything else answers 400 "invalid id")
//   "/items/{n:digits}"  one or more ASCII digits within 64 bits; anything else is simply no match
//   "/docs/{id:path}"    the rest of the path, one or more segments
//   "/projects/{name}"   one segment
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/http_types.hpp"
#include "runtime/validation.hpp"

namespace kav::http {

class RequestContext;
using RouteFn = Response (*)(Request&, RequestContext&);

// Role a route needs. `by_method` applies the service's default for the
// request's method; `authenticated` needs only a valid credential.
enum class MinRole { by_method, authenticated, viewer, member, admin, super_admin };

struct Route {
  std::string_view method;   // "GET", "POST", ...
  std::string_view pattern;
  RouteFn handler;
  MinRole min_role = MinRole::by_method;
  std::span<const Field> body = {};   // declared JSON body fields (422 on a mismatch)
  std::span<const Field> query = {};  // declared query fields, typed into Request::query_values
};

struct RouteMatch {
  const Route* route = nullptr;
  std::vector<std::pair<std::string, std::string>> params;  // decoded
  std::string bad_param;          // an integer capture that was not one
  bool path_known = false;        // some route has this path under another method
};

class Router {
 public:
  explicit Router(std::span<const Route> routes);
  // First route (in table order) whose method and pattern match.
  RouteMatch match(std::string_view method, std::string_view raw_path) const;

 private:
  struct Segment {
    enum Kind { literal, one, integer, digits, rest } kind;
    std::string text;  // literal text or capture name
  };
  struct Compiled {
    const Route* route;
    std::vector<Segment> segments;
  };
  static std::optional<std::vector<std::pair<std::string, std::string>>> try_match(
      const Compiled& c, const std::vector<std::string_view>& parts, std::string& bad_param);
  std::vector<Compiled> compiled_;
};

std::vector<std::string_view> split_path(std::string_view raw_path);

}  // namespace kav::http
