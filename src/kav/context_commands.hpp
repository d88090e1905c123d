/*
 * Declares the accessor through which the registry collects the context command group.
 */
#pragma once
#include <span>

#include "cli/command.hpp"

namespace kav::cli {
std::span<const CommandSpec> context_commands();
}
