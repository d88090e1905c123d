/*
 * Holds the SQL script for the infrastructure database and the descriptor through which the shared
 * database layer opens it. The connection function passes that descriptor and a path to open_db;
 * the descriptor names one init function both for creating a file and for upgrading it. This
 * double use works because each statement in the script carries IF NOT EXISTS, so a repeated run
 * leaves existing tables and their rows alone.
 */
#include "infrastructure/db/infrastructure_db.hpp"

namespace kav::infrastructure {
namespace {

// A table that already exists is skipped even if its columns differ, so a column added here
// reaches new databases only. Dependency edges hold service names without a foreign key; deleting
// or renaming a service does not touch them through the schema.
constexpr const char* SCHEMA_SQL = R"(
CREATE TABLE IF NOT EXISTS services (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_name TEXT NOT NULL,
    name TEXT NOT NULL,
    path TEXT,
    template_id TEXT,
    description TEXT,
    color TEXT,
    created_at TEXT NOT NULL,
    UNIQUE (project_name, name));
CREATE INDEX IF NOT EXISTS idx_services_project ON services (project_name);
CREATE TABLE IF NOT EXISTS service_dependencies (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_name TEXT NOT NULL,
    from_service TEXT NOT NULL,
    to_service TEXT NOT NULL,
    from_type TEXT NOT NULL DEFAULT 'service',
    to_type TEXT NOT NULL DEFAULT 'service',
    protocol TEXT,
    description TEXT,
    created_at TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS idx_service_dependencies_project ON service_dependencies (project_name);
CREATE TABLE IF NOT EXISTS templates (
    id TEXT PRIMARY KEY,
    schema_version TEXT NOT NULL,
    name TEXT NOT NULL,
    description TEXT NOT NULL,
    tags TEXT NOT NULL,
    document_types TEXT NOT NULL,
    skills TEXT NOT NULL,
    icon TEXT,
    category TEXT,
    type TEXT NOT NULL DEFAULT 'standard',
    file_tree TEXT,
    preselected_document_ids TEXT,
    preselected_skill_ids TEXT,
    version INTEGER NOT NULL DEFAULT 1,
    updated_at TEXT);
)";

}  // namespace

// SQLite's DDL is transactional, so the tables and indexes appear together at the commit.
void init_infrastructure_db(Db& db) {
  WriteTx tx(db);
  db.exec(SCHEMA_SQL);
  tx.commit();
}

const DbSchema& infrastructure_schema() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid. The file member is a pointer to what database_file returns, not a copy.
  static const DbSchema schema{
      .file = &database_file("infrastructure"),
      .create = init_infrastructure_db,
      .upgrade = init_infrastructure_db,
      .upgrade_when = UpgradeWhen::once_per_process,
  };
  return schema;
}

std::filesystem::path infrastructure_db_path() { return default_db_path("infrastructure"); }

DbPtr get_infrastructure_connection(const std::filesystem::path& path) {
  return open_db(infrastructure_schema(), path);
}

}  // namespace kav::infrastructure
