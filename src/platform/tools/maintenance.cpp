/*
 * Carries out one-shot changes to SQLite files: copying the platform tables out of the older
 * database, dropping or restoring them there, and moving platform.db between layouts. Each
 * operation collects its messages and exit code in a ToolRun and returns it, so nothing is printed
 * here. The order is the same throughout: check that the file exists, take a backup, open it, then
 * change it inside one WriteTx that is committed at the end. Layout changes share
 * open_for_layout_change, which also switches foreign keys off, and rebuild, which replaces a
 * table by a copy with other columns.
 */
#include "platform/tools/maintenance.hpp"

#include <set>

#include "common/clock.hpp"
#include "common/text.hpp"
#include "platform/db/platform_db.hpp"

namespace kav::platform {
namespace {

constexpr int TIMEOUT_MS = 10000;

bool table_exists(Db& db, std::string_view table) {
  // Selects the constant 1, so a null can mean nothing but that no row was found.
  return !query_value(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {table}).is_null();
}

int64_t row_count(Db& db, std::string_view table) {
  // table names come from the fixed lists of this file
  return query_value(db, "SELECT COUNT(*) FROM " + quoted_name(table)).get<int64_t>();
}

// The fresh backup every change to an existing file starts with.
bool guarded(const fs::path& path, std::string_view name, ToolRun& run) {
  // Has three outcomes: an error, success without a backup file, and success with its path. After
  // false the error is already in `run`, and the caller has to return without touching the file.
  auto backup = storage::backup_before_change(path, name);
  if (!backup) {
    run.fail("ERROR: " + backup.error());
    return false;
  }
  if (*backup) run.out.push_back("Backup written to " + (*backup)->string());
  return true;
}

// An existing platform.db, backed up, opened as it lies (no upgrade) with
// foreign keys off for a rebuild; nullptr after a refusal.
DbPtr open_for_layout_change(const fs::path& path, ToolRun& run) {
  std::error_code ec;
  // With the error_code overload a path that cannot be examined reads as not a file and does not
  // throw.
  if (!fs::is_regular_file(path, ec)) {
    run.fail("Database not found: " + path.string());
    return nullptr;
  }
  // Taken before the file is opened here, so the backup shows it as it was before this run.
  if (!guarded(path, "platform", run)) return nullptr;
  auto db = open_existing_db(path, TIMEOUT_MS);
  if (!db) {
    run.fail("ERROR: cannot open " + path.string());
    return nullptr;
  }
  // With foreign keys on, SQLite's DROP TABLE first deletes the table's rows, which could cascade
  // into tables that reference it or fail. The setting belongs to this connection and is not
  // stored in the file.
  db->exec("PRAGMA foreign_keys=OFF");  // outside any transaction, where it takes effect
  return db;
}

// A missing file is created whole; true when that happened.
bool created_whole(const fs::path& path, ToolRun& run) {
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) return false;
  // A new file gets the current schema at once, which is why callers return after true: there is
  // nothing left to migrate.
  get_platform_connection(path);
  run.out.push_back("Created platform.db at " + path.string() + " with the current schema");
  return true;
}

// The table of `create_sql` (a CREATE TABLE IF NOT EXISTS <table> ...) built
// as <table>_rebuild, filled from the listed columns, swapped in.
void rebuild(Db& db, const std::string& table, std::string_view create_sql, const std::string& into,
             const std::string& select) {
  // The text to replace must occur exactly, with one space before the bracket. Otherwise no
  // _rebuild table is created and the INSERT below fails. Callers hold a WriteTx around all four
  // statements.
  db.exec(replace_all(std::string(create_sql), "CREATE TABLE IF NOT EXISTS " + table + " (",
                      "CREATE TABLE " + table + "_rebuild ("));
  // `into` and `select` are matched by position, not by name, which is how a column is renamed or
  // filled from another one.
  db.exec("INSERT INTO " + table + "_rebuild (" + into + ") SELECT " + select + " FROM " + table);
  // The old table has to go before the rename, since its name is still taken. Its indexes go with
  // it, so callers create them again.
  db.exec("DROP TABLE " + table);
  db.exec("ALTER TABLE " + table + "_rebuild RENAME TO " + table);
}

// The job tables' structures as the older database had them.
constexpr std::pair<std::string_view, std::string_view> LEGACY_STRUCTURES[] = {
    {"global_settings",
     "CREATE TABLE global_settings (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL DEFAULT '{}', "
     "updated_at TEXT NOT NULL)"},
    {"wizard_drafts",
     "CREATE TABLE wizard_drafts (session_token TEXT PRIMARY KEY, state_json TEXT NOT NULL, updated_at TEXT NOT NULL)"},
    {"scheduled_job_definitions",
     "CREATE TABLE scheduled_job_definitions (id INTEGER PRIMARY KEY AUTOINCREMENT, skill_name TEXT NOT NULL, "
     "frequency TEXT NOT NULL, cron_expression TEXT, scheduled_time TEXT, run_days TEXT, context_payload TEXT, "
     "active INTEGER NOT NULL DEFAULT 1, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, service_id INTEGER, "
     "phase_id INTEGER)"},
    {"scheduled_job_runs",
     "CREATE TABLE scheduled_job_runs (id INTEGER PRIMARY KEY AUTOINCREMENT, job_name TEXT NOT NULL, run_date TEXT "
     "NOT NULL, status TEXT NOT NULL, notes TEXT, UNIQUE (job_name, run_date))"},
};

// Dropped children first.
constexpr std::string_view DROPPED_TABLES[] = {"scheduled_job_runs", "scheduled_job_definitions", "wizard_drafts",
                                               "global_settings"};

}  // namespace

ToolRun copy_from_legacy(const fs::path& src, const fs::path& dest, bool dry_run, bool upsert, bool verbose) {
  ToolRun run;
  std::error_code ec;
  if (!fs::is_regular_file(src, ec)) {
    run.fail("ERROR: source DB not found: " + src.string());
    return run;
  }
  run.out.push_back("Migrating platform service tables");
  run.out.push_back("  source: " + src.string());
  run.out.push_back("  dest:   " + dest.string());
  // Remembered before get_platform_connection creates the file; afterwards an old file and a new
  // one would look alike. It decides both the backup and the message.
  const bool existed = fs::is_regular_file(dest, ec);
  // A dry run changes nothing and a new file has nothing to lose, so neither takes a backup.
  if (existed && !dry_run && !guarded(dest, "platform", run)) return run;
  if (!dry_run) {
    get_platform_connection(dest);  // creates the file or brings it up to date
    run.out.push_back(existed ? "platform.db already exists at " + dest.string() + " \u2014 updating"
                              : "Created platform.db at " + dest.string());
  }
  const std::vector<std::string> tables(PLATFORM_TABLES.begin(), PLATFORM_TABLES.end());
  ToolRun copy = storage::migrate_service("platform", src, dest, tables, dry_run, verbose, upsert);
  run.out.insert(run.out.end(), copy.out.begin(), copy.out.end());
  run.err.insert(run.err.end(), copy.err.begin(), copy.err.end());
  // The copy's messages are already in `run`. Stopping here skips the id counters and the closing
  // line.
  if (copy.exit_code != 0) {
    run.exit_code = copy.exit_code;
    return run;
  }
  int64_t total = 0;
  for (const auto& t : copy.tables) total += t.inserted;
  if (!dry_run) {
    // Later inserts must not reuse a copied id.
    auto db = open_existing_db(dest, TIMEOUT_MS);
    WriteTx tx(*db);
    // These are the two tables with AUTOINCREMENT ids in LEGACY_STRUCTURES; the other two use text
    // keys.
    for (const char* t : {"scheduled_job_definitions", "scheduled_job_runs"}) {
      const Json top = query_value(*db, std::string("SELECT MAX(id) FROM ") + t);
      // MAX(id) is null for an empty table, which needs no counter.
      if (top.is_null()) continue;
      // sqlite_sequence has no unique key to upsert on, so an update that hits no row is followed
      // by an insert. MAX keeps the counter from going back: with the highest id 12, a counter of
      // 5 becomes 12 and the next id is 13, while a counter of 20 stays.
      if (exec_sql(*db, "UPDATE sqlite_sequence SET seq = MAX(seq, ?) WHERE name = ?", {top, t}) == 0)
        exec_sql(*db, "INSERT INTO sqlite_sequence (name, seq) VALUES (?, ?)", {t, top});
    }
    tx.commit();
  }
  run.out.push_back("Done \u2014 " + std::to_string(total) + " rows inserted total across " +
                    std::to_string(tables.size()) + " tables");
  return run;
}

// The modes have a fixed precedence: restore is handled first and returns, and a dry run wins over
// confirm. Dropping goes through the gate, then the backup, then one transaction.
ToolRun drop_from_legacy(const fs::path& src, const fs::path& platform_db, const DropOptions& options) {
  ToolRun run;
  std::error_code ec;
  const bool src_present = fs::is_regular_file(src, ec);
  if (options.restore) {
    if (!src_present) {
      run.fail("ERROR: monolith DB not found: " + src.string());
      return run;
    }
    if (!guarded(src, "pelorin", run)) return run;
    auto db = open_existing_db(src, TIMEOUT_MS);
    std::vector<std::string> restored, skipped;
    WriteTx tx(*db);
    for (const auto& [table, sql] : LEGACY_STRUCTURES) {
      // A table that is still there keeps its definition and its rows; the missing ones are
      // created empty.
      if (table_exists(*db, table)) {
        skipped.emplace_back(table);
        continue;
      }
      db->exec(std::string(sql));
      restored.emplace_back(table);
    }
    tx.commit();
    run.out.push_back("Restored: " + storage::list_text(restored));
    run.out.push_back("Skipped:  " + storage::list_text(skipped) + " (already present)");
    return run;
  }
  // Neither flag given is refused before a database is opened, so dropping takes an explicit
  // --confirm.
  if (!options.dry_run && !options.confirm) {
    run.fail("ERROR: pass --confirm to drop tables, or --dry-run to preview.");
    return run;
  }
  if (!src_present) {
    run.fail("ERROR: monolith DB not found: " + src.string());
    return run;
  }
  auto legacy = open_existing_db(src, TIMEOUT_MS);
  std::vector<std::string> present, absent;
  // Keeps the order of DROPPED_TABLES, and the drop below runs through `present` in that same
  // order.
  for (auto t : DROPPED_TABLES) (table_exists(*legacy, t) ? present : absent).emplace_back(t);

  // The gate: platform.db holds the tables and at least every row that goes.
  std::vector<std::string> reasons;
  DbPtr platform;
  if (!fs::is_regular_file(platform_db, ec))
    reasons.push_back("platform.db not found at: " + platform_db.string());
  else if (!(platform = open_readonly_db(platform_db, TIMEOUT_MS)))
    reasons.push_back("could not query platform.db: cannot open " + platform_db.string());
  if (platform) {
    try {
      // These two have to exist in platform.db even when the older database no longer has them.
      for (const char* t : {"global_settings", "scheduled_job_definitions"})
        if (!table_exists(*platform, t)) reasons.push_back(std::string("platform.db missing expected table: ") + t);
      for (const auto& t : present) {
        if (!table_exists(*platform, t)) continue;
        const int64_t had = row_count(*legacy, t), have = row_count(*platform, t);
        // Compares numbers of rows, not their contents: with 12 rows in the older database, 11
        // here refuse the drop, while 12 or 15 let it pass.
        if (have < had)
          reasons.push_back(t + ": " + std::to_string(had) + " rows in the monolith, only " + std::to_string(have) +
                            " in platform.db");
      }
    } catch (const std::exception& e) {
      // An exception during the counting becomes one more reason, so an unreadable platform.db
      // also blocks the drop.
      reasons.push_back(std::string("could not query platform.db: ") + e.what());
    }
  }
  // The backup waits until the gate has passed, and its failure is added to the reasons so that
  // the check below stops the run before a table is dropped.
  if (reasons.empty() && !options.dry_run) {
    auto backup = storage::backup_before_change(src, "pelorin");
    if (!backup)
      reasons.push_back(backup.error());
    else
      run.out.push_back("Backup written to " + (*backup)->string());
  }
  if (!reasons.empty()) {
    run.err.push_back("Gate check FAILED \u2014 aborting:");
    // The reasons are gathered first and listed together, so an operator sees more than the first
    // one.
    for (const auto& r : reasons) run.err.push_back("  - " + r);
    run.exit_code = 1;
    return run;
  }
  run.out.push_back("Gate check passed.");
  // Placed after the gate, so a preview fails with exit code 1 wherever the real drop would be
  // refused by it.
  if (options.dry_run) {
    run.out.push_back("DRY RUN \u2014 no changes made.");
    run.out.push_back("Would drop: " + storage::list_text(present));
    run.out.push_back("Would skip: " + storage::list_text(absent) + " (already absent)");
    return run;
  }
  // One transaction covers the drops, so a failure part way does not leave some tables gone and
  // others not.
  WriteTx tx(*legacy);
  for (const auto& t : present) legacy->exec("DROP TABLE " + quoted_name(t));
  tx.commit();
  run.out.push_back("Dropped:  " + storage::list_text(present));
  run.out.push_back("Skipped:  " + storage::list_text(absent) + " (already absent)");
  run.out.push_back("To recreate the empty structures: kav-platform-maint drop-legacy --restore --src " + src.string());
  run.out.push_back("To copy the data back: kav-platform-maint copy-legacy --src " + platform_db.string() + " --dest " +
                    src.string());
  return run;
}

ToolRun migrate_user_api_keys_schema(const fs::path& db_path, bool rollback) {
  ToolRun run;
  auto db = open_for_layout_change(db_path, run);
  if (!db) return run;
  if (!table_exists(*db, "user_api_keys")) {
    run.out.push_back("user_api_keys not present; nothing to do");
    return run;
  }
  // The three columns tell the layouts apart: the older one has encrypted_key and no created_at,
  // the current one has encrypted_value and created_at.
  const bool has_value = has_column(*db, "user_api_keys", "encrypted_value");
  const bool has_key = has_column(*db, "user_api_keys", "encrypted_key");
  const bool has_created = has_column(*db, "user_api_keys", "created_at");
  WriteTx tx(*db);
  if (rollback) {
    if (has_key && !has_value) {
      run.out.push_back("user_api_keys already has the older layout; nothing to do");
      return run;
    }
    // encrypted_value moves into encrypted_key as it stands, with no decryption. The older layout
    // has no created_at, so those times are lost.
    rebuild(*db, "user_api_keys",
            "CREATE TABLE IF NOT EXISTS user_api_keys (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT NULL "
            "REFERENCES users(id) ON DELETE CASCADE, provider TEXT NOT NULL, encrypted_key TEXT NOT NULL, "
            "updated_at TEXT NOT NULL, UNIQUE (user_id, provider))",
            "id, user_id, provider, encrypted_key, updated_at", "id, user_id, provider, encrypted_value, updated_at");
    run.out.push_back("user_api_keys rebuilt with the older layout (encrypted_key, updated_at)");
  } else {
    if (has_value && has_created) {
      run.out.push_back("user_api_keys already current; nothing to do");
      return run;
    }
    // The source columns depend on what the table has. From the older layout encrypted_key fills
    // encrypted_value, and updated_at fills both created_at and updated_at; a table lacking just
    // created_at keeps its encrypted_value and borrows updated_at once.
    rebuild(*db, "user_api_keys", platform_table_sql("user_api_keys"),
            "id, user_id, provider, encrypted_value, created_at, updated_at",
            std::string("id, user_id, provider, ") + (has_value ? "encrypted_value" : "encrypted_key") + ", " +
                (has_created ? "created_at" : "updated_at") + ", updated_at");
    run.out.push_back("user_api_keys rebuilt with the current layout (encrypted_value, created_at)");
  }
  // Needed after either rebuild, because the index went with the dropped table.
  db->exec("CREATE INDEX IF NOT EXISTS ix_user_api_keys_user_id ON user_api_keys(user_id)");
  tx.commit();
  return run;
}

ToolRun migrate_access_codes_tenant(const fs::path& db_path) {
  ToolRun run;
  // Has to come before open_for_layout_change, which refuses a missing file.
  if (created_whole(db_path, run)) return run;
  auto db = open_for_layout_change(db_path, run);
  if (!db) return run;
  if (!table_exists(*db, "access_codes")) {
    run.out.push_back("access_codes not present; nothing to do");
    return run;
  }
  // Read before the column is added, so that the message can tell whether this run added it.
  const bool had = has_column(*db, "access_codes", "tenant_id");
  WriteTx tx(*db);
  // Codes that already exist get null in the new column, which makes them global codes.
  add_column_if_missing(*db, "access_codes", "tenant_id", "INTEGER REFERENCES tenants(id) ON DELETE SET NULL");
  // Runs even when the column was there already, so a file that lacks just the index is completed
  // too.
  db->exec("CREATE INDEX IF NOT EXISTS ix_access_codes_tenant ON access_codes(tenant_id)");
  tx.commit();
  run.out.push_back(had ? "access_codes.tenant_id already present"
                        : "Added access_codes.tenant_id (null: a global code)");
  run.out.push_back("ix_access_codes_tenant present");
  return run;
}

ToolRun migrate_user_tenants_table(const fs::path& db_path) {
  ToolRun run;
  if (created_whole(db_path, run)) return run;
  auto db = open_for_layout_change(db_path, run);
  if (!db) return run;
  if (table_exists(*db, "user_tenants")) {
    run.out.push_back("user_tenants already present; nothing to do");
    return run;
  }
  WriteTx tx(*db);
  // Uses the service's own definition of the table, so it matches the one in a newly created file.
  // The memberships are filled in separately by migrate_user_tenant_data.
  db->exec(std::string(platform_table_sql("user_tenants")));
  tx.commit();
  run.out.push_back("Created user_tenants");
  return run;
}

// Turns the single tenant_id of a user into a row of user_tenants. A missing file is refused here
// and not created, since a new one would hold no users to convert. Each candidate ends in exactly
// one of the inserted, duplicate and invalid counters.
ToolRun migrate_user_tenant_data(const fs::path& db_path) {
  ToolRun run;
  auto db = open_for_layout_change(db_path, run);
  if (!db) return run;
  if (!table_exists(*db, "user_tenants") || !has_column(*db, "users", "tenant_id")) {
    run.fail("ERROR: user_tenants or users.tenant_id missing; run migrate_user_tenants_table first");
    return run;
  }
  static const std::set<std::string> ROLES{"viewer", "member", "admin"};
  int64_t candidates = 0, inserted = 0, duplicate = 0, invalid = 0;
  WriteTx tx(*db);
  // One stamp for the whole run, so its rows share the same granted_at.
  const std::string stamp = utc_seconds_space(now());
  for (const auto& u :
       query_rows(*db, "SELECT id, tenant_id, role FROM users WHERE tenant_id IS NOT NULL ORDER BY id")) {
    ++candidates;
    const std::string user = std::to_string(u["id"].get<int64_t>());
    std::string role = u["role"].is_string() ? u["role"].get<std::string>() : "";
    // Memberships have no super_admin role, so such a user becomes admin of the tenant. The role
    // in users is not changed.
    if (role == "super_admin") role = "admin";
    // A role that is not text was turned into "" above and ends here as well. Such a user is
    // reported and skipped, and the run goes on.
    if (!ROLES.contains(role)) {
      ++invalid;
      run.out.push_back("  skip user " + user + ": unrecognised role '" + role + "'");
      continue;
    }
    // Makes the run repeatable: a second one counts the earlier rows as duplicates. An existing
    // membership keeps the role it has.
    if (!query_value(*db, "SELECT 1 FROM user_tenants WHERE user_id = ? AND tenant_id = ?", {u["id"], u["tenant_id"]})
             .is_null()) {
      ++duplicate;
      run.out.push_back("  skip user " + user + ": already a member of tenant " + dump_compact(u["tenant_id"]));
      continue;
    }
    exec_sql(*db,
             "INSERT INTO user_tenants (user_id, tenant_id, role, granted_by, granted_at) VALUES (?, ?, ?, NULL, ?)",
             {u["id"], u["tenant_id"], role, stamp});
    ++inserted;
  }
  tx.commit();
  run.out.push_back("Verification: " + std::to_string(row_count(*db, "users")) + " users, " +
                    std::to_string(row_count(*db, "user_tenants")) + " user_tenants rows");
  run.out.push_back("candidates: " + std::to_string(candidates) + ", inserted: " + std::to_string(inserted) +
                    ", skipped_duplicate: " + std::to_string(duplicate) +
                    ", skipped_invalid_role: " + std::to_string(invalid));
  return run;
}

ToolRun rollback_platform_tenant_changes(const fs::path& db_path) {
  ToolRun run;
  auto db = open_for_layout_change(db_path, run);
  if (!db) return run;
  WriteTx tx(*db);
  // Both "had" flags are read before the matching change; afterwards the messages could not tell
  // what was there.
  const bool had_table = table_exists(*db, "user_tenants");
  db->exec("DROP TABLE IF EXISTS user_tenants");
  db->exec("DROP INDEX IF EXISTS ix_access_codes_tenant");
  // The table is checked first, so the column is looked up just in a table that exists.
  const bool had_column = table_exists(*db, "access_codes") && has_column(*db, "access_codes", "tenant_id");
  if (had_column) {
    std::string sql(platform_table_sql("access_codes"));
    // The current definition minus its last column. The text has to match platform_table_sql to
    // the letter, line break and indentation included; if it does not, the rebuilt table still has
    // tenant_id.
    sql = replace_all(sql, ",\n        tenant_id INTEGER REFERENCES tenants(id) ON DELETE SET NULL)", ")");
    std::vector<std::string> cols;
    // Taken from the table as it lies in the file and used for both lists, so every other column
    // is copied to its own name.
    for (const auto& c : column_names(*db, "access_codes"))
      if (c != "tenant_id") cols.push_back(quoted_name(c));
    rebuild(*db, "access_codes", sql, join(cols, ", "), join(cols, ", "));
    // The rebuild dropped these two indexes with the old table. ix_access_codes_tenant is not
    // created again, since its column is gone.
    db->exec("CREATE INDEX IF NOT EXISTS ix_access_codes_code ON access_codes(code)");
    db->exec("CREATE INDEX IF NOT EXISTS ix_access_codes_used_by ON access_codes(used_by)");
  }
  tx.commit();
  run.out.push_back(had_table ? "Dropped user_tenants (every membership is gone)" : "user_tenants was not present");
  run.out.push_back(had_column ? "Rebuilt access_codes without tenant_id (code tenants are gone)"
                               : "access_codes has no tenant_id; left as it is");
  return run;
}

}  // namespace kav::platform
