#pragma once
// Code-review bugs: a fixed status workflow, severity ordering and summary
// metrics.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/db.hpp"
#include "runtime/error.hpp"

namespace kav::execution {

// critical 1, high 2, medium 3, low 4; anything else 99.
int severity_rank(std::string_view severity);

struct BugQuery {
  std::string project;
  std::vector<std::string> statuses, severities;  // empty: no filter
  std::string sort = "severity";                  // anything else: creation time
  std::string direction = "desc";                 // or "asc"
  bool show_resolved = false;                     // terminal bugs too (when no status is named)
  std::optional<std::string> service_id, phase_id;
};
// {"bugs": [...]}
Json list_bugs(Db& db, const BugQuery& q);
// 201 data {"id"}; a bug starts `open`.
Result<Json> create_bug(Db& db, const std::string& project, const Json& body);
// {"ok": true}; a status change must follow the workflow.
Result<Json> update_bug(Db& db, const std::string& project, int64_t id, const Json& body);
Json delete_bug(Db& db, const std::string& project, int64_t id);
// {"total_open", "by_severity", "opened_last_7_days", "total"}
Json bug_metrics(Db& db, const std::string& project);
// {"count"}: the project's open bugs.
Json pending_bug_count(Db& db, const std::string& project);

}  // namespace kav::execution
