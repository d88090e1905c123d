#pragma once
// core.db: the registry of projects and their phases.
#include <filesystem>

#include "runtime/db.hpp"

namespace kav::core {

// Creates the three tables and the index when missing; idempotent.
void init_core_db(Db& db);
// Adds projects.tenant_id and its index to an older file; tolerates a racing connection.
void upgrade_core_db(Db& db);
const DbSchema& core_schema();

std::filesystem::path core_db_path();
// Creates the file through run_db_init when it is missing; upgrades it on every connection.
DbPtr get_core_connection(const std::filesystem::path& path = core_db_path());

// The phases table as created today (with the update cascade).
extern const char* const PHASES_TABLE_SQL;
extern const char* const PROJECTS_TABLE_SQL;

}  // namespace kav::core
