#pragma once
// Route handlers, one per row of the route table (routes/table.cpp). Each is
// a few lines: read the request through Call, call a domain function, turn
// its result into the reply.
#include "planning/routes/call.hpp"
#include "planning/work_items.hpp"

namespace kav::planning::handlers {

using http::Response;

// Shared by the handlers.
inline Response project_required() { return http::error_reply("project query param required", 400); }
// The peer lookups that vet a body's phase_id and service_id, built once.
inline const RefChecks& checks() {
  static const RefChecks c = peer_ref_checks();
  return c;
}

// service level
Response get_config(Call&);
Response post_project_rename(Call&);

// epics, stories, comments, summaries, context
Response get_epics(Call&);
Response get_epic(Call&);
Response post_epics(Call&);
Response patch_epic(Call&);
Response patch_epic_archive(Call&);
Response patch_epic_rename(Call&);
Response get_stories(Call&);
Response get_story(Call&);
Response post_stories(Call&);
Response patch_story(Call&);
Response patch_story_status(Call&);
Response patch_story_branch(Call&);
Response patch_story_priority(Call&);
Response patch_story_active(Call&);
Response get_comments(Call&);
Response get_story_comments(Call&);
Response post_story_comment(Call&);
Response get_task_summaries(Call&);
Response post_task_summaries(Call&);
Response get_context(Call&);
Response get_check_deps(Call&);

// intake
Response get_intake(Call&);
Response post_intake(Call&);
std::optional<BadgeEvent> intake_badge(const Call&);
Response patch_intake(Call&);
Response delete_intake_entry(Call&);

// milestones, categories, templates, links, phase operations
Response get_milestones(Call&);
Response get_milestone_one(Call&);
Response post_milestones(Call&);
Response patch_milestone(Call&);
Response delete_milestone(Call&);
Response get_milestone_categories(Call&);
Response post_milestone_categories(Call&);
Response patch_milestone_category(Call&);
Response delete_milestone_category(Call&);
Response get_milestone_templates(Call&);
Response get_milestone_epics(Call&);
Response post_milestone_epics(Call&);
Response get_epic_milestone(Call&);
Response get_check_abbreviation(Call&);
Response get_milestone_phase_ids(Call&);
Response post_milestone_set_phase(Call&);
Response get_milestone_phase_report(Call&);
Response post_milestone_cascade_phase(Call&);
Response post_activate_carry_forward(Call&);
Response post_bind_active_items(Call&);

}  // namespace kav::planning::handlers
