/*
 * Checks how planning.db is created and upgraded, then the operator tools that link document
 * versions, move tables out of a legacy file and upgrade behind a backup. Old files are written
 * through a plain SQLite connection, which runs no upgrade, and get_planning_connection then
 * brings them up to date. The upgrade runs once per process until its flags are reset, so a test
 * that expects it to run again must reset them before opening. Results are mostly read back
 * through another plain connection, so that looking at a file does not change it.
 */
#include "planning/db/planning_db.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "common/process.hpp"
#include "planning/db/maintenance.hpp"
#include "runtime/project_tables.hpp"
#include "storage/backup.hpp"
#include "support/support.hpp"

namespace kav::planning {
namespace {

// Everything a `.dump` shows: the schema objects and every row of every
// table, sqlite_sequence included.
Json dump(Db& db) {
  Json out = query_rows(db, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
  auto tables = table_names(db);
  // Added by hand because table_names leaves it out. It holds the AUTOINCREMENT counters, so a row
  // inserted and then deleted again would still show up as a difference.
  tables.push_back("sqlite_sequence");
  for (const auto& t : tables) out.push_back(query_rows(db, "SELECT * FROM \"" + t + "\" ORDER BY rowid"));
  return out;
}

Db raw_open(const fs::path& p) {
  // Creates the file if it is missing and applies no schema, so a file can be inspected or
  // prepared in its old state.
  return Db(p.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
}

// A planning.db as an older release left it: tables missing, columns missing
// at the end of others, and the obsolete platform/action layouts.
void make_old_file(const fs::path& path) {
  Db db = raw_open(path);
  // The rows are chosen to expose losses: category ids 4 and 9 have a gap and one is inactive, so
  // renumbering or resetting would show. The two documents need different library categories, and
  // of the two guidelines one has the language tier that is copied to standards.
  db.exec(R"(
    CREATE TABLE epics (id INTEGER PRIMARY KEY AUTOINCREMENT, project_name TEXT NOT NULL, epic_id TEXT NOT NULL,
      name TEXT NOT NULL, priority INTEGER, done INTEGER NOT NULL DEFAULT 0, active INTEGER NOT NULL DEFAULT 1,
      notes TEXT, description TEXT, flagged INTEGER NOT NULL DEFAULT 0, phase_id INTEGER, service_id TEXT,
      phase_override INTEGER NOT NULL DEFAULT 0, UNIQUE (project_name, epic_id));
    CREATE TABLE wip_milestones (id INTEGER PRIMARY KEY AUTOINCREMENT, project_name TEXT NOT NULL, name TEXT NOT NULL,
      abbreviation TEXT, description TEXT, category_id INTEGER, tags TEXT NOT NULL DEFAULT '[]',
      created_at TEXT NOT NULL, UNIQUE (project_name, name));
    CREATE TABLE custom_docs (id INTEGER PRIMARY KEY AUTOINCREMENT, project_name TEXT NOT NULL, doc_type TEXT NOT NULL,
      name TEXT NOT NULL, description TEXT, content_type TEXT NOT NULL DEFAULT 'markdown',
      content TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL, updated_at TEXT NOT NULL, category TEXT,
      template_id TEXT, service_id TEXT, phase_id TEXT, service_domain TEXT NOT NULL DEFAULT 'planning');
    CREATE TABLE custom_doc_categories (id INTEGER PRIMARY KEY AUTOINCREMENT, project_name TEXT NOT NULL,
      name TEXT NOT NULL, active INTEGER NOT NULL DEFAULT 1, UNIQUE (project_name, name));
    CREATE TABLE guidelines (id INTEGER PRIMARY KEY AUTOINCREMENT, tier TEXT NOT NULL, project_name TEXT,
      language TEXT, name TEXT NOT NULL, body TEXT NOT NULL DEFAULT '', enabled INTEGER NOT NULL DEFAULT 1,
      created_by TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, tenant_id TEXT);
    CREATE TABLE platforms (id INTEGER PRIMARY KEY AUTOINCREMENT, project_name TEXT NOT NULL, name TEXT NOT NULL);
    CREATE TABLE environment_platforms (id INTEGER PRIMARY KEY AUTOINCREMENT, environment_id INTEGER);
    CREATE TABLE environment_actions (id INTEGER PRIMARY KEY AUTOINCREMENT, environment_id INTEGER NOT NULL,
      action_type TEXT NOT NULL);
    INSERT INTO epics (project_name, epic_id, name) VALUES ('p', 'EPIC-1', 'One');
    INSERT INTO custom_docs (project_name, doc_type, name, created_at, updated_at)
      VALUES ('p', 'flow_diagram', 'Flow', 't', 't'), ('p', 'notes', 'Notes', 't', 't');
    INSERT INTO custom_doc_categories (id, project_name, name, active) VALUES (4, 'p', 'Design', 0), (9, 'p', 'Ops', 1);
    INSERT INTO guidelines (tier, project_name, language, name, body, created_at, updated_at)
      VALUES ('language', NULL, 'python', 'typing', 'use hints', 't', 't'),
             ('global', NULL, NULL, 'tests', 'write them', 't', 't');
    INSERT INTO platforms (project_name, name) VALUES ('p', 'old');
  )");
}

// Reads the real schema, so a hand-kept table list can be compared with it.
std::set<std::string> tables_with_column(Db& db, const std::string& column) {
  std::set<std::string> out;
  for (const auto& t : table_names(db))
    if (has_column(db, t, column)) out.insert(t);
  return out;
}

TEST(PlanningDb, FreshFileHasEveryTableAndTheSeededTemplates) {
  test::TempDir tmp;
  reset_upgrade_flags_for_tests();
  auto db = get_planning_connection(tmp / "planning.db");
  std::vector<std::string> expected(PLANNING_TABLES.begin(), PLANNING_TABLES.end());
  // table_names returns its names sorted, so the constant list is sorted before the comparison.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(table_names(*db), expected);
  // With enforcement off, SQLite neither rejects dangling references nor cascades deletes, so the
  // planning code has to look after both.
  EXPECT_EQ(query_value(*db, "PRAGMA foreign_keys"), 0);
  // The file uses a rollback journal, not write-ahead logging.
  EXPECT_EQ(query_value(*db, "PRAGMA journal_mode"), "delete");

  const Json templates = query_rows(*db, "SELECT slug, tags, difficulty FROM milestone_templates ORDER BY slug");
  ASSERT_EQ(templates.size(), 6u);
  // Tags are stored as JSON text, so the comparison is with a string, including its spaces.
  EXPECT_EQ(templates[0], Json({{"slug", "getting-started"},
                                {"tags", R"(["setup", "documentation", "git"])"},
                                {"difficulty", "beginner"}}));
  EXPECT_EQ(templates[5]["slug"], "rest-api-starter");

  // The rename/delete list and the schema must never drift apart.
  const std::set<std::string> listed(PLANNING_PROJECT_TABLES.begin(), PLANNING_PROJECT_TABLES.end());
  EXPECT_EQ(tables_with_column(*db, "project_name"), listed);
  // The set above would hide a table listed twice; comparing the sizes reveals it.
  EXPECT_EQ(listed.size(), PLANNING_PROJECT_TABLES.size());
}

TEST(PlanningDb, OldFileGainsTablesColumnsAndDataFixesThenStaysUnchanged) {
  test::TempDir tmp;
  const auto old_path = tmp / "old.db";
  make_old_file(old_path);
  reset_upgrade_flags_for_tests();
  { get_planning_connection(old_path); }

  // Reset again so that the second file gets its own full setup for the comparison.
  reset_upgrade_flags_for_tests();
  auto fresh = get_planning_connection(tmp / "fresh.db");
  {
    Db db = raw_open(old_path);
    EXPECT_EQ(table_names(db), table_names(*fresh));
    // Whole-row replies read the same on an upgraded file as on a new one.
    for (const auto& t : table_names(*fresh)) EXPECT_EQ(column_names(db, t), column_names(*fresh, t)) << t;
    // The obsolete platforms layout is replaced rather than extended, and its row is not carried
    // over.
    EXPECT_FALSE(has_column(db, "platforms", "project_name"));
    EXPECT_EQ(query_value(db, "SELECT COUNT(*) FROM platforms"), 0);

    // Ids and the active flag survive the change to this table, and existing categories are placed
    // in the custom library.
    EXPECT_EQ(query_rows(db, "SELECT id, name, active, library_category FROM custom_doc_categories ORDER BY id"),
              Json::parse(R"([{"id": 4, "name": "Design", "active": 0, "library_category": "custom"},
                              {"id": 9, "name": "Ops", "active": 1, "library_category": "custom"}])"));
    // The library category is worked out from the document type: flow_diagram goes to platform and
    // notes to custom.
    EXPECT_EQ(query_rows(db, "SELECT doc_type, library_category FROM custom_docs ORDER BY id"),
              Json::parse(R"([{"doc_type": "flow_diagram", "library_category": "platform"},
                              {"doc_type": "notes", "library_category": "custom"}])"));
    // A later release's writer left a template category behind.
    db.exec("UPDATE custom_docs SET library_category = 'template' WHERE doc_type = 'notes'");
    // Stories from before the upgrade read back with the new columns' defaults.
    EXPECT_EQ(query_value(db, "SELECT criticality FROM guidelines WHERE name = 'tests'"), "mandatory");
  }
  // The first pass must turn the 'template' value written above back into 'custom'. The second
  // shows that running the upgrade on a current file does no harm.
  for (int i = 0; i < 2; ++i) {
    reset_upgrade_flags_for_tests();
    get_planning_connection(old_path);
  }
  Db db = raw_open(old_path);
  EXPECT_EQ(query_value(db, "SELECT library_category FROM custom_docs WHERE doc_type = 'notes'"), "custom");
  // The language guideline is copied as a domain standard, with its language as the domain. After
  // three upgrades there is still one copy.
  EXPECT_EQ(query_rows(db, "SELECT tier, domain, name, body FROM standards"),
            Json::parse(R"([{"tier": "domain", "domain": "python", "name": "typing", "body": "use hints"}])"));
  // The copy leaves its source row in place.
  EXPECT_EQ(query_value(db, "SELECT COUNT(*) FROM guidelines WHERE tier = 'language'"), 1);

  const Json before = dump(db);
  // Without this reset the open would skip the upgrade, and equal dumps would prove nothing.
  reset_upgrade_flags_for_tests();
  get_planning_connection(old_path);
  EXPECT_EQ(dump(db), before);
}

TEST(PlanningDb, FailedUpgradeChangesNothingAndRunsAgainOnTheNextConnection) {
  test::TempDir tmp;
  const auto path = tmp / "old.db";
  make_old_file(path);
  {
    // Two rows the unique guideline scope cannot hold: the upgrade fails there.
    Db db = raw_open(path);
    db.exec("INSERT INTO guidelines (tier, name, created_at, updated_at) VALUES ('global', 'tests', 't', 't')");
  }
  reset_upgrade_flags_for_tests();
  // The failure must reach the caller instead of yielding a connection to a half-upgraded file.
  EXPECT_THROW(get_planning_connection(path), std::exception);
  {
    Db db = raw_open(path);
    // SQLite can roll back schema changes with their transaction, so neither the new column nor
    // the new standards table may remain.
    EXPECT_FALSE(has_column(db, "epics", "token_usage"));  // rolled back whole
    EXPECT_EQ(query_value(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'standards'"), 0);
    // The old file holds guidelines 1 and 2, so the conflicting row added above has id 3. Removing
    // it clears the way for the next attempt.
    db.exec("DELETE FROM guidelines WHERE id = 3");
  }
  // No reset comes before this call on purpose: if a failed upgrade had set the flag, the file
  // would stay old and the checks below would fail.
  auto db = get_planning_connection(path);  // same process: the flag was never set
  EXPECT_TRUE(has_column(*db, "epics", "token_usage"));
  EXPECT_EQ(table_names(*db).size(), PLANNING_TABLES.size());
}

TEST(PlanningDb, ConcurrentProcessesUpgradingOneOldFileAllSucceed) {
  test::TempDir tmp;
  const auto path = tmp / "old.db";
  make_old_file(path);
  // Real processes are needed because the flags belong to one process; threads here would share
  // them and not repeat the upgrade.
  std::vector<ChildProcess> children;
  for (int i = 0; i < 4; ++i) {
    ProcessOptions o;
    o.argv = {(test::bin_dir() / "kav-planning-db").string(), "init", "--path", path.string()};
    // The install root and database directory point into the temporary directory, so the children
    // do not depend on the machine's own setup.
    o.env = {{"DEPLOY_PROFILE", "saas"},
             {"KAV_INSTALL_ROOT", tmp.path().string()},
             {"KAV_DB_DIR", (tmp / "db").string()},
             {"PLANNING_DB", std::nullopt}};
    auto child = ChildProcess::spawn(o);
    ASSERT_TRUE(child) << child.error();
    children.push_back(std::move(*child));
  }
  // Waiting starts after all four are spawned, so that their upgrades can overlap.
  for (auto& c : children) EXPECT_EQ(c.wait(), 0);
  Db db = raw_open(path);
  EXPECT_EQ(table_names(db).size(), PLANNING_TABLES.size());
  // Seeding and copying must happen once between the four processes: 6 templates rather than 24,
  // and 1 standard rather than 4.
  EXPECT_EQ(query_value(db, "SELECT COUNT(*) FROM milestone_templates"), 6);
  EXPECT_EQ(query_value(db, "SELECT COUNT(*) FROM standards"), 1);
}

// ---- operator tool work ----

TEST(PlanningMaintenance, DocVersionLinkingRebuildsOnceAndIsRepeatable) {
  test::TempDir tmp;
  const auto path = tmp / "planning.db";
  {
    Db db = raw_open(path);
    // Version rows name a document type, not a document. 'prd' fits one document, 'adr' fits two,
    // and 'readme' fits none, which gives the tool its three cases.
    db.exec(R"(
      CREATE TABLE custom_docs (id INTEGER PRIMARY KEY AUTOINCREMENT, project_name TEXT NOT NULL,
        doc_type TEXT NOT NULL, name TEXT NOT NULL, content TEXT NOT NULL DEFAULT '');
      CREATE TABLE doc_versions (id INTEGER PRIMARY KEY AUTOINCREMENT, project_name TEXT NOT NULL,
        filename TEXT NOT NULL, version_num INTEGER NOT NULL, content TEXT NOT NULL, uploaded_at TEXT NOT NULL,
        UNIQUE (project_name, filename, version_num));
      INSERT INTO custom_docs (id, project_name, doc_type, name, content) VALUES
        (1, 'p', 'prd', 'PRD', 'x'), (2, 'p', 'adr', 'ADR one', 'first'), (3, 'p', 'adr', 'ADR two', 'second');
      INSERT INTO doc_versions (project_name, filename, version_num, content, uploaded_at) VALUES
        ('p', 'prd', 1, 'a', 't'), ('p', 'prd', 2, 'b', 't'),
        ('p', 'adr', 1, 'second', 't'), ('p', 'adr', 2, 'stale', 't'),
        ('p', 'readme', 1, 'r', 't');
    )");
  }
  const std::vector<std::string> first = link_doc_versions(path);
  // The 3 linked rows are both prd versions and the adr version whose content 'second' equals that
  // of document 3. The readme group and the ambiguous adr entry make up the two figures in
  // brackets.
  EXPECT_EQ(first, (std::vector<std::string>{
                       "Added doc_id column to doc_versions in " + path.string(),
                       "Rebuilding doc_versions to drop the filename-scoped UNIQUE constraint",
                       "  AMBIGUOUS: p/adr matches 2 docs — left NULL",
                       "Second pass: 1 ambiguous rows attributed by exact content match",
                       "Backfill complete: 3 rows linked this run, 3/5 rows now carry doc_id (1 legacy filename "
                       "groups left NULL, 1 ambiguous)"}));
  Db db = raw_open(path);
  // The 'stale' adr row matches neither document's content, so it stays null rather than being
  // given to a guessed owner.
  EXPECT_EQ(query_rows(db, "SELECT filename, version_num, doc_id FROM doc_versions ORDER BY id"),
            Json::parse(R"([{"filename": "prd", "version_num": 1, "doc_id": 1},
                            {"filename": "prd", "version_num": 2, "doc_id": 1},
                            {"filename": "adr", "version_num": 1, "doc_id": 3},
                            {"filename": "adr", "version_num": 2, "doc_id": null},
                            {"filename": "readme", "version_num": 1, "doc_id": null}])"));
  // Two documents of one type may now each hold a version 1.
  EXPECT_NO_THROW(
      db.exec("INSERT INTO doc_versions (project_name, filename, version_num, content, uploaded_at, doc_id) "
              "VALUES ('p', 'adr', 1, 'n', 't', 2)"));
  // Taken out again so that the second run sees the same five rows and can report the same totals.
  db.exec("DELETE FROM doc_versions WHERE doc_id = 2");

  const auto second = link_doc_versions(path);
  // The second run finds the column in place, links nothing new and still reports 3 of 5.
  EXPECT_EQ(second.front(), "Column doc_id already present on doc_versions");
  EXPECT_EQ(second.back(),
            "Backfill complete: 0 rows linked this run, 3/5 rows now carry doc_id (1 legacy filename groups left "
            "NULL, 1 ambiguous)");
  EXPECT_THROW(link_doc_versions(tmp / "missing.db"), ToolError);
  // A mistyped path must not leave an empty database behind, which SQLite would create if opened
  // with the create flag.
  EXPECT_FALSE(fs::exists(tmp / "missing.db"));
}

TEST(PlanningMaintenance, LegacyCopyThenGatedDrop) {
  test::TempDir tmp;
  const auto legacy = tmp / "pelorin.db", dest = tmp / "planning/planning.db";
  {
    Db db = raw_open(legacy);
    // The source has fewer columns than the current tables, one extra column, and a projects table
    // that is not part of planning, so the copy and the drop have to pick what concerns them.
    db.exec(R"(
      CREATE TABLE epics (id INTEGER PRIMARY KEY, project_name TEXT, epic_id TEXT, name TEXT, retired_column TEXT);
      CREATE TABLE stories (id INTEGER PRIMARY KEY, project_name TEXT, epic_id TEXT, story_id TEXT, title TEXT);
      CREATE TABLE projects (id INTEGER PRIMARY KEY, name TEXT);
      INSERT INTO epics VALUES (7, 'p', 'EPIC-1', 'One', 'gone');
      INSERT INTO stories VALUES (3, 'p', 'EPIC-1', 'EPIC-1-S01', 'S');
    )");
  }
  EXPECT_THROW(drop_from_legacy(legacy, dest, false, false), ToolError);  // neither --confirm nor --dry-run
  // Caught by hand so that the message can be checked: the drop is confirmed here, and what stops
  // it must be the gate, as nothing has been copied yet.
  try {
    drop_from_legacy(legacy, dest, false, true);
    ADD_FAILURE() << "the gate let a drop through before the copy";
  } catch (const ToolError& e) {
    EXPECT_NE(std::string(e.what()).find("Gate check FAILED"), std::string::npos) << e.what();
  }

  const auto copied = copy_from_legacy(legacy, dest, false);
  EXPECT_EQ(copied[0], "Migrating planning: " + legacy.string() + " -> " + dest.string());
  EXPECT_NE(std::find(copied.begin(), copied.end(), "  epics: 1 source rows, 1 inserted, 0 updated"), copied.end());
  EXPECT_NE(std::find(copied.begin(), copied.end(), "  plan_items: not found in source — skipped"), copied.end());
  // A repeated copy inserts nothing, so an interrupted move can be run again.
  EXPECT_EQ(copy_from_legacy(legacy, dest, false).back(), "Done — 0 rows inserted across 21 tables");
  {
    reset_upgrade_flags_for_tests();
    auto db = get_planning_connection(dest);
    // The row keeps its id 7, and done, which the source lacks, takes its default of 0.
    EXPECT_EQ(query_row(*db, "SELECT id, epic_id, done FROM epics"),
              Json({{"id", 7}, {"epic_id", "EPIC-1"}, {"done", 0}}));
  }

  const auto dropped = drop_from_legacy(legacy, dest, false, true);
  EXPECT_EQ(dropped[0], "Gate check passed.");
  // The list gives stories before epics, the table that refers to the other first.
  EXPECT_NE(std::find(dropped.begin(), dropped.end(), "Dropped:  ['stories', 'epics']"), dropped.end());
  Db db = raw_open(legacy);
  EXPECT_EQ(table_names(db), std::vector<std::string>{"projects"});  // other services' tables stay
  int backups = 0;
  // The drop must leave exactly one backup of the legacy file. It still holds the story, which
  // shows that it was taken before the tables were removed.
  for (const auto& e : fs::recursive_directory_iterator(tmp / "backups"))
    if (e.path().extension() == ".db") {
      ++backups;
      EXPECT_NE(e.path().filename().string().find("pelorin"), std::string::npos);
      Db b(e.path().string(), SQLite::OPEN_READONLY);
      EXPECT_EQ(query_value(b, "SELECT COUNT(*) FROM stories"), 1);
    }
  EXPECT_EQ(backups, 1);
}

TEST(PlanningMaintenance, GuardedMigrationOpensNothingWithoutAFreshBackup) {
  test::TempDir tmp;
  const auto path = tmp / "planning.db", dir = tmp / "backups";
  make_old_file(path);
  reset_upgrade_flags_for_tests();
  // Taken before the backup is made, so that the backup counts as newer than this start time.
  const SysTime since = now();
  // A refusal comes back as an error value, not an exception, and the file is not opened for
  // upgrade.
  auto refused = run_guarded_migration(path, dir, since);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no backup directory found at '" + dir.string() +
                                 "' -- refusing to run the migration without a pre-migration backup");
  {
    Db db = raw_open(path);
    EXPECT_FALSE(has_column(db, "epics", "token_usage"));  // untouched
  }
  // This one backup serves both calls below: it is too old for a start time an hour ahead and new
  // enough for `since`. The shifted time avoids waiting in the test.
  ASSERT_TRUE(storage::run_backup(dir, "planning", path));
  // A backup older than the migration's start does not count.
  auto stale = run_guarded_migration(path, dir, now() + std::chrono::hours(1));
  ASSERT_FALSE(stale);
  EXPECT_NE(stale.error().find("no backup file newer than"), std::string::npos);
  // The flags were not reset after the refusals, so this also shows that a refused call does not
  // mark the file as upgraded.
  auto db = run_guarded_migration(path, dir, since);
  ASSERT_TRUE(db) << db.error();
  // The first star unwraps the result and the second the connection pointer.
  EXPECT_TRUE(has_column(**db, "epics", "token_usage"));

  // The operator's command does the three steps in order.
  make_old_file(tmp / "other.db");
  // Without the reset, the earlier upgrade in this process could cause this one to be skipped.
  reset_upgrade_flags_for_tests();
  const auto lines = guarded_upgrade(tmp / "other.db");
  EXPECT_EQ(lines[1], "planning.db at " + (tmp / "other.db").string() + " is up to date");
  // A missing file is an error for the operator, not a reason to create a new database.
  EXPECT_THROW(guarded_upgrade(tmp / "missing.db"), ToolError);
}

}  // namespace
}  // namespace kav::planning
