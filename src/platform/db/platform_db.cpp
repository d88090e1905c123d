/*
 * Holds the schema of platform.db as SQL text and applies it to a connection: missing tables
 * first, then columns that older files lack, then indexes and seed settings, in one write
 * transaction. The same function is both the create and the upgrade step of the schema object
 * through which connections are opened, so every statement must be harmless when run again. CREATE
 * TABLE IF NOT EXISTS leaves an existing table as it is, so a column added to the table text also
 * needs an upgrade step to reach files that already exist.
 */
#include "platform/db/platform_db.hpp"

#include <sys/stat.h>

#include "common/clock.hpp"

namespace kav::platform {
namespace {

// Each entry must begin exactly with "CREATE TABLE IF NOT EXISTS name (", because
// platform_table_sql finds a table by that prefix. Some constraints are relied on by the
// dispatcher: UNIQUE (job_name, run_date) is the target of its ON CONFLICT clauses, and the
// primary key of scheduled_job_locks lets only one holder insert a row per skill. The notes tables
// reference their parents without ON DELETE, so where foreign keys are enforced the pages must go
// before their book and the books before their group.
constexpr const char* CREATE_TABLES[] = {
    R"(CREATE TABLE IF NOT EXISTS global_settings (
        key TEXT PRIMARY KEY NOT NULL,
        value TEXT NOT NULL DEFAULT '{}',
        updated_at TEXT NOT NULL))",
    R"(CREATE TABLE IF NOT EXISTS wizard_drafts (
        session_token TEXT PRIMARY KEY,
        state_json TEXT NOT NULL,
        updated_at TEXT NOT NULL))",
    R"(CREATE TABLE IF NOT EXISTS scheduled_job_definitions (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        skill_name TEXT NOT NULL,
        frequency TEXT NOT NULL,
        cron_expression TEXT,
        scheduled_time TEXT,
        run_days TEXT,
        context_payload TEXT,
        active INTEGER NOT NULL DEFAULT 1,
        created_at TEXT NOT NULL,
        updated_at TEXT NOT NULL,
        service_id INTEGER,
        phase_id INTEGER,
        on_missed TEXT NOT NULL DEFAULT 'skip',
        timezone TEXT NOT NULL DEFAULT 'UTC',
        resume_on_interrupt INTEGER NOT NULL DEFAULT 0))",
    R"(CREATE TABLE IF NOT EXISTS scheduled_job_runs (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        job_name TEXT NOT NULL,
        run_date TEXT NOT NULL,
        status TEXT NOT NULL,
        notes TEXT,
        UNIQUE (job_name, run_date)))",
    R"(CREATE TABLE IF NOT EXISTS scheduled_job_locks (
        skill_name TEXT PRIMARY KEY,
        locked_at TEXT NOT NULL,
        holder TEXT NOT NULL))",
    R"(CREATE TABLE IF NOT EXISTS db_schema_docs (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        project_name TEXT NOT NULL,
        doc_type TEXT NOT NULL DEFAULT 'per_db',
        db_name TEXT,
        content TEXT NOT NULL,
        generated_at TEXT NOT NULL,
        databases_json TEXT,
        UNIQUE (project_name, doc_type, db_name)))",
    R"(CREATE TABLE IF NOT EXISTS db_schema_snapshots (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        project_name TEXT NOT NULL,
        doc_type TEXT NOT NULL DEFAULT 'per_db',
        db_name TEXT,
        version_num INTEGER NOT NULL,
        content TEXT NOT NULL,
        run_type TEXT NOT NULL DEFAULT 'initial',
        created_at TEXT NOT NULL))",
    R"(CREATE TABLE IF NOT EXISTS schema_diff_history (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        project_name TEXT NOT NULL,
        accepted_at TEXT NOT NULL,
        summary TEXT NOT NULL,
        diff_json TEXT NOT NULL))",
    R"(CREATE TABLE IF NOT EXISTS project_databases (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        project_name TEXT NOT NULL,
        name TEXT NOT NULL,
        db_type TEXT NOT NULL DEFAULT 'local_git',
        origin TEXT NOT NULL DEFAULT 'git',
        path TEXT,
        host TEXT,
        port INTEGER,
        db_schema TEXT,
        UNIQUE (project_name, name)))",
    R"(CREATE TABLE IF NOT EXISTS notes_groups (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        project_name TEXT NOT NULL,
        name TEXT NOT NULL,
        color TEXT,
        sort_order INTEGER NOT NULL DEFAULT 0,
        created_at TEXT NOT NULL))",
    R"(CREATE TABLE IF NOT EXISTS notes_books (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        group_id INTEGER NOT NULL REFERENCES notes_groups(id),
        name TEXT NOT NULL,
        color TEXT,
        sort_order INTEGER NOT NULL DEFAULT 0,
        created_at TEXT NOT NULL))",
    R"(CREATE TABLE IF NOT EXISTS notes_pages (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        book_id INTEGER NOT NULL REFERENCES notes_books(id),
        title TEXT NOT NULL,
        content TEXT NOT NULL DEFAULT '',
        sort_order INTEGER NOT NULL DEFAULT 0,
        created_at TEXT NOT NULL,
        updated_at TEXT NOT NULL))",
    R"(CREATE TABLE IF NOT EXISTS tenants (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        name TEXT NOT NULL,
        slug TEXT NOT NULL UNIQUE,
        created_at TEXT NOT NULL,
        is_active INTEGER NOT NULL DEFAULT 1))",
    R"(CREATE TABLE IF NOT EXISTS users (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        email TEXT NOT NULL UNIQUE,
        hashed_password TEXT NOT NULL,
        role TEXT NOT NULL CHECK (role IN ('viewer', 'member', 'admin', 'super_admin')),
        tenant_id INTEGER REFERENCES tenants(id) ON DELETE SET NULL,
        created_at TEXT NOT NULL,
        is_active INTEGER NOT NULL DEFAULT 1,
        avatar_data BLOB,
        avatar_mime TEXT,
        name TEXT,
        username TEXT UNIQUE))",
    R"(CREATE TABLE IF NOT EXISTS user_sessions (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
        hashed_refresh_token TEXT NOT NULL,
        created_at TEXT NOT NULL,
        expires_at TEXT NOT NULL,
        revoked INTEGER NOT NULL DEFAULT 0))",
    R"(CREATE TABLE IF NOT EXISTS personal_access_tokens (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
        token_hash TEXT NOT NULL UNIQUE,
        name TEXT,
        created_at TEXT NOT NULL,
        last_used_at TEXT,
        revoked_at TEXT,
        expires_at TEXT))",
    R"(CREATE TABLE IF NOT EXISTS access_codes (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        code TEXT NOT NULL UNIQUE,
        assigned_role TEXT NOT NULL CHECK (assigned_role IN ('viewer', 'member', 'admin', 'super_admin')),
        created_by INTEGER REFERENCES users(id) ON DELETE SET NULL,
        used_by INTEGER REFERENCES users(id) ON DELETE SET NULL,
        used_at TEXT,
        expires_at TEXT,
        revoked INTEGER NOT NULL DEFAULT 0,
        revoked_at TEXT,
        tenant_id INTEGER REFERENCES tenants(id) ON DELETE SET NULL))",
    R"(CREATE TABLE IF NOT EXISTS project_access (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
        project_name TEXT NOT NULL,
        tenant_id INTEGER REFERENCES tenants(id) ON DELETE CASCADE,
        role TEXT NOT NULL DEFAULT 'member' CHECK (role IN ('viewer', 'member', 'admin')),
        granted_by INTEGER REFERENCES users(id) ON DELETE SET NULL,
        granted_at TEXT NOT NULL,
        UNIQUE (user_id, project_name)))",
    R"(CREATE TABLE IF NOT EXISTS user_api_keys (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
        provider TEXT NOT NULL CHECK (provider IN ('anthropic', 'github')),
        encrypted_value TEXT NOT NULL,
        created_at TEXT NOT NULL,
        updated_at TEXT NOT NULL,
        UNIQUE (user_id, provider)))",
    R"(CREATE TABLE IF NOT EXISTS project_api_keys (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
        project_name TEXT NOT NULL,
        provider TEXT NOT NULL CHECK (provider IN ('github')),
        encrypted_value TEXT NOT NULL,
        created_at TEXT NOT NULL,
        updated_at TEXT NOT NULL,
        UNIQUE (user_id, project_name, provider)))",
    R"(CREATE TABLE IF NOT EXISTS user_tenants (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
        tenant_id INTEGER NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
        role TEXT NOT NULL CHECK (role IN ('viewer', 'member', 'admin')),
        granted_by INTEGER REFERENCES users(id) ON DELETE SET NULL,
        granted_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
        UNIQUE (user_id, tenant_id)))",
};

// IF NOT EXISTS goes by the index name alone, so changing the columns of an index under its old
// name has no effect on files that already have it; a changed index needs a new name or a drop
// first.
constexpr const char* CREATE_INDEXES[] = {
    "CREATE INDEX IF NOT EXISTS idx_project_databases_project ON project_databases(project_name)",
    "CREATE INDEX IF NOT EXISTS ix_tenants_slug ON tenants(slug)",
    "CREATE INDEX IF NOT EXISTS ix_project_access_user ON project_access(user_id)",
    "CREATE INDEX IF NOT EXISTS ix_project_access_project ON project_access(project_name)",
    "CREATE INDEX IF NOT EXISTS ix_project_access_tenant ON project_access(tenant_id)",
    "CREATE INDEX IF NOT EXISTS ix_project_access_tenant_project ON project_access(tenant_id, project_name)",
    "CREATE INDEX IF NOT EXISTS ix_users_tenant ON users(tenant_id)",
    "CREATE INDEX IF NOT EXISTS idx_db_schema_docs_project_type ON db_schema_docs(project_name, doc_type)",
    "CREATE INDEX IF NOT EXISTS idx_db_schema_snapshots_project_db ON db_schema_snapshots(project_name, doc_type, db_name)",
    "CREATE INDEX IF NOT EXISTS idx_schema_diff_history_project ON schema_diff_history(project_name)",
    "CREATE INDEX IF NOT EXISTS idx_notes_groups_project ON notes_groups(project_name)",
    "CREATE INDEX IF NOT EXISTS idx_notes_books_group ON notes_books(group_id)",
    "CREATE INDEX IF NOT EXISTS idx_notes_pages_book ON notes_pages(book_id)",
    "CREATE INDEX IF NOT EXISTS ix_access_codes_code ON access_codes(code)",
    "CREATE INDEX IF NOT EXISTS ix_access_codes_used_by ON access_codes(used_by)",
    "CREATE INDEX IF NOT EXISTS ix_access_codes_tenant ON access_codes(tenant_id)",
    "CREATE INDEX IF NOT EXISTS ix_user_sessions_user_id ON user_sessions(user_id)",
    "CREATE INDEX IF NOT EXISTS ix_user_api_keys_user_id ON user_api_keys(user_id)",
    "CREATE INDEX IF NOT EXISTS ix_project_api_keys_user ON project_api_keys(user_id)",
    "CREATE INDEX IF NOT EXISTS ix_project_api_keys_project ON project_api_keys(user_id, project_name)",
    "CREATE INDEX IF NOT EXISTS ix_personal_access_tokens_user_id ON personal_access_tokens(user_id)",
    "CREATE INDEX IF NOT EXISTS ix_personal_access_tokens_hash ON personal_access_tokens(token_hash)",
};

// Only real tables count: the type filter leaves out indexes and views that sqlite_master also
// lists. No matching row comes back as null.
bool table_exists(Db& db, std::string_view table) {
  return !query_value(db, "SELECT name FROM sqlite_master WHERE type='table' AND name=?", {table}).is_null();
}

// Tells three layouts apart by their columns. With encrypted_key and no encrypted_value the table
// is rebuilt; with no created_at that column is added and filled; otherwise nothing happens. The
// CREATE TABLE pass that runs earlier does not touch an old table, so its old columns are still
// there to be recognised.
void upgrade_user_api_keys(Db& db) {
  if (!table_exists(db, "user_api_keys")) return;
  if (has_column(db, "user_api_keys", "encrypted_key") && !has_column(db, "user_api_keys", "encrypted_value")) {
    // The oldest layout: rebuild under the current columns.
    db.exec(R"(CREATE TABLE user_api_keys_new (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
        provider TEXT NOT NULL CHECK (provider IN ('anthropic', 'github')),
        encrypted_value TEXT NOT NULL,
        created_at TEXT NOT NULL,
        updated_at TEXT NOT NULL,
        UNIQUE (user_id, provider)))");
    // Copies the sealed values as they are, keeping the ids. The source's updated_at fills both
    // time columns, so created_at gets the closest time this copy reads. The new table's
    // constraints apply to the copied rows: an unlisted provider, or a second row for the same
    // user and provider, fails the statement.
    db.exec(
        "INSERT INTO user_api_keys_new (id, user_id, provider, encrypted_value, created_at, updated_at) "
        "SELECT id, user_id, provider, encrypted_key, updated_at, updated_at FROM user_api_keys");
    // The old table must go before the rename, since its name is still taken. SQLite drops its
    // indexes with it; the index pass later in init_platform_db creates the one on user_id again.
    db.exec("DROP TABLE user_api_keys");
    db.exec("ALTER TABLE user_api_keys_new RENAME TO user_api_keys");
  } else if (!has_column(db, "user_api_keys", "created_at")) {
    // SQLite adds a NOT NULL column to an existing table only with a default that is not null, so
    // the empty string stands in until the next statement replaces it.
    add_column_if_missing(db, "user_api_keys", "created_at", "TEXT NOT NULL DEFAULT ''");
    // The empty string marks the rows that were there before the column. On a later run the column
    // exists and this branch is not entered.
    db.exec("UPDATE user_api_keys SET created_at = updated_at WHERE created_at = ''");
  }
}

}  // namespace

std::string_view platform_table_sql(std::string_view table) {
  // The trailing " (" makes the match cover the whole name: "users (" matches the users table,
  // while "user" finds nothing although user_sessions and others begin with it.
  const std::string head = "CREATE TABLE IF NOT EXISTS " + std::string(table) + " (";
  // The view returned points into the string constants above, so it stays valid for the life of
  // the program.
  for (std::string_view sql : CREATE_TABLES)
    if (sql.starts_with(head)) return sql;
  return {};
}

void init_platform_db(Db& db) {
  // Tables, upgrades and seed rows share this transaction, so a statement that throws leaves
  // before the commit and the file is not recorded as half upgraded.
  WriteTx tx(db);
  // On a new file this creates the complete layout and the column steps below find nothing to add.
  // On an older file it adds only whole tables that are missing.
  for (const char* sql : CREATE_TABLES) db.exec(sql);
  // The column is nullable and has no default, so existing users get NULL, meaning no tenant.
  // SQLite also demands a NULL default for an added column with a REFERENCES clause when foreign
  // keys are enforced.
  add_column_if_missing(db, "users", "tenant_id", "INTEGER REFERENCES tenants(id) ON DELETE SET NULL");
  add_column_if_missing(db, "users", "avatar_data", "BLOB");
  add_column_if_missing(db, "users", "avatar_mime", "TEXT");
  if (table_exists(db, "access_codes"))
    add_column_if_missing(db, "access_codes", "tenant_id", "INTEGER REFERENCES tenants(id) ON DELETE SET NULL");
  // Must come before the index pass, because a rebuild takes the table's index with it.
  upgrade_user_api_keys(db);
  if (table_exists(db, "scheduled_job_definitions")) {
    // These three need defaults because they are NOT NULL. Definitions from an older file
    // therefore become 'skip', 'UTC' and 0, the same as in the CREATE TABLE text, and keep those
    // values until someone changes them.
    add_column_if_missing(db, "scheduled_job_definitions", "on_missed", "TEXT NOT NULL DEFAULT 'skip'");
    add_column_if_missing(db, "scheduled_job_definitions", "timezone", "TEXT NOT NULL DEFAULT 'UTC'");
    add_column_if_missing(db, "scheduled_job_definitions", "resume_on_interrupt", "INTEGER NOT NULL DEFAULT 0");
  }
  // Added as plain text: an older table cannot gain a UNIQUE column in place.
  add_column_if_missing(db, "users", "name", "TEXT");
  add_column_if_missing(db, "users", "username", "TEXT");
  // Tokens stored before this column existed get NULL here, as a token without an expiry does.
  add_column_if_missing(db, "personal_access_tokens", "expires_at", "TEXT");
  // Runs after the column steps because some indexes name added columns: ix_users_tenant would
  // fail on an older users table that has no tenant_id yet.
  for (const char* sql : CREATE_INDEXES) db.exec(sql);
  const std::string stamp = now_local_seconds();
  // OR IGNORE keeps a row whose key is already present, so settings a user has changed survive
  // each later start. Only missing keys get the empty object, all with the same time stamp.
  for (const char* key : {"api_credentials", "appearance", "default_model", "notifications"})
    exec_sql(db, "INSERT OR IGNORE INTO global_settings (key, value, updated_at) VALUES (?, '{}', ?)", {key, stamp});
  // The mode change below comes after the commit, as file permissions are no part of a
  // transaction. An in-memory or temporary database reports an empty file name and is skipped.
  tx.commit();
  // Password hashes, token digests and sealed keys: owner-only, like every file with secrets.
  if (const std::string file = db.getFilename(); !file.empty()) ::chmod(file.c_str(), 0600);
}

// Built on the first call and shared from then on; C++ makes that first construction happen once
// even with several threads. The object keeps a pointer to what database_file returns, so that
// must be a reference to something lasting, not to a temporary.
const DbSchema& platform_schema() {
  static const DbSchema schema{
      .file = &database_file("platform"),
      .create = init_platform_db,
      .upgrade = init_platform_db,
      // An older file is brought up to date by the first connection of each
      // process (the service opens one at start), not only by a migration
      // tool: every service's token check reads these tables.
      .upgrade_when = UpgradeWhen::once_per_process,
  };
  return schema;
}

std::filesystem::path platform_db_path() { return default_db_path("platform"); }

// Another path opens a different file under the same schema and upgrade rules; the default is
// worked out anew on each call that gives none.
DbPtr get_platform_connection(const std::filesystem::path& path) { return open_db(platform_schema(), path); }

}  // namespace kav::platform
