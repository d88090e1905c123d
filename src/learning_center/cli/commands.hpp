/*
 * Declares the accessor that hands the document search command to the registry.
 */
#pragma once
#include <span>

#include "cli/command.hpp"

namespace kav::learning_center {
std::span<const cli::CommandSpec> learning_center_commands();
}
