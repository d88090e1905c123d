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
void cmd_update_epic(const Args&);
void cmd_archive_epic(const Args&);
void cmd_rename_epic(const Args&);

// intake
void cmd_get_intake(const Args&);
void cmd_add_intake(const Args&);
void cmd_update_intake(const Args&);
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

}  // namespace kav::planning::commands
