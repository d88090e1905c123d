// Every command group of `kav`, in the order the help lists them.
#include <array>

#include "cli/command.hpp"
#include "core/cli/commands.hpp"
#include "execution/cli/commands.hpp"
#include "gamification/cli/commands.hpp"
#include "infrastructure/cli/commands.hpp"
#include "kav/context_commands.hpp"
#include "kav/credential_commands.hpp"
#include "kav/registry.hpp"
#include "learning_center/cli/commands.hpp"
#include "planning/cli/commands.hpp"
#include "security/cli/commands.hpp"
#include "platform/cli/commands.hpp"
#include "skills/cli/commands.hpp"
#include "storage/cli/storage_commands.hpp"

namespace kav::cli {

CommandGroups command_groups() {
  // Built once, on the first call. The size must follow the list: a surplus row fails to compile,
  // while a missing one would leave an empty span at the end.
  static const std::array<std::span<const CommandSpec>, 13> groups{
      core::core_commands(),
      infrastructure::infrastructure_commands(),
      planning::work_item_commands(),
      execution::execution_commands(),
      skills::skills_commands(),
      skills::skill_refinement_commands(),
      gamification::gamification_commands(),
      security::security_commands(),
      storage_commands(),
      learning_center::learning_center_commands(),
      platform::platform_commands(),
      credential_commands(),
      context_commands(),
  };
  return groups;
}

// Searches in help order, so the first of two equal names wins. The result points into the group's
// own table, not into the loop's span copy, and is null for an unknown name.
const CommandSpec* find_command(std::string_view name) {
  for (auto group : command_groups())
    for (const auto& c : group)
      if (c.name == name) return &c;
  return nullptr;
}

size_t command_count() {
  // Adds up the group sizes; a name listed in two groups would count twice.
  size_t n = 0;
  for (auto group : command_groups()) n += group.size();
  return n;
}

}  // namespace kav::cli
