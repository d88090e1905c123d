// Profile and per-project GitHub token commands of the Platform service.
#include "platform/cli/commands.hpp"

#include <iostream>
#include <iterator>

#include "cli/client.hpp"
#include "cli/output.hpp"
#include "common/text.hpp"
#include "common/url.hpp"

namespace kav::platform {
namespace {

using namespace kav::cli;

void call_and_print(std::string_view method, const std::string& path, const std::optional<Json>& body = std::nullopt) {
  _out(request_or_exit(peer("platform"), {.method = method, .path = path, .body = body}));
}

std::string project_keys_path(const Args& args) {
  return "/users/me/project-keys/" + encode_path_segment(args.str("project").value_or(""));
}

void cmd_update_profile(const Args& args) {
  const Json body = args.body();
  if (body.empty()) _err("Provide at least one of --name or --username");
  call_and_print("PUT", "/users/me/profile", body);
}

void cmd_set_project_github_token(const Args& args) {
  // "-" reads the token from standard input, keeping it out of the process list.
  std::string token = args.str("token").value_or("");
  if (token == "-") token = strip(std::string(std::istreambuf_iterator<char>(std::cin), {}));
  call_and_print("PUT", project_keys_path(args), Json{{"github", token}});
}

void cmd_get_project_github_token(const Args& args) { call_and_print("GET", project_keys_path(args)); }
void cmd_delete_project_github_token(const Args& args) { call_and_print("DELETE", project_keys_path(args) + "/github"); }
void cmd_resolve_project_github_token(const Args& args) {
  call_and_print("GET", project_keys_path(args) + "/github/resolve");
}

constexpr OptSpec PROFILE_OPTS[] = {
    {.name = "--name", .help = "display name", .field = "name"},
    {.name = "--username", .help = "user name (unique)", .field = "username"},
};
constexpr OptSpec PROJECT_OPT[] = {{"--project", Opt::text, true, {}, "project name"}};
constexpr OptSpec SET_TOKEN_OPTS[] = {
    {"--project", Opt::text, true, {}, "project name"},
    {"--token", Opt::text, true, {}, "GitHub token for this project ('-' reads it from standard input)"},
};

constexpr CommandSpec COMMANDS[] = {
    {"update-profile", "platform", cmd_update_profile, PROFILE_OPTS, {}, "change your display name or user name"},
    {"set-project-github-token", "platform", cmd_set_project_github_token, SET_TOKEN_OPTS, {},
     "store a GitHub token for one project"},
    {"get-project-github-token", "platform", cmd_get_project_github_token, PROJECT_OPT, {},
     "show the project's stored keys (masked)"},
    {"delete-project-github-token", "platform", cmd_delete_project_github_token, PROJECT_OPT, {},
     "remove the project's GitHub token"},
    {"resolve-project-github-token", "platform", cmd_resolve_project_github_token, PROJECT_OPT, {},
     "show which GitHub token a project uses (project, global or none)"},
};

}  // namespace

std::span<const cli::CommandSpec> platform_commands() { return COMMANDS; }

}  // namespace kav::platform
