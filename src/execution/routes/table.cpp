// The Execution route table, in matching order. Under the hosted profile a
// user reaches only the projects of its own tenants (the {project} capture),
// and a session's run only when its project is one of them.
#include "common/log.hpp"
#include "execution/db/execution_db.hpp"
#include "execution/routes/handlers.hpp"
#include "execution/service.hpp"
#include "execution/skill_runs.hpp"
#include "runtime/peers.hpp"

namespace kav::execution {
namespace {

using namespace handlers;
using http::Handler;
using http::Route;

// Rows under /api/projects/{project}/ first refuse an empty project name.
template <Handler H>
Result<Json> in_project(http::Call& c) {
  if (auto refusal = empty_project(c)) return std::unexpected(*refusal);
  return H(c);
}

constexpr Route ROUTES[] = {
    {"GET", "/metrics-overview", get_metrics_overview},
    {"GET", "/api/projects/{project}/metrics-overview", in_project<get_project_metrics>},
    Route{"GET", "/api/session-runs/{session_id:path}", get_session_run}.owned_by(session_run_owner,
                                                                                "session not found"),
    {"GET", "/api/projects/{project}/skill-runs", in_project<list_runs>},
    Route{"POST", "/api/projects/{project}/skill-runs", in_project<start_run>}.answers(201),
    Route{"PATCH", "/api/projects/{project}/skill-runs/{id:int}", in_project<update_run>}.owned_by(run_owner,
                                                                                                  "run not found", 400),
    {"GET", "/api/projects/{project}/skill-run-names", in_project<list_run_names>},
    {"GET", "/api/projects/{project}/research/run-sessions", in_project<list_research>},
    Route{"POST", "/api/projects/{project}/research/run-sessions", in_project<start_research>}.answers(201),
    Route{"POST", "/api/projects/{project}/research/run-sessions/{id:int}/complete", in_project<complete_research>}
        .owned_by(research_owner, "run session not found", 400),
    Route{"POST", "/api/token-usage", ingest_tokens}.answers(201),
    {"GET", "/api/projects/{project}/tokens/summary", in_project<get_token_summary>},
    {"GET", "/api/projects/{project}/tokens/charts", in_project<get_token_charts>},
    {"GET", "/api/projects/{project}/tokens/by-story", in_project<get_tokens_by_story>},
    {"GET", "/api/projects/{project}/tokens/by-unit", in_project<get_tokens_by_unit>},
    {"GET", "/api/projects/{project}/tokens/invocations", in_project<get_invocations>},
    {"GET", "/api/projects/{project}/skill-invocation-counts", in_project<get_invocation_counts>},
    {"GET", "/api/projects/{project}/token-usage", in_project<list_token_usage>},
    {"GET", "/api/projects/{project}/token-events", in_project<list_token_events>},
    // Always last.
    {"GET", "/api/projects/{rest:path}", unmatched_project_get},
};

void repair_runs_at_start(http::Service& service) {
  auto db = service.open_db();
  const auto repaired = mark_interrupted_runs(*db);
  if (repaired.skill_runs || repaired.research_runs)
    log_info("execution", "marked " + std::to_string(repaired.skill_runs) + " skill run(s) and " +
                              std::to_string(repaired.research_runs) +
                              " research run(s) interrupted: they were running when the service last stopped");
}

}  // namespace

std::span<const http::Route> routes() { return ROUTES; }

http::ServiceConfig service_config() {
  auto c = http::ServiceConfig::of("execution");
  c.default_host = "";
  c.db = &execution_schema();
  c.reject_bad_json = true;
  c.tenant_gate = true;
  c.cors = http::Cors{"*", "GET, POST, PUT, PATCH, DELETE, OPTIONS", "Content-Type, X-Api-Key", true};
  c.health = http::health_with_tables;
  c.startup_line = [](const http::StartInfo& s) {
    return "Execution service listening on " + s.host + ":" + std::to_string(s.port) + " (db: " + s.db_path + ")";
  };
  c.on_start = repair_runs_at_start;
  return c;
}

}  // namespace kav::execution
