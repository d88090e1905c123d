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
  // Runs ahead of H, so a handler does no work for a path without a project. H is a template
  // argument, which makes each wrapped handler a plain function that fits into the constexpr table
  // with no captured state.
  if (auto refusal = empty_project(c)) return std::unexpected(*refusal);
  return H(c);
}

// Row order is part of the behaviour: the {rest:path} row matches whatever GET is left under
// /api/projects/, so a GET row of that prefix placed after it would be shadowed. owned_by names
// the function that finds the project a record belongs to, the text of the refusal and, where
// given, its status, such as 400 for runs, research sessions and approval items. Two GET rows have
// no {project} in their path and still concern project data: session runs rely on owned_by, and
// the metrics overview narrows its project list inside the handler.
constexpr Route ROUTES[] = {
    {"GET", "/metrics-overview", get_metrics_overview},
    {"GET", "/api/projects/{project}/metrics-overview", in_project<get_project_metrics>},
    Route{"GET", "/api/session-runs/{session_id:path}", get_session_run}.owned_by(session_run_owner,
                                                                                  "session not found"),
    {"GET", "/api/projects/{project}/skill-runs", in_project<list_runs>},
    Route{"POST", "/api/projects/{project}/skill-runs", in_project<start_run>}.answers(201),
    Route{"PATCH", "/api/projects/{project}/skill-runs/{id:int}", in_project<update_run>}.owned_by(
        run_owner, "run not found", 400),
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
    // code-review bugs, approvals, stories
    {"GET", "/api/projects/{project}/quality/bugs", in_project<list_quality_bugs>},
    Route{"POST", "/api/projects/{project}/quality/bugs", in_project<add_quality_bug>}.answers(201),
    {"PATCH", "/api/projects/{project}/quality/bugs/{id:int}", in_project<update_quality_bug>},
    {"DELETE", "/api/projects/{project}/quality/bugs/{id:int}", in_project<delete_quality_bug>},
    {"GET", "/api/projects/{project}/quality/bug-metrics", in_project<get_bug_metrics>},
    {"GET", "/api/code-review/pending-count", get_pending_bug_count},
    {"GET", "/api/projects/{project}/quality/approval-queue", in_project<list_approval_queue>},
    Route{"POST", "/api/projects/{project}/quality/approval-queue", in_project<add_approval_item>}.answers(201),
    Route{"PATCH", "/api/projects/{project}/quality/approval-queue/{id:int}", in_project<decide_approval_item>}
        .owned_by(approval_owner, "item not found: {id}", 400),
    {"GET", "/api/projects/{project}/quality/approval-audit-log", in_project<get_approval_audit_log>},
    {"GET", "/api/projects/{project}/stories/{story_id}/summary", in_project<get_story_summary>},
    {"POST", "/api/projects/{project}/stories/{story_id}/status", in_project<set_story_status>},
    // test results, the suite registry, flakiness settings
    Route{"POST", "/api/test-results", upload_test_result}.answers(201),
    Route{"POST", "/api/projects/{project}/test-results", in_project<upload_test_result>}.answers(201),
    {"GET", "/api/projects/{project}/test-results", in_project<list_test_results>},
    {"GET", "/api/projects/{project}/test-results/{id:int}", in_project<get_test_result>},
    {"GET", "/api/projects/{project}/stories/{story_id}/test-run-count", in_project<get_story_test_run_count>},
    {"GET", "/api/projects/{project}/test-registry", in_project<list_test_registry>},
    Route{"POST", "/api/projects/{project}/test-registry", in_project<add_test_registry_entry>}.answers(201),
    {"GET", "/api/projects/{project}/test-registry/{id:int}", in_project<get_test_registry_entry>},
    {"DELETE", "/api/projects/{project}/test-registry/{id:int}", in_project<delete_test_registry_entry>},
    {"GET", "/api/projects/{project}/ut-settings", in_project<get_ut_settings>},
    {"PATCH", "/api/projects/{project}/ut-settings", in_project<patch_ut_settings>},
    // regression runs ("stats" before the by-id rows)
    {"GET", "/api/projects/{project}/quality/regression-runs/stats", in_project<get_regression_stats>},
    {"GET", "/api/projects/{project}/quality/regression-runs", in_project<list_regression>},
    Route{"POST", "/api/projects/{project}/quality/regression-runs", in_project<create_regression>}.answers(201),
    Route{"POST", "/api/projects/{project}/quality/regression-runs/ui-trigger", in_project<create_ui_regression>}
        .answers(201),
    {"GET", "/api/projects/{project}/quality/regression-runs/{id:int}", in_project<get_regression>},
    {"PATCH", "/api/projects/{project}/quality/regression-runs/{id:int}", in_project<update_regression>},
    // Always last.
    {"GET", "/api/projects/{rest:path}", unmatched_project_get},
};

// Must run before runs are accepted. mark_interrupted_runs changes every row that says running,
// whatever its project or age, so calling it while requests are being served would also end runs
// that are still alive. It opens its own database handle because there is no request at this point
// to borrow one from.
void repair_runs_at_start(http::Service& service) {
  auto db = service.open_db();
  const auto repaired = mark_interrupted_runs(*db);
  // With both counts at zero nothing is logged. If either is above zero both are printed, so 2
  // skill runs and no research runs gives "marked 2 skill run(s) and 0 research run(s)
  // interrupted".
  if (repaired.skill_runs || repaired.research_runs)
    log_info("execution", "marked " + std::to_string(repaired.skill_runs) + " skill run(s) and " +
                              std::to_string(repaired.research_runs) +
                              " research run(s) interrupted: they were running when the service last stopped");
}

}  // namespace

// The span points straight at the constexpr array, which lives as long as the process, so a caller
// may keep it without copying the rows.
std::span<const http::Route> routes() { return ROUTES; }

// Starts from what ServiceConfig::of gives for the name and then overrides single fields, so a
// field not set below keeps the value from there. Nothing is opened or logged here: the start-up
// line and the repair of runs are stored as functions for the http layer to call later.
http::ServiceConfig service_config() {
  auto c = http::ServiceConfig::of("execution");
  c.default_host = "";
  // The config holds a pointer, not a copy, so the object behind execution_schema() has to outlive
  // it.
  c.db = &execution_schema();
  c.reject_bad_json = true;
  // The route table is written with this gate in mind: the {project} capture supplies the project
  // to check, and the owned_by rows supply one where it has to be looked up from the record. A new
  // row that exposes project data needs one of the two, or its own filtering as in
  // get_metrics_overview.
  c.tenant_gate = true;
  // Browsers send a cross-origin JSON body or a custom header only if the preflight answer allows
  // it, so Content-Type and X-Api-Key must both be listed. X-Api-Key is the header that test
  // result uploads are checked for; dropping it here would stop such uploads from pages on another
  // origin.
  c.cors = http::Cors{"*", "GET, POST, PUT, PATCH, DELETE, OPTIONS", "Content-Type, X-Api-Key", true};
  c.health = http::health_with_tables;
  // Captures nothing and prints only what StartInfo carries when it is called, so the line does
  // not depend on the defaults set in this function.
  c.startup_line = [](const http::StartInfo& s) {
    return "Execution service listening on " + s.host + ":" + std::to_string(s.port) + " (db: " + s.db_path + ")";
  };
  c.on_start = repair_runs_at_start;
  return c;
}

}  // namespace kav::execution
