/*
 * Gives a handler its view of one request and turns the handler's result into the response. The
 * constructor rejects unusable bodies and settles the project; connection, body and tenant set are
 * fetched on first use and kept for the rest of the request. Visibility questions pass through
 * gated() first, which answers "everything" when the tenant gate does not apply. finish() moves
 * the collected headers and callback out, so it is meant to run once, at the end.
 */
#include "runtime/call.hpp"

#include <algorithm>

#include "common/numbers.hpp"
#include "common/text.hpp"
#include "runtime/columns.hpp"
#include "runtime/peers.hpp"
#include "runtime/server.hpp"

namespace kav::http {
namespace {

bool carries_body(std::string_view method) { return method == "POST" || method == "PATCH" || method == "PUT"; }

}  // namespace

Call::Call(Request& r, Service& service) : req(r), service_(service) {
  if (carries_body(req.method) && !req.json.is_object()) throw BadRequest("request body must be a JSON object");
  // The first source that names a project wins. A body-carrying request never falls back to the
  // query here, so a POST with only `?project=a` has an empty project(), although named_projects()
  // still reports "a".
  if (const std::string& p = req.param("project"); !p.empty()) {
    project_ = p;
    return;
  }
  if (carries_body(req.method)) {
    for (const char* key : {"project_name", "project"})
      if (project_ = text_member(req.json, key); !project_.empty()) return;
    return;
  }
  for (const char* key : {"project", "project_name"})
    if (auto v = query(key)) {
      project_ = *v;
      return;
    }
}

Call::~Call() = default;

// A handler that never asks for the database borrows no connection; later calls get the same one.
Db& Call::db() {
  if (!db_) {
    db_.emplace(service_.pooled_db());
  }
  return **db_;
}

std::vector<std::string> Call::named_projects() const {
  std::vector<std::string> out;
  auto add = [&](const std::string& p) {
    // Keeps first-seen order and drops blanks and repeats. A request naming "a" in its path and
    // "b" in its query yields both, so the second name is not overlooked.
    if (!p.empty() && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  add(req.param("project"));
  if (carries_body(req.method))
    for (const char* key : {"project_name", "project"}) add(text_member(req.json, key));
  for (const char* key : {"project", "project_name"})
    for (const auto& v : req.query_params(key)) add(v);
  return out;
}

const Json& Call::body() const {
  if (!body_) {
    if (!carries_body(req.method)) {
      // A GET or DELETE may carry an object too (a bulk delete names its ids).
      body_ = req.json.is_object() ? req.json : Json::object();
    } else {
      body_ = req.json;
    }
  }
  return *body_;
}

std::optional<std::string> Call::query(std::string_view name) const {
  auto v = req.query_param(name);
  // Blanks matter only for this test; the value is returned unstripped.
  if (!v || strip(*v).empty()) return std::nullopt;
  return v;
}

std::optional<int64_t> Call::query_int(std::string_view name) const {
  auto v = query(name);
  if (!v) return std::nullopt;
  auto n = parse_int(*v);
  if (!n) throw BadRequest(std::string(name) + " must be an integer");
  return n;
}

const Json& Call::claims() const {
  static const Json none = Json::object();
  return req.claims ? *req.claims : none;
}

bool Call::is_service_key() const { return claims().value("internal", false); }

HeaderList Call::credential() const {
  HeaderList out;
  // One header only: Authorization wins when both are present.
  if (auto auth = req.header("Authorization")) out.emplace_back("Authorization", *auth);
  else if (auto key = req.header("X-Internal-Key")) out.emplace_back("X-Internal-Key", *key);
  return out;
}

bool Call::can_see_tenant(const Json& tenant_id) {
  if (tenant_id.is_null() || !gated()) return true;
  if (!tenants_) {
    const Json& c = claims();
    auto active = c.find("active_tenant_id");
    if (active != c.end() && !active->is_null()) {
      // The session's tenant alone, as check_tenant_access has it.
      tenants_.emplace();
      // An unreadable active tenant leaves the set present but empty, so the caller sees no
      // tenant's rows and no lookup is made.
      if (auto id = json_int(*active)) tenants_->ids.insert(*id);
    } else {
      tenants_ = resolve_caller_tenants(c);
    }
  }
  if (tenants_->all) return true;
  auto id = json_int(tenant_id);
  return id && tenants_->ids.contains(*id);
}

bool Call::gated() const { return service_.config().tenant_gate && tenant_gate_applies(req.claims); }

bool Call::can_see_project(const std::string& project) {
  if (!gated()) return true;
  // Refusals are remembered as well as passes, so a list with many rows of one project costs one
  // lookup.
  if (auto it = seen_projects_.find(project); it != seen_projects_.end()) return it->second;
  const bool visible =
      !check_project_tenant(service_.config().project_tenant(*this, project), claims(), project, req.target);
  seen_projects_[project] = visible;
  return visible;
}

Result<std::optional<std::vector<std::string>>> Call::visible_projects() {
  // Nothing means no restriction, whereas an empty list means the caller sees no project. Mixing
  // them up would show everything to a caller without projects.
  if (!gated()) return std::nullopt;
  auto r = call(peer("core"), {.path = "/projects", .forward = credential()}, ON_BEHALF);
  if (!r || !r->is_object() || !(*r)["projects"].is_array())
    return fail(503, "cannot list the caller's projects: core service " +
                         (r ? std::string("sent a malformed reply") : http_error_text(r.error())));
  std::vector<std::string> names;
  for (const auto& p : (*r)["projects"])
    if (p.is_object() && p.value("name", Json()).is_string()) names.push_back(p["name"].get<std::string>());
  return names;
}

Response Call::finish(const Result<Json>& result, int ok_status, std::string_view error_key) {
  if (status_) ok_status = status_;
  Response res;
  // A raw response replaces only a success; a handler that prepared one and then failed still
  // answers with its error. The raw response also keeps its own status.
  if (raw_ && result) {
    res = std::move(*raw_);
  } else if (!result) {
    const Error& e = result.error();
    Json body = e.body;
    // A refusal written with "error" speaks the service's own error member.
    if (error_key != "error" && body.is_object() && body.size() == 1 && body.contains("error"))
      body = Json{{std::string(error_key), body["error"]}};
    res = json_reply(body, e.status);
    if (e.retry_after > 0) res.headers.emplace_back("Retry-After", std::to_string(e.retry_after));
  } else if (ok_status == 204) {
    res = empty_reply(204);
  } else {
    res = json_reply(*result, ok_status);
  }
  // Extra headers and the after-reply work belong to a success; on an error both are left out, so
  // follow-up work does not run for a failed request.
  if (result) {
    for (auto& h : headers_) res.headers.push_back(std::move(h));
    if (after_) res.after_reply = std::move(after_);
  }
  return res;
}

}  // namespace kav::http
