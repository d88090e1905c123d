/*
 * Turns one HTTP request into a Call, runs the handler on it, and returns either the handler's
 * reply or a 400. run_route builds the Call inside its try block, so a BadRequest thrown by the
 * constructor, the handler or the badge function ends in the same kind of 400 reply. The badge
 * function runs only after the handler has replied with a status below 400, and its event is left
 * on the response as a callback.
 */
#include "planning/routes/call.hpp"

#include "common/crypto.hpp"
#include "common/numbers.hpp"
#include "planning/fields.hpp"
#include "planning/peers.hpp"

namespace kav::planning {

Call::Call(http::Request& r, http::RequestContext& c) : req(r), ctx(c), body_(Json::object()) {
  const bool has_body = req.method == "POST" || req.method == "PATCH" || req.method == "PUT";
  if (has_body) {
    if (!req.json.is_object()) throw BadRequest("request body must be a JSON object");
    body_ = req.json;
  }
  // A method with a body never falls back to the query: POST with ?project=a takes whatever
  // body_project finds in the body.
  if (const std::string& p = req.param("p"); !p.empty())
    project_ = p;
  else if (has_body)
    project_ = body_project(body_);
  else
    project_ = query("project").value_or("");
}

std::optional<std::string> Call::query(std::string_view name) const {
  auto v = req.query_param(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::optional<int64_t> Call::query_int(std::string_view name) const {
  auto v = query(name);
  if (!v) return std::nullopt;
  auto n = parse_int(*v);
  if (!n) throw BadRequest(std::string(name) + " must be an integer");
  return n;
}

void attach_badge(http::Response& res, const http::Request& req, BadgeEvent event) {
  auto auth = req.header("Authorization");
  if (!auth) return;
  res.after_reply = [auth = *auth, event = std::move(event)] { emit_badge_event(auth, event.type, event.metadata); };
}

http::Response run_route(Handler handler, BadgeFn badge, http::Request& req, http::RequestContext& ctx) {
  try {
    Call call(req, ctx);
    http::Response res = handler(call);
    if (badge && res.status < 400)
      if (auto event = badge(call)) attach_badge(res, req, std::move(*event));
    return res;
  } catch (const BadRequest& e) {
    return http::error_reply(e.what(), 400);
  }
}

std::string etag_of(const Json& body) {
  return "\"" + md5_hex(dump_sorted(body)) + "\"";
}

http::Response reply_with_etag(const ApiResult& result) {
  http::Response res = to_response(result);
  if (result) res.headers.emplace_back("ETag", etag_of(*result));
  return res;
}

}  // namespace kav::planning
