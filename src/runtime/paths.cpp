/*
 * Works out where the installation, user data and databases live, from environment variables, the
 * deploy profile and the build-time source root. An empty variable counts as unset. Functions that
 * need the user data directory create it on the way, so resolving a path can touch the disk and
 * throw.
 */
#include "runtime/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "kav_build_info.hpp"
#include "common/files.hpp"
#include "runtime/profile.hpp"

namespace kav {
namespace {

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Turns the error value of make_dirs into an exception. The code is a fixed io_error; the actual
// cause is in the message.
void ensure_dir(const fs::path& dir, unsigned mode) {
  if (auto err = make_dirs(dir, mode)) throw fs::filesystem_error(*err, dir, std::make_error_code(std::errc::io_error));
}

}  // namespace

fs::path home_dir() {
  if (auto h = env_or_empty("HOME"); !h.empty()) return h;
  // getpwuid returns shared static storage, so the folder is copied into a path at once.
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return fs::current_path();
}

fs::path install_root() {
  if (auto r = env_or_empty("KAV_INSTALL_ROOT"); !r.empty()) return r;
  return KAV_SOURCE_ROOT;
}

fs::path resolve_desktop_user_data_dir() {
#if defined(__APPLE__)
  const fs::path base = home_dir() / "Library" / "Application Support";
#else
  const fs::path base = home_dir() / ".local" / "share";
#endif
  const fs::path dir = base / "KAV";
  const fs::path legacy = base / "Pelorin";
  std::error_code ec;
  // The move must come before ensure_dir: once the new folder exists, this test fails and the
  // legacy data would stay behind.
  if (!fs::exists(dir, ec) && fs::is_directory(legacy, ec)) {
    fs::rename(legacy, dir);  // a failure surfaces as the file-system error
  }
  ensure_dir(dir, 0700);
  return dir;
}

fs::path resolve_user_data_dir() {
  if (IS_DESKTOP()) return resolve_desktop_user_data_dir();
  const fs::path dir = install_root() / "db";
  ensure_dir(dir, 0700);
  return dir;
}

fs::path resolve_db_path(std::string_view service_name, std::string_view filename, bool create_folder) {
  auto in_folder = [&](const fs::path& folder) {
    if (create_folder) ensure_dir(folder, 0700);
    return folder / filename;
  };
  // Checked first, so with KAV_DB_DIR=/data, service "core" and file "a.db" give /data/core/a.db
  // without reading the profile or creating the user data directory.
  if (auto base = env_or_empty("KAV_DB_DIR"); !base.empty()) return in_folder(fs::path(base) / service_name);
  // This creates the data directory even when create_folder is false; that flag governs only the
  // folder made by in_folder.
  const fs::path data = resolve_user_data_dir();
  if (IS_SAAS()) return in_folder(data / service_name);
  return data / filename;
}

fs::path per_service_db_root() {
  if (auto base = env_or_empty("KAV_DB_DIR"); !base.empty()) return base;
  return install_root() / "db";
}

std::string resolve_project_fs_path(std::string_view project_name, std::string_view project_path) {
  std::error_code ec;
  // The error_code overload makes an unreadable path count as missing instead of throwing.
  if (!project_path.empty() && fs::is_directory(fs::path(project_path), ec)) return std::string(project_path);
  const std::string self = env_or_empty("SELF_PROJECT_NAME");
  if (!self.empty() && self == project_name && fs::is_directory("/app", ec)) return "/app";
  return std::string(project_path);
}

}  // namespace kav
