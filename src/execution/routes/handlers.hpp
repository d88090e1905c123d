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

}  // namespace kav::execution::handlers
