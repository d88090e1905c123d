#pragma once
#include <span>

#include "cli/command.hpp"

namespace kav::execution {
// Skills run locally, and the raw output of a live session.
std::span<const cli::CommandSpec> execution_commands();
}  // namespace kav::execution
