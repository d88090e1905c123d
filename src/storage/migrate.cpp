/*
 * Copies chosen tables from one SQLite file into another for a migration tool, and takes the
 * backup such a tool needs before it changes a file. The two jobs are independent: migrate_service
 * does not take a backup, so a caller that wants one runs backup_before_change first and stops if
 * it returns an error. Problems come back as values, either as failures recorded in a ToolRun or
 * as the error side of std::expected.
 */
#include "storage/migrate.hpp"

#include "common/clock.hpp"
#include "common/text.hpp"
#include "runtime/paths.hpp"
#include "storage/backup.hpp"

namespace kav::storage {

fs::path legacy_db_path() {
  return install_root() / "db" / "monolithic" / "pelorin.db";
}

ToolRun migrate_service(std::string_view service, const fs::path& src, const fs::path& dest,
                        const std::vector<std::string>& tables, bool dry_run, bool verbose, bool upsert) {
  ToolRun run;
  auto from = open_readonly_db(src, 10000);
  if (!from) {
    run.fail("ERROR: source DB not found: " + src.string());
    return run;
  }
  auto to = open_existing_db(dest, 10000);
  // Only a real run needs the destination. In a dry run `to` may stay null; copy_tables then gets
  // the source at both ends, with upsert off and the dry-run flag forced on.
  if (!to && !dry_run) {
    run.fail("ERROR: destination DB not found: " + dest.string());
    return run;
  }
  run.out.push_back(std::string(dry_run ? "[dry-run] " : "") + "Migrating " + std::string(service) + ": " +
                    src.string() + " -> " + dest.string());
  // A dry run reads the source only; the destination may not exist yet.
  run.tables = to ? copy_tables(*from, *to, tables, upsert, dry_run) : copy_tables(*from, *from, tables, false, true);
  for (const auto& t : run.tables) {
    if (t.skipped_missing) {
      run.out.push_back("  " + t.table + ": not found in source \u2014 skipped");
      continue;
    }
    run.out.push_back("  " + t.table + ": " + std::to_string(t.source_rows) + " source rows, " +
                      std::to_string(t.inserted) + " inserted, " + std::to_string(t.updated) + " updated");
    if (verbose && !dry_run) run.out.push_back("    columns: " + join(t.columns, ", "));
    for (const auto& w : t.warnings) run.err.push_back("    WARNING: " + w);
  }
  return run;
}

std::expected<std::optional<fs::path>, std::string> backup_before_change(const fs::path& db_path,
                                                                         std::string_view db_name) {
  std::error_code ec;
  if (!fs::is_regular_file(db_path, ec)) return std::optional<fs::path>{};
  // Taken before run_backup, so the gate below measures from a moment that the new copy cannot
  // precede.
  const SysTime since = now();
  const fs::path dir = db_path.parent_path() / "backups";
  auto copy = run_backup(dir, db_name, db_path);
  if (!copy) return std::unexpected("backup of " + db_path.string() + " failed, nothing changed: " + copy.error());
  auto fresh = assert_recent_backup(dir, since, db_name);
  if (!fresh) return std::unexpected(fresh.error());
  return std::optional<fs::path>(*fresh);
}

std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  // The separator goes before every item but the first: i = 0 adds 'a', i = 1 adds , 'b'. An empty
  // list gives [].
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", '" : "'") + items[i] + "'";
  return out + "]";
}

}  // namespace kav::storage
