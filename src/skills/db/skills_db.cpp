/*
 * Defines the tables of the skills database, opens it through a shared schema object, and carries
 * out the three operator upgrades on older files. One initialiser serves both creation and
 * upgrade: it creates what is missing, then adds columns that an existing table lacks. The upgrade
 * tools return a ToolRun with lines of text and exit code 1 when a database, a needed table or a
 * backup is missing. When moving data out of a shared file, copy before dropping, because the drop
 * does not check that a copy exists.
 */
#include "skills/db/skills_db.hpp"

#include <stdexcept>

#include "common/text.hpp"
#include "storage/backup.hpp"

namespace kav::skills {
namespace {

// Each statement is harmless to repeat, and tables come before the indexes that name them. IF NOT
// EXISTS leaves an existing table as it is, so a new column must be written here for fresh files
// and also as an AddedColumn for older ones.
constexpr const char* TABLES_SQL[] = {
    R"(CREATE TABLE IF NOT EXISTS skills_map (
    id INTEGER PRIMARY KEY,
    project_name TEXT NOT NULL,
    bucket_id TEXT NOT NULL,
    skill_id TEXT NOT NULL,
    source TEXT NOT NULL DEFAULT 'system',
    installed_version INTEGER,
    last_sync_status TEXT NOT NULL DEFAULT 'never',
    last_sync_error TEXT,
    UNIQUE (project_name, bucket_id, skill_id)))",
    R"(CREATE TABLE IF NOT EXISTS skill_enhancements (
    id INTEGER PRIMARY KEY,
    bucket_id TEXT NOT NULL,
    skill_id TEXT NOT NULL,
    body TEXT NOT NULL,
    severity TEXT NOT NULL DEFAULT 'needs-review',
    created_at TEXT NOT NULL,
    token_usage NUMERIC))",
    R"(CREATE TABLE IF NOT EXISTS skill_versions (
    id INTEGER PRIMARY KEY,
    skill_name TEXT NOT NULL,
    version INTEGER NOT NULL,
    content TEXT NOT NULL,
    summary TEXT,
    git_commit TEXT,
    created_at TEXT NOT NULL,
    UNIQUE (skill_name, version)))",
    "CREATE INDEX IF NOT EXISTS idx_skills_map_project ON skills_map (project_name)",
    "CREATE INDEX IF NOT EXISTS idx_skills_map_bucket ON skills_map (bucket_id)",
    "CREATE INDEX IF NOT EXISTS idx_skill_enhancements_bucket ON skill_enhancements (bucket_id, skill_id)",
    "CREATE INDEX IF NOT EXISTS idx_skill_versions_skill_name ON skill_versions (skill_name)",
};

// The declaration should match the one in TABLES_SQL, or old and fresh files would differ. SQLite
// accepts an added NOT NULL column only with a non-null default, which is why last_sync_status
// carries 'never'.
struct AddedColumn {
  const char* table;
  const char* column;
  const char* decl;
};
// Columns a file made by an older version may lack.
constexpr AddedColumn SYNC_COLUMNS[] = {
    {"skills_map", "installed_version", "INTEGER"},
    {"skills_map", "last_sync_status", "TEXT NOT NULL DEFAULT 'never'"},
    {"skills_map", "last_sync_error", "TEXT"},
};
// Kept out of SYNC_COLUMNS because add_skill_sync_status walks that list and is meant for
// skills_map alone.
constexpr AddedColumn TOKEN_COLUMN{"skill_enhancements", "token_usage", "NUMERIC"};

bool table_exists(Db& db, std::string_view table) {
  // The query gives null when no row matches, which here means there is no such table.
  return !query_value(db, "SELECT name FROM sqlite_master WHERE type='table' AND name=?", {std::string(table)}).is_null();
}

int64_t row_count(Db& db, std::string_view table) {
  // SQLite cannot bind a table name as a parameter, so it is quoted into the text. Pass only fixed
  // names, as the caller does with SKILLS_TABLES.
  return query_value(db, "SELECT COUNT(*) FROM \"" + std::string(table) + "\"").get<int64_t>();
}

}  // namespace

// The tables are committed first because the column step needs them to exist. On a fresh file the
// columns are already there and that step adds nothing; if a run stops halfway, the next one
// completes it.
void init_skills_db(Db& db) {
  WriteTx tx(db);
  for (const char* sql : TABLES_SQL) db.exec(sql);
  tx.commit();
  for (const auto& c : SYNC_COLUMNS) add_column_if_missing(db, c.table, c.column, c.decl);
  add_column_if_missing(db, TOKEN_COLUMN.table, TOKEN_COLUMN.column, TOKEN_COLUMN.decl);
}

const DbSchema& skills_schema() {
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid. Create and upgrade can share init_skills_db because it may be run again on a
  // finished file.
  static const DbSchema schema{
      .file = &database_file("skills"),
      .create = init_skills_db,
      .upgrade = init_skills_db,
      .upgrade_when = UpgradeWhen::once_per_process,
      .create_when_empty = true,
  };
  return schema;
}

std::filesystem::path skills_db_path() { return default_db_path("skills"); }

DbPtr get_skills_connection(const std::filesystem::path& path) { return open_db(skills_schema(), path); }

// Works only on a file that exists and already has skills_map; otherwise it returns exit code 1
// with nothing altered. A second run finds the three columns present and lists them as skipped.
ToolRun add_skill_sync_status(const std::filesystem::path& db_path) {
  auto db = open_existing_db(db_path, database_file("skills").busy_timeout_ms);
  if (!db) return ToolRun{.out = {"database not found: " + db_path.string()}, .exit_code = 1};
  if (!table_exists(*db, "skills_map")) return ToolRun{.out = {"skills_map table not found in " + db_path.string()}, .exit_code = 1};
  std::vector<std::string> applied, present;
  for (const auto& c : SYNC_COLUMNS) {
    if (has_column(*db, c.table, c.column)) {
      present.emplace_back(c.column);
      continue;
    }
    add_column_if_missing(*db, c.table, c.column, c.decl);
    applied.emplace_back(c.column);
  }
  ToolRun run;
  if (!applied.empty()) run.out.push_back("Applied columns: " + join(applied, ", "));
  if (!present.empty()) run.out.push_back("Already present (skipped): " + join(present, ", "));
  if (applied.empty() && present.empty()) run.out.push_back("No changes.");
  return run;
}

// The source is opened read-only in both modes. A dry run also leaves the destination alone, while
// a real run creates it with its schema when needed.
ToolRun copy_from_legacy(const std::filesystem::path& src, const std::filesystem::path& dest, bool dry_run) {
  auto from = open_readonly_db(src, database_file("skills").busy_timeout_ms);
  if (!from) return ToolRun{.out = {"source database not found: " + src.string()}, .exit_code = 1};
  ToolRun run;
  int64_t total = 0;
  int tables = 0;
  if (dry_run) {
    // What a copy would add: the source rows whose id the destination lacks.
    auto to = open_existing_db(dest, database_file("skills").busy_timeout_ms);
    // Without a destination file or table, each source row counts as new. Rows are compared by id
    // alone: with ids 1, 2 and 3 in the source and 2 in the destination, the count is 2.
    for (auto table : SKILLS_TABLES) {
      if (!table_exists(*from, table)) continue;
      ++tables;
      int64_t would = 0;
      for (const auto& row : query_rows(*from, "SELECT id FROM \"" + std::string(table) + "\"")) {
        const bool exists = to && table_exists(*to, table) &&
                            !query_value(*to, "SELECT 1 FROM \"" + std::string(table) + "\" WHERE id = ?", {row["id"]})
                                 .is_null();
        would += exists ? 0 : 1;
      }
      total += would;
    }
    run.out.push_back("Would insert " + std::to_string(total) + " rows total across " + std::to_string(tables) +
                      " tables");
    return run;
  }
  auto to = get_skills_connection(dest);
  const std::vector<std::string> names(std::begin(SKILLS_TABLES), std::end(SKILLS_TABLES));
  for (const auto& copy : copy_tables(*from, *to, names)) {
    // Tables reported as missing are left out of the total; warnings of the others are listed
    // ahead of the closing line.
    if (copy.skipped_missing) continue;
    ++tables;
    total += copy.inserted;
    for (const auto& w : copy.warnings) run.out.push_back(copy.table + ": " + w);
  }
  run.out.push_back("Inserted " + std::to_string(total) + " rows total across " + std::to_string(tables) + " tables");
  return run;
}

// First lists and counts the tables that are present, then backs up and drops them unless this is
// a dry run. With none present no backup is made, and the closing line reports 0 tables.
ToolRun drop_from_legacy(const std::filesystem::path& db_path, bool dry_run) {
  auto db = open_existing_db(db_path, database_file("skills").busy_timeout_ms);
  if (!db) return ToolRun{.out = {"database not found: " + db_path.string()}, .exit_code = 1};
  const std::string prefix = dry_run ? "[dry-run] " : "";
  ToolRun run;
  std::vector<std::string> present;
  int64_t rows = 0;
  for (auto table : SKILLS_TABLES) {
    if (!table_exists(*db, table)) {
      run.out.push_back(prefix + std::string(table) + ": table not present, skipping");
      continue;
    }
    // Counted before the drop, since the closing line needs the figure when the table is gone.
    const int64_t n = row_count(*db, table);
    rows += n;
    present.emplace_back(table);
    run.out.push_back(prefix + std::string(table) + ": " + std::to_string(n) + " rows, will DROP TABLE");
  }
  if (!dry_run && !present.empty()) {
    // The tables go for good: keep a consistent copy of the file first.
    auto backup = storage::run_backup(db_path.parent_path() / "backups", "pelorin", db_path);
    // Returning here, ahead of the transaction, is what guarantees that no table is dropped
    // without a backup.
    if (!backup) return ToolRun{.out = {"backup of " + db_path.string() + " failed, nothing dropped: " + backup.error()}, .exit_code = 1};
    run.out.push_back("Backup written to " + backup->file.string());
    // One transaction covers the drops, so they take effect together at the commit.
    WriteTx tx(*db);
    for (const auto& t : present) db->exec("DROP TABLE \"" + t + "\"");
    tx.commit();
  }
  run.out.push_back(prefix + (dry_run ? "Would drop " : "Dropped ") + std::to_string(present.size()) + " table(s) (" +
                    std::to_string(rows) + " total rows removed)");
  return run;
}

}  // namespace kav::skills
