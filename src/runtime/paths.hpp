#pragma once
// Where things live: the installation, the user data directory, database files.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kav {

namespace fs = std::filesystem;

// The user's home folder: HOME, else the password database, else the working folder.
fs::path home_dir();

// Root of the installation (the repository checkout). KAV_INSTALL_ROOT
// overrides it, which tests use to keep their state in a temporary folder.
fs::path install_root();

// The user data directory of the current profile, created (0700) when missing.
// saas: <install root>/db; desktop: the per-user folder of this system.
fs::path resolve_user_data_dir();

// The desktop per-user folder whatever the profile (~/.local/share/KAV here),
// after moving a legacy "Pelorin" sibling into place; created 0700.
fs::path resolve_desktop_user_data_dir();

// {KAV_DB_DIR}/{service}/{file} when KAV_DB_DIR is set; under saas
// {data dir}/{service}/{file}; under desktop {data dir}/{file}. Service
// folders are created when missing unless create_folder is false.
fs::path resolve_db_path(std::string_view service_name, std::string_view filename, bool create_folder = true);

// The folder holding one sub-folder per service database: KAV_DB_DIR when set,
// else the installation's db/ folder. Never created here.
fs::path per_service_db_root();

// The folder holding a project's own files: the registered path when it
// exists here; else /app when SELF_PROJECT_NAME names this project and /app
// exists; else the registered path unchanged.
std::string resolve_project_fs_path(std::string_view project_name, std::string_view project_path);

}  // namespace kav
