#pragma once
// Git operations used by the agent runner and the skill installer. Every one
// runs the git tool through run_process (argv, never a shell) and reports
// failures as texts with the GitHub token replaced by "***".
//
// The token (GH_TOKEN) reaches git only through a credential helper that
// reads it from git's environment, and only for https://github.com: never in
// an argument, a URL or a clone's configuration.
#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.hpp"

namespace kav {

inline constexpr std::string_view DEFAULT_GIT_NAME = "KAV Bot";
inline constexpr std::string_view DEFAULT_GIT_EMAIL = "kav-bot@kavrin.invalid";

// True when <path>/.git exists: a folder, or the file a worktree has.
bool is_git_repo(const std::filesystem::path& path);

// The text with every occurrence of a non-empty token replaced by "***".
std::string redact_token(std::string_view text, std::optional<std::string_view> token);
// Redacts the GH_TOKEN of this process.
std::string redact_gh_token(std::string_view text);

// Adds exactly `path` to the global safe.directory list unless it is there.
// Wildcards are never added; failures are ignored.
void trust_git_dir(const std::string& path);

// The clone cache: <PROJECT_CLONE_DIR>/<project>/repo, cloned on first use
// and fast-forwarded after. A failed pull keeps the existing checkout.
// The project name must be one path component (is_safe_path_component).
std::filesystem::path project_clone_dir(const std::string& project_name);
std::expected<std::string, std::string> clone_or_pull_project(const std::string& project_name,
                                                              const std::string& github_url);

// https://host/... (no credentials in it), ssh://[user@]host/... or
// [user@]host:path. Anything else (local paths, file://, ext::) is refused.
bool is_allowed_clone_url(std::string_view url);

struct CommitIdentity {
  std::string author_name, author_email, committer_name, committer_email;
};
// Given value, else GIT_{AUTHOR,COMMITTER}_{NAME,EMAIL}, else the bot.
CommitIdentity resolve_commit_identity(const std::optional<std::string>& name = std::nullopt,
                                       const std::optional<std::string>& email = std::nullopt);

// Commits only `paths` in a user's own tree; never pushes. Other changes are
// neither staged nor committed.
std::expected<void, std::string> commit_only(const std::string& work_dir, const std::vector<std::string>& paths,
                                             const std::string& message,
                                             const std::optional<std::string>& author_name = std::nullopt,
                                             const std::optional<std::string>& author_email = std::nullopt);

// Commits everything in a disposable clone and pushes to the upstream.
std::expected<void, std::string> commit_and_push(const std::string& work_dir, const std::string& message,
                                                 const std::optional<std::string>& author_name = std::nullopt,
                                                 const std::optional<std::string>& author_email = std::nullopt);

// How long a git command that reaches the network may take before it is
// killed: KAV_GIT_NETWORK_TIMEOUT (seconds), else five minutes. A remote that
// stops answering never holds a run or a request for longer.
std::chrono::milliseconds git_network_timeout();

// How a git command is run.
struct GitCall {
  std::vector<std::string> args;  // after "git"
  std::optional<std::string> cwd;
  bool network = false;  // clone, pull, push: gets GH_TOKEN, the credential helper and the time-out
  std::optional<CommitIdentity> identity;
};
ProcessResult run_git(const GitCall& call);
// The failure of a git command as one text: its standard error, else its
// output, else the exit status; token redacted.
std::string git_failure_text(const ProcessResult& result);
// Environment entries that let git authenticate to GitHub with GH_TOKEN
// (empty when GH_TOKEN is not set).
std::map<std::string, std::optional<std::string>> github_credential_env();

}  // namespace kav
