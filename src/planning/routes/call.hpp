#pragma once
// How a Planning route is called. Every row of the route table goes through
// `route<handler>` (or `route<handler, badge>`), which
//   - resolves the project the request names (path, else query on GET and
//     DELETE, else body `project_name` / `project`) once, for every handler:
//     the one place where a per-project access check belongs;
//   - hands the handler a Call with the query, body and captures read the
//     Planning way (first value; an empty value counts as absent; the body
//     only for POST, PATCH and PUT);
//   - answers 400 for a query integer that is not one, or a body that is not
//     a JSON object;
//   - attaches the route's badge event to a successful reply, to be sent
//     after the reply has been written.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "runtime/result.hpp"
#include "runtime/server.hpp"

namespace kav::planning {

// Thrown by Call's readers for input a handler cannot use; answered with 400.
struct BadRequest : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Call {
 public:
  Call(http::Request& req, http::RequestContext& ctx);

  http::Request& req;
  http::RequestContext& ctx;

  Db& db() { return ctx.db(); }
  // The project this request names, "" when it names none.
  const std::string& project() const { return project_; }
  const Json& body() const { return body_; }
  const std::string& param(std::string_view name) const { return req.param(name); }
  int64_t int_param(std::string_view name) const { return req.int_param(name); }
  // First value of a query parameter; absent or empty is nullopt.
  std::optional<std::string> query(std::string_view name) const;
  // The same, read as an integer; anything else throws BadRequest.
  std::optional<int64_t> query_int(std::string_view name) const;

 private:
  Json body_;
  std::string project_;
};

using Handler = http::Response (*)(Call&);

// A badge event to send after a successful reply: the event type and its
// metadata, or nullopt to send none.
struct BadgeEvent {
  std::string type;
  Json metadata = Json::object();
};
using BadgeFn = std::optional<BadgeEvent> (*)(const Call&);

http::Response run_route(Handler handler, BadgeFn badge, http::Request& req, http::RequestContext& ctx);

template <Handler H, BadgeFn B = nullptr>
http::Response route(http::Request& req, http::RequestContext& ctx) {
  return run_route(H, B, req, ctx);
}

// Queues the event on the reply: sent after it is written, only when the
// caller sent an Authorization header (forwarded as it came).
void attach_badge(http::Response& res, const http::Request& req, BadgeEvent event);

// A 200 reply carrying an ETag: the quoted MD5 of the body as sorted JSON.
std::string etag_of(const Json& body);
http::Response reply_with_etag(const ApiResult& result);

}  // namespace kav::planning
