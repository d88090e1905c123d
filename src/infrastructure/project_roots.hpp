#pragma once
// Which registered projects a folder on this machine belongs to: the
// static readers read only inside a registered project's folder or one of
// its git worktrees, never any folder a caller names.
#include <filesystem>
#include <string>
#include <vector>

namespace kav::infrastructure {

struct RegisteredProject {
  std::string name;
  std::filesystem::path path;  // absolute, as this machine sees it
};

// The projects whose folder holds `folder` (links resolved) or that it is a
// worktree of, in the order given.
std::vector<std::string> projects_owning(const std::filesystem::path& folder,
                                         const std::vector<RegisteredProject>& projects);

}  // namespace kav::infrastructure
