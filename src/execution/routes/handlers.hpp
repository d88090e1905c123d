#pragma once
// Execution's route handlers, one per row of the route table (routes/table.cpp).
#include "runtime/call.hpp"

namespace kav::execution::handlers {

using http::Call;

// skill runs and research run sessions
Result<Json> list_runs(Call&);
Result<Json> start_run(Call&);
Result<Json> update_run(Call&);
Result<Json> list_run_names(Call&);
Result<Json> get_session_run(Call&);
std::optional<std::string> session_run_owner(Call&);
std::optional<std::string> run_owner(Call&);
std::optional<std::string> research_owner(Call&);
Result<Json> list_research(Call&);
Result<Json> start_research(Call&);
Result<Json> complete_research(Call&);

// tokens and metrics
Result<Json> ingest_tokens(Call&);
Result<Json> get_token_summary(Call&);
Result<Json> get_token_charts(Call&);
Result<Json> get_tokens_by_story(Call&);
Result<Json> get_tokens_by_unit(Call&);
Result<Json> get_invocations(Call&);
Result<Json> get_invocation_counts(Call&);
Result<Json> list_token_usage(Call&);
Result<Json> list_token_events(Call&);
Result<Json> get_metrics_overview(Call&);
Result<Json> get_project_metrics(Call&);

// code-review bugs, approvals, and a story's summary and status at Planning
Result<Json> list_quality_bugs(Call&);
Result<Json> add_quality_bug(Call&);
Result<Json> update_quality_bug(Call&);
Result<Json> delete_quality_bug(Call&);
Result<Json> get_bug_metrics(Call&);
Result<Json> get_pending_bug_count(Call&);
Result<Json> list_approval_queue(Call&);
Result<Json> add_approval_item(Call&);
Result<Json> decide_approval_item(Call&);
std::optional<std::string> approval_owner(Call&);
Result<Json> get_approval_audit_log(Call&);
Result<Json> get_story_summary(Call&);
Result<Json> set_story_status(Call&);

// test results, the suite registry and flakiness settings
Result<Json> upload_test_result(Call&);
Result<Json> list_test_results(Call&);
Result<Json> get_test_result(Call&);
Result<Json> get_story_test_run_count(Call&);
Result<Json> list_test_registry(Call&);
Result<Json> get_test_registry_entry(Call&);
Result<Json> add_test_registry_entry(Call&);
Result<Json> delete_test_registry_entry(Call&);
Result<Json> get_ut_settings(Call&);
Result<Json> patch_ut_settings(Call&);

// regression runs
Result<Json> list_regression(Call&);
Result<Json> create_regression(Call&);
Result<Json> create_ui_regression(Call&);
Result<Json> get_regression(Call&);
Result<Json> update_regression(Call&);
Result<Json> get_regression_stats(Call&);

// GET under /api/projects/ that no route took.
Result<Json> unmatched_project_get(Call&);

// ---- request reading shared by the handlers ----

// Routes under /api/projects/{project}/: the router folds "//", so an empty
// project name is seen on the raw path. GET answers 400, anything else 404.
std::optional<Error> empty_project(const Call& c);
// An integer query value with its default; "invalid {name}" otherwise.
Result<int64_t> int_query(const Call& c, std::string_view name, int64_t fallback, bool allow_negative = false);
// The service_id / phase_id filters: whole numbers, compared in plain decimal form.
struct IdFilters {
  std::optional<std::string> service_id, phase_id;
};
Result<IdFilters> id_filters(const Call& c);

// Runs fn, answering any failure it throws with `status` and its text (the
// routes whose contract gives every failure one status).
template <typename F>
Result<Json> answer_failures_with(int status, F&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return fail(status, e.what());
  }
}

}  // namespace kav::execution::handlers
