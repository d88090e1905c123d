/*
 * Builds small SQLite databases and ZIP archives on disk, and reads back row counts and permission
 * bits so a test can check the result. Each database helper opens its own connection and closes it
 * on return, so calls share no state beyond the files themselves.
 */
#pragma once
// Small SQLite and ZIP files for the storage tests.
#include <SQLiteCpp/SQLiteCpp.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kav::test {

namespace fs = std::filesystem;

// A database holding `table(n)` with the values 1..rows.
inline void make_db(const fs::path& path, const std::string& table, int rows = 0) {
  fs::create_directories(path.parent_path());
  SQLite::Database db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  // An existing table is kept, so a second call appends: 3 rows followed by a call with 10 gives
  // 13.
  db.exec("CREATE TABLE IF NOT EXISTS " + table + "(n INTEGER)");
  SQLite::Transaction tx(db);
  for (int i = 1; i <= rows; ++i) db.exec("INSERT INTO " + table + "(n) VALUES(" + std::to_string(i) + ")");
  tx.commit();
}

inline int64_t count_rows(const fs::path& path, const std::string& table) {
  SQLite::Database db(path.string(), SQLite::OPEN_READONLY);
  return db.execAndGet("SELECT count(*) FROM " + table).getInt64();
}

inline unsigned mode_of(const fs::path& p) {
  // Zeroed first, so a path that cannot be read gives mode 0.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// A ZIP archive with the given (name, content) entries, in order.
inline void make_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("zip_open failed");
  for (const auto& [name, content] : entries) {
    // The final 0 leaves ownership with the caller; libzip reads the buffer at zip_close, so
    // `entries` must stay alive until then.
    zip_source_t* src = zip_source_buffer(za, content.data(), content.size(), 0);
    if (zip_file_add(za, name.c_str(), src, 0) < 0) throw std::runtime_error(zip_strerror(za));
  }
  if (zip_close(za) != 0) throw std::runtime_error(zip_strerror(za));
}

}  // namespace kav::test
