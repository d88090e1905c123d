#include "planning/intake.hpp"

#include <span>

#include "common/clock.hpp"
#include "planning/fields.hpp"

namespace kav::planning {
namespace {

using Reader = FieldResult (*)(const Json&, std::string_view);
struct Field {
  std::string_view name;  // body member and column: only these names reach SQL
  Reader read;
};

// Submission fields after the three required ones.
constexpr Field SUBMIT_FIELDS[] = {
    {"description", text_value}, {"priority", text_value},  {"notes", text_value},
    {"steps_to_reproduce", text_value}, {"expected", text_value}, {"actual", text_value},
    {"severity", text_value},    {"commit_sha", text_value}, {"phase_id", text_value},
    {"service_id", text_value},  {"screenshot_filename", text_value}, {"milestone_id", int_value},
    {"recommended_fix", text_value},
};

// What a PATCH may change, in the order it is written.
constexpr Field UPDATE_FIELDS[] = {
    {"title", text_value},    {"description", text_value}, {"priority", text_value},
    {"notes", text_value},    {"steps_to_reproduce", text_value}, {"expected", text_value},
    {"actual", text_value},   {"severity", text_value},    {"recommended_fix", text_value},
    {"milestone_id", int_value},
};

std::string either(const Json& body, const char* first, const char* second) {
  std::string v = required_text(body, first);
  return v.empty() ? required_text(body, second) : v;
}

}  // namespace

std::string submitted_type(const Json& body) { return either(body, "intake_type", "type"); }

Json list_intake(Db& db, const std::string& project, const IntakeFilter& f) {
  std::string sql = "SELECT * FROM intake_entries WHERE project_name = ?";
  Params params{project};
  if (f.type) {
    sql += " AND intake_type = ?";
    params.push_back(*f.type);
  }
  // phase_id and service_id are kept as the text they were given in.
  if (f.phase_id) {
    sql += " AND phase_id = ?";
    params.push_back(std::to_string(*f.phase_id));
  }
  if (f.service_id) {
    sql += " AND service_id = ?";
    params.push_back(std::to_string(*f.service_id));
  }
  if (f.title) {
    sql += " AND title = ?";
    params.push_back(*f.title);
  }
  sql += " ORDER BY submitted_at DESC, id DESC";
  return Json{{"intake", query_rows(db, sql, params)}};
}

ApiResult submit_intake(Db& db, const Json& body) {
  const std::string project = either(body, "project_name", "project");
  const std::string type = submitted_type(body);
  const std::string title = required_text(body, "title");
  if (project.empty() || type.empty() || title.empty())
    return api_error(400, "project_name, intake_type, and title are required");
  std::string cols = "project_name, intake_type, submitted_at, title", marks = "?, ?, ?, ?";
  Params values{project, type, local_minute(now()), title};
  for (const auto& f : SUBMIT_FIELDS) {
    const auto it = body.find(f.name);
    if (it == body.end()) continue;
    auto v = f.read(*it, f.name);
    if (!v) return std::unexpected(v.error());
    cols += ", " + std::string(f.name);
    marks += ", ?";
    values.push_back(*v);
  }
  // The same item within the same minute is dropped: the change count tells.
  const int changed = exec_sql(db, "INSERT OR IGNORE INTO intake_entries (" + cols + ") VALUES (" + marks + ")", values);
  return Json{{"ok", true}, {"id", changed ? last_insert_id(db) : 0}};
}

ApiResult update_intake(Db& db, int64_t id, const Json& body) {
  std::string sets;
  Params values;
  for (const auto& f : UPDATE_FIELDS) {
    const auto it = body.find(f.name);
    if (it == body.end()) continue;
    auto v = f.read(*it, f.name);
    if (!v) return std::unexpected(v.error());
    sets += (sets.empty() ? "" : ", ") + std::string(f.name) + " = ?";
    values.push_back(*v);
  }
  SQLite::Transaction tx(db);
  if (!query_row(db, "SELECT id FROM intake_entries WHERE id = ?", {id}))
    return api_error(404, "intake entry not found: " + std::to_string(id));
  if (!sets.empty()) {
    values.push_back(id);
    exec_sql(db, "UPDATE intake_entries SET " + sets + " WHERE id = ?", values);
  }
  tx.commit();
  return Json{{"ok", true}, {"id", id}};
}

ApiResult delete_intake(Db& db, const std::string& project, int64_t id) {
  if (project.empty()) return api_error(400, "project query param required");
  if (exec_sql(db, "DELETE FROM intake_entries WHERE id = ? AND project_name = ?", {id, project}) == 0)
    return api_error(404, "intake entry not found: " + std::to_string(id));
  return Json{{"ok", true}, {"id", id}};
}

}  // namespace kav::planning
