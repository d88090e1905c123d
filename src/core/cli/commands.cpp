// Projects and phases in the Core registry.
#include "core/cli/commands.hpp"

#include <algorithm>

#include "cli/client.hpp"
#include "cli/output.hpp"
#include "common/clock.hpp"
#include "common/url.hpp"
#include "core/client/core_client.hpp"

namespace kav::core {
namespace {

using namespace kav::cli;


std::string project_path(const std::string& project) { return "/projects/" + encode_path_segment(project); }
std::string phase_path(int64_t id) { return "/phases/" + std::to_string(id); }

// Copies each given option into the body under its field name.
void put_given(const Args& args, Json& body, std::initializer_list<std::pair<const char*, const char*>> fields) {
  for (const auto& [option, field] : fields) {
    if (auto v = args.str(option)) body[field] = *v;
  }
}

Json pick(const Json& row, std::initializer_list<const char*> keys) {
  Json out = Json::object();
  for (const char* k : keys) out[k] = row.contains(k) ? row[k] : Json(nullptr);
  return out;
}

void cmd_list_projects(const Args&) {
  Json reply = request_or_exit(core_service_url(), "GET", "/projects");
  Json out = Json::array();
  for (const auto& p : reply.value("projects", Json::array())) out.push_back(pick(p, {"name", "path", "port", "github_url"}));
  _out(out);
}

void cmd_list_phases(const Args& args) {
  const std::string project = required_str(args, "project");
  Json reply = request_or_exit(core_service_url(), "GET", "/phases", std::nullopt, {{"project", project}});
  std::vector<Json> phases;
  for (const auto& p : reply.value("phases", Json::array()))
    phases.push_back(pick(p, {"id", "name", "app_version", "description", "start_date", "end_date", "goal"}));
  std::stable_sort(phases.begin(), phases.end(), [](const Json& a, const Json& b) {
    return a["id"].is_number() && b["id"].is_number() && a["id"].get<int64_t>() < b["id"].get<int64_t>();
  });
  _out(Json(phases));
}

void cmd_get_project(const Args& args) {
  _out(request_or_exit(core_service_url(), "GET", project_path(required_str(args, "project"))));
}

void cmd_create_project(const Args& args) {
  const std::string project = required_str(args, "project");
  const auto path = args.str("path");
  const auto github = args.str("github_url");
  if ((!path || path->empty()) && (!github || github->empty())) _err("--path or --github-url is required for new projects");
  Json body{{"name", project}};
  put_given(args, body, {{"path", "path"}, {"github_url", "github_url"}});
  if (auto port = args.integer("port")) body["port"] = *port;
  put_given(args, body, {{"model", "default_model"}});
  _out(request_or_exit(core_service_url(), "POST", "/projects", body));
}

void cmd_update_project(const Args& args) {
  const std::string project = required_str(args, "project");
  Json body = Json::object();
  put_given(args, body, {{"new_name", "name"}, {"path", "path"}});
  if (auto port = args.integer("port")) body["port"] = *port;
  put_given(args, body, {{"github_url", "github_url"}, {"model", "default_model"}});
  if (body.empty()) _err("at least one of --new-name, --path, --port, --github-url, --model is required");
  _out(request_or_exit(core_service_url(), "PATCH", project_path(project), body));
}

void cmd_delete_project(const Args& args) {
  _out(request_or_exit(core_service_url(), "DELETE", project_path(required_str(args, "project"))));
}

void cmd_get_phase(const Args& args) {
  _out(request_or_exit(core_service_url(), "GET", phase_path(required_int(args, "id"))));
}

void cmd_get_active_phase(const Args& args) {
  _out(request_or_exit(core_service_url(), "GET", "/phases/active", std::nullopt,
                       {{"project", required_str(args, "project")}}));
}

constexpr std::pair<const char*, const char*> PHASE_TEXT_FIELDS[] = {
    {"description", "description"}, {"goal", "goal"}, {"start_date", "start_date"},
    {"end_date", "end_date"},       {"app_version", "app_version"}};

void cmd_create_phase(const Args& args) {
  const std::string project = required_str(args, "project");
  const std::string name = required_str(args, "name");
  Json body{{"project_name", project}, {"name", name}, {"created_at", now_local_seconds()}};
  for (const auto& [option, field] : PHASE_TEXT_FIELDS)
    if (auto v = args.str(option)) body[field] = *v;
  _out(request_or_exit(core_service_url(), "POST", "/phases", body));
}

void cmd_update_phase(const Args& args) {
  const int64_t id = required_int(args, "id");
  Json body = Json::object();
  if (auto v = args.str("name")) body["name"] = *v;
  for (const auto& [option, field] : PHASE_TEXT_FIELDS)
    if (auto v = args.str(option)) body[field] = *v;
  if (auto active = args.integer("is_active")) body["status"] = *active == 1 ? "active" : "inactive";
  if (body.empty())
    _err("at least one of --name, --description, --goal, --start-date, --end-date, --app-version, --is-active is "
         "required");
  _out(request_or_exit(core_service_url(), "PATCH", phase_path(id), body));
}

void cmd_delete_phase(const Args& args) {
  _out(request_or_exit(core_service_url(), "DELETE", phase_path(required_int(args, "id"))));
}

constexpr OptSpec PROJECT_ONLY[] = {{"--project"}};
constexpr OptSpec ID_ONLY[] = {{"--id", Opt::integer}};
constexpr OptSpec CREATE_PROJECT[] = {
    {"--project"}, {"--path"}, {"--port", Opt::integer}, {"--github-url"}, {"--model"}};
constexpr OptSpec UPDATE_PROJECT[] = {{"--project"}, {"--new-name"},   {"--path"},
                                      {"--port", Opt::integer}, {"--github-url"}, {"--model"}};
constexpr OptSpec CREATE_PHASE[] = {{"--project"},    {"--name"},     {"--description"}, {"--goal"},
                                    {"--start-date"}, {"--end-date"}, {"--app-version"}};
constexpr OptSpec UPDATE_PHASE[] = {{"--id", Opt::integer}, {"--name"},     {"--description"},
                                    {"--goal"},             {"--start-date"}, {"--end-date"},
                                    {"--app-version"},      {"--is-active", Opt::flag01}};

constexpr CommandSpec COMMANDS[] = {
    {"list-projects", "core", cmd_list_projects, {}, {}, "list registered projects"},
    {"list-phases", "core", cmd_list_phases, PROJECT_ONLY, {}, "list a project's phases"},
    {"get-project", "core", cmd_get_project, PROJECT_ONLY, {}, "show one project"},
    {"create-project", "core", cmd_create_project, CREATE_PROJECT, {}, "register a project"},
    {"update-project", "core", cmd_update_project, UPDATE_PROJECT, {}, "change or rename a project"},
    {"delete-project", "core", cmd_delete_project, PROJECT_ONLY, {}, "remove a project and its phases"},
    {"get-phase", "core", cmd_get_phase, ID_ONLY, {}, "show one phase"},
    {"get-active-phase", "core", cmd_get_active_phase, PROJECT_ONLY, {}, "show a project's active phase"},
    {"create-phase", "core", cmd_create_phase, CREATE_PHASE, {}, "add a phase to a project"},
    {"update-phase", "core", cmd_update_phase, UPDATE_PHASE, {}, "change a phase; --is-active switches it"},
    {"delete-phase", "core", cmd_delete_phase, ID_ONLY, {}, "remove a phase"},
};

}  // namespace

std::span<const cli::CommandSpec> core_commands() { return COMMANDS; }

}  // namespace kav::core
