/*
 * Runs git as a child process to clone or fast-forward a cached checkout, commit chosen paths or a
 * whole tree, and push. Callers describe a command in a GitCall, run_git turns it into a process
 * with a controlled environment, and git_failure_text turns a failed result into error text. The
 * network flag chooses between credentials with a time-out and an environment without GH_TOKEN. A
 * URL must pass is_allowed_clone_url before it is cloned. Nothing is cached between calls:
 * settings are read from the process environment each time.
 */
#include "runner/git.hpp"

#include <cstdlib>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"

namespace kav {
namespace {

constexpr std::string_view kLogger = "kav.runner";

// Answers git's "get" with the token from git's own environment. It is our
// fixed text: the token is expanded inside the helper's shell, so it never
// appears in an argument list, and printf keeps it byte for byte.
constexpr const char* kTokenHelper =
    "!f() { test \"$1\" = get || return 0; echo username=x-access-token; "
    "printf 'password=%s\\n' \"$GH_TOKEN\"; }; f";

// A variable that is set but empty counts as unset, so the fallback applies to both.
std::string env_or(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(fallback);
}

std::optional<std::string> gh_token() {
  const char* t = std::getenv("GH_TOKEN");
  if (!t || !*t) return std::nullopt;
  return std::string(t);
}

bool is_host_name(std::string_view host) {
  // A leading '-' is refused because a host handed on to ssh could be read there as an option.
  if (host.empty() || host.front() == '-') return false;
  if (host.front() == '[') return host.size() > 2 && host.back() == ']';  // IPv6 literal
  for (char c : host)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return false;
  return true;
}

// Accepts "" and ":22", but not a lone ":" or ":22x".
bool has_port_or_nothing(std::string_view rest) {
  if (rest.empty()) return true;
  if (rest.front() != ':' || rest.size() == 1) return false;
  return rest.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
}

// host[:port], optionally after user@ when `user_allowed`.
bool is_authority(std::string_view a, bool user_allowed) {
  // The last '@' splits user from host, so what follows it can hold no further '@'.
  if (const auto at = a.rfind('@'); at != std::string_view::npos) {
    if (!user_allowed) return false;
    const auto user = a.substr(0, at);
    if (user.empty() || user.find(':') != std::string_view::npos) return false;  // no password in a URL
    a = a.substr(at + 1);
  }
  // An IPv6 literal has colons of its own, so the closing bracket, not the first colon, marks
  // where the port may begin.
  if (!a.empty() && a.front() == '[') {
    const auto close = a.find(']');
    return close != std::string_view::npos && is_host_name(a.substr(0, close + 1)) &&
           has_port_or_nothing(a.substr(close + 1));
  }
  const auto colon = a.find(':');
  return is_host_name(a.substr(0, colon)) && (colon == std::string_view::npos || has_port_or_nothing(a.substr(colon)));
}

}  // namespace

bool is_git_repo(const std::filesystem::path& path) {
  // The error_code overload keeps an unreadable path from throwing. An empty path is refused
  // first, as it would otherwise test .git in the current folder.
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(path / ".git", ec);
}

std::string redact_token(std::string_view text, std::optional<std::string_view> token) {
  if (!token || token->empty()) return std::string(text);
  return replace_all(std::string(text), *token, "***");
}

std::string redact_gh_token(std::string_view text) {
  // The token stays in a named local because redact_token receives only a view into it.
  const auto t = gh_token();
  return redact_token(text, t ? std::optional<std::string_view>(*t) : std::nullopt);
}

bool is_allowed_clone_url(std::string_view url) {
  if (url.empty() || url.front() == '-' || url.find("::") != std::string_view::npos) return false;
  // The cast matters where char is signed: bytes of 0x80 and above would be negative there and
  // fall under the 0x20 limit along with blanks and control characters.
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  for (const std::string_view scheme : {"https://", "ssh://"}) {
    if (!url.starts_with(scheme)) continue;
    const auto rest = url.substr(scheme.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos || slash + 1 == rest.size()) return false;
    return is_authority(rest.substr(0, slash), scheme == "ssh://");
  }
  if (url.find("://") != std::string_view::npos) return false;  // http, git, file and the rest
  // scp-like ssh: [user@]host:path, with no '/' before the colon (else git reads a local path).
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon + 1 == url.size()) return false;
  const auto authority = url.substr(0, colon);
  return authority.find('/') == std::string_view::npos && authority.find('[') == std::string_view::npos &&
         is_authority(authority, true);
}

std::map<std::string, std::optional<std::string>> github_credential_env() {
  std::map<std::string, std::optional<std::string>> env;
  if (!gh_token()) return env;
  // Appended after any configuration already passed this way. The empty value
  // first drops every other helper for GitHub, so none of them is asked for
  // the account or told to store the token.
  long first = 0;
  // With GIT_CONFIG_COUNT=2, entries 0 and 1 are already taken, so ours become 2 and 3 and the
  // count becomes 4. A count that does not parse starts at 0. The order of our two entries
  // matters: the reset must come before our helper, or it would drop that one too.
  if (auto n = parse_digits(env_or("GIT_CONFIG_COUNT", "0")); n && *n >= 0) first = *n;
  const std::string key = "credential.https://github.com.helper";
  env["GIT_CONFIG_KEY_" + std::to_string(first)] = key;
  env["GIT_CONFIG_VALUE_" + std::to_string(first)] = "";
  env["GIT_CONFIG_KEY_" + std::to_string(first + 1)] = key;
  env["GIT_CONFIG_VALUE_" + std::to_string(first + 1)] = kTokenHelper;
  env["GIT_CONFIG_COUNT"] = std::to_string(first + 2);
  return env;
}

std::chrono::milliseconds git_network_timeout() {
  // Zero, negative or unparseable values fall through to the default, so the variable cannot
  // switch the limit off.
  if (const char* v = std::getenv("KAV_GIT_NETWORK_TIMEOUT"); v && *v)
    if (auto s = parse_int(strip(v)); s && *s > 0) return std::chrono::seconds(*s);
  return std::chrono::minutes(5);
}

ProcessResult run_git(const GitCall& call) {
  ProcessOptions o;
  o.argv = {"git"};
  o.argv.insert(o.argv.end(), call.args.begin(), call.args.end());
  o.cwd = call.cwd;
  o.env["GIT_TERMINAL_PROMPT"] = "0";  // fail instead of waiting for someone to type
  o.env["LC_ALL"] = "C";               // messages we recognise (lock contention) stay English
  o.env["LANGUAGE"] = std::nullopt;
  // A network command gets the helper entries, which are empty without GH_TOKEN, and the time-out.
  // A local command gets neither; a caller that forgets the flag on a fetch or push therefore runs
  // it without our credentials.
  if (call.network) {
    o.env.merge(github_credential_env());
    o.timeout = git_network_timeout();
  } else {
    o.env["GH_TOKEN"] = std::nullopt;  // hooks of a local commit have no use for it
  }
  if (call.identity) {
    o.env["GIT_AUTHOR_NAME"] = call.identity->author_name;
    o.env["GIT_AUTHOR_EMAIL"] = call.identity->author_email;
    o.env["GIT_COMMITTER_NAME"] = call.identity->committer_name;
    o.env["GIT_COMMITTER_EMAIL"] = call.identity->committer_email;
  }
  return run_process(o);
}

// Takes the first text that is not empty, from the most specific cause to the least. Redaction
// comes last, so it covers whichever source was chosen.
std::string git_failure_text(const ProcessResult& r) {
  std::string text = r.spawn_error;
  if (text.empty() && r.timed_out) text = "timed out";
  if (text.empty()) text = strip(r.err);
  if (text.empty()) text = strip(r.out);
  if (text.empty()) text = "exit status " + std::to_string(r.exit_code);
  return redact_gh_token(text);
}

void trust_git_dir(const std::string& path) {
  if (path.empty() || path == "*" || path.ends_with("/*")) return;  // exactly one folder, never a pattern
  // The exit status is not checked: git reports a missing key as a failure with no output, which
  // simply leads to the add below. Comparing whole lines keeps /a/b from matching an entry for
  // /a/bc, and repeated calls from piling up duplicates.
  const auto listed = run_git({.args = {"config", "--global", "--get-all", "safe.directory"}});
  for (const auto& line : split(listed.out, '\n'))
    if (line == path) return;
  run_git({.args = {"config", "--global", "--add", "safe.directory", path}});
}

std::filesystem::path project_clone_dir(const std::string& project_name) {
  return std::filesystem::path(env_or("PROJECT_CLONE_DIR", "/tmp/projects")) / project_name / "repo";
}

std::expected<std::string, std::string> clone_or_pull_project(const std::string& project_name,
                                                              const std::string& github_url) {
  // The name becomes a folder below the clone root, so it is checked before any path is built from
  // it.
  if (!is_safe_path_component(project_name)) return std::unexpected("invalid project name '" + project_name + "'");
  const std::filesystem::path dest = project_clone_dir(project_name);
  if (is_git_repo(dest)) {
    // An existing checkout pulls from the remote in its own configuration; github_url is used only
    // for a first clone. A failed pull is logged and the folder still returned, so callers must
    // expect that it may be behind.
    const auto r = run_git({.args = {"-C", dest.string(), "pull", "--ff-only"}, .network = true});
    if (!r.ok()) log_warning(kLogger, "[project clone] pull failed for '" + project_name + "': " + git_failure_text(r));
    return dest.string();
  }
  const std::string failed = "git clone failed for '" + project_name + "': ";
  if (!is_allowed_clone_url(github_url))
    return std::unexpected(failed + "unsupported repository URL (https or ssh, without credentials in it)");
  // Only the parent folder is created, since git makes the last one itself. Mode 0700 keeps other
  // accounts out of folders created here.
  if (auto err = make_dirs(dest.parent_path(), 0700)) return std::unexpected(failed + redact_gh_token(*err));
  const auto r = run_git({.args = {"clone", "--", github_url, dest.string()}, .network = true});
  if (!r.ok()) return std::unexpected(failed + git_failure_text(r));
  return dest.string();
}

CommitIdentity resolve_commit_identity(const std::optional<std::string>& name,
                                       const std::optional<std::string>& email) {
  // A given name or email is used for author and committer alike. Without one, each of the four
  // fields looks up its own variable, so the two identities can differ.
  auto pick = [](const std::optional<std::string>& given, const char* var, std::string_view fallback) {
    return given && !given->empty() ? *given : env_or(var, fallback);
  };
  return {pick(name, "GIT_AUTHOR_NAME", DEFAULT_GIT_NAME), pick(email, "GIT_AUTHOR_EMAIL", DEFAULT_GIT_EMAIL),
          pick(name, "GIT_COMMITTER_NAME", DEFAULT_GIT_NAME), pick(email, "GIT_COMMITTER_EMAIL", DEFAULT_GIT_EMAIL)};
}

std::expected<void, std::string> commit_only(const std::string& work_dir, const std::vector<std::string>& paths,
                                             const std::string& message, const std::optional<std::string>& author_name,
                                             const std::optional<std::string>& author_email) {
  // An empty list must stop here: without paths after the "--", git commit would take whatever is
  // already staged.
  if (paths.empty()) return {};
  // Puts "-C <work_dir>" in front and the paths behind "--", so a path starting with '-' is not
  // read as an option.
  auto with_paths = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", work_dir});
    args.push_back("--");
    args.insert(args.end(), paths.begin(), paths.end());
    return args;
  };
  // The add is needed for new files, because git commit rejects a path it does not know yet.
  if (auto r = run_git({.args = with_paths({"add"})}); !r.ok()) return std::unexpected(git_failure_text(r));
  const auto status = run_git({.args = with_paths({"status", "--porcelain"})});
  if (!status.ok()) return std::unexpected(git_failure_text(status));
  // Nothing to commit counts as success; git commit itself would exit with an error in that case.
  if (strip(status.out).empty()) return {};
  const auto r = run_git(
      {.args = with_paths({"commit", "-m", message}), .identity = resolve_commit_identity(author_name, author_email)});
  if (!r.ok()) return std::unexpected(git_failure_text(r));
  return {};
}

std::expected<void, std::string> commit_and_push(const std::string& work_dir, const std::string& message,
                                                 const std::optional<std::string>& author_name,
                                                 const std::optional<std::string>& author_email) {
  // "-A" stages new, changed and deleted files of the whole tree, which is why this belongs in a
  // disposable clone and commit_only in a user's own.
  if (auto r = run_git({.args = {"-C", work_dir, "add", "-A"}}); !r.ok()) return std::unexpected(git_failure_text(r));
  const auto status = run_git({.args = {"-C", work_dir, "status", "--porcelain"}});
  if (!status.ok()) return std::unexpected(git_failure_text(status));
  // A clean tree returns success before both the commit and the push.
  if (strip(status.out).empty()) return {};
  const auto commit = run_git({.args = {"-C", work_dir, "commit", "-m", message},
                               .identity = resolve_commit_identity(author_name, author_email)});
  if (!commit.ok()) return std::unexpected(git_failure_text(commit));
  const auto push = run_git({.args = {"-C", work_dir, "push"}, .network = true});
  if (!push.ok()) return std::unexpected(git_failure_text(push));
  return {};
}

}  // namespace kav
