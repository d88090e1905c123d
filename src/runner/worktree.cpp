#include "runner/worktree.hpp"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "runner/git.hpp"

namespace kav {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogger = "kav.runner";
constexpr std::string_view kDirPrefix = "claude-wt-";

std::string random_hex(int digits) {
  std::random_device rd;
  std::string out;
  while (static_cast<int>(out.size()) < digits) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", rd());
    out += buf;
  }
  return out.substr(0, static_cast<size_t>(digits));
}

// Another git process holding the index, as git words it ("Unable to write
// index" is how some versions report a lock taken while they merge).
bool is_lock_contention(const std::string& err) {
  for (const char* marker : {"index.lock", "Unable to create", "Unable to write index"})
    if (err.find(marker) != std::string::npos) return true;
  return false;
}

bool merge_in_progress(const std::string& dir) {
  return run_git({.args = {"rev-parse", "-q", "--verify", "MERGE_HEAD"}, .cwd = dir}).ok();
}

// The index lock another git process holds in `dir`, if any.
std::optional<std::string> held_index_lock(const std::string& dir) {
  const auto r = run_git({.args = {"rev-parse", "--git-path", "index.lock"}, .cwd = dir});
  if (!r.ok()) return std::nullopt;
  const fs::path lock = fs::path(dir) / strip(r.out);  // relative to dir unless absolute
  std::error_code ec;
  if (!fs::exists(lock, ec)) return std::nullopt;
  return lock.lexically_normal().string();
}

// Runs the merge under the folder's lock. A merge that stopped half-way is
// undone, so the source tree is not left conflicted for the user and for the
// next session's merge; the branch keeps the work for manual resolution.
std::optional<std::string> merge_branch(const std::string& branch, const std::string& source_dir) {
  std::lock_guard lock(merge_lock_for(source_dir));
  std::string err;
  // Some git versions, finding the index locked, record a merge they cannot
  // finish (and cannot abort while the lock is there): do not start one.
  if (auto held = held_index_lock(source_dir)) {
    err = "fatal: Unable to create '" + *held + "': File exists.";
  } else {
    const bool merging_before = merge_in_progress(source_dir);
    const auto r = run_git({.args = {"merge", "--no-ff", branch, "-m", "Merge " + branch + " from worktree session"},
                            .cwd = source_dir,
                            .identity = resolve_commit_identity()});
    if (r.ok()) return std::nullopt;
    err = git_failure_text(r);
    if (!merging_before && merge_in_progress(source_dir)) run_git({.args = {"merge", "--abort"}, .cwd = source_dir});
  }
  log_warning(kLogger, "[worktree cleanup] merge failed: " + err);
  if (is_lock_contention(err)) return "Git lock contention on branch " + branch + " (not a content conflict): " + err;
  return "Merge conflict on branch " + branch + ": " + err;
}

}  // namespace

std::mutex& merge_lock_for(const std::string& source_dir) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::error_code ec;
  auto key = fs::weakly_canonical(fs::absolute(source_dir, ec), ec).string();  // one lock per folder however spelled
  if (ec) key = source_dir;
  std::lock_guard lock(guard);
  auto& m = locks[key];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

std::optional<SessionWorktree> create_session_worktree(const std::string& source_dir, const std::string& session_id) {
  try {
    // The id becomes part of a folder name and of a branch name.
    if (!is_safe_path_component(session_id)) {
      log_warning(kLogger, "[worktree create error] invalid session id '" + session_id + "'");
      return std::nullopt;
    }
    const size_t len = cp_length(session_id);
    SessionWorktree wt;
    wt.branch = "worktree-run-" + cp_slice(session_id, len > 12 ? len - 12 : 0) + "-" + random_hex(6);
    // mkdtemp makes the folder ours (0700) and unique; git fills the empty
    // folder, so no one can slip something in between.
    std::string tmpl =
        (fs::temp_directory_path() / (std::string(kDirPrefix) + cp_slice(session_id, 0, 8) + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) {
      log_warning(kLogger, "[worktree create error] cannot create a temporary folder for the worktree");
      return std::nullopt;
    }
    wt.path = tmpl;
    const auto r = run_git({.args = {"worktree", "add", wt.path, "-b", wt.branch}, .cwd = source_dir});
    if (!r.ok()) {
      log_warning(kLogger, "[worktree create error] " + git_failure_text(r));
      std::error_code ec;
      fs::remove(wt.path, ec);
      return std::nullopt;
    }
    return wt;
  } catch (const std::exception& e) {
    log_warning(kLogger, std::string("[worktree create error] ") + e.what());
    return std::nullopt;
  }
}

std::optional<std::string> cleanup_session_worktree(const std::string& worktree_path, const std::string& branch,
                                                    const std::string& source_dir, bool merge) {
  try {
    if (branch.empty() || branch.front() == '-') {
      log_warning(kLogger, "[worktree cleanup error] invalid branch name '" + branch + "'");
      return std::nullopt;
    }
    if (merge)
      if (auto err = merge_branch(branch, source_dir)) return err;

    const auto removed = run_git({.args = {"worktree", "remove", "--force", worktree_path}, .cwd = source_dir});
    if (!removed.ok()) {
      log_warning(kLogger, "[worktree cleanup] worktree remove failed: " + git_failure_text(removed));
      // Only ever a folder this module created, whatever path was handed in.
      if (fs::path(worktree_path).filename().string().starts_with(kDirPrefix)) {
        std::error_code ec;
        fs::remove_all(worktree_path, ec);
      }
      // Forget the vanished worktree, or its branch would count as checked out.
      run_git({.args = {"worktree", "prune"}, .cwd = source_dir});
    }
    run_git({.args = {"branch", merge ? "-d" : "-D", branch}, .cwd = source_dir});
    return std::nullopt;
  } catch (const std::exception& e) {
    log_warning(kLogger, std::string("[worktree cleanup error] ") + e.what());
    return std::nullopt;
  }
}

}  // namespace kav
