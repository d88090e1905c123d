// Ideas of active milestones, work-in-progress milestones and their promotion.
#include "planning/ideas.hpp"
#include "planning/routes/handlers.hpp"

namespace kav::planning::handlers {
namespace {

// Reads the id from the path segment that the table's milestone rows capture as {n:digits}. The
// capture name is the link between table and handler, so renaming it in a row means renaming it
// here. The WIP handlers below read the same name directly, where it means a row of wip milestones
// instead.
int64_t milestone_id(Call& c) {
  return c.int_param("n");
}
// The second capture, {m:digits}, is shared by the milestone and the WIP idea routes. Which kind
// of idea it names depends on the function the handler passes it to.
int64_t idea_id(Call& c) {
  return c.int_param("m");
}

}  // namespace

// Owner lookup that the /wip-milestones/{n:digits} rows hand to owned_by. It runs before the
// handler, so those handlers can start from an id whose project has already been checked.
std::optional<std::string> wip_owner(Call& c) {
  return wip_milestone_project(c.db(), c.int_param("n"));
}

Result<Json> get_milestone_ideas(Call& c) {
  return list_milestone_ideas(c.db(), milestone_id(c), c.project(), false);
}

// Same query as the handler above with the last argument turned to true, which asks for the
// archived ideas.
Result<Json> get_archived_milestone_ideas(Call& c) {
  return list_milestone_ideas(c.db(), milestone_id(c), c.project(), true);
}

Result<Json> post_milestone_idea(Call& c) {
  return add_milestone_idea(c.db(), milestone_id(c), c.project(), c.body());
}

Result<Json> post_milestone_ideas_bulk(Call& c) {
  return add_milestone_ideas(c.db(), milestone_id(c), c.project(), c.body());
}

// Both ids are int64_t, so swapping them would still compile: the milestone comes first, then the
// idea.
Result<Json> patch_milestone_idea(Call& c) {
  return update_milestone_idea(c.db(), milestone_id(c), idea_id(c), c.project(), c.body());
}

// Archive and restore share one function and differ in the boolean before the body, so a change to
// set_idea_archived affects both routes.
Result<Json> post_milestone_idea_archive(Call& c) {
  return set_idea_archived(c.db(), milestone_id(c), idea_id(c), c.project(), true, c.body());
}

Result<Json> post_milestone_idea_restore(Call& c) {
  return set_idea_archived(c.db(), milestone_id(c), idea_id(c), c.project(), false, c.body());
}

Result<Json> delete_milestone_idea_one(Call& c) {
  return delete_milestone_idea(c.db(), milestone_id(c), idea_id(c), c.project());
}

Result<Json> post_milestone_idea_to_intake(Call& c) {
  return write_idea_to_intake(c.db(), milestone_id(c), idea_id(c), c.project());
}

// The bulk form has no idea id in its path; what to write comes from the body, unlike the single
// form above.
Result<Json> post_milestone_ideas_to_intake(Call& c) {
  return write_ideas_to_intake(c.db(), milestone_id(c), c.project(), c.body());
}

Result<Json> get_wip_milestones(Call& c) {
  if (c.project().empty()) return project_required();
  return list_wip_milestones(c.db(), c.project(), c.query_int("phase_id"));
}

Result<Json> get_wip_milestone_one(Call& c) {
  if (c.project().empty()) return project_required();
  return get_wip_milestone(c.db(), c.project(), c.int_param("n"));
}

Result<Json> post_wip_milestones(Call& c) {
  return create_wip_milestone(c.db(), c.project(), c.body(), checks());
}

Result<Json> patch_wip_milestone(Call& c) {
  return update_wip_milestone(c.db(), c.project(), c.int_param("n"), c.body());
}

Result<Json> delete_wip_milestone_one(Call& c) {
  return delete_wip_milestone(c.db(), c.project(), c.int_param("n"));
}

// The WIP functions take the project before the id, the reverse of the milestone idea functions
// above.
Result<Json> post_wip_idea(Call& c) {
  return add_wip_idea(c.db(), c.project(), c.int_param("n"), c.body());
}

Result<Json> post_wip_ideas_bulk(Call& c) {
  // add_wip_ideas returns a status beside its result. It is passed on before the result is looked
  // at, so it applies to failures too and not just to the 201 the table row declares.
  auto [result, status] = add_wip_ideas(c.db(), c.project(), c.int_param("n"), c.body());
  c.set_status(status);
  return result;
}

Result<Json> patch_wip_idea(Call& c) {
  return update_wip_idea(c.db(), c.project(), c.int_param("n"), idea_id(c), c.body());
}

Result<Json> delete_wip_idea_one(Call& c) {
  return delete_wip_idea(c.db(), c.project(), c.int_param("n"), idea_id(c));
}

Result<Json> post_wip_promote(Call& c) {
  auto result = promote_wip_milestone(c.db(), c.project(), c.int_param("n"), c.body());
  // A refused promotion sends no badge. The event is queued before the return but goes out after
  // the reply.
  if (result) send_badge_after_reply(c, "milestone_with_epics_activated", Json::object());
  return result;
}

}  // namespace kav::planning::handlers
