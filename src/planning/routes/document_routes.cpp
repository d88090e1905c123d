// Documents, their versions and categories, checklists, bindings and the
// budgeted document context.
#include "common/numbers.hpp"
#include "planning/doc_links.hpp"
#include "planning/documents.hpp"
#include "planning/routes/handlers.hpp"

namespace kav::planning::handlers {
namespace {

int64_t doc_id(Call& c) {
  return path_id(c, "n", "invalid custom doc id");
}
int64_t category_id(Call& c) {
  return path_id(c, "n", "invalid category id");
}
// Checks n as well as m, so a malformed document id on a version route is answered with "invalid
// id". Handlers call this before doc_id, which would report the same bad n as "invalid custom doc
// id".
int64_t version_id(Call& c) {
  path_id(c, "n", "invalid id");
  return path_id(c, "m", "invalid id");
}

// A required integer query member: "{name} query param required" / "{name} must be an integer".
int64_t required_query_id(Call& c, const char* name) {
  auto v = c.query_int(name);
  // Throwing instead of returning a failed Result lets the handlers take the id as a plain
  // int64_t, and it ends the handler before any later check runs.
  if (!v) throw http::BadRequest(std::string(name) + " query param required");
  return *v;
}

// Active and wip targets are identified by the path number and leave the name empty; epic_target
// does the reverse, with 0 as the number and the epic from the path as the name.
BindTarget milestone_target(Call& c) {
  return {BindTarget::active, c.int_param("n"), {}};
}
BindTarget wip_target(Call& c) {
  return {BindTarget::wip, c.int_param("n"), {}};
}
BindTarget epic_target(Call& c) {
  return {BindTarget::epic, 0, c.param("epic")};
}

Result<Json> context_of(Call& c, const BindTarget& target) {
  if (c.project().empty()) return project_required();
  // budgets and names are parallel arrays, so their order must match each other and the last two
  // arguments of doc_context. With only total_budget=5000 in the query, budgets[0] becomes 5000
  // and budgets[1] keeps DEFAULT_PER_DOC_BUDGET.
  int64_t budgets[] = {DEFAULT_TOTAL_BUDGET, DEFAULT_PER_DOC_BUDGET};
  const char* names[] = {"total_budget", "per_doc_budget"};
  for (int i = 0; i < 2; ++i) {
    auto text = c.query(names[i]);
    if (!text) continue;
    // Parsed here from the text, not through query_int, so that a bad value in either parameter
    // gets the one message naming both. Zero passes the next check; -1 does not.
    auto v = parse_int(*text);
    if (!v) return fail(400, "total_budget and per_doc_budget must be integers");
    if (*v < 0) return fail(400, "total_budget and per_doc_budget must not be negative");
    budgets[i] = *v;
  }
  return doc_context(c.db(), c.project(), target, budgets[0], budgets[1]);
}

// Shared by the milestone, wip and epic listings, which differ only in the target they build.
Result<Json> docs_of(Call& c, const BindTarget& target) {
  if (c.project().empty()) return project_required();
  return bound_docs(c.db(), c.project(), target);
}

std::optional<std::string> skill_category_query(Call& c) {
  return c.query("skill_category");
}

}  // namespace

// Finds the owner from the document id alone and does not compare it with the project the request
// names; owner_if_named is the wrapper that adds that comparison.
std::optional<std::string> doc_owner(Call& c) {
  return doc_project(c.db(), doc_id(c));
}

std::optional<std::string> doc_category_owner(Call& c) {
  return doc_category_project(c.db(), category_id(c));
}

// ---- bare document routes ----

Result<Json> get_custom_docs(Call& c) {
  if (c.project().empty()) return project_required();
  return list_docs_bare(c.db(), c.project(), c.query("type"), c.query("category"));
}

// Unlike the listing above, this has no project check of its own: create_doc_bare receives the
// project, even an empty one, together with the body.
Result<Json> post_custom_docs(Call& c) {
  return create_doc_bare(c.db(), c.project(), c.body());
}

Result<Json> get_custom_doc_versions(Call& c) {
  return list_versions_bare(c.db(), c.project(), doc_id(c));
}

// The whole body goes to revert_doc_bare, whereas post_project_doc_revert takes the version from
// the path and passes no body.
Result<Json> post_custom_doc_revert(Call& c) {
  return revert_doc_bare(c.db(), c.project(), doc_id(c), c.body());
}

// ---- project document routes ----

Result<Json> get_project_docs(Call& c) {
  DocFilter f;
  f.service_id = c.query_int("service_id");
  f.phase_id = c.query_int("phase_id");
  const auto unassigned = c.query("include_unassigned");
  // Only the exact texts "1" and "true" switch this on; "TRUE", "yes" or a missing parameter all
  // leave it false.
  f.include_unassigned = unassigned && (*unassigned == "1" || *unassigned == "true");
  f.library_category = c.query("library_category");
  f.source_skill = c.query("source_skill");
  return list_docs(c.db(), c.project(), f);
}

Result<Json> get_project_doc(Call& c) {
  return get_doc(c.db(), c.project(), doc_id(c));
}

Result<Json> post_project_doc(Call& c) {
  auto created = create_doc(c.db(), c.project(), c.body());
  // The error has to be rewrapped because create_doc's success value holds a document plus an
  // inserted flag, so its result type is not Result<Json>.
  if (!created) return std::unexpected(created.error());
  // create_doc can succeed without inserting a row; the document is still returned then, but no
  // badge is sent.
  if (created->inserted) send_badge_after_reply(c, "document_created", Json::object());
  return created->doc;
}

Result<Json> patch_project_doc(Call& c) {
  return update_doc(c.db(), c.project(), doc_id(c), c.body());
}

Result<Json> delete_project_doc(Call& c) {
  return delete_doc(c.db(), c.project(), doc_id(c));
}

Result<Json> get_project_doc_versions(Call& c) {
  return list_versions(c.db(), c.project(), doc_id(c));
}

Result<Json> get_project_doc_version(Call& c) {
  // Read in its own statement because C++ does not fix the order in which arguments are evaluated;
  // inside the call, doc_id could run first and change the error message for a bad n.
  const int64_t row = version_id(c);
  return get_version(c.db(), c.project(), doc_id(c), row);
}

Result<Json> post_project_doc_version(Call& c) {
  return save_version(c.db(), c.project(), doc_id(c), c.body());
}

Result<Json> post_project_doc_revert(Call& c) {
  // Kept ahead of the call for the same reason as in get_project_doc_version.
  const int64_t version = version_id(c);
  return revert_doc(c.db(), c.project(), doc_id(c), version);
}

Result<Json> get_doc_categories(Call& c) {
  return list_doc_categories(c.db(), c.project());
}

Result<Json> post_doc_category(Call& c) {
  return create_doc_category(c.db(), c.project(), c.body());
}

Result<Json> patch_doc_category(Call& c) {
  return update_doc_category(c.db(), c.project(), category_id(c), c.body());
}

// ---- checklists and the lookups skills make ----

Result<Json> get_doc_skill_categories(Call& c) {
  return doc_skill_categories(c.db(), c.project(), doc_id(c));
}

Result<Json> post_doc_skill_category(Call& c) {
  return toggle_doc_skill_category(c.db(), c.project(), doc_id(c), c.body());
}

Result<Json> post_category_skill_category(Call& c) {
  return toggle_category_skill_category(c.db(), c.project(), category_id(c), c.body());
}

Result<Json> get_custom_doc_skill_categories(Call& c) {
  if (c.project().empty()) return project_required();
  return doc_skill_category_map(c.db(), c.project());
}

Result<Json> get_custom_doc_category_skill_categories(Call& c) {
  if (c.project().empty()) return project_required();
  return category_skill_category_map(c.db(), c.project());
}

Result<Json> get_skill_category_docs(Call& c) {
  if (c.project().empty()) return project_required();
  // The project is checked first, so a request lacking both project and skill_category is told
  // about the project.
  const auto skill = skill_category_query(c);
  if (!skill) return fail(400, "skill_category query param required");
  return skill_category_docs(c.db(), c.project(), *skill);
}

Result<Json> get_skill_category_docs_two_stage(Call& c) {
  if (c.project().empty()) return project_required();
  const auto skill = skill_category_query(c);
  if (!skill) return fail(400, "skill_category query param required");
  return skill_category_docs_two_stage(c.db(), c.project(), *skill);
}

Result<Json> get_doc_content_structure(Call& c) {
  // Here the id is read before the project check, so a request lacking both is told about doc_id.
  // The two category lookups below follow the same order.
  const int64_t id = required_query_id(c, "doc_id");
  if (c.project().empty()) return project_required();
  return doc_content_structure(c.db(), c.project(), id);
}

Result<Json> get_category_update_signal(Call& c) {
  const int64_t id = required_query_id(c, "category_id");
  if (c.project().empty()) return project_required();
  // The last argument picks the category field to return; get_category_content_structure differs
  // only in that name.
  return category_field(c.db(), c.project(), id, "update_signal");
}

Result<Json> get_category_content_structure(Call& c) {
  const int64_t id = required_query_id(c, "category_id");
  if (c.project().empty()) return project_required();
  return category_field(c.db(), c.project(), id, "content_structure");
}

// ---- bindings and document context ----

Result<Json> get_milestone_doc_bindings(Call& c) {
  if (c.project().empty()) return project_required();
  return milestone_binding_map(c.db(), c.project());
}

Result<Json> get_epic_doc_bindings(Call& c) {
  if (c.project().empty()) return project_required();
  return epic_binding_map(c.db(), c.project());
}

Result<Json> get_doc_milestone_bindings(Call& c) {
  return doc_milestone_bindings(c.db(), c.project(), doc_id(c));
}

Result<Json> get_doc_epic_bindings(Call& c) {
  return doc_epic_bindings(c.db(), c.project(), doc_id(c));
}

Result<Json> get_milestone_docs(Call& c) {
  return docs_of(c, milestone_target(c));
}
Result<Json> get_wip_milestone_docs(Call& c) {
  return docs_of(c, wip_target(c));
}
Result<Json> get_epic_docs(Call& c) {
  return docs_of(c, epic_target(c));
}

// The three binding POSTs share toggle_binding and leave an empty project to it, while the
// matching GETs stop at the check in docs_of.
Result<Json> post_milestone_doc(Call& c) {
  return toggle_binding(c.db(), c.project(), milestone_target(c), c.body());
}
Result<Json> post_wip_milestone_doc(Call& c) {
  return toggle_binding(c.db(), c.project(), wip_target(c), c.body());
}
Result<Json> post_epic_doc(Call& c) {
  return toggle_binding(c.db(), c.project(), epic_target(c), c.body());
}

// The target is built before context_of runs, so the path number is read ahead of the project and
// budget checks.
Result<Json> get_milestone_doc_context(Call& c) {
  return context_of(c, milestone_target(c));
}
Result<Json> get_epic_doc_context(Call& c) {
  return context_of(c, epic_target(c));
}

}  // namespace kav::planning::handlers
