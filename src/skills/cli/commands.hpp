#pragma once
// The skills commands of kav: versions, enhancements, skill maps,
// permissions, drift, reconciliation and the skills graph (Skills service),
// and the skill refinement queue and history (Execution service).
#include <span>

#include "cli/command.hpp"

namespace kav::skills {
std::span<const cli::CommandSpec> skills_commands();
std::span<const cli::CommandSpec> skill_refinement_commands();
}  // namespace kav::skills
