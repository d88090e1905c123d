#pragma once
// Projects and phases: plain functions over a core.db connection, each write
// one transaction. Deleting a project or a phase reaches every database, so
// it is the cross-database cascade's (storage/cross_db.hpp), not a function here.
#include <functional>
#include <optional>
#include <string>

#include "runtime/db.hpp"
#include "runtime/error.hpp"
#include "runtime/tenant_gate.hpp"

namespace kav::core {

Json list_projects(Db& db);
Result<Json> get_project(Db& db, const std::string& name);
Result<Json> create_project(Db& db, const Json& body);
// Carries a rename into the other services' databases; runs once the request
// is known to be valid, before Core's own row moves. An error stops the rename.
using RenameCascade = std::function<std::optional<Error>(const std::string& old_name, const std::string& new_name)>;

Result<Json> update_project(Db& db, const std::string& name, const Json& body, const RenameCascade& cascade = {});
// The tenant a project belongs to, as the tenant gate asks it.
ProjectTenant project_tenant(Db& db, const std::string& name);

Result<Json> list_phases(Db& db, const std::string& project);
Result<Json> active_phase(Db& db, const std::string& project);
Result<Json> get_phase(Db& db, int64_t id);
Result<Json> create_phase(Db& db, const Json& body);
Result<Json> update_phase(Db& db, int64_t id, const Json& body);
// The project a phase belongs to.
std::optional<std::string> phase_project(Db& db, int64_t id);

// {"step_key": "first_phase_active", "status": "complete" | "pending"}
Result<Json> first_phase_active(Db& db, const std::string& project);

}  // namespace kav::core
