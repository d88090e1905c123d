// Services and the edges of the dependency graph.
#include <set>

#include "common/log.hpp"
#include "infrastructure/registry.hpp"
#include "infrastructure/routes/handlers.hpp"
#include "storage/cross_db.hpp"

namespace kav::infrastructure::handlers {

Result<Json> list_services(Call& c) {
  const auto project = c.query("project_name");
  Json out = infrastructure::list_services(c.db(), project);
  // A named project already passed the tenant gate; a list of every project
  // keeps only the caller's own.
  if (project) return out;
  // Two layers are tested in turn: the result itself may be an error, and the optional inside it
  // is empty when the caller is not limited to certain projects, in which case the full list goes
  // out.
  auto visible = c.visible_projects();
  if (!visible) return std::unexpected(visible.error());
  if (!*visible) return out;
  // Built once so that each row needs only a set lookup.
  const std::set<std::string> mine(visible->value().begin(), visible->value().end());
  Json kept = Json::array();
  for (auto& row : out["services"])
    if (mine.contains(json_str(row, "project_name"))) kept.push_back(std::move(row));
  return Json{{"services", std::move(kept)}};
}

// Tenant visibility is not tested here; the route table attaches service_owner for that.
Result<Json> get_service(Call& c) {
  return infrastructure::get_service(c.db(), c.int_param("id"));
}

// The other routes under /services/{id} have an owner lookup in the route table. This one has
// none, so it tests visibility itself.
Result<Json> service_exists(Call& c) {
  const int64_t id = c.int_param("id");
  const auto project = service_project(c.db(), id);
  // A service of another tenant does not exist for this caller.
  if (project && c.can_see_project(*project)) return Json{{"valid", true}, {"id", id}};
  // The Error is built by hand so that the 404 body keeps the same `valid` and `id` members as the
  // positive answer.
  return std::unexpected(Error{404, Json{{"valid", false}, {"id", id}}, 0});
}

Result<Json> create_service(Call& c) {
  return infrastructure::create_service(c.db(), c.body());
}

// Serves both PUT and PATCH, so with either method a member left out of the body keeps its stored
// value.
Result<Json> update_service(Call& c) {
  return infrastructure::update_service(c.db(), c.int_param("id"), c.body());
}

// Supplies the cleaner that the registry calls inside its transaction, once it knows that no edge
// names the service.
Result<Json> delete_service(Call& c) {
  return infrastructure::delete_service(
      c.db(), c.int_param("id"), [](const std::string& project, int64_t id) -> std::optional<Error> {
        // An incomplete cleanup becomes a 500 with the per-database report under `cascade`.
        // Returning it makes the registry stop before its deletes, so the request can be repeated.
        const auto report = storage::clear_service_references(project, id);
        if (!report.ok())
          return Error{500, Json{{"error", report.failure_message("clearing the service's references")},
                                 {"cascade", report.to_json()}}};
        for (const auto& d : report.databases)
          for (const auto& [table, rows] : d.rows)
            log_info("infrastructure", "service " + std::to_string(id) + " deleted: cleared service_id on " +
                                           std::to_string(rows) + " row(s) of " + d.service + "." + table);
        return std::nullopt;
      });
}

// An edge from "web" to "api" is listed here for "web", and by list_service_dependents for "api".
Result<Json> list_service_dependencies(Call& c) {
  return service_edges(c.db(), c.int_param("id"), EdgeEnd::from);
}

Result<Json> list_service_dependents(Call& c) {
  return service_edges(c.db(), c.int_param("id"), EdgeEnd::to);
}

Result<Json> add_service_dependency(Call& c) {
  return add_service_edge(c.db(), c.int_param("id"), c.body());
}

// `id` is the service the edge starts from, `dep_id` the edge itself.
Result<Json> delete_service_dependency(Call& c) {
  return delete_service_edge(c.db(), c.int_param("id"), c.int_param("dep_id"));
}

// A missing parameter becomes an empty string, which list_edges refuses with a 400.
Result<Json> list_dependencies(Call& c) {
  return list_edges(c.db(), c.query("project_name").value_or(""));
}

Result<Json> add_dependency(Call& c) {
  return add_edge(c.db(), c.body());
}

Result<Json> delete_dependency(Call& c) {
  return delete_edge(c.db(), c.int_param("id"));
}

Result<Json> get_first_service_created(Call& c) {
  return first_service_created(c.db(), c.query("project_name").value_or(""));
}

// Gives the project the route's ownership check compares with the caller; nullopt stands for an
// unknown service.
std::optional<std::string> service_owner(Call& c) {
  return service_project(c.db(), c.int_param("id"));
}

// Here `id` is an edge id and not a service id, so this lookup fits only the /dependencies/{id}
// route.
std::optional<std::string> dependency_owner(Call& c) {
  return edge_project(c.db(), c.int_param("id"));
}

}  // namespace kav::infrastructure::handlers
