#pragma once
// How the `claude` tool is found and started.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kav::runner {

// The longest prompt passed as an argument, in characters.
inline constexpr size_t MAX_ARGUMENT_PROMPT = 4000;

// The tool's executable: `claude` on the search path, else
// ~/.npm-global/bin/claude, else /usr/local/bin/claude, else the bare name.
std::string resolve_claude_executable();

// A prompt goes through standard input when it is long, spans lines, or
// starts with '-' (where, as an argument, the tool would read it as a flag).
bool prompt_through_stdin(std::string_view prompt);

struct ClaudeInvocation {
  std::vector<std::string> argv;
  std::optional<std::string> stdin_text;  // nullopt: the null device
};

// claude -p --output-format json --dangerously-skip-permissions [--model M] [prompt]
ClaudeInvocation claude_invocation(std::string_view prompt, const std::optional<std::string>& model);

}  // namespace kav::runner
