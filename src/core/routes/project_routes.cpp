// Projects and phases.
#include "core/registry.hpp"
#include "core/routes/handlers.hpp"

namespace kav::core::handlers {
namespace {

Error tenant_mismatch(Call& c, const Json& tenant_id) {
  return Error{403, Json{{"error", "tenant_mismatch"}, {"resource_url", c.req.target}, {"required_tenant_id", tenant_id}}};
}

// The tenant a user's new project belongs to: the one it names, when it is
// the caller's; else the caller's session tenant, else its only membership.
Result<Json> tenant_of_new_project(Call& c, const Json& named) {
  if (!c.gated()) return named;
  if (!named.is_null()) {
    if (!c.can_see_tenant(named)) return std::unexpected(tenant_mismatch(c, named));
    return named;
  }
  if (auto active = c.claims().find("active_tenant_id"); active != c.claims().end() && !active->is_null())
    return *active;
  const CallerTenants tenants = resolve_caller_tenants(c.claims());
  if (tenants.ids.size() == 1) return Json(*tenants.ids.begin());
  if (tenants.ids.empty()) return fail(403, "a project needs a tenant, and the caller belongs to none");
  return fail(400, "tenant_id is required: the caller belongs to several tenants");
}

// A user may move a project only into one of its own tenants.
std::optional<Error> check_tenant_change(Call& c) {
  const auto it = c.body().find("tenant_id");
  if (it == c.body().end() || !c.gated() || c.can_see_tenant(*it)) return std::nullopt;
  return tenant_mismatch(c, *it);
}

}  // namespace

// ---- projects ----

Result<Json> list_projects(Call& c) {
  Json visible = Json::array();
  for (auto& row : core::list_projects(c.db()))
    if (c.can_see_tenant(row.value("tenant_id", Json(nullptr)))) visible.push_back(std::move(row));
  return Json{{"projects", std::move(visible)}};
}

Result<Json> get_project(Call& c) { return core::get_project(c.db(), c.project()); }

Result<Json> create_project(Call& c) {
  Json body = c.body();
  auto tenant = tenant_of_new_project(c, body.value("tenant_id", Json(nullptr)));
  if (!tenant) return std::unexpected(tenant.error());
  if (!tenant->is_null()) body["tenant_id"] = *tenant;
  return core::create_project(c.db(), body);
}

Result<Json> update_project(Call& c) {
  if (auto refusal = check_tenant_change(c)) return std::unexpected(*refusal);
  return core::update_project(c.db(), c.project(), c.body());
}

Result<Json> delete_project(Call& c) { return core::delete_project(c.db(), c.project()); }

std::optional<std::string> project_owner(Call& c) { return c.project(); }

// ---- phases ----

Result<Json> list_phases(Call& c) { return core::list_phases(c.db(), c.query("project").value_or("")); }

Result<Json> get_active_phase(Call& c) { return core::active_phase(c.db(), c.query("project").value_or("")); }

Result<Json> get_phase(Call& c) { return core::get_phase(c.db(), c.int_param("id")); }

Result<Json> create_phase(Call& c) { return core::create_phase(c.db(), c.body()); }

Result<Json> update_phase(Call& c) { return core::update_phase(c.db(), c.int_param("id"), c.body()); }

Result<Json> delete_phase(Call& c) { return core::delete_phase(c.db(), c.int_param("id")); }

Result<Json> get_first_phase_active(Call& c) {
  return core::first_phase_active(c.db(), c.query("project_name").value_or(""));
}

std::optional<std::string> phase_owner(Call& c) { return phase_project(c.db(), c.int_param("id")); }

}  // namespace kav::core::handlers
