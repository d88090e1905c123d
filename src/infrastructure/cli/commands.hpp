/*
 * Gives the command line its table of infrastructure commands.
 */
#pragma once
#include <span>

#include "cli/command.hpp"

namespace kav::infrastructure {
std::span<const cli::CommandSpec> infrastructure_commands();
}
