#pragma once
// A project's services and the edges of its dependency graph: plain functions
// over an infrastructure.db connection, each write one transaction.
//
// Edges name their nodes by text (a database or a skill has no row here), so
// every match of an edge against a service is made within the service's own
// project: two projects may each have a service called "api".
#include <functional>
#include <optional>
#include <string>

#include "runtime/db.hpp"
#include "runtime/error.hpp"

namespace kav::infrastructure {

// {"services": [...]} by ascending id; every project when none is named.
Json list_services(Db& db, const std::optional<std::string>& project);
Result<Json> get_service(Db& db, int64_t id);
// The project a service belongs to, or nullopt when there is no such service.
std::optional<std::string> service_project(Db& db, int64_t id);
// 201 {"id": new id}.
Result<Json> create_service(Db& db, const Json& body);
// Writes the mutable members the body carries; the row read back.
Result<Json> update_service(Db& db, int64_t id, const Json& body);

// Clears `service_id` references to a service of `project` held by other
// services' databases; an error when that did not finish (the service stays).
using ReferenceCleaner = std::function<std::optional<Error>(const std::string& project, int64_t id)>;
// Refused while any edge of the project names the service; otherwise the
// references elsewhere are cleared first, then the service goes, in one
// transaction here, so a failure leaves it in place to be deleted again.
Result<Json> delete_service(Db& db, int64_t id, const ReferenceCleaner& clear_references);

enum class EdgeEnd { from, to };
// {"dependencies": [...]}: the project's edges whose source (from) or target
// (to) is the service's current name.
Result<Json> service_edges(Db& db, int64_t id, EdgeEnd end);
// An edge from the service: source and project come from its row. The new edge row.
Result<Json> add_service_edge(Db& db, int64_t id, const Json& body);
Result<Json> delete_service_edge(Db& db, int64_t id, int64_t edge_id);

// {"dependencies": [...]} of one project.
Result<Json> list_edges(Db& db, const std::string& project);
// {"id": new id}.
Result<Json> add_edge(Db& db, const Json& body);
Result<Json> delete_edge(Db& db, int64_t id);
std::optional<std::string> edge_project(Db& db, int64_t id);

// {"step_key": "first_service_created", "status": "complete" | "pending"}.
Result<Json> first_service_created(Db& db, const std::string& project);

}  // namespace kav::infrastructure
