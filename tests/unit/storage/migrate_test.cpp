// Row copies between database layouts and the platform and security migration tools.
#include "storage/migrate.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "common/tool_args.hpp"
#include "platform/db/platform_db.hpp"
#include "platform/tools/maintenance.hpp"
#include "security/db/maintenance.hpp"
#include "security/db/security_db.hpp"
#include "support/support.hpp"

namespace kav::storage {
namespace {

// Creates the file if needed and runs the statements in order. A caller that drops the returned
// pointer closes the file at once, which the migration tests use to leave no connection open.
DbPtr make_file(const fs::path& path, const std::vector<std::string>& statements) {
  auto db = std::make_unique<Db>(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  for (const auto& s : statements) db->exec(s);
  return db;
}

// Matches a substring of any line, so tests can check one part of a tool's output without fixing
// the rest.
bool contains(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

TEST(CopyTable, OnlyTheDestinationsColumnsAreNamed) {
  // Inside a quoted SQL identifier a doubled quote stands for one, so "a""b" in the table text is
  // the column a"b in the expected list.
  const struct {
    const char* name;
    const char* src_table;
    const char* dest_table;
    std::vector<std::string> copied;
  } cases[] = {
      {"extra source column",
       "t (id INTEGER PRIMARY KEY, name TEXT, legacy_only TEXT)",
       "t (id INTEGER PRIMARY KEY, name TEXT)",
       {"id", "name"}},
      {"quote inside a shared name",
       "t (id INTEGER PRIMARY KEY, \"a\"\"b\" TEXT, name TEXT)",
       "t (id INTEGER PRIMARY KEY, name TEXT, \"a\"\"b\" TEXT)",
       {"id", "name", "a\"b"}},
      {"hostile source-only name",
       "t (id INTEGER PRIMARY KEY, name TEXT, \"x\"\"); DROP TABLE t; --\" TEXT)",
       "t (id INTEGER PRIMARY KEY, name TEXT)",
       {"id", "name"}},
      {"newer destination",
       "t (id INTEGER PRIMARY KEY, name TEXT)",
       "t (id INTEGER PRIMARY KEY, name TEXT, added TEXT DEFAULT 'd')",
       {"id", "name"}},
  };
  for (const auto& c : cases) {
    test::TempDir tmp;
    auto src = make_file(tmp / "src.db", {std::string("CREATE TABLE ") + c.src_table});
    const auto src_cols = column_names(*src, "t");
    // Builds one quoted name and one placeholder per source column, so three columns give three
    // names and "?, ?, ?". Quoting is needed because some of the names contain quotes and SQL
    // text.
    std::string list, marks;
    for (const auto& col : src_cols) {
      list += (list.empty() ? "" : ", ") + quoted_name(col);
      marks += marks.empty() ? "?" : ", ?";
    }
    Params values;
    // Each value is derived from its column name, for example 'v-name', so a value that lands in
    // the wrong column is noticed.
    for (const auto& col : src_cols) values.push_back(col == "id" ? Json(1) : Json("v-" + col));
    exec_sql(*src, "INSERT INTO t (" + list + ") VALUES (" + marks + ")", values);
    auto dest = make_file(tmp / "dest.db", {std::string("CREATE TABLE ") + c.dest_table});
    const auto copies = copy_tables(*src, *dest, {"t"});
    ASSERT_EQ(copies.size(), 1u);
    // The expected order is the destination's. In the quote case the source has a"b before name,
    // while the destination and the result have name first.
    EXPECT_EQ(copies[0].columns, c.copied) << c.name;
    EXPECT_EQ(copies[0].inserted, 1) << c.name;
    EXPECT_TRUE(copies[0].warnings.empty()) << c.name;
    const Json row = *query_row(*dest, "SELECT * FROM t");
    // Checks that values were matched by name and not by position; a positional copy would swap
    // name and a"b in the quote case.
    for (const auto& col : c.copied) {
      if (col == "id") continue;
      EXPECT_EQ(row[col], "v-" + col) << c.name;
    }
    // A column name holding a DROP statement must be treated as a name, so t is still there and
    // nothing else was created.
    EXPECT_EQ(table_names(*dest), std::vector<std::string>{"t"}) << c.name;
  }
}

TEST(CopyTable, UpsertReportsChangedRowsAsUpdatedAndDryRunWritesNothing) {
  test::TempDir tmp;
  auto src = make_file(tmp / "src.db", {"CREATE TABLE t (id INTEGER PRIMARY KEY, status TEXT)",
                                        "INSERT INTO t VALUES (1, 'open'), (2, 'open')"});
  auto dest = make_file(tmp / "dest.db", {"CREATE TABLE t (id INTEGER PRIMARY KEY, status TEXT)"});
  // The fourth argument turns on upsert and the fifth the dry run. The dry run still reports the
  // two rows it would insert, and a table absent from the source is marked as skipped instead of
  // failing.
  const auto dry = copy_tables(*src, *dest, {"t", "missing"}, false, true);
  EXPECT_EQ(dry[0].inserted, 2);
  EXPECT_TRUE(dry[1].skipped_missing);
  EXPECT_EQ(query_value(*dest, "SELECT COUNT(*) FROM t"), 0);
  EXPECT_EQ(copy_tables(*src, *dest, {"t"})[0].inserted, 2);
  exec_sql(*src, "UPDATE t SET status = 'done' WHERE id = 2");
  // Without upsert, a row whose id is already present is neither inserted nor updated, so the new
  // status of id 2 does not come across.
  const auto plain = copy_tables(*src, *dest, {"t"});
  EXPECT_EQ(plain[0].inserted + plain[0].updated, 0);  // existing rows are kept
  const auto upsert = copy_tables(*src, *dest, {"t"}, true);
  EXPECT_EQ(upsert[0].inserted, 0);
  // Both rows count as updated although only id 2 differs: the figure covers the existing rows
  // that were written over, not the ones whose values changed.
  EXPECT_EQ(upsert[0].updated, 2);
  EXPECT_EQ(query_value(*dest, "SELECT status FROM t WHERE id = 2"), "done");
}

class Tools : public ::testing::Test {
 protected:
  // Must stay first, since the two paths below are built from it.
  test::TempDir tmp;
  fs::path legacy = tmp / "monolithic" / "pelorin.db";
  // The member has the same name as the platform namespace. That works because a name in front of
  // :: is looked up only among namespaces and types, so platform::copy_from_legacy still finds the
  // function.
  fs::path platform = tmp / "platform" / "platform.db";

  void SetUp() override {
    // Makes the directories but no files, so a test can begin with a missing source or target.
    fs::create_directories(legacy.parent_path());
    fs::create_directories(platform.parent_path());
  }
  // The older shared database with platform and security rows.
  void make_legacy() {
    // Several tests depend on details here. Ids 40 and 7 are checked against the counters after
    // the copy, scan run 4 has a NULL started_at that the current layout refuses, and
    // wizard_drafts is left out so that the drop finds it absent.
    make_file(
        legacy,
        {"CREATE TABLE global_settings (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL DEFAULT '{}', "
         "updated_at TEXT NOT NULL, retired TEXT)",
         "INSERT INTO global_settings VALUES ('theme', '{\"dark\": true}', 't', 'x')",
         "CREATE TABLE scheduled_job_definitions (id INTEGER PRIMARY KEY AUTOINCREMENT, skill_name TEXT NOT NULL, "
         "frequency TEXT NOT NULL, active INTEGER NOT NULL DEFAULT 1, created_at TEXT NOT NULL, updated_at TEXT "
         "NOT NULL)",
         "INSERT INTO scheduled_job_definitions (id, skill_name, frequency, created_at, updated_at) VALUES "
         "(40, 'nightly', 'daily', 't', 't')",
         "CREATE TABLE scheduled_job_runs (id INTEGER PRIMARY KEY AUTOINCREMENT, job_name TEXT NOT NULL, "
         "run_date TEXT NOT NULL, status TEXT NOT NULL, notes TEXT)",
         "INSERT INTO scheduled_job_runs VALUES (7, 'nightly', '2024-01-01', 'ok', NULL)",
         "CREATE TABLE scan_runs (id INTEGER PRIMARY KEY, project_name TEXT, started_at TEXT, status TEXT)",
         "INSERT INTO scan_runs VALUES (3, 'shop', 't', 'done'), (4, 'shop', NULL, 'done')"});
  }
  // Opens a new connection for each call, so it sees what a tool has committed and holds no lock
  // on the file afterwards.
  int64_t count(const fs::path& path, const std::string& sql) {
    auto db = open_existing_db(path, 1000);
    return query_value(*db, sql).get<int64_t>();
  }
};

TEST_F(Tools, PlatformCopyTwiceInsertsOnceAndRaisesTheCounters) {
  make_legacy();
  // The target does not exist yet, so this run creates it. Source tables that are absent, such as
  // notes_pages, are reported and do not change the exit code.
  auto first = platform::copy_from_legacy(legacy, platform, false, false, false);
  ASSERT_EQ(first.exit_code, 0) << join(first.err, "\n");
  EXPECT_TRUE(contains(first.out, "Created platform.db at " + platform.string()));
  EXPECT_TRUE(contains(first.out, "  scheduled_job_definitions: 1 source rows, 1 inserted, 0 updated"));
  EXPECT_TRUE(contains(first.out, "  notes_pages: not found in source \u2014 skipped"));
  // The target exists now, so it is backed up before it is updated. Its rows are already there and
  // nothing is inserted.
  auto second = platform::copy_from_legacy(legacy, platform, false, false, false);
  ASSERT_EQ(second.exit_code, 0);
  EXPECT_TRUE(contains(second.out, "platform.db already exists at " + platform.string() + " \u2014 updating"));
  EXPECT_TRUE(contains(second.out, "Backup written to "));
  // The total of 12 includes tables not found in the source, which holds only four tables of its
  // own.
  EXPECT_EQ(second.out.back(), "Done \u2014 0 rows inserted total across 12 tables");
  // The AUTOINCREMENT counters must stand at the highest copied id, 40 for definitions and 7 for
  // runs, or later inserts could reuse ids from the older database.
  EXPECT_EQ(count(platform, "SELECT seq FROM sqlite_sequence WHERE name = 'scheduled_job_definitions'"), 40);
  EXPECT_EQ(count(platform, "SELECT seq FROM sqlite_sequence WHERE name = 'scheduled_job_runs'"), 7);
  auto db = platform::get_platform_connection(platform);
  exec_sql(*db,
           "INSERT INTO scheduled_job_definitions (skill_name, frequency, created_at, updated_at) VALUES "
           "('x', 'daily', 't', 't')");
  // Inserted without an id, so the value comes from the counter: 40 + 1.
  EXPECT_EQ(last_insert_id(*db), 41);
}

TEST_F(Tools, SecurityCopyAndAMissingSource) {
  // The source is checked before anything is written, so a wrong path does not leave an empty
  // security.db behind.
  auto missing = security::copy_from_legacy(legacy, tmp / "security.db", false, false, false);
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, std::vector<std::string>{"ERROR: source DB not found: " + legacy.string()});
  EXPECT_FALSE(fs::exists(tmp / "security.db"));
  make_legacy();
  auto run = security::copy_from_legacy(legacy, tmp / "security.db", false, false, false);
  ASSERT_EQ(run.exit_code, 0) << join(run.err, "\n");
  // The source has runs 3 and 4. Run 4 breaks the NOT NULL rule on started_at, so run 3 alone
  // arrives and the total is 1.
  EXPECT_EQ(count(tmp / "security.db", "SELECT COUNT(*) FROM scan_runs WHERE project_name = 'shop'"), 1);
  EXPECT_EQ(run.out.back(), "Done \u2014 1 rows inserted total across 3 tables");
  // A row the current layout refuses is skipped and said so.
  ASSERT_EQ(run.err.size(), 1u);
  // A prefix test, so details that follow the constraint message are free to change.
  EXPECT_EQ(run.err[0].rfind("    WARNING: row skipped: NOT NULL constraint failed: scan_runs.started_at", 0), 0u)
      << run.err[0];
}

TEST_F(Tools, DropIsGatedOnTheCopyAndAFreshBackup) {
  make_legacy();
  // Counts by a new query on each call. The checks compare with `before`, because SQLite's own
  // sqlite_sequence table is counted too and a fixed number would be misleading.
  auto tables_left = [&] { return count(legacy, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"); };
  const int64_t before = tables_left();
  using platform::DropOptions;
  // With neither confirm nor dry_run set, the tool refuses before it looks at either database.
  auto refused = platform::drop_from_legacy(legacy, platform, {});
  EXPECT_EQ(refused.err, std::vector<std::string>{"ERROR: pass --confirm to drop tables, or --dry-run to preview."});
  auto no_platform = platform::drop_from_legacy(legacy, platform, {.confirm = true});
  EXPECT_EQ(no_platform.exit_code, 1);
  EXPECT_EQ(no_platform.err, (std::vector<std::string>{"Gate check FAILED \u2014 aborting:",
                                                       "  - platform.db not found at: " + platform.string()}));
  platform::get_platform_connection(platform);  // tables present, rows not copied yet
  // The gate compares row counts per table: one definition in the source against none in
  // platform.db stops the drop, and the source keeps its tables.
  auto short_rows = platform::drop_from_legacy(legacy, platform, {.confirm = true});
  EXPECT_EQ(short_rows.exit_code, 1);
  EXPECT_TRUE(contains(short_rows.err, "scheduled_job_definitions: 1 rows in the monolith, only 0 in platform.db"));
  EXPECT_EQ(tables_left(), before);

  // Brings the missing rows over, which is what lets the gate pass from here on.
  ASSERT_EQ(platform::copy_from_legacy(legacy, platform, false, false, false).exit_code, 0);
  auto preview = platform::drop_from_legacy(legacy, platform, {.dry_run = true});
  EXPECT_TRUE(contains(preview.out, "DRY RUN \u2014 no changes made."));
  EXPECT_EQ(tables_left(), before);
  auto dropped = platform::drop_from_legacy(legacy, platform, {.confirm = true});
  ASSERT_EQ(dropped.exit_code, 0) << join(dropped.err, "\n");
  // Runs are dropped before definitions and settings last, the reverse of the order in which the
  // restore below makes them again.
  EXPECT_TRUE(
      contains(dropped.out, "Dropped:  ['scheduled_job_runs', 'scheduled_job_definitions', 'global_settings']"));
  EXPECT_TRUE(contains(dropped.out, "Skipped:  ['wizard_drafts'] (already absent)"));
  // Three of the four candidate tables existed, so the count falls by three; wizard_drafts is
  // reported as absent and is not an error.
  EXPECT_EQ(tables_left(), before - 3);
  EXPECT_FALSE(fs::is_empty(legacy.parent_path() / "backups"));

  // Restoring makes all four tables, including wizard_drafts, which this source did not have
  // before.
  auto restored = platform::drop_from_legacy(legacy, platform, {.restore = true});
  EXPECT_TRUE(
      contains(restored.out,
               "Restored: ['global_settings', 'wizard_drafts', 'scheduled_job_definitions', 'scheduled_job_runs']"));
  auto db = open_existing_db(legacy, 1000);
  // The restored table follows the older layout, which has no on_missed column, as in make_legacy.
  EXPECT_FALSE(has_column(*db, "scheduled_job_definitions", "on_missed"));
}

TEST_F(Tools, ApiKeyLayoutGoesForwardAndBack) {
  EXPECT_EQ(platform::migrate_user_api_keys_schema(platform, false).err,
            std::vector<std::string>{"Database not found: " + platform.string()});
  // The older layout: the secret is in encrypted_key and there is no created_at. The returned
  // connection is dropped, so the file is closed before the migration opens it.
  make_file(platform, {"CREATE TABLE users (id INTEGER PRIMARY KEY)", "INSERT INTO users VALUES (1)",
                       "CREATE TABLE user_api_keys (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT NULL, "
                       "provider TEXT NOT NULL, encrypted_key TEXT NOT NULL, updated_at TEXT NOT NULL, "
                       "UNIQUE (user_id, provider))",
                       "INSERT INTO user_api_keys VALUES (1, 1, 'github', 'sealed', '2024-01-01')"});
  auto forward = platform::migrate_user_api_keys_schema(platform, false);
  ASSERT_EQ(forward.exit_code, 0) << join(forward.err, "\n");
  {
    auto db = open_existing_db(platform, 1000);
    // The value moves to encrypted_value unchanged. With no creation time in the older layout,
    // created_at takes the row's updated_at.
    EXPECT_EQ(*query_row(*db, "SELECT encrypted_value, created_at, updated_at FROM user_api_keys"),
              Json({{"encrypted_value", "sealed"}, {"created_at", "2024-01-01"}, {"updated_at", "2024-01-01"}}));
  }
  // A second forward run recognizes the current layout and leaves the table alone.
  EXPECT_TRUE(contains(platform::migrate_user_api_keys_schema(platform, false).out, "already current"));
  // The second argument selects the way back to the older layout.
  ASSERT_EQ(platform::migrate_user_api_keys_schema(platform, true).exit_code, 0);
  auto db = open_existing_db(platform, 1000);
  EXPECT_EQ(column_names(*db, "user_api_keys"),
            (std::vector<std::string>{"id", "user_id", "provider", "encrypted_key", "updated_at"}));
  EXPECT_EQ(query_value(*db, "SELECT encrypted_key FROM user_api_keys"), "sealed");
  // The way back also leaves an index on user_id, although the table made above had none.
  EXPECT_FALSE(query_value(*db, "SELECT name FROM sqlite_master WHERE name = 'ix_user_api_keys_user_id'").is_null());
}

TEST_F(Tools, TenantMembershipsAreBackfilledAndRolledBack) {
  platform::get_platform_connection(platform);
  {
    auto db = open_existing_db(platform, 1000);
    // Puts the database into the state before memberships existed, while the rest of the schema
    // stays current.
    db->exec("DROP TABLE user_tenants");
    exec_sql(*db, "INSERT INTO tenants (id, name, slug, created_at) VALUES (1, 'T', 't', 'x')");
    // The insertion order fixes the ids used below: 1 is super_admin, 2 is member and 3 is admin.
    for (const char* role : {"super_admin", "member", "admin"})
      exec_sql(*db,
               "INSERT INTO users (email, hashed_password, role, tenant_id, created_at) VALUES (?, 'h', ?, 1, 'x')",
               {std::string(role) + "@x", role});
    exec_sql(*db, "INSERT INTO access_codes (code, assigned_role, tenant_id) VALUES ('c', 'member', 1)");
  }
  // The backfill does not create its own table, so migrate_user_tenants_table has to run first.
  EXPECT_EQ(platform::migrate_user_tenant_data(platform).exit_code, 1);  // no membership table yet
  ASSERT_EQ(platform::migrate_user_tenants_table(platform).exit_code, 0);
  {
    auto db = open_existing_db(platform, 1000);
    // User 3 gets a membership beforehand, so that the backfill meets a duplicate.
    exec_sql(*db, "INSERT INTO user_tenants (user_id, tenant_id, role) VALUES (3, 1, 'admin')");
  }
  auto backfill = platform::migrate_user_tenant_data(platform);
  ASSERT_EQ(backfill.exit_code, 0) << join(backfill.err, "\n");
  // Three users have a tenant: 1 and 2 are inserted, and 3 is already a member, so 3 = 2 + 1 + 0.
  EXPECT_EQ(backfill.out.back(), "candidates: 3, inserted: 2, skipped_duplicate: 1, skipped_invalid_role: 0");
  // A super_admin becomes a plain admin in the membership table, where the role applies to one
  // tenant.
  EXPECT_EQ(count(platform, "SELECT COUNT(*) FROM user_tenants WHERE user_id = 1 AND role = 'admin'"), 1);
  // Repeating the backfill finds all three memberships in place and inserts nothing.
  EXPECT_EQ(platform::migrate_user_tenant_data(platform).out.back(),
            "candidates: 3, inserted: 0, skipped_duplicate: 3, skipped_invalid_role: 0");

  ASSERT_EQ(platform::rollback_platform_tenant_changes(platform).exit_code, 0);
  auto db = open_existing_db(platform, 1000);
  EXPECT_FALSE(has_column(*db, "access_codes", "tenant_id"));
  // Removing the column must keep the rows: the access code is still there after the rollback.
  EXPECT_EQ(query_value(*db, "SELECT code FROM access_codes"), "c");
  EXPECT_TRUE(query_value(*db, "SELECT name FROM sqlite_master WHERE name = 'user_tenants'").is_null());
  // Closes this connection before the next migration alters the same file.
  db.reset();
  // The rollback can be undone, since this migration adds tenant_id back.
  ASSERT_EQ(platform::migrate_access_codes_tenant(platform).exit_code, 0);
  db = open_existing_db(platform, 1000);
  EXPECT_TRUE(has_column(*db, "access_codes", "tenant_id"));
}

TEST(ToolArgs, ValuesFlagsAndRefusals) {
  // The first element stands for the program name and the second for the command. A value may
  // follow its option or be joined with '=', but a flag takes no value, so --dry-run=1 is refused
  // as unknown.
  const struct {
    std::vector<std::string> argv;
    std::string error;  // "" when parsed
  } cases[] = {
      {{"t", "copy", "--src", "a", "--dest=b", "--dry-run"}, ""},    {{"t"}, "missing command"},
      {{"t", "copy", "--nope"}, "unknown option: --nope"},           {{"t", "copy", "--src"}, "--src needs a value"},
      {{"t", "copy", "--dry-run=1"}, "unknown option: --dry-run=1"},
  };
  for (const auto& c : cases) {
    std::vector<char*> argv;
    // The parser takes char* as main would receive it, hence the cast. The pointers refer to the
    // strings in the case table, which outlive the parsed result.
    for (const auto& a : c.argv) argv.push_back(const_cast<char*>(a.c_str()));
    auto r =
        parse_tool_args(static_cast<int>(argv.size()), argv.data(), {{"--src", "S"}, {"--dest", "D"}}, {"--dry-run"});
    EXPECT_EQ(r ? "" : r.error(), c.error) << c.argv.size();
    // The accepted case is the one with a result to read, and it covers both ways of giving a
    // value.
    if (r) {
      EXPECT_EQ(r->value("--src"), "a");
      EXPECT_EQ(r->value("--dest"), "b");
      EXPECT_TRUE(r->flag("--dry-run"));
    }
  }
}

}  // namespace
}  // namespace kav::storage
