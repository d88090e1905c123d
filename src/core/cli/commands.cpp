// Projects and phases in the Core registry.
#include "core/cli/commands.hpp"

#include <algorithm>

#include "cli/client.hpp"
#include "cli/output.hpp"
#include "common/clock.hpp"
#include "common/url.hpp"
#include "core/cli/registered_dbs.hpp"
#include "infrastructure/cli/project_template.hpp"
#include "runtime/columns.hpp"

namespace kav::core {
namespace {

using namespace kav::cli;

const Peer& core() { return peer("core"); }

// Encoded as a single path segment, so project a/b becomes /projects/a%2Fb instead of two
// segments.
std::string project_path(const Args& args) { return "/projects/" + encode_path_segment(args.value("project")); }
// Dereferences the id unchecked, so a command that uses this must list NEEDS_ID in COMMANDS, as
// get-phase, update-phase and delete-phase do.
std::string phase_path(const Args& args) { return "/phases/" + std::to_string(*args.integer("id")); }

// Gives every row the same keys: one the reply lacks becomes null, and one not asked for is left
// out.
Json pick(const Json& row, std::initializer_list<const char*> keys) {
  Json out = Json::object();
  for (const char* k : keys) out[k] = row.contains(k) ? row[k] : Json(nullptr);
  return out;
}

void cmd_list_projects(const Args&) {
  Json reply = request_or_exit(core(), {.path = "/projects"});
  Json out = Json::array();
  // A reply without a projects member prints as an empty list. A further column has to be named
  // here to reach the output.
  for (const auto& p : reply.value("projects", Json::array())) out.push_back(pick(p, {"name", "path", "port", "github_url"}));
  _out(out);
}

void cmd_list_phases(const Args& args) {
  Json reply = request_or_exit(core(), {.path = "/phases", .query = {{"project", args.value("project")}}});
  std::vector<Json> phases;
  for (const auto& p : reply.value("phases", Json::array()))
    phases.push_back(pick(p, {"id", "name", "app_version", "description", "start_date", "end_date", "goal"}));
  // Orders by ascending id, with equal ids left in the order of the reply. Indexing a const row
  // needs the member to exist, which pick ensures by filling gaps with null; the number tests keep
  // get<int64_t> away from such a null.
  std::stable_sort(phases.begin(), phases.end(), [](const Json& a, const Json& b) {
    return a["id"].is_number() && b["id"].is_number() && a["id"].get<int64_t>() < b["id"].get<int64_t>();
  });
  _out(Json(phases));
}

void cmd_get_project(const Args& args) { _out(request_or_exit(core(), {.path = project_path(args)})); }

void cmd_create_project(const Args& args) {
  Json body = args.body();
  // Either option will do, and an empty string counts as not given. The test stands before the
  // template branch and so covers both ways of creating a project. No return follows _err, so the
  // code counts on that call not coming back.
  if (text_member(body, "path").empty() && text_member(body, "github_url").empty())
    _err("--path or --github-url is required for new projects");
  // The template helper gets the same body, and the return keeps the POST below from being sent as
  // well.
  if (auto tmpl = args.str("template")) {
    _out(infrastructure::create_project_from_template(*tmpl, body));
    return;
  }
  _out(request_or_exit(core(), {.method = "POST", .path = "/projects", .body = body}));
}

void cmd_update_project(const Args& args) {
  Json body = args.body();
  // --project has no field in UPDATE_PROJECT and only builds the URL, so giving it alone leaves
  // nothing to change.
  if (body.empty()) _err("at least one of --new-name, --path, --port, --github-url, --model is required");
  _out(request_or_exit(core(), {.method = "PATCH", .path = project_path(args), .body = body}));
}

void cmd_delete_project(const Args& args) {
  _out(request_or_exit(core(), {.method = "DELETE", .path = project_path(args)}));
}

void cmd_get_phase(const Args& args) { _out(request_or_exit(core(), {.path = phase_path(args)})); }

void cmd_get_active_phase(const Args& args) {
  _out(request_or_exit(core(), {.path = "/phases/active", .query = {{"project", args.value("project")}}}));
}

void cmd_create_phase(const Args& args) {
  Json body = args.body();
  // Stamped by the process that runs the command, after the body is built, so it replaces a
  // created_at already there.
  body["created_at"] = now_local_seconds();
  _out(request_or_exit(core(), {.method = "POST", .path = "/phases", .body = body}));
}

void cmd_update_phase(const Args& args) {
  Json body = args.body();
  // Translated before the emptiness test, so that --is-active alone counts as a change. --id 7
  // --is-active 0 sends PATCH /phases/7 with {"status":"inactive"}.
  if (auto active = args.integer("is_active")) body["status"] = *active == 1 ? "active" : "inactive";
  if (body.empty())
    _err("at least one of --name, --description, --goal, --start-date, --end-date, --app-version, --is-active is "
         "required");
  _out(request_or_exit(core(), {.method = "PATCH", .path = phase_path(args), .body = body}));
}

void cmd_delete_phase(const Args& args) { _out(request_or_exit(core(), {.method = "DELETE", .path = phase_path(args)})); }

// Option names without their dashes, as the handlers pass them to Args; they fill the last column
// of COMMANDS.
constexpr std::string_view NEEDS_PROJECT[] = {"project"};
constexpr std::string_view NEEDS_ID[] = {"id"};
constexpr std::string_view NEEDS_PROJECT_NAME[] = {"project", "name"};

constexpr OptSpec PROJECT_ONLY[] = {{"--project"}};
constexpr OptSpec ID_ONLY[] = {{"--id", Opt::integer}};
// field is the member a value gets in the request body and may differ from the option: --project
// is sent as name, --model as default_model. --template has none because cmd_create_project reads
// it by name.
constexpr OptSpec CREATE_PROJECT[] = {{.name = "--project", .field = "name"},
                                      {.name = "--path", .field = "path"},
                                      {.name = "--port", .kind = Opt::integer, .field = "port"},
                                      {.name = "--github-url", .field = "github_url"},
                                      {.name = "--model", .field = "default_model"},
                                      {.name = "--template",
                                       .help = "template id: lay out its file tree in --path and record it"}};
// The current name goes into the URL and the new one into the body: --project old --new-name new
// sends PATCH /projects/old with {"name":"new"}.
constexpr OptSpec UPDATE_PROJECT[] = {{"--project"},
                                      {.name = "--new-name", .field = "name"},
                                      {.name = "--path", .field = "path"},
                                      {.name = "--port", .kind = Opt::integer, .field = "port"},
                                      {.name = "--github-url", .field = "github_url"},
                                      {.name = "--model", .field = "default_model"}};
constexpr OptSpec REGISTER_DB[] = {{"--project"},
                                   {"--name"},
                                   {.name = "--type", .help = "local (default), local_git, local_abs, sqlite, postgres, mysql"},
                                   {.name = "--file-path", .help = "path relative to db/ when the project has no local path"},
                                   {"--host"},
                                   {"--port", Opt::integer},
                                   {"--schema"}};
// --path or --name finds the entry, so COMMANDS requires neither and asks only for --project. As
// --name is taken by the lookup, a rename needs --new-name.
constexpr OptSpec UPDATE_REGISTERED_DB[] = {{.name = "--path", .help = "the entry's stored path (preferred)"},
                                            {.name = "--name", .help = "the entry's current name"},
                                            {"--project"},
                                            {"--new-name"},
                                            {"--type"},
                                            {"--host"},
                                            {"--port", Opt::integer},
                                            {"--schema"}};
// --project is sent as project_name here, since name is the phase's own.
constexpr OptSpec CREATE_PHASE[] = {{.name = "--project", .field = "project_name"},
                                    {.name = "--name", .field = "name"},
                                    {.name = "--description", .field = "description"},
                                    {.name = "--goal", .field = "goal"},
                                    {.name = "--start-date", .field = "start_date"},
                                    {.name = "--end-date", .field = "end_date"},
                                    {.name = "--app-version", .field = "app_version"}};
// --id goes into the URL and --is-active is turned into status by cmd_update_phase, so neither has
// a field. An option added here should also join that command's error text.
constexpr OptSpec UPDATE_PHASE[] = {{"--id", Opt::integer},
                                    {.name = "--name", .field = "name"},
                                    {.name = "--description", .field = "description"},
                                    {.name = "--goal", .field = "goal"},
                                    {.name = "--start-date", .field = "start_date"},
                                    {.name = "--end-date", .field = "end_date"},
                                    {.name = "--app-version", .field = "app_version"},
                                    {"--is-active", Opt::flag01}};

// Each row ties a command name to its handler, the options it accepts, a help text and the
// required options. An option that a handler reads unconditionally belongs in both lists:
// get-phase has --id in ID_ONLY and id in NEEDS_ID. list-projects takes no options and leaves the
// last column out.
constexpr CommandSpec COMMANDS[] = {
    {"list-projects", "core", cmd_list_projects, {}, {}, "list registered projects"},
    {"list-phases", "core", cmd_list_phases, PROJECT_ONLY, {}, "list a project's phases", NEEDS_PROJECT},
    {"list-registered-dbs", "core", cmd_list_registered_dbs, PROJECT_ONLY, {}, "list a project's registered databases",
     NEEDS_PROJECT},
    {"register-db", "core", cmd_register_db, REGISTER_DB, {},
     "register a project database (a local one gets its db/<name>/ folder)", NEEDS_PROJECT_NAME},
    {"update-registered-db", "core", cmd_update_registered_db, UPDATE_REGISTERED_DB, {},
     "change a registered database, found by --path or --name", NEEDS_PROJECT},
    {"get-project", "core", cmd_get_project, PROJECT_ONLY, {}, "show one project", NEEDS_PROJECT},
    {"create-project", "core", cmd_create_project, CREATE_PROJECT, {}, "register a project", NEEDS_PROJECT},
    {"update-project", "core", cmd_update_project, UPDATE_PROJECT, {}, "change or rename a project", NEEDS_PROJECT},
    {"delete-project", "core", cmd_delete_project, PROJECT_ONLY, {}, "remove a project and its phases", NEEDS_PROJECT},
    {"get-phase", "core", cmd_get_phase, ID_ONLY, {}, "show one phase", NEEDS_ID},
    {"get-active-phase", "core", cmd_get_active_phase, PROJECT_ONLY, {}, "show a project's active phase", NEEDS_PROJECT},
    {"create-phase", "core", cmd_create_phase, CREATE_PHASE, {}, "add a phase to a project", NEEDS_PROJECT_NAME},
    {"update-phase", "core", cmd_update_phase, UPDATE_PHASE, {}, "change a phase; --is-active switches it", NEEDS_ID},
    {"delete-phase", "core", cmd_delete_phase, ID_ONLY, {}, "remove a phase", NEEDS_ID},
};

}  // namespace

// The span refers to the static table, so it stays valid after the return.
std::span<const cli::CommandSpec> core_commands() { return COMMANDS; }

}  // namespace kav::core
