#pragma once
// Regression review runs: a 0 to 100 quality score per run and the chart
// statistics over a project's runs.
#include <optional>
#include <string>

#include "runtime/db.hpp"
#include "runtime/error.hpp"

namespace kav::execution {

// pass 100, error 0, fail 100 less the penalties of its files' severities
// (not below 0); running and anything else: none.
std::optional<int64_t> regression_score(const Json& outcome, const Json& files);

// 201 data {"ok": true, "id"}. From the UI the trigger is `ui` and the run starts `running`.
Result<Json> create_regression_run(Db& db, const std::string& project, const Json& body, bool from_ui);
// {"ok": true}
Result<Json> update_regression_run(Db& db, const std::string& project, int64_t id, const Json& body);
// {"run": {...}} with reviewed_files as an array; 404 "run not found".
Result<Json> regression_run(Db& db, const std::string& project, int64_t id);

struct RegressionListQuery {
  std::string project;
  std::optional<std::string> date, status, trigger;
  int64_t page = 1;
  int64_t page_size = 50;
  std::string sort_by = "created_at";
  std::string sort_order = "desc";
};
// {"runs", "total", "page", "page_size"}
Json list_regression_runs(Db& db, const RegressionListQuery& q);

// {"trend", "categories", "heatmap", "score", "score_sparkline", "score_by_scope", "stale_suites"}
Json regression_stats(Db& db, const std::string& project, const std::optional<std::string>& date_from,
                      const std::optional<std::string>& date_to, int64_t stale_days);

}  // namespace kav::execution
