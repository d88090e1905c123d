#pragma once
// What ties documents to the work: the skill-category checklists of documents
// and document categories (and the lookups skills make with them), the
// bindings of documents to milestones, drafts and epics, and the budgeted
// document context an agent reads before a task.
#include <optional>
#include <string>

#include "common/json.hpp"
#include "runtime/db.hpp"
#include "runtime/error.hpp"

namespace kav::planning {

// ---- checklists ----
Json doc_skill_categories(Db& db, const std::string& project, int64_t doc_id);
// {"action": "added" | "removed"}. A document may only carry a skill category
// its real parent category grants.
Result<Json> toggle_doc_skill_category(Db& db, const std::string& project, int64_t doc_id, const Json& body);
// Removing also removes the skill category from the category's documents.
Result<Json> toggle_category_skill_category(Db& db, const std::string& project, int64_t category_id, const Json& body);
// {id: [skill categories]} over the project's documents, or its categories.
Json doc_skill_category_map(Db& db, const std::string& project);
Json category_skill_category_map(Db& db, const std::string& project);
Json skill_category_docs(Db& db, const std::string& project, const std::string& skill_category);
Json skill_category_docs_two_stage(Db& db, const std::string& project, const std::string& skill_category);
Result<Json> doc_content_structure(Db& db, const std::string& project, int64_t doc_id);
// {"id", "name", field} of a category: field is update_signal or content_structure.
Result<Json> category_field(Db& db, const std::string& project, int64_t category_id, const char* field);

// ---- bindings ----
// A binding target: a milestone (`active`), a draft (`wip`) or an epic.
struct BindTarget {
  enum Kind { active, wip, epic } kind;
  int64_t milestone_id = 0;  // active, wip
  std::string epic_id;       // epic
};
Json bound_docs(Db& db, const std::string& project, const BindTarget& target);
// Adds the binding, or removes it when it exists: {"action", "doc_count"}.
Result<Json> toggle_binding(Db& db, const std::string& project, const BindTarget& target, const Json& body);
// {"bindings": {doc id: [...]}} over the project.
Json milestone_binding_map(Db& db, const std::string& project);
Json epic_binding_map(Db& db, const std::string& project);
// The bindings of one document.
Json doc_milestone_bindings(Db& db, const std::string& project, int64_t doc_id);
Json doc_epic_bindings(Db& db, const std::string& project, int64_t doc_id);

// ---- document context ----
inline constexpr int64_t DEFAULT_TOTAL_BUDGET = 20000;
inline constexpr int64_t DEFAULT_PER_DOC_BUDGET = 4000;
// {"context", "images"} from the documents bound to an active milestone or an
// epic; budgets count characters (code points).
Json doc_context(Db& db, const std::string& project, const BindTarget& target, int64_t total_budget,
                 int64_t per_doc_budget);

}  // namespace kav::planning
