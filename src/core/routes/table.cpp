// The Core route table. Rows are tried in order within each method and the
// first match wins, so /phases/active comes before /phases/{id:int}.
//
// Gates: GET needs a valid credential; POST and PATCH need `member`, DELETE
// `admin`. Under the hosted profile a user reaches only projects of its own
// tenants; a project or phase of another tenant reads as a missing one.
#include "core/db/core_db.hpp"
#include "core/registry.hpp"
#include "core/routes/handlers.hpp"
#include "core/service.hpp"
#include "runtime/peers.hpp"

namespace kav::core {
namespace {

using namespace handlers;
using http::Route;

constexpr std::string_view NO_PROJECT = "project not found: {project}";
constexpr std::string_view NO_PHASE = "phase not found: {id}";

constexpr Route ROUTES[] = {
    {"GET", "/projects", list_projects},
    Route{"POST", "/projects", create_project}.answers(201),
    Route{"GET", "/projects/{project}", get_project}.owned_by(project_owner, NO_PROJECT),
    Route{"PATCH", "/projects/{project}", update_project}.owned_by(project_owner, NO_PROJECT),
    Route{"DELETE", "/projects/{project}", delete_project}.owned_by(project_owner, NO_PROJECT),
    {"GET", "/phases", list_phases},
    Route{"POST", "/phases", create_phase}.answers(201),
    {"GET", "/phases/active", get_active_phase},
    Route{"GET", "/phases/{id:int}", get_phase}.owned_by(phase_owner, NO_PHASE),
    Route{"PATCH", "/phases/{id:int}", update_phase}.owned_by(phase_owner, NO_PHASE),
    Route{"DELETE", "/phases/{id:int}", delete_phase}.owned_by(phase_owner, NO_PHASE),
    {"GET", "/project-start-checks/first-phase-active", get_first_phase_active},
};

}  // namespace

std::span<const http::Route> routes() { return ROUTES; }

http::ServiceConfig service_config() {
  auto c = http::ServiceConfig::of("core");
  c.db = &core_schema();
  c.reject_bad_json = true;
  c.tenant_gate = true;
  // Core is where a project's tenant lives: the gate reads it here directly.
  c.project_tenant = [](http::Call& call, const std::string& project) { return project_tenant(call.db(), project); };
  c.health = http::health_with_tables;
  c.startup_line = [](const http::StartInfo& s) {
    return "Core service listening on " + s.host + ":" + std::to_string(s.port) + " (db: " + s.db_path + ")";
  };
  c.log_startup = true;
  return c;
}

}  // namespace kav::core
