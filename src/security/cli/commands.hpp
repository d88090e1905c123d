#pragma once
#include <span>

#include "cli/command.hpp"

namespace kav::security {
// The security tickets, scans and findings commands.
std::span<const cli::CommandSpec> security_commands();
}  // namespace kav::security
