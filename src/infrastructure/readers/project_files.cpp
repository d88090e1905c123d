/*
 * Lists and reads files below one resolved root while counting what has been consumed. Each access
 * checks that the path is inside the root before using it. The entry and byte counters belong to
 * the object and are never reset, so one instance should serve one request. Absent or outside
 * paths give empty results; exceeding a limit throws.
 */
#include "infrastructure/readers/project_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "common/files.hpp"

namespace kav::infrastructure {
namespace fs = std::filesystem;

std::string join_rel(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "/" + b;
}

// canonical throws when the root does not exist.
ProjectFiles::ProjectFiles(const fs::path& root, ReadLimits limits) : root_(fs::canonical(root)), limits_(limits) {}

bool ProjectFiles::inside(const fs::path& p) const { return is_within(root_, p); }

std::optional<std::string> ProjectFiles::read(const std::string& rel) {
  const fs::path p = root_ / rel;
  std::error_code ec;
  if (!fs::is_regular_file(p, ec) || !inside(p)) return std::nullopt;
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Checked again on the open descriptor, so type and size describe the file actually opened
  // rather than whatever the path named earlier.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  if (size > limits_.max_file_bytes) {
    ::close(fd);
    throw ReadLimitExceeded(rel + " is larger than the " + std::to_string(limits_.max_file_bytes >> 20) +
                            " MiB a reader reads from one file");
  }
  // Tested before allocating, so an oversized file costs no memory.
  if (bytes_ + size > limits_.max_total_bytes) {
    ::close(fd);
    throw ReadLimitExceeded("the files to read exceed the " + std::to_string(limits_.max_total_bytes >> 20) +
                            " MiB a reader reads in one request");
  }
  std::string text(size, '\0');
  size_t got = 0;
  // read may return fewer bytes than asked for; an error or early end stops the loop and keeps
  // what was read.
  while (got < size) {
    const ssize_t n = ::read(fd, text.data() + got, size - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // Trims the padding left if the file shrank after its size was taken.
  text.resize(got);
  bytes_ += got;
  read_.push_back(rel);
  return text;
}

bool ProjectFiles::is_file(const std::string& rel) {
  std::error_code ec;
  const fs::path p = root_ / rel;
  return fs::is_regular_file(p, ec) && inside(p);
}

std::vector<std::string> ProjectFiles::list(const std::string& rel, bool want_folders) {
  std::vector<std::string> names;
  const fs::path dir = root_ / rel;
  std::error_code ec;
  if (!fs::is_directory(dir, ec) || !inside(dir)) return names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Counts entries of every kind, not just those returned.
    if (++entries_ > limits_.max_entries)
      throw ReadLimitExceeded("the project holds more than the " + std::to_string(limits_.max_entries) +
                              " directory entries a reader lists in one request");
    // Linked folders are left out, so a recursive walk cannot loop; linked files are listed, and
    // read checks where they lead.
    const bool hit = want_folders ? it->is_directory(ec) && !it->is_symlink(ec) : it->is_regular_file(ec);
    if (hit) names.push_back(it->path().filename().string());
  }
  // Directory order is unspecified, so sorting keeps replies stable.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> ProjectFiles::folders(const std::string& rel) { return list(rel, true); }
std::vector<std::string> ProjectFiles::files(const std::string& rel) { return list(rel, false); }

}  // namespace kav::infrastructure
