// Epics, stories, comments, task summaries, story context and the dependency gate.
#include "common/crypto.hpp"
#include "common/numbers.hpp"
#include "planning/peers.hpp"
#include "planning/routes/handlers.hpp"
#include "planning/story_context.hpp"
#include "planning/work_items.hpp"
#include "runtime/auth.hpp"

namespace kav::planning::handlers {
namespace {

// A story moved to `completed` counts for the user who moved it.
Result<Json> after_story_update(Call& c, Result<Json> result, bool completed_now) {
  // Both conditions matter: a failed update earns nothing, and neither does an update that did not
  // complete the story.
  if (result && completed_now)
    send_badge_after_reply(c, "story_completed", Json{{"project_name", c.project()}, {"story_id", c.param("story")}});
  return result;
}

// One body for the four single-field routes at the end of the file. The update reports through
// completed_now whether this call completed the story, which the result alone does not tell the
// handler.
Result<Json> patch_field(Call& c, const char* field) {
  bool completed_now = false;
  auto r = update_story_field(c.db(), c.project(), c.param("story"), field, c.body(), checks(), &completed_now);
  return after_story_update(c, std::move(r), completed_now);
}

// Comments of a story, in the projects the caller may see.
Json visible_comments(Call& c, const std::string& story_id) {
  Json out = Json::array();
  // The lookup goes by story id alone, and an id may occur in several projects, so each row is
  // tested for its own project.
  for (auto& row : story_comments(c.db(), story_id)) {
    // This is a reference into row. It must be used before the erase below, which destroys what it
    // refers to.
    const Json& project = row["project_name"];
    // A comment from before projects were recorded belongs to nobody a gate could check.
    const bool visible = project.is_string() ? c.can_see_project(project.get<std::string>()) : !c.gated();
    if (!visible) continue;
    // The project served the visibility test and is left out of the reply.
    row.erase("project_name");
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace

// Throws instead of returning an error, so owner functions, whose return type has no room for one,
// can use it as well as handlers.
int64_t path_id(Call& c, std::string_view name, const char* message) {
  if (auto id = parse_digits(c.param(name))) return *id;
  throw http::BadRequest(message);
}

// The three closures hold c by reference, so the Access must not outlive the call. The last one
// negates role_refusal, which yields a value when the role is refused.
Access access(Call& c) {
  return {[&c](const Json& tenant) { return c.can_see_tenant(tenant); },
          [&c](const std::string& project) { return c.can_see_project(project); },
          [&c](std::string_view role) { return !role_refusal(c.req.claims, role); }};
}

// Sorting the keys makes the tag depend on content and not on key order. The added quotes belong
// to the ETag syntax of HTTP.
std::string etag_of(const Json& body) { return "\"" + md5_hex(dump_sorted(body)) + "\""; }

Result<Json> with_etag(Call& c, Result<Json> result) {
  // An error reply gets no tag, and there is no body to hash in that case.
  if (result) c.add_header("ETag", etag_of(*result));
  return result;
}

void send_badge_after_reply(Call& c, std::string event_type, Json metadata) {
  // The credential is copied now and the lambda owns all it needs, because c may be gone by the
  // time it runs. A call without the header ends quietly with no event.
  auto auth = c.req.header("Authorization");
  if (!auth) return;
  c.after_reply([auth = *auth, type = std::move(event_type), metadata = std::move(metadata)] {
    emit_badge_event(auth, type, metadata);
  });
}

// Takes the project from the request without a database lookup. Whether the epic or card exists in
// it is left to the handler.
std::optional<std::string> named_project(Call& c) {
  if (c.project().empty()) return std::nullopt;
  return c.project();
}

std::optional<std::string> story_owner(Call& c) {
  if (!c.project().empty()) return c.project();
  // Without a project the story is the first of that id the caller may see.
  auto projects = story_projects(c.db(), c.param("story"));
  // If the id exists in A and B and the caller sees just B, the answer is B. The order of
  // story_projects settles ties.
  for (const auto& p : projects)
    if (c.can_see_project(p)) return p;
  if (projects.empty()) return std::nullopt;
  // No candidate is visible, so a hidden one is returned on purpose: the gate then refuses it.
  // nullopt is kept for an id that no project has.
  return projects.front();
}

Result<Json> get_epics(Call& c) {
  if (c.project().empty()) return project_required();
  return list_epics(c.db(), c.project(), {c.query_int("done"), c.query_int("phase_id")});
}

Result<Json> get_epic(Call& c) {
  if (c.project().empty()) return project_required();
  // The qualifier is needed because ordinary lookup would stop at the handler of the same name in
  // this namespace.
  return planning::get_epic(c.db(), c.project(), c.param("epic"));
}

Result<Json> post_epics(Call& c) { return create_epic(c.db(), c.project(), c.body(), checks()); }

Result<Json> patch_epic(Call& c) { return update_epic(c.db(), c.project(), c.param("epic"), c.body(), checks()); }

Result<Json> patch_epic_archive(Call& c) { return archive_epic(c.db(), c.project(), c.param("epic")); }

Result<Json> patch_epic_rename(Call& c) {
  // A missing new_epic_id is passed on as JSON null, leaving the decision to rename_epic.
  return rename_epic(c.db(), c.project(), c.param("epic"), c.body().value("new_epic_id", Json()));
}

Result<Json> get_stories(Call& c) {
  if (c.project().empty()) return project_required();
  StoryFilter f{c.query("epic"), c.query("status"), c.query_int("active"), c.query_int("phase_id")};
  return list_stories(c.db(), c.project(), f);
}

Result<Json> get_story(Call& c) {
  // The gate has checked the owner; without a project it is the one to read.
  const std::string project = c.project().empty() ? story_owner(c).value_or("") : c.project();
  // The last argument tells the reader that the project was worked out here and not named by the
  // caller.
  return planning::get_story(c.db(), project, c.param("story"), c.project().empty());
}

Result<Json> post_stories(Call& c) { return create_story(c.db(), c.project(), c.body(), checks()); }

Result<Json> patch_story(Call& c) {
  bool completed_now = false;
  auto r = update_story(c.db(), c.project(), c.param("story"), c.body(), checks(), &completed_now);
  return after_story_update(c, std::move(r), completed_now);
}

Result<Json> patch_story_status(Call& c) { return patch_field(c, "status"); }
Result<Json> patch_story_branch(Call& c) { return patch_field(c, "branch"); }
Result<Json> patch_story_priority(Call& c) { return patch_field(c, "priority"); }
Result<Json> patch_story_active(Call& c) { return patch_field(c, "active"); }

Result<Json> get_comments(Call& c) {
  if (c.project().empty()) return project_required();
  // With a story given, rows are filtered one by one; otherwise the whole project is listed.
  if (auto story = c.query("story")) return Json{{"comments", visible_comments(c, *story)}};
  return list_comments(c.db(), c.project());
}

Result<Json> get_story_comments(Call& c) { return Json{{"comments", visible_comments(c, c.param("story"))}}; }

Result<Json> post_story_comment(Call& c) { return add_comment(c.db(), c.project(), c.param("story"), c.body()); }

Result<Json> get_task_summaries(Call& c) {
  return planning::get_task_summaries(c.db(), c.project(), c.query("story"), c.query("epic"));
}

Result<Json> post_task_summaries(Call& c) { return put_task_summary(c.db(), c.project(), c.body()); }

Result<Json> get_context(Call& c) {
  // The resolver is passed in as a function, so story_context itself need not know where service
  // context comes from.
  return with_etag(c, story_context(c.db(), c.project(), c.query("story").value_or(""), resolve_service_context));
}

Result<Json> get_check_deps(Call& c) {
  return with_etag(c, check_deps(c.db(), c.project(), c.query("story").value_or("")));
}

}  // namespace kav::planning::handlers
