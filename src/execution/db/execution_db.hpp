#pragma once
// execution.db: skill runs, token accounting, approvals, bugs, test results,
// refinement data and the Project Start checklist state.
#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/db.hpp"

namespace kav::execution {

// Every table, in creation order (the legacy copy walks it in this order so
// parents land before their children).
inline constexpr std::array<std::string_view, 26> EXECUTION_TABLES{
    "skill_runs",
    "approval_audit_log",
    "approval_queue",
    "code_review_bugs",
    "token_events",
    "token_usage",
    "regression_runs",
    "research_run_log",
    "refinement_queue",
    "refinement_history",
    "refinement_categories",
    "refinement_observations",
    "refinement_comments",
    "refinement_blocks",
    "refinement_block_events",
    "refinement_suggestions",
    "refinement_enhancements",
    "refinement_enhancement_bugs",
    "refinement_enhancement_features",
    "refinement_enhancement_securities",
    "refinement_enhancement_skills",
    "test_runs",
    "test_cases",
    "suite_registry",
    "ut_settings",
    "project_start_state",
};

// Creates every table and index that is missing, in one transaction.
void create_execution_schema(Db& db);
// The column additions every connection applies to files from older releases.
// Safe against another connection doing the same at the same moment.
void upgrade_execution_db(Db& db);
const DbSchema& execution_schema();

std::filesystem::path execution_db_path();  // EXECUTION_DB_PATH
// Opens (creating) the file and makes sure the whole schema exists.
DbPtr init_execution_db(const std::filesystem::path& path = execution_db_path());
// The run-time opener: creates a missing file, then upgrades on every connection.
DbPtr get_execution_connection(const std::filesystem::path& path = execution_db_path());

// Table definitions the upgrade commands reuse.
extern const char* const TEST_RUNS_TABLE_SQL;
extern const char* const SUITE_REGISTRY_TABLE_SQL;
extern const char* const UT_SETTINGS_TABLE_SQL;
extern const char* const TEST_RESULT_INDEXES_SQL;
// test_cases as created today, or with only the six columns of its first release.
std::string test_cases_table_sql(bool first_release);

}  // namespace kav::execution
