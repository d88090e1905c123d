#pragma once
// How a route handler sees its request: the one handler signature of every
// service is
//
//   Result<Json> handler(Call& c);
//
// The route's row (router.hpp) states the success status; an Error answers
// with its own status and body. The Call reads the request the same way in
// every service:
//   - project(): the project the request names, from the {project} capture,
//     else the body's `project_name` / `project` (POST, PATCH, PUT), else the
//     query's `project` / `project_name`; "" when it names none;
//   - body(): the JSON object body for POST, PATCH and PUT, {} otherwise (a
//     body that is JSON but not an object answers 400 before any handler);
//   - query(name): the first value, a blank one counting as absent;
//   - db(): the request's one connection, borrowed from the service's pool on
//     first use and returned when the request ends (never with a transaction open).
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/auth.hpp"
#include "runtime/db.hpp"
#include "runtime/error.hpp"
#include "runtime/http_types.hpp"

namespace kav::http {

class Service;

// Input a handler cannot use; answered with 400 and the message.
struct BadRequest : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Call {
 public:
  Call(Request& req, Service& service);
  ~Call();
  Call(const Call&) = delete;

  Request& req;

  Service& service() { return service_; }
  Db& db();
  bool has_db() const { return db_.has_value(); }

  const std::string& project() const { return project_; }
  // Every project the request names anywhere (capture, body, query), for the tenant gate.
  std::vector<std::string> named_projects() const;
  const Json& body() const;
  const std::string& param(std::string_view name) const { return req.param(name); }
  int64_t int_param(std::string_view name) const { return req.int_param(name); }
  std::optional<std::string> query(std::string_view name) const;
  // The same read as an integer; anything else throws BadRequest "{name} must be an integer".
  std::optional<int64_t> query_int(std::string_view name) const;
  std::vector<std::string> query_all(std::string_view name) const { return req.query_params(name); }

  // The verified caller ({} when the route is public).
  const Json& claims() const;
  bool is_service_key() const;
  // The caller's credential header as it came, for calls made on its behalf.
  HeaderList credential() const;
  // Whether the caller may see rows of this tenant (null: a row without one).
  // Always true outside the hosted profile, for the service key and for super_admin.
  bool can_see_tenant(const Json& tenant_id);
  // The same for a project, through the tenant gate's own lookup (false for a
  // project that cannot be checked). Remembered for the rest of the request.
  bool can_see_project(const std::string& project);
  // The projects the caller may see, for lists that span projects: nullopt
  // when it sees every project, else the names Core lists for it (asked with
  // its own credential). Core not answering is a 503: lists fail closed.
  Result<std::optional<std::vector<std::string>>> visible_projects();

  // ---- the reply ----
  void add_header(std::string name, std::string value) { headers_.emplace_back(std::move(name), std::move(value)); }
  // Runs once the reply has been written (see Response::after_reply).
  void after_reply(std::function<void()> fn) { after_ = std::move(fn); }
  // A success status other than the row's, for the few routes whose success
  // differs by outcome (201 created / 200 already there).
  void set_status(int status) { status_ = status; }
  // Sends this response instead of the handler's JSON (images, files).
  void reply_raw(Response res) { raw_ = std::move(res); }

  // Whether the tenant gate looks at this request (hosted profile, a user
  // credential, a service that turned it on).
  bool gated() const;

  // Used by the kit.
  Response finish(const Result<Json>& result, int ok_status, std::string_view error_key);

 private:
  Service& service_;
  std::optional<PooledDb> db_;
  std::string project_;
  mutable std::optional<Json> body_;
  HeaderList headers_;
  std::function<void()> after_;
  std::optional<Response> raw_;
  int status_ = 0;
  std::optional<CallerTenants> tenants_;
  std::map<std::string, bool, std::less<>> seen_projects_;
};

}  // namespace kav::http
