/*
 * Carries a scan or a remediation from its start to a recorded outcome. The start functions move
 * their arguments into a detached thread, which opens its own database connection, builds a
 * slash-command prompt, registers a skill run at Execution, starts the agent session and polls it
 * until it settles or a limit passes. A scan is judged by the session's final status, a
 * remediation by a JSON report found in the session's output. Nobody waits for a return value, so
 * results are written to the scan run or the ticket.
 */
#include "security/jobs.hpp"

#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "runner/provider.hpp"
#include "runtime/peers.hpp"
#include "runtime/references.hpp"
#include "security/db/security_db.hpp"
#include "security/scans.hpp"
#include "security/tickets.hpp"

namespace kav::security {
namespace {

constexpr std::string_view LOG = "security";
// Limit for stored agent text: session_error keeps the end of a longer text, run_remediation keeps
// the beginning.
constexpr size_t NOTES_CHARS = 4000;

// Prompts hold one field per line, so a line break inside a value would read as the start of
// another field. A title of "a\nb" goes in as "a b".
std::string flat(std::string_view v) {
  std::string out(v);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

runner::LLMProvider& provider_of(const JobContext& ctx) {
  return ctx.provider ? *ctx.provider : static_cast<runner::LLMProvider&>(runner::claude_provider());
}

std::string runs_path(const std::string& project) {
  return "/api/projects/" + encode_path_segment(project) + "/skill-runs";
}

// The skill run's row at Execution; without one the skill still runs.
std::optional<int64_t> log_skill_run(const std::string& project, const std::string& skill,
                                     const std::string& session_id, const std::string& prompt) {
  auto r = call(peer("execution"), {.method = "POST",
                                    .path = runs_path(project),
                                    .body = Json{{"skill_name", skill}, {"session_id", session_id}, {"prompt", prompt}}});
  // A reply without an integer id counts as a failure too. The job then goes on without a run id,
  // and close_skill_run does nothing for it.
  if (r && (*r)["id"].is_number_integer()) return (*r)["id"].get<int64_t>();
  log_warning(LOG, "could not log skill run: " + (r ? std::string("no id in the reply") : http_error_text(r.error())));
  return std::nullopt;
}

void close_skill_run(const std::string& project, const std::optional<int64_t>& run_id, std::string_view status,
                     const std::string& notes) {
  if (!run_id) return;
  // The reply is ignored: the job's own outcome is kept in security.db and does not depend on this
  // update.
  call(peer("execution"), {.method = "PATCH",
                           .path = runs_path(project) + "/" + std::to_string(*run_id),
                           .body = Json{{"status", std::string(status)}, {"notes", notes}}});
}

// Any other status text keeps wait_for_session polling until its limit.
bool settled(const Json& status) {
  const std::string s = json_str(status, "status");
  return s == "idle" || s == "error" || s == "cancelled";
}

// Polls until the session settles or the limit passes; the last status seen
// either way (with "timed_out": true when the limit passed).
Json wait_for_session(runner::LLMProvider& p, const std::string& id, const JobTimings& t,
                      std::chrono::milliseconds limit) {
  // A steady clock keeps the deadline in place when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    Json status = p.get_session_status(id);
    if (settled(status)) return status;
    // The deadline is tested after the status, so a session that settled during the last sleep
    // still counts as finished, and even a limit of zero gets one look.
    if (std::chrono::steady_clock::now() >= deadline) {
      status["timed_out"] = true;
      return status;
    }
    // Sleeps one poll interval or the time left, whichever is shorter: with a poll of 3000 ms and
    // 1200.4 ms left it sleeps 1201 ms. The added millisecond makes up for the cast cutting off
    // the fraction, which would otherwise wake the loop just before the deadline.
    std::this_thread::sleep_for(std::min(t.poll, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     deadline - std::chrono::steady_clock::now()) +
                                                     std::chrono::milliseconds(1)));
  }
}

// Prefers the error text, then the output, then a fixed sentence, so the result is not empty. A
// text of length 4500 loses its first 500, because the end of an output usually tells why it
// stopped.
std::string session_error(const Json& status) {
  std::string out = strip(json_str(status, "error"));
  if (out.empty()) out = strip(json_str(status, "output"));
  if (out.empty()) return "the session ended with an error";
  return cp_length(out) > NOTES_CHARS ? cp_slice(out, cp_length(out) - NOTES_CHARS) : out;
}

std::string seconds_text(std::chrono::milliseconds d) {
  char buf[32];
  // %g drops trailing zeros: 180000 ms gives "180" and 1500 ms gives "1.5".
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(d.count()) / 1000.0);
  return buf;
}

}  // namespace

// The match is exact and case-sensitive, so callers lower-case the type first.
bool is_scan_type(std::string_view scan_type) {
  for (const auto& row : SCAN_SKILLS)
    if (row[0] == scan_type) return true;
  return false;
}

// An unknown type falls back to the first row, the code scan, so that row's position in
// SCAN_SKILLS matters.
std::string_view scan_skill(std::string_view scan_type) {
  for (const auto& row : SCAN_SKILLS)
    if (row[0] == scan_type) return row[1];
  return SCAN_SKILLS[0][1];
}

// The first line names the skill to run and the rest are its parameters. The phase and service
// lines are left out when unset, rather than sent empty.
std::string scan_prompt(const ScanJob& job) {
  std::string p = "/" + std::string(scan_skill(job.scan_type));
  p += "\nSCAN_TYPE: " + flat(job.scan_type);
  p += "\nPROJECT: " + flat(job.project);
  p += "\nPROJECT_PATH: " + flat(job.project_path);
  p += "\nSCAN_RUN_ID: " + std::to_string(job.run_id);
  p += "\nSCOPE: " + flat(job.scope);
  if (job.phase_id) p += "\nPHASE_ID: " + std::to_string(*job.phase_id);
  if (job.service_id) p += "\nSERVICE_ID: " + std::to_string(*job.service_id);
  return p;
}

void run_scan(const JobContext& ctx, const ScanJob& job) {
  // Declared outside the try block so that the handler can still write the failure through it; it
  // stays null when the open itself threw.
  DbPtr db;
  try {
    db = get_security_connection(ctx.db_path);
    auto& p = provider_of(ctx);
    const std::string skill(scan_skill(job.scan_type));
    const std::string prompt = scan_prompt(job);
    // Logged before the session starts because the start request carries this id.
    const auto run_id = log_skill_run(job.project, skill, job.session_id, prompt);

    runner::StartRequest r;
    r.prompt = prompt;
    r.session_id = job.session_id;
    r.run_id = run_id;
    r.cwd = job.project_path;
    r.project_name = job.project;
    r.skill_name = skill;
    r.triggering_user_id = ctx.triggering_user_id;
    const Json started = p.execute_prompt(r);
    if (json_str(started, "status") == "error") {
      const std::string error = json_str(started, "error", "the session could not start");
      close_skill_run(job.project, run_id, "failed", error);
      fail_scan_run(*db, job.run_id, error);
      return;
    }
    // The scan limit starts counting here, after execute_prompt has returned, so time spent
    // starting the session is not charged to it.
    const Json end = wait_for_session(p, job.session_id, ctx.timings, ctx.timings.scan_limit);
    if (end.value("timed_out", false)) {
      // The tool is stopped with its whole process group before the run is written off.
      p.cancel_session(job.session_id);
      close_skill_run(job.project, run_id, "failed", "scan timed out");
      fail_scan_run(*db, job.run_id, "scan timed out after " + seconds_text(ctx.timings.scan_limit) + "s");
      return;
    }
    const std::string status = json_str(end, "status");
    if (status == "error") {
      const std::string error = session_error(end);
      close_skill_run(job.project, run_id, "failed", error);
      fail_scan_run(*db, job.run_id, error);
      return;
    }
    if (status == "cancelled") {
      WriteTx tx(*db);
      // The status guard leaves a run alone if it has already left 'running', so a late
      // cancellation does not overwrite an earlier result or its completion time.
      exec_sql(*db, "UPDATE scan_runs SET status = 'cancelled', completed_at = ? WHERE id = ? AND status = 'running'",
               {now_local_seconds(), job.run_id});
      tx.commit();
      return;
    }
    // Only 'idle' is left at this point, since wait_for_session returns on idle, error, cancelled
    // or a timeout. The output is not examined.
    close_skill_run(job.project, run_id, "completed", "");
    complete_scan_run(*db, job.run_id);
  } catch (const std::exception& e) {
    // Recording the failure can throw as well, and an exception leaving a detached thread would
    // terminate the process.
    try {
      if (db) fail_scan_run(*db, job.run_id, e.what());
    } catch (const std::exception& again) {
      log_error(LOG, std::string("scan_run=") + std::to_string(job.run_id) + " could not be failed: " + again.what());
    }
  }
}

// Lets the agent write prose around its report: 'Done. {"success":true} Bye' yields the object.
// Two separate objects are taken as one span, which does not parse, so the result is null.
Json remediation_report(const std::string& output) {
  const auto first = output.find('{');
  const auto last = output.rfind('}');
  if (first == std::string::npos || last == std::string::npos || last < first) return nullptr;
  auto parsed = parse_json(std::string_view(output).substr(first, last - first + 1));
  return parsed ? *parsed : Json(nullptr);
}

// Once the database is open, each way out goes through the outcome helper: 'complete' when the
// agent's report claims success, 'needs-manual-review' for everything else.
void run_remediation(const JobContext& ctx, const std::string& project, int64_t ticket_id) {
  DbPtr db;
  // Logs a failed write instead of throwing, because the catch block at the end also calls it and
  // nothing above would catch a second exception. It dereferences db, so it may be called only
  // after the open succeeded.
  auto outcome = [&](std::string_view status, const Json& notes, const Json& agent_log) {
    try {
      set_ticket_outcome(*db, ticket_id, status, notes, agent_log);
    } catch (const std::exception& e) {
      log_warning(LOG, std::string("remediation status update failed: ") + e.what());
    }
  };
  auto needs_review = [&](const std::string& notes, const Json& agent_log = nullptr) {
    outcome("needs-manual-review", notes, agent_log);
  };
  try {
    db = get_security_connection(ctx.db_path);
    auto& p = provider_of(ctx);
    const auto ticket = ticket_brief(*db, project, ticket_id);
    if (!ticket) return needs_review("Ticket not found during remediation.");

    // The agent works in the project's own tree or not at all.
    const PeerLookup row = lookup_row(peer("core"), "/projects/" + encode_path_segment(project), PEER_CALL);
    // A project that was found but has no path also ends up empty here; the message below tells
    // the two cases apart.
    const std::string path = row.outcome == Lookup::found ? json_str(row.data, "path") : "";
    if (path.empty())
      return needs_review(row.outcome == Lookup::found ? "Remediation not started: the project has no registered path."
                                                       : "Remediation not started: the core service could not give "
                                                         "the project's path (" +
                                                             (row.outcome == Lookup::not_found ? "project not found"
                                                                                               : row.error) +
                                                             ").");
    const std::string severity = json_str(*ticket, "severity");
    std::string prompt = "/security-remediation";
    prompt += "\nPROJECT: " + flat(project);
    prompt += "\nPROJECT_PATH: " + flat(path);
    prompt += "\nGITHUB_URL: " + flat(json_str(row.data, "github_url"));
    prompt += "\nTICKET_TITLE: " + flat(json_str(*ticket, "title"));
    prompt += "\nTICKET_SEVERITY: " + flat(severity.empty() ? "medium" : severity);
    prompt += "\nTICKET_AFFECTED_AREA: " + flat(json_str(*ticket, "affected_area"));
    prompt += "\nTICKET_DESCRIPTION: " + flat(json_str(*ticket, "description"));
    prompt += "\nTICKET_RECOMMENDED_FIX: " + flat(json_str(*ticket, "recommended_fix"));
    // Chosen here, before the start, so that the skill run, the start request, the polling and a
    // cancellation all name the same session.
    const std::string session_id = "remediation-" + random_uuid();
    const auto run_id = log_skill_run(project, "security-remediation", session_id, prompt);

    runner::StartRequest r;
    r.prompt = prompt;
    r.session_id = session_id;
    r.run_id = run_id;
    r.cwd = path;
    r.project_name = project;
    r.skill_name = "security-remediation";
    r.unit_id = std::to_string(ticket_id);
    r.triggering_user_id = ctx.triggering_user_id;

    // The start may wait on the network (a pull, the skills sync): it gets a
    // limit of its own, and a start that returns after being given up on is cancelled.
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    auto started_promise = std::make_shared<std::promise<Json>>();
    auto started_future = started_promise->get_future();
    std::thread([&p, r, abandoned, started_promise] {
      Json started;
      try {
        started = p.execute_prompt(r);
      } catch (const std::exception& e) {
        // Turned into an error status so that the exception does not leave the detached thread,
        // and the waiting side handles both kinds of failure alike.
        started = Json{{"status", "error"}, {"error", e.what()}};
      }
      if (abandoned->load() && json_str(started, "status") != "error") p.cancel_session(r.session_id);
      started_promise->set_value(std::move(started));
    }).detach();
    if (started_future.wait_for(ctx.timings.start_limit) != std::future_status::ready) {
      abandoned->store(true);
      close_skill_run(project, run_id, "failed", "Remediation timed out");
      return needs_review("Remediation timed out after " + seconds_text(ctx.timings.start_limit) + " s.");
    }
    const Json started = started_future.get();
    if (json_str(started, "status") == "error" || started.is_null()) {
      const std::string error = started.is_null() ? "execute_prompt returned nothing"
                                                  : json_str(started, "error", "Execution error.");
      close_skill_run(project, run_id, "failed", error);
      return needs_review(error);
    }

    // The session gets its own limit, counted from the end of the start. With the default timings
    // a remediation may take 300 s to start and another 300 s to work.
    Json end = wait_for_session(p, session_id, ctx.timings, ctx.timings.remediation_limit);
    if (end.value("timed_out", false)) p.cancel_session(session_id);  // no agent left working unwatched
    // A timed-out session is not written off at once: if its last status already held a success
    // report, the ticket is still completed.
    const std::string output = json_str(end, "output");
    const std::string head = cp_slice(output, 0, NOTES_CHARS);
    const Json report = remediation_report(output);
    // Only a JSON true counts; a missing key or the string "true" leads to manual review.
    if (report.is_object() && report.value("success", Json(false)) == true) {
      close_skill_run(project, run_id, "completed", head);
      // Actions become one bulleted text: ["a", {"b":1}] gives the lines "- a" and "- {"b":1}".
      // Without any actions the log is stored as null.
      std::string log;
      if (const Json actions = report.value("actions", Json()); actions.is_array())
        for (const Json& a : actions) log += (log.empty() ? "- " : "\n- ") + (a.is_string() ? a.get<std::string>() : dump_compact(a));
      const Json summary = report.value("summary", Json());
      outcome("complete", summary.is_string() && !summary.get<std::string>().empty() ? summary : Json("Remediation completed."),
              log.empty() ? Json(nullptr) : Json(log));
      return;
    }
    // The session status is not consulted, so a session that failed or was cancelled also lands
    // here unless its output held a success report.
    close_skill_run(project, run_id, "failed", head);
    const Json reason = report.is_object() ? report.value("failure_reason", Json()) : Json();
    needs_review(reason.is_string() && !reason.get<std::string>().empty() ? reason.get<std::string>()
                                                                          : "Agent could not remediate automatically.",
                 head.empty() ? Json(nullptr) : Json(head));
  } catch (const std::exception& e) {
    // Without a connection the ticket cannot be updated, so the log is the only place left for the
    // error.
    if (db) needs_review(std::string("Unexpected error: ") + e.what());
    else log_warning(LOG, std::string("remediation status update failed: ") + e.what());
  }
}

// The thread owns its copies of both arguments, so the caller may return at once. The provider
// pointer inside ctx is still borrowed and has to outlive the job.
void start_scan_job(JobContext ctx, ScanJob job) {
  std::thread([ctx = std::move(ctx), job = std::move(job)] { run_scan(ctx, job); }).detach();
}

void start_remediation(JobContext ctx, std::string project, int64_t ticket_id) {
  std::thread([ctx = std::move(ctx), project = std::move(project), ticket_id] {
    run_remediation(ctx, project, ticket_id);
  }).detach();
}

}  // namespace kav::security
