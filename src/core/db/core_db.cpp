/*
 * Defines the tables of core.db and how a connection to it is opened. The schema object ties
 * together the file, the function that creates the tables and the one that upgrades an older file,
 * and open_db receives it with the path. Phases refer to projects by name, and sequence counters
 * refer to phases by id.
 */
#include "core/db/core_db.hpp"

namespace kav::core {

const char* const PROJECTS_TABLE_SQL = R"(CREATE TABLE IF NOT EXISTS projects (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    path TEXT,
    url TEXT,
    last_sync TEXT,
    port INTEGER,
    app_path TEXT,
    github_url TEXT,
    provider_name TEXT NOT NULL DEFAULT 'claude-cli',
    parallelism_granularity TEXT NOT NULL DEFAULT 'none',
    parallelism_max_subagents INTEGER NOT NULL DEFAULT 5,
    refinement_enabled INTEGER NOT NULL DEFAULT 0,
    timezone TEXT NOT NULL DEFAULT 'UTC',
    worktree_isolation INTEGER NOT NULL DEFAULT 0,
    default_model TEXT,
    research_model TEXT,
    research_skills TEXT,
    refinement_attention_threshold_days INTEGER NOT NULL DEFAULT 7,
    refresh_interval_seconds INTEGER NOT NULL DEFAULT 300,
    applied_template_id TEXT,
    applied_template_version TEXT,
    applied_template_snapshot TEXT,
    tenant_id INTEGER))";

// The foreign key is the project's name, so ON UPDATE CASCADE is what carries a project rename
// into this table; SQLite applies it only while foreign_keys is on for the connection. Names are
// unique within a project, not across projects.
const char* const PHASES_TABLE_SQL = R"(CREATE TABLE IF NOT EXISTS phases (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_name TEXT NOT NULL REFERENCES projects(name) ON DELETE CASCADE ON UPDATE CASCADE,
    name TEXT NOT NULL,
    version_string TEXT,
    status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('active', 'pending', 'completed')),
    "order" INTEGER NOT NULL DEFAULT 0,
    app_version TEXT,
    description TEXT,
    start_date TEXT,
    end_date TEXT,
    goal TEXT,
    created_at TEXT NOT NULL,
    completion_report TEXT,
    retro_notes TEXT,
    UNIQUE (project_name, name)))";

namespace {
constexpr const char* COUNTERS_TABLE_SQL = R"(CREATE TABLE IF NOT EXISTS phase_sequence_counters (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    phase_id INTEGER NOT NULL REFERENCES phases(id) ON DELETE CASCADE,
    entity_type TEXT NOT NULL,
    next_seq INTEGER NOT NULL DEFAULT 1,
    UNIQUE (phase_id, entity_type)))";
}  // namespace

void init_core_db(Db& db) {
  // One transaction covers the tables and the index, so another connection cannot see a half-made
  // schema.
  WriteTx tx(db);
  db.exec(PROJECTS_TABLE_SQL);
  db.exec(PHASES_TABLE_SQL);
  db.exec(COUNTERS_TABLE_SQL);
  db.exec("CREATE INDEX IF NOT EXISTS ix_projects_tenant ON projects (tenant_id)");
  tx.commit();
}

void upgrade_core_db(Db& db) {
  // A file without a projects table has nothing to upgrade; init_core_db creates the table with
  // the column already in it.
  if (query_value(db, "SELECT name FROM sqlite_master WHERE type='table' AND name='projects'").is_null()) return;
  // This runs on every connection, so an up-to-date file leaves after two reads and no write.
  if (has_column(db, "projects", "tenant_id")) return;
  // The column is nullable and has no default, so existing projects end up with a null tenant_id.
  add_column_if_missing(db, "projects", "tenant_id", "INTEGER");
  db.exec("CREATE INDEX IF NOT EXISTS ix_projects_tenant ON projects (tenant_id)");
}

const DbSchema& core_schema() {
  // Built once, on the first call, and shared by later callers through the reference.
  static const DbSchema schema{
      .file = &database_file("core"),
      .create = init_core_db,
      .upgrade = upgrade_core_db,
      .upgrade_when = UpgradeWhen::every_connection,
  };
  return schema;
}

std::filesystem::path core_db_path() { return default_db_path("core"); }

DbPtr get_core_connection(const std::filesystem::path& path) { return open_db(core_schema(), path); }

}  // namespace kav::core
