#pragma once
// The command line of the one-shot operator tools (kav-*-maint, kav-*-db):
//   <tool> <command> [--name VALUE | --name=VALUE | --flag] ...
#include <expected>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kav {

// What a tool's command did: the lines it prints (out on standard output, err
// on standard error) and its exit status.
struct ToolRun {
  std::vector<std::string> out, err;
  int exit_code = 0;
  void fail(std::string line) {
    err.push_back(std::move(line));
    exit_code = 1;
  }
};

// Prints the run's lines, out then err, and answers its exit status.
int print_tool_run(const ToolRun& run);

struct ToolArgs {
  std::string command;
  std::map<std::string, std::string> values;  // every value option, its default when not given
  std::set<std::string> flags;                // the flags given

  const std::string& value(const std::string& name) const { return values.at(name); }
  bool flag(const std::string& name) const { return flags.contains(name); }
};

// `values` names the value options with their defaults, `flags` the bare
// ones. The error is "missing command", "unknown option: X" or "X needs a value".
std::expected<ToolArgs, std::string> parse_tool_args(int argc, char** argv, std::map<std::string, std::string> values,
                                                     const std::set<std::string>& flags = {});

}  // namespace kav
