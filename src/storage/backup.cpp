/*
 * Makes, lists, prunes and restores snapshots of SQLite databases. The copying goes through
 * safe_sqlite_copy, which uses SQLite's online backup, so a database can be copied while others
 * have it open. Snapshots lie in one folder per local day, as a .db file with a .meta.json beside
 * it. The metadata is written last, and list_backups starts from it, so an unfinished backup is
 * not listed. run_restore can snapshot the live database before overwriting it, and
 * assert_recent_backup gives a migration its reason to refuse when no fresh copy exists.
 */
#include "storage/backup.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <set>
#include <thread>

#include "common/files.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"

namespace kav::storage {
namespace {

using std::unexpected;

constexpr std::string_view META_SUFFIX = ".meta.json";

// A read-only URI for the source, so opening it can never create or change it.
std::string readonly_uri(const fs::path& path) {
  std::string out = "file://";
  for (char c : fs::absolute(path).string()) {
    switch (c) {
      case '%': out += "%25"; break;
      case '?': out += "%3f"; break;
      case '#': out += "%23"; break;
      default: out += c;
    }
  }
  return out + "?mode=ro";
}

// Creates `path` as an empty owner-only file; false when it already exists.
std::expected<bool, std::string> create_private_file(const fs::path& path) {
  // O_EXCL makes the existence test and the creation one atomic step. The mode is given at
  // creation, so the file is at no time open to other users.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  if (errno == EEXIST) return false;
  return unexpected("cannot create " + path.string() + ": " + std::strerror(errno));
}

// Copies the main database through SQLite's backup interface and retries while either side is busy
// or locked, until the deadline.
std::expected<void, std::string> copy_all_pages(SQLite::Database& src, SQLite::Database& dest,
                                                std::chrono::steady_clock::time_point deadline) {
  // When the start fails, SQLite leaves the error on the destination connection, which is why the
  // message is read from there.
  sqlite3_backup* backup = sqlite3_backup_init(dest.getHandle(), "main", src.getHandle(), "main");
  if (!backup) return unexpected(std::string(sqlite3_errmsg(dest.getHandle())));
  int rc;
  // -1: every page in one step, under one read lock on the source.
  while ((rc = sqlite3_backup_step(backup, -1)) == SQLITE_BUSY || rc == SQLITE_LOCKED) {
    // Tested after a failed step, so there is at least one attempt even with a timeout of zero.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Has to run after a failure too, because it frees the backup handle and ends its transactions.
  // `rc` keeps the result of the step.
  sqlite3_backup_finish(backup);
  if (rc == SQLITE_DONE) return {};
  // The step's own code says what went wrong; the connection's message adds detail when it has one.
  const int dest_rc = sqlite3_errcode(dest.getHandle());
  if (dest_rc != SQLITE_OK && dest_rc != SQLITE_DONE) return unexpected(std::string(sqlite3_errmsg(dest.getHandle())));
  return unexpected(std::string(sqlite3_errstr(rc)));
}

// Accepts exactly YYYY-MM-DD. "2024-02-30" has the right shape but is no real date, so ok()
// rejects it. prune_backups relies on this strictness to leave other folders alone.
std::optional<std::chrono::sys_days> parse_day(std::string_view name) {
  if (name.size() != 10 || name[4] != '-' || name[7] != '-') return std::nullopt;
  const auto y = parse_digits(name.substr(0, 4));
  const auto m = parse_digits(name.substr(5, 2));
  const auto d = parse_digits(name.substr(8, 2));
  if (!y || !m || !d) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(*y)),
                                        std::chrono::month(static_cast<unsigned>(*m)),
                                        std::chrono::day(static_cast<unsigned>(*d))};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd);
}

// Keeps the sub-second part of the time stamp, which the comparison in assert_recent_backup needs.
// Empty when the file cannot be examined, for instance because it vanished after the folder was
// listed.
std::optional<SysTime> modified_at(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                               std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The step width of the clock that stamps files, or 10 ms when it cannot be read. A resolution of
// 4 ms moves the limit in assert_recent_backup back by 4 ms.
std::chrono::nanoseconds file_clock_lag() {
  timespec res{};
  if (::clock_getres(CLOCK_REALTIME_COARSE, &res) != 0) return std::chrono::milliseconds(10);
  return std::chrono::seconds(res.tv_sec) + std::chrono::nanoseconds(res.tv_nsec);
}

// Sub-entries of a folder sorted by name; nothing when it cannot be read.
std::vector<fs::directory_entry> sorted_entries(const fs::path& dir, bool descending = false) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  // An error ends the loop instead of throwing. The entries are collected before anyone uses them,
  // so prune_backups can delete folders while it walks the result.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(*it);
  std::sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
    return descending ? a.path().filename() > b.path().filename() : a.path().filename() < b.path().filename();
  });
  return out;
}

// Backs `src` up into today's folder. `tag` is added to the file stem; with
// `fresh_name` the stem gets a number when taken, so no existing backup is
// ever overwritten.
std::expected<BackupRecord, std::string> backup_into(const fs::path& backup_dir, std::string_view db_name,
                                                     const fs::path& src, std::string_view tag, bool fresh_name) {
  if (db_name.empty()) return unexpected("db_name is required");
  // Read once, so the day folder, the file name and created_at agree even when the backup runs
  // across midnight.
  const SysTime t = now();
  const fs::path day_dir = backup_dir / local_day(t);
  for (const auto& dir : {backup_dir, day_dir})
    if (auto err = make_private_dirs(dir)) return unexpected(*err);

  // At 2024-05-01 13:04:05, "skills" with the tag "_pre-restore" gives
  // 2024-05-01_13-04-05_skills_pre-restore.
  std::string stem = backup_timestamp(t) + "_" + safe_db_name(db_name) + std::string(tag);
  if (fresh_name) {
    auto claimed = claim_fresh_db_file(day_dir, stem, META_SUFFIX);
    if (!claimed) return unexpected(claimed.error());
    // The claimed name may carry a number, as in "..._skills-2.db". Taking the stem from it gives
    // the metadata file the same number.
    stem = claimed->stem().string();
  }
  BackupRecord rec;
  rec.file = day_dir / (stem + ".db");
  rec.meta_file = day_dir / (stem + std::string(META_SUFFIX));
  rec.created_at = utc_seconds_z(t);
  rec.database = std::string(db_name);
  rec.source_path = src;
  if (auto r = safe_sqlite_copy(src, rec.file); !r) {
    std::error_code ec;
    // The claimed file existed before safe_sqlite_copy ran, so that function does not count it as
    // its own and leaves it in place on failure. It has to be removed here.
    if (fresh_name) fs::remove(rec.file, ec);
    return unexpected(r.error());
  }
  std::error_code ec;
  // If the size cannot be read, file_size returns its error value, which the cast turns into -1.
  rec.size_bytes = static_cast<int64_t>(fs::file_size(rec.file, ec));
  Json meta = {{"format", BACKUP_FORMAT},
               {"database", rec.database},
               {"created_at", rec.created_at},
               {"source_path", rec.source_path.string()},
               {"size_bytes", rec.size_bytes}};
  // Written after the copy has succeeded, so metadata stands for a finished backup. If this write
  // fails, the copy stays on disk but list_backups does not show it.
  if (auto err = write_file_atomic(rec.meta_file, dump_pretty(meta), 0600)) return unexpected(*err);
  return rec;
}

}  // namespace

// Copies a database into dest_path and replaces the contents of a database already there. The
// parent folders are created when needed. Failures come back as text, including exceptions thrown
// by the SQLite wrapper.
std::expected<void, std::string> safe_sqlite_copy(const fs::path& src_path, const fs::path& dest_path, double timeout) {
  std::error_code ec;
  if (!fs::exists(src_path, ec)) return unexpected("source database not found: " + src_path.string());
  if (dest_path.has_parent_path())
    if (auto err = make_private_dirs(dest_path.parent_path())) return unexpected(*err);
  // Created here and not by SQLite, so that a new file starts out owner-only. The result also
  // tells whether the file is new, which decides about the clean-up at the end.
  auto created = create_private_file(dest_path);
  if (!created) return unexpected(created.error());

  // From seconds to milliseconds: 2.5 becomes 2500. The value serves twice, as the busy timeout of
  // both connections and as the limit for the retries in copy_all_pages.
  const int timeout_ms = static_cast<int>(timeout * 1000);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::expected<void, std::string> result;
  try {
    // Both connections are local to this block, so they are closed before the clean-up below
    // removes the file.
    SQLite::Database src(readonly_uri(src_path), SQLite::OPEN_READONLY | SQLite::OPEN_URI, timeout_ms);
    SQLite::Database dest(dest_path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, timeout_ms);
    result = copy_all_pages(src, dest, deadline);
  } catch (const std::exception& e) {
    result = unexpected(std::string(e.what()));
  }
  // A copy that never happened must not leave an empty file behind.
  if (!result && *created) fs::remove(dest_path, ec);
  return result;
}

// Works on code points, not bytes, so a character of several bytes becomes a single underscore:
// "my db/é" gives "my_db__". A slash is replaced as well, which keeps the name within one path
// component. An empty name becomes "db".
std::string safe_db_name(std::string_view db_name) {
  std::string out;
  for (char32_t c : utf8_to_u32(db_name)) {
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
    out += keep ? static_cast<char>(c) : '_';
  }
  return out.empty() ? "db" : out;
}

Json BackupRecord::to_json() const {
  return {{"file", file.string()},  {"meta_file", meta_file.string()},     {"created_at", created_at},
          {"database", database},   {"source_path", source_path.string()}, {"size_bytes", size_bytes},
          {"format", BACKUP_FORMAT}};
}

// Without a fresh name, a second backup of the same database within one second writes to the same
// file.
std::expected<BackupRecord, std::string> run_backup(const fs::path& backup_dir, std::string_view db_name,
                                                    const fs::path& src_path) {
  return backup_into(backup_dir, db_name, src_path, "", /*fresh_name=*/false);
}

// Removes whole day folders and returns how many went. The limit is inclusive: on 2024-05-10 with
// 7 days the cutoff is 2024-05-03, so that folder goes and 2024-05-04 stays. With 0 days today's
// folder goes too.
int prune_backups(const fs::path& target_dir, int retention_days) {
  const auto today = parse_day(local_day(now()));
  if (!today) return 0;
  const auto cutoff = *today - std::chrono::days(retention_days);
  int removed = 0;
  for (const auto& entry : sorted_entries(target_dir)) {
    std::error_code ec;
    // Only real folders: a symlink is never followed into and emptied.
    if (entry.symlink_status(ec).type() != fs::file_type::directory) continue;
    const auto day = parse_day(entry.path().filename().string());
    // Folders whose name is not a date are not backups of this scheme and stay.
    if (!day || *day > cutoff) continue;
    fs::remove_all(entry.path(), ec);
    // A folder that could not be removed completely is not counted.
    if (!ec) ++removed;
  }
  return removed;
}

Json RestoreResult::to_json() const {
  return {{"restored_database", restored_database},
          {"restored_to", restored_to.string()},
          {"pre_snapshot", pre_snapshot ? Json(pre_snapshot->string()) : Json(nullptr)}};
}

// Checks the artifact, takes the safety copy if asked to, and only then writes to the live
// database. Up to that last step a failure leaves dest_path as it was.
std::expected<RestoreResult, std::string> run_restore(const fs::path& artifact_path, const fs::path& dest_path,
                                                      std::string_view db_name, const fs::path& backup_dir,
                                                      bool pre_snapshot) {
  std::error_code ec;
  if (!fs::exists(artifact_path, ec)) return unexpected("backup artifact not found: " + artifact_path.string());
  const bool live_exists = fs::exists(dest_path, ec);
  // Compares the files themselves, so a symlink to the live database is recognised as well.
  // Restoring a database from itself would have no meaning.
  if (live_exists && fs::equivalent(artifact_path, dest_path, ec))
    return unexpected("backup artifact is the live database itself: " + artifact_path.string());
  RestoreResult result{std::string(db_name), dest_path, std::nullopt};
  if (pre_snapshot && live_exists) {
    // A fresh name, so that a second restore within the same second cannot replace the safety copy
    // of the first.
    auto snap = backup_into(backup_dir, db_name, dest_path, "_pre-restore", /*fresh_name=*/true);
    if (!snap) return unexpected("safety copy of " + dest_path.string() + " failed, nothing restored: " + snap.error());
    result.pre_snapshot = snap->file;
  }
  // The pages are written into the existing file under SQLite's own locks. Connections already
  // open on it see the restored data, which they would not if the file were swapped for another.
  if (auto r = safe_sqlite_copy(artifact_path, dest_path); !r) return unexpected(r.error());
  return result;
}

// Goes by the modification time of the files, not by folder or file names, and returns the newest
// backup that is recent enough.
std::expected<fs::path, std::string> assert_recent_backup(const fs::path& backup_dir, SysTime since,
                                                          std::string_view db_name) {
  std::error_code ec;
  if (!fs::is_directory(backup_dir, ec))
    return unexpected("no backup directory found at '" + backup_dir.string() +
                      "' -- refusing to run the migration without a pre-migration backup");
  // Passed through safe_db_name because the file names were built that way; a raw name with a
  // space would not be found. An empty db_name accepts a backup of any database.
  const std::string wanted = db_name.empty() ? "" : safe_db_name(db_name);
  // The kernel stamps files from its coarse clock, which may lag the clock
  // `since` was read from by up to its resolution: without this slack a
  // backup written right after `since` could look older than it.
  const SysTime earliest = since - file_clock_lag();
  std::optional<std::pair<SysTime, fs::path>> newest;
  for (const auto& folder : sorted_entries(backup_dir)) {
    if (!folder.is_directory(ec)) continue;
    for (const auto& file : sorted_entries(folder.path())) {
      const std::string name = file.path().filename().string();
      if (!file.is_regular_file(ec) || !name.ends_with(".db")) continue;
      if (!wanted.empty() && name.find(wanted) == std::string::npos) continue;
      const auto mtime = modified_at(file.path());
      if (!mtime || *mtime < earliest) continue;
      // Strictly newer, so of two files with the same time the first in name order is kept.
      if (!newest || *mtime > newest->first) newest = {*mtime, file.path()};
    }
  }
  if (!newest)
    return unexpected("no backup file newer than " + local_iso(since) + " found under '" + backup_dir.string() +
                      "' -- refusing to run the migration without a fresh pre-migration backup");
  return newest->second;
}

// Looks exactly one folder below db_root. Files directly in the root are not found, nor are deeper
// ones such as the snapshots in a database's backups/day folders.
std::vector<DiscoveredDb> discover_databases(const fs::path& db_root) {
  std::vector<DiscoveredDb> out;
  std::error_code ec;
  for (const auto& folder : sorted_entries(db_root)) {
    if (!folder.is_directory(ec)) continue;
    for (const auto& file : sorted_entries(folder.path())) {
      const std::string name = file.path().filename().string();
      if (!file.is_regular_file(ec) || !ascii_lower(name).ends_with(".db")) continue;
      // The ending was matched in any case but is cut from the original name, so "Skills.DB" is
      // listed as "Skills".
      out.push_back({name.substr(0, name.size() - 3), fs::absolute(file.path())});
    }
  }
  return out;
}

// Reads the backups folder beside each database. Names begin with date and time, so the descending
// order puts the newest first within such a folder.
Json list_backups(const std::vector<DiscoveredDb>& databases) {
  Json out = Json::array();
  std::set<fs::path> seen;
  std::error_code ec;
  for (const auto& db : databases) {
    const fs::path dir = db.path.parent_path() / "backups";
    // Databases in the same folder share one backups directory, which must be listed once. The
    // normal form makes "a/./backups" and "a/backups" count as the same.
    if (!seen.insert(dir.lexically_normal()).second || !fs::is_directory(dir, ec)) continue;
    for (const auto& day : sorted_entries(dir, /*descending=*/true)) {
      if (!day.is_directory(ec)) continue;
      for (const auto& entry : sorted_entries(day.path(), /*descending=*/true)) {
        const std::string name = entry.path().filename().string();
        if (!name.ends_with(META_SUFFIX) || !entry.is_regular_file(ec)) continue;
        const auto text = read_file(entry.path());
        const auto meta = text ? parse_json(*text) : std::nullopt;
        // Metadata that cannot be read or parsed, or that names another format, is passed over
        // without an error.
        if (!meta || !meta->is_object() || json_str(*meta, "format") != BACKUP_FORMAT) continue;
        const std::string snapshot = name.substr(0, name.size() - META_SUFFIX.size());
        const fs::path copy = day.path() / (snapshot + ".db");
        const auto size = fs::file_size(copy, ec);
        // Metadata whose .db file is gone describes nothing that could be restored, so it is left
        // out.
        if (ec) continue;
        // The size is measured from the file now, not taken from the metadata: 1536 bytes are
        // shown as 1.5.
        out.push_back({{"file", copy.string()},
                       {"database", meta->value("database", Json(nullptr))},
                       {"date", day.path().filename().string()},
                       {"snapshot", snapshot},
                       {"format", BACKUP_FORMAT},
                       {"size_kb", round_half_even(static_cast<double>(size) / 1024.0, 1)}});
      }
    }
  }
  return out;
}

// "2024-05-01 13:04:05" becomes "2024-05-01_13-04-05". The fixed width makes name order follow
// local time, which list_backups depends on.
std::string backup_timestamp(SysTime t) {
  std::string s = local_seconds(t);  // YYYY-MM-DD HH:MM:SS
  std::replace(s.begin(), s.end(), ' ', '_');
  std::replace(s.begin(), s.end(), ':', '-');
  return s;
}

std::optional<std::string> make_private_dirs(const fs::path& dir) {
  return make_dirs(dir, 0700);
}

// Tries stem, stem-2, stem-3 and so on until one is free. The returned file already exists and is
// empty; the caller has to fill it or remove it.
std::expected<fs::path, std::string> claim_fresh_db_file(const fs::path& dir, const std::string& stem,
                                                         std::string_view sibling_suffix) {
  std::error_code ec;
  for (int n = 1;; ++n) {
    const std::string candidate = n == 1 ? stem : stem + "-" + std::to_string(n);
    // A left-over sibling alone also makes a name count as taken, so the metadata of another
    // backup is not overwritten.
    if (!sibling_suffix.empty() && fs::exists(dir / (candidate + std::string(sibling_suffix)), ec)) continue;
    // O_EXCL settles a race with another process picking the same name.
    const fs::path path = dir / (candidate + ".db");
    auto created = create_private_file(path);
    // A real error, such as a folder without write access, must end the loop, because no other
    // number would help. Only a name that is already taken leads to the next one.
    if (!created) return unexpected(created.error());
    if (*created) return path;
  }
}

}  // namespace kav::storage
