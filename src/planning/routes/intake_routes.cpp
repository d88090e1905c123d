// Intake entries.
#include "planning/intake.hpp"
#include "planning/routes/handlers.hpp"

namespace kav::planning::handlers {

Response get_intake(Call& c) {
  if (c.project().empty()) return project_required();
  IntakeFilter f{c.query("type"), c.query("title"), c.query_int("phase_id"), c.query_int("service_id")};
  return http::json_reply(list_intake(c.db(), c.project(), f));
}

Response post_intake(Call& c) { return to_response(submit_intake(c.db(), c.body()), 201); }

std::optional<BadgeEvent> intake_badge(const Call& c) {
  return BadgeEvent{"intake_item_added", Json{{"intake_type", submitted_type(c.body())}}};
}

Response patch_intake(Call& c) { return to_response(update_intake(c.db(), c.int_param("n"), c.body())); }

Response delete_intake_entry(Call& c) {
  return to_response(delete_intake(c.db(), c.project(), c.int_param("n")));
}

}  // namespace kav::planning::handlers
