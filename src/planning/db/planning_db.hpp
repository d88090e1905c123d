#pragma once
// planning.db: epics, stories, intake, milestones, documents, guidelines,
// environments and the rest of the planning domain of every project.
//
// A connection is opened per unit of work. The first connection of a process
// brings an older file up to the current layout (missing tables, columns and
// indexes, obsolete layouts replaced); that upgrade runs under BEGIN IMMEDIATE
// so other processes upgrading the same file wait for it.
#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "runtime/db.hpp"

namespace kav::planning {

// The 36 tables, in creation order.
extern const std::array<std::string_view, 36> PLANNING_TABLES;

// Default file location of the profile (ignores PLANNING_DB).
std::filesystem::path PLANNING_DB_PATH();
// PLANNING_DB when set and non-empty, else PLANNING_DB_PATH().
std::filesystem::path planning_db_path();

const DbSchema& planning_schema();

// Creates every table and index, runs the upgrade, seeds the milestone
// templates; failures name the planning database.
DbPtr init_planning_db(const std::filesystem::path& path = planning_db_path());
// The one way Planning opens its file: created when missing, upgraded once per process.
DbPtr get_planning_connection(const std::filesystem::path& path = planning_db_path());

// The one entry point for a schema change against an existing file. The
// caller records `since`, takes a backup (storage::run_backup), then calls
// this with the same `since`: unless a backup of `planning` at least that
// recent is in `backup_dir` (default: `backups` beside the file), the
// backup check's refusal comes back and the file is not opened at all.
std::expected<DbPtr, std::string> run_guarded_migration(const std::filesystem::path& path = planning_db_path(),
                                                        const std::optional<std::filesystem::path>& backup_dir = {},
                                                        std::optional<SysTime> since = {});

// Brings an existing file to the current layout; idempotent, one BEGIN IMMEDIATE transaction.
void migrate_planning_db(Db& db);
// CREATE TABLE IF NOT EXISTS of a table's current layout under another name
// (for rebuilds).
std::string create_table_sql(std::string_view table, std::string_view as_name);
// Inserts the built-in milestone templates whose slug is missing.
void seed_milestone_templates(Db& db);

}  // namespace kav::planning
