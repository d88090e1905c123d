#pragma once
// Operator commands for execution.db files from older releases: bringing the
// test-result and report tables up to date, and the one-shot copy out of the
// legacy shared database.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/tool_args.hpp"

namespace kav::execution {

using kav::ToolRun;

// add_test_result_tables, add_goal_success_criteria, add_bug_intake_id,
// add_remediation_column, add_stability_columns, add_full_report_column.
const std::vector<std::string_view>& upgrade_commands();
// Runs one upgrade command on an existing file; a second run changes nothing.
ToolRun run_upgrade(std::string_view command, const std::filesystem::path& db_path);

// Copies every execution table out of the legacy database, keeping ids;
// `upsert` overwrites rows that were copied before.
ToolRun copy_from_legacy(const std::filesystem::path& src, const std::filesystem::path& dest, bool upsert);

}  // namespace kav::execution
