#include "execution/db/upgrades.hpp"

#include <functional>

#include "execution/db/execution_db.hpp"
#include "storage/migrate.hpp"

namespace kav::execution {
namespace {

// The NOT NULL additions below carry a non-null DEFAULT in decl, because SQLite refuses to add
// such a column without one.
struct Column {
  std::string_view table, name, decl;
};

bool table_exists(Db& db, std::string_view table) {
  return !query_value(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?", {std::string(table)}).is_null();
}

// Adds each missing column, one line per column; false (with an error line)
// when a table is missing altogether.
bool add_columns(Db& db, const std::string& path, std::initializer_list<Column> columns, ToolRun& run) {
  // Stops at the first missing table. Columns handled earlier in the list stay added, as no
  // transaction is opened around the loop.
  for (const auto& c : columns) {
    if (!table_exists(db, c.table)) {
      run.err.push_back("ERROR: table " + std::string(c.table) + " not found in " + path);
      run.exit_code = 1;
      return false;
    }
    if (has_column(db, c.table, c.name)) {
      run.out.push_back("Migration already applied: " + std::string(c.name) + " already present in " + path);
      continue;
    }
    add_column_if_missing(db, c.table, c.name, c.decl);
    run.out.push_back("Migration applied: added " + std::string(c.name) + " to " + std::string(c.table) + " in " +
                      path);
  }
  return true;
}

void add_test_result_tables(Db& db, const std::string& path, ToolRun& run) {
  // One or two of the tables being present is not enough to skip; all four scripts then run, and
  // the commit comes after the last.
  if (table_exists(db, "test_runs") && table_exists(db, "test_cases") && table_exists(db, "suite_registry")) {
    run.out.push_back("Migration already applied: test_runs, test_cases, suite_registry already present in " + path);
    return;
  }
  WriteTx tx(db);
  db.exec(TEST_RUNS_TABLE_SQL);
  // Asks for the first-release form of test_cases; columns such as goal or remediation are left to
  // the other commands.
  db.exec(test_cases_table_sql(true));
  db.exec(SUITE_REGISTRY_TABLE_SQL);
  db.exec(TEST_RESULT_INDEXES_SQL);
  tx.commit();
  run.out.push_back("Migration applied: test_runs, test_cases, suite_registry added to " + path);
}

void add_goal_success_criteria(Db& db, const std::string& path, ToolRun& run) {
  // Must be read before add_columns runs, since afterwards both columns exist and the note on
  // legacy rows could no longer be decided.
  const bool had = table_exists(db, "test_cases") && has_column(db, "test_cases", "goal") &&
                   has_column(db, "test_cases", "success_criteria");
  if (!add_columns(db, path,
                   {{"test_cases", "goal", "TEXT NOT NULL DEFAULT '(not recorded)'"},
                    {"test_cases", "success_criteria", "TEXT NOT NULL DEFAULT '(not recorded)'"}},
                   run))
    return;
  if (!had) run.out.push_back("  Legacy rows will use the column DEFAULT '(not recorded)'.");
}

void add_stability_columns(Db& db, const std::string& path, ToolRun& run) {
  if (!add_columns(db, path,
                   {{"test_cases", "stability_score", "REAL NOT NULL DEFAULT 1.0"},
                    {"test_cases", "is_flaky", "INTEGER NOT NULL DEFAULT 0"}},
                   run))
    return;
  // An existing ut_settings only gains its new column, while a missing one is created whole. A
  // missing test_cases has already ended the command, leaving ut_settings untouched.
  if (table_exists(db, "ut_settings")) {
    if (!add_columns(db, path, {{"ut_settings", "flakiness_consecutive", "INTEGER NOT NULL DEFAULT 3"}}, run)) return;
  } else {
    db.exec(UT_SETTINGS_TABLE_SQL);
  }
  run.out.push_back("Migration applied: ut_settings table ensured in " + path);
}

using Command = std::function<void(Db&, const std::string&, ToolRun&)>;

// The lambdas drop the result of add_columns because the error line and exit code are already in
// the ToolRun.
const std::vector<std::pair<std::string_view, Command>>& commands() {
  static const std::vector<std::pair<std::string_view, Command>> table{
      {"add_test_result_tables", add_test_result_tables},
      {"add_goal_success_criteria", add_goal_success_criteria},
      {"add_bug_intake_id",
       [](Db& db, const std::string& p, ToolRun& r) {
         add_columns(db, p, {{"test_cases", "bug_intake_id", "INTEGER"}}, r);
       }},
      {"add_remediation_column",
       [](Db& db, const std::string& p, ToolRun& r) {
         add_columns(db, p, {{"test_cases", "remediation", "TEXT"}}, r);
       }},
      {"add_stability_columns", add_stability_columns},
      {"add_full_report_column",
       [](Db& db, const std::string& p, ToolRun& r) {
         add_columns(db, p, {{"skill_runs", "full_report", "TEXT"}}, r);
       }},
  };
  return table;
}

}  // namespace

const std::vector<std::string_view>& upgrade_commands() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> n;
    for (const auto& [name, fn] : commands()) n.push_back(name);
    return n;
  }();
  return names;
}

ToolRun run_upgrade(std::string_view command, const std::filesystem::path& db_path) {
  ToolRun run;
  const std::string path = db_path.string();
  // Points into the static command table, which outlives this call; the loop binds by reference,
  // so no copy's address is taken.
  const Command* fn = nullptr;
  for (const auto& [name, f] : commands())
    if (name == command) fn = &f;
  if (!fn) {
    run.err.push_back("unknown command: " + std::string(command));
    run.exit_code = 2;
    return run;
  }
  auto db = open_existing_db(db_path, database_file("execution").busy_timeout_ms);
  if (!db) {
    run.err.push_back("ERROR: execution.db not found at " + path);
    run.exit_code = 1;
    return run;
  }
  db->exec("PRAGMA journal_mode=DELETE");
  db->exec("PRAGMA foreign_keys=ON");
  (*fn)(*db, path, run);
  return run;
}

ToolRun copy_from_legacy(const std::filesystem::path& src, const std::filesystem::path& dest, bool upsert) {
  std::error_code ec;
  // With the error_code overload a failed check counts as false instead of throwing, and the
  // destination is then not created here.
  if (std::filesystem::is_regular_file(src, ec)) get_execution_connection(dest);  // created or brought up to date
  const std::vector<std::string> tables(EXECUTION_TABLES.begin(), EXECUTION_TABLES.end());
  const auto copy = storage::migrate_service("execution", src, dest, tables, false, false, upsert);
  ToolRun run = copy;  // its lines and status
  if (run.exit_code != 0) return run;
  int64_t touched = 0;
  // Tables with 3 inserted and 2 updated rows, and 4 inserted, give 9; the table count in the
  // message includes those with no rows touched.
  for (const auto& t : copy.tables) touched += t.inserted + t.updated;
  run.out.push_back("Done \u2014 " + std::to_string(touched) + " rows touched total across " +
                    std::to_string(tables.size()) + " tables");
  return run;
}

}  // namespace kav::execution
