/*
 * Turns a tool's argument vector into a command and its options, starting from the caller's
 * defaults, and prints a finished run.
 */
#include "common/tool_args.hpp"

#include <cstdio>

namespace kav {

int print_tool_run(const ToolRun& run) {
  for (const auto& l : run.out) std::printf("%s\n", l.c_str());
  // Flushed first, so output precedes errors when both streams share a terminal.
  std::fflush(stdout);
  for (const auto& l : run.err) std::fprintf(stderr, "%s\n", l.c_str());
  return run.exit_code;
}

std::expected<ToolArgs, std::string> parse_tool_args(int argc, char** argv, std::map<std::string, std::string> values,
                                                     const std::set<std::string>& flags) {
  if (argc < 2) return std::unexpected("missing command");
  ToolArgs out{.command = argv[1], .values = std::move(values), .flags = {}};
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    const auto eq = a.find('=');
    const std::string name = a.substr(0, eq);
    // The whole argument must match, so --flag=x is no flag.
    if (flags.contains(a)) {
      out.flags.insert(a);
    } else if (!out.values.contains(name)) {
      return std::unexpected("unknown option: " + a);
    } else if (eq != std::string::npos) {
      out.values[name] = a.substr(eq + 1);
    } else if (i + 1 < argc) {
      // The next argument is taken whatever it looks like: `--a --b` gives --a the value --b.
      out.values[name] = argv[++i];
    } else {
      return std::unexpected(name + " needs a value");
    }
  }
  return out;
}

}  // namespace kav
