/*
 * Declares the functions that join the command table to the code that talks to the execution
 * service. They share one signature, taking the parsed arguments and returning nothing, so the
 * table can hold them as plain handlers; results leave as printed output. The table's option and
 * needs lists are their precondition: a handler that acts on one row dereferences the parsed id
 * unchecked, so it must be registered with a needs list that names it.
 */
#pragma once
// The Execution commands' handlers (work_commands.cpp); the table is commands.cpp.
#include "cli/command.hpp"

namespace kav::execution::cli_handlers {

using kav::cli::Args;

void cmd_add_bug(const Args&);
void cmd_list_bugs(const Args&);
void cmd_delete_bug(const Args&);
void cmd_set_bug_status(const Args&);
void cmd_list_skill_runs(const Args&);
void cmd_start_skill_run(const Args&);
void cmd_update_skill_run(const Args&);
void cmd_get_session_run(const Args&);
void cmd_ingest_token_usage(const Args&);
void cmd_get_token_summary(const Args&);
void cmd_get_metrics_overview(const Args&);
void cmd_get_project_metrics_overview(const Args&);
void cmd_get_project_start_checklist(const Args&);
void cmd_list_approvals(const Args&);
void cmd_act_approval(const Args&);
void cmd_list_test_results(const Args&);
void cmd_ingest_test_result(const Args&);
void cmd_list_regression_runs(const Args&);
void cmd_list_regression_run_stats(const Args&);
void cmd_create_regression_run(const Args&);
void cmd_create_primary_regression_run(const Args&);
void cmd_create_ui_regression_run(const Args&);
void cmd_update_regression_run(const Args&);
void cmd_list_refinement_categories(const Args&);
void cmd_create_refinement_category(const Args&);
void cmd_delete_refinement_category(const Args&);
void cmd_list_refinement_blocks(const Args&);
void cmd_create_refinement_block(const Args&);
void cmd_delete_refinement_block(const Args&);
void cmd_get_refinement_suggestion_ownership(const Args&);
void cmd_get_pending_suggestion_count(const Args&);

}  // namespace kav::execution::cli_handlers
