// Projects and phases.
#include "common/log.hpp"
#include "core/registry.hpp"
#include "core/routes/handlers.hpp"
#include "runtime/server.hpp"
#include "storage/cross_db.hpp"

namespace kav::core::handlers {
namespace {

Error tenant_mismatch(Call& c, const Json& tenant_id) {
  // The error is a JSON object rather than plain text, so a client can read the tenant required
  // from required_tenant_id.
  return Error{403,
               Json{{"error", "tenant_mismatch"}, {"resource_url", c.req.target}, {"required_tenant_id", tenant_id}}};
}

// The tenant a user's new project belongs to: the one it names, when it is
// the caller's; else the caller's session tenant, else its only membership.
Result<Json> tenant_of_new_project(Call& c, const Json& named) {
  // An ungated call keeps whatever it named, including null, which create_project then leaves out
  // of the body.
  if (!c.gated()) return named;
  if (!named.is_null()) {
    if (!c.can_see_tenant(named)) return std::unexpected(tenant_mismatch(c, named));
    return named;
  }
  // A claim that is present but null counts as no session tenant and falls through to the
  // memberships.
  if (auto active = c.claims().find("active_tenant_id"); active != c.claims().end() && !active->is_null())
    return *active;
  // Memberships decide only when there is exactly one: {4} gives tenant 4, an empty set is a 403,
  // and {4, 9} is a 400 because choosing between them is left to the caller.
  const CallerTenants tenants = resolve_caller_tenants(c.claims());
  if (tenants.ids.size() == 1) return Json(*tenants.ids.begin());
  if (tenants.ids.empty()) return fail(403, "a project needs a tenant, and the caller belongs to none");
  return fail(400, "tenant_id is required: the caller belongs to several tenants");
}

// A user may move a project only into one of its own tenants.
std::optional<Error> check_tenant_change(Call& c) {
  const auto it = c.body().find("tenant_id");
  // Passes when the body does not mention the tenant, when the call is not gated, or when the
  // caller can see the tenant named. An explicit null counts as mentioned and goes through
  // can_see_tenant too.
  if (it == c.body().end() || !c.gated() || c.can_see_tenant(*it)) return std::nullopt;
  return tenant_mismatch(c, *it);
}

// Every service's database, with Core's own file where this service keeps it.
storage::DatabasePaths database_paths(Call& c) {
  return storage::DatabasePaths().set("core", c.service().db_path());
}

// A cascade that stopped part-way: 500 naming the databases already changed.
Error cascade_failure(const storage::CascadeReport& report, std::string_view what) {
  return Error{500, Json{{"error", report.failure_message(what)}, {"cascade", report.to_json()}}};
}

}  // namespace

// ---- projects ----

Result<Json> list_projects(Call& c) {
  Json visible = Json::array();
  // Projects of tenants the caller cannot see are left out without any error, and a row without a
  // tenant is tested as null.
  for (auto& row : core::list_projects(c.db()))
    if (c.can_see_tenant(row.value("tenant_id", Json(nullptr)))) visible.push_back(std::move(row));
  return Json{{"projects", std::move(visible)}};
}

Result<Json> get_project(Call& c) {
  return core::get_project(c.db(), c.project());
}

Result<Json> create_project(Call& c) {
  // A copy, because the resolved tenant is written into it before the row is created.
  Json body = c.body();
  auto tenant = tenant_of_new_project(c, body.value("tenant_id", Json(nullptr)));
  if (!tenant) return std::unexpected(tenant.error());
  if (!tenant->is_null()) body["tenant_id"] = *tenant;
  return core::create_project(c.db(), body);
}

Result<Json> update_project(Call& c) {
  // Runs before the update, so a refused tenant change cannot leave a rename half done in the
  // other databases.
  if (auto refusal = check_tenant_change(c)) return std::unexpected(*refusal);
  const auto paths = database_paths(c);
  // core::update_project calls this lambda only when the name really changes, and before it
  // returns, so capturing the locals by reference holds. Core's write transaction is open while it
  // runs.
  return core::update_project(c.db(), c.project(), c.body(),
                              [&](const std::string& old_name, const std::string& new_name) -> std::optional<Error> {
                                const auto report = storage::rename_project_cross_service(
                                    old_name, new_name, storage::rename_services(), paths);
                                // Returning an error makes core::update_project leave without
                                // committing, so Core keeps the old name even if some databases
                                // have already changed.
                                if (!report.ok()) return cascade_failure(report, "project rename");
                                // Rows that could not move do not stop the rename; each affected
                                // table is logged with the number of rows left behind.
                                for (const auto& [table, left] : storage::rename_leftovers(report))
                                  log_warning("core", "project rename " + old_name + " -> " + new_name + ": " +
                                                          std::to_string(left) + " row(s) of " + table +
                                                          " stay under the old name (they would duplicate rows "
                                                          "of the new name)");
                                return std::nullopt;
                              });
}

Result<Json> delete_project(Call& c) {
  const std::string name = c.project();
  // Looked up first so that an unknown project is a plain 404 and no cascade is started.
  if (auto found = core::get_project(c.db(), name); !found) return std::unexpected(found.error());
  const auto report = storage::cascade_delete_project(name, database_paths(c));
  if (!report.ok()) return std::unexpected(cascade_failure(report, "project delete"));
  // Taken from the Core entry of the cascade report; it stays 0 when that entry has no count for
  // phases.
  int64_t phases = 0;
  for (const auto& d : report.databases)
    if (d.service == "core")
      if (auto it = d.rows.find("phases"); it != d.rows.end()) phases = it->second;
  return Json{{"deleted", true}, {"name", name}, {"phases_deleted", phases}, {"cascade", report.to_json()}};
}

std::optional<std::string> project_owner(Call& c) {
  // The owner is simply the project in the request; whether it exists is not checked here.
  return c.project();
}

// ---- phases ----

Result<Json> list_phases(Call& c) {
  // A missing query parameter becomes an empty string, which the registry function refuses with a
  // 400.
  return core::list_phases(c.db(), c.query("project").value_or(""));
}

Result<Json> get_active_phase(Call& c) {
  return core::active_phase(c.db(), c.query("project").value_or(""));
}

Result<Json> get_phase(Call& c) {
  return core::get_phase(c.db(), c.int_param("id"));
}

Result<Json> create_phase(Call& c) {
  return core::create_phase(c.db(), c.body());
}

Result<Json> update_phase(Call& c) {
  return core::update_phase(c.db(), c.int_param("id"), c.body());
}

Result<Json> delete_phase(Call& c) {
  const int64_t id = c.int_param("id");
  // As with projects, an unknown id ends as a 404 before other databases are touched.
  if (auto found = core::get_phase(c.db(), id); !found) return std::unexpected(found.error());
  const auto report = storage::cascade_delete_phase(id, database_paths(c));
  if (!report.ok()) return std::unexpected(cascade_failure(report, "phase delete"));
  return Json{{"deleted", true}, {"id", id}, {"cascade", report.to_json()}};
}

Result<Json> get_first_phase_active(Call& c) {
  return core::first_phase_active(c.db(), c.query("project_name").value_or(""));
}

std::optional<std::string> phase_owner(Call& c) {
  // A phase route carries only an id, so the owning project is looked up from the stored row; an
  // unknown id gives nullopt.
  return phase_project(c.db(), c.int_param("id"));
}

}  // namespace kav::core::handlers
