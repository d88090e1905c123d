#pragma once
// The project-tenant gate. In a hosted installation many organisations share
// one set of services; a service that turns the gate on (ServiceConfig)
// admits a request of a user credential only to projects of the caller's own
// tenants:
//   - every project the request names (path, query, body) is looked up; a
//     project of another tenant answers 403 tenant_mismatch, one that Core
//     does not know answers 404, and one whose tenant cannot be learnt
//     answers 503 (fail-closed);
//   - a by-id route checks its row's own project the same way, and a row of
//     another tenant answers exactly as a missing one would (404);
//   - a project without a tenant stays open to every authenticated caller.
// The service key, super_admin and the desktop profile are never gated.
#include <chrono>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "runtime/error.hpp"

namespace kav {

struct ProjectTenant {
  enum class State { found, unknown, unavailable } state = State::unavailable;
  Json tenant_id = nullptr;  // null: the project has no tenant
  std::string error;         // why it is unavailable
};

// How long an answer from Core is trusted: a renamed, deleted or re-assigned
// project is seen within this time.
inline constexpr std::chrono::milliseconds TENANT_CACHE_TTL{3000};

// Core's answer for a project (GET /projects/{name} with the service key);
// a found project is remembered for TENANT_CACHE_TTL, an unknown or
// unavailable one is asked again next time.
ProjectTenant core_project_tenant(const std::string& project);
void forget_project_tenants();  // the whole cache (tests)

// Whether the gate looks at requests carrying these claims at all.
bool tenant_gate_applies(const std::optional<Json>& claims);

// The refusal for a caller reaching a project, or nullopt when admitted.
// `resource_url` is the request target, as the tenant_mismatch body names it.
std::optional<Error> check_project_tenant(const ProjectTenant& tenant, const Json& claims, const std::string& project,
                                          const std::string& resource_url);

}  // namespace kav
