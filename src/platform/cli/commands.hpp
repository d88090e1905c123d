#pragma once
#include <span>

#include "cli/command.hpp"

namespace kav::platform {
std::span<const cli::CommandSpec> platform_commands();
}
