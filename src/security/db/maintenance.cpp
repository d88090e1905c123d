/*
 * Fills a security.db from an older database in three steps: check the source, back up or create
 * the destination, then let storage::migrate_service copy the rows and fold its result into one
 * ToolRun. A dry run skips the middle step.
 */
#include "security/db/maintenance.hpp"

#include "security/db/security_db.hpp"

namespace kav::security {

storage::ToolRun copy_from_legacy(const std::filesystem::path& src, const std::filesystem::path& dest, bool dry_run,
                                  bool upsert, bool verbose) {
  storage::ToolRun run;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(src, ec)) {
    run.fail("ERROR: source DB not found: " + src.string());
    return run;
  }
  if (!dry_run) {
    if (std::filesystem::is_regular_file(dest, ec)) {
      auto backup = storage::backup_before_change(dest, "security");
      if (!backup) {
        run.fail("ERROR: " + backup.error());
        return run;
      }
      run.out.push_back("Backup written to " + (*backup)->string());
    } else {
      // Opening the path is enough to create the file with its schema, so the returned connection
      // is dropped at once.
      get_security_connection(dest);
      run.out.push_back("Created security.db at " + dest.string());
    }
  }
  const std::vector<std::string> tables(std::begin(SECURITY_TABLES), std::end(SECURITY_TABLES));
  storage::ToolRun copy = storage::migrate_service("security", src, dest, tables, dry_run, verbose, upsert);
  run.out.insert(run.out.end(), copy.out.begin(), copy.out.end());
  // Each failure above has already returned, so the copy's err and exit code can replace run's
  // own.
  run.err = copy.err;
  run.exit_code = copy.exit_code;
  int64_t total = 0;
  for (const auto& t : copy.tables) total += t.inserted;
  if (run.exit_code == 0)
    run.out.push_back("Done \u2014 " + std::to_string(total) + " rows inserted total across " +
                      std::to_string(tables.size()) + " tables");
  return run;
}

}  // namespace kav::security
