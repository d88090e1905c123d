// Scheduled jobs from the command line: definitions and the run log through
// the Platform service, and dispatch-job, the entry point the desktop
// timers start, which works on platform.db directly (the services may be closed).
#include <algorithm>

#include "cli/client.hpp"
#include "cli/output.hpp"
#include "common/clock.hpp"
#include "common/text.hpp"
#include "platform/cli/handlers.hpp"
#include "platform/db/platform_db.hpp"
#include "platform/jobs/dispatch.hpp"
#include "platform/jobs/schedule.hpp"
#include "platform/jobs/zone.hpp"

namespace kav::platform {
namespace {

using namespace kav::cli;

const Peer& platform_peer() {
  return peer("platform");
}

// An absent option passes and only a name that was given is checked. This and the other checks
// here count on _err not returning.
void require_zone(const std::optional<std::string>& zone) {
  if (zone && !jobs::is_time_zone_name(*zone))
    _err("--timezone '" + *zone + "' is not a recognised IANA timezone name");
}

// The id given, or the first definition of the name given; `missing` is
// the message for a name no definition has.
int64_t job_id(const Args& args, const std::string& missing) {
  // An id is taken as given, without asking the service whether it exists, so a wrong one shows up
  // only in the caller's own PUT or DELETE.
  if (auto id = args.integer("id")) return *id;
  const std::string name = args.value("name");
  const Json jobs = request_or_exit(platform_peer(), {.path = "/scheduled-jobs"});
  // Names are compared exactly, in the order the service lists them. When two definitions share a
  // name, the later one can be reached only by --id.
  for (const auto& job : jobs)
    if (json_str(job, "skill_name") == name) return job["id"].get<int64_t>();
  _err(missing);
}

}  // namespace

void cmd_list_jobs(const Args& args) {
  // The month is the first seven characters of the local day: 2025-03-14 gives 2025-03.
  const std::string month = args.str("month").value_or(local_day(now()).substr(0, 7));
  // With a month in the query this path answers with runs; job_id asks it without one and gets
  // definitions.
  Json runs = request_or_exit(platform_peer(), {.path = "/scheduled-jobs", .query = {{"month", month}}});
  // Year-first dates sort correctly as text, so comparing with > puts the newest first, and the
  // stable sort keeps the service's order within one day. A reply that is not an array is printed
  // untouched.
  if (runs.is_array())
    std::stable_sort(runs.begin(), runs.end(),
                     [](const Json& a, const Json& b) { return json_str(a, "run_date") > json_str(b, "run_date"); });
  _out(runs);
}

void cmd_log_job(const Args& args) {
  const std::string status = args.value("status");
  // The statuses written by the dispatcher itself, such as 'running' and 'interrupted', are not
  // accepted from the command line.
  if (status != "failure" && status != "success" && status != "unknown")
    _err("--status must be one of: failure, success, unknown");
  // Notes that were not given are sent as an explicit null, not as an empty string.
  const Json body{{"job_name", args.value("job")},
                  {"run_date", args.value("run_date")},
                  {"status", status},
                  {"notes", args.str("notes") ? Json(*args.str("notes")) : Json(nullptr)}};
  const Json r = request_or_exit(platform_peer(), {.method = "POST", .path = "/scheduled-jobs/runs", .body = body});
  // Values in the reply win over the ones sent, which serve only as a fallback for fields the
  // reply leaves out.
  _out(Json{{"ok", true},
            {"job", r.value("job_name", body["job_name"])},
            {"run_date", r.value("run_date", body["run_date"])},
            {"status", r.value("status", body["status"])}});
}

void cmd_create_job(const Args& args) {
  const std::string timezone = args.str("timezone").value_or("UTC");
  require_zone(timezone);
  // Frequency is fixed to "cron", so the cron expression carries the schedule. The defaults for
  // active, on_missed and resume_on_interrupt match those of the table's columns.
  const Json body{{"skill_name", strip(args.value("name"))},
                  {"frequency", "cron"},
                  {"cron_expression", strip(args.value("cron"))},
                  {"active", args.integer("is_active").value_or(1)},
                  {"on_missed", args.str("on_missed").value_or("skip")},
                  {"timezone", timezone},
                  {"resume_on_interrupt", args.integer("resume_on_interrupt").value_or(0)}};
  const Json r = request_or_exit(platform_peer(), {.method = "POST", .path = "/scheduled-jobs", .body = body});
  _out(Json{{"ok", true},
            {"id", r.value("id", Json(nullptr))},
            {"name", body["skill_name"]},
            {"cron", body["cron_expression"]},
            {"on_missed", r.value("on_missed", body["on_missed"])},
            {"timezone", r.value("timezone", body["timezone"])},
            {"resume_on_interrupt", r.value("resume_on_interrupt", body["resume_on_interrupt"])}});
}

// Here --name only selects the job to change; renaming it takes --new-name.
void cmd_update_job(const Args& args) {
  if (!args.integer("id") && !args.str("name")) _err("--id or --name is required");
  // Only options that were given enter the body. The tests ask whether a value is present, not
  // whether it is true, so --is-active 0 is sent as 0.
  Json body = Json::object();
  if (auto v = args.str("new_name")) body["skill_name"] = strip(*v);
  if (auto v = args.str("cron")) body["cron_expression"] = strip(*v);
  if (auto v = args.integer("is_active")) body["active"] = *v;
  if (auto v = args.str("on_missed")) body["on_missed"] = *v;
  if (auto v = args.str("timezone")) body["timezone"] = *v;
  if (auto v = args.integer("resume_on_interrupt")) body["resume_on_interrupt"] = *v;
  // Checked before job_id, so an empty update costs no lookup request.
  if (body.empty())
    _err(
        "at least one of --new-name, --cron, --is-active, --on-missed, --timezone, or --resume-on-interrupt is "
        "required");
  const int64_t id = job_id(args, "job not found: name='" + args.str("name").value_or("") + "'");
  // Uses request instead of request_or_exit so that a 404 can be reported with the id; other
  // errors keep the general text.
  auto r = request(platform_peer(), {.method = "PUT", .path = "/scheduled-jobs/" + std::to_string(id), .body = body});
  if (!r) {
    if (r.error().status == 404) _err("job not found: id=" + std::to_string(id));
    _err(http_error_text(r.error()));
  }
  _out(Json{{"ok", true}});
}

void cmd_delete_job(const Args& args) {
  if (!args.integer("id") && !args.str("name")) _err("--id or --name is required");
  const int64_t id = job_id(args, "job not found");
  // A failed request exits here, so the deleted count below is printed only after the service has
  // accepted the delete.
  request_or_exit(platform_peer(), {.method = "DELETE", .path = "/scheduled-jobs/" + std::to_string(id)});
  _out(Json{{"ok", true}, {"deleted", 1}});
}

// Runs the skill in the foreground and returns only when it has finished or was skipped. Skips
// print ok with a reason, because a timer that fires on an idle day or beside another dispatcher
// is normal.
void cmd_dispatch_job(const Args& args) {
  const std::string skill = args.value("skill");
  if (!jobs::valid_skill_name(skill)) _err(jobs::invalid_skill_name_message(skill));
  DbPtr db = get_platform_connection();
  auto job = jobs::active_definition(*db, skill);
  if (!job) _err("no active scheduled job runs skill '" + skill + "'");
  // The date comes from the job's own definition and the current second. It is also the key under
  // which dispatch_job records the run.
  const std::string date = jobs::date_text(jobs::job_today(*job, std::chrono::floor<std::chrono::seconds>(now())));
  auto skipped = [&](const char* why) { _out(Json{{"ok", true}, {"job", skill}, {"date", date}, {"skipped", why}}); };
  // The timer alone does not decide: the definition is asked again, on the same date that will be
  // recorded.
  if (!jobs::is_due(*job, jobs::parse_date(date).value())) return skipped("not due today");
  const auto r = jobs::dispatch_job(*db, skill, date, jobs::run_job_command, jobs::Occasion::scheduled);
  // Only `ran` leaves the switch and carries an outcome worth reading; the other cases end the
  // command.
  switch (r.what) {
    case jobs::Dispatched::lock_held: return skipped("dispatch lock held by another instance");
    case jobs::Dispatched::already_run: return skipped("already run today");
    case jobs::Dispatched::invalid_name: _err(jobs::invalid_skill_name_message(skill));
    case jobs::Dispatched::ran: break;
  }
  // By now dispatch_job has already stored the outcome, so this error reports a recorded run and
  // does not undo it.
  if (r.outcome.status != "success")
    _err("scheduled job " + skill + " on " + date + " finished: " + r.outcome.status + ": " + r.outcome.notes);
  _out(Json{{"ok", true}, {"job", skill}, {"date", date}, {"status", r.outcome.status}, {"notes", r.outcome.notes}});
}

}  // namespace kav::platform
