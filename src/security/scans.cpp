/*
 * Stores scan runs and their findings, from the `running` row a run starts as to its final status.
 * Findings are attached to a run by its id, and the run ends through a status sent by a caller or
 * through the fail and complete functions. Reads for a project treat another project's run as
 * missing, while changes to an existing run go by its id alone. Writes sit in a WriteTx and last
 * once it is committed, so an early error return stores nothing.
 */
#include "security/scans.hpp"

#include "common/clock.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "security/tickets.hpp"

namespace kav::security {
namespace {

bool is_scan_status(std::string_view s) {
  return s == "running" || s == "completed" || s == "failed" || s == "cancelled";
}

// A finding's text member: kept when it is text, a number's text otherwise, null when absent.
Json finding_text(const Json& f, const char* key) {
  // Absent and null both give null. Other values that are not text are stored as their compact
  // JSON, so 42 becomes the text "42".
  if (!f.contains(key) || f[key].is_null()) return nullptr;
  return f[key].is_string() ? f[key] : Json(dump_compact(f[key]));
}

}  // namespace

Json create_scan_run(Db& db, const std::string& project) {
  const std::string stamp = now_local_seconds();
  WriteTx tx(db);
  exec_sql(db, "INSERT INTO scan_runs (project_name, started_at, status) VALUES (?, ?, 'running')", {project, stamp});
  const int64_t id = last_insert_id(db);
  tx.commit();
  return Json{{"ok", true}, {"id", id}, {"started_at", stamp}};
}

Result<Json> get_scan_run(Db& db, const std::string& project, int64_t id) {
  auto row = query_row(db, "SELECT id, status, started_at, completed_at FROM scan_runs WHERE id = ? AND project_name = ?",
                       {id, project});
  if (!row) return fail(404, "scan run not found");
  return *row;
}

Result<Json> scan_findings(Db& db, const std::string& project, int64_t id) {
  // Tells a run without findings, which gives an empty list, from one that is missing or another
  // project's. The findings query itself does not look at the project.
  if (query_value(db, "SELECT 1 FROM scan_runs WHERE id = ? AND project_name = ?", {id, project}).is_null())
    return fail(404, "not found");
  // `low` and `info` share the last rank, so they come mixed in id order.
  return query_rows(db,
                    "SELECT id, severity, affected_area, description, recommended_fix FROM scan_findings "
                    "WHERE scan_run_id = ? ORDER BY CASE severity WHEN 'critical' THEN 1 WHEN 'high' THEN 2 "
                    "WHEN 'medium' THEN 3 ELSE 4 END, id",
                    {id});
}

std::optional<std::string> scan_run_project(Db& db, int64_t id) {
  return query_text(db, "SELECT project_name FROM scan_runs WHERE id = ?", {id});
}

Result<Json> set_scan_run_status(Db& db, int64_t id, const Json& status) {
  // The text is trimmed but not lower-cased: " failed " is accepted and "Failed" answers 400. A
  // value that is not text becomes empty and fails the same check.
  const std::string s = status.is_string() ? strip(status.get<std::string>()) : "";
  if (!is_scan_status(s)) return fail(400, "status must be one of: " + std::string(SCAN_STATUS_CHOICES));
  WriteTx tx(db);
  // Setting `running` leaves completed_at as it was. The changed row count also serves as the
  // check that the run exists.
  const int changed =
      s == "running"
          ? exec_sql(db, "UPDATE scan_runs SET status = ? WHERE id = ?", {s, id})
          : exec_sql(db, "UPDATE scan_runs SET status = ?, completed_at = ? WHERE id = ?", {s, now_local_seconds(), id});
  if (changed == 0) return fail(404, "scan run not found");
  tx.commit();
  return Json{{"ok", true}, {"id", id}, {"status", s}};
}

Result<Json> add_scan_findings(Db& db, const Json& body) {
  const Json b = body.is_object() ? body : Json::object();
  const Json run = b.value("scan_run_id", Json());
  auto id = json_int(run);
  // Blank text counts as missing, so "  " is reported as required while "abc" is reported as not
  // an integer.
  if (run.is_null() || (run.is_string() && strip(run.get<std::string>()).empty())) return fail(400, "scan_run_id is required");
  if (!id) return fail(400, "scan_run_id must be an integer");
  const Json findings = b.value("findings", Json());
  if (!findings.is_array()) return fail(400, "findings must be an array");
  WriteTx tx(db);
  if (query_value(db, "SELECT 1 FROM scan_runs WHERE id = ?", {*id}).is_null())
    return fail(404, "scan run not found");
  int inserted = 0;
  for (const Json& f : findings) {
    if (!f.is_object()) return fail(400, "each finding must be an object");
    std::string severity = to_lower(strip(json_str(f, "severity")));
    // An unknown or missing severity does not reject the report; "urgent" is stored as `medium`.
    if (!is_severity(severity)) severity = "medium";
    exec_sql(db,
             "INSERT INTO scan_findings (scan_run_id, severity, affected_area, description, recommended_fix) "
             "VALUES (?, ?, ?, ?, ?)",
             {*id, severity, finding_text(f, "affected_area"), finding_text(f, "description"),
              finding_text(f, "recommended_fix")});
    ++inserted;
  }
  tx.commit();
  return Json{{"ok", true}, {"inserted", inserted}};
}

void fail_scan_run(Db& db, int64_t id, const std::string& why) {
  log_warning("security", "scan_run=" + std::to_string(id) + " failed: " + why);
  WriteTx tx(db);
  exec_sql(db, "UPDATE scan_runs SET status = 'failed', completed_at = ? WHERE id = ?", {now_local_seconds(), id});
  tx.commit();
}

void complete_scan_run(Db& db, int64_t id) {
  WriteTx tx(db);
  // The status condition lets a run that was cancelled or failed in the meantime keep its status
  // and completion time. Matching no row is not an error.
  exec_sql(db, "UPDATE scan_runs SET status = 'completed', completed_at = ? WHERE id = ? AND status = 'running'",
           {now_local_seconds(), id});
  tx.commit();
}

}  // namespace kav::security
