// A project's security tickets, its scans and what they found. Security
// skills record their work through these commands, people review with them.
#include "security/cli/commands.hpp"

#include <algorithm>

#include "cli/client.hpp"
#include "cli/output.hpp"
#include "common/files.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "common/url.hpp"

namespace kav::security {
namespace {

using namespace kav::cli;

// The commands use the returned Json without testing for failure, which they leave to
// request_or_exit.
Json security_or_exit(PeerRequest r) { return request_or_exit(peer("security"), std::move(r)); }

// The project is encoded as one path segment, so a slash in its name cannot split the path. The
// tail is appended as it stands and must start with a slash. Every command that comes through here
// lists project among its required options.
std::string project_path(const Args& args, std::string_view tail) {
  return "/api/projects/" + encode_path_segment(args.value("project")) + std::string(tail);
}

// Dereferences the id without a test, so a command using this must require it, as both present
// ones do through NEEDS_PROJECT_ID.
std::string ticket_path(const Args& args) {
  return project_path(args, "/security-tickets/" + std::to_string(*args.integer("id")));
}

// The comparison is exact, so callers strip or lower-case the value first where they want to be
// lenient.
bool listed(std::string_view value, std::initializer_list<std::string_view> choices) {
  return std::find(choices.begin(), choices.end(), value) != choices.end();
}

void cmd_push_intake(const Args& args) {
  _out(security_or_exit({.method = "POST", .path = project_path(args, "/security/push-intake")}));
}

void cmd_add_ticket(const Args& args) {
  // --severity and --source have no body field in ADD_TICKET, because they are normalised and
  // checked here and then put into the body by hand. " HIGH " is sent as high, and a missing
  // option as medium or manual.
  const std::string severity = to_lower(strip(args.str("severity").value_or("medium")));
  if (!listed(severity, {"critical", "high", "medium", "low", "info"}))
    _err("--severity must be one of: critical, high, medium, low, info");
  const std::string source = to_lower(strip(args.str("source").value_or("manual")));
  if (!listed(source, {"manual", "break-out", "scan"})) _err("--source must be one of: manual, break-out, scan");
  Json body = args.body();
  body["severity"] = severity;
  body["source"] = source;
  const Json reply =
      security_or_exit({.method = "POST", .path = project_path(args, "/security-tickets"), .body = body});
  // The printed result is put together anew: ok counts as true and id as null when the reply lacks
  // them, and the title is the one sent, not one read back.
  Json out{{"ok", reply.value("ok", Json(true))}, {"id", reply.value("id", Json())}, {"title", body["title"]}};
  // Comparing Json with true lets a member of another type count as not skipped instead of
  // throwing on a conversion.
  if (reply.value("skipped", Json(false)) == true) out["skipped"] = true;
  _out(out);
}

// Status, limit and offset go to the service, while severity is filtered here on the page that
// came back. With --limit 10 and three high tickets on that page, --severity high prints three.
void cmd_list_tickets(const Args& args) {
  QueryParams q{{"status", args.str("status")}};
  if (auto n = args.integer("limit")) q.emplace_back("limit", std::to_string(*n));
  if (auto n = args.integer("offset")) q.emplace_back("offset", std::to_string(*n));
  Json reply = security_or_exit({.path = project_path(args, "/security-tickets"), .query = q});
  // The service's reply may be an object with items or a bare array, and the output keeps
  // whichever shape arrived. Items that are not an array count as an empty list.
  const bool wrapped = reply.is_object();
  Json items = wrapped ? reply.value("items", Json::array()) : reply;
  if (!items.is_array()) items = Json::array();
  Json kept = Json::array();
  const auto severity = args.str("severity");
  // Without --severity every entry is kept. With it, entries that are not objects drop out, and
  // both sides are lower-cased before they are compared.
  for (auto& t : items)
    if (!severity || (t.is_object() && to_lower(json_str(t, "severity")) == to_lower(strip(*severity))))
      kept.push_back(std::move(t));
  // Sorts by ascending id. An entry without a usable id counts as 0, so ids 3, none, 1 print as
  // none, 1, 3, and equal ids keep the service's order.
  std::stable_sort(kept.begin(), kept.end(), [](const Json& a, const Json& b) {
    return json_int(a.value("id", Json())).value_or(0) < json_int(b.value("id", Json())).value_or(0);
  });
  if (!wrapped) return _out(kept);
  // Only items is replaced, so the other members still describe the service's page and not the
  // filtered list.
  reply["items"] = std::move(kept);
  _out(reply);
}

void cmd_get_ticket(const Args& args) { _out(security_or_exit({.path = ticket_path(args)})); }

void cmd_update_ticket(const Args& args) {
  const Json body = args.body();
  // --project and --id carry no body field, so a body without members means that no change was
  // asked for, and no request is sent.
  if (body.empty()) _err("at least one of --status, --severity, --title, --description, --recommended-fix is required");
  const Json reply = security_or_exit({.method = "PATCH", .path = ticket_path(args), .body = body});
  // The id printed is the one given on the command line, not one from the reply.
  _out(Json{{"ok", reply.value("ok", Json(true))}, {"id", *args.integer("id")}});
}

// {"ids": [...]} from --ids, or {} without it (the service refuses an empty list).
Json ids_body(const Args& args) {
  const auto text = args.str("ids");
  if (!text) return Json::object();
  Json ids = Json::array();
  for (const auto& part : split(*text, ',')) {
    const std::string t = strip(part);
    auto n = parse_int(t);
    // One bad or blank part refuses the whole list before any request, while " 4, 7" gives [4, 7].
    // The dereference below relies on _err not returning.
    if (t.empty() || !n) _err("--ids must be comma-separated integers");
    ids.push_back(*n);
  }
  return Json{{"ids", std::move(ids)}};
}

void cmd_bulk_approve(const Args& args) {
  // The ids are parsed in full before the request goes out, so a typing error cannot approve part
  // of a list. Without --ids an empty object is sent, and the service decides what that covers.
  // The skip and delete commands work the same way.
  const Json body = ids_body(args);
  _out(security_or_exit({.method = "POST", .path = project_path(args, "/security-tickets/bulk-approve"), .body = body}));
}

void cmd_bulk_skip(const Args& args) {
  const Json body = ids_body(args);
  _out(security_or_exit({.method = "POST", .path = project_path(args, "/security-tickets/bulk-skip"), .body = body}));
}

void cmd_bulk_delete(const Args& args) {
  const Json body = ids_body(args);
  // The ids travel in the body of the DELETE request, as in the two POST commands, and not in the
  // path or query.
  _out(security_or_exit({.method = "DELETE", .path = project_path(args, "/security-tickets/bulk"), .body = body}));
}

void cmd_start_scan(const Args& args) {
  // --scope and --phase-id name their body fields in START_SCAN, so args.body() supplies the whole
  // body and no value is checked here.
  _out(security_or_exit({.method = "POST", .path = project_path(args, "/security/scan"), .body = args.body()}));
}

void cmd_get_metrics(const Args& args) {
  _out(security_or_exit({.path = project_path(args, "/security/metrics")}));
}

void cmd_set_scan_run_status(const Args& args) {
  // A missing --status becomes an empty string and fails the check below, which makes the option
  // required although NEEDS_RUN_ID does not list it. Case is kept, so " running " passes and
  // "Running" is refused.
  const std::string status = strip(args.str("status").value_or(""));
  if (!listed(status, {"running", "completed", "failed", "cancelled"}))
    _err("--status must be one of: running, completed, failed, cancelled");
  _out(security_or_exit({.method = "PATCH",
                         .path = "/api/internal/scan-runs/" + std::to_string(*args.integer("run_id")),
                         .body = Json{{"status", status}}}));
}

// Takes the findings from exactly one of two options, then parses and unwraps them the same way
// for both. The run id alone says where they belong, so there is no --project.
void cmd_add_scan_findings(const Args& args) {
  const auto inline_text = args.str("findings");
  const auto file = args.str("findings_file");
  if (inline_text && file) _err("pass only one of --findings or --findings-file");
  std::string text;
  if (file) {
    std::string error;
    auto content = read_file(*file, error);
    if (!content) _err("cannot read --findings-file: " + error);
    // Checked before parsing, so the message names the file and the encoding instead of a JSON
    // error.
    if (!is_valid_utf8(*content)) _err("cannot read --findings-file: not valid UTF-8: '" + *file + "'");
    text = std::move(*content);
  } else if (inline_text) {
    text = *inline_text;
  } else {
    _err("--findings or --findings-file is required");
  }
  std::string error;
  auto findings = parse_json(text, error);
  if (!findings) _err("findings is not valid JSON: " + error);
  // An object is reduced to its findings member, and other members are not sent. If the member is
  // absent the result is null, which the array check below refuses.
  if (findings->is_object()) findings = findings->value("findings", Json());
  if (!findings->is_array()) _err("findings must be a JSON array (or an object with a \"findings\" array)");
  _out(security_or_exit({.method = "POST",
                         .path = "/api/internal/scan-findings",
                         .body = Json{{"scan_run_id", *args.integer("scan_run_id")}, {"findings", *findings}}}));
}

// In these tables an option with a field name goes into the request body. One without, such as
// --project, is read by the command itself for the path, the query or a check.
constexpr OptSpec PROJECT_ONLY[] = {{"--project"}};
constexpr OptSpec ADD_TICKET[] = {
    {"--project"},
    {.name = "--title", .field = "title"},
    {.name = "--severity", .help = "critical, high, medium (default), low or info"},
    {.name = "--source", .help = "manual (default), break-out or scan"},
    {.name = "--affected-area", .field = "affected_area", .send = Send::null_if_empty},
    {.name = "--description", .field = "description", .send = Send::null_if_empty},
    {.name = "--steps-to-reproduce", .field = "steps_to_reproduce", .send = Send::null_if_empty},
    {.name = "--recommended-fix", .field = "recommended_fix", .send = Send::null_if_empty},
    {.name = "--phase-id", .kind = Opt::integer, .field = "phase_id", .send = Send::null_if_empty},
    {.name = "--service-id", .kind = Opt::integer, .field = "service_id", .send = Send::null_if_empty},
};
constexpr OptSpec LIST_TICKETS[] = {
    {"--project"}, {"--status"}, {"--severity"}, {"--limit", Opt::integer}, {"--offset", Opt::integer}};
constexpr OptSpec ONE_TICKET[] = {{"--project"}, {"--id", Opt::integer}};
// Unlike in ADD_TICKET, --severity has a body field here, so it is sent without the local list of
// choices and without a default.
constexpr OptSpec UPDATE_TICKET[] = {
    {"--project"},
    {"--id", Opt::integer},
    {.name = "--status", .field = "status"},
    {.name = "--severity", .field = "severity"},
    {.name = "--title", .field = "title"},
    {.name = "--description", .field = "description"},
    {.name = "--recommended-fix", .field = "recommended_fix"},
};
// Declared as text because ids_body does the splitting and the integer check.
constexpr OptSpec BULK[] = {{"--project"}, {"--ids", Opt::text, false, {}, "comma-separated ticket ids"}};
constexpr OptSpec START_SCAN[] = {
    {"--project"},
    {.name = "--scope", .field = "scope"},
    {.name = "--phase-id", .kind = Opt::integer, .field = "phase_id"},
};
constexpr OptSpec SCAN_STATUS[] = {{"--run-id", Opt::integer}, {"--status"}};
constexpr OptSpec FINDINGS[] = {
    {"--scan-run-id", Opt::integer},
    {"--findings", Opt::text, false, {}, "a JSON array, or an object with a \"findings\" array"},
    {"--findings-file", Opt::text, false, {}, "a file holding the same JSON"},
};

// These use the names that Args looks up, without dashes and with underscores, so --run-id is
// run_id. An option that a command dereferences without a test, such as id or scan_run_id, has to
// be listed in its array.
constexpr std::string_view NEEDS_PROJECT[] = {"project"};
constexpr std::string_view NEEDS_PROJECT_TITLE[] = {"project", "title"};
constexpr std::string_view NEEDS_PROJECT_ID[] = {"project", "id"};
constexpr std::string_view NEEDS_RUN_ID[] = {"run_id"};
constexpr std::string_view NEEDS_SCAN_RUN_ID[] = {"scan_run_id"};

// Each row ties a command name to its handler, options, help text and required options. A new
// command needs a handler and a row, and its option table and required list must match what the
// handler reads.
constexpr CommandSpec COMMANDS[] = {
    {"push-security-intake", "security", cmd_push_intake, PROJECT_ONLY, {},
     "file the project's pending tickets in Planning's intake", NEEDS_PROJECT},
    {"add-security-ticket", "security", cmd_add_ticket, ADD_TICKET, {}, "file a security ticket",
     NEEDS_PROJECT_TITLE, "--project and --title are required"},
    {"list-security-tickets", "security", cmd_list_tickets, LIST_TICKETS, {}, "the project's security tickets",
     NEEDS_PROJECT},
    {"get-security-ticket", "security", cmd_get_ticket, ONE_TICKET, {}, "one security ticket", NEEDS_PROJECT_ID},
    {"update-security-ticket", "security", cmd_update_ticket, UPDATE_TICKET, {},
     "change a ticket's status, severity or text", NEEDS_PROJECT_ID},
    {"bulk-approve-tickets", "security", cmd_bulk_approve, BULK, {}, "approve tickets and start their remediation",
     NEEDS_PROJECT},
    {"bulk-skip-tickets", "security", cmd_bulk_skip, BULK, {}, "skip tickets", NEEDS_PROJECT},
    {"bulk-delete-tickets", "security", cmd_bulk_delete, BULK, {}, "delete tickets not in review", NEEDS_PROJECT},
    {"start-security-scan", "security", cmd_start_scan, START_SCAN, {}, "run a security scan of the project",
     NEEDS_PROJECT},
    {"get-security-metrics", "security", cmd_get_metrics, PROJECT_ONLY, {}, "the project's ticket counts",
     NEEDS_PROJECT},
    {"set-scan-run-status", "security", cmd_set_scan_run_status, SCAN_STATUS, {}, "set a scan run's status",
     NEEDS_RUN_ID},
    {"add-scan-findings", "security", cmd_add_scan_findings, FINDINGS, {}, "record what a scan found",
     NEEDS_SCAN_RUN_ID},
};

}  // namespace

// The span points at a constant array with static storage, so it stays valid for the whole run.
std::span<const cli::CommandSpec> security_commands() { return COMMANDS; }

}  // namespace kav::security
