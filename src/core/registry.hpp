#pragma once
// Projects and phases: plain functions over a core.db connection.
#include <string>

#include "runtime/db.hpp"
#include "runtime/result.hpp"

namespace kav::core {

Json list_projects(Db& db);
ApiResult get_project(Db& db, const std::string& name);
ApiResult create_project(Db& db, const Json& body);
ApiResult update_project(Db& db, const std::string& name, const Json& body);
ApiResult delete_project(Db& db, const std::string& name);

ApiResult list_phases(Db& db, const std::string& project);
ApiResult active_phase(Db& db, const std::string& project);
ApiResult get_phase(Db& db, int64_t id);
ApiResult create_phase(Db& db, const Json& body);
ApiResult update_phase(Db& db, int64_t id, const Json& body);
ApiResult delete_phase(Db& db, int64_t id);

// {"step_key": "first_phase_active", "status": "complete" | "pending"}
ApiResult first_phase_active(Db& db, const std::string& project);

}  // namespace kav::core
