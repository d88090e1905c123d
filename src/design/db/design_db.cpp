/*
 * Defines the tables of the design database and how they are created and opened. The schema object
 * names init_design_db for both creation and upgrade, and get_design_connection passes that object
 * to open_db together with the path.
 */
#include "design/db/design_db.hpp"

namespace kav::design {
namespace {

// The unique pair on color_schemes is what finally stops duplicate names; flow_diagrams has none,
// so names may repeat there. The CHECK list must agree with DIAGRAM_TYPES, which the registry
// tests first.
constexpr const char* SCHEMA_SQL = R"(
CREATE TABLE IF NOT EXISTS color_schemes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_name TEXT NOT NULL,
    custom_doc_id INTEGER NOT NULL,
    name TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (project_name, name));
CREATE TABLE IF NOT EXISTS flow_diagrams (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_name TEXT NOT NULL,
    custom_doc_id INTEGER NOT NULL,
    name TEXT NOT NULL,
    diagram_type TEXT NOT NULL DEFAULT 'flowchart'
        CHECK (diagram_type IN ('flowchart', 'sequence', 'state', 'er', 'other')),
    format TEXT NOT NULL DEFAULT 'mermaid',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS idx_color_schemes_project ON color_schemes (project_name, name);
CREATE INDEX IF NOT EXISTS idx_color_schemes_doc ON color_schemes (custom_doc_id);
CREATE INDEX IF NOT EXISTS idx_flow_diagrams_project ON flow_diagrams (project_name, name);
CREATE INDEX IF NOT EXISTS idx_flow_diagrams_doc ON flow_diagrams (custom_doc_id);
)";

}  // namespace

// One transaction covers all the statements, so a failure cannot commit half a schema.
void init_design_db(Db& db) {
  WriteTx tx(db);
  db.exec(SCHEMA_SQL);
  tx.commit();
}

// Creation doubles as upgrade because each statement says IF NOT EXISTS. A column added to
// SCHEMA_SQL would therefore not reach a table that already exists.
const DbSchema& design_schema() {
  static const DbSchema schema{
      .file = &database_file("design"),
      .create = init_design_db,
      .upgrade = init_design_db,
      .upgrade_when = UpgradeWhen::once_per_process,
      .create_when_empty = true,
  };
  return schema;
}

std::filesystem::path design_db_path() {
  return default_db_path("design");
}

DbPtr get_design_connection(const std::filesystem::path& path) {
  return open_db(design_schema(), path);
}

}  // namespace kav::design
