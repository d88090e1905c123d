#include "infrastructure/project_roots.hpp"

#include "common/files.hpp"
#include "common/text.hpp"

namespace kav::infrastructure {
namespace fs = std::filesystem;
namespace {

// The path a small pointer file names ("gitdir: X" or a bare path), relative
// to the folder that holds it.
std::optional<fs::path> pointer_file(const fs::path& file, std::string_view prefix) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(file, ec)) || fs::file_size(file, ec) > 4096) return std::nullopt;
  auto text = read_file(file);
  if (!text) return std::nullopt;
  std::string line = strip(*text);
  if (!line.starts_with(prefix)) return std::nullopt;
  fs::path target = strip(std::string_view(line).substr(prefix.size()));
  if (target.empty()) return std::nullopt;
  if (target.is_relative()) target = file.parent_path() / target;
  return fs::weakly_canonical(target, ec);
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

}  // namespace

bool is_worktree_of(const fs::path& folder, const fs::path& project) {
  const auto entry = pointer_file(folder / ".git", "gitdir:");
  if (!entry) return false;
  const fs::path worktrees = project / ".git" / "worktrees";
  if (!is_within(worktrees, *entry) || same_file(worktrees, *entry)) return false;
  const auto back = pointer_file(*entry / "gitdir", "");
  return back && same_file(*back, folder / ".git");
}

std::vector<std::string> projects_owning(const fs::path& folder, const std::vector<RegisteredProject>& projects) {
  std::vector<std::string> owners;
  for (const auto& p : projects) {
    if (p.path.empty() || !p.path.is_absolute()) continue;
    if (is_within(p.path, folder) || is_worktree_of(folder, p.path)) owners.push_back(p.name);
  }
  return owners;
}

}  // namespace kav::infrastructure
