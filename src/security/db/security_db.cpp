#include "security/db/security_db.hpp"

namespace kav::security {
namespace {

constexpr const char* SCHEMA_SQL = R"(
CREATE TABLE IF NOT EXISTS scan_runs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_name TEXT NOT NULL,
    started_at TEXT NOT NULL,
    completed_at TEXT,
    status TEXT NOT NULL DEFAULT 'running');
CREATE TABLE IF NOT EXISTS scan_findings (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    scan_run_id INTEGER NOT NULL REFERENCES scan_runs(id) ON DELETE CASCADE,
    severity TEXT NOT NULL,
    affected_area TEXT,
    description TEXT,
    recommended_fix TEXT);
CREATE TABLE IF NOT EXISTS security_tickets (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_name TEXT NOT NULL,
    scan_run_id INTEGER REFERENCES scan_runs(id) ON DELETE SET NULL,
    source TEXT NOT NULL DEFAULT 'manual',
    status TEXT NOT NULL DEFAULT 'pending',
    severity TEXT NOT NULL DEFAULT 'medium',
    title TEXT NOT NULL,
    affected_area TEXT,
    description TEXT,
    recommended_fix TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    recommended_action TEXT,
    scan_type TEXT,
    scan_scope TEXT,
    steps_to_reproduce TEXT,
    date_filed TEXT,
    resolution_notes TEXT,
    agent_log TEXT);
CREATE INDEX IF NOT EXISTS idx_scan_runs_project ON scan_runs (project_name, started_at);
CREATE INDEX IF NOT EXISTS idx_scan_findings_run ON scan_findings (scan_run_id);
CREATE INDEX IF NOT EXISTS idx_security_tickets_project ON security_tickets (project_name, status);
CREATE INDEX IF NOT EXISTS idx_security_tickets_severity ON security_tickets (severity);
)";

// The listing's own order (most severe, newest, highest id first), and the
// counts of the metrics and of a listing by service or phase, read from
// indexes alone: a project of 50,000 tickets
// answers its first page without sorting them all. The rank expression is the
// listing's ORDER BY.
std::string listing_indexes_sql() {
  return "CREATE INDEX IF NOT EXISTS idx_security_tickets_rank ON security_tickets (project_name, (" +
         std::string(SEVERITY_RANK) +
         "), created_at DESC, id DESC);"
         "CREATE INDEX IF NOT EXISTS idx_security_tickets_counts ON security_tickets (project_name, status, severity);"
         "CREATE INDEX IF NOT EXISTS idx_security_tickets_scope ON security_tickets (project_name, service_id, phase_id);";
}

}  // namespace

void init_security_db(Db& db) {
  WriteTx tx(db);
  db.exec(SCHEMA_SQL);
  // Columns later releases added. Tickets filed before tickets named a service
  // belong to the project's first one; adding the column and filling it is one
  // step, so no file is ever left with the column but not the values.
  if (!has_column(db, "security_tickets", "service_id")) {
    db.exec("ALTER TABLE security_tickets ADD COLUMN service_id INTEGER");
    db.exec("UPDATE security_tickets SET service_id = 1 WHERE service_id IS NULL");
  }
  add_column_if_missing(db, "security_tickets", "phase_id", "INTEGER");
  add_column_if_missing(db, "security_tickets", "token_usage", "NUMERIC");
  db.exec(listing_indexes_sql());
  tx.commit();
}

const DbSchema& security_schema() {
  static const DbSchema schema{
      .file = &database_file("security"),
      .create = init_security_db,
      .upgrade = init_security_db,
      .upgrade_when = UpgradeWhen::once_per_process,
      .create_when_empty = true,
  };
  return schema;
}

std::filesystem::path security_db_path() { return default_db_path("security"); }

DbPtr get_security_connection(const std::filesystem::path& path) { return open_db(security_schema(), path); }

}  // namespace kav::security
