#pragma once
// Whole-data export of a desktop installation into one ZIP archive, and its
// restore. Databases are copied through SQLite (safe_sqlite_copy) in both
// directions, so a service that is running keeps a valid file.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace kav::storage {

namespace fs = std::filesystem;

struct WholeDataFile {
  std::string file;          // "planning.db": its name inside the archive
  std::string marker_table;  // proves a restored file is this database
  fs::path live_path;        // where its service reads it
};

struct WholeDataLayout {
  fs::path data_dir;                 // reported as the restore target; holds backups/ safety copies
  std::vector<WholeDataFile> files;  // in file-name order
};

// The exportable databases of the registry at the paths their services use
// (KAV_DB_DIR and the per-database override variables honoured); data_dir is
// KAV_DB_DIR when set, else the user data directory.
WholeDataLayout whole_data_layout();

struct ExportResult {
  std::vector<std::string> exported;
  fs::path archive;  // absolute
};

// Writes the existing databases into a deflated ZIP at `out` (".zip" added
// unless it already ends so, in any case). The archive is owner-only.
std::expected<ExportResult, std::string> export_data(const WholeDataLayout& layout, const fs::path& out);

struct RestoreDataResult {
  std::vector<std::string> restored;
  fs::path to;
};

// Restores the databases of an archive made by export_data. Every entry must
// be a known database file name, and every file must be a SQLite database
// holding its marker table; otherwise nothing is touched. Live files that
// exist are copied to data_dir/backups/<day>/ before any of them is replaced.
std::expected<RestoreDataResult, std::string> restore_data(const WholeDataLayout& layout, const fs::path& archive);

}  // namespace kav::storage
