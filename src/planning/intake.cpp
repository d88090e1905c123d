/*
 * Keeps a project's intake entries in one table and serves them as JSON. A submission passes its
 * required members first, then the optional ones through a column table; a change goes through a
 * second table that leaves out project, type and submission time. Project, type, title and
 * submission minute together identify an entry: submitting drops a repeat of all four, and
 * updating refuses a title that would create one. Reads by id alone serve callers that first need
 * to learn the owning project.
 */
#include "planning/intake.hpp"

#include <span>

#include "common/clock.hpp"
#include "runtime/sql.hpp"

namespace kav::planning {
namespace {

// Submission fields after the three required ones.
constexpr Column SUBMIT_COLUMNS[] = {
    {.name = "description", .type = ColType::text_any},        {.name = "priority", .type = ColType::text_any},
    {.name = "notes", .type = ColType::text_any},              {.name = "steps_to_reproduce", .type = ColType::text_any},
    {.name = "expected", .type = ColType::text_any},           {.name = "actual", .type = ColType::text_any},
    {.name = "severity", .type = ColType::text_any},           {.name = "commit_sha", .type = ColType::text_any},
    {.name = "phase_id", .type = ColType::text_any},           {.name = "service_id", .type = ColType::text_any},
    {.name = "screenshot_filename", .type = ColType::text_any}, {.name = "milestone_id", .type = ColType::integer_any},
    {.name = "recommended_fix", .type = ColType::text_any},
};

// What a PATCH may change, in the order it is written.
constexpr Column UPDATE_COLUMNS[] = {
    {.name = "title", .type = ColType::text_any},      {.name = "description", .type = ColType::text_any},
    {.name = "priority", .type = ColType::text_any},   {.name = "notes", .type = ColType::text_any},
    {.name = "steps_to_reproduce", .type = ColType::text_any}, {.name = "expected", .type = ColType::text_any},
    {.name = "actual", .type = ColType::text_any},     {.name = "severity", .type = ColType::text_any},
    {.name = "recommended_fix", .type = ColType::text_any},    {.name = "milestone_id", .type = ColType::integer_any},
};

// An empty first member counts as not given, so {"intake_type": "", "type": "bug"} yields "bug".
std::string either(const Json& body, const char* first, const char* second) {
  std::string v = text_member(body, first);
  return v.empty() ? text_member(body, second) : v;
}

}  // namespace

std::optional<std::string> intake_project(Db& db, int64_t id) {
  return query_text(db, "SELECT project_name FROM intake_entries WHERE id = ?", {id});
}

std::string submitted_type(const Json& body) { return either(body, "intake_type", "type"); }

// The project condition applies to each listing, and a filter narrows it further when set. Times
// go down to the minute only, so id breaks ties between entries of the same minute.
Json list_intake(Db& db, const std::string& project, const IntakeFilter& f) {
  Where where;
  where.add("project_name = ?", project).add_if("intake_type = ?", f.type);
  // phase_id and service_id are kept as the text they were given in.
  if (f.phase_id) where.add("phase_id = ?", std::to_string(*f.phase_id));
  if (f.service_id) where.add("service_id = ?", std::to_string(*f.service_id));
  where.add_if("title = ?", f.title);
  return Json{{"intake", select_rows(db, "SELECT * FROM intake_entries", where, "ORDER BY submitted_at DESC, id DESC")}};
}

Result<Json> submit_intake(Db& db, const Json& body) {
  const std::string project = either(body, "project_name", "project");
  const std::string type = submitted_type(body);
  const std::string title = text_member(body, "title");
  if (project.empty() || type.empty() || title.empty())
    return fail(400, "project_name, intake_type, and title are required");
  auto given = read_columns(body, SUBMIT_COLUMNS);
  if (!given) return std::unexpected(given.error());
  ColumnValues row;
  row.set("project_name", project);
  row.set("intake_type", type);
  // Cutting the time to the minute is what lets a quick resubmission collide with the first one.
  row.set("submitted_at", local_minute(now()));
  row.set("title", title);
  for (const auto& [column, value] : given->items()) row.set(column, value);
  // The same item within the same minute is dropped: the change count tells.
  const int changed = insert_row(db, "intake_entries", row, "INSERT OR IGNORE");
  // An ignored insert leaves SQLite's last insert id at some earlier row, so 0 is returned instead
  // of an id that belongs to another entry.
  return Json{{"ok", true}, {"id", changed ? last_insert_id(db) : 0}};
}

// The write transaction opens before the entry is read, so the duplicate test and the update work
// on the same state.
Result<Json> update_intake(Db& db, int64_t id, const Json& body) {
  auto sets = read_columns(body, UPDATE_COLUMNS);
  if (!sets) return std::unexpected(sets.error());
  WriteTx tx(db);
  auto entry = query_row(db, "SELECT project_name, intake_type, submitted_at, title FROM intake_entries WHERE id = ?", {id});
  if (!entry) return fail(404, "intake entry not found: " + std::to_string(id));
  // Of the four identifying columns only the title can change here, so the test is needed only
  // when one is given. The entry's own id is left out, which lets a caller send the current title
  // again.
  if (const Json* title = sets->find("title");
      title && query_row(db,
                         "SELECT id FROM intake_entries WHERE project_name = ? AND intake_type = ? AND submitted_at = ? "
                         "AND title = ? AND id <> ?",
                         {(*entry)["project_name"], (*entry)["intake_type"], (*entry)["submitted_at"], *title, id}))
    return fail(409, "another intake entry of this project has the same type, title and submission minute");
  update_rows(db, "intake_entries", *sets, Where().add("id = ?", id));
  tx.commit();
  return Json{{"ok", true}, {"id", id}};
}

// The project is part of the match, so an id that belongs to another project answers 404 just like
// an unknown one.
Result<Json> delete_intake(Db& db, const std::string& project, int64_t id) {
  if (project.empty()) return fail(400, "project query param required");
  if (exec_sql(db, "DELETE FROM intake_entries WHERE id = ? AND project_name = ?", {id, project}) == 0)
    return fail(404, "intake entry not found: " + std::to_string(id));
  return Json{{"ok", true}, {"id", id}};
}

}  // namespace kav::planning
