#pragma once
// Cross-project metrics and the token reports that combine our rows with
// what Planning, Security and Skills record.
#include <optional>
#include <string>
#include <vector>

#include "runtime/db.hpp"
#include "runtime/error.hpp"

namespace kav::execution {

// The `projects` query value as a filter: nullopt (absent) covers every
// project; names are split on commas with blanks dropped.
std::optional<std::vector<std::string>> project_filter(const std::optional<std::string>& projects);
// {"total_tokens", "tokens_by_project", "open_bug_count", "activity_count"}
Json empty_metrics_overview();
Json metrics_overview(Db& db, const std::optional<std::vector<std::string>>& projects);
// One registered project's metrics with Planning's counts; 404 for a project Core does not know.
Result<Json> project_metrics(Db& db, const std::string& project);

// Planning's per-epic and per-story token figures; a Planning failure is 500.
Result<Json> tokens_by_story(const std::string& project);
// Bugs, security tickets and skill enhancements with token figures; a
// failing source is an empty list and its text under "errors".
Json tokens_by_unit(Db& db, const std::string& project);

}  // namespace kav::execution
