/*
 * Defines the SQLite schema of the execution database and brings existing files up to it. Creation
 * runs the full set of table and index statements in one write transaction, while the upgrade adds
 * just the columns, table and indexes that later code needs. Both are tied together in one
 * DbSchema, which is handed to open_db with the path. The statements use IF NOT EXISTS, so they
 * can be repeated, but they never alter a table that is already there. A new column therefore
 * needs both the CREATE text and an upgrade step.
 */
#include "execution/db/execution_db.hpp"

#include <set>

namespace kav::execution {

// The result_id is unique but may be null, and SQLite treats nulls as distinct, so many runs
// without one can coexist while a repeated id is refused. The status must be one of the three
// short words, so longer forms such as "passed" have to be translated before the insert. A story
// is required by NOT NULL, although an empty string would satisfy that.
const char* const TEST_RUNS_TABLE_SQL = R"(CREATE TABLE IF NOT EXISTS test_runs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_name TEXT NOT NULL,
    suite_name TEXT NOT NULL,
    story_id TEXT NOT NULL,
    microservice_id TEXT NOT NULL,
    timestamp TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('pass', 'fail', 'error')),
    total_tests INTEGER NOT NULL DEFAULT 0,
    passed INTEGER NOT NULL DEFAULT 0,
    failed INTEGER NOT NULL DEFAULT 0,
    duration_ms INTEGER,
    result_id TEXT UNIQUE,
    raw_payload TEXT))";

// A suite is identified by project, microservice and name together, so the same suite name may be
// registered under two microservices. Registering it again has to update the existing row, as a
// second insert breaks the UNIQUE rule.
const char* const SUITE_REGISTRY_TABLE_SQL = R"(CREATE TABLE IF NOT EXISTS suite_registry (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_name TEXT NOT NULL,
    microservice_id TEXT NOT NULL,
    suite_name TEXT NOT NULL,
    last_registered_at TEXT NOT NULL,
    auto_registered INTEGER NOT NULL DEFAULT 1,
    auto_register_disabled INTEGER NOT NULL DEFAULT 0,
    UNIQUE (project_name, microservice_id, suite_name)))";

// The project name is unique, so there is at most one row of settings per project. Inserting just
// the name gives a usable row, with 10, 0.30 and 3 filled in by the defaults.
const char* const UT_SETTINGS_TABLE_SQL = R"(CREATE TABLE IF NOT EXISTS ut_settings (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_name TEXT NOT NULL UNIQUE,
    flakiness_window INTEGER NOT NULL DEFAULT 10,
    flakiness_threshold REAL NOT NULL DEFAULT 0.30,
    flakiness_consecutive INTEGER NOT NULL DEFAULT 3))";

// Covers test_runs, test_cases and suite_registry, so all three must exist before this runs: IF
// NOT EXISTS excuses an index that is already there, not a missing table. The indexes on runs and
// suites start with the project, which lets a query for one project skip the rest.
const char* const TEST_RESULT_INDEXES_SQL = R"(
CREATE INDEX IF NOT EXISTS idx_test_runs_project_story ON test_runs (project_name, story_id);
CREATE INDEX IF NOT EXISTS idx_test_runs_microservice ON test_runs (project_name, microservice_id);
CREATE INDEX IF NOT EXISTS idx_test_runs_timestamp ON test_runs (project_name, timestamp);
CREATE INDEX IF NOT EXISTS idx_test_cases_run_id ON test_cases (run_id);
CREATE INDEX IF NOT EXISTS idx_suite_registry_project ON suite_registry (project_name, microservice_id);
)";

// Builds the statement in two parts, because the table exists in a shorter and a longer form. With
// true it stops after failure_message; with false it adds the later columns. A case may be 'skip',
// which a run as a whole may not. Deleting a run removes its cases, provided foreign keys are
// enabled on the connection, as SQLite enforces them per connection.
std::string test_cases_table_sql(bool first_release) {
  std::string sql = R"(CREATE TABLE IF NOT EXISTS test_cases (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    run_id INTEGER NOT NULL REFERENCES test_runs(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('pass', 'fail', 'skip', 'error')),
    duration_ms INTEGER,
    failure_message TEXT)";
  // The piece begins with a comma because the first part ends on a column without one. The NOT
  // NULL columns here carry defaults, so an insert that knows only the shorter form still
  // succeeds.
  if (!first_release)
    sql += R"(,
    goal TEXT NOT NULL DEFAULT '(not recorded)',
    success_criteria TEXT NOT NULL DEFAULT '(not recorded)',
    bug_intake_id INTEGER,
    remediation TEXT,
    stability_score REAL NOT NULL DEFAULT 1.0,
    is_flaky INTEGER NOT NULL DEFAULT 0)";
  // The closing bracket is left to this point so that both forms share it.
  return sql + ")";
}

namespace {

// Holds the table and its index as two statements, so running it repairs a file that lacks either
// one. The UNIQUE pair allows one row per step and project, which means a step's progress is
// changed by updating its row and not by adding another.
constexpr const char* PROJECT_START_STATE_SQL = R"(CREATE TABLE IF NOT EXISTS project_start_state (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_name TEXT NOT NULL,
    step_key TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'complete')),
    updated_at TEXT NOT NULL,
    UNIQUE (project_name, step_key));
CREATE INDEX IF NOT EXISTS idx_project_start_state_project ON project_start_state (project_name);
)";

// Tables up to and including the refinement data, in creation order.
constexpr const char* CORE_TABLES_SQL = R"(
CREATE TABLE IF NOT EXISTS skill_runs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_name TEXT NOT NULL,
    session_id TEXT,
    skill_name TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'running',
    started_at TEXT NOT NULL,
    completed_at TEXT,
    duration_seconds REAL,
    tokens_total INTEGER,
    notes TEXT,
    full_report TEXT,
    epic_id TEXT,
    story_id TEXT,
    prompt TEXT,
    refinement_enabled_at_run INTEGER,
    refinement_queue_id INTEGER,
    service_id TEXT,
    phase_id TEXT,
    epic_ids_worked TEXT,
    unit_ids_worked TEXT);
CREATE TABLE IF NOT EXISTS approval_audit_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_name TEXT NOT NULL,
    item_id INTEGER NOT NULL,
    reviewer_id TEXT NOT NULL,
    action TEXT NOT NULL,
    timestamp TEXT NOT NULL,
    item_description TEXT,
    item_action_type TEXT);
CREATE TABLE IF NOT EXISTS approval_queue (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_name TEXT NOT NULL,
    action_type TEXT NOT NULL,
    description TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    notes TEXT,
    reviewer TEXT,
    created_at TEXT NOT NULL,
    reviewed_at TEXT);
CREATE TABLE IF NOT EXISTS code_review_bugs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_name TEXT NOT NULL,
    title TEXT NOT NULL,
    steps_to_reproduce TEXT,
    expected TEXT,
    actual TEXT,
    severity TEXT NOT NULL DEFAULT 'medium',
    status TEXT NOT NULL DEFAULT 'open',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    resolved_at TEXT,
    commit_sha TEXT,
    service_id TEXT,
    phase_id TEXT,
    token_usage NUMERIC);
CREATE TABLE IF NOT EXISTS token_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_name TEXT NOT NULL,
    session_id TEXT,
    epic_id TEXT,
    story_id TEXT,
    milestone_id INTEGER,
    skill_name TEXT,
    input_tokens INTEGER,
    output_tokens INTEGER,
    cache_tokens INTEGER,
    total_tokens INTEGER,
    recorded_at TEXT NOT NULL,
    service_id TEXT,
    phase_id TEXT);
CREATE TABLE IF NOT EXISTS token_usage (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_name TEXT NOT NULL,
    skill_name TEXT NOT NULL,
    invoked_at TEXT NOT NULL,
    input_tokens INTEGER,
    output_tokens INTEGER);
CREATE TABLE IF NOT EXISTS regression_runs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_name TEXT NOT NULL,
    created_at TEXT NOT NULL,
    trigger_source TEXT NOT NULL,
    scope TEXT NOT NULL DEFAULT 'full',
    outcome TEXT NOT NULL DEFAULT 'running',
    reviewed_files TEXT NOT NULL DEFAULT '[]',
    notes TEXT);
CREATE TABLE IF NOT EXISTS research_run_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_name TEXT NOT NULL,
    title TEXT NOT NULL,
    topic_type TEXT NOT NULL DEFAULT 'Feature',
    run_status TEXT NOT NULL DEFAULT 'running',
    started_at TEXT NOT NULL,
    completed_at TEXT,
    item_id INTEGER);
CREATE TABLE IF NOT EXISTS refinement_queue (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    skill_name TEXT NOT NULL,
    description TEXT NOT NULL,
    source_story TEXT,
    status TEXT NOT NULL DEFAULT 'pending',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    diff_content TEXT,
    version_before INTEGER,
    version_after INTEGER,
    service_id TEXT,
    phase_id TEXT);
CREATE TABLE IF NOT EXISTS refinement_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    skill_name TEXT NOT NULL,
    queued_by TEXT,
    description TEXT,
    started_at TEXT NOT NULL,
    finished_at TEXT,
    outcome TEXT NOT NULL DEFAULT 'success',
    diff_ref TEXT,
    commit_sha TEXT,
    queue_item_id INTEGER REFERENCES refinement_queue(id) ON DELETE SET NULL);
CREATE TABLE IF NOT EXISTS refinement_categories (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_name TEXT NOT NULL,
    name TEXT NOT NULL,
    description TEXT,
    sort_order INTEGER NOT NULL DEFAULT 0,
    project_scope_key TEXT,
    created_at TEXT NOT NULL,
    UNIQUE (project_name, name));
CREATE TABLE IF NOT EXISTS refinement_observations (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    category_id INTEGER NOT NULL REFERENCES refinement_categories(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    type TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1,
    sort_order INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS refinement_comments (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    refinement_item_id INTEGER NOT NULL REFERENCES refinement_queue(id) ON DELETE CASCADE,
    author TEXT NOT NULL,
    body TEXT NOT NULL,
    created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS refinement_blocks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    execution_id INTEGER NOT NULL REFERENCES skill_runs(id) ON DELETE CASCADE,
    status TEXT NOT NULL DEFAULT 'pending_review' CHECK (status IN ('pending_review', 'approved', 'rejected')),
    created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS refinement_block_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    block_id INTEGER NOT NULL REFERENCES refinement_blocks(id) ON DELETE CASCADE,
    event_type TEXT NOT NULL,
    old_status TEXT,
    new_status TEXT,
    actor TEXT NOT NULL DEFAULT 'system',
    metadata TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS refinement_suggestions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    block_id INTEGER NOT NULL REFERENCES refinement_blocks(id) ON DELETE CASCADE,
    type TEXT NOT NULL CHECK (type IN ('feature', 'bug', 'security', 'skill')),
    body TEXT,
    data TEXT NOT NULL DEFAULT '{}',
    dismissed INTEGER NOT NULL DEFAULT 0,
    category TEXT,
    created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS refinement_enhancements (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    suggestion_id INTEGER NOT NULL REFERENCES refinement_suggestions(id) ON DELETE CASCADE,
    type TEXT NOT NULL CHECK (type IN ('feature', 'bug', 'skill', 'security')),
    title TEXT NOT NULL,
    body TEXT,
    data TEXT NOT NULL DEFAULT '{}',
    status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'submitted', 'dismissed')),
    intake_entry_id INTEGER,
    created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS refinement_enhancement_bugs (
    enhancement_id INTEGER PRIMARY KEY REFERENCES refinement_enhancements(id) ON DELETE CASCADE,
    title TEXT NOT NULL,
    description TEXT,
    severity TEXT NOT NULL DEFAULT 'medium',
    steps_to_reproduce TEXT,
    expected TEXT,
    actual TEXT,
    component TEXT);
CREATE TABLE IF NOT EXISTS refinement_enhancement_features (
    enhancement_id INTEGER PRIMARY KEY REFERENCES refinement_enhancements(id) ON DELETE CASCADE,
    title TEXT NOT NULL,
    description TEXT,
    priority TEXT NOT NULL DEFAULT 'medium',
    acceptance_criteria TEXT,
    affected_area TEXT);
CREATE TABLE IF NOT EXISTS refinement_enhancement_securities (
    enhancement_id INTEGER PRIMARY KEY REFERENCES refinement_enhancements(id) ON DELETE CASCADE,
    title TEXT NOT NULL,
    description TEXT,
    severity TEXT NOT NULL DEFAULT 'high',
    recommended_fix TEXT,
    endpoint TEXT,
    owasp_category TEXT);
CREATE TABLE IF NOT EXISTS refinement_enhancement_skills (
    enhancement_id INTEGER PRIMARY KEY REFERENCES refinement_enhancements(id) ON DELETE CASCADE,
    title TEXT NOT NULL,
    description TEXT,
    skill_name TEXT,
    current_behavior TEXT,
    suggested_improvement TEXT);
)";

// Not among the original indexes: every token report reads one project's
// events, most of them by time, and the file holds every project's events.
constexpr const char* TOKEN_EVENTS_INDEX_SQL =
    "CREATE INDEX IF NOT EXISTS idx_token_events_project_recorded ON token_events (project_name, recorded_at)";

// Not among the original indexes either: an upload rates every test it
// carries by that test's earlier results, and a run's detail finds each
// test's previous one, both by name across the project's runs.
constexpr const char* TEST_CASES_NAME_INDEX_SQL = "CREATE INDEX IF NOT EXISTS idx_test_cases_name ON test_cases (name)";

// These indexes refer to tables from CORE_TABLES_SQL and must be created after them. Several cover
// the child side of a foreign key, such as block_id and suggestion_id, which SQLite does not index
// by itself; without them a cascading delete scans the whole child table.
constexpr const char* OTHER_INDEXES_SQL = R"(
CREATE INDEX IF NOT EXISTS idx_token_usage_project_skill ON token_usage (project_name, skill_name);
CREATE INDEX IF NOT EXISTS idx_regression_runs_project_created ON regression_runs (project_name, created_at);
CREATE INDEX IF NOT EXISTS idx_research_run_log_project ON research_run_log (project_name, started_at);
CREATE INDEX IF NOT EXISTS idx_refinement_history_skill ON refinement_history (skill_name);
CREATE INDEX IF NOT EXISTS idx_refinement_categories_project ON refinement_categories (project_name);
CREATE INDEX IF NOT EXISTS idx_refinement_observations_category ON refinement_observations (category_id);
CREATE INDEX IF NOT EXISTS idx_refinement_observations_enabled ON refinement_observations (category_id, enabled);
CREATE INDEX IF NOT EXISTS idx_refinement_comments_item ON refinement_comments (refinement_item_id);
CREATE INDEX IF NOT EXISTS idx_refinement_blocks_execution_id ON refinement_blocks (execution_id);
CREATE INDEX IF NOT EXISTS idx_refinement_blocks_status ON refinement_blocks (status);
CREATE INDEX IF NOT EXISTS idx_refinement_block_events_block_id ON refinement_block_events (block_id);
CREATE INDEX IF NOT EXISTS idx_refinement_suggestions_block_id ON refinement_suggestions (block_id);
CREATE INDEX IF NOT EXISTS idx_refinement_suggestions_type ON refinement_suggestions (type);
CREATE INDEX IF NOT EXISTS idx_refinement_enhancements_suggestion ON refinement_enhancements (suggestion_id);
CREATE INDEX IF NOT EXISTS idx_refinement_enhancements_status ON refinement_enhancements (status);
CREATE INDEX IF NOT EXISTS idx_refinement_queue_skill_name ON refinement_queue (skill_name);
CREATE INDEX IF NOT EXISTS idx_refinement_queue_status ON refinement_queue (status);
)";

// Selects the constant 1, so a null result can only mean that no row matched. The type filter
// keeps an index or view of the same name from counting as the table, and the name is bound as a
// parameter instead of being joined into the SQL.
bool table_exists(Db& db, std::string_view table) {
  return !query_value(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?", {std::string(table)}).is_null();
}

// Adds a column to an existing table; a table this file does not have yet is
// left to the full schema.
void add_column(Db& db, std::string_view table, std::string_view column, std::string_view decl) {
  // Altering a table that does not exist is an error in SQLite, so the table is looked up first.
  // That makes the upgrade usable on an empty or partly built file.
  if (table_exists(db, table)) add_column_if_missing(db, table, column, decl);
}

}  // namespace

// Creates whatever is missing from the full schema and may be run again on a complete file. One
// transaction covers it all, so other connections do not see tables without their indexes, and a
// failure part way never reaches the commit.
void create_execution_schema(Db& db) {
  WriteTx tx(db);
  db.exec(CORE_TABLES_SQL);
  db.exec(TEST_RUNS_TABLE_SQL);
  // False selects the longer form, so a new file has the later columns from the start.
  db.exec(test_cases_table_sql(false));
  db.exec(SUITE_REGISTRY_TABLE_SQL);
  db.exec(UT_SETTINGS_TABLE_SQL);
  db.exec(PROJECT_START_STATE_SQL);
  // The index statements run from here on, after all the tables, because each needs its table to
  // exist. The two single indexes are kept in strings of their own so that the upgrade can add
  // them one at a time.
  db.exec(OTHER_INDEXES_SQL);
  db.exec(TOKEN_EVENTS_INDEX_SQL);
  db.exec(TEST_RESULT_INDEXES_SQL);
  db.exec(TEST_CASES_NAME_INDEX_SQL);
  tx.commit();
}

// Brings an older file up to date without running the whole schema. On an empty file the column
// steps do nothing, project_start_state is created with its index, and the two index steps are
// skipped because their tables are absent; create_execution_schema can still add the rest
// afterwards.
void upgrade_execution_db(Db& db) {
  // These columns also appear in CORE_TABLES_SQL, and name and type have to agree in both places
  // so that new and upgraded files match. None is NOT NULL, so existing rows simply read as null.
  add_column(db, "code_review_bugs", "token_usage", "NUMERIC");
  add_column(db, "skill_runs", "epic_ids_worked", "TEXT");
  add_column(db, "skill_runs", "unit_ids_worked", "TEXT");
  // Read first: on an up-to-date file this takes no write lock.
  std::set<std::string> present;
  // One query collects the tables and indexes of interest, and the tests below work from that set.
  // A new step must add its names to this list, or they would look absent on every run and the
  // step would write each time.
  for (auto& r : query_rows(db,
                            "SELECT name FROM sqlite_master WHERE name IN ('project_start_state', "
                            "'idx_project_start_state_project', 'token_events', 'idx_token_events_project_recorded', "
                            "'test_cases', 'idx_test_cases_name')"))
    present.insert(r["name"].get<std::string>());
  // Either name missing is enough, as the string creates both and skips the one that is already
  // there.
  if (!present.contains("project_start_state") || !present.contains("idx_project_start_state_project"))
    db.exec(PROJECT_START_STATE_SQL);
  // The index is added only where its table exists, since creating it on a missing table would
  // fail. A file with token_events but no index gets it here; a file with neither gets both from
  // the full schema.
  if (present.contains("token_events") && !present.contains("idx_token_events_project_recorded"))
    db.exec(TOKEN_EVENTS_INDEX_SQL);
  // Follows the same rule as the step before: an older file with test cases has its index built
  // once, and later connections find the name and skip it.
  if (present.contains("test_cases") && !present.contains("idx_test_cases_name")) db.exec(TEST_CASES_NAME_INDEX_SQL);
}

// Describes the database to open_db: which file it is, how to create it and how to upgrade it. The
// local static is built on the first call, which C++ makes thread-safe, and the returned reference
// stays valid afterwards. The upgrade is registered for every connection, which is why it has to
// be cheap and repeatable.
const DbSchema& execution_schema() {
  static const DbSchema schema{
      .file = &database_file("execution"),
      .create = create_execution_schema,
      .upgrade = upgrade_execution_db,
      .upgrade_when = UpgradeWhen::every_connection,
  };
  return schema;
}

std::filesystem::path execution_db_path() {
  return default_db_path("execution");
}

// Opens the file through the normal connection path and then runs the full creation on it, so
// tables missing from a partly built file are added too. The caller receives the same open
// connection, ready for use.
DbPtr init_execution_db(const std::filesystem::path& path) {
  auto db = get_execution_connection(path);
  create_execution_schema(*db);
  return db;
}

// The shared way to open this database: passing execution_schema() ties the connection to the
// create and upgrade functions above, so code that opens the file by other means would miss them.
DbPtr get_execution_connection(const std::filesystem::path& path) {
  return open_db(execution_schema(), path);
}

}  // namespace kav::execution
