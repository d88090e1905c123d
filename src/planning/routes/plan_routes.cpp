// Plan items, the session queue, the refinement prompt, review sessions and
// the read models other services query.
#include "common/text.hpp"
#include "planning/plan_lists.hpp"
#include "planning/routes/handlers.hpp"

namespace kav::planning::handlers {
namespace {

// Anything but the exact values "1" and "true" counts as off, a missing parameter included.
bool switched_on(const std::optional<std::string>& v) {
  return v && (*v == "1" || *v == "true");
}

// The step key is a template argument, so each instance has the plain handler logic with its key
// built in. A string literal cannot be such an argument, which is why the keys are named arrays.
template <const char* Key>
Result<Json> step_of(Call& c) {
  if (c.project().empty()) return project_required();
  return start_step(c.db(), c.project(), Key);
}

// The projects a cross-project read may count for this caller: the names
// given (those it may see), or every project it may see (nullopt: all).
Result<std::optional<std::vector<std::string>>> readable_projects(Call& c, const std::optional<std::string>& given) {
  // Two layers come back: the outer Result carries an error from visible_projects, and the inner
  // optional says whether the read is limited at all.
  if (!given) return c.visible_projects();
  std::vector<std::string> out;
  // Names the caller may not see are dropped without an error. With "a, ,b" and just a visible,
  // the blank part is stripped to nothing and skipped, b is filtered out, and the list is [a].
  for (const auto& part : split(*given, ','))
    if (const std::string name = strip(part); !name.empty() && c.can_see_project(name)) out.push_back(name);
  // The optional is built explicitly so that an empty list stays a list. If no given name is
  // visible, the caller gets a count over no projects; nullopt here would widen it to all of them.
  return std::optional<std::vector<std::string>>(std::move(out));
}

// These arrays have static storage, which step_of needs for its template argument. Their text is
// what start_step receives.
constexpr char IDEAS_CREATED[] = "milestone_ideas_created";
constexpr char PROMOTED[] = "milestone_promoted";
constexpr char ENV_SETUP[] = "env_promotion_setup";

}  // namespace

std::optional<std::string> plan_item_owner(Call& c) {
  return plan_item_project(c.db(), c.int_param("n"));
}

Result<Json> get_plan_items(Call& c) {
  if (c.project().empty()) return project_required();
  return list_plan_items(c.db(), c.project(), switched_on(c.query("include_hidden")));
}
Result<Json> post_plan_item(Call& c) {
  return create_plan_item(c.db(), c.project(), c.body());
}
Result<Json> patch_plan_item(Call& c) {
  return update_plan_item(c.db(), c.project(), c.int_param("n"), c.body());
}
Result<Json> post_plan_items_reorder(Call& c) {
  return reorder_plan_items(c.db(), c.project(), c.body());
}
Result<Json> delete_plan_item_one(Call& c) {
  return delete_plan_item(c.db(), c.project(), c.int_param("n"));
}

// With a project this is that project's queue. Without one it spans the projects the caller may
// see, so no project is needed, unlike the other lists here.
Result<Json> get_session_queue(Call& c) {
  if (!c.project().empty()) return list_session_queue(c.db(), c.project());
  auto projects = c.visible_projects();
  // An error must leave before *projects is read below.
  if (!projects) return std::unexpected(projects.error());
  return list_all_session_queues(c.db(), *projects);
}
Result<Json> get_session_queue_position(Call& c) {
  return session_queue_position(c.db(), c.project(), c.query("session_id").value_or(""));
}
Result<Json> post_session_queue(Call& c) {
  return enqueue_session(c.db(), c.project(), c.body());
}
Result<Json> post_session_queue_move(Call& c) {
  return move_queued_session(c.db(), c.project(), c.body());
}
Result<Json> delete_session_queue(Call& c) {
  // The session to remove is named in the query string, and a missing session_id arrives as an
  // empty string.
  return dequeue_session(c.db(), c.project(), c.query("session_id").value_or(""));
}

Result<Json> get_refinement_prompt(Call& c) {
  if (c.project().empty()) return project_required();
  return refinement_prompt(c.db(), c.project());
}
Result<Json> put_refinement_prompt_text(Call& c) {
  return put_refinement_prompt(c.db(), c.project(), c.body());
}

Result<Json> get_review_sessions(Call& c) {
  const auto milestone = c.query_int("milestone_id");
  // The milestone is required along with the project, and this return guards the dereference that
  // follows.
  if (c.project().empty() || !milestone) return fail(400, "project and milestone_id query params are required");
  return list_review_sessions(c.db(), c.project(), *milestone);
}
Result<Json> post_review_session(Call& c) {
  return add_review_session(c.db(), c.project(), c.body());
}

Result<Json> get_start_ideas_created(Call& c) {
  return step_of<IDEAS_CREATED>(c);
}
Result<Json> get_start_milestone_promoted(Call& c) {
  return step_of<PROMOTED>(c);
}
Result<Json> get_start_env_promotion(Call& c) {
  return step_of<ENV_SETUP>(c);
}
// Not an instance of step_of: it has no fixed key and calls a function of its own.
Result<Json> get_start_stories_progress(Call& c) {
  if (c.project().empty()) return project_required();
  return stories_progress_steps(c.db(), c.project());
}

Result<Json> get_token_usage_by_epic(Call& c) {
  if (c.project().empty()) return project_required();
  return token_usage_by_epic(c.db(), c.project());
}

Result<Json> get_metrics_overview(Call& c) {
  // The parameter is the plural `projects`, a comma-separated list, so c.project() plays no part
  // in this read.
  auto projects = readable_projects(c, c.query("projects"));
  if (!projects) return std::unexpected(projects.error());
  return metrics_overview(c.db(), *projects);
}

Result<Json> get_kanban_active_count(Call& c) {
  // Answers with its own wording where its neighbours use project_required.
  if (c.project().empty()) return fail(400, "project is required");
  return kanban_active_count(c.db(), c.project());
}

Result<Json> get_quality_scan_scope(Call& c) {
  // Nothing is checked at this level; absent parameters become empty strings for
  // quality_scan_scope to judge.
  return quality_scan_scope(c.db(), c.project(), c.query("scope").value_or(""), c.query("scope_id").value_or(""));
}

Result<Json> get_security_scan_options(Call& c) {
  if (c.project().empty()) return project_required();
  return security_scan_options(c.db(), c.project());
}

}  // namespace kav::planning::handlers
