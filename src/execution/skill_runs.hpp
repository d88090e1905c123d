#pragma once
// Skill runs and research run sessions: plain functions over an execution.db
// connection.
#include <optional>
#include <string>

#include "runtime/db.hpp"
#include "runtime/error.hpp"

namespace kav::execution {

// 201 data {"id"}; the run starts `running`.
Result<Json> start_skill_run(Db& db, const std::string& project, const Json& body);
// {"ok": true}. Only a run of `project` is found.
Result<Json> update_skill_run(Db& db, const std::string& project, int64_t id, const Json& body);

struct RunListQuery {
  std::string project;
  int64_t page = 1;
  int64_t page_size = 20;
  std::optional<std::string> skill_name, date_from, date_to, status, service_id, phase_id;
};
// {"runs": [...], "total": n}, newest first.
Json list_skill_runs(Db& db, const RunListQuery& q);
Json skill_run_names(Db& db, const std::string& project);
// {"run": {...}}: the newest run of the session in any project; 404 when none.
Result<Json> session_run(Db& db, const std::string& session_id);
// The project of that run.
std::optional<std::string> session_run_project(Db& db, const std::string& session_id);

Result<Json> start_research_run(Db& db, const std::string& project, const Json& body);
Result<Json> complete_research_run(Db& db, const std::string& project, int64_t id, const Json& body);
Json list_research_runs(Db& db, const std::string& project, int64_t limit, const std::optional<std::string>& status);

// Runs left `running` by a process that died cannot finish any more: at
// start-up they become `interrupted` (no duration: nobody knows when they stopped).
struct InterruptedRuns {
  int skill_runs = 0;
  int research_runs = 0;
};
InterruptedRuns mark_interrupted_runs(Db& db);

}  // namespace kav::execution
