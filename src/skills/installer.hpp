#pragma once
// Installing a project's selected skills into <project>/.claude/skills/, and
// the two guards that keep the installer off a user's own work: a skill
// folder with uncommitted changes is left alone, and nothing is committed on
// a branch other than `main`.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kav::skills {

namespace fs = std::filesystem;

// One selected skill of a project's map.
struct Selected {
  std::string bucket;
  std::string skill;
  std::string source = "system";  // "project": the project's own skill, never replaced
};

struct InstallResult {
  std::vector<std::string> actions;     // the action texts, in order
  std::vector<std::string> written;     // ".claude/skills/<name>" of every copy and removal
  std::vector<std::string> copied;      // skill ids copied
  std::vector<std::pair<std::string, std::string>> failed;  // skill id, why (not found, copy error)
  std::optional<std::string> error;     // the install could not start (nothing written)
};

// Copies each selected library skill into <project>/.claude/skills/<id> and,
// when anything is selected, removes the installed entries that are not.
// Names in `guarded` are neither replaced nor removed. A `.claude` or
// `.claude/skills` that is a symbolic link is refused (never followed).
InstallResult sync_project(const fs::path& library, const std::string& project_path,
                           const std::vector<Selected>& selected, const std::set<std::string>& guarded = {});

// ---- guards (only in a git working tree; elsewhere they never fire) ----

// The names under .claude/skills with uncommitted changes (untracked files
// count). When git cannot tell, every one of `names` counts as changed.
std::set<std::string> uncommitted_skills(const fs::path& tree, const std::vector<std::string>& names);
// The current branch when it is known and is neither `main` nor a detached HEAD.
std::optional<std::string> off_main_branch(const fs::path& tree);
// The current branch, or "" when unknown.
std::string current_branch(const fs::path& tree);

inline constexpr std::string_view DEFAULT_BRANCH = "main";

std::string conflict_message(const std::string& skill_id);
std::string branch_message(const std::string& branch);

}  // namespace kav::skills
