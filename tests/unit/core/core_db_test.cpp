/*
 * Tests how a core.db is created, upgraded and repaired, and how the registry calls accept or
 * refuse changes to it. make_old_file builds a file in the older layout; get_core_connection and
 * the maintenance functions then have to bring it forward without losing rows. Many results are
 * checked with plain SQL, so the stored state counts and not just the return values.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/db/core_db.hpp"
#include "core/registry.hpp"
#include "core/tools/maintenance.hpp"
#include "storage/cross_db.hpp"
#include "support/support.hpp"

namespace kav::core {
namespace {

// A core.db as older releases left it: no tenant column, phases without the update cascade.
void make_old_file(const fs::path& path) {
  // Opened as a bare Db, since get_core_connection would upgrade the file at once.
  Db db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec("CREATE TABLE projects (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE, path TEXT)");
  db.exec(
      "CREATE TABLE phases (id INTEGER PRIMARY KEY AUTOINCREMENT, project_name TEXT NOT NULL REFERENCES "
      "projects(name) ON DELETE CASCADE, name TEXT NOT NULL, version_string TEXT, status TEXT NOT NULL DEFAULT "
      "'pending', \"order\" INTEGER NOT NULL DEFAULT 0, app_version TEXT, description TEXT, start_date TEXT, end_date "
      "TEXT, goal TEXT, created_at TEXT NOT NULL, completion_report TEXT, retro_notes TEXT, UNIQUE (project_name, "
      "name))");
  db.exec("INSERT INTO projects (name, path) VALUES ('p', '/x')");
  db.exec("INSERT INTO phases (project_name, name, created_at) VALUES ('p', 'A', 't'), ('p', 'B', 't')");
}

TEST(CoreDb, FreshFileHasFullSchema) {
  test::TempDir tmp;
  auto db = get_core_connection(tmp / "core.db");
  EXPECT_EQ(table_names(*db), (std::vector<std::string>{"phase_sequence_counters", "phases", "projects"}));
  EXPECT_FALSE(query_value(*db, "SELECT name FROM sqlite_master WHERE name='ix_projects_tenant'").is_null());
  // SQLite keeps this setting per connection, normally off, so the connection function has to turn
  // it on or the cascades would not run.
  EXPECT_EQ(query_value(*db, "PRAGMA foreign_keys"), 1);
}

TEST(CoreDb, OldFileGainsTenantColumnEvenWhenConnectionsRace) {
  test::TempDir tmp;
  make_old_file(tmp / "core.db");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] {
      // An exception that leaves a thread function ends the whole program, so it is caught and
      // counted here.
      try {
        get_core_connection(tmp / "core.db");
      } catch (...) {
        ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  auto db = get_core_connection(tmp / "core.db");
  EXPECT_TRUE(has_column(*db, "projects", "tenant_id"));
  // The old project row is kept, and a null says that it has no tenant.
  EXPECT_EQ(query_value(*db, "SELECT COUNT(*) FROM projects WHERE tenant_id IS NULL"), 1);
}

TEST(CoreDb, RenameCarriesPhasesAndDeletesCascade) {
  test::TempDir tmp;
  // The cascade functions work across several databases. Pointing the folder at tmp and dropping
  // the two variables is there to keep them away from real files.
  test::EnvGuard env({{"KAV_DB_DIR", tmp.path().string()}, {"PLANNING_DB", std::nullopt}, {"PLATFORM_DB", std::nullopt}});
  const auto paths = storage::DatabasePaths().set("core", tmp / "core.db");
  auto db = get_core_connection(tmp / "core.db");
  ASSERT_TRUE(create_project(*db, Json{{"name", "p"}, {"path", "/x"}}));
  for (const char* n : {"A", "B"}) ASSERT_TRUE(create_phase(*db, Json{{"project_name", "p"}, {"name", n}}));
  // Phase 1 is A, the first one created. Its counter row shows whether deleting a phase also
  // clears what refers to it.
  exec_sql(*db, "INSERT INTO phase_sequence_counters (phase_id, entity_type) VALUES (1, 'epic')");
  ASSERT_TRUE(update_project(*db, "p", Json{{"name", "q"}}));
  // The update names the project alone; the phases have to follow through their project_name.
  EXPECT_EQ(query_value(*db, "SELECT COUNT(*) FROM phases WHERE project_name = 'q'"), 2);
  ASSERT_TRUE(storage::cascade_delete_phase(1, paths).ok());
  EXPECT_EQ(query_value(*db, "SELECT COUNT(*) FROM phase_sequence_counters"), 0);
  // Phase B is still there at this point and has to go with its project.
  ASSERT_TRUE(storage::cascade_delete_project("q", paths).ok());
  EXPECT_EQ(query_value(*db, "SELECT COUNT(*) FROM phases"), 0);
}

TEST(CoreRegistry, RefusalsWriteNothing) {
  test::TempDir tmp;
  auto db = get_core_connection(tmp / "core.db");
  ASSERT_TRUE(create_project(*db, Json{{"name", "p"}}));
  ASSERT_TRUE(create_phase(*db, Json{{"project_name", "p"}, {"name", "A"}, {"status", "active"}}));
  struct Case {
    const char* name;
    Result<Json> result;
    int status;
    std::string error;
  };
  // The calls run while this table is built, before the first check, so the loop just compares
  // stored results.
  const Case cases[] = {
      {"project without name", create_project(*db, Json{{"path", "/x"}}), 400, "name is required"},
      {"duplicate project", create_project(*db, Json{{"name", "p"}}), 409, "project already exists: p"},
      {"port as text", create_project(*db, Json{{"name", "z"}, {"port", "80"}}), 400, "port must be an integer"},
      {"phase of unknown project", create_phase(*db, Json{{"project_name", "nope"}, {"name", "A"}}), 404,
       "project not found: nope"},
      {"duplicate phase", create_phase(*db, Json{{"project_name", "p"}, {"name", "A"}}), 409,
       "phase already exists in project p: A"},
      {"bad status", update_phase(*db, 1, Json{{"status", "done"}}), 400,
       "status must be one of active, inactive, pending, completed"},
      {"empty patch", update_phase(*db, 1, Json::object()), 400, "no fields to update"},
      {"unknown phase", get_phase(*db, 99), 404, "phase not found: 99"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(c.result.error().status, c.status) << c.name;
    EXPECT_EQ(c.result.error().body, Json({{"error", c.error}})) << c.name;
  }
  // The one project and one phase made at the start remain, and the phase is still active although
  // a patch tried to change it.
  EXPECT_EQ(query_value(*db, "SELECT COUNT(*) FROM projects"), 1);
  EXPECT_EQ(query_value(*db, "SELECT COUNT(*) FROM phases"), 1);
  EXPECT_EQ(query_value(*db, "SELECT status FROM phases WHERE id = 1"), "active");
}

TEST(CoreRegistry, OneActivePhaseAndInactiveMeansPending) {
  test::TempDir tmp;
  auto db = get_core_connection(tmp / "core.db");
  ASSERT_TRUE(create_project(*db, Json{{"name", "p"}}));
  for (const char* n : {"A", "B"}) ASSERT_TRUE(create_phase(*db, Json{{"project_name", "p"}, {"name", n}}));
  ASSERT_TRUE(update_phase(*db, 1, Json{{"status", "active"}}));
  // Making phase 2 active pushes phase 1 back to pending, so the project does not end up with two
  // active phases.
  ASSERT_TRUE(update_phase(*db, 2, Json{{"status", "active"}}));
  EXPECT_EQ((*active_phase(*db, "p"))["name"], "B");
  EXPECT_EQ(query_value(*db, "SELECT status FROM phases WHERE id = 1"), "pending");
  // inactive is accepted as input but stored as pending. No active phase is left then, so
  // active_phase answers 404, while first_phase_active still finds a phase to return.
  ASSERT_TRUE(update_phase(*db, 2, Json{{"status", "inactive"}}));
  EXPECT_EQ(active_phase(*db, "p").error().status, 404);
  EXPECT_EQ((*first_phase_active(*db, "p"))["status"], "pending");
}

TEST(CoreMaintenance, TenantColumnRoundTripKeepsPhases) {
  test::TempDir tmp;
  const auto path = tmp / "core.db";
  make_old_file(path);
  add_tenant_column(path);
  auto lines = remove_tenant_column(path);
  EXPECT_EQ(lines.back(), "foreign keys intact");
  // A bare open again, because get_core_connection would add the column back before it could be
  // checked.
  Db db(path.string(), SQLite::OPEN_READONLY);
  EXPECT_FALSE(has_column(db, "projects", "tenant_id"));
  EXPECT_EQ(query_value(db, "SELECT COUNT(*) FROM phases"), 2);  // the rebuild cascaded nothing away
}

TEST(CoreMaintenance, CascadeRebuildIsIdempotentAndReportsOrphans) {
  test::TempDir tmp;
  const auto path = tmp / "core.db";
  make_old_file(path);
  {
    // The bare connection does not enforce foreign keys, which lets in a phase without a project.
    // It gets id 3, after A and B, and the inner block closes the connection before the rebuild.
    Db raw(path.string(), SQLite::OPEN_READWRITE);
    raw.exec("INSERT INTO phases (project_name, name, created_at) VALUES ('gone', 'X', 't')");
  }
  auto first = add_phase_update_cascade(path);
  EXPECT_EQ(first[0], "phases rebuilt with ON UPDATE CASCADE");
  EXPECT_EQ(first[1], "orphan phase 3: project 'gone' does not exist");
  // The second run has to recognise the cascade in the table and leave it alone, so the step can
  // be repeated.
  auto second = add_phase_update_cascade(path);
  EXPECT_EQ(second[0], "phases already cascades project renames; nothing to do");
  auto db = get_core_connection(path);
  ASSERT_TRUE(update_project(*db, "p", Json{{"name", "q"}}));
  EXPECT_EQ(query_value(*db, "SELECT COUNT(*) FROM phases WHERE project_name = 'q'"), 2);
}

TEST(CoreMaintenance, CopyFromLegacyKeepsExistingRows) {
  test::TempDir tmp;
  make_old_file(tmp / "pelorin.db");
  {
    // The destination already has a project p with another path. The block closes this connection
    // before the copy starts.
    auto dest = get_core_connection(tmp / "core.db");
    ASSERT_TRUE(create_project(*dest, Json{{"name", "p"}, {"path", "/mine"}}));
  }
  auto lines = copy_from_legacy(tmp / "pelorin.db", tmp / "core.db");
  // The old file holds three rows, one project and two phases. The project name is already taken,
  // so just the two phases are copied.
  EXPECT_EQ(lines[0].rfind("copied 2 rows", 0), 0u) << lines[0];
  auto db = get_core_connection(tmp / "core.db");
  EXPECT_EQ(query_value(*db, "SELECT path FROM projects WHERE name = 'p'"), "/mine");
}

}  // namespace
}  // namespace kav::core
