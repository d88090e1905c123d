// The Planning route table. Rows are tried in order within each method and
// the first match wins, so a fixed path comes before a capture that would
// also match it. Captures: {p} a project name, {epic} and {story} one path
// segment, {n:digits} / {m:digits} a row id.
//
// Gates (checked by the kit before a handler runs): GET needs a valid
// credential (not /health); POST, PATCH and PUT need `member`; DELETE needs
// `admin` unless its row names a lower role, and a DELETE matching no row
// needs `admin` too, so a member's DELETE of an unknown path is 403, not 404.
#include "planning/db/planning_db.hpp"
#include "planning/routes/handlers.hpp"
#include "planning/service.hpp"

namespace kav::planning {
namespace {

using namespace handlers;
using http::Route;

constexpr Route ROUTES[] = {
    // ---- GET ----
    {"GET", "/config", route<get_config>},
    {"GET", "/epics", route<get_epics>},
    {"GET", "/epics/{epic}", route<get_epic>},
    {"GET", "/stories", route<get_stories>},
    {"GET", "/stories/{story}", route<get_story>},
    {"GET", "/stories/{story}/comments", route<get_story_comments>},
    {"GET", "/comments", route<get_comments>},
    {"GET", "/task-summaries", route<get_task_summaries>},
    {"GET", "/context", route<get_context>},
    {"GET", "/check-deps", route<get_check_deps>},
    {"GET", "/intake", route<get_intake>},
    {"GET", "/milestones", route<get_milestones>},
    {"GET", "/milestones/phase-ids", route<get_milestone_phase_ids>},
    {"GET", "/milestones/phase-report", route<get_milestone_phase_report>},
    {"GET", "/milestones/{n:digits}", route<get_milestone_one>},
    {"GET", "/milestone-categories", route<get_milestone_categories>},
    {"GET", "/milestone-templates", route<get_milestone_templates>},
    {"GET", "/milestone-epics", route<get_milestone_epics>},
    {"GET", "/epics/{epic}/milestone", route<get_epic_milestone>},
    {"GET", "/check-abbreviation", route<get_check_abbreviation>},

    // ---- POST ----
    {"POST", "/projects/{p}/rename", route<post_project_rename>},
    {"POST", "/epics", route<post_epics>},
    {"POST", "/stories", route<post_stories>},
    {"POST", "/stories/{story}/comments", route<post_story_comment>},
    {"POST", "/task-summaries", route<post_task_summaries>},
    {"POST", "/intake", route<post_intake, intake_badge>},
    {"POST", "/milestones", route<post_milestones>},
    {"POST", "/milestones/set-phase", route<post_milestone_set_phase>},
    {"POST", "/milestones/{n:digits}/cascade-phase", route<post_milestone_cascade_phase>},
    {"POST", "/milestone-categories", route<post_milestone_categories>},
    {"POST", "/milestone-epics", route<post_milestone_epics>},
    {"POST", "/phases/activate-carry-forward", route<post_activate_carry_forward>},
    {"POST", "/phases/bind-active-items", route<post_bind_active_items>},

    // ---- PATCH ----
    {"PATCH", "/epics/{epic}/archive", route<patch_epic_archive>},
    {"PATCH", "/epics/{epic}/rename", route<patch_epic_rename>},
    {"PATCH", "/epics/{epic}", route<patch_epic>},
    {"PATCH", "/stories/{story}/status", route<patch_story_status>},
    {"PATCH", "/stories/{story}/branch", route<patch_story_branch>},
    {"PATCH", "/stories/{story}/priority", route<patch_story_priority>},
    {"PATCH", "/stories/{story}/active", route<patch_story_active>},
    {"PATCH", "/stories/{story}", route<patch_story>},
    {"PATCH", "/intake/{n:digits}", route<patch_intake>},
    {"PATCH", "/milestones/{n:digits}", route<patch_milestone>},
    {"PATCH", "/milestone-categories/{n:digits}", route<patch_milestone_category>},

    // ---- DELETE (admin unless a row names a lower role) ----
    {"DELETE", "/intake/{n:digits}", route<delete_intake_entry>},
    {"DELETE", "/milestones/{n:digits}", route<delete_milestone>},
    {"DELETE", "/milestone-categories/{n:digits}", route<delete_milestone_category>},
};

}  // namespace

std::span<const http::Route> routes() {
  return ROUTES;
}

http::ServiceConfig service_config() {
  http::ServiceConfig c;
  c.name = "planning";
  c.logger = "planning";
  c.default_port = 7855;
  c.default_host = "0.0.0.0";
  c.db = &planning_schema();
  c.reuse_connections = true;
  c.health = [](http::Service& s) {
    auto db = s.open_db();
    return http::json_reply(Json{{"status", "ok"}, {"tables", table_names(*db)}});
  };
  // Browsers calling with a bearer token preflight PUT and Authorization too.
  c.cors = http::Cors{"*", "GET,POST,PATCH,PUT,DELETE,OPTIONS", "Content-Type, X-Internal-Key, Authorization", true};
  c.not_found_with_target = true;
  c.startup_line = [](const http::StartInfo& s) {
    return "Planning API listening on " + s.host + ":" + std::to_string(s.port) + " — db=" + s.db_path;
  };
  return c;
}

}  // namespace kav::planning
