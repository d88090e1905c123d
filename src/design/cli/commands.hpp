#pragma once
#include <span>

#include "cli/command.hpp"

namespace kav::design {
// The colour scheme and flow diagram commands.
std::span<const cli::CommandSpec> design_commands();
}  // namespace kav::design
