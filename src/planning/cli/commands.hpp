#pragma once
#include <span>

#include "cli/command.hpp"

namespace kav::planning {
// Epics, stories, intake, comments, summaries and description import.
std::span<const cli::CommandSpec> work_item_commands();
}  // namespace kav::planning
