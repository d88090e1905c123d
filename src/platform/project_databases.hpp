#pragma once
// The registry of each project's databases: a name unique within the
// project, how the database is reached (db_type, origin) and where.
#include <string>

#include "platform/failure.hpp"
#include "runtime/db.hpp"

namespace kav::platform {

Json list_project_databases(Db& db, const std::string& project);
Result<Json> add_project_database(Db& db, const std::string& project, const Json& body);
Result<Json> patch_project_database(Db& db, const std::string& project, const std::string& name, const Json& body);
Result<void> delete_project_database(Db& db, const std::string& project, const std::string& name);
// Entries of the older per-project registry file: {imported, skipped}.
Result<Json> import_project_databases(Db& db, const std::string& project, const Json& body);

}  // namespace kav::platform
