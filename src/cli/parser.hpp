#pragma once
#include <string>
#include <vector>

#include "cli/command.hpp"

namespace kav::cli {

struct ParseOutcome {
  enum Kind { ok, no_command, help_shown, usage_error } kind = ok;
  const CommandSpec* spec = nullptr;
  Args args;
  std::string message;  // help text (help_shown / no_command) or usage error text
};

// Parses argv[1..] against a command table. Never exits.
ParseOutcome parse_command_line(const std::vector<std::string>& argv, CommandGroups groups);

std::string full_help(CommandGroups groups);
std::string command_usage(const CommandSpec& spec);

}  // namespace kav::cli
