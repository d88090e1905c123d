/*
 * Answers reads and writes around a single story: its dependency check, the full context read
 * before work starts, its comments and its task summaries. The dependency text stored on a story
 * is split into ids, those ids are looked up in the same project, and the resulting gate feeds
 * both the short check and the full context. Functions that can refuse a request return a 400 for
 * missing input or a 404 for an unknown story. State lives in the database; the service lookup is
 * passed in by the caller. Task summaries are keyed by upper-cased story id, on writing and on
 * reading alike.
 */
#include "planning/story_context.hpp"

#include <map>

#include "common/clock.hpp"
#include "common/text.hpp"
#include "runtime/columns.hpp"
#include "planning/work_items.hpp"

namespace kav::planning {
namespace {

// SQL twin of is_finished_status() in work_items.cpp. The two lists must change together, or the
// epic summaries and the dependency gate disagree on which stories are finished.
constexpr std::string_view FINISHED_SQL = "('in_review', 'completed', 'archive')";

std::optional<Json> find_story(Db& db, const std::string& project, const std::string& story_id) {
  return query_row(db, "SELECT * FROM stories WHERE project_name = ? AND story_id = ?", {project, story_id});
}

// nullopt means the request may go on. fail() yields an unexpected, so .error() takes the plain
// Error out for callers to wrap in their own result type.
std::optional<Error> require_project_and_story(const std::string& project, const std::string& story_id) {
  if (project.empty() || story_id.empty()) return fail(400, "project and story query params required").error();
  return std::nullopt;
}

// Starts from an explicit array so that an empty list is sent as [] and not as null.
Json to_json(const std::vector<std::string>& v) {
  Json out = Json::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

}  // namespace

// A NULL column arrives as a non-string and gives no ids. The "none" words count only when they
// are the whole text, in either case. Empty parts are dropped: " epic-1-s01, ,EPIC-1-S02" gives
// EPIC-1-S01 and EPIC-1-S02.
std::vector<std::string> parse_dependencies(const Json& text) {
  if (!text.is_string()) return {};
  const std::string trimmed = strip(text.get<std::string>());
  const std::string lower = to_lower(trimmed);
  if (trimmed.empty() || lower == "none" || lower == "n/a" || lower == "-") return {};
  std::vector<std::string> ids;
  for (const auto& part : split(trimmed, ',')) {
    std::string id = to_upper(strip(part));
    if (!id.empty()) ids.push_back(std::move(id));
  }
  return ids;
}

DependencyGate dependency_gate(Db& db, const std::string& project, const Json& dependencies_text) {
  DependencyGate gate;
  const auto ids = parse_dependencies(dependencies_text);
  // No dependencies: the default gate is already met, and no query with an empty IN list is built.
  if (ids.empty()) return gate;
  std::string marks;
  // The project comes first because its placeholder precedes the IN list. The loop adds one mark
  // and one parameter per id, so three ids give "?, ?, ?" and four parameters; the ids themselves
  // stay out of the SQL text.
  Params params{project};
  for (const auto& id : ids) {
    marks += marks.empty() ? "?" : ", ?";
    params.push_back(id);
  }
  std::map<std::string, Json> status;
  for (const auto& row : query_rows(
           db, "SELECT story_id, status FROM stories WHERE project_name = ? AND story_id IN (" + marks + ")", params))
    status[row["story_id"].get<std::string>()] = row["status"];
  // Walks the parsed ids and not the rows found, which keeps their order and lets an id without a
  // row count as unmet. An unmet id listed twice is reported twice.
  for (const auto& id : ids) {
    auto it = status.find(id);
    if (it == status.end() || !is_finished_status(it->second)) gate.unmet.push_back(id);
  }
  gate.met = gate.unmet.empty();
  return gate;
}

Result<Json> check_deps(Db& db, const std::string& project, const std::string& story_id) {
  if (auto bad = require_project_and_story(project, story_id)) return std::unexpected(*bad);
  auto story = find_story(db, project, story_id);
  if (!story) return fail(404, "story not found: " + story_id);
  const auto gate = dependency_gate(db, project, (*story)["dependencies"]);
  return Json{
      {"story_id", (*story)["story_id"]}, {"dependencies_met", gate.met}, {"unmet_dependencies", to_json(gate.unmet)}};
}

// Shares its checks with check_deps, then gathers the rest. The resolver receives the stored
// service_id as it is, so it must cope with a null one.
Result<Json> story_context(Db& db, const std::string& project, const std::string& story_id,
                        const ServiceResolver& resolve) {
  if (auto bad = require_project_and_story(project, story_id)) return std::unexpected(*bad);
  auto story = find_story(db, project, story_id);
  if (!story) return fail(404, "story not found: " + story_id);
  // Comments stored without a project are included too. Sorting by id after created_at keeps a
  // stable order for comments written in the same second.
  const Json comments = query_rows(db,
                                   "SELECT id, author, body, created_at FROM story_comments WHERE story_id = ? AND "
                                   "(project_name = ? OR project_name IS NULL) ORDER BY created_at, id",
                                   {(*story)["story_id"], project});
  // A story whose epic has no row, or that has no epic id, gets an empty object here and not an
  // error.
  const Json epic = query_row(db,
                              "SELECT epic_id, name, notes, description, dependencies, done FROM epics "
                              "WHERE project_name = ? AND epic_id = ?",
                              {project, (*story)["epic_id"]})
                        .value_or(Json::object());
  const auto gate = dependency_gate(db, project, (*story)["dependencies"]);
  const auto service = resolve((*story)["service_id"], project);
  return Json{{"story", *story},
              {"comments", comments},
              {"epic", epic},
              {"dependencies_met", gate.met},
              {"unmet_dependencies", to_json(gate.unmet)},
              {"service", service.service},
              {"service_warning", service.warning},
              {"effective_working_path", service.working_path}};
}

// Comments whose project_name is NULL do not match the equality and are left out, unlike in
// story_context.
Result<Json> list_comments(Db& db, const std::string& project) {
  if (project.empty()) return fail(400, "project query param required");
  return Json{{"comments", query_rows(db,
                                      "SELECT id, story_id, author, body, created_at FROM story_comments "
                                      "WHERE project_name = ? ORDER BY created_at, id",
                                      {project})}};
}

Json story_comments(Db& db, const std::string& story_id) {
  return query_rows(db,
                    "SELECT id, story_id, author, body, created_at, project_name FROM story_comments WHERE story_id = ? "
                    "ORDER BY created_at, id",
                    {story_id});
}

Result<Json> add_comment(Db& db, const std::string& project, const std::string& story_id, const Json& body) {
  const std::string text = text_member(body, "body");
  if (project.empty() || text.empty()) return fail(400, "project_name and body are required");
  std::string author = text_member(body, "author");
  if (author.empty()) author = "user";
  // Taken once, so the reply carries the same time as the stored row.
  const std::string created = local_seconds(now());
  exec_sql(db, "INSERT INTO story_comments (story_id, author, body, created_at, project_name) VALUES (?, ?, ?, ?, ?)",
           {story_id, author, text, created, project});
  return Json{{"ok", true}, {"story_id", story_id}, {"created_at", created}};
}

// The story id wins when both ids are given. One story gives "summary", null when nothing is
// written; the other two forms give a "summaries" list.
Result<Json> get_task_summaries(Db& db, const std::string& project, const std::optional<std::string>& story_id,
                             const std::optional<std::string>& epic_id) {
  if (project.empty()) return fail(400, "project query param required");
  if (story_id) {
    auto row = query_row(db, "SELECT * FROM task_summaries WHERE project_name = ? AND story_id = ?",
                         {project, to_upper(*story_id)});
    return Json{{"summary", row.value_or(Json(nullptr))}};
  }
  if (epic_id) {
    // The written summary when there is one, else the story's own.
    return Json{
        {"summaries",
         query_rows(db,
                    "SELECT s.story_id, s.title, s.status, s.priority, "
                    "COALESCE(NULLIF(t.content, ''), NULLIF(s.summary, '')) AS summary FROM stories s "
                    "LEFT JOIN task_summaries t ON t.project_name = s.project_name AND t.story_id = upper(s.story_id) "
                    "WHERE s.project_name = ? AND s.epic_id = ? AND s.status IN " +
                        std::string(FINISHED_SQL) +
                        " AND COALESCE(NULLIF(t.content, ''), NULLIF(s.summary, '')) IS NOT NULL "
                        "ORDER BY COALESCE(s.priority, 999), s.story_id",
                    {project, to_upper(*epic_id)})}};
  }
  return Json{{"summaries",
               query_rows(db, "SELECT * FROM task_summaries WHERE project_name = ? ORDER BY story_id", {project})}};
}

// Upsert: a second write for the same story replaces content and time. ON CONFLICT needs a unique
// key on project_name and story_id. The row is stored under the upper-cased id, while the reply
// echoes the id as sent: "epic-1-s02" is stored as EPIC-1-S02.
Result<Json> put_task_summary(Db& db, const std::string& project, const Json& body) {
  const std::string story_id = text_member(body, "story_id"), content = text_member(body, "content");
  if (project.empty() || story_id.empty() || content.empty())
    return fail(400, "project_name, story_id, and content are required");
  const std::string updated = local_minute(now());
  exec_sql(db,
           "INSERT INTO task_summaries (project_name, story_id, content, updated_at) VALUES (?, ?, ?, ?) "
           "ON CONFLICT (project_name, story_id) DO UPDATE SET content = excluded.content, "
           "updated_at = excluded.updated_at",
           {project, to_upper(story_id), content, updated});
  return Json{{"ok", true}, {"story_id", story_id}, {"updated_at", updated}};
}

}  // namespace kav::planning
