// The Planning route table. Rows are tried in order within each method and
// the first match wins, so a fixed path comes before a capture that would
// also match it. Captures: {project} a project name, {epic} and {story} one
// path segment, {n:digits} a row id.
//
// Gates (checked by the kit before a handler runs): GET needs a valid
// credential (not /health); POST, PATCH and PUT need `member`; DELETE needs
// `admin` unless its row names a lower role, and a DELETE matching no row
// needs `admin` too, so a member's DELETE of an unknown path is 403, not 404.
// Under the hosted profile a user reaches only projects of its own tenants;
// rows with an owner answer for another tenant's row exactly as for a missing one.
#include "planning/db/planning_db.hpp"
#include "planning/routes/handlers.hpp"
#include "planning/service.hpp"
#include "runtime/peers.hpp"

namespace kav::planning {
namespace {

using namespace handlers;
using http::Route;

constexpr std::string_view NO_EPIC = "epic not found: {epic}";
constexpr std::string_view NO_STORY = "story not found: {story}";
constexpr std::string_view NO_INTAKE = "intake entry not found: {n}";
constexpr std::string_view NO_MILESTONE = "milestone not found";
constexpr std::string_view NO_CATEGORY = "category not found";

constexpr Route ROUTES[] = {
    // ---- GET ----
    {"GET", "/config", get_config},
    {"GET", "/epics", get_epics},
    Route{"GET", "/epics/{epic}", get_epic}.owned_by(named_project, NO_EPIC),
    {"GET", "/stories", get_stories},
    Route{"GET", "/stories/{story}", get_story}.owned_by(story_owner, NO_STORY),
    {"GET", "/stories/{story}/comments", get_story_comments},
    {"GET", "/comments", get_comments},
    {"GET", "/task-summaries", get_task_summaries},
    {"GET", "/context", get_context},
    {"GET", "/check-deps", get_check_deps},
    {"GET", "/intake", get_intake},
    {"GET", "/milestones", get_milestones},
    {"GET", "/milestones/phase-ids", get_milestone_phase_ids},
    {"GET", "/milestones/phase-report", get_milestone_phase_report},
    Route{"GET", "/milestones/{n:digits}", get_milestone_one}.owned_by(milestone_owner, NO_MILESTONE),
    {"GET", "/milestone-categories", get_milestone_categories},
    {"GET", "/milestone-templates", get_milestone_templates},
    {"GET", "/milestone-epics", get_milestone_epics},
    {"GET", "/epics/{epic}/milestone", get_epic_milestone},
    {"GET", "/check-abbreviation", get_check_abbreviation},

    // ---- POST ----
    {"POST", "/projects/{project}/rename", post_project_rename},
    Route{"POST", "/epics", post_epics}.answers(201),
    Route{"POST", "/stories", post_stories}.answers(201),
    Route{"POST", "/stories/{story}/comments", post_story_comment}.answers(201).owned_by(story_owner, NO_STORY),
    {"POST", "/task-summaries", post_task_summaries},
    Route{"POST", "/intake", post_intake}.answers(201),
    Route{"POST", "/milestones", post_milestones}.answers(201),
    {"POST", "/milestones/set-phase", post_milestone_set_phase},
    Route{"POST", "/milestones/{n:digits}/cascade-phase", post_milestone_cascade_phase}.owned_by(milestone_owner,
                                                                                                 NO_MILESTONE),
    Route{"POST", "/milestone-categories", post_milestone_categories}.answers(201),
    Route{"POST", "/milestone-epics", post_milestone_epics}.answers(201),
    {"POST", "/phases/activate-carry-forward", post_activate_carry_forward},
    {"POST", "/phases/bind-active-items", post_bind_active_items},

    // ---- PATCH ----
    Route{"PATCH", "/epics/{epic}/archive", patch_epic_archive}.owned_by(named_project, NO_EPIC),
    Route{"PATCH", "/epics/{epic}/rename", patch_epic_rename}.owned_by(named_project, NO_EPIC),
    Route{"PATCH", "/epics/{epic}", patch_epic}.owned_by(named_project, NO_EPIC),
    Route{"PATCH", "/stories/{story}/status", patch_story_status}.owned_by(story_owner, NO_STORY),
    Route{"PATCH", "/stories/{story}/branch", patch_story_branch}.owned_by(story_owner, NO_STORY),
    Route{"PATCH", "/stories/{story}/priority", patch_story_priority}.owned_by(story_owner, NO_STORY),
    Route{"PATCH", "/stories/{story}/active", patch_story_active}.owned_by(story_owner, NO_STORY),
    Route{"PATCH", "/stories/{story}", patch_story}.owned_by(story_owner, NO_STORY),
    Route{"PATCH", "/intake/{n:digits}", patch_intake}.owned_by(intake_owner, NO_INTAKE),
    Route{"PATCH", "/milestones/{n:digits}", patch_milestone}.owned_by(milestone_owner, NO_MILESTONE),
    Route{"PATCH", "/milestone-categories/{n:digits}", patch_milestone_category}.owned_by(category_owner, NO_CATEGORY),

    // ---- DELETE (admin unless a row names a lower role) ----
    Route{"DELETE", "/intake/{n:digits}", delete_intake_entry}.owned_by(intake_owner, NO_INTAKE),
    Route{"DELETE", "/milestones/{n:digits}", delete_milestone}.owned_by(milestone_owner, NO_MILESTONE),
    Route{"DELETE", "/milestone-categories/{n:digits}", delete_milestone_category}.owned_by(category_owner,
                                                                                            NO_CATEGORY),
};

}  // namespace

std::span<const http::Route> routes() {
  return ROUTES;
}

http::ServiceConfig service_config() {
  auto c = http::ServiceConfig::of("planning");
  c.default_host = "0.0.0.0";
  c.db = &planning_schema();
  c.tenant_gate = true;
  c.health = [](http::Service& s) {
    auto db = s.pooled_db();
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
