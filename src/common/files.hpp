#pragma once
// File helpers: whole-file reads, atomic owner-only writes, safe path names.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kav {

namespace fs = std::filesystem;

std::optional<std::string> read_file(const fs::path& path);
// The same, with what went wrong in `error` ("No such file or directory: 'x'").
std::optional<std::string> read_file(const fs::path& path, std::string& error);

// Writes through a temporary file in the same folder and renames it over the
// target, so readers see the old or the new content, never a half-written file.
// `mode` applies to the new file from its creation (0600 for secrets).
// Returns an error text on failure.
std::optional<std::string> write_file_atomic(const fs::path& path, std::string_view content, unsigned mode = 0644);

// Creates a folder and its parents; the last component gets `mode`.
std::optional<std::string> make_dirs(const fs::path& path, unsigned mode = 0755);

// A name that may become one path component: non-empty, no '/', '\', NUL,
// and not "." or "..".
bool is_safe_path_component(std::string_view name);

// A relative path that cannot leave the folder it is relative to: not
// absolute, no drive letter, no ".." component, no NUL ("" is the folder itself).
bool is_relative_inside(std::string_view path);
// True when `candidate`, after resolving symlinks, lies inside `root`.
bool is_within(const fs::path& root, const fs::path& candidate);

// True when `folder` is a git worktree of the repository at `project`: its
// `.git` file points into <project>/.git/worktrees/<name>, and that entry
// points back at it. Read from the files alone, without running git.
bool is_worktree_of(const fs::path& folder, const fs::path& project);
// The folder that holds the running executable.
fs::path executable_dir();

}  // namespace kav
