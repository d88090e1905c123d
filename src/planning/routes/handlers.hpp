#pragma once
// Route handlers, one per row of the route table (routes/table.cpp). Each is
// a few lines: read the request through the Call, call a domain function,
// return its result.
#include "planning/access.hpp"
#include "planning/work_items.hpp"
#include "runtime/call.hpp"
#include "runtime/router.hpp"

namespace kav::planning::handlers {

using http::Call;

// Shared by the handlers.
inline std::unexpected<Error> project_required() { return fail(400, "project query param required"); }
// The peer lookups that vet a body's phase_id and service_id, built once.
inline const RefChecks& checks() {
  static const RefChecks c = peer_ref_checks();
  return c;
}
// Sends a badge event for the caller once the reply is written, when the
// caller sent its own Authorization header (forwarded as it came).
void send_badge_after_reply(Call& c, std::string event_type, Json metadata);
// A 200 reply carrying an ETag: the quoted MD5 of the body as sorted JSON.
std::string etag_of(const Json& body);
Result<Json> with_etag(Call& c, Result<Json> result);
// A path id of the project routes; anything but digits is the caller's
// mistake: 400 with `message` ("invalid custom doc id").
int64_t path_id(Call& c, std::string_view name, const char* message);
// The caller's tenants, projects and role, for domain functions that need them.
Access access(Call& c);
// An owner function for routes whose handler filters by the project the
// request names: such a route already answers for a row of another project
// exactly as for a missing one (its own not-found body), so the row's owner
// is handed to the gate only when it is that project.
template <http::OwnerFn F>
std::optional<std::string> owner_if_named(Call& c) {
  auto owner = F(c);
  return owner && *owner == c.project() ? owner : std::nullopt;
}

// service level
Result<Json> get_config(Call&);
Result<Json> post_project_rename(Call&);

// epics, stories, comments, summaries, context
Result<Json> get_epics(Call&);
Result<Json> get_epic(Call&);
Result<Json> post_epics(Call&);
Result<Json> patch_epic(Call&);
Result<Json> patch_epic_archive(Call&);
Result<Json> patch_epic_rename(Call&);
Result<Json> get_stories(Call&);
Result<Json> get_story(Call&);
Result<Json> post_stories(Call&);
Result<Json> patch_story(Call&);
Result<Json> patch_story_status(Call&);
Result<Json> patch_story_branch(Call&);
Result<Json> patch_story_priority(Call&);
Result<Json> patch_story_active(Call&);
Result<Json> get_comments(Call&);
Result<Json> get_story_comments(Call&);
Result<Json> post_story_comment(Call&);
Result<Json> get_task_summaries(Call&);
Result<Json> post_task_summaries(Call&);
Result<Json> get_context(Call&);
Result<Json> get_check_deps(Call&);
std::optional<std::string> story_owner(Call&);
std::optional<std::string> named_project(Call&);

// intake
Result<Json> get_intake(Call&);
Result<Json> post_intake(Call&);
Result<Json> patch_intake(Call&);
Result<Json> delete_intake_entry(Call&);
std::optional<std::string> intake_owner(Call&);

// milestones, categories, templates, links, phase operations
Result<Json> get_milestones(Call&);
Result<Json> get_milestone_one(Call&);
Result<Json> post_milestones(Call&);
Result<Json> patch_milestone(Call&);
Result<Json> delete_milestone(Call&);
Result<Json> get_milestone_categories(Call&);
Result<Json> post_milestone_categories(Call&);
Result<Json> patch_milestone_category(Call&);
Result<Json> delete_milestone_category(Call&);
Result<Json> get_milestone_templates(Call&);
Result<Json> get_milestone_epics(Call&);
Result<Json> post_milestone_epics(Call&);
Result<Json> get_epic_milestone(Call&);
Result<Json> get_check_abbreviation(Call&);
Result<Json> get_milestone_phase_ids(Call&);
Result<Json> post_milestone_set_phase(Call&);
Result<Json> get_milestone_phase_report(Call&);
Result<Json> post_milestone_cascade_phase(Call&);
Result<Json> post_activate_carry_forward(Call&);
Result<Json> post_bind_active_items(Call&);
std::optional<std::string> milestone_owner(Call&);
std::optional<std::string> category_owner(Call&);

// milestone ideas, work-in-progress milestones and promotion
Result<Json> get_milestone_ideas(Call&);
Result<Json> get_archived_milestone_ideas(Call&);
Result<Json> post_milestone_idea(Call&);
Result<Json> post_milestone_ideas_bulk(Call&);
Result<Json> patch_milestone_idea(Call&);
Result<Json> post_milestone_idea_archive(Call&);
Result<Json> post_milestone_idea_restore(Call&);
Result<Json> delete_milestone_idea_one(Call&);
Result<Json> post_milestone_idea_to_intake(Call&);
Result<Json> post_milestone_ideas_to_intake(Call&);
Result<Json> get_wip_milestones(Call&);
Result<Json> get_wip_milestone_one(Call&);
Result<Json> post_wip_milestones(Call&);
Result<Json> patch_wip_milestone(Call&);
Result<Json> delete_wip_milestone_one(Call&);
Result<Json> post_wip_idea(Call&);
Result<Json> post_wip_ideas_bulk(Call&);
Result<Json> patch_wip_idea(Call&);
Result<Json> delete_wip_idea_one(Call&);
Result<Json> post_wip_promote(Call&);
std::optional<std::string> wip_owner(Call&);

// documents, versions, categories
Result<Json> get_custom_docs(Call&);
Result<Json> post_custom_docs(Call&);
Result<Json> get_custom_doc_versions(Call&);
Result<Json> post_custom_doc_revert(Call&);
Result<Json> get_project_docs(Call&);
Result<Json> get_project_doc(Call&);
Result<Json> post_project_doc(Call&);
Result<Json> patch_project_doc(Call&);
Result<Json> delete_project_doc(Call&);
Result<Json> get_project_doc_versions(Call&);
Result<Json> get_project_doc_version(Call&);
Result<Json> post_project_doc_version(Call&);
Result<Json> post_project_doc_revert(Call&);
Result<Json> get_doc_categories(Call&);
Result<Json> post_doc_category(Call&);
Result<Json> patch_doc_category(Call&);
std::optional<std::string> doc_owner(Call&);
std::optional<std::string> doc_category_owner(Call&);

// checklists, bindings, document context
Result<Json> get_doc_skill_categories(Call&);
Result<Json> post_doc_skill_category(Call&);
Result<Json> post_category_skill_category(Call&);
Result<Json> get_custom_doc_skill_categories(Call&);
Result<Json> get_custom_doc_category_skill_categories(Call&);
Result<Json> get_skill_category_docs(Call&);
Result<Json> get_skill_category_docs_two_stage(Call&);
Result<Json> get_doc_content_structure(Call&);
Result<Json> get_category_update_signal(Call&);
Result<Json> get_category_content_structure(Call&);
Result<Json> get_milestone_doc_bindings(Call&);
Result<Json> get_epic_doc_bindings(Call&);
Result<Json> get_doc_milestone_bindings(Call&);
Result<Json> get_doc_epic_bindings(Call&);
Result<Json> get_milestone_docs(Call&);
Result<Json> get_wip_milestone_docs(Call&);
Result<Json> get_epic_docs(Call&);
Result<Json> post_milestone_doc(Call&);
Result<Json> post_wip_milestone_doc(Call&);
Result<Json> post_epic_doc(Call&);
Result<Json> get_milestone_doc_context(Call&);
Result<Json> get_epic_doc_context(Call&);

// guidelines and standards
Result<Json> get_guidelines(Call&);
Result<Json> get_standards(Call&);
Result<Json> get_merged_guidelines(Call&);
Result<Json> get_merged_standards(Call&);
Result<Json> get_guideline(Call&);
Result<Json> get_standard(Call&);
Result<Json> post_guideline(Call&);
Result<Json> post_standard(Call&);
Result<Json> patch_guideline(Call&);
Result<Json> patch_standard(Call&);
Result<Json> delete_guideline(Call&);
Result<Json> delete_standard(Call&);
std::optional<std::string> guideline_owner(Call&);
std::optional<std::string> standard_owner(Call&);

// environments, product modes, platforms, pairings, actions, gates, promotion
Result<Json> get_environments(Call&);
Result<Json> get_environment_one(Call&);
Result<Json> post_environment(Call&);
Result<Json> patch_environment(Call&);
Result<Json> delete_environment_one(Call&);
Result<Json> get_product_modes(Call&);
Result<Json> get_product_mode_one(Call&);
Result<Json> post_product_mode(Call&);
Result<Json> patch_product_mode(Call&);
Result<Json> delete_product_mode_one(Call&);
Result<Json> get_platforms(Call&);
Result<Json> get_platform_one(Call&);
Result<Json> post_platform(Call&);
Result<Json> patch_platform(Call&);
Result<Json> delete_platform_one(Call&);
Result<Json> get_env_product_modes(Call&);
Result<Json> post_env_product_mode(Call&);
Result<Json> patch_env_product_mode(Call&);
Result<Json> delete_env_product_mode_one(Call&);
Result<Json> get_env_actions(Call&);
Result<Json> post_env_action(Call&);
Result<Json> patch_env_action(Call&);
Result<Json> delete_env_action_one(Call&);
Result<Json> get_env_gates(Call&);
Result<Json> post_env_gate(Call&);
Result<Json> patch_env_gate(Call&);
Result<Json> delete_env_gate_one(Call&);
Result<Json> get_environment_context(Call&);
Result<Json> get_promotion_status(Call&);
Result<Json> post_epic_promotion_step(Call&);
Result<Json> get_epic_promotion_status(Call&);
std::optional<std::string> environment_owner(Call&);
std::optional<std::string> product_mode_owner(Call&);
std::optional<std::string> pairing_owner(Call&);
std::optional<std::string> action_owner(Call&);
std::optional<std::string> gate_owner(Call&);

// research sessions, groups and items
Result<Json> post_research_session(Call&);
Result<Json> get_research_session_one(Call&);
Result<Json> post_research_output(Call&);
Result<Json> post_research_deactivate(Call&);
Result<Json> get_project_research_sessions(Call&);
Result<Json> delete_project_research_session(Call&);
Result<Json> post_research_session_group(Call&);
Result<Json> get_research_groups(Call&);
Result<Json> post_research_group(Call&);
Result<Json> patch_research_group(Call&);
Result<Json> delete_research_group_one(Call&);
Result<Json> get_research_items(Call&);
Result<Json> patch_research_item_archive(Call&);
Result<Json> post_research_item_answers(Call&);
std::optional<std::string> research_session_owner(Call&);
std::optional<std::string> research_item_owner(Call&);
std::optional<std::string> research_group_owner(Call&);

// the project management board
Result<Json> get_board_preflight(Call&);
Result<Json> get_board(Call&);
Result<Json> get_board_quality(Call&);
Result<Json> get_board_backlog(Call&);
Result<Json> get_board_completed(Call&);
Result<Json> get_board_epics(Call&);
Result<Json> get_board_archive(Call&);
Result<Json> get_board_schedule(Call&);
Result<Json> post_board_move(Call&);
Result<Json> post_board_clear_completed(Call&);
Result<Json> post_board_reactivate(Call&);
Result<Json> post_board_archive_story(Call&);
Result<Json> post_board_archive_epic(Call&);
Result<Json> post_board_flag(Call&);
Result<Json> post_board_rework(Call&);
Result<Json> patch_board_card(Call&);
Result<Json> post_board_bulk_approve(Call&);

// plan items, session queue, refinement prompt, review sessions, read models
Result<Json> get_plan_items(Call&);
Result<Json> post_plan_item(Call&);
Result<Json> patch_plan_item(Call&);
Result<Json> post_plan_items_reorder(Call&);
Result<Json> delete_plan_item_one(Call&);
std::optional<std::string> plan_item_owner(Call&);
Result<Json> get_session_queue(Call&);
Result<Json> get_session_queue_position(Call&);
Result<Json> post_session_queue(Call&);
Result<Json> post_session_queue_move(Call&);
Result<Json> delete_session_queue(Call&);
Result<Json> get_refinement_prompt(Call&);
Result<Json> put_refinement_prompt_text(Call&);
Result<Json> get_review_sessions(Call&);
Result<Json> post_review_session(Call&);
Result<Json> get_start_ideas_created(Call&);
Result<Json> get_start_milestone_promoted(Call&);
Result<Json> get_start_stories_progress(Call&);
Result<Json> get_start_env_promotion(Call&);
Result<Json> get_token_usage_by_epic(Call&);
Result<Json> get_metrics_overview(Call&);
Result<Json> get_kanban_active_count(Call&);
Result<Json> get_quality_scan_scope(Call&);
Result<Json> get_security_scan_options(Call&);

}  // namespace kav::planning::handlers
