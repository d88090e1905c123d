/*
 * Reads and replaces whole files, creates folders, and decides whether names and paths stay inside
 * a given folder. Failures come back as values: the readers return nullopt, while
 * write_file_atomic and make_dirs return an error text, so nullopt from those two means success.
 * is_safe_path_component and is_relative_inside judge the text alone and never touch the disk;
 * is_within resolves symlinks first. is_worktree_of combines is_within with small pointer files
 * read through read_file.
 */
#include "common/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "common/text.hpp"

namespace kav {

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

std::optional<std::string> read_file(const fs::path& path, std::string& error) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  // On Linux a folder can be opened for reading and fails only at the read, so EISDIR is set by
  // hand to give the caller a clear reason.
  if (in && fs::is_directory(path)) errno = EISDIR;
  if (!in || errno == EISDIR) {
    // A failed stream need not leave errno set; ENOENT then stands in, so the message never reads
    // "Success".
    const int e = errno ? errno : ENOENT;
    error = std::string(std::strerror(e)) + ": '" + path.string() + "'";
    return std::nullopt;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    error = "read failed: '" + path.string() + "'";
    return std::nullopt;
  }
  return std::move(ss).str();
}

std::optional<std::string> write_file_atomic(const fs::path& path, std::string_view content, unsigned mode) {
  // A bare file name has no parent, so its temporary file goes into the current folder. Sharing
  // the target's folder also matters because rename cannot cross filesystems.
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::random_device rd;
  const std::string tmp_name = "." + path.filename().string() + ".tmp" + std::to_string(getpid()) + "." +
                               std::to_string(rd());
  const fs::path tmp = dir / tmp_name;
  // O_EXCL makes the call fail if the name already exists, symlinks included, so nothing that is
  // already there gets written to.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return "cannot create " + tmp.string() + ": " + std::strerror(errno);
  ::fchmod(fd, mode);  // the umask must not widen or narrow what was asked for
  size_t off = 0;
  while (off < content.size()) {
    const ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      // A signal arrived before any byte was written: try again from the same offset.
      if (errno == EINTR) continue;
      // The text is taken before close and unlink, since either may overwrite errno.
      std::string err = std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return "cannot write " + path.string() + ": " + err;
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    std::string err = std::strerror(errno);
    ::unlink(tmp.c_str());
    return "cannot write " + path.string() + ": " + err;
  }
  // Must come after the fsync above, or a crash could leave the target name on content that never
  // reached the disk.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string err = std::strerror(errno);
    ::unlink(tmp.c_str());
    return "cannot replace " + path.string() + ": " + err;
  }
  return std::nullopt;
}

std::optional<std::string> make_dirs(const fs::path& path, unsigned mode) {
  std::error_code ec;
  // A folder that already exists counts as success and keeps the mode it has.
  if (fs::is_directory(path, ec)) return std::nullopt;
  // The root folder is its own parent, so the comparison stops "/" from being treated as its own
  // missing parent.
  if (path.has_parent_path() && path.parent_path() != path) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return "cannot create " + path.parent_path().string() + ": " + ec.message();
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
    return "cannot create " + path.string() + ": " + std::strerror(errno);
  return std::nullopt;
}

bool is_safe_path_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == '\0') return false;
  return true;
}

bool is_relative_inside(std::string_view path) {
  if (path.empty()) return true;
  if (path.find('\0') != std::string_view::npos) return false;
  if (path.front() == '/' || path.front() == '\\') return false;
  if (path.size() >= 2 && path[1] == ':') return false;  // a drive letter
  size_t start = 0;
  while (true) {
    const size_t end = path.find_first_of("/\\", start);
    // Whole components are compared: "a/../b" fails at its second one, while "a..b" passes. On the
    // last component `end` is npos, which makes substr take the rest.
    if (path.substr(start, end == std::string_view::npos ? end : end - start) == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool is_within(const fs::path& root, const fs::path& candidate) {
  std::error_code ec;
  // weakly_canonical accepts a path whose tail does not exist yet, so a file can be checked before
  // it is created.
  const fs::path r = fs::weakly_canonical(root, ec);
  if (ec) return false;
  const fs::path c = fs::weakly_canonical(candidate, ec);
  if (ec) return false;
  // Going by component rather than by text prefix keeps "/srv/ab" out of "/srv/a". A candidate
  // equal to the root counts as inside.
  auto rit = r.begin();
  auto cit = c.begin();
  for (; rit != r.end(); ++rit, ++cit) {
    if (rit->empty()) continue;  // trailing separator
    if (cit == c.end() || *rit != *cit) return false;
  }
  return true;
}

namespace {

// The path a small pointer file names ("gitdir: X" or a bare path), relative
// to the folder that holds it.
std::optional<fs::path> pointer_file(const fs::path& file, std::string_view prefix) {
  std::error_code ec;
  // symlink_status does not follow links, so a symlink is refused even when it leads to a regular
  // file.
  if (!fs::is_regular_file(fs::symlink_status(file, ec)) || fs::file_size(file, ec) > 4096) return std::nullopt;
  auto text = read_file(file);
  if (!text) return std::nullopt;
  std::string line = strip(*text);
  if (!line.starts_with(prefix)) return std::nullopt;
  fs::path target = strip(std::string_view(line).substr(prefix.size()));
  if (target.empty()) return std::nullopt;
  if (target.is_relative()) target = file.parent_path() / target;
  return fs::weakly_canonical(target, ec);
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  // With an error code passed, a missing file gives false instead of an exception.
  return fs::equivalent(a, b, ec);
}

}  // namespace

bool is_worktree_of(const fs::path& folder, const fs::path& project) {
  const auto entry = pointer_file(folder / ".git", "gitdir:");
  if (!entry) return false;
  const fs::path worktrees = project / ".git" / "worktrees";
  // is_within accepts the root itself, so the worktrees folder has to be ruled out separately: the
  // entry must lie below it.
  if (!is_within(worktrees, *entry) || same_file(worktrees, *entry)) return false;
  // The entry's own file holds a bare path, hence the empty prefix. Without this second look, a
  // folder could name an entry that belongs to another worktree.
  const auto back = pointer_file(*entry / "gitdir", "");
  return back && same_file(*back, folder / ".git");
}

fs::path executable_dir() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  // If the /proc link cannot be read, the current folder is the answer.
  if (ec) return fs::current_path();
  return p.parent_path();
}

}  // namespace kav
