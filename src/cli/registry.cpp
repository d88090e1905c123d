// Every command group of `kav`, in the order the help lists them.
#include <array>

#include "cli/command.hpp"
#include "cli/context_commands.hpp"
#include "storage/cli/storage_commands.hpp"

namespace kav::cli {

std::span<const std::span<const CommandSpec>> command_groups() {
  static const std::array<std::span<const CommandSpec>, 2> groups{
      storage_commands(),
      context_commands(),
  };
  return groups;
}

}  // namespace kav::cli
