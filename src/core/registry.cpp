/*
 * Reads and writes the project and phase rows of core.db. Writers first turn the JSON body into
 * checked column values and open the write transaction only when that succeeds. Missing rows and
 * duplicate names are looked up inside the transaction, so no other writer can act between the
 * check and the write. A refusal returns before the commit, and a successful write reads the row
 * back after it for the reply. Activating a phase also updates the project's other phases in the
 * same transaction.
 */
#include "core/registry.hpp"

#include <span>

#include "common/clock.hpp"
#include "common/text.hpp"
#include "runtime/sql.hpp"

namespace kav::core {
namespace {

// Columns a caller may set on a project (the name is read apart).
constexpr Column PROJECT_COLUMNS[] = {
    {.name = "path"},
    {.name = "url"},
    {.name = "last_sync"},
    {.name = "port", .type = ColType::integer},
    {.name = "app_path"},
    {.name = "github_url"},
    {.name = "provider_name", .nullable = false},
    {.name = "parallelism_granularity", .nullable = false},
    {.name = "parallelism_max_subagents", .type = ColType::integer, .nullable = false},
    {.name = "refinement_enabled", .type = ColType::flag, .nullable = false},
    {.name = "timezone", .nullable = false},
    {.name = "worktree_isolation", .type = ColType::flag, .nullable = false},
    {.name = "default_model"},
    {.name = "research_model"},
    {.name = "research_skills"},
    {.name = "refinement_attention_threshold_days", .type = ColType::integer, .nullable = false},
    {.name = "refresh_interval_seconds", .type = ColType::integer, .nullable = false},
    {.name = "applied_template_id"},
    {.name = "applied_template_version"},
    {.name = "applied_template_snapshot"},
    {.name = "tenant_id", .type = ColType::integer},
};

// The phase members that need no special handling. The name and status are read apart, and
// project_name and created_at are read only by create_phase, so an update cannot move a phase to
// another project or change its creation time.
constexpr Column PHASE_COLUMNS[] = {
    {.name = "version_string"}, {.name = "order", .type = ColType::integer, .nullable = false},
    {.name = "app_version"},    {.name = "description"},
    {.name = "start_date"},     {.name = "end_date"},
    {.name = "goal"},           {.name = "completion_report"},
    {.name = "retro_notes"},
};

// A name member: required, text, trimmed, not blank.
constexpr Column name_column(std::string_view member) {
  return {.name = member, .required = true, .nullable = false, .trim = Trim::strip};
}

// The trimmed name in `body[member]`, or the refusal.
Result<std::string> read_name(const Json& body, std::string_view member) {
  const Column c = name_column(member);
  auto v = read_columns(body, std::span(&c, 1), Absent::fallback);
  if (!v) return std::unexpected(v.error());
  // The lookup needs no end check: the column is required and not nullable, so a body without a
  // usable name has already returned as an error.
  return v->find(member)->get<std::string>();
}

std::optional<Json> project_row(Db& db, const std::string& name) {
  return query_row(db, "SELECT * FROM projects WHERE name = ?", {name});
}

std::optional<Json> phase_row(Db& db, int64_t id) { return query_row(db, "SELECT * FROM phases WHERE id = ?", {id}); }

Error project_missing(const std::string& name) { return error_of(404, "project not found: " + name); }
Error phase_missing(int64_t id) { return error_of(404, "phase not found: " + std::to_string(id)); }

// "inactive" is how callers switch a phase off; it is stored as pending.
Result<std::optional<std::string>> status_of(const Json& body) {
  auto it = body.find("status");
  // Absent is not an error: the empty optional lets create_phase fall back to pending and
  // update_phase leave the column alone.
  if (it == body.end()) return std::nullopt;
  constexpr std::string_view refusal = "status must be one of active, inactive, pending, completed";
  // An explicit null is refused here too, since it is not a string.
  if (!it->is_string()) return fail(400, refusal);
  const std::string s = it->get<std::string>();
  if (s == "inactive") return std::optional<std::string>("pending");
  if (s == "active" || s == "pending" || s == "completed") return std::optional<std::string>(s);
  return fail(400, refusal);
}

// One active phase per project: activating a phase parks the others as pending.
void park_other_active(Db& db, const std::string& project, int64_t keep_id) {
  // Has to run in the caller's transaction, after the row keep_id has been written. If phase 3 is
  // active and phase 7 is activated, 3 becomes pending; completed phases are not touched.
  exec_sql(db, "UPDATE phases SET status = 'pending' WHERE project_name = ? AND status = 'active' AND id <> ?",
           {project, keep_id});
}

}  // namespace

Json list_projects(Db& db) { return query_rows(db, "SELECT * FROM projects ORDER BY name"); }

Result<Json> get_project(Db& db, const std::string& name) {
  if (auto row = project_row(db, name)) return *row;
  return std::unexpected(project_missing(name));
}

std::optional<std::string> phase_project(Db& db, int64_t id) {
  // An id with no row gives nullopt.
  return query_text(db, "SELECT project_name FROM phases WHERE id = ?", {id});
}

ProjectTenant project_tenant(Db& db, const std::string& name) {
  auto row = query_row(db, "SELECT tenant_id FROM projects WHERE name = ?", {name});
  // Keeps a project that does not exist apart from one that exists without a tenant, which is
  // found with a null tenant_id.
  if (!row) return {ProjectTenant::State::unknown, nullptr, ""};
  return {ProjectTenant::State::found, (*row)["tenant_id"], ""};
}

Result<Json> create_project(Db& db, const Json& body) {
  auto name = read_name(body, "name");
  if (!name) return std::unexpected(name.error());
  auto values = read_columns(body, PROJECT_COLUMNS);
  if (!values) return std::unexpected(values.error());
  ColumnValues row;
  // The name is set by hand because PROJECT_COLUMNS leaves it out, so the loop cannot overwrite
  // the trimmed value.
  row.set("name", *name);
  for (const auto& [column, value] : values->items()) row.set(column, value);
  WriteTx tx(db);
  // Checked under the write lock, so a duplicate gets a readable 409 instead of failing on the
  // table's UNIQUE constraint.
  if (project_row(db, *name)) return fail(409, "project already exists: " + *name);
  insert_row(db, "projects", row);
  tx.commit();
  // Read back rather than echoed, so the reply includes the generated id.
  return *project_row(db, *name);
}

Result<Json> update_project(Db& db, const std::string& name, const Json& body, const RenameCascade& cascade) {
  auto values = read_columns(body, PROJECT_COLUMNS);
  if (!values) return std::unexpected(values.error());
  // Starts as the current name, so the comparisons below and the final read also work for an
  // update that does not rename.
  std::string new_name = name;
  ColumnValues sets;
  if (body.contains("name")) {
    auto n = read_name(body, "name");
    if (!n) return std::unexpected(n.error());
    new_name = *n;
    sets.set("name", new_name);
  }
  for (const auto& [column, value] : values->items()) sets.set(column, value);
  // Refused before the transaction, so an empty update takes no write lock. A body holding only a
  // name still counts as an update.
  if (sets.empty()) return fail(400, "no fields to update");
  WriteTx tx(db);
  if (!project_row(db, name)) return std::unexpected(project_missing(name));
  // Sending the current name is not a rename: for project "shop", the name " shop " is trimmed to
  // "shop", so neither this duplicate check nor the cascade runs.
  if (new_name != name && project_row(db, new_name)) return fail(409, "project already exists: " + new_name);
  // Core's write lock is held meanwhile, so no other rename of this project
  // runs at the same time; Core's own row moves last, and every other reader
  // keeps resolving the old name until then.
  if (new_name != name && cascade)
    if (auto refusal = cascade(name, new_name)) return std::unexpected(*refusal);
  // A rename reaches the phases through the update cascade of their foreign key.
  update_rows(db, "projects", sets, Where().add("name = ?", name));
  tx.commit();
  // After a rename the old name finds nothing, so the row is read under the new one.
  return *project_row(db, new_name);
}

Result<Json> list_phases(Db& db, const std::string& project) {
  if (project.empty()) return fail(400, "project query parameter is required");
  // Tells an unknown project, a 404, from one that has no phases, which gets an empty list.
  if (!project_row(db, project)) return std::unexpected(project_missing(project));
  return Json{{"phases", query_rows(db, "SELECT * FROM phases WHERE project_name = ? ORDER BY \"order\", id", {project})}};
}

Result<Json> active_phase(Db& db, const std::string& project) {
  if (project.empty()) return fail(400, "project query parameter is required");
  // The write functions keep at most one phase active; should several rows be active, the lowest
  // id is returned. The project itself is not looked up, so an unknown one gets the same 404 as
  // one without an active phase.
  auto row = query_row(db, "SELECT * FROM phases WHERE project_name = ? AND status = 'active' ORDER BY id LIMIT 1",
                       {project});
  if (!row) return fail(404, "no active phase for project: " + project);
  return *row;
}

Result<Json> get_phase(Db& db, int64_t id) {
  if (auto row = phase_row(db, id)) return *row;
  return std::unexpected(phase_missing(id));
}

Result<Json> create_phase(Db& db, const Json& body) {
  auto project = read_name(body, "project_name");
  if (!project) return std::unexpected(project.error());
  auto name = read_name(body, "name");
  if (!name) return std::unexpected(name.error());
  auto values = read_columns(body, PHASE_COLUMNS);
  if (!values) return std::unexpected(values.error());
  auto status = status_of(body);
  if (!status) return std::unexpected(status.error());
  constexpr Column CREATED_AT{.name = "created_at"};
  // Stays null when created_at is absent, and a null from the caller is treated the same way: both
  // become the current local time below.
  Result<Json> created_at = Json(nullptr);
  if (body.contains("created_at")) created_at = read_value(body["created_at"], CREATED_AT);
  if (!created_at) return std::unexpected(created_at.error());
  ColumnValues row;
  row.set("project_name", *project);
  row.set("name", *name);
  row.set("created_at", created_at->is_null() ? Json(now_local_seconds()) : *created_at);
  // A phase created without a status starts as pending.
  row.set("status", status->value_or("pending"));
  for (const auto& [column, value] : values->items()) row.set(column, value);
  WriteTx tx(db);
  // Gives a 404 that names the project; without it the insert would run into the foreign key
  // instead.
  if (!project_row(db, *project)) return std::unexpected(project_missing(*project));
  if (query_row(db, "SELECT id FROM phases WHERE project_name = ? AND name = ?", {*project, *name}))
    return fail(409, "phase already exists in project " + *project + ": " + *name);
  insert_row(db, "phases", row);
  const int64_t id = last_insert_id(db);
  // Comes after the insert because the new id is what keeps this phase out of the parking. Both
  // changes share one commit, so readers do not see two active phases.
  if (status->value_or("") == "active") park_other_active(db, *project, id);
  tx.commit();
  return *phase_row(db, id);
}

Result<Json> update_phase(Db& db, int64_t id, const Json& body) {
  auto values = read_columns(body, PHASE_COLUMNS);
  if (!values) return std::unexpected(values.error());
  auto status = status_of(body);
  if (!status) return std::unexpected(status.error());
  ColumnValues sets;
  if (body.contains("name")) {
    auto n = read_name(body, "name");
    if (!n) return std::unexpected(n.error());
    sets.set("name", *n);
  }
  for (const auto& [column, value] : values->items()) sets.set(column, value);
  // Two layers: the Result is known to be good here, and the inner optional says whether the body
  // held a status.
  if (*status) sets.set("status", **status);
  if (sets.empty()) return fail(400, "no fields to update");
  WriteTx tx(db);
  auto row = phase_row(db, id);
  if (!row) return std::unexpected(phase_missing(id));
  // The request identifies the phase by id alone, so the project needed for the name check and the
  // parking comes from the stored row.
  const std::string project = (*row)["project_name"].get<std::string>();
  // The id test leaves the phase itself out, so sending its present name again is not a conflict.
  if (const Json* n = sets.find("name"))
    if (query_row(db, "SELECT id FROM phases WHERE project_name = ? AND name = ? AND id <> ?", {project, *n, id}))
      return fail(409, "phase already exists in project " + project + ": " + n->get<std::string>());
  update_rows(db, "phases", sets, Where().add("id = ?", id));
  if (status->value_or("") == "active") park_other_active(db, project, id);
  tx.commit();
  return *phase_row(db, id);
}

Result<Json> first_phase_active(Db& db, const std::string& project) {
  if (project.empty()) return fail(400, "project_name query parameter is required");
  // A completed phase counts as well as an active one, so the step stays complete once the first
  // phase is finished. A project with only pending phases, or an unknown project, selects no row
  // and reads as "pending".
  const bool any = !query_value(db,
                                "SELECT 1 FROM phases WHERE project_name = ? AND status IN ('active', 'completed') "
                                "LIMIT 1",
                                {project})
                        .is_null();
  return Json{{"step_key", "first_phase_active"}, {"status", any ? "complete" : "pending"}};
}

}  // namespace kav::core
