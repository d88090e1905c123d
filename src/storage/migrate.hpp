#pragma once
// What every one-shot migration tool shares: copying a service's tables out of
// another file, and the fresh backup a tool takes before it changes a file.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/tool_args.hpp"
#include "runtime/db.hpp"

namespace kav::storage {

namespace fs = std::filesystem;

// A tool's run, with the tables migrate_service copied.
struct ToolRun : kav::ToolRun {
  std::vector<TableCopy> tables;
};

// The older shared database the services were split out of.
fs::path legacy_db_path();

// Copies `tables` from src into dest (which must exist: the caller creates it
// with its service's schema first) and reports each table:
//   "{prefix}Migrating {service}: {src} -> {dest}" (prefix "[dry-run] "),
//   "  {table}: not found in source — skipped" or
//   "  {table}: {n} source rows, {i} inserted, {u} updated",
// each warning as "    WARNING: {text}" on the error stream; with `verbose`
// also the columns each table copied. A missing source: "ERROR: source DB not
// found: {src}", exit 1.
ToolRun migrate_service(std::string_view service, const fs::path& src, const fs::path& dest,
                        const std::vector<std::string>& tables, bool dry_run = false, bool verbose = false,
                        bool upsert = false);

// Takes a backup of `db_path` into the `backups` folder beside it and passes
// the migration gate with it: the path of the fresh copy, nullopt when there
// is no file yet (nothing to lose), or why the tool must not go on.
std::expected<std::optional<fs::path>, std::string> backup_before_change(const fs::path& db_path,
                                                                         std::string_view db_name);

// Python-style list text: ['a', 'b'].
std::string list_text(const std::vector<std::string>& items);

}  // namespace kav::storage
