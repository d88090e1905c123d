#pragma once
// Route handlers, one per row of the route table (routes/table.cpp). Each is
// a few lines: read the request through the Call, call a domain function,
// return its result.
#include "planning/work_items.hpp"
#include "runtime/call.hpp"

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
std::optional<std::string> doc_owner_in_path(Call&);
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

}  // namespace kav::planning::handlers
