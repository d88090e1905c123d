/*
 * Keeps the records of skill runs and research runs in the tables skill_runs and research_run_log.
 * A run is inserted as running and later changed by an update or a completion that must match both
 * its id and its project; the lists build their filters with Where and sort newest first. Input
 * the checks refuse comes back as a failed Result before a row is changed. Rows left running by an
 * earlier process are closed by mark_interrupted_runs, which has to run before new runs are
 * started.
 */
#include "execution/skill_runs.hpp"

#include <array>
#include <cctype>
#include <cmath>

#include "common/clock.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "execution/filters.hpp"
#include "runtime/sql.hpp"

namespace kav::execution {
namespace {

// The statuses a caller may set on a skill run; interrupted is absent because
// mark_interrupted_runs writes it. The message in update_skill_run spells out the same four, so
// the two must be changed together.
constexpr std::string_view CALLER_STATUSES = "running|completed|failed|cancelled";

// The optional fields a run starts with, stored as given ("" as null).
constexpr Column START_COLUMNS[] = {
    {.name = "session_id", .type = ColType::any, .trim = Trim::empty_null},
    {.name = "epic_id", .type = ColType::any, .trim = Trim::empty_null},
    {.name = "story_id", .type = ColType::any, .trim = Trim::empty_null},
    {.name = "prompt", .type = ColType::any, .trim = Trim::empty_null},
    {.name = "refinement_queue_id", .type = ColType::any, .trim = Trim::empty_null},
    {.name = "phase_id", .type = ColType::any, .trim = Trim::empty_null},
    {.name = "service_id", .type = ColType::any, .trim = Trim::empty_null},
};

// What a run update may change besides its status: text trimmed, nothing left stored as null.
constexpr Column UPDATE_COLUMNS[] = {
    {.name = "tokens_total", .type = ColType::integer_any, .nullable = false, .min = 0},
    {.name = "notes", .type = ColType::text_any, .trim = Trim::strip_null},
    {.name = "full_report", .type = ColType::text_any, .trim = Trim::strip_null},
    {.name = "epic_ids_worked", .type = ColType::text_any, .trim = Trim::strip_null},
    {.name = "unit_ids_worked", .type = ColType::text_any, .trim = Trim::strip_null},
};

// Seconds from a stored local stamp to `end`, to one decimal; nullopt when
// the stamp is not YYYY-MM-DD HH:MM:SS.
std::optional<double> seconds_since(const std::string& started_at, SysTime end) {
  // Each d stands for a digit and every other character must match exactly, so a stamp with a T
  // between date and time fails at index 10. Comparing the sizes first keeps started_at[i] within
  // range.
  static constexpr std::string_view shape = "dddd-dd-dd dd:dd:dd";
  if (started_at.size() != shape.size()) return std::nullopt;
  for (size_t i = 0; i < shape.size(); ++i) {
    // The cast matters because isdigit is undefined for negative values, which a plain char
    // outside ASCII can have.
    const bool digit = std::isdigit(static_cast<unsigned char>(started_at[i]));
    if (shape[i] == 'd' ? !digit : started_at[i] != shape[i]) return std::nullopt;
  }
  // The shape alone would admit a month of 13, so the outcome of the parse is checked as well.
  auto start = parse_timestamp(started_at, false);
  if (!start) return std::nullopt;
  const double secs = std::chrono::duration<double>(end - *start).count();
  // Ties go to the even digit: 12.25 seconds becomes 12.2, not 12.3.
  return round_half_even(secs, 1);
}

}  // namespace

Result<Json> start_skill_run(Db& db, const std::string& project, const Json& body) {
  auto skill = required_text(body, "skill_name");
  if (!skill) return fail(400, "skill_name is required");
  auto given = read_columns(body, START_COLUMNS);
  if (!given) return std::unexpected(given.error());
  // project_name, status and started_at come from the server. None of them is in START_COLUMNS,
  // the only other fields read from the body, so a caller cannot start a run with a status of its
  // own.
  ColumnValues row;
  row.set("project_name", project);
  row.set("skill_name", *skill);
  row.set("status", "running");
  row.set("started_at", now_local_seconds());
  for (const auto& [column, value] : given->items()) row.set(column, value);
  insert_row(db, "skill_runs", row);
  // Has to follow the insert directly on the same handle, since another insert there would replace
  // the id.
  return Json{{"id", last_insert_id(db)}};
}

Result<Json> update_skill_run(Db& db, const std::string& project, int64_t id, const Json& body) {
  std::optional<std::string> status;
  if (body.contains("status")) {
    constexpr Column STATUS{.name = "status", .nullable = false, .choices = CALLER_STATUSES};
    if (!read_value(body["status"], STATUS)) return fail(400, "invalid status; must be one of: cancelled, completed, failed, running");
    status = body["status"].get<std::string>();
  }
  auto sets = read_columns(body, UPDATE_COLUMNS);
  if (!sets) return std::unexpected(sets.error());
  // Opened only once the body has been checked, so bad input does not start a write. started_at
  // and the duration computed from it belong to one transaction, and the early returns below leave
  // without a commit.
  WriteTx tx(db);
  auto run = query_row(db, "SELECT started_at FROM skill_runs WHERE id = ? AND project_name = ?", {id, project});
  if (!run) return fail(400, "run not found");
  if (status) {
    sets->set("status", *status);
    // Any status but running ends the run. Started at 10:00:00 and ended at 10:01:30, it gets a
    // duration of 90.0; if started_at is not a well-formed string, the duration becomes null and
    // the update still goes through. One end value feeds both columns, so they agree. Setting
    // running leaves both untouched.
    if (*status != "running") {
      const SysTime end = now();
      sets->set("completed_at", local_seconds(end));
      const Json& started = (*run)["started_at"];
      auto secs = started.is_string() ? seconds_since(started.get<std::string>(), end) : std::nullopt;
      sets->set("duration_seconds", secs ? Json(*secs) : Json(nullptr));
    }
  }
  // The presence of the key decides: a false value stores 0, while an absent key leaves the column
  // alone.
  if (body.contains("refinement_enabled")) sets->set("refinement_enabled_at_run", truthy(body["refinement_enabled"]) ? 1 : 0);
  // Must come after status and refinement_enabled, since either of them alone is enough for an
  // update.
  if (sets->empty()) return fail(400, "no fields to update");
  // The id is enough here because the query above has already matched it to the project.
  update_rows(db, "skill_runs", *sets, Where().add("id = ?", id));
  tx.commit();
  return Json{{"ok", true}};
}

Json list_skill_runs(Db& db, const RunListQuery& q) {
  Where c;
  c.add("project_name = ?", q.project);
  c.add_if("skill_name = ?", q.skill_name);
  c.add_if("started_at >= ?", q.date_from);
  // Stamps compare as text, and a bare day sorts before every time within it. That suits date_from
  // as it is, but as an upper bound it would cut off the day itself, hence through_day.
  if (q.date_to) c.add("started_at <= ?", through_day(*q.date_to));
  c.add_if("status = ?", q.status);
  c.add_if("service_id = ?", q.service_id);
  c.add_if("phase_id = ?", q.phase_id);
  // The page values go into a copy because the count below reuses the filter without LIMIT and
  // OFFSET; total thus covers all matching runs, not just this page.
  Params page = c.params();
  page.push_back(q.page_size);
  page.push_back(page_offset(q.page, q.page_size));
  // Stamps hold whole seconds, so runs can tie; the id settles their order and keeps pages from
  // overlapping.
  Json runs = query_rows(
      db, "SELECT * FROM skill_runs" + c.sql() + " ORDER BY started_at DESC, id DESC LIMIT ? OFFSET ?", page);
  Json total = query_value(db, "SELECT COUNT(*) FROM skill_runs" + c.sql(), c.params());
  return Json{{"runs", std::move(runs)}, {"total", std::move(total)}};
}

Json skill_run_names(Db& db, const std::string& project) {
  Json names = Json::array();
  for (auto& r : query_rows(db, "SELECT DISTINCT skill_name FROM skill_runs WHERE project_name = ? ORDER BY skill_name",
                            {project}))
    names.push_back(r["skill_name"]);
  return Json{{"skill_names", std::move(names)}};
}

Result<Json> session_run(Db& db, const std::string& session_id) {
  auto run = query_row(db, "SELECT * FROM skill_runs WHERE session_id = ? ORDER BY id DESC LIMIT 1", {session_id});
  if (!run) return fail(404, "session not found");
  return Json{{"run", std::move(*run)}};
}

// Must choose the same row as session_run, newest id first, or ownership would be judged on a
// different run from the one returned.
std::optional<std::string> session_run_project(Db& db, const std::string& session_id) {
  return query_text(db, "SELECT project_name FROM skill_runs WHERE session_id = ? ORDER BY id DESC LIMIT 1",
                    {session_id});
}

Result<Json> start_research_run(Db& db, const std::string& project, const Json& body) {
  auto title = required_text(body, "title");
  if (!title) return fail(400, "title is required");
  // Stays "Feature" when topic_type is absent, null or blank; another string is stored trimmed,
  // and any other type is refused.
  Json topic = "Feature";
  if (body.contains("topic_type") && !body["topic_type"].is_null()) {
    if (!body["topic_type"].is_string()) return fail(400, "topic_type must be a string");
    if (auto t = strip(body["topic_type"].get<std::string>()); !t.empty()) topic = t;
  }
  exec_sql(db,
           "INSERT INTO research_run_log (project_name, title, topic_type, run_status, started_at) "
           "VALUES (?, ?, ?, 'running', ?)",
           {project, *title, topic, now_local_seconds()});
  return Json{{"id", last_insert_id(db)}};
}

Result<Json> complete_research_run(Db& db, const std::string& project, int64_t id, const Json& body) {
  Json status = "completed";
  // An absent, null or blank status means completed. Other text is stored as sent, without the
  // trimming and without the CALLER_STATUSES check.
  if (body.contains("status") && !body["status"].is_null()) {
    if (!body["status"].is_string()) return fail(400, "status must be a string");
    if (!strip(body["status"].get<std::string>()).empty()) status = body["status"];
  }
  ColumnValues sets;
  sets.set("run_status", status);
  sets.set("completed_at", now_local_seconds());
  if (body.contains("item_id")) {
    // Only a given item replaces the recorded one.
    constexpr Column ITEM{.name = "item_id", .type = ColType::integer_any};
    auto item = read_value(body["item_id"], ITEM);
    if (!item) return std::unexpected(item.error());
    sets.set("item_id", *item);
  }
  // The update matches id and project itself, so zero changed rows means this project has no such
  // session and no separate lookup is needed.
  if (update_rows(db, "research_run_log", sets, Where().add("id = ?", id).add("project_name = ?", project)) == 0)
    return fail(400, "run session not found");
  return Json{{"ok", true}};
}

Json list_research_runs(Db& db, const std::string& project, int64_t limit, const std::optional<std::string>& status) {
  Where c;
  c.add("project_name = ?", project);
  c.add_if("run_status = ?", status);
  Params params = c.params();
  params.push_back(limit);
  return Json{
      {"runs",
       query_rows(db, "SELECT * FROM research_run_log" + c.sql() + " ORDER BY started_at DESC, id DESC LIMIT ?",
                  params)}};
}

InterruptedRuns mark_interrupted_runs(Db& db) {
  // One stamp serves both tables. It records when the repair ran, not when the run really stopped,
  // and duration_seconds is left as it was.
  const std::string stamp = now_local_seconds();
  // Both updates share a transaction, so they are committed together and the two counts describe
  // one repair.
  WriteTx tx(db);
  InterruptedRuns out;
  out.research_runs = exec_sql(
      db, "UPDATE research_run_log SET run_status = 'interrupted', completed_at = ? WHERE run_status = 'running'",
      {stamp});
  out.skill_runs =
      exec_sql(db, "UPDATE skill_runs SET status = 'interrupted', completed_at = ? WHERE status = 'running'", {stamp});
  tx.commit();
  return out;
}

}  // namespace kav::execution
