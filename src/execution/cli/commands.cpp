// The Execution commands: bugs, skill runs, tokens, approvals, metrics, the
// Project Start checklist, tests, regression runs and refinement settings;
// running a skill locally through the `claude` tool, and reading a live
// session's raw output from the session host.
#include "execution/cli/commands.hpp"

#include <cstdio>

#include "cli/client.hpp"
#include "cli/output.hpp"
#include "common/process.hpp"
#include "common/url.hpp"
#include "execution/cli/handlers.hpp"
#include "runner/claude.hpp"

namespace kav::execution {
namespace {

using namespace kav::cli;
using namespace cli_handlers;

// How long a headless skill run may take.
constexpr auto RUN_TIMEOUT = std::chrono::seconds(600);

// Runs one skill in a child process and passes its result on as this process's exit status. The
// steps after each failure branch rely on exit_with not returning: child is dereferenced right
// after the null check, and the final line would otherwise run after a timeout had already been
// reported.
void cmd_run(const Args& args) {
  const std::string skill = args.value("skill");
  ProcessOptions o;
  // The slash and the skill name form a single argument, so "review" becomes "/review". The -p
  // flag makes the tool run without an interactive session, and with nobody there to answer
  // permission prompts the second flag turns them off; the skill therefore acts with the caller's
  // full rights.
  o.argv = {runner::resolve_claude_executable(), "-p", "--dangerously-skip-permissions", "/" + skill};
  // The child writes straight to the caller's terminal, so nothing is captured here and there is
  // no output to print once it ends.
  o.inherit_stdio = true;
  o.timeout = RUN_TIMEOUT;
  auto child = ChildProcess::spawn(o);
  // A spawn that gives no child is reported as the tool not being found, with status 1, before
  // anything tries to wait on it.
  if (!child) {
    print_err_line("error: claude CLI not found on PATH");
    exit_with(1);
  }
  // Blocks until the child ends or the limit set above runs out. The code is held back until the
  // timeout has been looked at.
  const int code = child->wait();
  // Tested before the code is used, so a run stopped by the limit gets its own message instead of
  // passing on whatever wait() gave. The 600 in the text is written by hand and has to be changed
  // together with RUN_TIMEOUT.
  if (child->timed_out()) {
    print_err_line("error: skill '" + skill + "' timed out after 600s");
    exit_with(1);
  }
  // A negative result from wait() is no usable exit status and becomes 1. Others pass through, so
  // a child that exits with 3 makes this command exit with 3, which lets scripts tell outcomes
  // apart.
  exit_with(code < 0 ? 1 : code);
}

// Fetches a session's stored rows from the session host and prints them as plain lines. There are
// three other endings: an error, a notice that the output is gone, and the reply printed whole
// when it holds no rows.
void cmd_get_session_raw_output(const Args& args) {
  const std::string id = args.value("session_id");
  // The id is encoded as one path segment, so a slash or question mark in it cannot change which
  // route is asked. This goes through call() and not the exiting request helper used by the other
  // handlers, because the failure text is chosen below.
  auto r = call(peer("tavrel-ui"), {.path = "/api/session/" + encode_path_segment(id) + "/raw"}, LOOKUP);
  if (!r) {
    // The host's own message, or what kept the request from it.
    const std::string message = error_message(r.error());
    // Falls back to the general HTTP error text when the reply carried no message of its own. The
    // command must end here, since r is dereferenced on the next line.
    _err(message.empty() ? http_error_text(r.error()) : message);
  }
  // A reply without this member counts as available, so only an explicit false leads to the
  // notice. That case returns normally and is not treated as an error.
  if (!r->value("available", true)) {
    print_line("Raw output no longer available for session " + id);
    return;
  }
  // A missing member reads as an empty array and so takes the same branch as a session with no
  // rows yet.
  const Json rows = r->value("rows", Json::array());
  // With no rows to list, the whole reply is printed, so the caller still sees whatever else the
  // host said. The array test also keeps the loop below from walking some other JSON type.
  if (!rows.is_array() || rows.empty()) {
    _out(*r);
    return;
  }
  // String rows are printed bare, without JSON quotes or escapes; a row of another type, such as
  // an object, is written out as JSON.
  for (const auto& row : rows) print_line(row.is_string() ? row.get<std::string>() : dump_line(row));
  // The first figure counts the rows just printed and the second comes from the host. With 200
  // rows and a total_lines of 5000 the last line reads "... showing last 200 of 5000 lines"; a
  // missing total shows as 0.
  if (r->value("truncated", false))
    print_line("... showing last " + std::to_string(rows.size()) + " of " + dump_line(r->value("total_lines", Json(0))) +
               " lines");
}

// This table and the next fill OptSpec by position, so they depend on the order of its members;
// the tables further down name the members they set.
constexpr OptSpec RUN_OPTS[] = {{"--skill", Opt::text, true, {}, "the skill to run"}};
constexpr OptSpec RAW_OPTS[] = {{"--session-id"}};
// Needs lists use the argument's key and not its flag: "--session-id" is looked up as
// "session_id". The handlers read their arguments by the same keys.
constexpr std::string_view NEEDS_SESSION[] = {"session_id"};

constexpr OptSpec PROJECT{.name = "--project"};
// Shared by the commands that act on one numbered row. Their handlers dereference the parsed
// integer without a check, so a table that includes ID must be paired with a needs list that names
// "id".
constexpr OptSpec ID{.name = "--id", .kind = Opt::integer};
constexpr std::string_view NEEDS_PROJECT[] = {"project"};
constexpr std::string_view NEEDS_PROJECT_ID[] = {"project", "id"};

// An option with .field goes into args.body() under that name. Severity has none because
// cmd_add_bug supplies a default, lower-cases it and checks it before adding it itself; the
// project has none because it belongs in the path.
constexpr OptSpec ADD_BUG[] = {
    PROJECT,
    {.name = "--title", .field = "title"},
    {.name = "--steps", .field = "steps_to_reproduce", .send = Send::null_if_empty},
    {.name = "--expected", .field = "expected", .send = Send::null_if_empty},
    {.name = "--actual", .field = "actual", .send = Send::null_if_empty},
    {.name = "--severity", .help = "critical, high, medium (default) or low"},
    {.name = "--commit", .field = "commit_sha", .send = Send::null_if_empty},
    {.name = "--phase-id", .kind = Opt::integer, .field = "phase_id", .send = Send::null_if_empty},
    {.name = "--service-id", .kind = Opt::integer, .field = "service_id", .send = Send::null_if_empty}};
constexpr std::string_view NEEDS_BUG[] = {"project", "title"};
// No option here has a .field, since listing sends no body: cmd_list_bugs turns the filters into
// query parameters and applies the limit itself after sorting.
constexpr OptSpec LIST_BUGS[] = {PROJECT,
                                 {.name = "--status"},
                                 {.name = "--severity", .help = "comma-separated levels"},
                                 {.name = "--limit", .kind = Opt::integer},
                                 {.name = "--phase-id", .kind = Opt::integer},
                                 {.name = "--service-id", .kind = Opt::integer}};
constexpr OptSpec PROJECT_ID[] = {PROJECT, ID};
// The status has no .field because the handler checks it against the permitted values and builds
// the one-member body by hand.
constexpr OptSpec BUG_STATUS[] = {PROJECT, ID, {.name = "--status"}};
constexpr std::string_view NEEDS_BUG_STATUS[] = {"project", "id", "status"};

// The limit is sent to the service as page_size, so here the service does the cutting, unlike in
// list-bugs.
constexpr OptSpec LIST_RUNS[] = {
    PROJECT, {.name = "--status"}, {.name = "--limit", .kind = Opt::integer}, {.name = "--skill-name"}};
// The story is marked non_empty so that a blank value is left out of the body instead of being
// stored as an empty story id.
constexpr OptSpec START_RUN[] = {PROJECT,
                                 {.name = "--skill-name", .field = "skill_name"},
                                 {.name = "--story-id", .field = "story_id", .send = Send::non_empty},
                                 {.name = "--phase-id", .kind = Opt::integer, .field = "phase_id"}};
constexpr std::string_view NEEDS_START_RUN[] = {"project", "skill_name"};
// Flags and body names differ in places: --tokens-used is sent as tokens_total. The two report
// options have no .field because the handler has to choose between them. With only project and id
// required, the handler itself refuses a call that changes nothing.
constexpr OptSpec UPDATE_RUN[] = {PROJECT,
                                  ID,
                                  {.name = "--status", .field = "status"},
                                  {.name = "--tokens-used", .kind = Opt::integer, .field = "tokens_total"},
                                  {.name = "--notes", .field = "notes"},
                                  {.name = "--full-report"},
                                  {.name = "--full-report-file"},
                                  {.name = "--epic-ids-worked", .field = "epic_ids_worked"},
                                  {.name = "--unit-ids-worked", .field = "unit_ids_worked"}};
constexpr OptSpec SESSION_RUN[] = {{.name = "--session-id"}};
// The project has no .field, as this route takes it in the body under another name;
// cmd_ingest_token_usage adds it as project_name.
constexpr OptSpec TOKENS[] = {PROJECT,
                              {.name = "--skill-name", .field = "skill_name"},
                              {.name = "--input-tokens", .kind = Opt::integer, .field = "input_tokens"},
                              {.name = "--output-tokens", .kind = Opt::integer, .field = "output_tokens"},
                              {.name = "--cache-tokens", .kind = Opt::integer, .field = "cache_tokens"},
                              {.name = "--invoked-at", .field = "invoked_at", .send = Send::non_empty},
                              {.name = "--phase-id", .kind = Opt::integer, .field = "phase_id"},
                              {.name = "--service-id", .kind = Opt::integer, .field = "service_id"}};
constexpr std::string_view NEEDS_TOKENS[] = {"input_tokens", "output_tokens"};
constexpr OptSpec ONLY_PROJECT[] = {PROJECT};
constexpr OptSpec PROJECTS[] = {{.name = "--projects", .help = "comma-separated; all when absent"}};
constexpr OptSpec LIST_APPROVALS[] = {PROJECT, {.name = "--status"}};
// None of these reach the body by themselves. The handler checks the action, sends it under the
// name status, and adds notes only when they are not blank.
constexpr OptSpec ACT_APPROVAL[] = {PROJECT, ID, {.name = "--action"}, {.name = "--notes"}};
constexpr std::string_view NEEDS_ACT[] = {"project", "id", "action"};

// The service knows these filters by other names: --suite is sent as microservice and --limit as
// per_page.
constexpr OptSpec LIST_TESTS[] = {
    PROJECT, {.name = "--suite"}, {.name = "--story-id"}, {.name = "--limit", .kind = Opt::integer}};
constexpr OptSpec INGEST_TEST[] = {PROJECT,
                                   {.name = "--suite"},
                                   {.name = "--status", .help = "pass, fail or error (passed and failed also do)"},
                                   {.name = "--story-id"},
                                   {.name = "--duration", .kind = Opt::number, .help = "seconds"},
                                   {.name = "--details", .help = "a JSON object merged into the upload"},
                                   {.name = "--phase-id", .kind = Opt::integer, .field = "phase_id"}};
constexpr std::string_view NEEDS_INGEST_TEST[] = {"project", "suite", "status"};
constexpr OptSpec LIST_REGRESSION[] = {PROJECT, {.name = "--limit", .kind = Opt::integer}};
constexpr OptSpec REGRESSION_STATS[] = {
    PROJECT, {.name = "--date-from"}, {.name = "--date-to"}, {.name = "--stale-days", .kind = Opt::integer}};
// A blank --trigger-source is left out of the body, which is what lets the handler notice its
// absence and put "manual" there.
constexpr OptSpec CREATE_REGRESSION[] = {
    PROJECT,
    {.name = "--scope", .help = "full (default) or primary", .field = "scope"},
    {.name = "--trigger-source", .field = "trigger_source", .send = Send::non_empty},
    {.name = "--story-id", .field = "story_id", .send = Send::non_empty},
    {.name = "--phase-id", .kind = Opt::integer, .field = "phase_id"},
    {.name = "--notes", .field = "notes"}};
// There is no --scope here, because the handler fixes the scope at "primary".
constexpr OptSpec CREATE_PRIMARY[] = {PROJECT,
                                      {.name = "--trigger-source", .field = "trigger_source", .send = Send::non_empty},
                                      {.name = "--notes", .field = "notes"}};
// No .field is set, since the handler builds the whole body itself: a blank scope becomes "full"
// and absent notes are sent as null.
constexpr OptSpec CREATE_UI_REGRESSION[] = {PROJECT, {.name = "--scope"}, {.name = "--notes"}};
// Neither outcome nor notes is required alone, so the parser cannot express the rule that one of
// them must be there; cmd_update_regression_run checks it.
constexpr OptSpec UPDATE_REGRESSION[] = {
    PROJECT, ID, {.name = "--outcome", .field = "outcome"}, {.name = "--notes", .field = "notes"}};

constexpr OptSpec CREATE_CATEGORY[] = {PROJECT,
                                       {.name = "--name", .field = "name"},
                                       {.name = "--description", .field = "description", .send = Send::non_empty}};
constexpr std::string_view NEEDS_CATEGORY[] = {"project", "name"};
// A refinement category is deleted by its id alone, and its route has no project in it.
constexpr OptSpec ONLY_ID[] = {ID};
constexpr std::string_view NEEDS_ID[] = {"id"};
// The status works as a switch: "archived" asks for archived blocks, and another value adds
// nothing to the query.
constexpr OptSpec LIST_BLOCKS[] = {PROJECT, {.name = "--skill-name"}, {.name = "--status"}};
// These options feed two requests, so none maps to a field. The skill name, description and phase
// go into the new run, and the block is then made from that run's id.
constexpr OptSpec CREATE_BLOCK[] = {
    PROJECT, {.name = "--skill-name"}, {.name = "--description"}, {.name = "--phase-id", .kind = Opt::integer}};
constexpr std::string_view NEEDS_BLOCK[] = {"project", "skill_name", "description"};

// Entries are filled by position: name, group, handler, options, an empty member, help, needs list
// and, where one is given, the message for missing options. A new entry must keep that order. Its
// option and needs arrays have to be static like those above, because the table outlives any call.
// Two entries have no needs list: get-metrics-overview, which works without arguments, and run,
// whose option table marks its own requirement.
constexpr CommandSpec COMMANDS[] = {
    {"add-bug",
     "execution",
     cmd_add_bug,
     ADD_BUG,
     {},
     "file a code-review bug",
     NEEDS_BUG,
     "--project and --title are required"},
    {"list-bugs", "execution", cmd_list_bugs, LIST_BUGS, {}, "a project's bugs, most severe first", NEEDS_PROJECT},
    {"delete-bug", "execution", cmd_delete_bug, PROJECT_ID, {}, "delete a bug", NEEDS_PROJECT_ID},
    {"set-bug-status", "execution", cmd_set_bug_status, BUG_STATUS, {}, "move a bug along", NEEDS_BUG_STATUS},
    {"list-skill-runs", "execution", cmd_list_skill_runs, LIST_RUNS, {}, "a project's skill runs", NEEDS_PROJECT},
    {"start-skill-run", "execution", cmd_start_skill_run, START_RUN, {}, "record a skill run", NEEDS_START_RUN},
    {"update-skill-run", "execution", cmd_update_skill_run, UPDATE_RUN, {}, "record a run's outcome", NEEDS_PROJECT_ID},
    {"get-session-run",
     "execution",
     cmd_get_session_run,
     SESSION_RUN,
     {},
     "the latest run of a session",
     NEEDS_SESSION},
    {"ingest-token-usage",
     "execution",
     cmd_ingest_token_usage,
     TOKENS,
     {},
     "record a skill's token usage",
     NEEDS_TOKENS,
     "--input-tokens and --output-tokens are required"},
    {"list-approvals", "execution", cmd_list_approvals, LIST_APPROVALS, {}, "the approval queue", NEEDS_PROJECT},
    {"act-approval", "execution", cmd_act_approval, ACT_APPROVAL, {}, "approve or reject a queued action", NEEDS_ACT},
    {"get-token-summary",
     "execution",
     cmd_get_token_summary,
     ONLY_PROJECT,
     {},
     "a project's token totals",
     NEEDS_PROJECT},
    {"get-metrics-overview", "execution", cmd_get_metrics_overview, PROJECTS, {}, "tokens, bugs and activity"},
    {"get-project-metrics-overview",
     "execution",
     cmd_get_project_metrics_overview,
     ONLY_PROJECT,
     {},
     "one project's metrics",
     NEEDS_PROJECT},
    {"get-project-start-checklist",
     "execution",
     cmd_get_project_start_checklist,
     ONLY_PROJECT,
     {},
     "the ten Project Start steps with their live state",
     NEEDS_PROJECT},
    {"list-test-results", "execution", cmd_list_test_results, LIST_TESTS, {}, "uploaded test results", NEEDS_PROJECT},
    {"ingest-test-result",
     "execution",
     cmd_ingest_test_result,
     INGEST_TEST,
     {},
     "upload one suite's result",
     NEEDS_INGEST_TEST},
    {"list-regression-runs",
     "execution",
     cmd_list_regression_runs,
     LIST_REGRESSION,
     {},
     "regression runs",
     NEEDS_PROJECT},
    {"list-regression-run-stats",
     "execution",
     cmd_list_regression_run_stats,
     REGRESSION_STATS,
     {},
     "regression statistics per suite",
     NEEDS_PROJECT},
    {"create-regression-run",
     "execution",
     cmd_create_regression_run,
     CREATE_REGRESSION,
     {},
     "record a regression run",
     NEEDS_PROJECT},
    {"create-primary-regression-run",
     "execution",
     cmd_create_primary_regression_run,
     CREATE_PRIMARY,
     {},
     "a regression run over every registered suite",
     NEEDS_PROJECT},
    {"create-ui-regression-run",
     "execution",
     cmd_create_ui_regression_run,
     CREATE_UI_REGRESSION,
     {},
     "a regression run started from the UI",
     NEEDS_PROJECT},
    {"update-regression-run",
     "execution",
     cmd_update_regression_run,
     UPDATE_REGRESSION,
     {},
     "record a regression run's outcome",
     NEEDS_PROJECT_ID},
    {"list-refinement-categories",
     "execution",
     cmd_list_refinement_categories,
     ONLY_PROJECT,
     {},
     "a project's refinement categories",
     NEEDS_PROJECT},
    {"create-refinement-category",
     "execution",
     cmd_create_refinement_category,
     CREATE_CATEGORY,
     {},
     "add a refinement category",
     NEEDS_CATEGORY},
    {"delete-refinement-category",
     "execution",
     cmd_delete_refinement_category,
     ONLY_ID,
     {},
     "delete a refinement category",
     NEEDS_ID},
    {"list-refinement-blocks",
     "execution",
     cmd_list_refinement_blocks,
     LIST_BLOCKS,
     {},
     "refinement reviews of a project's runs",
     NEEDS_PROJECT},
    {"create-refinement-block",
     "execution",
     cmd_create_refinement_block,
     CREATE_BLOCK,
     {},
     "record a run and a refinement block for it",
     NEEDS_BLOCK},
    {"delete-refinement-block",
     "execution",
     cmd_delete_refinement_block,
     PROJECT_ID,
     {},
     "delete a refinement block",
     NEEDS_PROJECT_ID},
    {"get-refinement-suggestion-ownership",
     "execution",
     cmd_get_refinement_suggestion_ownership,
     PROJECT_ID,
     {},
     "whether a suggestion belongs to the project",
     NEEDS_PROJECT_ID},
    {"get-pending-suggestion-count",
     "execution",
     cmd_get_pending_suggestion_count,
     ONLY_PROJECT,
     {},
     "suggestions waiting for review",
     NEEDS_PROJECT},
    {"run", "execution", cmd_run, RUN_OPTS, {}, "run a skill locally through the claude tool"},
    {"get-session-raw-output",
     "session",
     cmd_get_session_raw_output,
     RAW_OPTS,
     {},
     "the raw output of a live session",
     NEEDS_SESSION},
};

}  // namespace

// The span covers the static table, so it stays valid for the life of the program, and its length
// follows the array without a count to maintain.
std::span<const cli::CommandSpec> execution_commands() {
  return COMMANDS;
}

}  // namespace kav::execution
