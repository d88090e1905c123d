/*
 * Checks SQLite file backups from copy to restore: consistent copies while others write, dated
 * files with a JSON sidecar, pruning by calendar day, restoring behind a safety copy, and the
 * check that lets a migration start. run_backup files a copy in a day folder, run_restore reads it
 * back and adds its safety copy to the same tree, and list_backups finds both through their
 * sidecars. Folder and file names come from the clock in local time, so the fixture fixes the zone
 * first and tests freeze the clock after that. Row counts that differ between source and
 * destination show which content ended up where.
 */
#include "storage/backup.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "support/support.hpp"
#include "unit/storage/sqlite_files.hpp"

namespace kav::storage {
namespace {

using test::count_rows;
using test::make_db;
using test::mode_of;

// Runs a test in a fixed time zone with a fixed clock; restores both after.
class StorageClock : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so this must stay declared above `env`: swapped, tzset
  // would read the test's TZ and leave it active.
  struct ZoneReset {
    ~ZoneReset() { tzset(); }  // runs after `env` has put TZ back
  } zone_reset;
  test::TempDir tmp;
  test::EnvGuard env;

  void SetUp() override { set_zone("UTC"); }
  // gtest runs this even when an ASSERT has ended the test early, so a frozen clock does not reach
  // the next test.
  void TearDown() override { set_clock_for_tests(nullptr); }

  void set_zone(const char* tz) {
    env.set("TZ", tz);
    tzset();
  }
  // Freezes the clock at a local time "YYYY-MM-DD HH:MM:SS".
  SysTime freeze(const std::string& local) {
    // Reads the text in the zone in force now, so set_zone has to come first. The text must be a
    // valid timestamp, because the result is dereferenced at once.
    const SysTime t = *parse_timestamp(local, /*assume_utc=*/false);
    set_clock_for_tests([t] { return t; });
    return t;
  }
};

// ---- safe_sqlite_copy ----

TEST_F(StorageClock, CopyRefusesMissingOrBadSourceWithoutCreatingFiles) {
  const auto missing = tmp / "missing.db";
  auto r = safe_sqlite_copy(missing, tmp / "out/copy.db");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "source database not found: " + missing.string());
  EXPECT_FALSE(fs::exists(missing));

  test::write_text(tmp / "notes.db", "just some text, long enough to look like a header of something....");
  r = safe_sqlite_copy(tmp / "notes.db", tmp / "out/copy.db");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "file is not a database");
  EXPECT_FALSE(fs::exists(tmp / "out/copy.db")) << "a failed copy leaves no empty file";
}

TEST_F(StorageClock, CopyReplacesDestinationAndIsOwnerOnly) {
  make_db(tmp / "src.db", "stories", 3);
  make_db(tmp / "old.db", "other", 7);
  ASSERT_TRUE(safe_sqlite_copy(tmp / "src.db", tmp / "old.db"));
  EXPECT_EQ(count_rows(tmp / "old.db", "stories"), 3);
  SQLite::Database db((tmp / "old.db").string());
  EXPECT_FALSE(db.tableExists("other"));

  ASSERT_TRUE(safe_sqlite_copy(tmp / "src.db", tmp / "new/dir/copy.db"));
  EXPECT_EQ(mode_of(tmp / "new/dir"), 0700u);
  EXPECT_EQ(mode_of(tmp / "new/dir/copy.db"), 0600u);
}

TEST_F(StorageClock, CopyDuringOpenWriteTransactionHoldsLastCommittedState) {
  make_db(tmp / "src.db", "stories", 5);
  SQLite::Database writer((tmp / "src.db").string(), SQLite::OPEN_READWRITE);
  // BEGIN IMMEDIATE takes the write lock at once but still lets others read, so the copy can go
  // ahead while the sixth row is uncommitted.
  writer.exec("BEGIN IMMEDIATE");
  writer.exec("INSERT INTO stories(n) VALUES(6)");
  ASSERT_TRUE(safe_sqlite_copy(tmp / "src.db", tmp / "copy.db"));
  writer.exec("COMMIT");
  EXPECT_EQ(count_rows(tmp / "copy.db", "stories"), 5);
  EXPECT_EQ(count_rows(tmp / "src.db", "stories"), 6);
}

TEST_F(StorageClock, CopyGivesUpOnALockHeldPastTheTimeout) {
  make_db(tmp / "src.db", "stories", 1);
  SQLite::Database writer((tmp / "src.db").string(), SQLite::OPEN_READWRITE);
  // Outside WAL mode an exclusive transaction keeps readers out as well, so the copy can only wait
  // and then report SQLite's lock error. The short timeout keeps the test quick.
  writer.exec("BEGIN EXCLUSIVE");
  auto r = safe_sqlite_copy(tmp / "src.db", tmp / "copy.db", 0.3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "database is locked");
  writer.exec("ROLLBACK");
}

// Another process commits transactions as fast as it can while backups are
// taken. Each transaction writes one row to `a`, then enough filler to spill
// its pages into the file before commit, then one row to `b`: a copy that is
// not a transactional snapshot shows a row in `a` without its partner in `b`,
// or a damaged file. Every copy must be intact and a prefix of what was written.
TEST_F(StorageClock, BackupsWhileAnotherProcessWritesAreConsistentPrefixes) {
  const auto src = tmp / "live.db";
  const auto stop = tmp / "stop";
  {
    // The block closes this connection before the fork below; SQLite connections must not be
    // carried into a child process.
    SQLite::Database db(src.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE a(n INTEGER); CREATE TABLE b(n INTEGER); CREATE TABLE filler(x BLOB)");
  }
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 0;
    // Nothing may escape the child: an exception would reach the test framework, which would carry
    // on as a second test run. Failures become exit code 1, and _exit skips destructors, so the
    // child does not delete the temporary folder the parent still uses.
    try {
      // Waits up to 10 seconds for a lock, so a backup in progress delays the writer instead of
      // failing it.
      SQLite::Database db(src.string(), SQLite::OPEN_READWRITE, 10000);
      // With ten pages of cache, the roughly 40,000 bytes of filler and the rows around them
      // cannot all wait in memory until the commit. Turning sync off raises the commit rate.
      db.exec("PRAGMA synchronous=OFF; PRAGMA cache_size=10");
      for (int i = 1; i < 1000000 && !fs::exists(stop); ++i) {
        db.exec("BEGIN IMMEDIATE");
        db.exec("INSERT INTO a(n) VALUES(" + std::to_string(i) + ")");
        db.exec(
            "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 40) "
            "INSERT INTO filler(x) SELECT randomblob(1000) FROM k");
        db.exec("DELETE FROM filler");
        db.exec("INSERT INTO b(n) VALUES(" + std::to_string(i) + ")");
        db.exec("COMMIT");
      }
    } catch (...) {
      code = 1;
    }
    ::_exit(code);
  }
  // The writer may hold a lock when this reads; such a failure counts as no rows yet, so the
  // polling loop tries again.
  auto rows_written = [&] {
    try {
      return count_rows(src, "a");
    } catch (...) {
      return int64_t{0};
    }
  };
  for (int i = 0; i < 500 && rows_written() < 50; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  std::vector<int64_t> sizes;
  for (int i = 0; i < 10; ++i) {
    // Moves the clock on by a second per round, since backup names are only precise to the second
    // and ten copies need ten names.
    set_clock_for_tests([i] { return SysTime(std::chrono::seconds(1700000000 + i)); });
    auto rec = run_backup(tmp / "backups", "live", src);
    ASSERT_TRUE(rec) << rec.error();
    SQLite::Database copy(rec->file.string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(copy.execAndGet("PRAGMA integrity_check").getString(), "ok");
    // The writer numbers its rows 1, 2, 3 and so on, so a count equal to the highest number means
    // no gap: 60 rows with a maximum of 60 are exactly rows 1 to 60. Both tables must meet this
    // with the same count.
    const int64_t a = copy.execAndGet("SELECT count(*) FROM a").getInt64();
    EXPECT_EQ(copy.execAndGet("SELECT count(*) FROM b").getInt64(), a) << "half a transaction was copied";
    EXPECT_EQ(copy.execAndGet("SELECT coalesce(max(n), 0) FROM a").getInt64(), a) << "not a prefix";
    EXPECT_EQ(copy.execAndGet("SELECT coalesce(max(n), 0) FROM b").getInt64(), a) << "not a prefix";
    sizes.push_back(a);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  test::write_text(stop, "");
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer failed";
  EXPECT_GE(sizes.front(), 50);
  // The final file must hold more rows than the first copy, which proves that the writer was still
  // committing after that copy was taken.
  EXPECT_LT(sizes.front(), count_rows(src, "a")) << "the writer should still have been writing";
}

// ---- run_backup ----

TEST_F(StorageClock, BackupWritesCopyAndSidecarOwnerOnly) {
  make_db(tmp / "db/planning/planning.db", "stories", 2);
  freeze("2024-03-10 14:05:09");
  auto rec = run_backup(tmp / "db/planning/backups", "my plan/v2", tmp / "db/planning/planning.db");
  ASSERT_TRUE(rec) << rec.error();
  const auto day = tmp / "db/planning/backups/2024-03-10";
  // The file name uses the cleaned database name, while the sidecar keeps `my plan/v2` as given,
  // so the original can be recovered from it.
  EXPECT_EQ(rec->file, day / "2024-03-10_14-05-09_my_plan_v2.db");
  EXPECT_EQ(rec->meta_file, day / "2024-03-10_14-05-09_my_plan_v2.meta.json");
  EXPECT_EQ(count_rows(rec->file, "stories"), 2);
  // Compares the text and not parsed Json, so layout counts too. The Z in `created_at` matches the
  // frozen local time only because the fixture runs in UTC.
  EXPECT_EQ(test::read_text(rec->meta_file),
            dump_pretty(Json{{"format", "file-copy-v1"},
                             {"database", "my plan/v2"},
                             {"created_at", "2024-03-10T14:05:09Z"},
                             {"source_path", (tmp / "db/planning/planning.db").string()},
                             {"size_bytes", fs::file_size(rec->file)}}));
  EXPECT_EQ(rec->to_json()["format"], "file-copy-v1");
  for (const auto& p : {tmp / "db/planning/backups", day}) EXPECT_EQ(mode_of(p), 0700u) << p;
  for (const auto& p : {rec->file, rec->meta_file}) EXPECT_EQ(mode_of(p), 0600u) << p;

  // run_backup refuses an empty name itself; safe_db_name alone would turn it into `db`.
  auto empty = run_backup(tmp / "b", "", tmp / "db/planning/planning.db");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "db_name is required");
}

TEST(SafeDbName, ReplacesEverythingButPortableCharacters) {
  const std::pair<const char*, const char*> cases[] = {
      {"planning", "planning"}, {"a.b-c_d", "a.b-c_d"}, {"x y/z", "x_y_z"}, {"plán", "pl_n"}, {"", "db"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(safe_db_name(in), want) << in;
}

// ---- prune_backups ----

TEST_F(StorageClock, PruneRemovesDaysSevenOrMoreCalendarDaysOld) {
  struct Case {
    const char* zone;
    const char* now;
    std::vector<std::string> gone, kept;
  };
  // The limit is exact: on 10 March, 3 March is seven days back and goes, 4 March is six and
  // stays. A folder dated tomorrow stays as well.
  const Case cases[] = {
      {"UTC", "2024-03-10 10:00:00", {"2024-03-02", "2024-03-03"}, {"2024-03-04", "2024-03-10", "2024-03-11"}},
      // At the very start of the day, day D-7 goes as well.
      {"UTC", "2024-03-10 00:00:00", {"2024-03-03"}, {"2024-03-04"}},
      // Half an hour into the first day after a clock change, 7 x 24 hours
      // back is still day D-8: the calendar decides, not the hours.
      {"Europe/Berlin", "2024-04-01 00:30:00", {"2024-03-25"}, {"2024-03-26"}},
  };
  for (const auto& c : cases) {
    set_zone(c.zone);
    // Both UTC cases share this folder, so days kept by the first are still there in the second.
    // The count stays right because only the day listed as gone has to be removed again.
    const auto dir = tmp / c.zone / "backups";
    for (const auto& d : c.gone) test::write_text(dir / d / "x.db", "x");
    for (const auto& d : c.kept) test::write_text(dir / d / "x.db", "x");
    // None of these three is a day folder: a word, a plain file, and a date that does not exist.
    // Deleting by name pattern alone would remove the last two.
    test::write_text(dir / "latest/x.db", "x");
    test::write_text(dir / "2001-01-01", "a stray file named like a day");
    test::write_text(dir / "2001-02-30/x.db", "not a date");
    freeze(c.now);
    EXPECT_EQ(prune_backups(dir), static_cast<int>(c.gone.size())) << c.zone << " " << c.now;
    for (const auto& d : c.gone) EXPECT_FALSE(fs::exists(dir / d)) << c.now << " kept " << d;
    for (const auto& d : c.kept) EXPECT_TRUE(fs::exists(dir / d)) << c.now << " removed " << d;
    for (const auto& d : {"latest", "2001-01-01", "2001-02-30"}) EXPECT_TRUE(fs::exists(dir / d)) << d;
  }
  EXPECT_EQ(prune_backups(tmp / "no-such-folder"), 0);
}

TEST_F(StorageClock, PruneNeverFollowsASymlinkedDayFolder) {
  test::write_text(tmp / "elsewhere/keep.db", "x");
  fs::create_directories(tmp / "backups");
  // The name is a valid day well past the limit, so being a link is the only thing that keeps this
  // entry.
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "backups/2000-01-01");
  freeze("2024-03-10 10:00:00");
  EXPECT_EQ(prune_backups(tmp / "backups"), 0);
  EXPECT_TRUE(fs::exists(tmp / "elsewhere/keep.db"));
}

// ---- run_restore ----

TEST_F(StorageClock, RestoreTakesASafetyCopyFirst) {
  const auto live = tmp / "db/planning/planning.db";
  const auto backups = tmp / "db/planning/backups";
  make_db(live, "stories", 4);
  make_db(tmp / "artifact.db", "stories", 1);
  freeze("2024-03-10 14:05:09");
  // A connection a service holds open across the restore still reads a valid file.
  SQLite::Database service(live.string(), SQLite::OPEN_READWRITE);
  auto r = run_restore(tmp / "artifact.db", live, "planning", backups);
  ASSERT_TRUE(r) << r.error();
  // `service` was opened before the restore and yet reads the restored row, so the content is
  // written into the existing file. Renaming a new file over it would leave this connection on the
  // old one with 4 rows.
  EXPECT_EQ(service.execAndGet("SELECT count(*) FROM stories").getInt64(), 1);
  ASSERT_TRUE(r->pre_snapshot);
  EXPECT_EQ(count_rows(*r->pre_snapshot, "stories"), 4);
  EXPECT_EQ(r->to_json(), (Json{{"restored_database", "planning"},
                                {"restored_to", live.string()},
                                {"pre_snapshot", r->pre_snapshot->string()}}));
  // It is a backup like any other: listed, with its sidecar, and aging out.
  const Json listed = list_backups({{"planning", live}});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["file"], r->pre_snapshot->string());
  EXPECT_EQ(listed[0]["database"], "planning");
}

TEST_F(StorageClock, RestoreOfABackupFromTheSameSecondKeepsIt) {
  const auto live = tmp / "db/planning/planning.db";
  const auto backups = tmp / "db/planning/backups";
  make_db(live, "stories", 2);
  freeze("2024-03-10 14:05:09");
  auto backup = run_backup(backups, "planning", live);
  ASSERT_TRUE(backup);
  make_db(live, "stories", 3);  // now 5 rows

  // The clock has not moved since the backup, so a safety copy under the same name would replace
  // the 2 rows about to be restored with the 5 live ones.
  auto first = run_restore(backup->file, live, "planning", backups);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(count_rows(backup->file, "stories"), 2) << "the backup being restored was overwritten";
  EXPECT_EQ(count_rows(live, "stories"), 2);
  EXPECT_EQ(count_rows(*first->pre_snapshot, "stories"), 5);

  // A second restore in the same second must not overwrite the first safety copy either.
  auto second = run_restore(backup->file, live, "planning", backups);
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(*second->pre_snapshot, *first->pre_snapshot);
  EXPECT_EQ(count_rows(*first->pre_snapshot, "stories"), 5);
  EXPECT_EQ(list_backups({{"planning", live}}).size(), 3u);
}

TEST_F(StorageClock, RestoreRefusalsLeaveTheLiveFileAlone) {
  const auto live = tmp / "live.db";
  make_db(live, "stories", 2);
  make_db(tmp / "artifact.db", "stories", 9);
  // Kept as raw bytes and compared once at the end, after all three refusals, so a change by one
  // of them would show.
  const std::string before = test::read_text(live);

  auto missing = run_restore(tmp / "gone.db", live, "planning", tmp / "backups");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "backup artifact not found: " + (tmp / "gone.db").string());

  // No safety copy possible (the backup folder is a file): nothing is replaced.
  test::write_text(tmp / "blocked", "");
  auto blocked = run_restore(tmp / "artifact.db", live, "planning", tmp / "blocked");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("safety copy of " + live.string() + " failed, nothing restored: "))
      << blocked.error();

  auto itself = run_restore(live, live, "planning", tmp / "backups");
  ASSERT_FALSE(itself);
  EXPECT_EQ(test::read_text(live), before);
}

TEST_F(StorageClock, RestoreWithoutLiveFileTakesNoSnapshot) {
  make_db(tmp / "artifact.db", "stories", 3);
  auto r = run_restore(tmp / "artifact.db", tmp / "db/core/core.db", "core", tmp / "db/core/backups");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->pre_snapshot);
  EXPECT_EQ(r->to_json()["pre_snapshot"], nullptr);
  EXPECT_EQ(count_rows(tmp / "db/core/core.db", "stories"), 3);
}

// ---- assert_recent_backup ----

TEST_F(StorageClock, MigrationGateNeedsABackupTakenForThisRun) {
  const auto dir = tmp / "backups";
  const SysTime since = *parse_timestamp("2024-03-10 14:05:09.250000", false);
  // The modification time is set after the write, which would otherwise reset it to now. It is
  // given relative to `since`, because the check goes by this time.
  auto at = [&](const std::string& name, std::chrono::milliseconds offset) {
    const auto p = dir / "2024-03-10" / name;
    test::write_text(p, "x");
    fs::last_write_time(p, fs::file_time_type::clock::from_sys(since + offset));
    return p;
  };

  auto none = assert_recent_backup(dir, since, "planning");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no backup directory found at '" + dir.string() +
                              "' -- refusing to run the migration without a pre-migration backup");

  // Neither file will do: the first is the right database but a second too old, the second is
  // fresh but belongs to `core`.
  at("2024-03-10_14-05-08_planning.db", std::chrono::milliseconds(-1000));
  at("2024-03-10_14-05-30_core.db", std::chrono::milliseconds(20000));
  auto stale = assert_recent_backup(dir, since, "planning");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "no backup file newer than 2024-03-10T14:05:09.250000 found under '" + dir.string() +
                               "' -- refusing to run the migration without a fresh pre-migration backup");

  // File times come from a coarser clock than `since`: a copy stamped a hair before still counts.
  const auto just_written = at("2024-03-10_14-05-09_planning.db", std::chrono::milliseconds(-1));
  // A copy 1 ms early passes while one 1000 ms early failed above, so the allowed gap lies between
  // the two.
  EXPECT_EQ(assert_recent_backup(dir, since, "planning").value_or(""), just_written);

  // Written before the file with the 800 ms offset, so the answer must come from modification
  // times and not from creation order. A safety copy from a restore counts for its database too.
  const auto newest = at("2024-03-10_14-05-11_planning_pre-restore.db", std::chrono::milliseconds(1800));
  at("2024-03-10_14-05-10_planning.db", std::chrono::milliseconds(800));
  EXPECT_EQ(assert_recent_backup(dir, since, "planning").value_or(""), newest);
  // Without a name any database's backup counts.
  EXPECT_EQ(assert_recent_backup(dir, since).value_or(""), dir / "2024-03-10/2024-03-10_14-05-30_core.db");
}

// ---- discovery and listing ----

TEST(Discovery, OneLevelDeepInNameOrder) {
  test::TempDir tmp;
  // Only files exactly one folder down count: `loose.db` lies too high and the old copy under
  // `backups` too deep. The extension matches in either case, and `notes.txt` is passed over.
  for (const char* f : {"planning/planning.db", "core/core.db", "core/Extra.DB", "core/notes.txt",
                        "core/backups/2024-01-01/old.db", "loose.db"})
    test::write_text(tmp / "db" / f, "");
  std::vector<std::string> found;
  for (const auto& d : discover_databases(tmp / "db")) found.push_back(d.name + "=" + d.path.string());
  const std::string root = (tmp / "db").string();
  // Names sort by byte value, which puts the capital in `Extra` before `core`.
  EXPECT_EQ(found, (std::vector<std::string>{"Extra=" + root + "/core/Extra.DB", "core=" + root + "/core/core.db",
                                             "planning=" + root + "/planning/planning.db"}));
  EXPECT_TRUE(discover_databases(tmp / "nothing").empty());
}

TEST(ListBackups, NewestFirstSkippingWhatCannotBeRestored) {
  test::TempDir tmp;
  const auto b = tmp / "core/backups";
  auto sidecar = [](const std::string& db, const std::string& format = "file-copy-v1") {
    return dump_pretty(Json{{"format", format}, {"database", db}});
  };
  test::write_text(b / "2024-03-09/2024-03-09_10-00-00_core.db", std::string(8192, 'x'));
  test::write_text(b / "2024-03-09/2024-03-09_10-00-00_core.meta.json", sidecar("core"));
  test::write_text(b / "2024-03-10/2024-03-10_09-00-00_core.db", std::string(1536, 'x'));
  test::write_text(b / "2024-03-10/2024-03-10_09-00-00_core.meta.json", sidecar("core"));
  test::write_text(b / "2024-03-10/2024-03-10_11-00-00_extra.db", std::string(100, 'x'));
  test::write_text(b / "2024-03-10/2024-03-10_11-00-00_extra.meta.json", sidecar("extra"));
  // Not listed: another format, broken JSON, a copy without sidecar, a sidecar without copy.
  test::write_text(b / "2024-03-10/2024-03-10_12-00-00_core.db", "x");
  test::write_text(b / "2024-03-10/2024-03-10_12-00-00_core.meta.json", sidecar("core", "raw-v0"));
  test::write_text(b / "2024-03-10/2024-03-10_13-00-00_core.db", "x");
  test::write_text(b / "2024-03-10/2024-03-10_13-00-00_core.meta.json", "{not json");
  test::write_text(b / "2024-03-10/2024-03-10_14-00-00_core.db", "x");
  test::write_text(b / "2024-03-10/2024-03-10_15-00-00_core.meta.json", sidecar("core"));

  // Two databases in one folder share its backups folder: listed once.
  const Json listed = list_backups({{"core", tmp / "core/core.db"}, {"extra", tmp / "core/extra.db"}});
  // Sizes are in units of 1024 bytes, rounded to one decimal: 8192 gives 8.0, 1536 gives 1.5, and
  // 100 gives 0.098, shown as 0.1.
  auto entry = [&](const std::string& day, const std::string& snap, const std::string& db, double kb) {
    return Json{{"file", (b / day / (snap + ".db")).string()},
                {"database", db},
                {"date", day},
                {"snapshot", snap},
                {"format", "file-copy-v1"},
                {"size_kb", kb}};
  };
  // Ordered by time across databases, so `extra` from 11:00 precedes `core` from 09:00 on the same
  // day.
  EXPECT_EQ(listed, (Json{entry("2024-03-10", "2024-03-10_11-00-00_extra", "extra", 0.1),
                          entry("2024-03-10", "2024-03-10_09-00-00_core", "core", 1.5),
                          entry("2024-03-09", "2024-03-09_10-00-00_core", "core", 8.0)}));
}

}  // namespace
}  // namespace kav::storage
