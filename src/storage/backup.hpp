#pragma once
// Consistent file-copy backups of our SQLite databases and their restore.
//
// Layout under a backup folder (for `kav backup`: `backups` beside the
// database file): one folder per local day `YYYY-MM-DD`, and in it per backup
// `<YYYY-MM-DD_HH-MM-SS>_<safe name>.db` plus its `.meta.json` sidecar. The
// functions work on any SQLite file and know no service's schema.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"

namespace kav::storage {

namespace fs = std::filesystem;

inline constexpr std::string_view BACKUP_FORMAT = "file-copy-v1";
inline constexpr int RETENTION_DAYS = 7;

// Copies a possibly live database through SQLite's online backup, in one step
// under one read lock, so the copy is a transactionally consistent snapshot
// even while another process writes. Busy/locked sources are retried until
// `timeout` seconds have passed. The source is opened read-only (never
// created); the destination's folder is created (0700), a new destination
// file is owner-only, and an existing destination's content is replaced
// through SQLite, so a process holding it open keeps a valid file.
std::expected<void, std::string> safe_sqlite_copy(const fs::path& src_path, const fs::path& dest_path,
                                                  double timeout = 10.0);

// The database name as it appears in backup file names: characters other
// than letters, digits, '_', '.' and '-' become '_'; "db" when empty.
std::string safe_db_name(std::string_view db_name);

struct BackupRecord {
  fs::path file;           // the .db copy
  fs::path meta_file;      // its sidecar
  std::string created_at;  // UTC, YYYY-MM-DDTHH:MM:SSZ
  std::string database;
  fs::path source_path;
  int64_t size_bytes = 0;
  Json to_json() const;  // {file, meta_file, created_at, database, source_path, size_bytes, format}
};

// Backs `src_path` up into today's folder under `backup_dir`. A second backup
// of the same database within the same second replaces the first.
std::expected<BackupRecord, std::string> run_backup(const fs::path& backup_dir, std::string_view db_name,
                                                    const fs::path& src_path);

// Removes the day folders dated `retention_days` or more calendar days before
// today (local time); other entries are left alone. Returns how many went.
int prune_backups(const fs::path& target_dir, int retention_days = RETENTION_DAYS);

struct RestoreResult {
  std::string restored_database;
  fs::path restored_to;
  std::optional<fs::path> pre_snapshot;  // the safety copy, when one was taken
  Json to_json() const;                  // {restored_database, restored_to, pre_snapshot}
};

// Copies `artifact_path` over `dest_path`. With `pre_snapshot` and an existing
// live file, the live file is first backed up into `backup_dir` (listed and
// pruned like any backup) under a name no other backup uses, and nothing is
// replaced unless that copy succeeded.
std::expected<RestoreResult, std::string> run_restore(const fs::path& artifact_path, const fs::path& dest_path,
                                                      std::string_view db_name, const fs::path& backup_dir,
                                                      bool pre_snapshot = true);

// The gate of a guarded schema migration: the newest `.db` backup in a day
// folder of `backup_dir` modified at or after `since` (only files whose name
// contains the database's safe name when `db_name` is given). The error says
// why the migration must not run.
std::expected<fs::path, std::string> assert_recent_backup(const fs::path& backup_dir, SysTime since,
                                                          std::string_view db_name = {});

// ---- the databases of an installation's per-service folder ----

struct DiscoveredDb {
  std::string name;  // file name without extension
  fs::path path;
};

// Every `*.db` file (any case) exactly one level below `db_root`, folders and
// files in name order. A missing root yields nothing.
std::vector<DiscoveredDb> discover_databases(const fs::path& db_root);

// The backups of the given databases, each `backups` folder once, databases
// in the given order and newest first within each: an array of
// {file, database, date, snapshot, format, size_kb}. Sidecars that cannot be
// read, are not `file-copy-v1`, or whose copy is gone are skipped.
Json list_backups(const std::vector<DiscoveredDb>& databases);

// ---- helpers shared with the whole-data export ----

// Local time as used in backup file names: YYYY-MM-DD_HH-MM-SS.
std::string backup_timestamp(SysTime t);
// Creates a folder (and parents) with the last component owner-only.
std::optional<std::string> make_private_dirs(const fs::path& dir);
// Creates `<dir>/<stem>.db` as an empty owner-only file, or `<stem>-2.db`,
// `<stem>-3.db`... when the name is taken (or `<stem><sibling_suffix>` exists),
// so a copy written there never overwrites another. Returns the path claimed.
std::expected<fs::path, std::string> claim_fresh_db_file(const fs::path& dir, const std::string& stem,
                                                         std::string_view sibling_suffix = {});

}  // namespace kav::storage
