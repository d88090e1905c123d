#pragma once
// infrastructure.db: a project's services, the edges of its dependency graph,
// and the project templates.
#include <filesystem>

#include "runtime/db.hpp"

namespace kav::infrastructure {

// Creates the three tables and two indexes when missing; idempotent, so the
// first connection of a process re-runs it to add tables a newer release brought.
void init_infrastructure_db(Db& db);
const DbSchema& infrastructure_schema();

std::filesystem::path infrastructure_db_path();
DbPtr get_infrastructure_connection(const std::filesystem::path& path = infrastructure_db_path());

}  // namespace kav::infrastructure
