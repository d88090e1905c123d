/*
 * Serves the HTTP interface for skill runs, research run sessions, token usage and metrics. A
 * request under a project passes through in_project, which refuses an empty name, and then reaches
 * a small handler that reads the query or body, calls a function on the database and wraps the
 * outcome in a Response. The query readers share one convention: on bad input they fill a refusal
 * owned by the handler and return nullopt or false, and the handler must then return that refusal
 * at once. routes() and service_config() hand the table and the settings to the http layer.
 */
#include "execution/service.hpp"

#include <vector>

#include "common/log.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "execution/db/execution_db.hpp"
#include "execution/metrics.hpp"
#include "execution/skill_runs.hpp"
#include "execution/tokens.hpp"

namespace kav::execution {
namespace {

using namespace kav::http;

// ---- request reading ----

// A query value, or nullopt when absent or blank (a blank value filters nothing).
std::optional<std::string> text_query(const Request& req, std::string_view name) {
  // Blankness is judged on the stripped text, but the value is returned as it was sent: a value of
  // three spaces counts as absent, while " build " keeps its spaces.
  auto v = req.query_param(name);
  if (!v || strip(*v).empty()) return std::nullopt;
  return v;
}

// An integer query value with its default; nullopt after filling `refusal`.
std::optional<int64_t> int_query(const Request& req, std::string_view name, int64_t fallback, Response& refusal,
                                 bool allow_negative = false) {
  // Only an absent parameter takes the fallback. Unlike in text_query a blank value is not treated
  // as absent but goes to parse_int. The sign test is for less than zero, so limit=0 passes and
  // limit=-1 is refused.
  auto v = req.query_param(name);
  if (!v) return fallback;
  auto n = parse_int(*v);
  if (!n || (!allow_negative && *n < 0)) {
    refusal = error_reply("invalid " + std::string(name), 400);
    return std::nullopt;
  }
  return n;
}

// service_id / phase_id filters: whole numbers, compared in their plain
// decimal form. false after filling `refusal`.
bool id_filter(const Request& req, std::string_view name, std::optional<std::string>& out, Response& refusal) {
  // A blank id counts as absent here, so out stays as it was and the result is still true.
  auto v = text_query(req, name);
  if (!v) return true;
  auto n = parse_int(*v);
  if (!n) {
    refusal = error_reply("invalid " + std::string(name) + ": '" + *v + "' (must be a whole number)", 400);
    return false;
  }
  // Written back from the parsed number, so the filter holds one spelling per value and not the
  // caller's text. The refusal above, in contrast, quotes that text unchanged.
  out = std::to_string(*n);
  return true;
}

std::optional<TokenFilter> token_filter(const Request& req, const std::string& project, Response& refusal) {
  TokenFilter f{.project = project,
                .date_from = text_query(req, "date_from"),
                .date_to = text_query(req, "date_to"),
                .skill_name = text_query(req, "skill_name")};
  // The ids come last because they are the only filters that can refuse. The test stops at the
  // first bad one, so when both are wrong the answer names service_id.
  if (!id_filter(req, "service_id", f.service_id, refusal) || !id_filter(req, "phase_id", f.phase_id, refusal))
    return std::nullopt;
  return f;
}

// Writes of runs and research sessions answer every failure with 400.
template <typename F>
Response write_reply(F&& fn, int ok_status = 200) {
  // Handlers call body_object inside the function they pass in, so an exception from reading the
  // body becomes a 400 just like one from the write; read outside, it would escape this catch. A
  // failed Result is not thrown and goes through to_response instead.
  try {
    return to_response(fn(), ok_status);
  } catch (const std::exception& e) {
    return error_reply(e.what(), 400);
  }
}

// Routes under /api/projects/{name}/: the name is the first segment after the
// prefix. The router folds "//", so an empty name is seen on the raw path.
bool empty_project_segment(const Request& req) {
  return req.raw_path.starts_with("/api/projects//");
}

using ProjectFn = Response (*)(Request&, RequestContext&, const std::string&);

// Adapts a handler that wants the project name to the two-argument form the route rows take. F is
// a template argument, so each handler yields its own plain function, which can stand in a
// constexpr table.
template <ProjectFn F>
Response in_project(Request& req, RequestContext& ctx) {
  // Has to come before {name} is used. With the double slash folded,
  // /api/projects//alpha/skill-runs would match the skill-runs row with alpha as the project,
  // although the first segment was empty.
  if (empty_project_segment(req))
    return req.method == "GET" ? error_reply("project name required", 400) : error_reply("not found", 404);
  return F(req, ctx, req.param("name"));
}

// ---- skill runs ----

Response r_start_run(Request& req, RequestContext& ctx, const std::string& project) {
  return write_reply([&] { return start_skill_run(ctx.db(), project, body_object(req)); }, 201);
}

Response r_update_run(Request& req, RequestContext& ctx, const std::string& project) {
  // update_skill_run looks for the id and the project together, so the id of another project's run
  // ends as "run not found".
  return write_reply(
      [&] { return update_skill_run(ctx.db(), project, req.int_param("id"), body_object(req)); });
}

Response r_list_runs(Request& req, RequestContext& ctx, const std::string& project) {
  // One refusal serves all the readers below. It holds an answer only after a reader has reported
  // failure, so it must not be returned otherwise.
  Response refusal;
  RunListQuery q{.project = project,
                 .skill_name = text_query(req, "skill_name"),
                 .date_from = text_query(req, "date_from"),
                 .date_to = text_query(req, "date_to"),
                 .status = text_query(req, "status")};
  // The last argument lets negative pages through; page_size below does not allow them. Both go to
  // page_offset in list_skill_runs.
  auto page = int_query(req, "page", 1, refusal, true);
  if (!page) return refusal;
  auto size = int_query(req, "page_size", 20, refusal);
  if (!size) return refusal;
  q.page = *page;
  q.page_size = *size;
  if (!id_filter(req, "service_id", q.service_id, refusal) || !id_filter(req, "phase_id", q.phase_id, refusal))
    return refusal;
  return json_reply(list_skill_runs(ctx.db(), q));
}

Response r_run_names(Request&, RequestContext& ctx, const std::string& project) {
  return json_reply(skill_run_names(ctx.db(), project));
}

Response r_session_run(Request& req, RequestContext& ctx) {
  // write_reply is not used here because it would turn an exception into 400; a failed session
  // lookup answers 404, as session_run does when it finds no row.
  try {
    return to_response(session_run(ctx.db(), req.param("session_id")));
  } catch (const std::exception& e) {
    return error_reply(e.what(), 404);
  }
}

// ---- research run sessions ----

Response r_start_research(Request& req, RequestContext& ctx, const std::string& project) {
  return write_reply([&] { return start_research_run(ctx.db(), project, body_object(req)); }, 201);
}

Response r_complete_research(Request& req, RequestContext& ctx, const std::string& project) {
  // Changes an existing row, so it keeps the default 200 of write_reply, where starting a session
  // answers 201.
  return write_reply(
      [&] { return complete_research_run(ctx.db(), project, req.int_param("id"), body_object(req)); });
}

Response r_list_research(Request& req, RequestContext& ctx, const std::string& project) {
  Response refusal;
  // The limit is bound directly to the LIMIT of the query, so limit=0 is accepted and gives an
  // empty list.
  auto limit = int_query(req, "limit", 20, refusal);
  if (!limit) return refusal;
  return json_reply(list_research_runs(ctx.db(), project, *limit, text_query(req, "status")));
}

// ---- tokens ----

Response r_ingest_tokens(Request& req, RequestContext& ctx) {
  // Runs without write_reply, so an exception from reading the body or from the ingestion leaves
  // this handler instead of becoming a 400 here.
  return to_response(ingest_token_usage(ctx.db(), body_object(req)), 201);
}

Response r_token_summary(Request& req, RequestContext& ctx, const std::string& project) {
  Response refusal;
  auto f = token_filter(req, project, refusal);
  if (!f) return refusal;
  // Only an absent scope becomes "story"; any other text is passed on as given.
  return json_reply(token_summary(ctx.db(), *f, req.query_param("scope").value_or("story")));
}

Response r_token_charts(Request& req, RequestContext& ctx, const std::string& project) {
  Response refusal;
  auto f = token_filter(req, project, refusal);
  if (!f) return refusal;
  return json_reply(token_charts(ctx.db(), *f));
}

Response r_tokens_by_story(Request&, RequestContext&, const std::string& project) {
  return to_response(tokens_by_story(project));
}

Response r_tokens_by_unit(Request&, RequestContext& ctx, const std::string& project) {
  return json_reply(tokens_by_unit(ctx.db(), project));
}

Response r_invocations(Request& req, RequestContext& ctx, const std::string& project) {
  Response refusal;
  auto limit = int_query(req, "limit", 100, refusal);
  if (!limit) return refusal;
  return json_reply(token_invocations(ctx.db(), project, text_query(req, "skill_name"), *limit));
}

Response r_invocation_counts(Request& req, RequestContext& ctx, const std::string& project) {
  return json_reply(skill_invocation_counts(ctx.db(), project, text_query(req, "from"), text_query(req, "to")));
}

Response r_token_usage(Request& req, RequestContext& ctx, const std::string& project) {
  Response refusal;
  auto limit = int_query(req, "limit", 200, refusal);
  if (!limit) return refusal;
  return json_reply(list_token_usage(ctx.db(), project, text_query(req, "skill_name"), *limit));
}

Response r_token_events(Request& req, RequestContext& ctx, const std::string& project) {
  Response refusal;
  auto limit = int_query(req, "limit", 200, refusal);
  if (!limit) return refusal;
  // Both stay nullopt when their parameter is absent or blank, and are passed on that way.
  std::optional<std::string> service, phase;
  if (!id_filter(req, "service_id", service, refusal) || !id_filter(req, "phase_id", phase, refusal)) return refusal;
  return json_reply(list_token_events(ctx.db(), project, service, phase, *limit));
}

// ---- metrics ----

Response r_metrics_overview(Request& req, RequestContext& ctx) {
  // nullopt and an empty list are kept apart: nullopt goes on to metrics_overview, while an empty
  // list is answered before ctx.db() is called.
  const auto projects = project_filter(req.query_param("projects"));
  // An empty list names no project: nothing to read.
  if (projects && projects->empty()) return json_reply(empty_metrics_overview());
  return json_reply(metrics_overview(ctx.db(), projects));
}

Response r_project_metrics(Request&, RequestContext& ctx, const std::string& project) {
  return to_response(project_metrics(ctx.db(), project));
}

// GET under /api/projects/ that no route took: an empty project name is the
// caller's mistake to name; anything else is unknown.
Response r_unmatched_project_get(Request& req, RequestContext&) {
  // The row for this handler captures {rest} and not {name}, so it cannot be wrapped in in_project
  // and makes the same check itself. It serves GET only, hence the single status for an empty
  // name.
  if (empty_project_segment(req)) return error_reply("project name required", 400);
  return error_reply("not found", 404);
}

// The route table, in matching order. Later features add their rows here.
constexpr Route ROUTES[] = {
    {"GET", "/metrics-overview", r_metrics_overview},
    {"GET", "/api/projects/{name}/metrics-overview", in_project<r_project_metrics>},
    {"GET", "/api/session-runs/{session_id:path}", r_session_run},
    {"GET", "/api/projects/{name}/skill-runs", in_project<r_list_runs>},
    {"POST", "/api/projects/{name}/skill-runs", in_project<r_start_run>},
    {"PATCH", "/api/projects/{name}/skill-runs/{id:int}", in_project<r_update_run>},
    {"GET", "/api/projects/{name}/skill-run-names", in_project<r_run_names>},
    {"GET", "/api/projects/{name}/research/run-sessions", in_project<r_list_research>},
    {"POST", "/api/projects/{name}/research/run-sessions", in_project<r_start_research>},
    {"POST", "/api/projects/{name}/research/run-sessions/{id:int}/complete", in_project<r_complete_research>},
    {"POST", "/api/token-usage", r_ingest_tokens},
    {"GET", "/api/projects/{name}/tokens/summary", in_project<r_token_summary>},
    {"GET", "/api/projects/{name}/tokens/charts", in_project<r_token_charts>},
    {"GET", "/api/projects/{name}/tokens/by-story", in_project<r_tokens_by_story>},
    {"GET", "/api/projects/{name}/tokens/by-unit", in_project<r_tokens_by_unit>},
    {"GET", "/api/projects/{name}/tokens/invocations", in_project<r_invocations>},
    {"GET", "/api/projects/{name}/skill-invocation-counts", in_project<r_invocation_counts>},
    {"GET", "/api/projects/{name}/token-usage", in_project<r_token_usage>},
    {"GET", "/api/projects/{name}/token-events", in_project<r_token_events>},
};

// Always after every row of ROUTES.
constexpr Route UNMATCHED_PROJECT_GET{"GET", "/api/projects/{rest:path}", r_unmatched_project_get};

// Belongs before the first request: mark_interrupted_runs takes every running row of both tables,
// in all projects, as left over from an earlier process. Called later, it would also end runs that
// are still going.
void repair_runs_at_start(Service& service) {
  auto db = service.open_db();
  const auto repaired = mark_interrupted_runs(*db);
  if (repaired.skill_runs || repaired.research_runs)
    log_info("execution", "marked " + std::to_string(repaired.skill_runs) + " skill run(s) and " +
                              std::to_string(repaired.research_runs) +
                              " research run(s) interrupted: they were running when the service last stopped");
}

}  // namespace

std::span<const http::Route> routes() {
  // Built on the first call and exactly once, even if threads arrive together, as C++ guarantees
  // for a local static. The vector is not changed afterwards, so the returned span stays valid.
  // Pushing the catch-all after the copied rows means that a row added to ROUTES cannot end up
  // behind it.
  static const std::vector<Route> table = [] {
    std::vector<Route> t(std::begin(ROUTES), std::end(ROUTES));
    t.push_back(UNMATCHED_PROJECT_GET);
    return t;
  }();
  return table;
}

// Only fills in settings; the start-up line and the repair are stored as functions and run when
// the http layer calls them. The route table is not part of the config and is fetched through
// routes().
http::ServiceConfig service_config() {
  http::ServiceConfig c;
  c.name = "execution";
  c.logger = "execution";
  c.default_port = 7850;
  c.default_host = "";
  // Stored as a pointer, so the schema object must outlive the config.
  c.db = &execution_schema();
  c.reject_bad_json = true;
  // Content-Type has to be listed because a cross-origin JSON body makes the browser ask first,
  // and the same goes for a custom header such as X-Api-Key.
  c.cors = Cors{"*", "GET, POST, PUT, PATCH, DELETE, OPTIONS", "Content-Type, X-Api-Key", true};
  c.health = health_with_tables;
  c.startup_line = [](const StartInfo& s) {
    return "Execution service listening on " + s.host + ":" + std::to_string(s.port) + " (db: " + s.db_path + ")";
  };
  c.on_start = repair_runs_at_start;
  return c;
}

}  // namespace kav::execution
