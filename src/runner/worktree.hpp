#pragma once
// Session worktrees: a skill run works on its own branch in its own folder and
// merges back into the project's tree when it succeeds, so several runs of one
// project can work side by side.
#include <mutex>
#include <optional>
#include <string>

namespace kav {

struct SessionWorktree {
  std::string path;    // <temp>/claude-wt-<first 8 of the session id>-XXXXXX
  std::string branch;  // worktree-run-<last 12 of the session id>-<6 hex>
};

// Creates the worktree on a new branch from `source_dir`. Nothing (and a log
// line) when it cannot; the run then works in the source folder.
std::optional<SessionWorktree> create_session_worktree(const std::string& source_dir, const std::string& session_id);

// Merges the branch into the source folder (when `merge`), then removes the
// worktree and deletes the branch. Returns the error text of a failed merge,
// in which case worktree and branch are kept for manual resolution.
std::optional<std::string> cleanup_session_worktree(const std::string& worktree_path, const std::string& branch,
                                                    const std::string& source_dir, bool merge);

// The lock that serialises merges into one source folder in this process.
std::mutex& merge_lock_for(const std::string& source_dir);

}  // namespace kav
