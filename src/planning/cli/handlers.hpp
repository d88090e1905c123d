/*
 * Declares the command functions that take parsed arguments and return nothing, along with two
 * helpers that do return a value. The epic, intake and milestone handlers check their options,
 * call the planning service and print JSON as their result. They stop with an error message when
 * an option or the service's answer is not acceptable. A few refusals and empty results are
 * printed as ordinary output instead, so a caller has to read the printed members as well.
 */
#pragma once
// The Planning commands' handlers, one per row of the command table
// (cli/commands.cpp), in files by area like the service's routes.
#include "cli/command.hpp"
#include "planning/cli/planning_client.hpp"

namespace kav::planning::commands {

using cli::Args;

// stories, context, comments and summaries
void cmd_get_story(const Args&);
void cmd_get_context(const Args&);
void cmd_check_deps(const Args&);
void cmd_list_stories(const Args&);
void cmd_add_story(const Args&);
void cmd_update_story(const Args&);
void cmd_set_status(const Args&);
void cmd_set_branch(const Args&);
void cmd_set_title(const Args&);
void cmd_set_priority(const Args&);
void cmd_set_service(const Args&);
void cmd_set_active(const Args&);
void cmd_set_summary(const Args&);
void cmd_list_summaries(const Args&);
void cmd_upsert_task_summary(const Args&);
void cmd_list_comments(const Args&);
void cmd_add_comment(const Args&);

// epics
void cmd_list_epics(const Args&);
void cmd_add_epic(const Args&);
// Needs a description or dependencies among the arguments; either one is enough.
void cmd_update_epic(const Args&);
// An epic with active stories is printed as ok false with skipped true and a reason, not raised as
// an error.
void cmd_archive_epic(const Args&);
// The new id must be EPIC- and digits only: EPIC-12 is accepted, while EPIC-12a and epic-12 are
// refused before a request is sent.
void cmd_rename_epic(const Args&);

// intake
void cmd_get_intake(const Args&);
// Takes only bug and feature, fewer than the four types that listing and deletion accept.
void cmd_add_intake(const Args&);
// Giving --status ends in an error, even beside options that could be changed.
void cmd_update_intake(const Args&);
// Finds the entry by type and exact title, not by id, and deletes at most one. No match prints ok
// true with deleted 0.
void cmd_delete_intake(const Args&);

// projects and phases
void cmd_rename_project(const Args&);
void cmd_activate_phase(const Args&);
void cmd_import_descriptions(const Args&);

// documents, versions, checklists, bindings and document context
void cmd_get_milestone_doc_context(const Args&);
void cmd_get_epic_doc_context(const Args&);
void cmd_save_custom_doc_image(const Args&);
void cmd_bind_wip_milestone_doc(const Args&);
void cmd_bind_milestone_doc(const Args&);
void cmd_bind_epic_doc(const Args&);
void cmd_set_doc_update_signal(const Args&);
void cmd_set_doc_update_signal_enabled(const Args&);
void cmd_toggle_doc_skill_category(const Args&);
void cmd_list_skill_category_docs(const Args&);
void cmd_list_skill_category_docs_two_stage(const Args&);
void cmd_set_doc_content_structure(const Args&);
void cmd_get_doc_content_structure(const Args&);
void cmd_set_category_update_signal(const Args&);
void cmd_get_category_update_signal(const Args&);
void cmd_set_category_content_structure(const Args&);
void cmd_get_category_content_structure(const Args&);
void cmd_toggle_category_skill_category(const Args&);
void cmd_list_custom_docs(const Args&);
void cmd_list_doc_categories(const Args&);
void cmd_create_doc_category(const Args&);
void cmd_list_managed_docs(const Args&);
void cmd_get_custom_doc(const Args&);
void cmd_upsert_custom_doc(const Args&);
void cmd_patch_managed_doc(const Args&);
void cmd_list_doc_versions(const Args&);
void cmd_get_doc_version(const Args&);
void cmd_revert_doc_version(const Args&);
void cmd_delete_custom_doc(const Args&);

// milestones, drafts, ideas and milestone-epic links
void cmd_get_epic_milestone(const Args&);
// Tags are printed as an array for each milestone, even where the service sends them as JSON text.
void cmd_list_milestones(const Args&);
void cmd_get_wip_milestone(const Args&);
// Prints a plain array of abbreviations; items without one are left out.
void cmd_list_wip_abbreviations(const Args&);
void cmd_list_milestone_categories(const Args&);
// Without --phase-id the milestone goes to the project's active phase if one is found, else it has
// a null phase.
void cmd_add_milestone(const Args&);
// Does not look up the active phase: without --phase-id the request carries no phase_id at all,
// and the output shows it as null.
void cmd_add_wip_milestone(const Args&);
// Sends only the options given, and needs at least one besides the project and id.
void cmd_update_milestone(const Args&);
void cmd_delete_milestone(const Args&);
// Prints the service's reply as it comes, with no members picked out or added.
void cmd_promote_wip_milestone(const Args&);
void cmd_delete_wip_milestone(const Args&);
void cmd_add_milestone_idea(const Args&);
// Takes --priority as well, which cmd_update_wip_milestone_idea does not read.
void cmd_update_milestone_idea(const Args&);
void cmd_delete_milestone_idea(const Args&);
void cmd_add_wip_milestone_idea(const Args&);
void cmd_update_wip_milestone_idea(const Args&);
void cmd_delete_wip_milestone_idea(const Args&);
// Linking an epic that is already linked prints ok true with skipped true, so repeating the
// command does no harm to a script that checks ok.
void cmd_link_milestone_epic(const Args&);
// Resolves --milestone with by_name true, where cmd_link_milestone_epic passes false, so the two
// need not accept the same references.
void cmd_list_milestone_epics(const Args&);

// research
void cmd_list_research_sessions(const Args&);
void cmd_add_research_session(const Args&);
void cmd_delete_research_session(const Args&);
void cmd_list_research_groups(const Args&);
void cmd_add_research_group(const Args&);
void cmd_update_research_group(const Args&);
void cmd_delete_research_group(const Args&);
void cmd_list_research_items(const Args&);
void cmd_add_research_item(const Args&);
// A research skill's reply checked and put in its stored form; the refusal names the first fault.
Result<Json> validate_research_response(std::string_view text);

// guidelines and standards
void cmd_list_guidelines(const Args&);
void cmd_add_guideline(const Args&);
void cmd_update_guideline(const Args&);
void cmd_toggle_guideline(const Args&);
void cmd_delete_guideline(const Args&);
void cmd_list_standards(const Args&);
void cmd_add_standard(const Args&);
void cmd_update_standard(const Args&);
void cmd_toggle_standard(const Args&);
void cmd_delete_standard(const Args&);
void cmd_get_merged_guidelines(const Args&);
void cmd_get_merged_standards(const Args&);
// --{name} or the UTF-8 text of --{name}-file (exclusive); nullopt when neither is given.
std::optional<std::string> long_text(const Args& args, const std::string& name);

// environments, platforms, product modes, pairings, actions, gates, promotion
void cmd_list_environments(const Args&);
void cmd_add_environment(const Args&);
void cmd_update_environment(const Args&);
void cmd_delete_environment(const Args&);
void cmd_list_platforms(const Args&);
void cmd_add_platform(const Args&);
void cmd_update_platform(const Args&);
void cmd_delete_platform(const Args&);
void cmd_list_product_modes(const Args&);
void cmd_add_product_mode(const Args&);
void cmd_update_product_mode(const Args&);
void cmd_delete_product_mode(const Args&);
void cmd_list_environment_product_modes(const Args&);
void cmd_add_environment_product_mode(const Args&);
void cmd_update_environment_product_mode(const Args&);
void cmd_delete_environment_product_mode(const Args&);
void cmd_add_environment_action(const Args&);
void cmd_update_environment_action(const Args&);
void cmd_toggle_environment_action(const Args&);
void cmd_delete_environment_action(const Args&);
void cmd_add_environment_gate(const Args&);
void cmd_update_environment_gate(const Args&);
void cmd_toggle_environment_gate(const Args&);
void cmd_delete_environment_gate(const Args&);
void cmd_get_environment_context(const Args&);
void cmd_get_promotion_status(const Args&);
void cmd_set_epic_promotion_step(const Args&);
void cmd_get_epic_promotion_status(const Args&);

}  // namespace kav::planning::commands
