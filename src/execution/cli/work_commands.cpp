// The commands over what work leaves behind: code-review bugs, skill runs and
// their tokens, approvals, metrics, the Project Start checklist, test results,
// regression runs and the refinement settings and blocks.
#include <algorithm>
#include <tuple>

#include "cli/client.hpp"
#include "cli/output.hpp"
#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "execution/bugs.hpp"
#include "execution/cli/handlers.hpp"

namespace kav::execution::cli_handlers {
namespace {

using namespace kav::cli;

// Common prefix of the project-scoped routes. Encoding keeps a project name with a slash or space
// in it within one path segment, so callers can simply append the rest of the route.
std::string project_path(const Args& args) {
  return "/api/projects/" + encode_path_segment(args.value("project"));
}

// Sends a request to the execution service and ends the command if it fails, which is why callers
// use the reply without checking it. The request is taken by value and moved on, so a call can
// build it in place.
Json exec(PeerRequest r) {
  return request_or_exit(peer("execution"), std::move(r));
}

// A value given and not blank.
std::optional<std::string> given(const Args& args, std::string_view name) {
  auto v = args.str(name);
  // Stripping serves the test alone: the value is returned as typed, surrounding spaces included.
  // A blank option thus counts as not given, the same as an absent one.
  if (!v || strip(*v).empty()) return std::nullopt;
  return v;
}

// Query parameters are text, so the parsed number is turned back into digits. Zero counts as given
// and yields "0"; only an absent option yields nothing.
std::optional<std::string> given_int(const Args& args, std::string_view name) {
  auto v = args.integer(name);
  return v ? std::optional(std::to_string(*v)) : std::nullopt;
}

// Returns quietly on a match and otherwise ends the command with the permitted values. The array's
// size is deduced, so a list can grow without other changes. The comparison is exact, so a caller
// that accepts capitals must lower-case first.
template <size_t N>
void check_choice(const std::string& value, const std::string_view (&choices)[N], std::string_view option) {
  for (auto c : choices)
    if (value == c) return;
  std::string list;
  // The separator is empty for the first entry, giving text such as "--action must be one of:
  // approved, rejected".
  for (auto c : choices) list += (list.empty() ? "" : ", ") + std::string(c);
  _err(std::string(option) + " must be one of: " + list);
}

// The order here only shapes the error text; sorting by severity goes through severity_rank.
// Entries must be lower case, since the value is lower-cased before it is compared.
constexpr std::string_view SEVERITIES[] = {"critical", "high", "low", "medium"};
constexpr std::string_view BUG_STATUSES[] = {"closed", "in_progress", "open", "resolved", "wont_fix"};
constexpr std::string_view ACTIONS[] = {"approved", "rejected"};

}  // namespace

// ---- bugs ----

void cmd_add_bug(const Args& args) {
  // The default and the lower-casing come before the check, so "HIGH" is accepted and sent as
  // "high", and an absent option passes as "medium".
  const std::string severity = to_lower(args.str("severity").value_or("medium"));
  check_choice(severity, SEVERITIES, "--severity");
  Json body = args.body();
  body["severity"] = severity;
  const Json reply = exec({.method = "POST", .path = project_path(args) + "/quality/bugs", .body = body});
  // The title is echoed from the arguments, and the id comes from the reply, printed as null if
  // the reply has none.
  _out(Json{{"ok", true}, {"id", reply.value("id", Json())}, {"title", args.value("title")}});
}

// Asks the service for the filtered bugs, then sorts and cuts the list here. Resolved bugs are
// always asked for, so leaving them out is up to the caller's --status.
void cmd_list_bugs(const Args& args) {
  QueryParams q{{"show_resolved", "1"}, {"status", given(args, "status")}};
  // One parameter is added per level: "high, LOW," gives severity=high and severity=low, with the
  // empty piece after the last comma skipped.
  if (auto levels = given(args, "severity"))
    for (auto& level : split(*levels, ','))
      if (auto s = strip(level); !s.empty()) q.emplace_back("severity", to_lower(s));
  q.emplace_back("phase_id", given_int(args, "phase_id"));
  q.emplace_back("service_id", given_int(args, "service_id"));
  const Json reply = exec({.path = project_path(args) + "/quality/bugs", .query = q});
  std::vector<Json> bugs;
  for (const auto& b : reply.value("bugs", Json::array())) bugs.push_back(b);
  // Oldest first within a severity; bugs of the same second by id.
  auto key = [](const Json& b) {
    // Tuples compare from left to right, so the date matters only within one rank and the id only
    // within one date. Dates are compared as text, which needs a format whose text order is its
    // time order.
    return std::tuple(severity_rank(json_str(b, "severity")), json_str(b, "created_at"), b.value("id", int64_t{0}));
  };
  std::stable_sort(bugs.begin(), bugs.end(), [&](const Json& a, const Json& b) { return key(a) < key(b); });
  // Cut after sorting, so the bugs dropped are the least severe ones. Zero empties the list and a
  // negative limit is ignored; the size test keeps resize from growing the list with null entries.
  if (auto limit = args.integer("limit"); limit && *limit >= 0 && static_cast<size_t>(*limit) < bugs.size())
    bugs.resize(static_cast<size_t>(*limit));
  _out(Json(bugs));
}

void cmd_delete_bug(const Args& args) {
  // Dereferenced without a check because the command's needs list includes the id; the other
  // handlers that take an id rely on the same rule.
  const int64_t id = *args.integer("id");
  const Json reply = exec({.method = "DELETE", .path = project_path(args) + "/quality/bugs/" + std::to_string(id)});
  // A reply that leaves out "ok" still prints true, since a failed request would have ended the
  // command inside exec.
  _out(Json{{"ok", reply.value("ok", Json(true))}, {"deleted_id", id}});
}

void cmd_set_bug_status(const Args& args) {
  const std::string status = args.value("status");
  // The status is not lower-cased first, so "Open" is refused while "open" passes.
  check_choice(status, BUG_STATUSES, "--status");
  const int64_t id = *args.integer("id");
  const Json reply = exec({.method = "PATCH",
                           .path = project_path(args) + "/quality/bugs/" + std::to_string(id),
                           .body = Json{{"status", status}}});
  _out(Json{{"ok", reply.value("ok", Json(true))}, {"id", id}, {"status", status}});
}

// ---- skill runs and tokens ----

void cmd_list_skill_runs(const Args& args) {
  _out(exec({.path = project_path(args) + "/skill-runs",
             .query = {{"status", given(args, "status")},
                       {"skill_name", given(args, "skill_name")},
                       {"page_size", given_int(args, "limit")}}}));
}

void cmd_start_skill_run(const Args& args) {
  _out(exec({.method = "POST", .path = project_path(args) + "/skill-runs", .body = args.body()}));
}

void cmd_update_skill_run(const Args& args) {
  Json body = args.body();
  std::optional<std::string> report = args.str("full_report");
  // When both report options are given, the file's text replaces the inline one. A file that
  // cannot be read ends the command before any request is sent, so the run is not half updated.
  if (auto file = args.str("full_report_file")) {
    std::string error;
    auto text = read_file(*file, error);
    if (!text) _err("cannot read full-report file: " + error);
    report = text;
  }
  // The report is sent without its surrounding whitespace, and a blank one is dropped, so it
  // cannot overwrite a stored report with nothing.
  if (report && !strip(*report).empty()) body["full_report"] = strip(*report);
  // Tested after the report has been added, so that a report alone is enough to count as a change.
  if (body.empty())
    _err(
        "at least one of --status, --tokens-used, --notes, --full-report/--full-report-file, --epic-ids-worked, or "
        "--unit-ids-worked is required");
  _out(exec({.method = "PATCH",
             .path = project_path(args) + "/skill-runs/" + std::to_string(*args.integer("id")),
             .body = body}));
}

void cmd_get_session_run(const Args& args) {
  _out(exec({.path = "/api/session-runs/" + encode_path_segment(args.value("session_id"))}));
}

void cmd_ingest_token_usage(const Args& args) {
  Json body = args.body();
  // The route has no project in its path, so the body must name it.
  body["project_name"] = args.value("project");
  _out(exec({.method = "POST", .path = "/api/token-usage", .body = body}));
}

void cmd_get_token_summary(const Args& args) {
  _out(exec({.path = project_path(args) + "/tokens/summary"}));
}

void cmd_get_metrics_overview(const Args& args) {
  // The comma-separated names travel as one parameter, not split as the severities are. This path
  // has no /api prefix.
  _out(exec({.path = "/metrics-overview", .query = {{"projects", given(args, "projects")}}}));
}

void cmd_get_project_metrics_overview(const Args& args) {
  _out(exec({.path = project_path(args) + "/metrics-overview"}));
}

void cmd_get_project_start_checklist(const Args& args) {
  _out(exec({.path = "/api/project-start-checklist", .query = {{"project", args.value("project")}}}));
}

// ---- approvals ----

void cmd_list_approvals(const Args& args) {
  _out(exec({.path = project_path(args) + "/quality/approval-queue", .query = {{"status", given(args, "status")}}}));
}

void cmd_act_approval(const Args& args) {
  const std::string action = args.value("action");
  check_choice(action, ACTIONS, "--action");
  // The service records the decision as the item's new status, hence the change of name from
  // action.
  Json body{{"status", action}};
  if (auto notes = given(args, "notes")) body["notes"] = *notes;
  _out(exec({.method = "PATCH",
             .path = project_path(args) + "/quality/approval-queue/" + std::to_string(*args.integer("id")),
             .body = body}));
}

// ---- test results and regression runs ----

void cmd_list_test_results(const Args& args) {
  // The suite is matched through the microservice filter, which fits uploads made by
  // cmd_ingest_test_result, where the suite name is also the microservice id.
  _out(exec({.path = project_path(args) + "/test-results",
             .query = {{"microservice", given(args, "suite")},
                       {"story_id", given(args, "story_id")},
                       {"per_page", given_int(args, "limit")}}}));
}

void cmd_ingest_test_result(const Args& args) {
  const std::string suite = args.value("suite");
  std::string status = args.value("status");
  // Maps the two common long forms to the stored words. Other values go through unchanged and are
  // not checked here.
  if (status == "passed") status = "pass";
  if (status == "failed") status = "fail";
  // The suite name fills both members, so a result uploaded this way can be found by either one.
  Json body{{"project_name", args.value("project")}, {"suite_name", suite}, {"microservice_id", suite}};
  // A result without a story leaves the member out: an empty one is refused.
  if (auto story = given(args, "story_id")) body["story_id"] = *story;
  // Position 10 is the character after a ten-character date; replacing it puts a T between date
  // and time.
  body["timestamp"] = local_seconds(now()).replace(10, 1, "T");
  body["test_cases"] = Json::array();
  body["status"] = status;
  // Seconds become whole milliseconds, with any fraction cut off: 1.5 gives 1500 and 0.0019 gives
  // 1.
  if (auto seconds = args.number("duration")) body["duration_ms"] = static_cast<int64_t>(*seconds * 1000);
  // Merged last, so a member in the details overrides one set above; this is how a caller can
  // supply test_cases in place of the empty array. Text that does not parse ends the command
  // before anything is uploaded.
  if (auto details = args.str("details")) {
    std::string error;
    auto parsed = parse_json(*details, error);
    if (!parsed) _err("--details is not valid JSON: " + error);
    // Only an object has named members to merge, so a valid array or number adds nothing.
    if (parsed->is_object())
      for (auto& [k, v] : parsed->items()) body[k] = v;
  }
  _out(exec({.method = "POST", .path = "/api/test-results", .body = body}));
}

void cmd_list_regression_runs(const Args& args) {
  _out(exec(
      {.path = project_path(args) + "/quality/regression-runs", .query = {{"page_size", given_int(args, "limit")}}}));
}

void cmd_list_regression_run_stats(const Args& args) {
  _out(exec({.path = project_path(args) + "/quality/regression-runs/stats",
             .query = {{"date_from", given(args, "date_from")},
                       {"date_to", given(args, "date_to")},
                       {"stale_days", given_int(args, "stale_days")}}}));
}

void cmd_create_regression_run(const Args& args) {
  Json body = args.body();
  // Fills the trigger in only when the caller gave none, so an explicit source is kept.
  if (!body.contains("trigger_source")) body["trigger_source"] = "manual";
  _out(exec({.method = "POST", .path = project_path(args) + "/quality/regression-runs", .body = body}));
}

void cmd_create_primary_regression_run(const Args& args) {
  Json body = args.body();
  if (!body.contains("trigger_source")) body["trigger_source"] = "manual";
  // Set by the handler because this command has no scope option.
  body["scope"] = "primary";
  _out(exec({.method = "POST", .path = project_path(args) + "/quality/regression-runs", .body = body}));
}

void cmd_create_ui_regression_run(const Args& args) {
  // A blank scope counts as absent and becomes "full". Notes are treated differently: an empty
  // string is sent as it is, and only an absent option becomes null.
  Json body{{"scope", given(args, "scope").value_or("full")},
            {"notes", args.str("notes") ? Json(*args.str("notes")) : Json()}};
  _out(exec({.method = "POST", .path = project_path(args) + "/quality/regression-runs/ui-trigger", .body = body}));
}

void cmd_update_regression_run(const Args& args) {
  const Json body = args.body();
  // Refused here, before sending, since a patch without members would change nothing.
  if (body.empty()) _err("at least one of --outcome or --notes is required");
  _out(exec({.method = "PATCH",
             .path = project_path(args) + "/quality/regression-runs/" + std::to_string(*args.integer("id")),
             .body = body}));
}

// ---- refinement settings and blocks ----

void cmd_list_refinement_categories(const Args& args) {
  _out(exec({.path = "/api/refinement/categories", .query = {{"project", args.value("project")}}}));
}

void cmd_create_refinement_category(const Args& args) {
  Json body = args.body();
  body["project_name"] = args.value("project");
  _out(exec({.method = "POST", .path = "/api/refinement/categories", .body = body}));
}

void cmd_delete_refinement_category(const Args& args) {
  _out(exec({.method = "DELETE", .path = "/api/refinement/categories/" + std::to_string(*args.integer("id"))}));
}

void cmd_list_refinement_blocks(const Args& args) {
  // Only the exact word "archived" sets show_archived; other values, or none, leave the parameter
  // without a value.
  _out(exec({.path = project_path(args) + "/refinement-blocks",
             .query = {{"skill_name", given(args, "skill_name")},
                       {"show_archived",
                        args.str("status") == "archived" ? std::optional<std::string>("1") : std::nullopt}}}));
}

// Makes two records in a fixed order: the skill run first, then the block that refers to it by
// execution_id. The block cannot be requested until the run's id is known.
void cmd_create_refinement_block(const Args& args) {
  Json run_body{{"skill_name", args.value("skill_name")}, {"prompt", args.value("description")}};
  if (auto phase = args.integer("phase_id")) run_body["phase_id"] = *phase;
  // Uses request() instead of exec so that a failure names the step that went wrong.
  auto run =
      request(peer("execution"), {.method = "POST", .path = project_path(args) + "/skill-runs", .body = run_body});
  if (!run) _err("failed to start skill run: " + http_error_text(run.error()));
  const Json id = run->value("id", Json());
  // A null id would give the block nothing to refer to, so the command stops before the second
  // request.
  if (!truthy(id)) _err("skill run created but no id returned");
  const Json block = exec({.method = "POST", .path = "/api/refinement/blocks", .body = Json{{"execution_id", id}}});
  Json out{{"execution_id", id}};
  // Copies the block's members after the run's id and skips a second execution_id, so the printed
  // one is the id the run was created with.
  for (auto& [k, v] : block.items())
    if (k != "execution_id") out[k] = v;
  _out(out);
}

void cmd_delete_refinement_block(const Args& args) {
  _out(exec(
      {.method = "DELETE", .path = project_path(args) + "/refinement-blocks/" + std::to_string(*args.integer("id"))}));
}

void cmd_get_refinement_suggestion_ownership(const Args& args) {
  _out(exec({.path = project_path(args) + "/refinement-suggestions/" + std::to_string(*args.integer("id"))}));
}

void cmd_get_pending_suggestion_count(const Args& args) {
  _out(exec({.path = project_path(args) + "/feedback-items/pending-count"}));
}

}  // namespace kav::execution::cli_handlers
