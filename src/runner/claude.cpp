/*
 * Finds the command-line tool and lays out its argument list and standard input. claude_invocation
 * is the entry point: it resolves the executable, adds the fixed flags and an optional model, then
 * lets prompt_through_stdin choose which of the two channels carries the prompt.
 */
#include "runner/claude.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/text.hpp"
#include "runtime/paths.hpp"

namespace kav::runner {
namespace {

bool executable(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::string resolve_claude_executable() {
  // Empty PATH entries, as in "/bin::/usr/bin", are skipped, since they would turn into a path
  // relative to the current folder.
  if (const char* path = std::getenv("PATH"))
    for (const auto& dir : split(path, ':'))
      if (!dir.empty() && executable(std::filesystem::path(dir) / "claude"))
        return (std::filesystem::path(dir) / "claude").string();
  for (const auto& candidate : {home_dir() / ".npm-global/bin/claude", std::filesystem::path("/usr/local/bin/claude")})
    if (executable(candidate)) return candidate.string();
  return "claude";
}

bool prompt_through_stdin(std::string_view prompt) {
  // At the limit of 4000, a one-line prompt of 4000 characters stays an argument; one of 4001 does
  // not.
  return cp_length(prompt) > MAX_ARGUMENT_PROMPT || prompt.find('\n') != std::string_view::npos ||
         prompt.find('\r') != std::string_view::npos || prompt.starts_with("-");
}

ClaudeInvocation claude_invocation(std::string_view prompt, const std::optional<std::string>& model) {
  ClaudeInvocation out;
  out.argv = {resolve_claude_executable(), "-p", "--output-format", "json", "--dangerously-skip-permissions"};
  if (model && !model->empty()) {
    out.argv.push_back("--model");
    out.argv.push_back(*model);
  }
  if (prompt_through_stdin(prompt))
    out.stdin_text = std::string(prompt);
  else
    out.argv.emplace_back(prompt);
  return out;
}

}  // namespace kav::runner
