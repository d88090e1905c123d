/*
 * Brings a project's .claude/skills folder into line with a selection. sync_project first removes
 * entries that are not selected, then replaces each selected library skill through install_copy,
 * and gathers action texts, failures and written paths in one InstallResult; a failure on one
 * skill does not stop the others. The git functions are separate: uncommitted_skills yields names
 * that fit the guarded parameter, and off_main_branch reports a branch that should hold back a
 * commit. sync_project calls neither, so its guard covers just the names its caller passes in.
 */
#include "skills/installer.hpp"

#include <algorithm>
#include <map>

#include "common/crypto.hpp"
#include "common/text.hpp"
#include "runner/git.hpp"
#include "skills/library.hpp"

namespace kav::skills {
namespace {

constexpr std::string_view SKILLS_REL = ".claude/skills/";

// Why a folder we are about to write into may not be used, or nullopt.
std::optional<std::string> unusable_folder(const fs::path& p) {
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link to a folder is reported as a link. A
  // missing entry passes, because sync_project creates the folders afterwards.
  const auto st = fs::symlink_status(p, ec);
  if (ec || !fs::exists(st)) return std::nullopt;
  if (fs::is_symlink(st)) return p.string() + " is a symbolic link; refusing to write through it";
  if (!fs::is_directory(st)) return p.string() + " is not a folder";
  return std::nullopt;
}

// Unlinks a link, deletes a file, deletes a folder with its contents.
std::optional<std::string> remove_entry(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  if (ec || !fs::exists(st)) return std::nullopt;
  // A link to a folder is not a directory here, so it goes to fs::remove, which drops the link and
  // leaves its target alone.
  if (fs::is_directory(st))
    fs::remove_all(p, ec);
  else
    fs::remove(p, ec);
  if (ec) return ec.message();
  if (fs::exists(fs::symlink_status(p, ec))) return "still exists after removal";
  return std::nullopt;
}

// Copies the skill's files into a fresh folder beside the target, then swaps
// it in: a failed copy leaves the installed one as it was.
std::optional<std::string> install_copy(const fs::path& source, const fs::path& library, const fs::path& target) {
  // Staging shares the target's parent so that the final rename stays within one folder, and the
  // random suffix keeps runs apart. A staging folder left by an interrupted run is an unselected
  // entry, which a later sync with a selection removes.
  const fs::path staging = target.parent_path() / (".kav-install-" + target.filename().string() + "-" + random_hex(4));
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return ec.message();
  for (const auto& f : skill_files(source, library)) {
    const fs::path to = staging / f.relative;
    fs::create_directories(to.parent_path(), ec);
    // Copies from the resolved path, so a linked file arrives as an ordinary file.
    if (!ec) fs::copy_file(f.real, to, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      // A separate code for the cleanup keeps the copy error in ec for the message.
      std::error_code ignored;
      fs::remove_all(staging, ignored);
      return f.relative + ": " + ec.message();
    }
  }
  // The old entry goes only after the whole copy has succeeded, and must go before the rename,
  // which cannot replace a folder that still has contents.
  if (auto err = remove_entry(target)) {
    fs::remove_all(staging, ec);
    return *err;
  }
  fs::rename(staging, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return ec.message();
  }
  return std::nullopt;
}

}  // namespace

std::string conflict_message(const std::string& skill_id) {
  return ".claude/skills/" + skill_id + " has uncommitted local changes -- skipped this run";
}

std::string branch_message(const std::string& branch) {
  return "workspace is on branch '" + branch + "', not the default branch '" + std::string(DEFAULT_BRANCH) +
         "' -- commit skipped this run";
}

InstallResult sync_project(const fs::path& library, const std::string& project_path,
                           const std::vector<Selected>& selected, const std::set<std::string>& guarded) {
  InstallResult r;
  if (project_path.empty()) {
    r.actions.emplace_back("\xE2\x9C\x97 Error: project path not configured");
    return r;
  }
  std::error_code ec;
  // A path that is not an existing folder gives an empty result, with neither an action nor an
  // error.
  if (!fs::is_directory(project_path, ec)) return r;
  const fs::path root = fs::canonical(project_path, ec);
  if (ec) return r;
  const fs::path claude = root / ".claude", skills_dir = claude / "skills";
  for (const auto& p : {claude, skills_dir})
    if (auto why = unusable_folder(p)) {
      r.error = *why;
      return r;
    }
  fs::create_directories(skills_dir, ec);
  if (ec) {
    r.error = "cannot create " + skills_dir.string() + ": " + ec.message();
    return r;
  }

  std::map<std::string, const Selected*> by_id;  // sorted by id
  // emplace keeps the first of two selections with the same id. The pointers lead into selected,
  // which outlives the map.
  for (const auto& s : selected) by_id.emplace(s.skill, &s);
  auto wrote = [&](const std::string& name) { r.written.push_back(std::string(SKILLS_REL) + name); };

  if (!by_id.empty()) {
    // entry_names returns a finished list, so removing entries does not disturb the loop.
    for (const auto& name : entry_names(skills_dir)) {
      // Project-sourced skills are in by_id too, so their folders survive this pass although the
      // copy loop skips them.
      if (by_id.contains(name)) continue;
      if (guarded.contains(name)) {
        r.actions.push_back("\xE2\x8F\xB8 Deferred (guard): " + name);
        continue;
      }
      if (auto err = remove_entry(skills_dir / name)) {
        r.actions.push_back("\xE2\x9C\x97 Error removing " + name + ": " + *err);
      } else {
        r.actions.push_back("\xE2\x9C\x97 Removed: " + name);
        wrote(name);
      }
    }
  }

  const auto lib = library_skills(library);
  const fs::path library_root = fs::weakly_canonical(library, ec);
  for (const auto& [id, s] : by_id) {
    if (guarded.contains(id)) {
      r.actions.push_back("\xE2\x8F\xB8 Deferred (guard): " + id);
      continue;
    }
    if (s->source == "project") continue;  // the project's own skill stays as the project wrote it
    // The id is checked before it becomes part of a path. find_skill may answer from another
    // bucket when the selected one lacks the id.
    const auto source = is_plain_name(id) ? find_skill(lib, s->bucket, id) : std::nullopt;
    if (!source) {
      r.actions.push_back("\xE2\x9A\xA0 Skipped (skill not found): " + id);
      r.failed.emplace_back(id, "skill not found in the library");
      continue;
    }
    if (auto err = install_copy(*source, library_root, skills_dir / id)) {
      r.actions.push_back("\xE2\x9C\x97 Error copying " + id + ": " + *err);
      r.failed.emplace_back(id, *err);
      continue;
    }
    r.actions.push_back("\xE2\x9C\x93 Copied: " + id);
    r.copied.push_back(id);
    wrote(id);
  }
  // Reached when no skill was copied, removed, deferred or failed, as with an empty selection. A
  // selected library skill adds a line on every run, even if its files are unchanged.
  if (r.actions.empty()) r.actions.emplace_back("\xE2\x84\xB9 No changes \xE2\x80\x94 already up to date.");
  return r;
}

std::set<std::string> uncommitted_skills(const fs::path& tree, const std::vector<std::string>& names) {
  if (!is_git_repo(tree)) return {};
  const auto r = run_git({.args = {"-C", tree.string(), "status", "--porcelain", "-z", "--untracked-files=all", "--",
                                   std::string(SKILLS_REL)}});
  if (!r.ok()) return {names.begin(), names.end()};  // cannot tell: touch nothing
  std::set<std::string> dirty;
  const auto records = split(r.out, '\0');
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string& rec = records[i];
    // A record is two status characters, a space and a path, so under four characters there is no
    // path; this also drops the empty piece after the last NUL.
    if (rec.size() < 4) continue;
    const bool renamed = rec[0] == 'R' || rec[0] == 'C' || rec[1] == 'R' || rec[1] == 'C';
    std::vector<std::string_view> paths{std::string_view(rec).substr(3)};
    // With -z, the other path of a rename or copy is a record of its own without a status. Taking
    // it here keeps it from being parsed as one, and both skills count as changed.
    if (renamed && i + 1 < records.size()) paths.push_back(records[++i]);
    for (auto p : paths) {
      if (!p.starts_with(SKILLS_REL)) continue;
      p.remove_prefix(SKILLS_REL.size());
      // " M .claude/skills/lint/SKILL.md" has become "lint/SKILL.md", which gives lint. Without a
      // slash the entry lies directly in the skills folder and its whole name is used.
      const auto slash = p.find('/');
      dirty.emplace(p.substr(0, slash));
    }
  }
  return dirty;
}

std::string current_branch(const fs::path& tree) {
  if (!is_git_repo(tree)) return "";
  const auto r = run_git({.args = {"-C", tree.string(), "rev-parse", "--abbrev-ref", "HEAD"}});
  return r.ok() ? strip(r.out) : "";
}

std::optional<std::string> off_main_branch(const fs::path& tree) {
  const std::string branch = current_branch(tree);
  // Empty means no repository or a failed git call; git prints HEAD as the name when no branch is
  // checked out.
  if (branch.empty() || branch == DEFAULT_BRANCH || branch == "HEAD") return std::nullopt;
  return branch;
}

}  // namespace kav::skills
