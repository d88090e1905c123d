#pragma once
#include <span>

#include "cli/command.hpp"

namespace kav::cli {
// backup, list-backups, restore, export-data, restore-data
std::span<const CommandSpec> storage_commands();
}  // namespace kav::cli
