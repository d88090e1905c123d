/*
 * Stores which suites report results, in suite_registry, and the flakiness settings of a project,
 * in ut_settings. Suites arrive by hand or through an upload; both ways upsert on project,
 * microservice and suite, and differ in the flag they insert and in whether a disabled entry is
 * refreshed. Staleness is not stored but worked out from last_registered_at on each listing.
 * Settings fall back to built-in defaults when no readable row exists, and an update merges the
 * given values over whatever that read returns.
 */
#include "execution/test_registry.hpp"

#include <chrono>

#include "common/text.hpp"
#include "execution/filters.hpp"
#include "runtime/sql.hpp"

namespace kav::execution {
namespace {

// Whether an ISO-8601 time names its zone: "Z" at the end, or an offset after the time of day.
bool has_zone(std::string_view t) {
  // Ten characters are a bare date, YYYY-MM-DD, which has no time of day and so no zone.
  if (t.size() <= 10) return false;
  if (t.back() == 'Z' || t.back() == 'z') return true;
  // The search starts behind the date and its separator, so the hyphens of the date are not taken
  // for an offset. In YYYY-MM-DDTHH:MM:SS+02:00 the plus is found at index 19.
  return t.find_first_of("+-", 11) != std::string_view::npos;
}

// The JSON type decides and not the value, so 3.0 is refused as well.
std::optional<int64_t> whole(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(v.get<uint64_t>(), INT64_MAX));
  return std::nullopt;  // booleans, fractions and text are not whole numbers here
}

}  // namespace

// The comparison is strict: with 7 days, an entry exactly 168 hours old is not stale yet. A text
// that has a zone but cannot be parsed is not stale either.
bool is_stale(const std::string& registered_at, int64_t days, SysTime now) {
  if (!has_zone(registered_at)) return false;
  auto t = parse_timestamp(registered_at);
  if (!t) return false;
  return now - *t > std::chrono::hours(24) * days;
}

Json registry_entries(Db& db, const std::string& project, const std::optional<std::string>& microservice,
                      int64_t stale_days) {
  Where w;
  w.add("project_name = ?", project).add_if("microservice_id = ?", microservice);
  // Read once, so that all rows of a listing are aged against the same instant.
  const SysTime now_t = now();
  Json out = Json::array();
  for (auto& r : select_rows(db,
                             "SELECT id, microservice_id, suite_name, last_registered_at, auto_registered, "
                             "auto_register_disabled FROM suite_registry",
                             w, "ORDER BY microservice_id, suite_name")) {
    // May be null; the type check below must come before the text is taken, and a row without a
    // time is reported as not stale.
    const Json at = r["last_registered_at"];
    out.push_back(Json{{"id", r["id"]},
                       {"microservice_id", r["microservice_id"]},
                       {"suite_name", r["suite_name"]},
                       {"last_registered_at", at},
                       {"auto_registered", truthy(r["auto_registered"])},
                       {"auto_register_disabled", truthy(r["auto_register_disabled"])},
                       {"stale", at.is_string() && is_stale(at.get<std::string>(), stale_days, now_t)}});
  }
  return out;
}

Json list_registry(Db& db, const std::string& project, const std::optional<std::string>& microservice,
                   int64_t stale_days) {
  Json entries = registry_entries(db, project, microservice, stale_days);
  // Taken before the entries are moved into the result, after which their size could no longer be
  // relied on.
  const size_t total = entries.size();
  return Json{{"entries", std::move(entries)}, {"total", total}};
}

// The project is part of the condition, so an id that belongs to another project gives the same
// 404 as an unknown one.
Result<Json> registry_entry(Db& db, const std::string& project, int64_t id) {
  auto row = query_row(db,
                       "SELECT id, microservice_id, suite_name, last_registered_at, auto_registered, "
                       "auto_register_disabled FROM suite_registry WHERE id = ? AND project_name = ?",
                       {id, project});
  if (!row) return fail(404, "not found");
  return Json{{"entry", std::move(*row)}};
}

Result<Json> register_suite(Db& db, const std::string& project, const Json& body) {
  auto microservice = required_text(body, "microservice_id");
  auto suite = required_text(body, "suite_name");
  if (!microservice || !suite) return fail(400, "microservice_id and suite_name required");
  // The upsert and the lookup of the id share one transaction, so the row cannot be deleted
  // between them. On conflict only the time changes; an entry first made by an upload keeps
  // auto_registered at 1.
  WriteTx tx(db);
  // A manual registration refreshes the time even when uploads may not.
  exec_sql(db,
           "INSERT INTO suite_registry (project_name, microservice_id, suite_name, last_registered_at, "
           "auto_registered) VALUES (?, ?, ?, ?, 0) ON CONFLICT (project_name, microservice_id, suite_name) "
           "DO UPDATE SET last_registered_at = excluded.last_registered_at",
           {project, *microservice, *suite, now_local_seconds()});
  // Looked up by its key because the update branch of an upsert inserts no row, so the last insert
  // id would not name this entry.
  Json id =
      query_value(db, "SELECT id FROM suite_registry WHERE project_name = ? AND microservice_id = ? AND suite_name = ?",
                  {project, *microservice, *suite});
  tx.commit();
  return Json{{"id", std::move(id)}};
}

Result<Json> delete_registry_entry(Db& db, const std::string& project, int64_t id) {
  // The number of deleted rows tells whether the entry existed in this project.
  if (exec_sql(db, "DELETE FROM suite_registry WHERE id = ? AND project_name = ?", {id, project}) == 0)
    return fail(404, "not found");
  return Json{{"ok", true}};
}

// The condition on the update leaves an entry with auto_register_disabled set untouched, without
// an error. An entry registered by hand keeps auto_registered at 0, since that flag is written on
// insert only.
void register_uploaded_suite(Db& db, const std::string& project, const std::string& microservice,
                             const std::string& suite, const std::string& run_timestamp) {
  exec_sql(db,
           "INSERT INTO suite_registry (project_name, microservice_id, suite_name, last_registered_at, "
           "auto_registered) VALUES (?, ?, ?, ?, 1) ON CONFLICT (project_name, microservice_id, suite_name) "
           "DO UPDATE SET last_registered_at = excluded.last_registered_at WHERE auto_register_disabled = 0",
           {project, microservice, suite, run_timestamp});
}

// All or nothing: if one of the three columns is not a number, the defaults are used for all of
// them, never a mix.
FlakinessSettings flakiness_settings(Db& db, const std::string& project) {
  FlakinessSettings s;
  try {
    auto row = query_row(db,
                         "SELECT flakiness_window, flakiness_threshold, flakiness_consecutive FROM ut_settings "
                         "WHERE project_name = ?",
                         {project});
    if (!row) return s;
    const Json& w = (*row)["flakiness_window"];
    const Json& t = (*row)["flakiness_threshold"];
    const Json& c = (*row)["flakiness_consecutive"];
    if (!w.is_number() || !t.is_number() || !c.is_number()) return s;
    return FlakinessSettings{w.get<int64_t>(), t.get<double>(), c.get<int64_t>(), false};
  } catch (const std::exception&) {
    return s;  // an unreadable row (an older table) counts as none
  }
}

Json settings_json(Db& db, const std::string& project) {
  const FlakinessSettings s = flakiness_settings(db, project);
  Json out{{"project_name", project},
           {"flakiness_window", s.window},
           {"flakiness_threshold", s.threshold},
           {"flakiness_consecutive", s.consecutive}};
  if (s.defaults) out["_defaults"] = true;
  return out;
}

Result<Json> update_settings(Db& db, const std::string& project, const Json& body) {
  std::vector<std::string> errors;
  // Given values replace the stored ones: read and write under one lock.
  WriteTx tx(db);
  // Starting from the current settings keeps values the body leaves out. With no row yet, a body
  // with only flakiness_window 20 stores 20, 0.3 and 3.
  FlakinessSettings s = flakiness_settings(db, project);
  bool any = false;
  // Marks the field as given even when its value is bad, so the caller hears what is wrong with it
  // and not that no field was provided.
  auto at_least_one = [&](const char* key, int64_t& slot) {
    if (!body.contains(key)) return;
    any = true;
    auto n = whole(body[key]);
    if (!n)
      errors.push_back(std::string(key) + " must be an integer");
    else if (*n < 1)
      errors.push_back(std::string(key) + " must be >= 1");
    else
      slot = *n;
  };
  at_least_one("flakiness_window", s.window);
  if (body.contains("flakiness_threshold")) {
    any = true;
    const Json& t = body["flakiness_threshold"];
    if (!t.is_number())
      errors.emplace_back("flakiness_threshold must be a number");
    else if (const double v = t.get<double>(); !(v > 0.0 && v <= 1.0))
      errors.emplace_back("flakiness_threshold must be between 0 (exclusive) and 1 (inclusive)");
    else
      s.threshold = v;
  }
  at_least_one("flakiness_consecutive", s.consecutive);
  // Reached when the body has none of the three keys; other keys are ignored.
  if (!any) return fail(400, "no valid fields provided");
  if (!errors.empty()) return fail(400, join(errors, "; "));
  exec_sql(db,
           "INSERT INTO ut_settings (project_name, flakiness_window, flakiness_threshold, flakiness_consecutive) "
           "VALUES (?, ?, ?, ?) ON CONFLICT (project_name) DO UPDATE SET flakiness_window = excluded.flakiness_window, "
           "flakiness_threshold = excluded.flakiness_threshold, flakiness_consecutive = excluded.flakiness_consecutive",
           {project, s.window, s.threshold, s.consecutive});
  // Read inside the transaction, so it shows the row just written and carries no "_defaults".
  Json out = settings_json(db, project);
  tx.commit();
  return out;
}

}  // namespace kav::execution
