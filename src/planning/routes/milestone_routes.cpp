// Milestones, categories, templates, milestone-epic links and phase operations.
#include "planning/milestones.hpp"
#include "planning/routes/handlers.hpp"

namespace kav::planning::handlers {
namespace {

// Exact match on two spellings: "1" and "true" switch a flag on, while "TRUE", "yes", an empty
// value or a missing parameter leave it off.
bool switched_on(const std::optional<std::string>& v) { return v && (*v == "1" || *v == "true"); }

}  // namespace

Result<Json> get_milestones(Call& c) {
  if (c.project().empty()) return project_required();
  // Positional again: phase, then stats, then archived. The last two are both booleans, so
  // exchanging them would compile and quietly answer a different question.
  MilestoneQuery q{c.query_int("phase_id"), switched_on(c.query("include_stats")),
                   switched_on(c.query("include_archived"))};
  return list_milestones(c.db(), c.project(), q);
}

Result<Json> get_milestone_one(Call& c) {
  if (c.project().empty()) return project_required();
  return get_milestone(c.db(), c.project(), c.int_param("n"));
}

Result<Json> post_milestones(Call& c) { return create_milestone(c.db(), c.project(), c.body(), checks()); }

Result<Json> patch_milestone(Call& c) { return update_milestone(c.db(), c.project(), c.int_param("n"), c.body()); }

// DELETE on a milestone archives it through archive_milestone.
Result<Json> delete_milestone(Call& c) { return archive_milestone(c.db(), c.project(), c.int_param("n")); }

Result<Json> get_milestone_categories(Call& c) {
  if (c.project().empty()) return project_required();
  return list_categories(c.db(), c.project());
}

Result<Json> post_milestone_categories(Call& c) {
  // create_category picks the status itself, and the handler forwards it whether or not the result
  // is an error. The 201 on the table row is therefore not the last word for this route.
  auto [result, status] = create_category(c.db(), c.project(), c.body());
  c.set_status(status);
  return result;
}

Result<Json> patch_milestone_category(Call& c) {
  return rename_category(c.db(), c.project(), c.int_param("n"), c.body());
}

Result<Json> delete_milestone_category(Call& c) { return delete_category(c.db(), c.project(), c.int_param("n")); }

// Templates are listed without a project, so a call that names none is answered as well.
Result<Json> get_milestone_templates(Call& c) { return list_templates(c.db()); }

Result<Json> get_milestone_epics(Call& c) {
  auto ref = c.query("milestone");
  // `milestone` wins over `milestone_id`; the second is read when the first is absent. With
  // neither, milestone_epics receives an empty string and has to deal with it.
  if (!ref) ref = c.query("milestone_id");
  return milestone_epics(c.db(), c.project(), ref.value_or(""));
}

Result<Json> post_milestone_epics(Call& c) { return link_milestone_epic(c.db(), c.project(), c.body()); }

Result<Json> get_epic_milestone(Call& c) {
  if (c.project().empty()) return project_required();
  return epic_milestone(c.db(), c.project(), c.param("epic"));
}

Result<Json> get_check_abbreviation(Call& c) {
  const auto abbr = c.query("abbreviation");
  // Both values are checked together so that one message covers either gap. The check must stay
  // ahead of the next line, which dereferences abbr.
  if (c.project().empty() || !abbr) return fail(400, "project and abbreviation query params are required");
  return Json{{"available", abbreviation_available(c.db(), c.project(), *abbr)}};
}

Result<Json> get_milestone_phase_ids(Call& c) {
  const auto phase = c.query_int("phase_id");
  // phase is an optional, and its dereference below relies on this return. An absent phase_id
  // therefore ends in a 400, not in a query over all phases as in get_milestones.
  if (c.project().empty() || !phase) return fail(400, "project and phase_id query params are required");
  return milestone_ids_on_phase(c.db(), c.project(), *phase);
}

Result<Json> post_milestone_set_phase(Call& c) { return set_milestone_phase(c.db(), c.project(), c.body()); }

Result<Json> get_milestone_phase_report(Call& c) {
  const auto phase = c.query_int("phase_id");
  if (c.project().empty() || !phase) return fail(400, "project and phase_id query params are required");
  return phase_report(c.db(), c.project(), *phase);
}

// The milestone comes from the path, while set-phase above has no id in its path and takes
// everything but the project from the body.
Result<Json> post_milestone_cascade_phase(Call& c) {
  return cascade_phase(c.db(), c.project(), c.int_param("n"), c.body());
}

Result<Json> post_activate_carry_forward(Call& c) { return activate_carry_forward(c.db(), c.project(), c.body()); }

Result<Json> post_bind_active_items(Call& c) { return bind_active_items(c.db(), c.project(), c.body()); }

// Owner lookup for the /milestones/{n:digits} rows, including those for ideas and docs below a
// milestone.
std::optional<std::string> milestone_owner(Call& c) { return milestone_project(c.db(), c.int_param("n")); }

// Reads the same capture as milestone_owner but looks it up among categories, so a row must be
// paired with the owner function that fits its path.
std::optional<std::string> category_owner(Call& c) { return category_project(c.db(), c.int_param("n")); }

}  // namespace kav::planning::handlers
