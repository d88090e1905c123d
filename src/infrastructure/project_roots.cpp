/*
 * Collects the registered projects that own a folder; nested projects can yield several names.
 */
#include "infrastructure/project_roots.hpp"

#include "common/files.hpp"

namespace kav::infrastructure {
namespace fs = std::filesystem;

std::vector<std::string> projects_owning(const fs::path& folder, const std::vector<RegisteredProject>& projects) {
  std::vector<std::string> owners;
  for (const auto& p : projects) {
    // A relative path would depend on the process's working directory.
    if (p.path.empty() || !p.path.is_absolute()) continue;
    if (is_within(p.path, folder) || is_worktree_of(folder, p.path)) owners.push_back(p.name);
  }
  return owners;
}

}  // namespace kav::infrastructure
