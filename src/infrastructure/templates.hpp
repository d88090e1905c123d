#pragma once
// Project templates: manifests naming the document types and skills a kind
// of project brings and its suggested file tree. Shipped templates are
// folders holding a template.json, added to the `templates` table at start
// when the table does not hold them yet; custom ones are made and edited
// through the service. Only custom templates can be edited or deleted.
#include <array>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/db.hpp"
#include "runtime/error.hpp"

namespace kav::infrastructure {

inline constexpr std::array<std::string_view, 10> KNOWN_DOCUMENT_TYPES{
    "sdlc-stack", "api-design",      "runbook",       "contributing", "onboarding",
    "security",   "database-design", "frontend-flow", "adr-001",      "infra-design",
};

// The installation's skill library: <install root>/skills.
std::filesystem::path skill_library_dir();
// Skill ids of a library: folders holding SKILL.md inside bucket folders
// whose names do not begin with "_". Empty when the folder does not exist.
std::set<std::string> known_skill_ids(const std::filesystem::path& library);

// The shipped template folders: beside the executable when installed there,
// else in the source tree.
std::filesystem::path default_templates_dir();

// Every fault of a manifest, in a fixed order of checks; empty when valid.
std::vector<std::string> validate_manifest(const Json& manifest, const std::set<std::string>& skills);

// The id a custom template gets from its name: lower-cased, every character
// other than a-z, 0-9 and "-" replaced by "-", "-" stripped at both ends;
// "template" when nothing is left.
std::string template_slug(std::string_view name);

struct TemplateLoad {
  int found = 0;            // valid manifests
  int inserted = 0;
  int already_present = 0;
  Json report = Json::array();  // [{"template": folder name, "errors": [...]}] for the folders skipped
};
// Adds the valid templates of `dir` that the table does not hold yet (rows
// already there are never changed). With dry_run nothing is written.
TemplateLoad load_templates(Db& db, const std::filesystem::path& dir, const std::set<std::string>& skills,
                            bool dry_run = false);

// Every template as a manifest, by name without regard to case.
Json list_templates(Db& db);
Result<Json> get_template(Db& db, const std::string& id);
// {"ok": true, "id": new id}.
Result<Json> create_template(Db& db, const Json& body, const std::set<std::string>& skills);
// The template after the change.
Result<Json> update_template(Db& db, const std::string& id, const Json& body, const std::set<std::string>& skills);
Result<Json> delete_template(Db& db, const std::string& id);

}  // namespace kav::infrastructure
