// Epics, stories, comments, task summaries, story context and the dependency gate.
#include "planning/routes/handlers.hpp"
#include "planning/story_context.hpp"
#include "planning/work_items.hpp"

namespace kav::planning::handlers {
namespace {

Response patch_field(Call& c, const char* field) {
  return to_response(update_story_field(c.db(), c.project(), c.param("story"), field, c.body(), checks()));
}

}  // namespace

Response get_epics(Call& c) {
  if (c.project().empty()) return project_required();
  return http::json_reply(list_epics(c.db(), c.project(), {c.query_int("done"), c.query_int("phase_id")}));
}

Response get_epic(Call& c) {
  if (c.project().empty()) return project_required();
  return to_response(planning::get_epic(c.db(), c.project(), c.param("epic")));
}

Response post_epics(Call& c) {
  return to_response(create_epic(c.db(), c.project(), c.body(), checks()), 201);
}

Response patch_epic(Call& c) {
  return to_response(update_epic(c.db(), c.project(), c.param("epic"), c.body(), checks()));
}

Response patch_epic_archive(Call& c) {
  return to_response(archive_epic(c.db(), c.project(), c.param("epic")));
}

Response patch_epic_rename(Call& c) {
  return to_response(rename_epic(c.db(), c.project(), c.param("epic"), c.body().value("new_epic_id", Json())));
}

Response get_stories(Call& c) {
  if (c.project().empty()) return project_required();
  StoryFilter f{c.query("epic"), c.query("status"), c.query_int("active"), c.query_int("phase_id")};
  return http::json_reply(list_stories(c.db(), c.project(), f));
}

Response get_story(Call& c) {
  return to_response(planning::get_story(c.db(), c.project(), c.param("story")));
}

Response post_stories(Call& c) {
  return to_response(create_story(c.db(), c.project(), c.body(), checks()), 201);
}

Response patch_story(Call& c) {
  return to_response(update_story(c.db(), c.project(), c.param("story"), c.body(), checks()));
}

Response patch_story_status(Call& c) {
  return patch_field(c, "status");
}
Response patch_story_branch(Call& c) {
  return patch_field(c, "branch");
}
Response patch_story_priority(Call& c) {
  return patch_field(c, "priority");
}
Response patch_story_active(Call& c) {
  return patch_field(c, "active");
}

Response get_comments(Call& c) {
  return to_response(list_comments(c.db(), c.project(), c.query("story")));
}

Response get_story_comments(Call& c) {
  return http::json_reply(Json{{"comments", story_comments(c.db(), c.param("story"))}});
}

Response post_story_comment(Call& c) {
  return to_response(add_comment(c.db(), c.project(), c.param("story"), c.body()), 201);
}

Response get_task_summaries(Call& c) {
  return to_response(planning::get_task_summaries(c.db(), c.project(), c.query("story"), c.query("epic")));
}

Response post_task_summaries(Call& c) {
  return to_response(put_task_summary(c.db(), c.project(), c.body()));
}

Response get_context(Call& c) {
  return reply_with_etag(story_context(c.db(), c.project(), c.query("story").value_or(""), resolve_service_context));
}

Response get_check_deps(Call& c) {
  return reply_with_etag(check_deps(c.db(), c.project(), c.query("story").value_or("")));
}

}  // namespace kav::planning::handlers
