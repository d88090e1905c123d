#pragma once
// One-shot operator work on planning.db files: the layout scripts that shaped
// today's file, and the copy out of (and later drop from) the older shared
// database. Each returns the lines it reports; a refusal throws ToolError and
// changes nothing.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace kav::planning {

struct ToolError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The 21 planning tables of the older shared database, parents first.
extern const std::vector<std::string> LEGACY_PLANNING_TABLES;

// "planning.db initialized at {path}" and the sorted table list.
std::vector<std::string> init_command(const std::filesystem::path& path);

// Gives every version row the id of the document it belongs to, where that
// can be told: the only document of its type, else the one whose content matches.
std::vector<std::string> link_doc_versions(const std::filesystem::path& db_path);
std::vector<std::string> backfill_library_category(const std::filesystem::path& db_path);
std::vector<std::string> backfill_source_skill(const std::filesystem::path& db_path);

// Upgrades an existing file the guarded way: start time, backup beside the
// file, then the upgrade through run_guarded_migration.
std::vector<std::string> guarded_upgrade(const std::filesystem::path& db_path);

std::vector<std::string> copy_from_legacy(const std::filesystem::path& src, const std::filesystem::path& dest,
                                          bool dry_run);
// Drops the copied tables from the older database, children first, after
// checking that planning.db holds at least as many rows of each and taking a
// time-stamped backup of the older file (in `backups` beside it).
std::vector<std::string> drop_from_legacy(const std::filesystem::path& src, const std::filesystem::path& dest,
                                          bool dry_run, bool confirm);

}  // namespace kav::planning
