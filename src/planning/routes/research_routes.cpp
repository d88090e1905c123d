// Research sessions, groups and items.
#include "planning/research.hpp"
#include "planning/routes/handlers.hpp"

namespace kav::planning::handlers {
namespace {

bool switched_on(const std::optional<std::string>& v) {
  return v && (*v == "1" || *v == "true");
}
// The /api/projects rows capture {n} without the digits rule, so text such as "abc" can reach this
// point. path_id turns it into a 400 with this message, where the {n:digits} rows would simply not
// match.
int64_t session_id(Call& c) {
  return path_id(c, "n", "invalid session id");
}
int64_t group_id(Call& c) {
  return path_id(c, "n", "invalid group id");
}
int64_t item_id(Call& c) {
  return path_id(c, "n", "invalid item id");
}

}  // namespace

// Serves both the /research-sessions/{n:digits} rows and the /api/projects rows, so it parses with
// path_id, which copes with either.
std::optional<std::string> research_session_owner(Call& c) {
  return research_session_project(c.db(), path_id(c, "n", "invalid session id"));
}
// Items go through the same lookup as sessions; just the message for a malformed id differs.
// Groups have a lookup of their own.
std::optional<std::string> research_item_owner(Call& c) {
  return research_session_project(c.db(), path_id(c, "n", "invalid item id"));
}
std::optional<std::string> research_group_owner(Call& c) {
  return research_group_project(c.db(), group_id(c));
}

Result<Json> post_research_session(Call& c) {
  return create_research_session(c.db(), c.project(), c.body());
}

Result<Json> get_research_session_one(Call& c) {
  // The options are two booleans filled by position, topic before active. A flag left out is
  // false, so by default neither condition is demanded.
  return get_research_session(c.db(), c.project(), c.int_param("n"),
                              {switched_on(c.query("require_topic")), switched_on(c.query("require_active"))});
}

Result<Json> post_research_output(Call& c) {
  return set_research_output(c.db(), c.project(), c.int_param("n"), c.body());
}

Result<Json> post_research_deactivate(Call& c) {
  return deactivate_research_session(c.db(), c.project(), c.int_param("n"));
}

Result<Json> get_project_research_sessions(Call& c) {
  const auto limit = c.query("limit");
  const auto n = limit ? json_int(Json(*limit)) : std::nullopt;
  // The limit falls back to 50 when it is missing, is not read as an integer, or is not positive:
  // a value read as 20 is used, while 0 and -5 both give 50. The n test must come first, since *n
  // on an empty optional is undefined.
  return list_research_sessions(c.db(), c.project(), n && *n > 0 ? *n : 50);
}

Result<Json> delete_project_research_session(Call& c) {
  return delete_research_session(c.db(), c.project(), session_id(c));
}

Result<Json> post_research_session_group(Call& c) {
  return assign_research_group(c.db(), c.project(), session_id(c), c.body());
}

Result<Json> get_research_groups(Call& c) {
  return list_research_groups(c.db(), c.project());
}
Result<Json> post_research_group(Call& c) {
  return create_research_group(c.db(), c.project(), c.body());
}
Result<Json> patch_research_group(Call& c) {
  return rename_research_group(c.db(), c.project(), group_id(c), c.body());
}
Result<Json> delete_research_group_one(Call& c) {
  return delete_research_group(c.db(), c.project(), group_id(c));
}

Result<Json> get_research_items(Call& c) {
  // Both filters are passed as optional text, so `active` is not reduced to a boolean here as the
  // flags above are.
  return list_research_items(c.db(), c.project(), c.query("active"), c.query("status"));
}
Result<Json> patch_research_item_archive(Call& c) {
  // No body is passed: the caller asks for a change but does not say which state it wants.
  return toggle_research_item(c.db(), c.project(), item_id(c));
}
Result<Json> post_research_item_answers(Call& c) {
  return save_research_answers(c.db(), c.project(), item_id(c), c.body());
}

}  // namespace kav::planning::handlers
