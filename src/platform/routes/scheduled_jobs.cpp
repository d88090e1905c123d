// scheduled_jobs: job definitions and their run log.
#include "platform/scheduled_jobs.hpp"

#include <array>
#include <mutex>

#include "common/log.hpp"
#include "platform/jobs/dispatch.hpp"
#include "platform/providers/registry.hpp"
#include "platform/routes/routers.hpp"
#include "runtime/profile.hpp"
#include "runtime/server.hpp"

namespace kav::platform {
namespace {

using namespace kav::http;

// Under desktop the operating system's timers follow every change of the
// job list. The definition is kept whatever happens to its registration; a
// registration that failed is retried at the next change or start.
void resync(Call& c) {
  // Outside the desktop profile a change to the job list needs no registration step here.
  if (!IS_DESKTOP()) return;
  // One at a time from reading the list to the last unit written, so an
  // older list never lands after a newer one.
  static std::mutex order;
  // Must be taken before active_definitions reads the list. Otherwise request A could read, B
  // could read and register a newer list, and A would then register its older one over it.
  std::lock_guard lk(order);
  try {
    // sync reports a failure as text, while resolving the engine or reading the list may throw.
    // Both end in the log, so the reply to a change that was already made stays a success.
    if (auto err = providers::resolve<providers::SchedulerEngine>()->sync(jobs::active_definitions(c.db())))
      log_warning("scheduler", "Scheduled job registration: " + *err);
  } catch (const std::exception& e) {
    log_error("scheduler", std::string("Scheduled job registration failed: ") + e.what());
  }
}

// Runs the change first and resyncs only if it succeeded, so a rejected body leaves the timers
// alone. The change is called once, before returning, which makes the callers' by-reference
// captures valid.
template <class F>
Result<Json> then_resync(Call& c, F&& change) {
  Result<Json> r = change();
  if (r) resync(c);
  return r;
}

Result<Json> get_jobs(Call& c) {
  // The month parameter switches the reply from job definitions to the runs logged in that month.
  if (auto month = c.query("month")) return list_job_runs_of_month(c.db(), *month);
  return list_job_definitions(c.db());
}
Result<Json> post_job(Call& c) {
  return then_resync(c, [&] { return create_job_definition(c.db(), c.body()); });
}
Result<Json> get_job(Call& c) {
  return get_job_definition(c.db(), c.int_param("jid"));
}
Result<Json> put_job(Call& c) {
  return then_resync(c, [&] { return update_job_definition(c.db(), c.int_param("jid"), c.body()); });
}
Result<Json> delete_job(Call& c) {
  delete_job_definition(c.db(), c.int_param("jid"));
  // Has to follow the deletion, because resync hands over the whole active list and would
  // otherwise register the deleted job again.
  resync(c);
  return Json();
}
Result<Json> post_run(Call& c) {
  return log_job_run(c.db(), c.body());
}
Result<Json> post_job_run(Call& c) {
  return log_run_of_job(c.db(), c.int_param("jid"), c.body());
}
Result<Json> get_job_runs(Call& c) {
  // The defaults fill in for absent parameters: no query at all means limit 50 and offset 0.
  // Values that are sent have passed the bounds in RUNS_QUERY.
  return list_runs_of_job(c.db(), c.int_param("jid"), c.req.query_values.value("limit", Json(50)).get<int64_t>(),
                          c.req.query_values.value("offset", Json(0)).get<int64_t>());
}
Result<Json> get_job_run(Call& c) {
  // Takes both ids, so the run is looked up as one of this job and not by its own id alone.
  return get_run_of_job(c.db(), c.int_param("jid"), c.int_param("run_id"));
}

// The ten writable members: a creation needs the first two, an update
// takes any of them (null meaning unchanged).
constexpr std::array<Column, 10> job_fields(bool creating) {
  // Flags travel as the integers 0 and 1, not as JSON booleans.
  constexpr Column FLAG{.type = ColType::integer, .min = 0, .max = 1};
  auto flag = [&](std::string_view name) {
    Column c = FLAG;
    c.name = name;
    return c;
  };
  // For a creation the first two are required and may not be null; for an update creating is
  // false, which makes them optional and nullable. One list for both keeps the two bodies from
  // drifting apart.
  return {Column{.name = "skill_name", .required = creating, .nullable = !creating},
          Column{.name = "frequency", .required = creating, .nullable = !creating},
          Column{.name = "cron_expression"},
          Column{.name = "scheduled_time"},
          Column{.name = "run_days"},
          Column{.name = "context_payload"},
          flag("active"),
          Column{.name = "on_missed"},
          Column{.name = "timezone"},
          flag("resume_on_interrupt")};
}
// These are namespace-scope constants because the route table refers to them; a temporary array
// would not live long enough.
constexpr auto JOB_FIELDS = job_fields(true);
constexpr auto JOB_UPDATE = job_fields(false);
constexpr Column RUN_BODY[] = {
    {.name = "job_name", .required = true, .nullable = false},
    {.name = "run_date", .required = true, .nullable = false},
    {.name = "status", .required = true, .nullable = false},
    {.name = "notes"},
};
// Has no job_name, unlike RUN_BODY: here the job is identified by jid in the path.
constexpr Column JOB_RUN_BODY[] = {
    {.name = "run_date", .required = true, .nullable = false},
    {.name = "status", .required = true, .nullable = false},
    {.name = "notes"},
};
constexpr Column LIST_QUERY[] = {{.name = "month"}};
constexpr Column RUNS_QUERY[] = {
    {.name = "limit", .type = ColType::integer, .min = 1, .max = 200},
    {.name = "offset", .type = ColType::integer, .min = 0},
};

// The literal path /scheduled-jobs/runs cannot be taken for a job, since {jid:int} accepts only
// integers. Reading needs viewer, while changing jobs and logging runs need admin.
constexpr Route SCHEDULED_JOBS[] = {
    Route{"GET", "/scheduled-jobs", get_jobs, MinRole::viewer}.declares({}, LIST_QUERY),
    Route{"POST", "/scheduled-jobs", post_job, MinRole::admin, 201}.declares(JOB_FIELDS),
    Route{"POST", "/scheduled-jobs/runs", post_run, MinRole::admin}.declares(RUN_BODY),
    {"GET", "/scheduled-jobs/{jid:int}", get_job, MinRole::viewer},
    Route{"PUT", "/scheduled-jobs/{jid:int}", put_job, MinRole::admin}.declares(JOB_UPDATE),
    {"DELETE", "/scheduled-jobs/{jid:int}", delete_job, MinRole::admin, 204},
    Route{"GET", "/scheduled-jobs/{jid:int}/runs", get_job_runs, MinRole::viewer}.declares({}, RUNS_QUERY),
    Route{"POST", "/scheduled-jobs/{jid:int}/runs", post_job_run, MinRole::admin}.declares(JOB_RUN_BODY),
    {"GET", "/scheduled-jobs/{jid:int}/runs/{run_id:int}", get_job_run, MinRole::viewer},
};

}  // namespace

std::span<const Route> scheduled_jobs_routes() {
  return SCHEDULED_JOBS;
}

}  // namespace kav::platform
