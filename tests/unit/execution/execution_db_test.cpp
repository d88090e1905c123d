// execution.db: schema, connect-time upgrades, cascades and the operator commands.
#include "execution/db/execution_db.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "execution/db/upgrades.hpp"
#include "support/support.hpp"

namespace kav::execution {
namespace {

// Opens real SQLite files in temporary directories through the connect, upgrade-command and
// legacy-copy code, then checks the tables, columns, rows and output lines they leave. schema_text
// flattens sqlite_master, ordered by name, into one string, so two equal strings mean that a
// repeated pass left the schema as it was; entries without SQL, such as SQLite's automatic
// indexes, add just their name. Tests of old data build the file with a raw Db first and let that
// handle close before the code under test opens the same path.
std::string schema_text(Db& db) {
  std::string out;
  for (auto& r : query_rows(db, "SELECT name, sql FROM sqlite_master ORDER BY name"))
    out += r["name"].get<std::string>() + ":" + (r["sql"].is_string() ? r["sql"].get<std::string>() : "") + "\n";
  return out;
}

// An execution.db as early releases left it: runs without the worked-unit
// columns or the report, bugs without token figures, no test tables, no
// Project Start state.
void make_old_file(const fs::path& path) {
  // The create flag is needed because the path does not exist yet. The handle closes on return, so
  // callers start with an unlocked file.
  Db db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec(
      "CREATE TABLE skill_runs (id INTEGER PRIMARY KEY AUTOINCREMENT, project_name TEXT NOT NULL, session_id TEXT, "
      "skill_name TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'running', started_at TEXT NOT NULL, completed_at TEXT, "
      "duration_seconds REAL, tokens_total INTEGER, notes TEXT)");
  db.exec(
      "CREATE TABLE code_review_bugs (id INTEGER PRIMARY KEY AUTOINCREMENT, project_name TEXT NOT NULL, title TEXT "
      "NOT NULL, severity TEXT NOT NULL DEFAULT 'medium', status TEXT NOT NULL DEFAULT 'open', created_at TEXT NOT "
      "NULL, updated_at TEXT NOT NULL)");
  // The race test expects connecting to put idx_token_events_project_recorded on this table, so it
  // has to be here before the upgrade.
  db.exec(
      "CREATE TABLE token_events (id INTEGER PRIMARY KEY AUTOINCREMENT, project_name TEXT NOT NULL, total_tokens "
      "INTEGER, recorded_at TEXT NOT NULL)");
  // One row in each of two tables lets the tests prove that upgrades alter tables in place and do
  // not rebuild them empty.
  db.exec("INSERT INTO skill_runs (project_name, skill_name, started_at) VALUES ('p', 's', '2024-01-01 00:00:00')");
  db.exec("INSERT INTO code_review_bugs (project_name, title, created_at, updated_at) VALUES ('p', 'b', 't', 't')");
}

TEST(ExecutionDb, FreshFileHasEveryTableAndIndexAndASecondOpenChangesNothing) {
  test::TempDir tmp;
  // The directory x does not exist, so connecting must create it before SQLite can create the
  // file.
  const auto path = tmp / "x/execution.db";
  std::string first;
  {
    auto db = get_execution_connection(path);
    // EXECUTION_TABLES is copied and sorted because its own order need not be alphabetical, while
    // the comparison is element by element.
    std::vector<std::string> expected(EXECUTION_TABLES.begin(), EXECUTION_TABLES.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(table_names(*db), expected);
    // An underscore is a one-character wildcard in LIKE, hence the escape. Automatic indexes start
    // with sqlite_autoindex and stay out of the count.
    EXPECT_EQ(
        query_value(*db, "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name LIKE 'idx\\_%' ESCAPE '\\'"),
        25);  // with idx_token_events_project_recorded and idx_test_cases_name
    EXPECT_TRUE(has_column(*db, "skill_runs", "unit_ids_worked"));
    // SQLite keeps foreign key enforcement per connection, not in the file, so connecting has to
    // turn it on every time for the cascades to work.
    EXPECT_EQ(query_value(*db, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(query_value(*db, "PRAGMA journal_mode"), "delete");
    first = schema_text(*db);
  }
  auto again = init_execution_db(path);
  // Comparing the full text also catches a column or index that a second open would add or
  // redefine.
  EXPECT_EQ(schema_text(*again), first);
}

// Eight threads open one old file at once. If two of them saw the same column missing and both ran
// ALTER TABLE, the slower one would fail with a duplicate column, so checking and adding must
// happen under one lock.
TEST(ExecutionDb, OldFileGainsExactlyTheMissingColumnsWhileConnectionsRace) {
  test::TempDir tmp;
  const auto path = tmp / "execution.db";
  make_old_file(path);
  std::vector<std::thread> threads;
  // Atomic because several threads may count a failure at the same moment.
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // An exception that left the thread function would end the whole test program, so it is
      // caught and counted instead.
      try {
        get_execution_connection(path);
      } catch (...) {
        ++failures;
      }
    });
  // The threads hold references to path and failures, so they must finish before either is read
  // for the result or goes out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  auto db = get_execution_connection(path);
  EXPECT_EQ(column_names(*db, "skill_runs").size(), 12u);  // 10 + epic_ids_worked + unit_ids_worked
  EXPECT_TRUE(has_column(*db, "code_review_bugs", "token_usage"));
  EXPECT_FALSE(has_column(*db, "skill_runs", "full_report"));  // an operator command adds that one
  // project_start_state is the one table that connecting adds to an old file; the test tables wait
  // for an operator command. SQLite's own sqlite_sequence, present because of AUTOINCREMENT, must
  // not appear in table_names.
  EXPECT_EQ(table_names(*db),
            (std::vector<std::string>{"code_review_bugs", "project_start_state", "skill_runs", "token_events"}));
  EXPECT_EQ(query_value(*db, "SELECT tbl_name FROM sqlite_master WHERE name = 'idx_token_events_project_recorded'"),
            "token_events");
  EXPECT_EQ(query_value(*db, "SELECT COUNT(*) FROM skill_runs"), 1);
  EXPECT_EQ(query_value(*db, "SELECT COUNT(*) FROM code_review_bugs"), 1);
}

TEST(ExecutionDb, DeletesCascadeAlongTheForeignKeys) {
  test::TempDir tmp;
  auto db = get_execution_connection(tmp / "execution.db");
  // Parents come before children because foreign keys are checked as each statement ends. The
  // chain is run, block, suggestion, enhancement, then its bugs and skills; comments and history
  // hang off the queue item instead.
  db->exec(R"(
    INSERT INTO skill_runs (id, project_name, skill_name, started_at) VALUES (1, 'p', 's', 't');
    INSERT INTO refinement_blocks (id, execution_id, created_at) VALUES (1, 1, 't');
    INSERT INTO refinement_block_events (block_id, event_type, created_at) VALUES (1, 'status_changed', 't');
    INSERT INTO refinement_suggestions (id, block_id, type, created_at) VALUES (1, 1, 'bug', 't');
    INSERT INTO refinement_enhancements (id, suggestion_id, type, title, created_at) VALUES (1, 1, 'bug', 'x', 't');
    INSERT INTO refinement_enhancement_bugs (enhancement_id, title) VALUES (1, 'x');
    INSERT INTO refinement_enhancement_skills (enhancement_id, title) VALUES (1, 'x');
    INSERT INTO refinement_queue (id, skill_name, description, created_at, updated_at) VALUES (1, 's', 'd', 't', 't');
    INSERT INTO refinement_comments (refinement_item_id, author, body, created_at) VALUES (1, 'a', 'b', 't');
    INSERT INTO refinement_history (skill_name, started_at, queue_item_id) VALUES ('s', 't', 1);
  )");
  // One delete at the top has to reach four levels down, to the enhancement's bugs and skills.
  db->exec("DELETE FROM skill_runs WHERE id = 1");
  for (const char* t : {"refinement_blocks", "refinement_block_events", "refinement_suggestions",
                        "refinement_enhancements", "refinement_enhancement_bugs", "refinement_enhancement_skills"})
    EXPECT_EQ(query_value(*db, std::string("SELECT COUNT(*) FROM ") + t), 0) << t;
  // Two different rules apply here: comments go with their queue item, while the history's link is
  // expected to become null.
  db->exec("DELETE FROM refinement_queue WHERE id = 1");
  EXPECT_EQ(query_value(*db, "SELECT COUNT(*) FROM refinement_comments"), 0);
  EXPECT_EQ(query_value(*db, "SELECT queue_item_id FROM refinement_history"), nullptr);
  // The same columns were enough for the earlier insert, so the refusal comes from the missing run
  // 99.
  EXPECT_THROW(db->exec("INSERT INTO refinement_blocks (execution_id, created_at) VALUES (99, 't')"),
               SQLite::Exception);
}

TEST(ExecutionDb, ResultIdIsUniqueOnlyWhenGiven) {
  test::TempDir tmp;
  auto db = get_execution_connection(tmp / "execution.db");
  const char* insert =
      "INSERT INTO test_runs (project_name, suite_name, story_id, microservice_id, timestamp, status, result_id) "
      "VALUES ('p', 'unit', 'S', 'm', 't', 'pass', ?)";
  // Two runs without a result id can coexist, since a SQLite unique index treats nulls as distinct
  // from one another.
  exec_sql(*db, insert, {nullptr});
  exec_sql(*db, insert, {nullptr});
  exec_sql(*db, insert, {"r1"});
  EXPECT_THROW(exec_sql(*db, insert, {"r1"}), SQLite::Exception);
  // Two null rows plus the first r1 make 3; the refused insert leaves nothing behind.
  EXPECT_EQ(query_value(*db, "SELECT COUNT(*) FROM test_runs"), 3);
}

TEST(UpgradeCommands, ApplyOnceThenReportAlreadyApplied) {
  test::TempDir tmp;
  const auto path = tmp / "execution.db";
  make_old_file(path);
  const std::string p = path.string();
  // A vector keeps the commands in this order, which matters: add_test_result_tables creates the
  // test_cases table that the next four commands alter.
  const std::vector<std::pair<std::string, std::vector<std::string>>> first_runs{
      {"add_test_result_tables", {"Migration applied: test_runs, test_cases, suite_registry added to " + p}},
      {"add_goal_success_criteria",
       {"Migration applied: added goal to test_cases in " + p,
        "Migration applied: added success_criteria to test_cases in " + p,
        "  Legacy rows will use the column DEFAULT '(not recorded)'."}},
      {"add_bug_intake_id", {"Migration applied: added bug_intake_id to test_cases in " + p}},
      {"add_remediation_column", {"Migration applied: added remediation to test_cases in " + p}},
      {"add_stability_columns",
       {"Migration applied: added stability_score to test_cases in " + p,
        "Migration applied: added is_flaky to test_cases in " + p,
        "Migration applied: ut_settings table ensured in " + p}},
      {"add_full_report_column", {"Migration applied: added full_report to skill_runs in " + p}},
  };
  for (const auto& [command, lines] : first_runs) {
    auto run = run_upgrade(command, path);
    EXPECT_EQ(run.exit_code, 0) << command;
    EXPECT_EQ(run.out, lines) << command;
  }
  std::string schema;
  {
    Db db(p);
    schema = schema_text(db);
    EXPECT_EQ(query_value(db, "SELECT COUNT(*) FROM skill_runs"), 1);
    // Six columns come from creating the table and six from the later commands: goal,
    // success_criteria, bug_intake_id, remediation, stability_score and is_flaky.
    EXPECT_EQ(column_names(db, "test_cases").size(), 12u);
  }
  for (const auto& [command, lines] : first_runs) {
    auto run = run_upgrade(command, path);
    EXPECT_EQ(run.exit_code, 0) << command;
    // The second pass checks prefixes instead of the recorded lines. The ut_settings line may read
    // the same on both passes, so it is accepted beside the already-applied form.
    for (const auto& l : run.out)
      EXPECT_TRUE(l.starts_with("Migration already applied: ") || l.starts_with("Migration applied: ut_settings"))
          << command << ": " << l;
  }
  Db db(p);
  EXPECT_EQ(schema_text(db), schema);
  // The service's own connection adds the index its test-history reads need.
  auto upgraded = get_execution_connection(path);
  EXPECT_EQ(query_value(*upgraded, "SELECT tbl_name FROM sqlite_master WHERE name = 'idx_test_cases_name'"),
            "test_cases");
}

TEST(UpgradeCommands, OlderSettingsTableGainsItsThirdSetting) {
  test::TempDir tmp;
  const auto path = tmp / "execution.db";
  init_execution_db(path);
  {
    Db db(path.string(), SQLite::OPEN_READWRITE);
    // Swaps in the two-setting shape of the table. Because the table exists, creating it if
    // missing would change nothing, and the command has to add the column itself.
    db.exec("DROP TABLE ut_settings");
    db.exec(
        "CREATE TABLE ut_settings (id INTEGER PRIMARY KEY AUTOINCREMENT, project_name TEXT NOT NULL UNIQUE, "
        "flakiness_window INTEGER NOT NULL DEFAULT 10, flakiness_threshold REAL NOT NULL DEFAULT 0.30)");
    // Naming only the project leaves a row that predates the third setting, so the final check
    // sees what existing rows receive.
    db.exec("INSERT INTO ut_settings (project_name) VALUES ('p')");
  }
  auto run = run_upgrade("add_stability_columns", path);
  // The first two lines report on the two test_cases columns, which puts the settings line at
  // index 2.
  EXPECT_EQ(run.out[2], "Migration applied: added flakiness_consecutive to ut_settings in " + path.string());
  Db db(path.string());
  EXPECT_EQ(query_value(db, "SELECT flakiness_consecutive FROM ut_settings"), 3);
}

TEST(UpgradeCommands, MissingFileIsRefusedAndNotCreated) {
  test::TempDir tmp;
  const auto path = tmp / "execution.db";
  auto run = run_upgrade("add_full_report_column", path);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, std::vector<std::string>{"ERROR: execution.db not found at " + path.string()});
  // Opening with SQLite's create flag would leave a file behind, so the command has to refuse
  // before it gets that far.
  EXPECT_FALSE(fs::exists(path));
}

TEST(LegacyCopy, KeepsIdsCopiesOnceAndUpsertsChangedRows) {
  test::TempDir tmp;
  const auto src = tmp / "pelorin.db";
  const auto dest = tmp / "new/execution.db";
  {
    // The legacy file: a child row stored before its parent, and a table with a column we no longer keep.
    Db db(src.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // Block 3 points to run 7. Run 8 has no skill name, which the current schema refuses, so
    // exactly one source row is expected to fail.
    db.exec(R"(
      CREATE TABLE refinement_blocks (id INTEGER PRIMARY KEY, execution_id INTEGER, status TEXT, created_at TEXT);
      INSERT INTO refinement_blocks VALUES (3, 7, 'pending_review', 't');
      CREATE TABLE skill_runs (id INTEGER PRIMARY KEY, project_name TEXT, skill_name TEXT, status TEXT,
                               started_at TEXT, retired_column TEXT);
      INSERT INTO skill_runs VALUES (7, 'p', 's', 'running', 't', 'x');
      INSERT INTO skill_runs VALUES (8, 'p', NULL, 'running', 't', 'x');
    )");
  }
  // The last argument selects upserting; false only inserts rows that are not there yet.
  auto first = copy_from_legacy(src, dest, false);
  ASSERT_EQ(first.exit_code, 0);
  EXPECT_EQ(first.out.front(), "Migrating execution: " + src.string() + " -> " + dest.string());
  EXPECT_NE(std::find(first.out.begin(), first.out.end(), "  skill_runs: 2 source rows, 1 inserted, 0 updated"),
            first.out.end());
  EXPECT_NE(std::find(first.out.begin(), first.out.end(), "  token_events: not found in source \u2014 skipped"),
            first.out.end());
  ASSERT_EQ(first.err.size(), 1u);  // the run without a skill name
  EXPECT_TRUE(first.err[0].starts_with("    WARNING: row skipped: ")) << first.err[0];
  // One block and one run make 2. The 26 tables include those the source lacks, which are reported
  // as skipped.
  EXPECT_EQ(first.out.back(), "Done \u2014 2 rows touched total across 26 tables");

  // Rows 3 and 7 are already present and run 8 is refused again, so a repeat touches nothing.
  EXPECT_EQ(copy_from_legacy(src, dest, false).out.back(), "Done \u2014 0 rows touched total across 26 tables");
  {
    Db db(src.string(), SQLite::OPEN_READWRITE);
    db.exec("UPDATE skill_runs SET status = 'completed' WHERE id = 7");
  }
  // Upserting finds run 7 by its kept id and updates it in place; run 8 counts as neither inserted
  // nor updated.
  auto upsert = copy_from_legacy(src, dest, true);
  EXPECT_NE(std::find(upsert.out.begin(), upsert.out.end(), "  skill_runs: 2 source rows, 0 inserted, 1 updated"),
            upsert.out.end());
  auto db = get_execution_connection(dest);
  EXPECT_EQ(query_value(*db, "SELECT status FROM skill_runs WHERE id = 7"), "completed");
  // Both ids survived the copy, so the child still points at its parent.
  EXPECT_EQ(query_value(*db, "SELECT execution_id FROM refinement_blocks WHERE id = 3"), 7);
  EXPECT_EQ(query_value(*db, "PRAGMA foreign_keys"), 1);
}

TEST(LegacyCopy, MissingSourceIsRefused) {
  test::TempDir tmp;
  auto run = copy_from_legacy(tmp / "none.db", tmp / "execution.db", false);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, std::vector<std::string>{"ERROR: source DB not found: " + (tmp / "none.db").string()});
  // A refused copy must not leave an empty destination that could pass for a finished one.
  EXPECT_FALSE(fs::exists(tmp / "execution.db"));
}

}  // namespace
}  // namespace kav::execution
