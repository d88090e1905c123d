/*
 * Declares the accessor that hands out Core's command-line commands as a span.
 */
#pragma once
#include <span>

#include "cli/command.hpp"

namespace kav::core {
std::span<const cli::CommandSpec> core_commands();
}
