#pragma once
// Route tables as data: method, pattern, handler, minimum role, success status.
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

#include "runtime/columns.hpp"
#include "runtime/error.hpp"
#include "runtime/http_types.hpp"

namespace kav::http {

class Call;
using Handler = Result<Json> (*)(Call&);
// The project owning the row a by-id route names (nullopt when there is no
// such row): what the tenant gate checks before the handler reads or writes it.
using OwnerFn = std::optional<std::string> (*)(Call&);

// Role a route needs. `by_method` applies the service's default for the
// request's method; `authenticated` needs only a valid credential.
enum class MinRole { by_method, authenticated, viewer, member, admin, super_admin };

struct Route {
  std::string_view method;   // "GET", "POST", ...
  std::string_view pattern;
  Handler handler;
  MinRole min_role = MinRole::by_method;
  int status = 200;                    // the reply's status on success (204: no body)
  std::span<const Column> body = {};   // declared JSON body fields (422 on a mismatch)
  std::span<const Column> query = {};  // declared query fields, typed into Request::query_values
  OwnerFn owner = nullptr;             // by-id routes: the row's own project
  // By-id routes: what a row of another tenant answers, exactly as a missing
  // row does: the message ("{name}" stands for a capture) and its status.
  std::string_view hidden = {};
  int hidden_status = 404;

  // Row modifiers, so a table reads {"POST", "/epics", post_epics}.answers(201):
  constexpr Route answers(int ok_status) const { return with([&](Route& r) { r.status = ok_status; }); }
  constexpr Route needs(MinRole role) const { return with([&](Route& r) { r.min_role = role; }); }
  constexpr Route owned_by(OwnerFn fn, std::string_view not_found, int not_found_status = 404) const {
    return with([&](Route& r) {
      r.owner = fn;
      r.hidden = not_found;
      r.hidden_status = not_found_status;
    });
  }
  constexpr Route declares(std::span<const Column> body_columns, std::span<const Column> query_columns = {}) const {
    return with([&](Route& r) {
      r.body = body_columns;
      r.query = query_columns;
    });
  }

 private:
  template <class F>
  constexpr Route with(F f) const {
    Route r = *this;
    f(r);
    return r;
  }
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
