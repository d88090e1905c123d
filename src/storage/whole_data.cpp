/*
 * Packs the live databases into one ZIP archive and puts them back from such an archive, staging
 * both directions in a scratch folder. An export snapshots each existing database into that folder
 * and zips the snapshots. A restore runs in a fixed order: check entry names, extract and
 * validate, take safety copies, then replace the live files. Only the last stage writes to live
 * files, so a failure in an earlier one leaves them as they were. The WholeDataLayout ties both
 * directions together, since it gives each archive name its live path and its marker table.
 */
#include "storage/whole_data.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "common/json.hpp"
#include "common/text.hpp"
#include "runtime/db.hpp"
#include "runtime/paths.hpp"
#include "storage/backup.hpp"
#include "storage/zip_lib.hpp"

namespace kav::storage {
namespace {

using std::unexpected;

// A private scratch folder (0700), removed with everything in it.
class ScratchDir {
 public:
  // mkdtemp overwrites the XXXXXX in place, so the template must be a mutable string, which then
  // holds the real path.
  static std::expected<ScratchDir, std::string> create() {
    std::string tmpl = (fs::temp_directory_path() / "kav-data-XXXXXX").string();
    if (!::mkdtemp(tmpl.data()))
      return unexpected("cannot create a temporary folder: " + std::string(std::strerror(errno)));
    return ScratchDir(tmpl);
  }
  // Empties the source's path, so that when the moved-from object is destroyed it does not delete
  // the folder the new owner still uses.
  ScratchDir(ScratchDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  ScratchDir(const ScratchDir&) = delete;
  // Uses the error_code overload because a destructor must not throw; a folder that cannot be
  // removed is left behind silently.
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit ScratchDir(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

// Discards instead of closing, so an early return never writes a half-built archive. It keeps a
// plain pointer to the library table, which must outlive the handle.
struct ZipCloser {
  const ZipLib* z;
  void operator()(zip_t* za) const { z->zip_discard(za); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

// The text belongs to the zip_error_t, so it is copied into the string before zip_error_fini
// releases it.
std::string zip_code_text(const ZipLib& z, int code) {
  zip_error_t ze;
  z.zip_error_init_with_code(&ze, code);
  std::string text = z.zip_error_strerror(&ze);
  z.zip_error_fini(&ze);
  return text;
}

// Adding a member only registers its path; libzip reads the file contents during zip_close. The
// member files must therefore stay in place until this function returns.
std::expected<void, std::string> write_archive(const ZipLib& z, const fs::path& archive,
                                               const std::vector<std::pair<std::string, fs::path>>& members) {
  // The archive holds every secret of platform.db: create it owner-only
  // before libzip writes it (libzip keeps an existing file's mode).
  std::error_code ec;
  // Remembered so that `fail` deletes only a file created here; an archive that was already at
  // this path is not removed on error.
  const bool existed = fs::exists(archive, ec);
  if (!existed) {
    const int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return unexpected("cannot write " + archive.string() + ": " + std::strerror(errno));
    ::close(fd);
  }
  auto fail = [&](const std::string& why) -> std::expected<void, std::string> {
    if (!existed) fs::remove(archive, ec);
    return unexpected("cannot write " + archive.string() + ": " + why);
  };
  int code = 0;
  // ZIP_TRUNCATE ignores whatever the file held, so entries of an earlier export do not carry over
  // into the new one.
  ZipPtr za(z.zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code), {&z});
  if (!za) return fail(zip_code_text(z, code));
  for (const auto& [name, path] : members) {
    zip_source_t* src = z.zip_source_file(za.get(), path.c_str(), 0, -1);
    if (!src) return fail(z.zip_strerror(za.get()));
    const zip_int64_t idx = z.zip_file_add(za.get(), name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    // A successful zip_file_add takes ownership of the source; after a failed one it is still ours
    // to free.
    if (idx < 0) {
      z.zip_source_free(src);
      return fail(z.zip_strerror(za.get()));
    }
    if (z.zip_set_file_compression(za.get(), static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0) != 0)
      return fail(z.zip_strerror(za.get()));
  }
  // On failure zip_close leaves the handle allocated, so `za` keeps it and discards it on return.
  // Only success frees it, hence the release below.
  if (z.zip_close(za.get()) != 0) return fail(z.zip_strerror(za.get()));
  za.release();  // zip_close freed it
  ::chmod(archive.c_str(), 0600);
  return {};
}

// `dest` must not exist yet, because O_EXCL refuses to open over a file. A failure can leave a
// partial file there, which the caller's scratch folder removes.
std::expected<void, std::string> extract_member(const ZipLib& z, zip_t* za, zip_uint64_t index, const fs::path& dest) {
  zip_file_t* zf = z.zip_fopen_index(za, index, 0);
  if (!zf) return unexpected(std::string(z.zip_strerror(za)));
  const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    z.zip_fclose(zf);
    return unexpected(std::string(std::strerror(errno)));
  }
  std::string error;
  char buf[1 << 16];
  for (;;) {
    const zip_int64_t n = z.zip_fread(zf, buf, sizeof buf);
    if (n < 0) {
      error = z.zip_file_strerror(zf);
      break;
    }
    if (n == 0) break;
    if (::write(fd, buf, static_cast<size_t>(n)) != n) {
      error = std::strerror(errno);
      break;
    }
  }
  ::close(fd);
  // Closing can report an error of its own, so its result counts too, but an earlier read or write
  // error is kept as the cause.
  if (const int rc = z.zip_fclose(zf); rc != 0 && error.empty()) error = zip_code_text(z, rc);
  if (!error.empty()) return unexpected(error);
  return {};
}

// "" when the file is a SQLite database holding `marker_table`, else why not.
std::string validation_problem(const fs::path& file, const std::string& marker_table) {
  std::vector<std::string> tables;
  // SQLite opens a file without reading its header, so a file that is no database may fail only
  // when the tables are listed. Both steps therefore sit inside the try.
  try {
    SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
    tables = table_names(db);
  } catch (const std::exception& e) {
    return "not a valid SQLite database: " + std::string(e.what());
  }
  if (std::find(tables.begin(), tables.end(), marker_table) == tables.end())
    return "missing expected table '" + marker_table + "'";
  return "";
}

// Returns a pointer into `layout.files`, valid only while that vector is unchanged, or nullptr for
// an unknown name. The match is exact, including case.
const WholeDataFile* find_member(const WholeDataLayout& layout, std::string_view name) {
  for (const auto& f : layout.files)
    if (f.file == name) return &f;
  return nullptr;
}

}  // namespace

WholeDataLayout whole_data_layout() {
  WholeDataLayout layout;
  const char* db_dir = std::getenv("KAV_DB_DIR");
  // A KAV_DB_DIR that is set but empty counts as unset.
  layout.data_dir = db_dir && *db_dir ? per_service_db_root() : resolve_user_data_dir();
  for (const auto& f : DATABASE_FILES) {
    // A database without a marker table could not be validated on restore, so it stays out of the
    // layout: it is not exported, and an archive naming it is refused.
    if (f.marker_table.empty()) continue;
    layout.files.push_back(
        {std::string(f.file), std::string(f.marker_table), default_db_path(f.service, /*create_folder=*/false)});
  }
  std::sort(layout.files.begin(), layout.files.end(), [](const auto& a, const auto& b) { return a.file < b.file; });
  return layout;
}

std::expected<ExportResult, std::string> export_data(const WholeDataLayout& layout, const fs::path& out) {
  std::error_code ec;
  std::vector<const WholeDataFile*> present;
  for (const auto& f : layout.files)
    if (fs::is_regular_file(f.live_path, ec)) present.push_back(&f);
  if (present.empty()) return unexpected("no databases found in " + layout.data_dir.string() + " to export");

  fs::path archive = out;
  // "data" becomes "data.zip" and "data.tar" becomes "data.tar.zip", while "Data.ZIP" stays as it
  // is.
  if (!ascii_lower(out.string()).ends_with(".zip")) archive += ".zip";
  auto z = zip_lib();
  if (!z) return unexpected(z.error());

  auto scratch = ScratchDir::create();
  if (!scratch) return unexpected(scratch.error());
  ExportResult result;
  std::vector<std::pair<std::string, fs::path>> members;
  for (const auto* f : present) {
    // A snapshot through SQLite, never the raw file a service may be writing.
    const fs::path copy = scratch->path() / f->file;
    if (auto r = safe_sqlite_copy(f->live_path, copy); !r)
      return unexpected("cannot export " + f->file + ": " + r.error());
    members.emplace_back(f->file, copy);
    result.exported.push_back(f->file);
  }
  // `scratch` must still be alive here, since the snapshots are read while the archive is being
  // written.
  if (auto r = write_archive(**z, archive, members); !r) return unexpected(r.error());
  result.archive = fs::absolute(archive);
  return result;
}

std::expected<RestoreDataResult, std::string> restore_data(const WholeDataLayout& layout, const fs::path& archive) {
  std::error_code ec;
  if (!fs::is_regular_file(archive, ec)) return unexpected("archive not found: " + archive.string());
  auto lib = zip_lib();
  if (!lib) return unexpected(lib.error());
  const ZipLib& z = **lib;
  int code = 0;
  ZipPtr za(z.zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code), {&z});
  if (!za) return unexpected(archive.string() + " is not a valid ZIP archive");

  // 1. Names: only known database files, each once. Nothing else is read
  // before this passes, so no entry name ever reaches the file system.
  const zip_int64_t count = z.zip_get_num_entries(za.get(), 0);
  // Every entry is pushed, even a refused one, so names[i] is always the name of archive entry i.
  // Step 2 relies on this when it extracts by index.
  std::vector<std::string> names;
  Json unknown = Json::array();
  Json repeated = Json::array();
  std::set<std::string> seen;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = z.zip_get_name(za.get(), static_cast<zip_uint64_t>(i), 0);
    std::string name = raw ? raw : "";
    if (!find_member(layout, name))
      unknown.push_back(name);
    else if (!seen.insert(name).second)
      repeated.push_back(name);
    names.push_back(std::move(name));
  }
  if (!unknown.empty())
    return unexpected("archive contains unrecognized files, refusing to restore: " + py_repr(unknown));
  if (!repeated.empty())
    return unexpected("archive contains repeated files, refusing to restore: " + py_repr(repeated));

  // 2. Every file is extracted and checked before any live file is touched.
  auto scratch = ScratchDir::create();
  if (!scratch) return unexpected(scratch.error());
  // Validation problems are gathered for all files and reported together, whereas a failed
  // extraction ends the restore at once.
  Json problems = Json::object();
  for (size_t i = 0; i < names.size(); ++i) {
    const fs::path dest = scratch->path() / names[i];
    if (auto r = extract_member(z, za.get(), i, dest); !r)
      return unexpected("cannot extract " + names[i] + " from " + archive.string() + ": " + r.error());
    if (auto why = validation_problem(dest, find_member(layout, names[i])->marker_table); !why.empty())
      problems[names[i]] = why;
  }
  if (!problems.empty())
    return unexpected("archive failed schema validation, refusing to restore: " + py_repr(problems));

  // 3. Safety copies of every live file first; a failure stops before any replace.
  const SysTime t = now();
  // The day folder and the file prefix come from the same `t`, so a restore running past midnight
  // still puts all its copies in one folder.
  const fs::path day_dir = layout.data_dir / "backups" / local_day(t);
  const std::string ts = backup_timestamp(t);
  bool day_dir_ready = false;
  for (const auto& name : names) {
    const fs::path live = find_member(layout, name)->live_path;
    // A database with no live file has nothing to save. The backup folders are made only once a
    // live file is found, so restoring onto an empty installation creates none.
    if (!fs::exists(live, ec)) continue;
    if (!day_dir_ready) {
      for (const auto& dir : {layout.data_dir / "backups", day_dir})
        if (auto err = make_private_dirs(dir)) return unexpected(*err);
      day_dir_ready = true;
    }
    // For "planning.db" the requested name is the timestamp followed by "_planning". The file is
    // claimed before it is filled, so a failed copy has to remove it again; copies already
    // finished for other files stay.
    auto copy = claim_fresh_db_file(day_dir, ts + "_" + fs::path(name).stem().string());
    if (!copy) return unexpected(copy.error());
    if (auto r = safe_sqlite_copy(live, *copy); !r) {
      fs::remove(*copy, ec);
      return unexpected("cannot take a safety copy of " + live.string() + ", nothing restored: " + r.error());
    }
    fs::last_write_time(*copy, fs::last_write_time(live, ec), ec);
  }

  // 4. Replace through SQLite, so a service holding a file open keeps a valid one.
  RestoreDataResult result{{}, layout.data_dir};
  // Each file is replaced on its own, with no rollback across files. If the second of three fails,
  // the first stays restored, the third is untouched, and the error names the first and the folder
  // holding the safety copies.
  for (const auto& name : names) {
    const fs::path live = find_member(layout, name)->live_path;
    if (auto r = safe_sqlite_copy(scratch->path() / name, live); !r) {
      return unexpected("restoring " + name + " failed: " + r.error() + "; already restored: " +
                        py_repr(Json(result.restored)) + "; the replaced files were copied to " + day_dir.string());
    }
    result.restored.push_back(name);
  }
  return result;
}

}  // namespace kav::storage
