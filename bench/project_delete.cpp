// Deleting a project whose rows are spread over every service database.
//
//   build/bench/bench_project_delete [rows=100000] [runs=3]
//
// Builds each service's real schema in a temporary folder, gives the project
// `rows` rows spread evenly over every project-scoped table (and as many rows
// of another project, which must stay), then times cascade_delete_project:
// the whole call, and per database how long its backup copy and its write
// transaction held the file (the time that service's writers wait).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "core/db/core_db.hpp"
#include "execution/db/execution_db.hpp"
#include "infrastructure/db/infrastructure_db.hpp"
#include "planning/db/planning_db.hpp"
#include "platform/db/platform_db.hpp"
#include "runtime/project_tables.hpp"
#include "security/db/security_db.hpp"
#include "skills/db/skills_db.hpp"
#include "storage/cross_db.hpp"

namespace {

using namespace kav;

// Values for the few columns whose CHECK rules refuse an arbitrary text.
const std::map<std::string, std::string> CHECKED{{"test_runs.status", "pass"},
                                                 {"milestone_review_sessions.review_type", "code"},
                                                 {"epic_promotion_steps.action_type", "deploy"},
                                                 {"project_api_keys.provider", "github"}};

// Returns the rows inserted (a table unique per project takes one).
int64_t fill(Db& db, const std::string& table, const std::string& project, int64_t rows, int64_t& serial) {
  // A row supplies project_name plus each column that is NOT NULL, has no default and is outside
  // the primary key. Nullable columns, defaults and other key columns are left to SQLite.
  std::vector<std::pair<std::string, std::string>> cols;  // name, type
  for (const auto& c :
       query_rows(db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)", {table}))
    if (c["name"] == "project_name" || (c["pk"] == 0 && c["notnull"] == 1 && c["dflt_value"].is_null()))
      cols.emplace_back(c["name"].get<std::string>(), c["type"].get<std::string>());
  // Names and question marks come from the same vector in the same order, so the nth bind below
  // lands in the nth listed column.
  std::string list, marks;
  for (const auto& [n, t] : cols) {
    list += (list.empty() ? "" : ", ") + quoted_name(n);
    marks += marks.empty() ? "?" : ", ?";
  }
  int64_t inserted = 0;
  // OR IGNORE skips a row that breaks a UNIQUE, NOT NULL or CHECK rule instead of throwing. A
  // column with a CHECK on its values therefore needs an entry in CHECKED, or its rows would
  // silently be left out.
  SQLite::Statement ins(db, "INSERT OR IGNORE INTO " + quoted_name(table) + " (" + list + ") VALUES (" + marks + ")");
  for (int64_t r = 0; r < rows; ++r) {
    ins.reset();
    int i = 1;
    for (const auto& [n, t] : cols) {
      // The counter belongs to the caller and moves on for each column, so generated values differ
      // between rows, tables and both projects. A UNIQUE rule on such a column then drops no row.
      ++serial;
      if (n == "project_name")
        ins.bind(i, project);
      else if (auto v = CHECKED.find(table + "." + n); v != CHECKED.end())
        ins.bind(i, v->second);
      else if (t.find("INT") != std::string::npos)
        ins.bind(i, serial);
      else
        ins.bind(i, "v" + std::to_string(serial));
      ++i;
    }
    // exec returns the number of rows changed, which is 0 for an ignored insert, so the sum holds
    // what is really in the table.
    inserted += ins.exec();
  }
  return inserted;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 100000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  // The process id keeps two benchmarks running at the same time out of each other's folder.
  const fs::path root = fs::temp_directory_path() / ("bench_project_delete_" + std::to_string(::getpid()));
  // Set before any database path is asked for below. The two variables are dropped so that values
  // inherited from the shell do not reach this process's calls.
  setenv("KAV_DB_DIR", root.c_str(), 1);
  unsetenv("PLANNING_DB");
  unsetenv("PLATFORM_DB");
  // This count divides the rows below, so it must leave out the same service as the filling loop
  // does.
  size_t tables = 0;
  for (const auto& e : PROJECT_SCOPED_TABLES)
    if (e.service != "design") tables += e.tables.size();
  std::printf("rows of the project: %lld over %zu tables (and as many of another project)\n",
              static_cast<long long>(rows), tables);
  for (int run = 1; run <= runs; ++run) {
    // The delete uses up the rows it is timed on, so each run starts again from an empty folder
    // and fresh schemas.
    fs::remove_all(root);
    core::get_core_connection(default_db_path("core"));
    planning::init_planning_db(default_db_path("planning"));
    execution::init_execution_db(default_db_path("execution"));
    security::get_security_connection(default_db_path("security"));
    platform::get_platform_connection(default_db_path("platform"));
    skills::get_skills_connection(default_db_path("skills"));
    infrastructure::get_infrastructure_connection(default_db_path("infrastructure"));
    int64_t serial = 0, of_big = 0;
    for (const auto& e : PROJECT_SCOPED_TABLES) {
      // No database is created for this service above, so there is no file to open.
      if (e.service == "design") continue;
      auto db = open_existing_db(default_db_path(e.service), 10000);
      db->exec("PRAGMA foreign_keys=OFF");
      // One transaction covers all inserts into this database, which spares a commit for each row.
      WriteTx tx(*db);
      for (auto t : e.tables)
        for (const char* p : {"big", "other"}) {
          // Integer division drops the remainder: 100000 rows over 30 tables would give 3333 each,
          // 99990 in all. With fewer rows than tables the share is 0.
          const int64_t n = fill(*db, std::string(t), p, rows / static_cast<int64_t>(tables), serial);
          // Counts what went in for the project to be deleted; the figure printed after the run
          // comes from here. The std::string makes this a comparison of text, not of pointers.
          if (p == std::string("big")) of_big += n;
        }
      tx.commit();
    }
    {
      // The block ends this connection's scope before the clock starts.
      auto core = open_existing_db(default_db_path("core"), 10000);
      exec_sql(*core, "INSERT INTO projects (name) VALUES ('big'), ('other')");
    }
    const auto start = std::chrono::steady_clock::now();
    const auto report = storage::cascade_delete_project("big");
    const double total = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // The comparisons below are strict and start from 0, so a tie keeps the earlier database and
    // the name stays empty when no time is above 0.
    double longest_write = 0, longest_backup = 0;
    std::string write_at, backup_at;
    for (const auto& d : report.databases) {
      // The comma joins both assignments into one statement, so the if governs the name as well as
      // the time.
      if (d.write_ms > longest_write) longest_write = d.write_ms, write_at = d.service;
      if (d.backup_ms > longest_backup) longest_backup = d.backup_ms, backup_at = d.service;
    }
    std::printf(
        "run %d: %lld rows deleted, %s, total %.0f ms; longest write transaction %.0f ms (%s); longest backup copy "
        "%.0f ms (%s)\n",
        run, static_cast<long long>(of_big), report.ok() ? "ok" : "FAILED", total, longest_write, write_at.c_str(),
        longest_backup, backup_at.c_str());
    // The breakdown shows the last run alone, not an average over the runs.
    if (run == runs)
      for (const auto& d : report.databases)
        std::printf("  %-15s backup %6.1f ms  write %6.1f ms\n", d.service.c_str(), d.backup_ms, d.write_ms);
  }
  fs::remove_all(root);
  return 0;
}
