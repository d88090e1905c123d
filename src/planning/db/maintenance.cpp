/*
 * Runs one-off operator jobs on planning.db files and on the older shared database, each job
 * returning the text lines it reports. The layout jobs open the file through open_script_db, add
 * their column if it is missing, and then fill it or count what it holds. The upgrade job takes a
 * backup before it opens the file for migration. The copy and drop jobs walk
 * LEGACY_PLANNING_TABLES in opposite directions, and the copy has to come first because the drop
 * compares the row counts of both files before it removes anything. Failed checks leave by
 * throwing ToolError.
 */
#include "planning/db/maintenance.hpp"

#include <algorithm>
#include <map>

#include "common/clock.hpp"
#include "common/text.hpp"
#include "planning/db/planning_db.hpp"
#include "storage/backup.hpp"

namespace kav::planning {
namespace {

namespace fs = std::filesystem;

int64_t count(Db& db, std::string_view sql, const Params& params = {}) {
  return query_value(db, sql, params).get<int64_t>();
}

// A missing table gives no row, which query_value turns into a null value, so the null test is the
// whole answer.
bool table_exists(Db& db, std::string_view table) {
  return !query_value(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {table}).is_null();
}

// Older layouts are read as they are: these scripts must see what the file
// holds, not what the service's own upgrade would make of it.
DbPtr open_script_db(const fs::path& path) {
  auto db = open_existing_db(path, 10000);
  if (!db) throw ToolError("ERROR: planning.db not found at " + path.string());
  db->exec("PRAGMA foreign_keys=OFF");
  return db;
}

// Builds text such as ['epics', 'stories'] for the report; an empty list gives []. Quotes inside
// an item are not escaped, which is enough for the fixed table names passed in.
std::string python_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", '" : "'") + items[i] + "'";
  return out + "]";
}

// A table name cannot be bound to a ? parameter, so it is joined into the statement as a quoted
// identifier.
std::string sql_name(std::string_view table) {
  return "\"" + std::string(table) + "\"";
}

int64_t row_count(Db& db, std::string_view table) {
  // table names come from LEGACY_PLANNING_TABLES, never from input
  return count(db, "SELECT COUNT(*) FROM " + sql_name(table));
}

// Tests for the column before adding it, so that the returned line can tell a change from a repeat
// run.
std::string add_reported_column(Db& db, const std::string& table, const std::string& column, std::string_view decl,
                                const fs::path& db_path) {
  if (has_column(db, table, column)) return "Column " + column + " already present on " + table;
  add_column_if_missing(db, table, column, decl);
  return "Added " + column + " column to " + table + " in " + db_path.string();
}

// SQLite cannot drop a UNIQUE constraint from a table, so the rows move to a new table that then
// takes the old name. The doc_id column must exist before this runs, because the copy names it.
// Ids are copied too, so a version keeps its identity.
void rebuild_doc_versions(Db& db) {
  WriteTx tx(db);
  db.exec(create_table_sql("doc_versions", "doc_versions_rebuild"));
  const std::string cols = "id, project_name, filename, version_num, content, uploaded_at, doc_id";
  db.exec("INSERT INTO doc_versions_rebuild (" + cols + ") SELECT " + cols + " FROM doc_versions");
  // This also removes the indexes of the old table, which is why link_doc_versions creates its
  // indexes only after the rebuild.
  db.exec("DROP TABLE doc_versions");
  db.exec("ALTER TABLE doc_versions_rebuild RENAME TO doc_versions");
  tx.commit();
}

}  // namespace

const std::vector<std::string> LEGACY_PLANNING_TABLES{
    "milestone_categories",
    "milestones",
    "session_groups",
    "epics",
    "stories",
    "intake_entries",
    "task_summaries",
    "story_comments",
    "milestone_epics",
    "milestone_ideas",
    "plan_items",
    "schedule_items",
    "research_sessions",
    "custom_docs",
    "doc_versions",
    "custom_doc_versions",
    "wip_milestones",
    "wip_milestone_ideas",
    "milestone_doc_bindings",
    "session_queue",
    "milestone_review_sessions",
};

std::vector<std::string> init_command(const fs::path& path) {
  auto db = init_planning_db(path);
  const auto names = table_names(*db);
  return {"planning.db initialized at " + path.string(),
          "Tables (" + std::to_string(names.size()) + "): " + join(names, ", ")};
}

// Works in a fixed order: column, rebuild, indexes, then two linking passes in one transaction.
// The passes rely on the unique indexes to reject a version number that a document already has. A
// repeat run only looks at rows whose doc_id is still NULL.
std::vector<std::string> link_doc_versions(const fs::path& db_path) {
  auto db = open_script_db(db_path);
  if (!table_exists(*db, "doc_versions")) throw ToolError("ERROR: doc_versions table not found in " + db_path.string());
  std::vector<std::string> out{add_reported_column(*db, "doc_versions", "doc_id", "INTEGER", db_path)};
  const Json table_sql =
      query_value(*db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'doc_versions'");
  // The stored CREATE TABLE text shows whether the constraint is present. The rebuilt table has no
  // UNIQUE in its text, and the unique indexes below are separate entries in sqlite_master, so a
  // second run does not rebuild again.
  if (table_sql.is_string() && to_upper(table_sql.get<std::string>()).find("UNIQUE") != std::string::npos) {
    out.push_back("Rebuilding doc_versions to drop the filename-scoped UNIQUE constraint");
    rebuild_doc_versions(*db);
  }
  db->exec("CREATE INDEX IF NOT EXISTS idx_doc_versions_project_file ON doc_versions (project_name, filename)");
  // Linked rows are unique per document and unlinked rows per file name. Two documents of one type
  // can therefore each hold a version 1 once their rows are linked.
  db->exec(
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_doc_versions_doc_ver ON doc_versions (doc_id, version_num) "
      "WHERE doc_id IS NOT NULL");
  db->exec(
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_doc_versions_file_ver ON doc_versions (project_name, filename, "
      "version_num) WHERE doc_id IS NULL");

  WriteTx tx(*db);
  int64_t filled = 0, skipped = 0, ambiguous = 0;
  // A version that the document already holds under the same number stays
  // unlinked (UPDATE OR IGNORE) instead of failing the whole backfill.
  const Json groups = query_rows(*db,
                                 "SELECT DISTINCT project_name, filename FROM doc_versions WHERE doc_id IS NULL "
                                 "ORDER BY project_name, filename");
  for (const auto& g : groups) {
    const Json docs = query_rows(*db, "SELECT id FROM custom_docs WHERE project_name = ? AND doc_type = ?",
                                 {g["project_name"], g["filename"]});
    // Say a group has versions 1, 2 and 3 and its only document already holds version 2. Versions
    // 1 and 3 are linked and add 2 to filled, while the old version 2 row keeps its NULL.
    if (docs.size() == 1) {
      filled += exec_sql(*db,
                         "UPDATE OR IGNORE doc_versions SET doc_id = ? WHERE project_name = ? AND filename = ? "
                         "AND doc_id IS NULL",
                         {docs[0]["id"], g["project_name"], g["filename"]});
    } else if (docs.size() > 1) {
      // The group stays in this count even if the second pass links some of its rows.
      ++ambiguous;
      out.push_back("  AMBIGUOUS: " + g["project_name"].get<std::string>() + "/" + g["filename"].get<std::string>() +
                    " matches " + std::to_string(docs.size()) + " docs — left NULL");
    } else {
      ++skipped;
    }
  }
  int64_t by_content = 0;
  // Reads what the first pass left. Only groups with several candidate documents can gain here: a
  // group without a document finds none again, and a row ignored above meets the same conflict
  // once more.
  const Json rest =
      query_rows(*db, "SELECT id, project_name, filename, content FROM doc_versions WHERE doc_id IS NULL");
  for (const auto& r : rest) {
    const Json docs =
        query_rows(*db, "SELECT id FROM custom_docs WHERE project_name = ? AND doc_type = ? AND content = ?",
                   {r["project_name"], r["filename"], r["content"]});
    if (docs.size() != 1) continue;
    by_content += exec_sql(*db, "UPDATE OR IGNORE doc_versions SET doc_id = ? WHERE id = ?", {docs[0]["id"], r["id"]});
  }
  tx.commit();
  filled += by_content;
  out.push_back("Second pass: " + std::to_string(by_content) + " ambiguous rows attributed by exact content match");
  const int64_t total = count(*db, "SELECT COUNT(*) FROM doc_versions");
  const int64_t linked = count(*db, "SELECT COUNT(*) FROM doc_versions WHERE doc_id IS NOT NULL");
  out.push_back("Backfill complete: " + std::to_string(filled) + " rows linked this run, " + std::to_string(linked) +
                "/" + std::to_string(total) + " rows now carry doc_id (" + std::to_string(skipped) +
                " legacy filename groups left NULL, " + std::to_string(ambiguous) + " ambiguous)");
  return out;
}

// The platform update has to run first, because the second update takes every row that is still
// NULL. Rows that already have a category are left alone by both.
std::vector<std::string> backfill_library_category(const fs::path& db_path) {
  auto db = open_script_db(db_path);
  std::vector<std::string> out{add_reported_column(*db, "custom_docs", "library_category", "TEXT", db_path)};
  WriteTx tx(*db);
  const int platform = exec_sql(*db,
                                "UPDATE custom_docs SET library_category = 'platform' WHERE library_category IS NULL "
                                "AND doc_type IN ('flow_diagram', 'flow-diagram')");
  const int custom = exec_sql(*db, "UPDATE custom_docs SET library_category = 'custom' WHERE library_category IS NULL");
  tx.commit();
  out.push_back("Set library_category = 'platform' on " + std::to_string(platform) + " rows");
  out.push_back("Set library_category = 'custom' on " + std::to_string(custom) + " rows");
  return out;
}

std::vector<std::string> backfill_source_skill(const fs::path& db_path) {
  auto db = open_script_db(db_path);
  std::vector<std::string> out{add_reported_column(*db, "custom_docs", "source_skill", "TEXT", db_path)};
  // No document type has a known producing skill yet, so nothing is inferred;
  // the counts show how many managed documents still lack one.
  const bool has_category = has_column(*db, "custom_docs", "library_category");
  // Naming library_category in a file without that column would make the query fail. The constant
  // 0 matches no row instead, so both counts come out as 0.
  const std::string managed = has_category ? "library_category = 'managed'" : "0";
  const int64_t with =
      count(*db, "SELECT COUNT(*) FROM custom_docs WHERE " + managed + " AND source_skill IS NOT NULL");
  const int64_t without = count(*db, "SELECT COUNT(*) FROM custom_docs WHERE " + managed + " AND source_skill IS NULL");
  out.push_back("Inferred source_skill on 0 rows");
  out.push_back("Managed documents with source_skill: " + std::to_string(with) +
                ", without: " + std::to_string(without));
  return out;
}

std::vector<std::string> guarded_upgrade(const fs::path& db_path) {
  if (!fs::is_regular_file(db_path)) throw ToolError("ERROR: planning.db not found at " + db_path.string());
  // Taken before the backup starts, so the backup made next is not older than the moment handed to
  // run_guarded_migration.
  const SysTime since = now();
  const fs::path dir = db_path.parent_path() / "backups";
  auto backup = storage::run_backup(dir, "planning", db_path);
  if (!backup) throw ToolError("ERROR: backup failed, nothing changed: " + backup.error());
  auto db = run_guarded_migration(db_path, dir, since);
  if (!db) throw ToolError("ERROR: " + db.error());
  return {"Backup written to " + backup->file.string(), "planning.db at " + db_path.string() + " is up to date",
          "Tables (" + std::to_string(table_names(**db).size()) + ")"};
}

std::vector<std::string> copy_from_legacy(const fs::path& src, const fs::path& dest, bool dry_run) {
  auto from = open_readonly_db(src, 10000);
  if (!from) throw ToolError("ERROR: source DB not found: " + src.string());
  std::vector<std::string> out{std::string(dry_run ? "[dry-run] " : "") + "Migrating planning: " + src.string() +
                               " -> " + dest.string()};
  DbPtr to;
  // The destination gets its current layout before the first row is copied. In a dry run the
  // pointer stays null and is not used, and no destination file is opened.
  if (!dry_run) to = init_planning_db(dest);
  int64_t total = 0;
  for (const auto& table : LEGACY_PLANNING_TABLES) {
    if (!table_exists(*from, table)) {
      out.push_back("  " + table + ": not found in source — skipped");
      continue;
    }
    const int64_t rows = row_count(*from, table);
    // A dry run does not look at the destination, so it reports every source row as inserted: 12
    // source rows give 12 inserted. A real run reports the number copy_rows_keep_ids returns.
    const int64_t inserted = dry_run ? rows : copy_rows_keep_ids(*from, *to, table);
    total += inserted;
    out.push_back("  " + table + ": " + std::to_string(rows) + " source rows, " + std::to_string(inserted) +
                  " inserted, 0 updated");
  }
  out.push_back("Done — " + std::to_string(total) + " rows inserted across " +
                std::to_string(LEGACY_PLANNING_TABLES.size()) + " tables");
  return out;
}

// Collects all reasons against the drop before it throws, so one run shows the full list. A dry
// run passes through the same gate and can fail there too; it wins when both flags are set.
std::vector<std::string> drop_from_legacy(const fs::path& src, const fs::path& dest, bool dry_run, bool confirm) {
  if (!dry_run && !confirm) throw ToolError("ERROR: pass --confirm to drop tables, or --dry-run to preview.");
  std::error_code ec;
  if (!fs::is_regular_file(src, ec)) throw ToolError("ERROR: monolith DB not found: " + src.string());
  auto legacy = open_existing_db(src, 10000);
  if (!legacy) throw ToolError("ERROR: cannot open monolith DB: " + src.string());

  // The gate: every legacy row must already be in planning.db.
  std::vector<std::string> reasons;
  auto planning = open_existing_db(dest, 10000);
  if (!planning) reasons.push_back("planning.db not found at: " + dest.string());
  std::vector<std::string> present, absent;
  for (auto it = LEGACY_PLANNING_TABLES.rbegin(); it != LEGACY_PLANNING_TABLES.rend(); ++it) {
    if (!table_exists(*legacy, *it)) {
      absent.push_back(*it);
      continue;
    }
    // The reverse walk fills this list with children before parents, and the drop loop below uses
    // that order.
    present.push_back(*it);
    if (!planning) continue;
    if (!table_exists(*planning, *it)) {
      reasons.push_back("planning.db missing expected table: " + *it);
      continue;
    }
    const int64_t have = row_count(*planning, *it), had = row_count(*legacy, *it);
    // Only row counts are compared, not ids or contents. With 40 legacy rows, 38 in planning.db is
    // a reason to stop, while 45 passes, since planning.db may have gained rows of its own.
    if (have < had)
      reasons.push_back(*it + ": " + std::to_string(had) + " rows in the monolith, only " + std::to_string(have) +
                        " in planning.db");
  }
  std::vector<std::string> out;
  if (!reasons.empty()) {
    std::string msg = "Gate check FAILED — aborting:";
    for (const auto& r : reasons) msg += "\n  - " + r;
    throw ToolError(msg);
  }
  out.push_back("Gate check passed.");
  if (dry_run) {
    out.push_back("DRY RUN — no changes made.");
    out.push_back("Would drop: " + python_list(present));
    out.push_back("Would skip: " + python_list(absent) + " (already absent)");
    return out;
  }
  // Comes after the gate and before the first drop, so a failed backup leaves the tables in place.
  auto backup = storage::run_backup(src.parent_path() / "backups", "pelorin", src);
  if (!backup) throw ToolError("ERROR: backup of " + src.string() + " failed, nothing dropped: " + backup.error());
  out.push_back("Backup written to " + backup->file.string());
  // One transaction covers all the drops, so they take effect together at the commit.
  WriteTx tx(*legacy);
  for (const auto& t : present) legacy->exec("DROP TABLE " + sql_name(t));
  tx.commit();
  out.push_back("Dropped:  " + python_list(present));
  out.push_back("Skipped:  " + python_list(absent) + " (already absent)");
  out.push_back("To undo, put the backup above back in place of " + src.string());
  return out;
}

}  // namespace kav::planning
