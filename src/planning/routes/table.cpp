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
using http::MinRole;
using http::Route;

// Used by the GET and PATCH rows below /epics/{epic}. The name in braces matches a capture of the
// row's path, so a row that takes this text needs an {epic} segment. These rows use named_project,
// which never looks at the epic: it just says which project the request names. Finding the epic in
// that project remains the handler's work.
constexpr std::string_view NO_EPIC = "epic not found: {epic}";
// Goes with story_owner on each row that uses it, and each of those paths has a {story} segment.
// GET /stories/{story}/comments carries neither owner nor message, because a story id can occur in
// several projects and its handler filters comment by comment.
constexpr std::string_view NO_STORY = "story not found: {story}";
// Shared by PATCH and DELETE on /intake/{n:digits}, the two routes that address a single entry.
// There is no GET for one entry; the list route checks for a project itself.
constexpr std::string_view NO_INTAKE = "intake entry not found: {n}";
// Has no placeholder, so the reply does not repeat the id. Posting a doc to a wip milestone uses
// this text too, although its owner function is wip_owner. Two milestone rows carry their own
// literal instead: creating an idea names the id, and adding one idea to intake says "idea not
// found". A change here leaves those two as they are.
constexpr std::string_view NO_MILESTONE = "milestone not found";
// Covers two unrelated kinds of category: milestone categories, checked by category_owner, and
// custom doc categories, checked by doc_category_owner. Rewording it changes the reply of both
// families.
constexpr std::string_view NO_CATEGORY = "category not found";
// The message for the rows that reach a wip milestone through wip_owner, its ideas included, apart
// from the POST that adds a doc. For an idea path the check concerns the parent: in
// /wip-milestones/4/ideas/9 the gate asks who owns 4, and idea 9 is left to the handler, which
// receives both ids.
constexpr std::string_view NO_WIP = "wip milestone not found";
// Used on the custom doc rows below /api/projects/{project}. Those capture a plain {n}, not
// {n:digits}, so a segment that is not a number still matches the row and gets as far as the owner
// function.
constexpr std::string_view NO_DOC = "custom doc not found";
// The wording for the shorter /custom-docs/{n:digits} paths, which do repeat the id. It is a
// separate constant because the two families of paths answer differently for the same kind of row;
// merging them would change replies that clients may compare.
constexpr std::string_view NO_DOC_N = "custom doc not found: {n}";
// One text for GET, PATCH and DELETE on a single environment, so the three methods give the same
// answer for the same missing id. All three pair it with environment_owner.
constexpr std::string_view NO_ENV = "environment not found: {n}";
// Likewise shared by the three methods on /product-modes/{n:digits}, with product_mode_owner as
// the lookup.
constexpr std::string_view NO_MODE = "product mode not found: {n}";
// For PATCH and DELETE on /environment-product-modes/{n:digits}, where pairing_owner finds the
// project. A pairing has no GET by id, so it can be read through the list route.
constexpr std::string_view NO_PAIRING = "environment product mode not found: {n}";
// Also the answer for sessions on the /research-sessions/{n:digits} paths, not just for items. The
// session rows below /api/projects say "session not found" instead, and the group rows "group not
// found". The choice follows the path family and not the kind of row that was looked up.
constexpr std::string_view NO_ITEM = "research item not found";
// A card is a story or an epic on the project board: this text stands on rows with a {story}
// capture and on the one that archives an {epic}. They use named_project, so the owner check
// settles the project and the handler settles the card.
constexpr std::string_view NO_CARD = "card not found";
// For PATCH and DELETE on /plan-items/{n:digits}. The reorder route has no id in its path and so
// needs no owner row.
constexpr std::string_view NO_PLAN_ITEM = "plan item not found";

// A plain braced row has method, path and handler. The Route{...} form is for rows that add
// something: owned_by names the project lookup and the text for a miss, answers sets the success
// status, needs the role. As the array is constexpr, these builders run at compile time. GET
// /milestones/7/ideas/archived, for example, captures n = 7, milestone_owner finds the project of
// 7, and get_archived_milestone_ideas then lists with the archived flag set. A row by id without
// owned_by leaves the ownership question to its handler, as the platform rows do.
constexpr Route ROUTES[] = {
    // ---- GET ----
    {"GET", "/config", get_config},
    {"GET", "/epics", get_epics},
    {"GET", "/epics/{epic}/milestone", get_epic_milestone},
    Route{"GET", "/epics/{epic}/doc-context", get_epic_doc_context}.owned_by(named_project, NO_EPIC),
    Route{"GET", "/epics/{epic}/docs", get_epic_docs}.owned_by(named_project, NO_EPIC),
    Route{"GET", "/epics/{epic}", get_epic}.owned_by(named_project, NO_EPIC),
    {"GET", "/stories", get_stories},
    Route{"GET", "/stories/{story}", get_story}.owned_by(story_owner, NO_STORY),
    {"GET", "/intake", get_intake},
    {"GET", "/milestones", get_milestones},
    {"GET", "/project-start-checks/milestone-ideas-created", get_start_ideas_created},
    {"GET", "/project-start-checks/milestone-promoted", get_start_milestone_promoted},
    {"GET", "/project-start-checks/stories-progress", get_start_stories_progress},
    {"GET", "/project-start-checks/env-promotion-setup", get_start_env_promotion},
    {"GET", "/token-usage-by-epic", get_token_usage_by_epic},
    {"GET", "/milestones/phase-ids", get_milestone_phase_ids},
    {"GET", "/milestones/phase-report", get_milestone_phase_report},
    Route{"GET", "/milestones/{n:digits}/ideas/archived", get_archived_milestone_ideas}.owned_by(milestone_owner,
                                                                                                 NO_MILESTONE),
    Route{"GET", "/milestones/{n:digits}/ideas", get_milestone_ideas}.owned_by(milestone_owner, NO_MILESTONE),
    Route{"GET", "/milestones/{n:digits}/doc-context", get_milestone_doc_context}.owned_by(milestone_owner,
                                                                                           NO_MILESTONE),
    Route{"GET", "/milestones/{n:digits}/docs", get_milestone_docs}.owned_by(milestone_owner, NO_MILESTONE),
    Route{"GET", "/milestones/{n:digits}", get_milestone_one}.owned_by(milestone_owner, NO_MILESTONE),
    {"GET", "/milestone-categories", get_milestone_categories},
    {"GET", "/milestone-epics", get_milestone_epics},
    {"GET", "/milestone-templates", get_milestone_templates},
    {"GET", "/milestone-doc-bindings", get_milestone_doc_bindings},
    {"GET", "/epic-doc-bindings", get_epic_doc_bindings},
    {"GET", "/custom-doc-skill-categories", get_custom_doc_skill_categories},
    {"GET", "/custom-doc-category-skill-categories", get_custom_doc_category_skill_categories},
    {"GET", "/skill-category-docs", get_skill_category_docs},
    {"GET", "/skill-category-docs-two-stage", get_skill_category_docs_two_stage},
    {"GET", "/doc-content-structure", get_doc_content_structure},
    {"GET", "/category-update-signal", get_category_update_signal},
    {"GET", "/category-content-structure", get_category_content_structure},
    {"GET", "/plan-items", get_plan_items},
    {"GET", "/wip-milestones", get_wip_milestones},
    Route{"GET", "/wip-milestones/{n:digits}/docs", get_wip_milestone_docs}.owned_by(wip_owner, NO_WIP),
    Route{"GET", "/wip-milestones/{n:digits}", get_wip_milestone_one}.owned_by(wip_owner, NO_WIP),
    {"GET", "/check-abbreviation", get_check_abbreviation},
    {"GET", "/security-scan-options", get_security_scan_options},
    {"GET", "/quality-scan-scope", get_quality_scan_scope},
    {"GET", "/metrics-overview", get_metrics_overview},
    {"GET", "/refinement-prompt", get_refinement_prompt},
    {"GET", "/kanban-active-count", get_kanban_active_count},
    {"GET", "/milestone-review-sessions", get_review_sessions},
    {"GET", "/session-queue/position", get_session_queue_position},
    {"GET", "/session-queue", get_session_queue},
    Route{"GET", "/research-sessions/{n:digits}", get_research_session_one}.owned_by(
        owner_if_named<research_session_owner>, NO_ITEM),
    {"GET", "/stories/{story}/comments", get_story_comments},
    {"GET", "/comments", get_comments},
    {"GET", "/task-summaries", get_task_summaries},
    {"GET", "/custom-docs", get_custom_docs},
    Route{"GET", "/custom-docs/{n:digits}/versions", get_custom_doc_versions}.owned_by(doc_owner, NO_DOC_N),
    {"GET", "/context", get_context},
    {"GET", "/check-deps", get_check_deps},
    {"GET", "/guidelines/merged", get_merged_guidelines},
    {"GET", "/get-environment-context", get_environment_context},
    {"GET", "/get-promotion-status", get_promotion_status},
    {"GET", "/get-epic-promotion-status", get_epic_promotion_status},
    {"GET", "/guidelines", get_guidelines},
    Route{"GET", "/guidelines/{n:digits}", get_guideline}.owned_by(guideline_owner, "guideline not found: {n}"),
    {"GET", "/standards/merged", get_merged_standards},
    {"GET", "/standards", get_standards},
    Route{"GET", "/standards/{n:digits}", get_standard}.owned_by(standard_owner, "standard not found: {n}"),
    {"GET", "/environments", get_environments},
    Route{"GET", "/environments/{n:digits}", get_environment_one}.owned_by(environment_owner, NO_ENV),
    {"GET", "/platforms", get_platforms},
    // Platforms belong to no project: another tenant's platform reads as missing inside the handler.
    {"GET", "/platforms/{n:digits}", get_platform_one},
    {"GET", "/product-modes", get_product_modes},
    Route{"GET", "/product-modes/{n:digits}", get_product_mode_one}.owned_by(product_mode_owner, NO_MODE),
    {"GET", "/environment-product-modes", get_env_product_modes},
    {"GET", "/environment-actions", get_env_actions},
    {"GET", "/environment-gates", get_env_gates},
    {"GET", "/api/projects/{project}/pm/preflight", get_board_preflight},
    {"GET", "/api/projects/{project}/pm/board", get_board},
    Route{"GET", "/api/projects/{project}/pm/quality/{story}", get_board_quality}.owned_by(named_project, NO_CARD),
    {"GET", "/api/projects/{project}/pm/backlog", get_board_backlog},
    {"GET", "/api/projects/{project}/pm/completed", get_board_completed},
    {"GET", "/api/projects/{project}/pm/epics", get_board_epics},
    {"GET", "/api/projects/{project}/pm/archive", get_board_archive},
    {"GET", "/api/projects/{project}/pm/schedule", get_board_schedule},
    {"GET", "/api/projects/{project}/research/sessions", get_project_research_sessions},
    {"GET", "/api/projects/{project}/research/items", get_research_items},
    {"GET", "/api/projects/{project}/research/groups", get_research_groups},
    {"GET", "/api/projects/{project}/custom-doc-categories", get_doc_categories},
    {"GET", "/api/projects/{project}/custom-docs", get_project_docs},
    Route{"GET", "/api/projects/{project}/custom-docs/{n}/versions/{m}", get_project_doc_version}.owned_by(doc_owner,
                                                                                                           NO_DOC),
    Route{"GET", "/api/projects/{project}/custom-docs/{n}/versions", get_project_doc_versions}.owned_by(doc_owner,
                                                                                                        NO_DOC),
    Route{"GET", "/api/projects/{project}/custom-docs/{n}/milestone-bindings", get_doc_milestone_bindings}.owned_by(
        doc_owner, NO_DOC),
    Route{"GET", "/api/projects/{project}/custom-docs/{n}/epic-bindings", get_doc_epic_bindings}.owned_by(doc_owner,
                                                                                                          NO_DOC),
    Route{"GET", "/api/projects/{project}/custom-docs/{n}/skill-categories", get_doc_skill_categories}.owned_by(
        doc_owner, NO_DOC),
    Route{"GET", "/api/projects/{project}/custom-docs/{n}", get_project_doc}.owned_by(doc_owner, NO_DOC),

    // ---- POST ----
    {"POST", "/projects/{project}/rename", post_project_rename},
    Route{"POST", "/epics", post_epics}.answers(201),
    Route{"POST", "/stories", post_stories}.answers(201),
    Route{"POST", "/intake", post_intake}.answers(201),
    Route{"POST", "/milestones", post_milestones}.answers(201),
    {"POST", "/milestones/set-phase", post_milestone_set_phase},
    {"POST", "/phases/activate-carry-forward", post_activate_carry_forward},
    {"POST", "/phases/bind-active-items", post_bind_active_items},
    Route{"POST", "/milestone-review-sessions", post_review_session}.answers(201),
    Route{"POST", "/milestones/{n:digits}/cascade-phase", post_milestone_cascade_phase}.owned_by(milestone_owner,
                                                                                                 NO_MILESTONE),
    Route{"POST", "/milestones/{n:digits}/ideas/{m:digits}/archive", post_milestone_idea_archive}.owned_by(
        milestone_owner, NO_MILESTONE),
    Route{"POST", "/milestones/{n:digits}/ideas/{m:digits}/restore", post_milestone_idea_restore}.owned_by(
        milestone_owner, NO_MILESTONE),
    Route{"POST", "/milestones/{n:digits}/ideas/{m:digits}/add-to-intake", post_milestone_idea_to_intake}.owned_by(
        milestone_owner, "idea not found"),
    Route{"POST", "/milestones/{n:digits}/ideas/bulk-intake", post_milestone_ideas_to_intake}.owned_by(milestone_owner,
                                                                                                       NO_MILESTONE),
    Route{"POST", "/milestones/{n:digits}/ideas/bulk", post_milestone_ideas_bulk}.answers(201).owned_by(milestone_owner,
                                                                                                        NO_MILESTONE),
    Route{"POST", "/milestones/{n:digits}/ideas", post_milestone_idea}.answers(201).owned_by(
        milestone_owner, "milestone not found: {n}"),
    Route{"POST", "/milestones/{n:digits}/docs", post_milestone_doc}.owned_by(milestone_owner, NO_MILESTONE),
    Route{"POST", "/wip-milestones/{n:digits}/docs", post_wip_milestone_doc}.owned_by(wip_owner, NO_MILESTONE),
    Route{"POST", "/epics/{epic}/docs", post_epic_doc}.owned_by(named_project, "epic not found"),
    Route{"POST", "/milestone-epics", post_milestone_epics}.answers(201),
    Route{"POST", "/milestone-categories", post_milestone_categories}.answers(201),
    Route{"POST", "/plan-items", post_plan_item}.answers(201),
    {"POST", "/plan-items/reorder", post_plan_items_reorder},
    {"POST", "/session-queue/move", post_session_queue_move},
    Route{"POST", "/session-queue", post_session_queue}.answers(201),
    Route{"POST", "/research-sessions", post_research_session}.answers(201),
    Route{"POST", "/research-sessions/{n:digits}/output", post_research_output}.owned_by(
        owner_if_named<research_session_owner>, NO_ITEM),
    Route{"POST", "/research-sessions/{n:digits}/deactivate", post_research_deactivate}.owned_by(
        owner_if_named<research_session_owner>, NO_ITEM),
    Route{"POST", "/wip-milestones", post_wip_milestones}.answers(201),
    Route{"POST", "/wip-milestones/{n:digits}/promote", post_wip_promote}.owned_by(wip_owner, NO_WIP),
    Route{"POST", "/wip-milestones/{n:digits}/ideas/bulk", post_wip_ideas_bulk}.answers(201).owned_by(wip_owner,
                                                                                                      NO_WIP),
    Route{"POST", "/wip-milestones/{n:digits}/ideas", post_wip_idea}.answers(201).owned_by(wip_owner, NO_WIP),
    Route{"POST", "/stories/{story}/comments", post_story_comment}.answers(201).owned_by(story_owner, NO_STORY),
    {"POST", "/task-summaries", post_task_summaries},
    Route{"POST", "/custom-docs", post_custom_docs}.answers(201),
    Route{"POST", "/custom-docs/{n:digits}/revert", post_custom_doc_revert}.owned_by(doc_owner, NO_DOC_N),
    Route{"POST", "/guidelines", post_guideline}.answers(201),
    Route{"POST", "/standards", post_standard}.answers(201),
    Route{"POST", "/environments", post_environment}.answers(201),
    Route{"POST", "/platforms", post_platform}.answers(201),
    Route{"POST", "/product-modes", post_product_mode}.answers(201),
    Route{"POST", "/environment-product-modes", post_env_product_mode}.answers(201),
    Route{"POST", "/environment-actions", post_env_action}.answers(201),
    Route{"POST", "/environment-gates", post_env_gate}.answers(201),
    {"POST", "/epic-promotion-steps", post_epic_promotion_step},
    {"POST", "/api/projects/{project}/pm/move", post_board_move},
    {"POST", "/api/projects/{project}/pm/clear-completed", post_board_clear_completed},
    // Cards named in the path belong to the path's project: the handlers look them up there.
    Route{"POST", "/api/projects/{project}/pm/reactivate/{story}", post_board_reactivate}.owned_by(named_project,
                                                                                                   NO_CARD),
    Route{"POST", "/api/projects/{project}/pm/archive-story/{story}", post_board_archive_story}.owned_by(named_project,
                                                                                                         NO_CARD),
    Route{"POST", "/api/projects/{project}/pm/archive-epic/{epic}", post_board_archive_epic}.owned_by(named_project,
                                                                                                      NO_CARD),
    Route{"POST", "/api/projects/{project}/pm/flag/{story}", post_board_flag}.owned_by(named_project, NO_CARD),
    Route{"POST", "/api/projects/{project}/pm/rework/{story}", post_board_rework}.owned_by(named_project, NO_CARD),
    {"POST", "/api/projects/{project}/pm/bulk-approve", post_board_bulk_approve},
    {"POST", "/api/projects/{project}/research/groups", post_research_group},
    Route{"POST", "/api/projects/{project}/research/sessions/{n}/group", post_research_session_group}.owned_by(
        owner_if_named<research_session_owner>, "session not found"),
    Route{"POST", "/api/projects/{project}/research/items/{n}/answers", post_research_item_answers}.owned_by(
        owner_if_named<research_item_owner>, NO_ITEM),
    Route{"POST", "/api/projects/{project}/custom-docs/{n}/revert/{m}", post_project_doc_revert}.owned_by(doc_owner,
                                                                                                          NO_DOC),
    Route{"POST", "/api/projects/{project}/custom-docs/{n}/versions", post_project_doc_version}.answers(201).owned_by(
        doc_owner, NO_DOC),
    Route{"POST", "/api/projects/{project}/custom-docs/{n}/skill-categories", post_doc_skill_category}.owned_by(
        doc_owner, NO_DOC),
    Route{"POST", "/api/projects/{project}/custom-doc-categories/{n}/skill-categories", post_category_skill_category}
        .owned_by(doc_category_owner, NO_CATEGORY),
    Route{"POST", "/api/projects/{project}/custom-doc-categories", post_doc_category}.answers(201),
    Route{"POST", "/api/projects/{project}/custom-docs", post_project_doc}.answers(201),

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
    Route{"PATCH", "/plan-items/{n:digits}", patch_plan_item}.owned_by(plan_item_owner, NO_PLAN_ITEM),
    Route{"PATCH", "/wip-milestones/{n:digits}/ideas/{m:digits}", patch_wip_idea}.owned_by(wip_owner, NO_WIP),
    Route{"PATCH", "/wip-milestones/{n:digits}", patch_wip_milestone}.owned_by(wip_owner, NO_WIP),
    Route{"PATCH", "/milestone-categories/{n:digits}", patch_milestone_category}.owned_by(category_owner, NO_CATEGORY),
    Route{"PATCH", "/milestones/{n:digits}/ideas/{m:digits}", patch_milestone_idea}.owned_by(milestone_owner,
                                                                                             NO_MILESTONE),
    Route{"PATCH", "/milestones/{n:digits}", patch_milestone}.owned_by(milestone_owner, NO_MILESTONE),
    Route{"PATCH", "/guidelines/{n:digits}", patch_guideline}.owned_by(guideline_owner, "guideline not found: {n}"),
    Route{"PATCH", "/standards/{n:digits}", patch_standard}.owned_by(standard_owner, "standard not found: {n}"),
    Route{"PATCH", "/environments/{n:digits}", patch_environment}.owned_by(environment_owner, NO_ENV),
    {"PATCH", "/platforms/{n:digits}", patch_platform},
    Route{"PATCH", "/product-modes/{n:digits}", patch_product_mode}.owned_by(product_mode_owner, NO_MODE),
    Route{"PATCH", "/environment-product-modes/{n:digits}", patch_env_product_mode}.owned_by(pairing_owner, NO_PAIRING),
    Route{"PATCH", "/environment-actions/{n:digits}", patch_env_action}.owned_by(action_owner,
                                                                                 "environment action not found: {n}"),
    Route{"PATCH", "/environment-gates/{n:digits}", patch_env_gate}.owned_by(
        gate_owner, "environment promotion gate not found: {n}"),
    {"PATCH", "/api/projects/{project}/pm/card", patch_board_card},
    Route{"PATCH", "/api/projects/{project}/research/items/{n}/archive", patch_research_item_archive}.owned_by(
        owner_if_named<research_item_owner>, NO_ITEM),
    Route{"PATCH", "/api/projects/{project}/research/groups/{n}", patch_research_group}.owned_by(
        owner_if_named<research_group_owner>, "group not found"),
    Route{"PATCH", "/api/projects/{project}/custom-docs/{n}", patch_project_doc}.owned_by(doc_owner, NO_DOC),
    Route{"PATCH", "/api/projects/{project}/custom-doc-categories/{n}", patch_doc_category}.owned_by(doc_category_owner,
                                                                                                     NO_CATEGORY),

    // ---- PUT ----
    {"PUT", "/refinement-prompt", put_refinement_prompt_text},

    // ---- DELETE (admin unless a row names a lower role) ----
    // The environment family: members may delete; rules apply their tier's role themselves.
    Route{"DELETE", "/guidelines/{n:digits}", delete_guideline}
        .needs(MinRole::member)
        .owned_by(guideline_owner, "guideline not found: {n}"),
    Route{"DELETE", "/standards/{n:digits}", delete_standard}
        .needs(MinRole::member)
        .owned_by(standard_owner, "standard not found: {n}"),
    Route{"DELETE", "/environments/{n:digits}", delete_environment_one}
        .needs(MinRole::member)
        .owned_by(environment_owner, NO_ENV),
    Route{"DELETE", "/platforms/{n:digits}", delete_platform_one}.needs(MinRole::member),
    Route{"DELETE", "/product-modes/{n:digits}", delete_product_mode_one}
        .needs(MinRole::member)
        .owned_by(product_mode_owner, NO_MODE),
    Route{"DELETE", "/environment-product-modes/{n:digits}", delete_env_product_mode_one}
        .needs(MinRole::member)
        .owned_by(pairing_owner, NO_PAIRING),
    Route{"DELETE", "/environment-actions/{n:digits}", delete_env_action_one}
        .needs(MinRole::member)
        .owned_by(action_owner, "environment action not found: {n}"),
    Route{"DELETE", "/environment-gates/{n:digits}", delete_env_gate_one}
        .needs(MinRole::member)
        .owned_by(gate_owner, "environment promotion gate not found: {n}"),
    Route{"DELETE", "/intake/{n:digits}", delete_intake_entry}.owned_by(intake_owner, NO_INTAKE),
    {"DELETE", "/session-queue", delete_session_queue},
    Route{"DELETE", "/plan-items/{n:digits}", delete_plan_item_one}.owned_by(plan_item_owner, NO_PLAN_ITEM),
    Route{"DELETE", "/wip-milestones/{n:digits}/ideas/{m:digits}", delete_wip_idea_one}.owned_by(wip_owner, NO_WIP),
    Route{"DELETE", "/wip-milestones/{n:digits}", delete_wip_milestone_one}.owned_by(wip_owner, NO_WIP),
    Route{"DELETE", "/milestone-categories/{n:digits}", delete_milestone_category}.owned_by(category_owner,
                                                                                            NO_CATEGORY),
    Route{"DELETE", "/milestones/{n:digits}/ideas/{m:digits}", delete_milestone_idea_one}.owned_by(milestone_owner,
                                                                                                   NO_MILESTONE),
    Route{"DELETE", "/milestones/{n:digits}", delete_milestone}.owned_by(milestone_owner, NO_MILESTONE),
    Route{"DELETE", "/api/projects/{project}/research/sessions/{n}", delete_project_research_session}.owned_by(
        owner_if_named<research_session_owner>, "session not found"),
    Route{"DELETE", "/api/projects/{project}/research/groups/{n}", delete_research_group_one}.owned_by(
        owner_if_named<research_group_owner>, "group not found"),
    Route{"DELETE", "/api/projects/{project}/custom-docs/{n}", delete_project_doc}.answers(204).owned_by(
        owner_if_named<doc_owner>, NO_DOC),
};

}  // namespace

// The way out for the table, which sits in the unnamed namespace and cannot be named from another
// source file. The span is a view, not a copy; it stays valid because ROUTES has static storage
// and lives as long as the program.
std::span<const http::Route> routes() {
  // The conversion takes the length from the array type, so adding or removing a row needs no
  // count to be updated. Row order is kept, and matching depends on it.
  return ROUTES;
}

// Starts from the common settings for a named service and then overrides what differs for
// planning. The routes are not part of it: they are handed out separately by routes(), so both
// functions are needed to describe the whole service.
http::ServiceConfig service_config() {
  // Must come first, because the assignments below replace values in the object it returns. The
  // get_config handler passes the same name to peer() to report the port, so the two strings have
  // to agree.
  auto c = http::ServiceConfig::of("planning");
  // This address stands for all IPv4 interfaces of the machine, so with this default the service
  // can be reached from other hosts and not just through loopback.
  c.default_host = "0.0.0.0";
  // The config keeps a pointer and not a copy, so planning_schema() has to return a reference to
  // an object that outlives the config and whatever is started from it.
  c.db = &planning_schema();
  // The owner functions in the table name one project per request, which suits rows with an id.
  // Reads that span projects cannot be settled that way, so their handlers filter for themselves:
  // readable_projects for the metrics, visible_projects for the session queues and
  // visible_comments for the comments of a story.
  c.tenant_gate = true;
  // Supplies the answer for /health, which has no row in the table. The lambda captures nothing
  // and gets the service as an argument, so it holds no reference to the local config that is
  // about to be returned.
  c.health = [](http::Service& s) {
    // The handle is kept in a local so that the connection stays held while table_names reads
    // through it on the next line.
    auto db = s.pooled_db();
    // The table names are read from the database while the reply is being built. "ok" is thus
    // returned after a real read has worked, and not merely because the process is up; if the read
    // throws, this reply is never made.
    return http::json_reply(Json{{"status", "ok"}, {"tables", table_names(*db)}});
  };
  // Browsers calling with a bearer token preflight PUT and Authorization too.
  c.cors = http::Cors{"*", "GET,POST,PATCH,PUT,DELETE,OPTIONS", "Content-Type, X-Internal-Key, Authorization", true};
  c.not_found_with_target = true;
  // Works from the StartInfo passed in and not from c, so the line shows the host, port and
  // database given at start even where they differ from the default above.
  c.startup_line = [](const http::StartInfo& s) {
    return "Planning API listening on " + s.host + ":" + std::to_string(s.port) + " — db=" + s.db_path;
  };
  return c;
}

}  // namespace kav::planning
