// Milestones, categories, templates, milestone-epic links and phase operations.
#include "planning/milestones.hpp"
#include "planning/routes/handlers.hpp"

namespace kav::planning::handlers {
namespace {

bool switched_on(const std::optional<std::string>& v) { return v && (*v == "1" || *v == "true"); }

}  // namespace

Response get_milestones(Call& c) {
  if (c.project().empty()) return project_required();
  MilestoneQuery q{c.query_int("phase_id"), switched_on(c.query("include_stats")),
                   switched_on(c.query("include_archived"))};
  return http::json_reply(list_milestones(c.db(), c.project(), q));
}

Response get_milestone_one(Call& c) {
  if (c.project().empty()) return project_required();
  return to_response(get_milestone(c.db(), c.project(), c.int_param("n")));
}

Response post_milestones(Call& c) { return to_response(create_milestone(c.db(), c.project(), c.body(), checks()), 201); }

Response patch_milestone(Call& c) {
  return to_response(update_milestone(c.db(), c.project(), c.int_param("n"), c.body()));
}

Response delete_milestone(Call& c) { return to_response(archive_milestone(c.db(), c.project(), c.int_param("n"))); }

Response get_milestone_categories(Call& c) {
  if (c.project().empty()) return project_required();
  return http::json_reply(list_categories(c.db(), c.project()));
}

Response post_milestone_categories(Call& c) {
  auto [result, status] = create_category(c.db(), c.project(), c.body());
  return to_response(result, status);
}

Response patch_milestone_category(Call& c) {
  return to_response(rename_category(c.db(), c.project(), c.int_param("n"), c.body()));
}

Response delete_milestone_category(Call& c) {
  return to_response(delete_category(c.db(), c.project(), c.int_param("n")));
}

Response get_milestone_templates(Call& c) { return http::json_reply(list_templates(c.db())); }

Response get_milestone_epics(Call& c) {
  auto ref = c.query("milestone");
  if (!ref) ref = c.query("milestone_id");
  return to_response(milestone_epics(c.db(), c.project(), ref.value_or("")));
}

Response post_milestone_epics(Call& c) { return to_response(link_milestone_epic(c.db(), c.project(), c.body()), 201); }

Response get_epic_milestone(Call& c) {
  if (c.project().empty()) return project_required();
  return http::json_reply(epic_milestone(c.db(), c.project(), c.param("epic")));
}

Response get_check_abbreviation(Call& c) {
  const auto abbr = c.query("abbreviation");
  if (c.project().empty() || !abbr) return http::error_reply("project and abbreviation query params are required", 400);
  return http::json_reply(Json{{"available", abbreviation_available(c.db(), c.project(), *abbr)}});
}

Response get_milestone_phase_ids(Call& c) {
  const auto phase = c.query_int("phase_id");
  if (c.project().empty() || !phase) return http::error_reply("project and phase_id query params are required", 400);
  return http::json_reply(milestone_ids_on_phase(c.db(), c.project(), *phase));
}

Response post_milestone_set_phase(Call& c) { return to_response(set_milestone_phase(c.db(), c.project(), c.body())); }

Response get_milestone_phase_report(Call& c) {
  const auto phase = c.query_int("phase_id");
  if (c.project().empty() || !phase) return http::error_reply("project and phase_id query params are required", 400);
  return http::json_reply(phase_report(c.db(), c.project(), *phase));
}

Response post_milestone_cascade_phase(Call& c) {
  return to_response(cascade_phase(c.db(), c.project(), c.int_param("n"), c.body()));
}

Response post_activate_carry_forward(Call& c) {
  return to_response(activate_carry_forward(c.db(), c.project(), c.body()));
}

Response post_bind_active_items(Call& c) { return to_response(bind_active_items(c.db(), c.project(), c.body())); }

}  // namespace kav::planning::handlers
