/*
 * Defines the layout of planning.db as data and brings a file to that layout. A new file and an
 * older one take the same path through migrate_planning_db: outdated tables are dropped or
 * rebuilt, missing tables and columns are added from table_defs, and then the indexes and data
 * fixes follow, all in one transaction. planning_schema hands these steps to open_db, so a
 * connection is meant to be opened through get_planning_connection. Starter templates are
 * separate: they are seeded when a file is created and by init_planning_db, not by the plain
 * upgrade.
 */
#include "planning/db/planning_db.hpp"

#include <vector>

#include "common/text.hpp"
#include "runtime/paths.hpp"
#include "storage/backup.hpp"

namespace kav::planning {
namespace {

// Both views point at string literals, which live as long as the program. Text built at run time
// must not be stored here, because nothing keeps a copy.
struct ColumnDef {
  std::string_view name;
  std::string_view decl;
};

// One table as data, used both to write its CREATE TABLE statement and to find the columns an
// older file lacks. Constraints take part only in the first use, so a constraint added here does
// not reach a table that already exists.
struct TableDef {
  std::string_view name;
  std::vector<ColumnDef> columns;  // after the id column
  std::vector<std::string_view> constraints;
};

constexpr std::string_view TEXT = "TEXT";
constexpr std::string_view TEXT_NN = "TEXT NOT NULL";
constexpr std::string_view INT = "INTEGER";
constexpr std::string_view INT_NN = "INTEGER NOT NULL";
// The default lets ALTER TABLE add such a column to a filled table with its NOT NULL intact. It
// also serves for plain numbers that start at 0, such as sort_order and queue_order.
constexpr std::string_view FLAG_0 = "INTEGER NOT NULL DEFAULT 0";
constexpr std::string_view FLAG_1 = "INTEGER NOT NULL DEFAULT 1";
// Shared by environment_actions and epic_promotion_steps, so that both accept the same actions.
// SQLite cannot alter a CHECK in place, so a new action here reaches only tables created
// afterwards.
constexpr std::string_view ACTION_TYPE = "TEXT NOT NULL CHECK (action_type IN ('deploy', 'test', 'promote'))";

// Guidelines and standards share one layout; only the scope column differs.
std::vector<ColumnDef> tiered_columns(std::string_view scope) {
  // The scope column sits third in both tables: language for guidelines, domain for standards.
  // copy_language_guidelines depends on the two layouts matching column for column.
  return {{"tier", TEXT_NN},
          {"project_name", TEXT},
          {scope, TEXT},
          {"name", TEXT_NN},
          {"body", "TEXT NOT NULL DEFAULT ''"},
          {"enabled", FLAG_1},
          {"created_by", TEXT},
          {"created_at", TEXT_NN},
          {"updated_at", TEXT_NN},
          {"tenant_id", TEXT},
          {"skill_category", TEXT},
          {"criticality", "TEXT NOT NULL DEFAULT 'mandatory'"}};
}

// The current layout, in creation order. Columns are listed in the order an
// upgraded file ends up with, so whole-row replies read the same on both.
const std::vector<TableDef>& table_defs() {
  // Built once, on the first call, and then shared by reference. A new column belongs at the end
  // of its table's list, because ALTER TABLE appends it in older files and the two orders would
  // otherwise differ. A new NOT NULL column needs a default to keep that rule in older files.
  // doc_versions has no constraint here because its uniqueness depends on whether doc_id is NULL,
  // which only the partial indexes in INDEXES can express.
  static const std::vector<TableDef> defs{
      {"epics",
       {{"project_name", TEXT_NN},
        {"epic_id", TEXT_NN},
        {"name", TEXT_NN},
        {"priority", INT},
        {"done", FLAG_0},
        {"active", FLAG_1},
        {"notes", TEXT},
        {"description", TEXT},
        {"flagged", FLAG_0},
        {"phase_id", INT},
        {"service_id", TEXT},
        {"phase_override", FLAG_0},
        {"dependencies", TEXT},
        {"token_usage", "NUMERIC"}},
       {"UNIQUE (project_name, epic_id)"}},
      {"stories",
       {{"project_name", TEXT_NN},
        {"epic_id", TEXT_NN},
        {"story_id", TEXT_NN},
        {"title", TEXT_NN},
        {"type", TEXT},
        {"effort", TEXT},
        {"priority", INT},
        {"status", "TEXT NOT NULL DEFAULT 'pending'"},
        {"approved_date", TEXT},
        {"completed_date", TEXT},
        {"branch", TEXT},
        {"user_story", TEXT},
        {"acceptance_criteria", TEXT},
        {"duration_days", INT},
        {"dependencies", TEXT},
        {"active", FLAG_1},
        {"notes", TEXT},
        {"flagged", FLAG_0},
        {"summary", TEXT},
        {"phase_id", INT},
        {"service_id", TEXT},
        {"phase_override", FLAG_0},
        {"token_usage", "NUMERIC"}},
       {"UNIQUE (project_name, story_id)"}},
      {"intake_entries",
       {{"project_name", TEXT_NN},
        {"intake_type", TEXT_NN},
        {"submitted_at", TEXT_NN},
        {"title", TEXT_NN},
        {"description", TEXT},
        {"priority", TEXT},
        {"notes", TEXT},
        {"steps_to_reproduce", TEXT},
        {"expected", TEXT},
        {"actual", TEXT},
        {"severity", TEXT},
        {"screenshot_filename", TEXT},
        {"milestone_id", INT},
        {"commit_sha", TEXT},
        {"recommended_fix", TEXT},
        {"service_id", TEXT},
        {"phase_id", TEXT}},
       {"UNIQUE (project_name, intake_type, submitted_at, title)"}},
      {"story_comments",
       {{"story_id", TEXT_NN},
        {"author", "TEXT NOT NULL DEFAULT 'user'"},
        {"body", TEXT_NN},
        {"created_at", TEXT_NN},
        {"project_name", TEXT}},
       {}},
      {"task_summaries",
       {{"project_name", TEXT_NN}, {"story_id", TEXT_NN}, {"content", TEXT_NN}, {"updated_at", TEXT_NN}},
       {"UNIQUE (project_name, story_id)"}},
      {"milestones",
       {{"project_name", TEXT_NN},
        {"name", TEXT_NN},
        {"abbreviation", TEXT_NN},
        {"description", TEXT},
        {"category_id", INT},
        {"tags", "TEXT NOT NULL DEFAULT '[]'"},
        {"active", FLAG_1},
        {"created_at", TEXT_NN},
        {"phase_id", INT},
        {"dependencies", TEXT}},
       {"UNIQUE (project_name, name)", "UNIQUE (project_name, abbreviation)"}},
      {"milestone_templates",
       {{"slug", "TEXT NOT NULL UNIQUE"},
        {"title", TEXT_NN},
        {"description", TEXT},
        {"tags", "TEXT NOT NULL DEFAULT '[]'"},
        {"difficulty", TEXT},
        {"created_at", TEXT_NN}},
       {}},
      {"milestone_categories", {{"project_name", TEXT_NN}, {"name", TEXT_NN}}, {"UNIQUE (project_name, name)"}},
      {"milestone_epics",
       {{"milestone_id", INT_NN}, {"epic_id", TEXT_NN}, {"project_name", TEXT_NN}},
       {"UNIQUE (milestone_id, epic_id, project_name)"}},
      {"milestone_ideas",
       {{"milestone_id", INT_NN},
        {"project_name", TEXT_NN},
        {"title", TEXT_NN},
        {"description", TEXT},
        {"complexity", TEXT},
        {"impact", TEXT},
        {"written_to_intake", FLAG_0},
        {"written_to_intake_at", TEXT},
        {"created_at", TEXT_NN},
        {"archived", FLAG_0},
        {"archived_at", TEXT},
        {"archive_reason", TEXT},
        {"priority", TEXT}},
       {}},
      {"plan_items",
       {{"project_name", TEXT_NN},
        {"title", TEXT_NN},
        {"description", TEXT},
        {"status", "TEXT NOT NULL DEFAULT 'active'"},
        {"sort_order", FLAG_0},
        {"created_at", TEXT_NN},
        {"updated_at", TEXT_NN}},
       {}},
      {"schedule_items",
       {{"project_name", TEXT_NN}, {"label", TEXT_NN}, {"start_date", TEXT}, {"end_date", TEXT}},
       {"UNIQUE (project_name, label)"}},
      {"research_sessions",
       {{"project_name", TEXT_NN},
        {"query", TEXT_NN},
        {"answers", TEXT},
        {"output", TEXT},
        {"created_at", TEXT_NN},
        {"parent_id", INT},
        {"group_id", INT},
        {"active", FLAG_1}},
       {}},
      {"session_groups", {{"project_name", TEXT_NN}, {"name", TEXT_NN}, {"created_at", TEXT_NN}}, {}},
      {"custom_docs",
       {{"project_name", TEXT_NN},
        {"doc_type", TEXT_NN},
        {"name", TEXT_NN},
        {"description", TEXT},
        {"content_type", "TEXT NOT NULL DEFAULT 'markdown'"},
        {"content", "TEXT NOT NULL DEFAULT ''"},
        {"created_at", TEXT_NN},
        {"updated_at", TEXT_NN},
        {"category", TEXT},
        {"template_id", TEXT},
        {"service_id", TEXT},
        {"phase_id", TEXT},
        {"service_domain", "TEXT NOT NULL DEFAULT 'planning'"},
        {"library_category", TEXT},
        {"source_skill", TEXT},
        {"update_signal", TEXT},
        {"update_signal_enabled", FLAG_1},
        {"content_structure", TEXT}},
       {}},
      {"doc_versions",
       {{"project_name", TEXT_NN},
        {"filename", TEXT_NN},
        {"version_num", INT_NN},
        {"content", TEXT_NN},
        {"uploaded_at", TEXT_NN},
        {"doc_id", INT}},
       {}},
      {"custom_doc_versions",
       {{"doc_id", INT_NN}, {"version_num", INT_NN}, {"content", TEXT_NN}, {"label", TEXT}, {"created_at", TEXT_NN}},
       {"UNIQUE (doc_id, version_num)"}},
      {"custom_doc_categories",
       {{"project_name", TEXT_NN},
        {"name", TEXT_NN},
        {"active", FLAG_1},
        {"library_category", "TEXT NOT NULL DEFAULT 'custom'"},
        {"update_signal", TEXT},
        {"content_structure", TEXT}},
       {"UNIQUE (project_name, library_category, name)"}},
      {"custom_doc_skill_categories",
       {{"custom_doc_id", INT_NN}, {"skill_category", TEXT_NN}, {"project_name", TEXT_NN}, {"created_at", TEXT_NN}},
       {"UNIQUE (custom_doc_id, skill_category, project_name)"}},
      {"custom_doc_category_skill_categories",
       {{"category_id", INT_NN}, {"skill_category", TEXT_NN}, {"project_name", TEXT_NN}, {"created_at", TEXT_NN}},
       {"UNIQUE (category_id, skill_category, project_name)"}},
      {"wip_milestones",
       {{"project_name", TEXT_NN},
        {"name", TEXT_NN},
        {"abbreviation", TEXT},
        {"description", TEXT},
        {"category_id", INT},
        {"tags", "TEXT NOT NULL DEFAULT '[]'"},
        {"created_at", TEXT_NN},
        {"phase_id", INT}},
       {"UNIQUE (project_name, name)"}},
      {"wip_milestone_ideas",
       {{"wip_milestone_id", INT_NN},
        {"title", TEXT},
        {"description", TEXT},
        {"text", TEXT_NN},
        {"complexity", TEXT},
        {"impact", TEXT},
        {"ai_generated", FLAG_0},
        {"created_at", TEXT_NN},
        {"written_to_intake", FLAG_0},
        {"written_to_intake_at", TEXT}},
       {}},
      {"milestone_doc_bindings",
       {{"milestone_type", TEXT_NN},
        {"milestone_id", INT_NN},
        {"custom_doc_id", INT_NN},
        {"project_name", TEXT_NN},
        {"created_at", TEXT_NN}},
       {"UNIQUE (milestone_type, milestone_id, custom_doc_id)"}},
      {"epic_doc_bindings",
       {{"epic_id", TEXT_NN}, {"custom_doc_id", INT_NN}, {"project_name", TEXT_NN}, {"created_at", TEXT_NN}},
       {"UNIQUE (epic_id, custom_doc_id, project_name)"}},
      {"session_queue",
       {{"project_name", TEXT_NN},
        {"session_id", TEXT_NN},
        {"display_name", TEXT},
        {"launch_spec", TEXT},
        {"queue_order", FLAG_0},
        {"created_at", TEXT_NN}},
       {"UNIQUE (project_name, session_id)"}},
      {"milestone_review_sessions",
       {{"project_name", TEXT_NN},
        {"milestone_id", INT_NN},
        {"milestone_name", TEXT_NN},
        {"review_type", "TEXT NOT NULL CHECK (review_type IN ('code', 'security'))"},
        {"session_id", TEXT_NN},
        {"triggered_by", "TEXT NOT NULL DEFAULT 'user'"},
        {"created_at", TEXT_NN}},
       {"UNIQUE (project_name, session_id)"}},
      {"guidelines", tiered_columns("language"), {}},
      {"guideline_buckets",
       {{"guideline_id", "INTEGER NOT NULL REFERENCES guidelines(id) ON DELETE CASCADE"}, {"bucket_id", INT_NN}},
       {"UNIQUE (guideline_id, bucket_id)"}},
      {"standards", tiered_columns("domain"), {}},
      {"environments",
       {{"project_name", TEXT_NN},
        {"name", TEXT_NN},
        {"promotion_order", INT},
        {"description", TEXT},
        {"active", FLAG_1},
        {"created_at", TEXT_NN},
        {"updated_at", TEXT_NN}},
       {}},
      {"platforms",
       {{"tenant_id", TEXT},
        {"name", TEXT_NN},
        {"description", TEXT},
        {"active", FLAG_1},
        {"created_at", TEXT_NN},
        {"updated_at", TEXT_NN}},
       {}},
      {"product_modes",
       {{"project_name", TEXT_NN},
        {"name", TEXT_NN},
        {"description", TEXT},
        {"active", FLAG_1},
        {"created_at", TEXT_NN},
        {"updated_at", TEXT_NN}},
       {}},
      {"environment_product_modes",
       {{"environment_id", "INTEGER NOT NULL REFERENCES environments(id) ON DELETE CASCADE"},
        {"product_mode_id", "INTEGER NOT NULL REFERENCES product_modes(id) ON DELETE CASCADE"},
        {"platform_id", "INTEGER REFERENCES platforms(id)"},
        {"active", FLAG_1},
        {"created_at", TEXT_NN},
        {"updated_at", TEXT_NN}},
       {"UNIQUE (environment_id, product_mode_id)"}},
      {"environment_actions",
       {{"environment_product_mode_id", "INTEGER NOT NULL REFERENCES environment_product_modes(id) ON DELETE CASCADE"},
        {"action_type", ACTION_TYPE},
        {"instructions", "TEXT NOT NULL DEFAULT ''"},
        {"enabled", FLAG_1},
        {"created_at", TEXT_NN},
        {"updated_at", TEXT_NN}},
       {}},
      {"environment_promotion_gates",
       {{"environment_product_mode_id", "INTEGER NOT NULL REFERENCES environment_product_modes(id) ON DELETE CASCADE"},
        {"gate_name", TEXT_NN},
        {"description", TEXT},
        {"required", FLAG_1},
        {"enabled", FLAG_1},
        {"created_at", TEXT_NN},
        {"updated_at", TEXT_NN}},
       {}},
      {"epic_promotion_steps",
       {{"project_name", TEXT_NN},
        {"epic_id", TEXT_NN},
        {"environment_id", "INTEGER NOT NULL REFERENCES environments(id) ON DELETE CASCADE"},
        {"product_mode_id", "INTEGER NOT NULL REFERENCES product_modes(id) ON DELETE CASCADE"},
        {"action_type", ACTION_TYPE},
        {"status", "TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'passed', 'failed'))"},
        {"detail", TEXT},
        {"updated_at", TEXT_NN}},
       {"UNIQUE (project_name, epic_id, environment_id, product_mode_id, action_type)"}},
  };
  return defs;
}

// Run after the table loop, since an index may name a column that the loop has just added, such as
// doc_id. A unique index in SQLite treats NULLs as different from each other, so the scope indexes
// wrap nullable columns in IFNULL. Without it, two guidelines with the same tier, language and
// name and a NULL project_name would both be accepted. IF NOT EXISTS compares only the index name,
// so a changed definition needs a new name or a drop first.
constexpr std::string_view INDEXES[] = {
    "CREATE INDEX IF NOT EXISTS idx_stories_story_id ON stories (story_id)",
    "CREATE INDEX IF NOT EXISTS idx_story_comments_story_id ON story_comments (story_id)",
    "CREATE INDEX IF NOT EXISTS idx_story_comments_project_name ON story_comments (project_name)",
    "CREATE INDEX IF NOT EXISTS idx_milestones_project_abbreviation ON milestones (project_name, abbreviation)",
    "CREATE INDEX IF NOT EXISTS idx_plan_items_project ON plan_items (project_name, status, sort_order)",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_doc_versions_doc_ver ON doc_versions (doc_id, version_num) "
    "WHERE doc_id IS NOT NULL",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_doc_versions_file_ver ON doc_versions (project_name, filename, "
    "version_num) WHERE doc_id IS NULL",
    "CREATE INDEX IF NOT EXISTS idx_doc_versions_project_file ON doc_versions (project_name, filename)",
    "CREATE INDEX IF NOT EXISTS idx_milestone_review_sessions_milestone ON milestone_review_sessions "
    "(project_name, milestone_id)",
    "CREATE INDEX IF NOT EXISTS idx_guidelines_lookup ON guidelines (tier, project_name, language, enabled)",
    "CREATE UNIQUE INDEX IF NOT EXISTS uq_guidelines_scope ON guidelines (tier, IFNULL(project_name, ''), "
    "IFNULL(language, ''), name, IFNULL(tenant_id, ''))",
    "CREATE UNIQUE INDEX IF NOT EXISTS uq_guideline_buckets_pair ON guideline_buckets (guideline_id, bucket_id)",
    "CREATE INDEX IF NOT EXISTS idx_standards_lookup ON standards (tier, project_name, domain, enabled)",
    "CREATE UNIQUE INDEX IF NOT EXISTS uq_standards_scope ON standards (tier, IFNULL(project_name, ''), "
    "IFNULL(domain, ''), name, IFNULL(tenant_id, ''))",
    "CREATE INDEX IF NOT EXISTS idx_environments_project ON environments (project_name, active)",
    "CREATE INDEX IF NOT EXISTS idx_platforms_tenant ON platforms (tenant_id, active)",
    "CREATE UNIQUE INDEX IF NOT EXISTS uq_platforms_scope ON platforms (IFNULL(tenant_id, ''), name)",
    "CREATE INDEX IF NOT EXISTS idx_product_modes_project ON product_modes (project_name, active)",
    "CREATE INDEX IF NOT EXISTS idx_environment_product_modes_env ON environment_product_modes "
    "(environment_id, product_mode_id)",
    "CREATE INDEX IF NOT EXISTS idx_environment_product_modes_mode ON environment_product_modes (product_mode_id)",
    "CREATE INDEX IF NOT EXISTS idx_environment_product_modes_platform ON environment_product_modes (platform_id)",
    "CREATE INDEX IF NOT EXISTS idx_environment_actions_epm ON environment_actions "
    "(environment_product_mode_id, action_type)",
    "CREATE INDEX IF NOT EXISTS idx_environment_gates_epm ON environment_promotion_gates "
    "(environment_product_mode_id)",
    "CREATE INDEX IF NOT EXISTS idx_epic_promotion_steps_epic ON epic_promotion_steps (project_name, epic_id)",
};

// Puts the id column first in every table, then the columns, then the constraints, as SQL
// requires. For milestone_categories the result holds id, project_name TEXT NOT NULL, name TEXT
// NOT NULL and UNIQUE (project_name, name). The name is separate from the definition so that a
// rebuild can create the same layout under a temporary name. AUTOINCREMENT keeps the id of a
// deleted row from being given out again.
std::string create_table_sql(const TableDef& t, std::string_view name) {
  std::string sql = "CREATE TABLE IF NOT EXISTS " + std::string(name) + " (\n    id INTEGER PRIMARY KEY AUTOINCREMENT";
  for (const auto& c : t.columns) sql += ",\n    " + std::string(c.name) + " " + std::string(c.decl);
  for (const auto& k : t.constraints) sql += ",\n    " + std::string(k);
  return sql + "\n)";
}

// Callers need the answer itself, because CREATE TABLE IF NOT EXISTS passes over an existing table
// silently and would not show that its columns need checking.
bool table_exists(Db& db, std::string_view table) {
  return !query_value(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {table}).is_null();
}

// A column an older file lacks is added with ALTER TABLE, which cannot add
// UNIQUE or a NOT NULL column without a default: those keep only their type
// and remaining clauses (the table constraint still guards what it did).
std::string addable_decl(std::string_view decl) {
  // For example, 'TEXT NOT NULL UNIQUE' becomes 'TEXT', and 'INTEGER NOT NULL REFERENCES
  // environments(id) ON DELETE CASCADE' loses only its NOT NULL. 'TEXT NOT NULL DEFAULT 'user''
  // stays whole because the default can fill the existing rows. A CHECK clause may stay as well,
  // since a NULL in existing rows passes it.
  std::string d(decl);
  d = replace_all(d, " UNIQUE", "");
  if (d.find("DEFAULT") == std::string::npos) d = replace_all(d, " NOT NULL", "");
  return d;
}

// Layouts of earlier releases that cannot be brought forward in place.
void drop_obsolete_layouts(Db& db) {
  // A project_name column marks the older layout, as the current table is keyed by tenant_id. The
  // table loop then creates platforms anew and empty; the old rows are not carried over.
  if (table_exists(db, "platforms") && has_column(db, "platforms", "project_name")) db.exec("DROP TABLE platforms");
  // This table is not part of table_defs, so nothing creates it again.
  db.exec("DROP TABLE IF EXISTS environment_platforms");
  // Tables without environment_product_mode_id cannot tell which environment and mode pair a row
  // belongs to, so they are dropped and created again empty by the table loop. Once the column is
  // there, the test fails and the rows stay.
  for (const char* t : {"environment_actions", "environment_promotion_gates"})
    if (table_exists(db, t) && !has_column(db, t, "environment_product_mode_id"))
      db.exec("DROP TABLE " + std::string(t));
}

// Categories once were unique per (project, name); today a managed and a
// custom category may share a name, so the table is rebuilt with its ids.
void rebuild_doc_categories(Db& db) {
  // The missing library_category column is the sign of the old layout. This must therefore run
  // before the table loop, which would add the column and so hide the old UNIQUE (project_name,
  // name) from this test. A missing table is left for the loop to create.
  if (!table_exists(db, "custom_doc_categories") || has_column(db, "custom_doc_categories", "library_category")) return;
  // A file without the active column gets the constant 1 in the SELECT, so its categories all come
  // out active.
  const std::string active = has_column(db, "custom_doc_categories", "active") ? "active" : "1";
  // Spelled out without update_signal and content_structure. The table loop finds them missing and
  // appends them, which ends in the column order of table_defs.
  db.exec(
      "CREATE TABLE custom_doc_categories_rebuild (\n    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "    project_name TEXT NOT NULL,\n    name TEXT NOT NULL,\n    active INTEGER NOT NULL DEFAULT 1,\n"
      "    library_category TEXT NOT NULL DEFAULT 'custom',\n    UNIQUE (project_name, library_category, name)\n)");
  // Ids are copied because custom_doc_category_skill_categories points to categories by id. The
  // old rows all become custom, and names unique per project before stay unique under the wider
  // key.
  db.exec(
      "INSERT INTO custom_doc_categories_rebuild (id, project_name, name, active, library_category) "
      "SELECT id, project_name, name, " +
      active + ", 'custom' FROM custom_doc_categories");
  // The old table has to go before the rename, because its name is still taken until then.
  db.exec("DROP TABLE custom_doc_categories");
  db.exec("ALTER TABLE custom_doc_categories_rebuild RENAME TO custom_doc_categories");
}

// Legacy language-tier guidelines live on as domain-tier standards; the
// unique scope index skips the ones already copied.
void copy_language_guidelines(Db& db) {
  // NOT EXISTS compares the same five parts as uq_standards_scope: tier, project, domain, name and
  // tenant, with NULLs folded alike. A guideline whose standard is already there is passed over
  // before the index could reject it, and a standard whose body was edited keeps the edit.
  // uq_guidelines_scope keeps the source rows distinct, so one run does not offer the same key
  // twice. The guidelines stay where they are, and the ordering gives the new standards ids in the
  // same sequence.
  exec_sql(db,
           "INSERT INTO standards (tier, project_name, domain, name, body, enabled, created_by, created_at, "
           "updated_at, tenant_id, skill_category) "
           "SELECT 'domain', g.project_name, g.language, g.name, g.body, g.enabled, g.created_by, g.created_at, "
           "g.updated_at, g.tenant_id, g.skill_category FROM guidelines g WHERE g.tier = 'language' "
           "AND NOT EXISTS (SELECT 1 FROM standards s WHERE s.tier = 'domain' "
           "AND IFNULL(s.project_name, '') = IFNULL(g.project_name, '') AND IFNULL(s.domain, '') = "
           "IFNULL(g.language, '') AND s.name = g.name AND IFNULL(s.tenant_id, '') = IFNULL(g.tenant_id, '')) "
           "ORDER BY g.id");
}

void backfill_library_category(Db& db) {
  // Runs before the next update, which would otherwise turn these rows into custom. Only NULL is
  // matched here: a database-design document with no category becomes platform, while one marked
  // template falls through and becomes custom.
  exec_sql(db,
           "UPDATE custom_docs SET library_category = 'platform' WHERE library_category IS NULL AND doc_type IN "
           "('flow_diagram', 'flow-diagram', 'color-palette-reference', 'database-design')");
  // Takes the remaining NULLs and retires the template value. Other categories, such as managed,
  // are left as they are, so a second run finds nothing to change.
  exec_sql(db,
           "UPDATE custom_docs SET library_category = 'custom' "
           "WHERE library_category IS NULL OR library_category = 'template'");
}

// Views into string literals, as in ColumnDef. The tags are turned into a JSON array only when the
// row is written.
struct Template {
  std::string_view slug, title, description;
  std::vector<std::string_view> tags;
  std::string_view difficulty;
};

// The slug identifies a template in the database. Changing a slug here adds a second row to files
// already seeded, and changing any other text does not reach them, because seeding only inserts
// missing slugs.
const std::vector<Template>& templates() {
  static const std::vector<Template> all{
      {"getting-started",
       "Getting Started",
       "Lay the groundwork for a new project: git repo, documentation structure, and Tavrel setup.",
       {"setup", "documentation", "git"},
       "beginner"},
      {"microservice-app",
       "Microservice App",
       "Break a monolith (or greenfield app) into independently deployable microservices backed by Docker Compose "
       "and a container orchestration platform.",
       {"docker", "microservices", "infrastructure", "devops"},
       "advanced"},
      {"migrate-database",
       "Migrate Database",
       "Introduce a proper database to a project: choose the right tool, implement the schema, migrate existing "
       "data, and update the backend to use it.",
       {"database", "backend", "migration", "docker"},
       "intermediate"},
      {"personal-blog",
       "Personal Blog",
       "Build a simple markdown-powered blog with a home feed, individual post pages, and an RSS feed.",
       {"web", "markdown", "content"},
       "beginner"},
      {"redesign-style",
       "Redesign Style",
       "Refresh the visual identity of an app: propose color palettes, agree on one, and apply the changes across "
       "all CSS files.",
       {"design", "css", "frontend", "ui"},
       "beginner"},
      {"rest-api-starter",
       "REST API Starter",
       "Build a production-ready REST API with CRUD endpoints, input validation, error handling, and OpenAPI docs.",
       {"api", "backend", "rest"},
       "intermediate"},
  };
  return all;
}

// An empty file needs no path of its own, as the migration finds every table missing and creates
// it. Seeding comes second because it writes to milestone_templates, and it opens its own
// transaction after the migration has committed.
void create_file(Db& db) {
  migrate_planning_db(db);
  seed_milestone_templates(db);
}

}  // namespace

// Looks up the definition by name so that a rebuild elsewhere, such as that of doc_versions, gets
// exactly the current layout. An unknown table throws std::invalid_argument. The new name goes
// into the statement unquoted, so it has to be a plain identifier.
std::string create_table_sql(std::string_view table, std::string_view as_name) {
  for (const auto& t : table_defs())
    if (t.name == table) return create_table_sql(t, as_name);
  throw std::invalid_argument("not a planning table: " + std::string(table));
}

// Lists the same tables in the same order as table_defs, but nothing ties the two together. A new
// table has to be entered in both and the array size raised; a size larger than the list would
// leave empty names at the end.
const std::array<std::string_view, 36> PLANNING_TABLES{
    "epics",
    "stories",
    "intake_entries",
    "story_comments",
    "task_summaries",
    "milestones",
    "milestone_templates",
    "milestone_categories",
    "milestone_epics",
    "milestone_ideas",
    "plan_items",
    "schedule_items",
    "research_sessions",
    "session_groups",
    "custom_docs",
    "doc_versions",
    "custom_doc_versions",
    "custom_doc_categories",
    "custom_doc_skill_categories",
    "custom_doc_category_skill_categories",
    "wip_milestones",
    "wip_milestone_ideas",
    "milestone_doc_bindings",
    "epic_doc_bindings",
    "session_queue",
    "milestone_review_sessions",
    "guidelines",
    "guideline_buckets",
    "standards",
    "environments",
    "platforms",
    "product_modes",
    "environment_product_modes",
    "environment_actions",
    "environment_promotion_gates",
    "epic_promotion_steps",
};

// Resolved anew on each call; no result is kept here.
std::filesystem::path PLANNING_DB_PATH() {
  return resolve_db_path("planning", "planning.db");
}
std::filesystem::path planning_db_path() {
  return default_db_path("planning");
}

// The order of the steps matters. Old layouts go first so that the loop sees them as missing
// tables or missing columns. The indexes follow the loop because they need its columns, and the
// two data steps come last because they need the finished tables. Everything shares one
// transaction, so a file does not become permanently half upgraded.
void migrate_planning_db(Db& db) {
  // Every step tests before it changes, so running it again changes nothing.
  WriteTx tx(db);
  drop_obsolete_layouts(db);
  rebuild_doc_categories(db);
  for (const auto& t : table_defs()) {
    if (!table_exists(db, t.name)) {
      // A table created here already has all its columns, so the column check is skipped.
      db.exec(create_table_sql(t, t.name));
      continue;
    }
    // Missing columns are appended in list order, with the reduced declaration that ALTER TABLE
    // accepts. Existing columns are matched by name only; a changed type or default is not applied
    // to them.
    for (const auto& c : t.columns) add_column_if_missing(db, t.name, c.name, addable_decl(c.decl));
  }
  for (auto sql : INDEXES) db.exec(std::string(sql));
  // Needs the indexes above: they guarantee that the guidelines being copied have distinct scopes.
  copy_language_guidelines(db);
  backfill_library_category(db);
  tx.commit();
}

// Adds the templates whose slug is not in the table yet and leaves the others untouched, so text
// edited in the database survives. A template that was deleted comes back the next time this runs.
void seed_milestone_templates(Db& db) {
  WriteTx tx(db);
  // Read once, so all templates added in one run carry the same creation time.
  const std::string created = local_minute(now());
  for (const auto& t : templates()) {
    // Starts as an array rather than null, so a template without tags would be stored as [], the
    // same as the column's default.
    Json tags = Json::array();
    for (auto tag : t.tags) tags.push_back(tag);
    // Six values fill the row and the seventh repeats the slug for the existence test. Testing in
    // the statement means a known slug inserts nothing instead of failing on the UNIQUE clause.
    exec_sql(db,
             "INSERT INTO milestone_templates (slug, title, description, tags, difficulty, created_at) "
             "SELECT ?, ?, ?, ?, ?, ? WHERE NOT EXISTS (SELECT 1 FROM milestone_templates WHERE slug = ?)",
             {t.slug, t.title, t.description, dump_line(tags), t.difficulty, created, t.slug});
  }
  tx.commit();
}

// Create and upgrade differ only in seeding: create_file also adds the templates, while the
// upgrade stops after migrate_planning_db. The upgrade is set to once per process, so opening
// further connections is not meant to repeat it. The object is static because callers receive a
// reference to it.
const DbSchema& planning_schema() {
  static const DbSchema schema{
      .file = &database_file("planning"),
      .create = create_file,
      .upgrade = migrate_planning_db,
      .upgrade_when = UpgradeWhen::once_per_process,
  };
  return schema;
}

DbPtr get_planning_connection(const std::filesystem::path& path) {
  return open_db(planning_schema(), path);
}

// Refuses to open the file unless storage confirms a recent planning backup. The migration is not
// called directly: it comes from opening the connection with planning_schema. Without a directory
// the backups folder beside the file is checked, and without a start time the current moment is
// passed.
std::expected<DbPtr, std::string> run_guarded_migration(const std::filesystem::path& path,
                                                        const std::optional<std::filesystem::path>& backup_dir,
                                                        std::optional<SysTime> since) {
  const auto dir = backup_dir.value_or(path.parent_path() / "backups");
  // The error is returned before the file is opened, so a failed check leaves the database as it
  // was.
  if (auto backup = storage::assert_recent_backup(dir, since.value_or(now()), "planning"); !backup)
    return std::unexpected(backup.error());
  return get_planning_connection(path);
}

// Opens the file first, then runs create_file through run_db_init even if the file was already
// there. That is how an existing file also gets missing templates. Repeating the migration does no
// harm, because its steps test the file before they change it.
DbPtr init_planning_db(const std::filesystem::path& path) {
  DbPtr db = get_planning_connection(path);
  run_db_init("planning", [&] { create_file(*db); });
  return db;
}

}  // namespace kav::planning
