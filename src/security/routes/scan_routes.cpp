// Starting scans, and the routes the scan skills report through.
#include <atomic>

#include "common/crypto.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "runtime/peers.hpp"
#include "runtime/references.hpp"
#include "runtime/server.hpp"
#include "security/routes/handlers.hpp"
#include "security/routes/jobs_context.hpp"
#include "security/scans.hpp"
#include "security/tickets.hpp"

namespace kav::security::handlers {
namespace {

// Null means no replacement; provider_of then picks the default provider.
std::atomic<runner::LLMProvider*> g_provider{nullptr};
JobTimings g_timings;

// A missing, non-string or blank value yields the fallback; anything else is returned trimmed.
std::string text_or(const Json& body, const char* key, std::string fallback) {
  const Json v = body.value(key, Json());
  std::string s = v.is_string() ? strip(v.get<std::string>()) : "";
  return s.empty() ? fallback : s;
}

}  // namespace

void set_jobs_for_tests(runner::LLMProvider* provider, JobTimings timings) {
  g_provider = provider;
  g_timings = timings;
}

// Everything the job needs is gathered while the request is still there, since the detached thread
// goes on after the call has been answered.
JobContext jobs_context(Call& c) {
  return JobContext{.db_path = c.service().db_path(),
                    .provider = g_provider.load(),
                    .timings = g_timings,
                    .triggering_user_id = resolve_triggering_user_id(c.req)};
}

Result<Json> start_scan(Call& c) {
  const Json& body = c.body();
  // An unknown type is scanned as "code" rather than refused, and the reply shows the type in use:
  // " Platform " becomes "platform", "full" becomes "code".
  std::string scan_type = to_lower(text_or(body, "scan_type", "code"));
  if (!is_scan_type(scan_type)) scan_type = "code";
  ScanJob job;
  job.project = c.project();
  job.scan_type = scan_type;
  job.scope = text_or(body, "scope", "all");
  job.phase_id = optional_id(body.value("phase_id", Json()));
  job.service_id = optional_id(body.value("service_id", Json()));

  // A scan runs in the project's own tree, so no path means no scan.
  const PeerLookup row = lookup_row(peer("core"), "/projects/" + encode_path_segment(job.project), PEER_CALL);
  // An unknown project is the caller's error, while a failed lookup says nothing about the
  // project, hence 404 and 503.
  if (row.outcome == Lookup::not_found) return fail(404, "project not found: " + job.project);
  if (row.outcome != Lookup::found) return fail(503, "core service unavailable, cannot find the project's path: " + row.error);
  job.project_path = json_str(row.data, "path");
  if (strip(job.project_path).empty()) return fail(400, "project has no registered path: " + job.project);

  // Created after the checks, so a refused request leaves no run behind, and before the job
  // starts, because the prompt carries the run's id.
  const Json run = security::create_scan_run(c.db(), job.project);
  job.run_id = run["id"].get<int64_t>();
  job.session_id = std::string(scan_skill(scan_type)) + "-" + random_uuid();
  // Built before the job is moved into the thread, which would leave its strings unspecified.
  Json reply{{"run_id", job.run_id},   {"session_id", job.session_id}, {"status", "running"},
             {"started_at", run["started_at"]}, {"scan_type", scan_type},  {"scope", job.scope}};
  start_scan_job(jobs_context(c), std::move(job));
  return reply;
}

Result<Json> get_scan_run(Call& c) { return security::get_scan_run(c.db(), c.project(), c.int_param("run id")); }

Result<Json> get_scan_findings(Call& c) {
  return security::scan_findings(c.db(), c.project(), c.int_param("run id"));
}

Result<Json> create_scan_run(Call& c) {
  const Json v = c.body().value("project_name", Json());
  if (!v.is_string() || strip(v.get<std::string>()).empty()) return fail(400, "project_name is required");
  return security::create_scan_run(c.db(), v.get<std::string>());
}

Result<Json> add_scan_findings(Call& c) {
  // A run of a project the caller may not see reads as a missing one.
  if (auto id = json_int(c.body().value("scan_run_id", Json())))
    if (auto project = scan_run_project(c.db(), *id); project && !c.can_see_project(*project))
      return fail(404, "scan run not found");
  // A scan_run_id that is missing or not an integer skips the visibility check and is left to this
  // call to answer.
  return security::add_scan_findings(c.db(), c.body());
}

Result<Json> set_scan_run_status(Call& c) {
  // A missing status is passed on as null.
  return security::set_scan_run_status(c.db(), c.int_param("run id"), c.body().value("status", Json()));
}

// Empty when scan_run_project finds no project for the run id in the path.
std::optional<std::string> scan_run_owner(Call& c) { return scan_run_project(c.db(), c.int_param("run id")); }

}  // namespace kav::security::handlers
