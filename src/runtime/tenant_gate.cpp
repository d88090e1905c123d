/*
 * Learns a project's tenant from the core peer, remembers found answers in a process-wide map, and
 * turns an answer plus the caller's claims into a refusal or an admission. The mutex guards the
 * map alone. check_project_tenant does not ask tenant_gate_applies itself, so exempt callers must
 * be sorted out before it is called.
 */
#include "runtime/tenant_gate.hpp"

#include <map>
#include <mutex>

#include "common/url.hpp"
#include "runtime/auth.hpp"
#include "runtime/peers.hpp"
#include "runtime/profile.hpp"

namespace kav {
namespace {

struct Cached {
  ProjectTenant answer;
  std::chrono::steady_clock::time_point until;
};

std::mutex g_mu;
std::map<std::string, Cached, std::less<>> g_cache;
constexpr size_t CACHE_LIMIT = 10000;

}  // namespace

ProjectTenant core_project_tenant(const std::string& project) {
  const auto now = std::chrono::steady_clock::now();
  {
    // The lock ends with this block and is not held during the peer call, so a slow lookup does
    // not hold up other projects. Two threads missing the same project may both ask, and the later
    // one overwrites the entry.
    std::lock_guard lk(g_mu);
    if (auto it = g_cache.find(project); it != g_cache.end() && it->second.until > now) return it->second.answer;
  }
  ProjectTenant out;
  auto r = call(peer("core"), {.path = "/projects/" + encode_path_segment(project)}, TENANT_LOOKUP);
  if (r && r->is_object()) {
    out.state = ProjectTenant::State::found;
    out.tenant_id = r->value("tenant_id", Json(nullptr));
  } else if (!r && (r.error().status == 404 || r.error().status == 414)) {
    // Not remembered: a project registered a moment ago must be usable at once.
    // A name too long for Core's request line (414) names no project a caller can reach.
    out.state = ProjectTenant::State::unknown;
    return out;
  } else {
    out.state = ProjectTenant::State::unavailable;
    out.error = r ? "malformed reply" : http_error_text(r.error());
    return out;
  }
  std::lock_guard lk(g_mu);
  // Expired entries are replaced only when their project is asked for again, so dropping the whole
  // map at 10000 entries is what bounds its size.
  if (g_cache.size() >= CACHE_LIMIT) g_cache.clear();
  // The lifetime counts from before the request: after a lookup of 200 ms the entry has 2800 ms
  // left.
  g_cache[project] = {out, now + TENANT_CACHE_TTL};
  return out;
}

void forget_project_tenants() {
  std::lock_guard lk(g_mu);
  g_cache.clear();
}

bool tenant_gate_applies(const std::optional<Json>& claims) {
  if (!IS_SAAS() || !claims) return false;
  if (claims->value("internal", false)) return false;
  return json_str(*claims, "role") != "super_admin";
}

std::optional<Error> check_project_tenant(const ProjectTenant& tenant, const Json& claims, const std::string& project,
                                          const std::string& resource_url) {
  switch (tenant.state) {
    case ProjectTenant::State::unknown: return error_of(404, "project not found: " + project);
    case ProjectTenant::State::unavailable:
      return error_of(503, "cannot check the tenant of project '" + project + "': " + tenant.error);
    case ProjectTenant::State::found: break;
  }
  if (auto refusal = check_tenant_access(tenant.tenant_id, claims, resource_url))
    return Error{refusal->second, std::move(refusal->first), 0};
  return std::nullopt;
}

}  // namespace kav
