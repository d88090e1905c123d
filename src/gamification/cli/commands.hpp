#pragma once
#include <span>

#include "cli/command.hpp"

namespace kav::gamification {
// log-badge-event, list-badges, get-badge-stats, get-badge-category-summary, get-latest-badge-awards.
std::span<const cli::CommandSpec> gamification_commands();
}  // namespace kav::gamification
