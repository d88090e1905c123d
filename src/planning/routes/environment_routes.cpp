// Environments, product modes, platforms, their pairings with actions and
// gates, and the promotion routes.
#include "planning/environments.hpp"
#include "planning/routes/handlers.hpp"

namespace kav::planning::handlers {
namespace {

// Owner functions and handlers both read the row number here, so the row whose owner is looked up
// is the same row the handler works on.
int64_t id_of(Call& c) {
  return c.int_param("n");
}

// A required integer query member whose row decides what the caller may see.
std::optional<int64_t> parent_query(Call& c, const char* name) {
  auto v = c.query_int(name);
  // The returned optional is never empty, because a missing value throws here; that is why callers
  // dereference it without a test.
  if (!v) throw http::BadRequest(std::string(name) + " query param required");
  return v;
}

// A pairing named in a body or query, as seen by the caller: another
// tenant's pairing reads as a missing one.
bool pairing_visible(Call& c, int64_t pairing) {
  auto project = pairing_project(c.db(), pairing);
  // A pairing for which no project is found counts as visible, so the request goes on and the
  // domain function gives its own answer for it.
  return !project || c.can_see_project(*project);
}

Result<Json> if_pairing_visible(Call& c, const Json& body, Result<Json> (*create)(Db&, const Json&)) {
  // Runs before create, so nothing is written for a pairing the caller may not see. If the body
  // names pairing 7 and its project is hidden from the caller, the reply is 404 "environment
  // product mode not found: 7". A value json_int cannot read skips the check and is left to
  // create.
  if (auto id = json_int(body.value("environment_product_mode_id", Json(nullptr))); id && !pairing_visible(c, *id))
    return fail(404, "environment product mode not found: " + std::to_string(*id));
  return create(c.db(), body);
}

EnvRef env_ref(Call& c) {
  EnvRef ref{c.query("environment_id"), std::nullopt, c.query("environment")};
  // The project is set only when the request names one, so an unnamed project reaches the domain
  // functions as nullopt and not as an empty string.
  if (!c.project().empty()) ref.project = c.project();
  return ref;
}

}  // namespace

std::optional<std::string> environment_owner(Call& c) {
  return environment_project(c.db(), id_of(c));
}
std::optional<std::string> product_mode_owner(Call& c) {
  return product_mode_project(c.db(), id_of(c));
}
// Uses the same pairing_project lookup as pairing_visible, but with the id from the path;
// pairing_visible serves ids that arrive in a query or body.
std::optional<std::string> pairing_owner(Call& c) {
  return pairing_project(c.db(), id_of(c));
}
std::optional<std::string> action_owner(Call& c) {
  return action_project(c.db(), id_of(c));
}
std::optional<std::string> gate_owner(Call& c) {
  return gate_project(c.db(), id_of(c));
}

Result<Json> get_environments(Call& c) {
  if (c.project().empty()) return project_required();
  // active is passed on as an optional integer, so list_environments can tell a missing filter
  // from active=0.
  return list_environments(c.db(), c.project(), c.query_int("active"));
}
Result<Json> get_environment_one(Call& c) {
  return get_environment(c.db(), id_of(c));
}
Result<Json> post_environment(Call& c) {
  return create_environment(c.db(), c.project(), c.body());
}
Result<Json> patch_environment(Call& c) {
  return update_environment(c.db(), id_of(c), c.body());
}
Result<Json> delete_environment_one(Call& c) {
  return delete_environment(c.db(), id_of(c));
}

Result<Json> get_product_modes(Call& c) {
  if (c.project().empty()) return project_required();
  return list_product_modes(c.db(), c.project(), c.query_int("active"));
}
Result<Json> get_product_mode_one(Call& c) {
  return get_product_mode(c.db(), id_of(c));
}
Result<Json> post_product_mode(Call& c) {
  return create_product_mode(c.db(), c.project(), c.body());
}
Result<Json> patch_product_mode(Call& c) {
  return update_product_mode(c.db(), id_of(c), c.body());
}
Result<Json> delete_product_mode_one(Call& c) {
  return delete_product_mode(c.db(), id_of(c));
}

// Platforms have no owner function among those above. Each platform handler passes access(c)
// instead, which gives the domain function the caller's tenants, projects and role.
Result<Json> get_platforms(Call& c) {
  return list_platforms(c.db(), access(c), c.query("tenant_id"), c.query_int("active"));
}
Result<Json> get_platform_one(Call& c) {
  return get_platform(c.db(), access(c), id_of(c));
}
Result<Json> post_platform(Call& c) {
  return create_platform(c.db(), access(c), c.body());
}
Result<Json> patch_platform(Call& c) {
  return update_platform(c.db(), access(c), id_of(c), c.body());
}
Result<Json> delete_platform_one(Call& c) {
  return delete_platform(c.db(), access(c), id_of(c));
}

Result<Json> get_env_product_modes(Call& c) {
  const int64_t env = *parent_query(c, "environment_id");
  auto project = environment_project(c.db(), env);
  // A hidden environment yields a successful reply with an empty list, not an error. An
  // environment without a project skips this branch and goes to the listing.
  if (project && !c.can_see_project(*project)) return Json{{"environment_product_modes", Json::array()}};
  return list_env_product_modes(c.db(), env, c.query_int("active"));
}
Result<Json> post_env_product_mode(Call& c) {
  return create_env_product_mode(c.db(), access(c), c.body());
}
Result<Json> patch_env_product_mode(Call& c) {
  return update_env_product_mode(c.db(), access(c), id_of(c), c.body());
}
Result<Json> delete_env_product_mode_one(Call& c) {
  return delete_env_product_mode(c.db(), id_of(c));
}

Result<Json> get_env_actions(Call& c) {
  const int64_t pairing = *parent_query(c, "environment_product_mode_id");
  // Must come before the listing: for a hidden pairing the reply is an empty array and its actions
  // are never read. get_env_gates does the same under its own key.
  if (!pairing_visible(c, pairing)) return Json{{"environment_actions", Json::array()}};
  return list_env_actions(c.db(), pairing, c.query("action_type"));
}
Result<Json> post_env_action(Call& c) {
  // create_env_action is passed as a function pointer and is called only once the pairing check
  // has passed; post_env_gate reuses the check with create_env_gate.
  return if_pairing_visible(c, c.body(), create_env_action);
}
Result<Json> patch_env_action(Call& c) {
  return update_env_action(c.db(), id_of(c), c.body());
}
Result<Json> delete_env_action_one(Call& c) {
  return delete_env_action(c.db(), id_of(c));
}

Result<Json> get_env_gates(Call& c) {
  const int64_t pairing = *parent_query(c, "environment_product_mode_id");
  if (!pairing_visible(c, pairing)) return Json{{"environment_promotion_gates", Json::array()}};
  return list_env_gates(c.db(), pairing);
}
Result<Json> post_env_gate(Call& c) {
  return if_pairing_visible(c, c.body(), create_env_gate);
}
Result<Json> patch_env_gate(Call& c) {
  return update_env_gate(c.db(), id_of(c), c.body());
}
Result<Json> delete_env_gate_one(Call& c) {
  return delete_env_gate(c.db(), id_of(c));
}

Result<Json> get_environment_context(Call& c) {
  // env_ref carries the environment id, the project and the environment name together, each
  // possibly absent, and leaves choosing between them to environment_context.
  return environment_context(c.db(), access(c), env_ref(c), c.query("product_mode"), c.query("action_type"));
}
Result<Json> get_promotion_status(Call& c) {
  return promotion_status(c.db(), access(c), env_ref(c), c.query("checks"));
}
Result<Json> post_epic_promotion_step(Call& c) {
  return record_promotion_step(c.db(), c.body());
}
Result<Json> get_epic_promotion_status(Call& c) {
  // A missing epic is passed on as an empty string, so this handler makes no 400 reply of its own
  // for it.
  return epic_promotion_status(c.db(), c.project(), c.query("epic").value_or(""));
}

}  // namespace kav::planning::handlers
