#pragma once
// The skill library and skill definition files. A skill is a folder holding
// a SKILL.md (optional front matter between two `---` lines, then Markdown)
// and any other files, kept under <library>/<bucket>/<skill id>/; bucket
// folders whose names begin with "_" are not part of the library.
//
// Every path read here is resolved and must stay inside its root (the
// library, or a project's tree): names holding "/", "\", ".." or NUL are
// refused, and a symbolic link that leads out of the root is never followed.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "runtime/error.hpp"

namespace kav::skills {

namespace fs = std::filesystem;

// <installation root>/skills.
fs::path library_dir();

// The names of a folder's entries in byte order (none when it cannot be read).
std::vector<std::string> entry_names(const fs::path& dir);

// A bucket or skill id that may name a folder: one plain path component.
bool is_plain_name(std::string_view name);
bool is_library_bucket(std::string_view name);  // plain and not starting with "_"

// The real folder of a library skill: both names plain, the bucket part of
// the library, and the folder and its SKILL.md resolving strictly inside the
// library. nullopt for anything else ("skill not found" to callers).
std::optional<fs::path> resolve_skill_dir(const fs::path& library, std::string_view bucket, std::string_view skill);

struct LibrarySkill {
  std::string bucket;
  std::string id;
  fs::path dir;  // resolved
};
// Every skill of the library: buckets sorted, skills sorted within each.
std::vector<LibrarySkill> library_skills(const fs::path& library);
// The library copy of a skill id: the one in `bucket`, else the first bucket
// (in name order) that has one.
std::optional<fs::path> find_skill(const std::vector<LibrarySkill>& library, std::string_view bucket,
                                   std::string_view id);

// ---- reading a definition ----
struct FrontMatter {
  bool opened = false;             // the text starts with a `---` line
  bool closed = false;             // and a second `---` line follows
  std::vector<std::string> lines;  // between the two
  std::string rest;                // after the closing line (the whole text without front matter)
};
FrontMatter split_front_matter(std::string_view text);

struct SkillInfo {
  std::string name;  // front matter name, else the folder's name
  std::string description;
  std::string intro;  // first paragraph after the first "# " heading
};
SkillInfo read_skill_info(std::string_view text, std::string_view folder_name);
// The tool permission list (`allowed-tools:`, legacy `allow:`).
std::vector<std::string> read_allowed_tools(std::string_view text);
// [{"title", "content"}] for every "## " heading.
Json read_sections(std::string_view text);
// {"name", "description", "intro", "allow", "sections"}.
Json definition(std::string_view text, std::string_view folder_name);

// The text with its permission list replaced; nullopt when nothing changes
// (no front matter and an empty list). 400 "malformed frontmatter" for a
// front matter that is never closed.
Result<std::optional<std::string>> with_allowed_tools(std::string_view text, const std::vector<std::string>& allow);

// The skill-meta block: an HTML comment opening with `skill-meta` that holds
// a YAML mapping with `type`, `calls` and `called-by`.
struct SkillMeta {
  bool parsed = false;  // a block was found and held a mapping
  Json type = nullptr;  // "orchestrator", "leaf" or null (unclassified)
  Json calls = Json::array();
  Json called_by = Json::array();
  Json raw_type = nullptr;  // the type as written, for validation
};
SkillMeta read_skill_meta(std::string_view text);
// What is wrong with a parsed block (empty when nothing is).
std::vector<std::string> validate_skill_meta(const SkillMeta& meta);

// ---- the catalogue ----
// [{"id", "name", "skills": [{"id", "name", "description", "intro", "source"}], "source"}]
Json catalogue(const fs::path& library);
// The same merged with a project's own skills under <project>/.claude/skills/<bucket>/<skill>.
Json catalogue_with_project(const fs::path& library, const fs::path& project_path);

// ---- the files of a skill folder ----
struct SkillFile {
  std::string relative;  // with "/" separators
  fs::path real;         // resolved, inside the root
};
// Every regular file below `dir`, files of a folder before its sub-folders,
// names in byte order. Links are followed only to files inside `root`;
// linked folders are not entered.
std::vector<SkillFile> skill_files(const fs::path& dir, const fs::path& root);
// SHA-256 over each file's relative path then its bytes, in that order;
// nullopt when `dir` is not a folder inside `root`.
std::optional<std::string> content_hash(const fs::path& dir, const fs::path& root);

}  // namespace kav::skills
