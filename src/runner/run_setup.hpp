#pragma once
// What happens around starting the tool: where it works, the token it works
// with, the trust mark it needs, and the project's skills in its tree.
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.hpp"

namespace kav::runner {

// Core's row for a project (service key, 10 s), or null. Failures are logged
// in the runner's forms and give null.
Json core_project(const std::string& project_name);

struct WorkDir {
  std::string path;
  std::optional<std::string> warning;
};
// The folder a session of `project_name` works in: the self project's mounted
// checkout, the profile's workspace (the registered path, or a clone), else
// `cwd` (the registered path) with the workspace's refusal as warning.
WorkDir resolve_work_dir(const std::string& cwd, const std::string& project_name, const Json& project);

// Marks `path` trusted in ~/.claude.json (written owner-only through a
// temporary file of its own). Failures are logged and ignored.
void trust_work_dir(const std::string& path);

// Asks the Skills service to install the project's skills into `path`.
void sync_skills(const std::string& project_name, const std::string& path);

struct RunToken {
  std::string token;
  int64_t id = 0;
};
// A token for the triggering user, named "run:<session id>", living six hours.
std::optional<RunToken> mint_run_token(int64_t user_id, const std::string& session_id);
void revoke_run_token(int64_t token_id);

// Environment variables that never reach the tool: they would let a run
// forge credentials. The service key goes too when the run has its own token.
bool withheld_from_tool(std::string_view name, bool has_run_token);

}  // namespace kav::runner
