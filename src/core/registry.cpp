#include "core/registry.hpp"

#include <span>
#include <vector>

#include "common/clock.hpp"
#include "common/text.hpp"

namespace kav::core {
namespace {

enum class Kind { text, integer, flag };

struct Field {
  const char* name;
  Kind kind;
  bool nullable;
};

// Columns a caller may set on a project (name is handled apart).
constexpr Field PROJECT_FIELDS[] = {
    {"path", Kind::text, true},
    {"url", Kind::text, true},
    {"last_sync", Kind::text, true},
    {"port", Kind::integer, true},
    {"app_path", Kind::text, true},
    {"github_url", Kind::text, true},
    {"provider_name", Kind::text, false},
    {"parallelism_granularity", Kind::text, false},
    {"parallelism_max_subagents", Kind::integer, false},
    {"refinement_enabled", Kind::flag, false},
    {"timezone", Kind::text, false},
    {"worktree_isolation", Kind::flag, false},
    {"default_model", Kind::text, true},
    {"research_model", Kind::text, true},
    {"research_skills", Kind::text, true},
    {"refinement_attention_threshold_days", Kind::integer, false},
    {"refresh_interval_seconds", Kind::integer, false},
    {"applied_template_id", Kind::text, true},
    {"applied_template_version", Kind::text, true},
    {"applied_template_snapshot", Kind::text, true},
    {"tenant_id", Kind::integer, true},
};

constexpr Field PHASE_FIELDS[] = {
    {"version_string", Kind::text, true}, {"order", Kind::integer, false},   {"app_version", Kind::text, true},
    {"description", Kind::text, true},    {"start_date", Kind::text, true},  {"end_date", Kind::text, true},
    {"goal", Kind::text, true},           {"completion_report", Kind::text, true}, {"retro_notes", Kind::text, true},
};

// Checks one value against its column's kind; an error text when it does not fit.
std::optional<std::string> check_value(const Field& f, const Json& v) {
  if (v.is_null()) {
    if (f.nullable) return std::nullopt;
    return std::string(f.name) + " cannot be null";
  }
  switch (f.kind) {
    case Kind::text:
      if (!v.is_string()) return std::string(f.name) + " must be a string";
      break;
    case Kind::integer:
      if (!v.is_number_integer()) return std::string(f.name) + " must be an integer";
      break;
    case Kind::flag:
      if (!(v.is_number_integer() && (v.get<int64_t>() == 0 || v.get<int64_t>() == 1)) && !v.is_boolean())
        return std::string(f.name) + " must be 0 or 1";
      break;
  }
  return std::nullopt;
}

Json stored(const Json& v) { return v.is_boolean() ? Json(v.get<bool>() ? 1 : 0) : v; }

struct Assignments {
  std::vector<std::string> columns;  // quoted column names from the fixed field lists
  Params values;

  void prepend(std::vector<std::string> cols, Params vals) {
    columns.insert(columns.begin(), cols.begin(), cols.end());
    values.insert(values.begin(), vals.begin(), vals.end());
  }
  // "a = ?, b = ?" for an UPDATE.
  std::string set_list() const {
    std::string sets;
    for (const auto& c : columns) sets += (sets.empty() ? "" : ", ") + c + " = ?";
    return sets;
  }
};

void insert_row(Db& db, std::string_view table, const Assignments& a) {
  std::string marks;
  for (size_t i = 0; i < a.columns.size(); ++i) marks += i ? ", ?" : "?";
  exec_sql(db, "INSERT INTO " + std::string(table) + " (" + join(a.columns, ", ") + ") VALUES (" + marks + ")",
           a.values);
}

// Collects the known fields present in the body, validating each.
std::expected<Assignments, ApiError> collect(const Json& body, std::span<const Field> fields) {
  Assignments a;
  for (const auto& f : fields) {
    auto it = body.find(f.name);
    if (it == body.end()) continue;
    if (auto err = check_value(f, *it)) return api_error(400, *err);
    a.columns.push_back(std::string("\"") + f.name + "\"");
    a.values.push_back(stored(*it));
  }
  return a;
}

std::expected<std::string, ApiError> required_name(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string() || strip(it->get<std::string>()).empty())
    return api_error(400, std::string(key) + " is required");
  return strip(it->get<std::string>());
}

bool is_unique_violation(const std::exception& e) {
  return std::string_view(e.what()).find("UNIQUE constraint failed") != std::string_view::npos;
}

std::optional<Json> project_row(Db& db, const std::string& name) {
  return query_row(db, "SELECT * FROM projects WHERE name = ?", {name});
}

std::optional<Json> phase_row(Db& db, int64_t id) { return query_row(db, "SELECT * FROM phases WHERE id = ?", {id}); }

ApiError project_missing(const std::string& name) { return api_error(404, "project not found: " + name).error(); }

}  // namespace

Json list_projects(Db& db) { return query_rows(db, "SELECT * FROM projects ORDER BY name"); }

ApiResult get_project(Db& db, const std::string& name) {
  if (auto row = project_row(db, name)) return *row;
  return std::unexpected(project_missing(name));
}

ApiResult create_project(Db& db, const Json& body) {
  if (!body.is_object()) return api_error(400, "request body must be a JSON object");
  auto name = required_name(body, "name");
  if (!name) return std::unexpected(name.error());
  auto fields = collect(body, PROJECT_FIELDS);
  if (!fields) return std::unexpected(fields.error());
  fields->prepend({"name"}, {*name});
  try {
    insert_row(db, "projects", *fields);
  } catch (const std::exception& e) {
    if (is_unique_violation(e)) return api_error(409, "project already exists: " + *name);
    throw;
  }
  return *project_row(db, *name);
}

ApiResult update_project(Db& db, const std::string& name, const Json& body) {
  if (!body.is_object()) return api_error(400, "request body must be a JSON object");
  if (!project_row(db, name)) return std::unexpected(project_missing(name));
  auto fields = collect(body, PROJECT_FIELDS);
  if (!fields) return std::unexpected(fields.error());
  std::string new_name = name;
  if (body.contains("name")) {
    auto n = required_name(body, "name");
    if (!n) return std::unexpected(n.error());
    new_name = *n;
    fields->prepend({"name"}, {new_name});
  }
  if (fields->columns.empty()) return api_error(400, "no fields to update");
  Params values = fields->values;
  values.push_back(name);
  try {
    // A rename reaches the phases through the update cascade of their foreign key.
    exec_sql(db, "UPDATE projects SET " + fields->set_list() + " WHERE name = ?", values);
  } catch (const std::exception& e) {
    if (is_unique_violation(e)) return api_error(409, "project already exists: " + new_name);
    throw;
  }
  return *project_row(db, new_name);
}

ApiResult delete_project(Db& db, const std::string& name) {
  SQLite::Transaction tx(db);
  const int64_t phases =
      query_value(db, "SELECT COUNT(*) FROM phases WHERE project_name = ?", {name}).get<int64_t>();
  if (exec_sql(db, "DELETE FROM projects WHERE name = ?", {name}) == 0) return std::unexpected(project_missing(name));
  tx.commit();
  return Json{{"deleted", true}, {"name", name}, {"phases_deleted", phases}};
}

ApiResult list_phases(Db& db, const std::string& project) {
  if (strip(project).empty()) return api_error(400, "project query parameter is required");
  if (!project_row(db, project)) return std::unexpected(project_missing(project));
  return Json{{"phases", query_rows(db, "SELECT * FROM phases WHERE project_name = ? ORDER BY \"order\", id",
                                    {project})}};
}

ApiResult active_phase(Db& db, const std::string& project) {
  if (strip(project).empty()) return api_error(400, "project query parameter is required");
  auto row = query_row(db, "SELECT * FROM phases WHERE project_name = ? AND status = 'active' ORDER BY id LIMIT 1",
                       {project});
  if (!row) return api_error(404, "no active phase for project: " + project);
  return *row;
}

ApiResult get_phase(Db& db, int64_t id) {
  if (auto row = phase_row(db, id)) return *row;
  return api_error(404, "phase not found: " + std::to_string(id));
}

namespace {

// "inactive" is how callers switch a phase off; it is stored as pending.
std::expected<std::optional<std::string>, ApiError> status_of(const Json& body) {
  auto it = body.find("status");
  if (it == body.end()) return std::nullopt;
  if (!it->is_string()) return api_error(400, "status must be one of active, inactive, pending, completed");
  const std::string s = it->get<std::string>();
  if (s == "inactive") return std::optional<std::string>("pending");
  if (s == "active" || s == "pending" || s == "completed") return std::optional<std::string>(s);
  return api_error(400, "status must be one of active, inactive, pending, completed");
}

// One active phase per project: activating a phase parks the others as pending.
void park_other_active(Db& db, const std::string& project, int64_t keep_id) {
  exec_sql(db, "UPDATE phases SET status = 'pending' WHERE project_name = ? AND status = 'active' AND id <> ?",
           {project, keep_id});
}

}  // namespace

ApiResult create_phase(Db& db, const Json& body) {
  if (!body.is_object()) return api_error(400, "request body must be a JSON object");
  auto project = required_name(body, "project_name");
  if (!project) return std::unexpected(project.error());
  auto name = required_name(body, "name");
  if (!name) return std::unexpected(name.error());
  auto fields = collect(body, PHASE_FIELDS);
  if (!fields) return std::unexpected(fields.error());
  auto status = status_of(body);
  if (!status) return std::unexpected(status.error());
  std::string created_at = now_local_seconds();
  if (auto it = body.find("created_at"); it != body.end() && !it->is_null()) {
    if (!it->is_string()) return api_error(400, "created_at must be a string");
    created_at = it->get<std::string>();
  }
  SQLite::Transaction tx(db);
  if (!project_row(db, *project)) return std::unexpected(project_missing(*project));
  fields->prepend({"project_name", "name", "created_at", "status"},
                  {*project, *name, created_at, status->value_or("pending")});
  try {
    insert_row(db, "phases", *fields);
  } catch (const std::exception& e) {
    if (is_unique_violation(e)) return api_error(409, "phase already exists in project " + *project + ": " + *name);
    throw;
  }
  const int64_t id = last_insert_id(db);
  if (status->value_or("") == "active") park_other_active(db, *project, id);
  tx.commit();
  return *phase_row(db, id);
}

ApiResult update_phase(Db& db, int64_t id, const Json& body) {
  if (!body.is_object()) return api_error(400, "request body must be a JSON object");
  auto fields = collect(body, PHASE_FIELDS);
  if (!fields) return std::unexpected(fields.error());
  auto status = status_of(body);
  if (!status) return std::unexpected(status.error());
  if (body.contains("name")) {
    auto n = required_name(body, "name");
    if (!n) return std::unexpected(n.error());
    fields->prepend({"name"}, {*n});
  }
  if (*status) {
    fields->columns.push_back("status");
    fields->values.push_back(**status);
  }
  if (fields->columns.empty()) return api_error(400, "no fields to update");
  SQLite::Transaction tx(db);
  auto row = phase_row(db, id);
  if (!row) return api_error(404, "phase not found: " + std::to_string(id));
  Params values = fields->values;
  values.push_back(id);
  try {
    exec_sql(db, "UPDATE phases SET " + fields->set_list() + " WHERE id = ?", values);
  } catch (const std::exception& e) {
    if (is_unique_violation(e))
      return api_error(409, "phase already exists in project " + (*row)["project_name"].get<std::string>() + ": " +
                                json_str(body, "name"));
    throw;
  }
  if (status->value_or("") == "active") park_other_active(db, (*row)["project_name"].get<std::string>(), id);
  tx.commit();
  return *phase_row(db, id);
}

ApiResult delete_phase(Db& db, int64_t id) {
  if (exec_sql(db, "DELETE FROM phases WHERE id = ?", {id}) == 0)
    return api_error(404, "phase not found: " + std::to_string(id));
  return Json{{"deleted", true}, {"id", id}};
}

ApiResult first_phase_active(Db& db, const std::string& project) {
  if (strip(project).empty()) return api_error(400, "project_name query parameter is required");
  const bool any = !query_value(db,
                                "SELECT 1 FROM phases WHERE project_name = ? AND status IN ('active', 'completed') "
                                "LIMIT 1",
                                {project})
                        .is_null();
  return Json{{"step_key", "first_phase_active"}, {"status", any ? "complete" : "pending"}};
}

}  // namespace kav::core
