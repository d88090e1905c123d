// The Skills route table, in matching order: /api/skills/{skill}/projects
// comes before the two-segment /api/skills/{bucket}/{skill}.
//
// Gates: GET needs a valid credential, POST and PATCH `member`, DELETE
// `admin`; rewriting a skill's permission list needs `admin`. Under the
// hosted profile a user reaches only projects of its own tenants.
#include "skills/db/skills_db.hpp"
#include "skills/routes/handlers.hpp"
#include "skills/service.hpp"

namespace kav::skills {
namespace {

using namespace handlers;
using http::MinRole;
using http::Route;

// Placed later, /api/skills/lint/projects would be taken by {bucket}/{skill} as the skill
// `projects` in the bucket `lint`. The names in braces must match what the handlers pass to param
// and int_param, such as `n`, `a` and `b`. Rows that change a default spell out `Route`, because a
// bare braced list has no members to call.
constexpr Route ROUTES[] = {
    {"GET", "/skills/map", get_map},
    {"POST", "/skills/map", post_map},
    {"POST", "/skills/map/bulk", post_map_bulk},
    {"DELETE", "/skills/map", delete_map},
    {"GET", "/skills/enhancements-token-usage", get_enhancements_token_usage},
    {"GET", "/skills/enhancements", get_enhancements},
    Route{"POST", "/skills/enhancements", post_enhancement}.answers(201),
    {"DELETE", "/skills/enhancements/{id:int}", delete_enhancement},
    {"GET", "/skills/versions", get_versions},
    Route{"POST", "/skills/versions", post_version}.answers(201),
    {"POST", "/skills/versions/seed", post_seed_versions},
    {"GET", "/skills/versions/{skill}/{n:int}", get_version},
    {"GET", "/api/skills", get_catalogue},
    {"GET", "/api/skills/{bucket}/{skill}/permissions", get_permissions},
    Route{"PATCH", "/api/skills/{bucket}/{skill}/permissions", patch_permissions}.needs(MinRole::admin),
    {"GET", "/api/skills/{bucket}/{skill}/enhancements", get_skill_enhancements},
    Route{"POST", "/api/skills/{bucket}/{skill}/enhancements", post_skill_enhancement}.answers(201),
    {"DELETE", "/api/skills/{bucket}/{skill}/enhancements/{id:int}", delete_skill_enhancement},
    {"GET", "/api/skills/{bucket}/{skill}/versions/{a:int}/diff/{b:int}", get_skill_version_diff},
    {"GET", "/api/skills/{bucket}/{skill}/versions/{n:int}", get_skill_version},
    {"GET", "/api/skills/{bucket}/{skill}/versions", get_skill_versions},
    {"GET", "/api/skills/{skill}/projects", get_skill_projects},
    {"GET", "/api/skills/{bucket}/{skill}", get_skill},
    {"GET", "/api/projects/{project}/skills/versions", get_project_skill_versions},
    {"GET", "/project-start-checks/skills-activated", get_skills_activated},
    {"POST", "/api/skills/{skill}/broadcast-reconcile", post_broadcast_reconcile},
    {"GET", "/api/projects/{project}/skills-drift", get_drift},
    {"POST", "/api/projects/{project}/skills-drift/reconcile", post_reconcile},
    {"POST", "/api/projects/{project}/sync-skills-to-path", post_sync_to_path},
    {"GET", "/api/projects/{project}/skills-graph", get_graph},
    {"POST", "/api/projects/{project}/skills-graph/generate", post_generate_graph},
};

}  // namespace

// The span only points into the constexpr array, which lives as long as the program, so callers
// may keep it.
std::span<const http::Route> routes() { return ROUTES; }

http::ServiceConfig service_config() {
  auto c = http::ServiceConfig::of("skills");
  // The config keeps a pointer, so the schema object has to outlive it.
  c.db = &skills_schema();
  // Two routes reach several projects through a skill and apply the caller's view themselves:
  // get_skill_projects filters its rows, and post_broadcast_reconcile passes can_see_project
  // along.
  c.tenant_gate = true;
  c.access_log = true;
  // The reply is fixed and touches neither the service object nor the database, so it shows that
  // the process answers, not that skills.db can be read.
  c.health = [](http::Service&) { return http::json_reply(Json{{"ok", true}, {"service", "skills"}}); };
  // Built from the StartInfo handed in at startup, so the line shows the host, port and database
  // path given there.
  c.startup_line = [](const http::StartInfo& s) {
    return "Skills service listening on " + s.host + ":" + std::to_string(s.port) + " (db: " + s.db_path + ")";
  };
  c.log_startup = true;
  return c;
}

}  // namespace kav::skills
