/*
 * Exercises how SQLite files are opened: creation, schema upgrades by policy, waiting on locks,
 * failure messages and pooled connections. Most tests go through demo_schema, whose upgrade step
 * adds a column that its create step lacks, so the column's presence proves the upgrade ran. Which
 * files were already upgraded is remembered per process, so the policy test clears that record
 * before it starts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/db.hpp"
#include "support/support.hpp"

namespace kav {
namespace {

// Atomic because the racing test runs the upgrade on several threads at once.
std::atomic<int> g_upgrades{0};

DbSchema demo_schema(UpgradeWhen when) {
  // Static because the schema holds a pointer to it, which must outlive this call.
  static const DatabaseFile file{"demo", "demo.db", "", 2000, true};
  return DbSchema{
      .file = &file,
      .create = [](Db& db) { db.exec("CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, name TEXT)"); },
      .upgrade =
          [](Db& db) {
            ++g_upgrades;
            // Adds the column only when absent, so the step can be repeated on each connection.
            add_column_if_missing(db, "t", "extra", "TEXT");
          },
      .upgrade_when = when,
  };
}

TEST(OpenDb, CreatesWithConventionsAndUpgradesPerPolicy) {
  test::TempDir tmp;
  // The sub folder does not exist yet, so opening has to create it as well.
  const auto path = tmp / "sub/demo.db";
  reset_upgrade_flags_for_tests();
  {
    auto db = open_db(demo_schema(UpgradeWhen::once_per_process), path);
    EXPECT_EQ(query_value(*db, "PRAGMA journal_mode"), "delete");
    // SQLite leaves foreign keys off unless each connection turns them on.
    EXPECT_EQ(query_value(*db, "PRAGMA foreign_keys"), 1);
    EXPECT_TRUE(has_column(*db, "t", "extra"));
  }
  // Zeroed after the first opening, so the loops count only their own upgrades: none under
  // once_per_process, then one for each of the three openings.
  g_upgrades = 0;
  for (int i = 0; i < 3; ++i) open_db(demo_schema(UpgradeWhen::once_per_process), path);
  EXPECT_EQ(g_upgrades, 0);  // already done when the file was created in this process
  for (int i = 0; i < 3; ++i) open_db(demo_schema(UpgradeWhen::every_connection), path);
  EXPECT_EQ(g_upgrades, 3);
}

TEST(OpenDb, OldFileGainsColumnEvenWhenConnectionsRace) {
  test::TempDir tmp;
  const auto path = tmp / "demo.db";
  {
    Db raw(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // Stands for a file from before the extra column existed.
    raw.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)");
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Another thread can add the column between one thread's check and its ALTER; the one that comes
  // second must not fail on the duplicate.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      try {
        open_db(demo_schema(UpgradeWhen::every_connection), path);
      } catch (...) {
        ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // This opening does not upgrade, so the column must come from the threads.
  auto db = open_db(demo_schema(UpgradeWhen::never), path);
  EXPECT_TRUE(has_column(*db, "t", "extra"));
}

TEST(OpenDb, ExistingOnlyOpenNeverCreates) {
  test::TempDir tmp;
  EXPECT_EQ(open_existing_db(tmp / "platform.db", 1000), nullptr);
  EXPECT_FALSE(fs::exists(tmp / "platform.db"));
}

TEST(OpenDb, LockedFileIsWaitedForUntilTheTimeOut) {
  test::TempDir tmp;
  const auto path = tmp / "locked.db";
  Db holder(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  holder.exec("CREATE TABLE t (v INTEGER)");
  // An exclusive transaction shuts out other connections' writes until it ends.
  holder.exec("BEGIN EXCLUSIVE");
  using clock = std::chrono::steady_clock;
  auto waiter = open_existing_db(path, 300);
  auto t0 = clock::now();
  EXPECT_THROW(waiter->exec("INSERT INTO t VALUES (1)"), SQLite::Exception);
  // The lower bound shows the full wait was used; the upper one is loose so that a slow machine
  // does not fail it.
  EXPECT_GE(clock::now() - t0, std::chrono::milliseconds(300));
  EXPECT_LT(clock::now() - t0, std::chrono::seconds(5));

  // A lock let go during the wait is taken.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    holder.exec("COMMIT");
  });
  auto patient = open_existing_db(path, 10000);
  t0 = clock::now();
  patient->exec("INSERT INTO t VALUES (2)");
  release.join();
  // Far below the ten-second limit, so the insert went ahead on the release and not at the
  // time-out. The count of 1 confirms that the first insert left nothing behind.
  EXPECT_LT(clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(query_value(*patient, "SELECT COUNT(*) FROM t"), 1);
}

TEST(OpenDb, CreationFailureNamesTheDatabase) {
  test::TempDir tmp;
  test::write_text(tmp / "file", "x");
  try {
    open_db(demo_schema(UpgradeWhen::never), tmp / "file/demo.db");  // parent is a file
    FAIL();
  } catch (const DatabaseInitError& e) {
    // Only the start is compared, since the rest depends on the underlying error.
    EXPECT_NE(std::string(e.what()).find("Failed to initialize the demo database: "), std::string::npos);
  }
}

TEST(Sql, BoundValuesAndRows) {
  test::TempDir tmp;
  auto db = open_db(demo_schema(UpgradeWhen::never), tmp / "d.db");
  exec_sql(*db, "INSERT INTO t (name) VALUES (?)", {"it's; DROP TABLE t"});
  exec_sql(*db, "INSERT INTO t (name) VALUES (?)", {nullptr});
  auto rows = query_rows(*db, "SELECT id, name FROM t ORDER BY id");
  EXPECT_EQ(dump_line(rows), R"([{"id": 1, "name": "it's; DROP TABLE t"}, {"id": 2, "name": null}])");
  // The percent sign, the underscore and the backslash each gain a backslash, so LIKE can match
  // them literally.
  EXPECT_EQ(like_escape("50%_a\\"), "50\\%\\_a\\\\");
  EXPECT_EQ(table_names(*db), std::vector<std::string>{"t"});
}

}  // namespace
}  // namespace kav

namespace kav {
namespace {

TEST(PooledDb, NeverServesAReplacedOrDeletedFile) {
  test::TempDir tmp;
  const auto path = tmp / "p.db";
  // The connection closes when the lambda returns, so the file is complete before it is opened or
  // renamed.
  auto make = [](const fs::path& p, const char* value) {
    Db db(p.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE t (v TEXT)");
    exec_sql(db, "INSERT INTO t VALUES (?)", {value});
  };
  make(path, "old");
  {
    auto c = PooledDb::acquire(path, 1000);
    ASSERT_TRUE(c);
    EXPECT_EQ(query_value(*c, "SELECT v FROM t"), "old");
  }  // back into the pool
  make(tmp / "new.db", "new");
  // Renaming changes what the path points to, while a pooled connection still has the old file
  // open. Reusing it would read "old", so acquire has to notice the change.
  fs::rename(tmp / "new.db", path);  // a restore swaps the file in
  {
    auto c = PooledDb::acquire(path, 1000);
    EXPECT_EQ(query_value(*c, "SELECT v FROM t"), "new");
  }
  fs::remove(path);
  // A deleted file gives an empty handle; neither the stale connection nor a newly created file
  // may take its place.
  EXPECT_FALSE(PooledDb::acquire(path, 1000));
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace kav
