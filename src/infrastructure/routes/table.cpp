// The Infrastructure route table. Rows are tried in order within each method
// and the first match wins, so /templates/validation-report comes before
// /templates/{id}.
//
// Gates: GET needs a valid credential, PUT and PATCH `member`, POST and DELETE
// `admin`. Under the hosted profile a user reaches only projects of its own
// tenants; a service or edge of another tenant reads as a missing one.
#include <cstdio>

#include "infrastructure/db/infrastructure_db.hpp"
#include "infrastructure/routes/handlers.hpp"
#include "infrastructure/service.hpp"
#include "infrastructure/templates.hpp"

namespace kav::infrastructure {
namespace {

using namespace handlers;
using http::Route;

constexpr std::string_view NO_SERVICE = "service {id} not found";
constexpr std::string_view NO_DEPENDENCY = "dependency {id} not found";

constexpr Route ROUTES[] = {
    {"GET", "/services", list_services},
    Route{"POST", "/services", create_service}.answers(201),
    Route{"GET", "/services/{id:int}", get_service}.owned_by(service_owner, NO_SERVICE),
    Route{"PUT", "/services/{id:int}", update_service}.owned_by(service_owner, NO_SERVICE),
    Route{"PATCH", "/services/{id:int}", update_service}.owned_by(service_owner, NO_SERVICE),
    Route{"DELETE", "/services/{id:int}", delete_service}.owned_by(service_owner, NO_SERVICE),
    {"GET", "/services/{id:int}/exists", service_exists},
    Route{"GET", "/services/{id:int}/dependencies", list_service_dependencies}.owned_by(service_owner, NO_SERVICE),
    Route{"GET", "/services/{id:int}/dependents", list_service_dependents}.owned_by(service_owner, NO_SERVICE),
    Route{"POST", "/services/{id:int}/dependencies", add_service_dependency}
        .answers(201)
        .owned_by(service_owner, NO_SERVICE),
    Route{"DELETE", "/services/{id:int}/dependencies/{dep_id:int}", delete_service_dependency}.owned_by(service_owner,
                                                                                                       NO_SERVICE),
    {"GET", "/dependencies", list_dependencies},
    Route{"POST", "/dependencies", add_dependency}.answers(201),
    Route{"DELETE", "/dependencies/{id:int}", delete_dependency}.owned_by(dependency_owner, NO_DEPENDENCY),
    {"GET", "/project-start-checks/first-service-created", get_first_service_created},
    {"GET", "/templates", list_templates},
    {"GET", "/templates/validation-report", get_validation_report},
    {"GET", "/templates/{id}", get_template},
    {"POST", "/templates", create_template},
    {"PUT", "/templates/{id}", update_template},
    {"PATCH", "/templates/{id}", update_template},
    {"DELETE", "/templates/{id}", delete_template},
    {"GET", "/file-tree/merged", get_merged_tree},
    {"GET", "/file-tree/global", get_global_tree},
    {"POST", "/file-tree/merge", merge_trees},
    {"GET", "/platform/stack", get_platform_stack},
    {"GET", "/platform/environments", get_platform_environments},
    {"GET", "/platform/containerization", get_platform_containerization},
    {"GET", "/platform/cicd", get_platform_cicd},
};

// Creating and deleting anything needs admin; an edit needs member (a viewer only reads).
std::string_view role_for(std::string_view method) {
  if (method == "POST" || method == "DELETE") return "admin";
  if (method == "PUT" || method == "PATCH") return "member";
  return "";
}

http::Response health(http::Service& service) {
  try {
    return http::health_with_tables(service);
  } catch (const std::exception& e) {
    return http::json_reply(Json{{"status", "error"}, {"error", e.what()}}, 503);
  }
}

// Shipped templates the table does not hold yet are added before the port
// opens; a failure here never keeps the service from starting.
void load_shipped_templates(http::Service& service) {
  const auto dir = default_templates_dir();
  try {
    auto db = service.open_db();
    const auto loaded = load_templates(*db, dir, known_skill_ids(skill_library_dir()));
    if (loaded.inserted > 0)
      std::printf("Loaded %d template(s) into the DB from %s\n", loaded.inserted, dir.string().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[template migration] failed: %s\n", e.what());
  }
  std::fflush(stdout);
  std::fflush(stderr);
}

}  // namespace

std::span<const http::Route> routes() { return ROUTES; }

http::ServiceConfig service_config() {
  auto c = http::ServiceConfig::of("infrastructure");
  c.db = &infrastructure_schema();
  c.reject_bad_json = true;
  c.tenant_gate = true;
  c.default_role = role_for;
  c.health = health;
  c.startup_line = [](const http::StartInfo& s) {
    return "Infrastructure service listening on " + s.host + ":" + std::to_string(s.port) + ", db=" + s.db_path;
  };
  c.on_start = load_shipped_templates;
  return c;
}

}  // namespace kav::infrastructure
