// Intake entries.
#include "planning/intake.hpp"
#include "planning/routes/handlers.hpp"

namespace kav::planning::handlers {

Result<Json> get_intake(Call& c) {
  if (c.project().empty()) return project_required();
  // The filter is filled by position, so this order must follow the fields of IntakeFilter.
  IntakeFilter f{c.query("type"), c.query("title"), c.query_int("phase_id"), c.query_int("service_id")};
  return list_intake(c.db(), c.project(), f);
}

Result<Json> post_intake(Call& c) {
  // The call's project is not passed on: submit_intake works from the body alone, and the badge
  // reads its intake type from that same body after success.
  auto r = submit_intake(c.db(), c.body());
  if (r) send_badge_after_reply(c, "intake_item_added", Json{{"intake_type", submitted_type(c.body())}});
  return r;
}

Result<Json> patch_intake(Call& c) { return update_intake(c.db(), c.int_param("n"), c.body()); }

Result<Json> delete_intake_entry(Call& c) { return delete_intake(c.db(), c.project(), c.int_param("n")); }

// Gives the PATCH and DELETE rows the project to check.
std::optional<std::string> intake_owner(Call& c) { return intake_project(c.db(), c.int_param("n")); }

}  // namespace kav::planning::handlers
