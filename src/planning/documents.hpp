#pragma once
// The document store: custom documents with their version history, library
// tabs and document categories. Two route families reach it: the bare routes
// (project as a parameter; CLI and other services) and the project routes
// (project in the path; the web front end and newer commands). They differ in
// stamps, defaults and replies, as each function says.
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "runtime/db.hpp"
#include "runtime/error.hpp"

namespace kav::planning {

// Library tabs, in the order the refusal lists them.
inline constexpr std::string_view LIBRARY_CATEGORIES[] = {"managed", "custom", "platform", "artifacts"};
// Documents of these types are always `platform`, whatever the caller asks.
inline constexpr std::string_view RESERVED_PLATFORM_DOC_TYPES[] = {"flow_diagram", "flow-diagram",
                                                                   "color-palette-reference", "database-design"};
// The checklist every newly inserted document and document category starts with.
inline constexpr std::string_view DEFAULT_SKILL_CATEGORIES[] = {"orchestrate-design",         "orchestrate-execution",
                                                                "orchestrate-infrastructure", "orchestrate-planning",
                                                                "orchestrate-project",        "orchestrate-security"};

// The type a document gets when the caller names none: category, else name,
// lower-cased with every run of other characters than a-z and 0-9 made one
// "-", trimmed of "-"; "document" when nothing is left.
std::string derive_doc_type(const std::string& category, const std::string& name);

// The project a document or a document category belongs to.
std::optional<std::string> doc_project(Db& db, int64_t id);
std::optional<std::string> doc_category_project(Db& db, int64_t id);

// ---- bare routes ----
Json list_docs_bare(Db& db, const std::string& project, const std::optional<std::string>& type,
                    const std::optional<std::string>& category);
// Always inserts, with version 1 and the default checklist: {"ok", "doc_id", "doc_type"}.
Result<Json> create_doc_bare(Db& db, const std::string& project, const Json& body);
Result<Json> list_versions_bare(Db& db, const std::string& project, int64_t doc_id);
Result<Json> revert_doc_bare(Db& db, const std::string& project, int64_t doc_id, const Json& body);

// ---- project routes ----
struct DocFilter {
  std::optional<int64_t> service_id, phase_id;
  bool include_unassigned = false;
  std::optional<std::string> library_category, source_skill;
};
Result<Json> list_docs(Db& db, const std::string& project, const DocFilter& filter);
Result<Json> get_doc(Db& db, const std::string& project, int64_t id);
struct CreatedDoc {
  Json doc;
  bool inserted = false;  // false: an existing document of that type and name was returned
};
Result<CreatedDoc> create_doc(Db& db, const std::string& project, const Json& body);
Result<Json> update_doc(Db& db, const std::string& project, int64_t id, const Json& body);
// Removes the document with its versions, bindings and checklist.
Result<Json> delete_doc(Db& db, const std::string& project, int64_t id);
Result<Json> list_versions(Db& db, const std::string& project, int64_t id);
// One version by its row id, which must belong to the document.
Result<Json> get_version(Db& db, const std::string& project, int64_t id, int64_t version_row);
Result<Json> save_version(Db& db, const std::string& project, int64_t id, const Json& body);
// Records the current content as a new version, then restores version `version_num`.
Result<Json> revert_doc(Db& db, const std::string& project, int64_t id, int64_t version_num);

Json list_doc_categories(Db& db, const std::string& project);
Result<Json> create_doc_category(Db& db, const std::string& project, const Json& body);
Result<Json> update_doc_category(Db& db, const std::string& project, int64_t id, const Json& body);

}  // namespace kav::planning
