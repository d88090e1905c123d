#pragma once
// The whole command table of `kav`: every domain's command group.
#include <span>
#include <string_view>

#include "cli/command.hpp"

namespace kav::cli {

// Every command group, in help order.
CommandGroups command_groups();
const CommandSpec* find_command(std::string_view name);
size_t command_count();

}  // namespace kav::cli
