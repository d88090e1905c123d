/*
 * Stores services and dependency edges in two SQLite tables and answers with JSON or an error that
 * carries an HTTP status. Writers that take a body check it first, then open a WriteTx, change
 * rows and commit as the last step, so a refusal returns before the commit. Edges hold a project
 * and node names as text and no service id. Functions that reach edges through a service id
 * therefore load the service row first and match on its project_name and name.
 */
#include "infrastructure/registry.hpp"

#include <span>

#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "runtime/sql.hpp"

namespace kav::infrastructure {
namespace {

// Used in error messages only. is_node_type spells out the same three names itself, so a new kind
// has to be added in both places.
constexpr std::string_view NODE_TYPES = "db, service, skill";

// Members a caller may set on a service besides project and name.
constexpr Column SERVICE_COLUMNS[] = {
    {.name = "path", .fallback = ""},
    {.name = "template_id"},
    {.name = "description"},
    {.name = "color"},
};

// What PUT and PATCH may change, in the order they are written.
constexpr Column MUTABLE_COLUMNS[] = {
    {.name = "color"},
    {.name = "name", .nullable = false, .trim = Trim::strip},
    {.name = "description"},
    {.name = "template_id"},
    {.name = "path"},
};

// Shared by add_service_edge and add_edge; insert_edge copies whatever was read through this list
// onto the new row.
constexpr Column EDGE_COLUMNS[] = {
    {.name = "protocol"},
    {.name = "description"},
};

std::string not_found(int64_t id) { return "service " + std::to_string(id) + " not found"; }

std::optional<Json> service_row(Db& db, int64_t id) {
  return query_row(db, "SELECT * FROM services WHERE id = ?", {id});
}

std::optional<Json> edge_row(Db& db, int64_t id) {
  return query_row(db, "SELECT * FROM service_dependencies WHERE id = ?", {id});
}

// Takes a raw JSON value, because node_type hands over the body's member unchecked. Null, a number
// or "DB" in capitals gives false.
bool is_node_type(const Json& v) {
  return v.is_string() && (v == "db" || v == "service" || v == "skill");
}

// A node kind from the body: absent means "service".
Json node_type(const Json& body, std::string_view key) {
  // Only an absent key gets the default. An explicit null is present, so it is returned as null
  // and then refused by is_node_type.
  const auto it = body.find(key);
  return it == body.end() ? Json("service") : *it;
}

// The body's stored path must stay inside the project.
std::optional<Error> check_path(const ColumnValues& values) {
  // An absent or null path passes; only a string is tested.
  const Json* path = values.find("path");
  if (path && path->is_string() && !is_relative_inside(path->get<std::string>()))
    return error_of(400, "path must be relative to the project root and must not contain '..'");
  return std::nullopt;
}

// Unique conflicts answer with SQLite's own text, which names the columns.
template <typename F>
Result<Json> conflicts_as_409(F&& write) {
  // Callers open their WriteTx inside `write`, so it has already been destroyed by unwinding when
  // the handler below builds the 409.
  try {
    return write();
  } catch (const SQLite::Exception& e) {
    // Any other database error is rethrown, so it is not reported to the client as a conflict.
    if (is_unique_violation(e)) return fail(409, e.what());
    throw;
  }
}

// Inserts one edge; its id.
int64_t insert_edge(Db& db, const Json& project, const Json& from, const std::string& to, const Json& from_type,
                    const Json& to_type, const ColumnValues& extra) {
  // Opens no transaction of its own; both callers hold a WriteTx around it and commit afterwards.
  ColumnValues edge;
  edge.set("project_name", project);
  edge.set("from_service", from);
  edge.set("to_service", to);
  edge.set("from_type", from_type);
  edge.set("to_type", to_type);
  for (const auto& [column, value] : extra.items()) edge.set(column, value);
  edge.set("created_at", utc_seconds(now()));
  insert_row(db, "service_dependencies", edge);
  // Has to follow the insert directly: another insert on this connection would replace the id.
  return last_insert_id(db);
}

// The project's edges that name `name` at either end.
int64_t count_edges_naming(Db& db, const std::string& project, const std::string& name) {
  // The name is bound twice, once for each end. An edge that names it at both ends is one row and
  // counts once.
  return query_value(db,
                     "SELECT COUNT(*) FROM service_dependencies WHERE project_name = ? "
                     "AND (from_service = ? OR to_service = ?)",
                     {project, name, name})
      .get<int64_t>();
}

}  // namespace

Json list_services(Db& db, const std::optional<std::string>& project) {
  return Json{{"services", select_rows(db, "SELECT * FROM services",
                                       Where().add_if("project_name = ?", project), "ORDER BY id")}};
}

Result<Json> get_service(Db& db, int64_t id) {
  if (auto row = service_row(db, id)) return *row;
  return fail(404, not_found(id));
}

// Serves service_exists and the routes' owner lookup, where nullopt also tells that the id is
// unknown.
std::optional<std::string> service_project(Db& db, int64_t id) {
  return query_text(db, "SELECT project_name FROM services WHERE id = ?", {id});
}

Result<Json> create_service(Db& db, const Json& body) {
  // Stripping comes before the empty test, so a value made only of blanks is refused like a
  // missing one, and what is stored has no outer whitespace.
  const std::string project = strip(text_member(body, "project_name"));
  if (project.empty()) return fail(400, "missing required field: project_name");
  const std::string name = strip(text_member(body, "name"));
  if (name.empty()) return fail(400, "missing required field: name");
  // Members the body leaves out take their column's fallback here. update_service reads without
  // this option, so there an absent member stays out of the update.
  auto values = read_columns(body, SERVICE_COLUMNS, Absent::fallback);
  if (!values) return std::unexpected(values.error());
  if (auto refusal = check_path(*values)) return std::unexpected(*refusal);
  ColumnValues row;
  row.set("project_name", project);
  row.set("name", name);
  for (const auto& [column, value] : values->items()) row.set(column, value);
  row.set("created_at", utc_seconds(now()));
  return conflicts_as_409([&]() -> Result<Json> {
    WriteTx tx(db);
    insert_row(db, "services", row);
    // Read inside the transaction, on the connection that did the insert.
    const int64_t id = last_insert_id(db);
    tx.commit();
    return Json{{"id", id}};
  });
}

Result<Json> update_service(Db& db, int64_t id, const Json& body) {
  auto values = read_columns(body, MUTABLE_COLUMNS);
  if (!values) return std::unexpected(values.error());
  // With no columns there would be nothing to put in the UPDATE's SET list, so a body without a
  // mutable member stops here.
  if (values->empty()) return fail(400, "no mutable fields provided");
  // MUTABLE_COLUMNS strips the name, so "  " arrives here empty and is refused.
  if (const Json* name = values->find("name"); name && name->get<std::string>().empty())
    return fail(400, "name must not be empty");
  if (auto refusal = check_path(*values)) return std::unexpected(*refusal);
  return conflicts_as_409([&]() -> Result<Json> {
    WriteTx tx(db);
    // The count of changed rows doubles as the existence test, which saves a lookup before the
    // update.
    if (update_rows(db, "services", *values, Where().add("id = ?", id)) == 0) return fail(404, not_found(id));
    tx.commit();
    // The whole row is read back, so the caller also sees the columns it did not send.
    return *service_row(db, id);
  });
}

Result<Json> delete_service(Db& db, int64_t id, const ReferenceCleaner& clear_references) {
  // The lookup, the edge check and the deletes share one transaction, so they work on the same
  // state of this database.
  WriteTx tx(db);
  const auto row = service_row(db, id);
  if (!row) return fail(404, not_found(id));
  const std::string project = (*row)["project_name"].get<std::string>();
  const std::string name = (*row)["name"].get<std::string>();
  if (count_edges_naming(db, project, name) > 0)
    return fail(409, "service " + std::to_string(id) + " has active dependencies — delete them first");
  // The order matters: after the refusals above, so a service that stays because of its edges
  // keeps its references, and before the deletes, so an error here returns with nothing removed
  // from this database. What the cleaner changes elsewhere is not covered by this transaction.
  if (auto refusal = clear_references(project, id)) return std::unexpected(*refusal);
  exec_sql(db, "DELETE FROM service_dependencies WHERE project_name = ? AND (from_service = ? OR to_service = ?)",
           {project, name, name});
  exec_sql(db, "DELETE FROM services WHERE id = ?", {id});
  tx.commit();
  return Json{{"deleted", id}};
}

// An unknown id is a 404, while a known service without edges gives an empty list.
Result<Json> service_edges(Db& db, int64_t id, EdgeEnd end) {
  const auto row = service_row(db, id);
  if (!row) return fail(404, not_found(id));
  Where where;
  where.add("project_name = ?", (*row)["project_name"]);
  where.add(end == EdgeEnd::from ? "from_service = ?" : "to_service = ?", (*row)["name"]);
  return Json{{"dependencies", select_rows(db, "SELECT * FROM service_dependencies", where, "ORDER BY id")}};
}

Result<Json> add_service_edge(Db& db, int64_t id, const Json& body) {
  // Of the two ends only the target is read from the body; a from_service or project_name sent
  // along is ignored.
  const std::string to = strip(text_member(body, "to_service"));
  if (to.empty()) return fail(400, "missing required field: to_service");
  const Json from_type = node_type(body, "from_type");
  if (!is_node_type(from_type)) return fail(400, "from_type must be one of: " + std::string(NODE_TYPES));
  const Json to_type = node_type(body, "to_type");
  if (!is_node_type(to_type)) return fail(400, "to_type must be one of: " + std::string(NODE_TYPES));
  auto values = read_columns(body, EDGE_COLUMNS);
  if (!values) return std::unexpected(values.error());
  // The body is checked before the id is looked up, so when both are wrong this function answers
  // 400 and not 404.
  WriteTx tx(db);
  const auto row = service_row(db, id);
  if (!row) return fail(404, not_found(id));
  const int64_t edge_id = insert_edge(db, (*row)["project_name"], (*row)["name"], to, from_type, to_type, *values);
  tx.commit();
  return *edge_row(db, edge_id);
}

Result<Json> delete_service_edge(Db& db, int64_t id, int64_t edge_id) {
  WriteTx tx(db);
  const auto row = service_row(db, id);
  if (!row) return fail(404, not_found(id));
  // The edge id alone is not enough: project and source must match too. If edge 7 runs from "web"
  // to "api", it can be deleted through "web", but through "api" it is a 404.
  if (exec_sql(db, "DELETE FROM service_dependencies WHERE id = ? AND project_name = ? AND from_service = ?",
               {edge_id, (*row)["project_name"], (*row)["name"]}) == 0)
    return fail(404, "dependency " + std::to_string(edge_id) + " not found for service " + std::to_string(id));
  tx.commit();
  return Json{{"deleted", edge_id}};
}

Result<Json> list_edges(Db& db, const std::string& project) {
  if (project.empty()) return fail(400, "project_name query parameter is required");
  return Json{{"dependencies",
               query_rows(db,
                          "SELECT id, from_service, to_service, from_type, to_type, protocol, description, created_at "
                          "FROM service_dependencies WHERE project_name = ? ORDER BY id",
                          {project})}};
}

Result<Json> add_edge(Db& db, const Json& body) {
  const std::string project = strip(text_member(body, "project_name"));
  if (project.empty()) return fail(400, "missing required field: project_name");
  const std::string from = strip(text_member(body, "from_service"));
  const std::string to = strip(text_member(body, "to_service"));
  if (from.empty() || to.empty()) return fail(400, "from_service and to_service are required");
  const Json from_type = node_type(body, "from_type");
  const Json to_type = node_type(body, "to_type");
  // Both name and kind must match to make a self edge. A "db" called "api" may be joined to a
  // "service" called "api", but "api" to "api" with both kinds absent compares "service" with
  // "service" and is refused.
  if (from == to && from_type == to_type) return fail(400, "self-referential edges are not allowed");
  if (!is_node_type(from_type) || !is_node_type(to_type))
    return fail(400, "node types must be one of: " + std::string(NODE_TYPES));
  auto values = read_columns(body, EDGE_COLUMNS);
  if (!values) return std::unexpected(values.error());
  WriteTx tx(db);
  const int64_t id = insert_edge(db, project, from, to, from_type, to_type, *values);
  tx.commit();
  return Json{{"id", id}};
}

// Takes the edge id alone, unlike delete_service_edge; the route settles access beforehand through
// edge_project.
Result<Json> delete_edge(Db& db, int64_t id) {
  WriteTx tx(db);
  if (exec_sql(db, "DELETE FROM service_dependencies WHERE id = ?", {id}) == 0)
    return fail(404, "dependency " + std::to_string(id) + " not found");
  tx.commit();
  return Json{{"deleted", id}};
}

// Gives the route's owner lookup the project of an edge; nullopt means there is no such edge.
std::optional<std::string> edge_project(Db& db, int64_t id) {
  return query_text(db, "SELECT project_name FROM service_dependencies WHERE id = ?", {id});
}

Result<Json> first_service_created(Db& db, const std::string& project) {
  if (project.empty()) return fail(400, "project_name query parameter is required");
  // LIMIT 1 stops at the first match, and a query without a row yields null, so one service is
  // enough for "complete".
  const bool any = !query_value(db, "SELECT 1 FROM services WHERE project_name = ? LIMIT 1", {project}).is_null();
  return Json{{"step_key", "first_service_created"}, {"status", any ? "complete" : "pending"}};
}

}  // namespace kav::infrastructure
