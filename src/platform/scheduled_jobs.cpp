/*
 * Stores scheduled job definitions and a log of their runs in two tables. Definition writes check
 * the members that have fixed values, copy the listed members of the JSON body into a column set,
 * and turn that into one INSERT or UPDATE. Runs hang on a definition's skill_name, not on its id:
 * functions that take a job id first look up the name and then work on the rows under it. Both
 * ways of logging a run end in the same upsert.
 */
#include "platform/scheduled_jobs.hpp"

#include "common/clock.hpp"
#include "platform/jobs/zone.hpp"
#include "runtime/sql.hpp"

namespace kav::platform {
namespace {

// Shared by the list and the single read, so both return rows of the same shape.
constexpr const char* DEFINITION_COLUMNS =
    "SELECT id, skill_name, frequency, cron_expression, scheduled_time, run_days, context_payload, active, on_missed, "
    "timezone, resume_on_interrupt, created_at, updated_at FROM scheduled_job_definitions";

// The members a definition write may carry, in column order.
constexpr std::string_view WRITABLE[] = {"skill_name", "frequency",          "cron_expression", "scheduled_time",
                                         "run_days",   "context_payload",    "active",          "on_missed",
                                         "timezone",   "resume_on_interrupt"};

// Treats null like an absent member, so a null in an update leaves the column as it was. The
// pointer leads into body and is good only while body lives unchanged.
const Json* given(const Json& body, std::string_view key) {
  auto it = body.find(key);
  return it == body.end() || it->is_null() ? nullptr : &*it;
}

// Checks only members that are given, which lets create and update share it; nullopt means no
// objection.
std::optional<Error> bad_on_missed_or_zone(const Json& body) {
  if (const Json* m = given(body, "on_missed"); m && *m != "catch_up" && *m != "skip")
    return detail_error(422, "on_missed must be one of: catch_up, skip");
  if (const Json* z = given(body, "timezone"); z && !jobs::is_time_zone_name(z->get<std::string>()))
    return detail_error(422, "timezone '" + z->get<std::string>() + "' is not a recognised IANA timezone name");
  return std::nullopt;
}

// Doubles as the existence check: callers take nullopt to mean that no such definition exists.
std::optional<std::string> job_name(Db& db, int64_t id) {
  return query_text(db, "SELECT skill_name FROM scheduled_job_definitions WHERE id = ?", {id});
}

Error no_definition() {
  return detail_error(404, "job definition not found");
}

// Keeps one row per job name and date: logging "running" and later "success" for the same day
// leaves a single row saying "success". Notes are replaced too, so a second entry without notes
// clears the first one's. The conflict clause needs a unique index on (job_name, run_date).
Result<Json> upsert_run(Db& db, const std::string& name, const Json& body) {
  const Json date = body["run_date"], status = body["status"];
  exec_sql(db,
           "INSERT INTO scheduled_job_runs (job_name, run_date, status, notes) VALUES (?, ?, ?, ?) "
           "ON CONFLICT (job_name, run_date) DO UPDATE SET status = excluded.status, notes = excluded.notes",
           {name, date, status, body.value("notes", Json(nullptr))});
  return Json{{"ok", true}, {"job_name", name}, {"run_date", date}, {"status", status}};
}

}  // namespace

Json list_job_definitions(Db& db) {
  return select_rows(db, DEFINITION_COLUMNS, Where(), "ORDER BY id");
}

Json list_job_runs_of_month(Db& db, const std::string& month) {
  // Compares a prefix of the month's own length: "2024-05" is 7 characters and matches
  // "2024-05-17". Unlike LIKE, this gives % and _ no special meaning.
  return query_rows(db,
                    "SELECT job_name, run_date, status, notes FROM scheduled_job_runs "
                    "WHERE substr(run_date, 1, length(?)) = ? ORDER BY run_date, id",
                    {month, month});
}

Result<Json> create_job_definition(Db& db, const Json& body) {
  const Json* frequency = given(body, "frequency");
  if (!frequency ||
      (*frequency != "cron" && *frequency != "daily" && *frequency != "monthly" && *frequency != "weekly"))
    return fail(422, "frequency must be one of: cron, daily, monthly, weekly");
  if (auto why = bad_on_missed_or_zone(body)) return std::unexpected(*why);
  ColumnValues values;
  // Only names from WRITABLE become columns; other members, such as id or created_at, are ignored.
  for (auto key : WRITABLE)
    if (const Json* v = given(body, key)) values.set(key, *v);
  // Defaults come after the copy so that given values win. As given() skips nulls, {"timezone":
  // null} also ends up as UTC.
  if (!values.has("active")) values.set("active", 1);
  if (!values.has("on_missed")) values.set("on_missed", "skip");
  if (!values.has("timezone")) values.set("timezone", "UTC");
  if (!values.has("resume_on_interrupt")) values.set("resume_on_interrupt", 0);
  // One stamp for both columns, so a new row has equal created_at and updated_at.
  const std::string stamp = now_local_seconds();
  values.set("created_at", stamp);
  values.set("updated_at", stamp);
  insert_row(db, "scheduled_job_definitions", values);
  // Read straight after the insert, since another insert on this connection would change it.
  // skill_name has no default and must come in the body, as its entry is dereferenced here.
  return Json{{"id", last_insert_id(db)},
              {"skill_name", *values.find("skill_name")},
              {"frequency", *frequency},
              {"on_missed", *values.find("on_missed")},
              {"timezone", *values.find("timezone")},
              {"resume_on_interrupt", *values.find("resume_on_interrupt")},
              {"created_at", stamp}};
}

Result<Json> get_job_definition(Db& db, int64_t id) {
  auto rows = select_rows(db, DEFINITION_COLUMNS, Where().add("id = ?", id));
  if (rows.empty()) return fail(404, "not found");
  return rows[0];
}

Result<Json> update_job_definition(Db& db, int64_t id, const Json& body) {
  if (auto why = bad_on_missed_or_zone(body)) return std::unexpected(*why);
  // Taken before the existence check, so that the row cannot be deleted between the check and the
  // update.
  WriteTx tx(db);
  if (!job_name(db, id)) return fail(404, "not found");
  ColumnValues values;
  for (auto key : WRITABLE)
    if (const Json* v = given(body, key)) values.set(key, *v);
  // Must precede setting updated_at, which would make the set non-empty every time.
  if (values.empty()) return fail(422, "no updatable fields provided");
  values.set("updated_at", now_local_seconds());
  update_rows(db, "scheduled_job_definitions", values, Where().add("id = ?", id));
  tx.commit();
  return get_job_definition(db, id);
}

void delete_job_definition(Db& db, int64_t id) {
  // An unknown id deletes nothing and raises no error. Logged runs are not touched by this
  // statement.
  exec_sql(db, "DELETE FROM scheduled_job_definitions WHERE id = ?", {id});
}

Result<Json> log_job_run(Db& db, const Json& body) {
  const Json status = body["status"];
  if (status != "failure" && status != "success" && status != "unknown")
    return fail(422, "\"status\" must be one of: failure, success, unknown");
  // The name is not looked up, so a run can be logged for a job without a definition.
  return upsert_run(db, body["job_name"].get<std::string>(), body);
}

Result<Json> log_run_of_job(Db& db, int64_t id, const Json& body) {
  const Json status = body["status"];
  if (status != "failure" && status != "interrupted" && status != "running" && status != "success" &&
      status != "unknown")
    return fail(422, "\"status\" must be one of: failure, interrupted, running, success, unknown");
  // Comes after the status check: a bad status answers 422 even when the id is unknown.
  auto name = job_name(db, id);
  if (!name) return std::unexpected(no_definition());
  return upsert_run(db, *name, body);
}

Result<Json> list_runs_of_job(Db& db, int64_t id, int64_t limit, int64_t offset) {
  auto name = job_name(db, id);
  if (!name) return std::unexpected(no_definition());
  return query_rows(db,
                    "SELECT id, job_name, run_date, status, notes FROM scheduled_job_runs WHERE job_name = ? "
                    "ORDER BY run_date DESC, id DESC LIMIT ? OFFSET ?",
                    {*name, limit, offset});
}

Result<Json> get_run_of_job(Db& db, int64_t id, int64_t run_id) {
  auto name = job_name(db, id);
  if (!name) return fail(404, "not found");
  // Matching the name as well as the id keeps a run of another job from being read through this
  // one; it answers 404.
  auto row = query_row(
      db, "SELECT id, job_name, run_date, status, notes FROM scheduled_job_runs WHERE id = ? AND job_name = ?",
      {run_id, *name});
  if (!row) return fail(404, "not found");
  return *row;
}

}  // namespace kav::platform
