#pragma once
// Read-only access to one project folder for the static readers: every path
// stays inside the folder (a link that leads out of it reads as absent), and
// a reader reads a bounded number of directory entries and bytes, so a huge
// or hostile repository cannot exhaust the service.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kav::infrastructure {

struct ReadLimits {
  size_t max_file_bytes = 4u << 20;
  size_t max_total_bytes = 64u << 20;
  size_t max_entries = 100000;  // directory entries listed
};

// A limit was reached: the reply says which, instead of a partial answer.
struct ReadLimitExceeded : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class ProjectFiles {
 public:
  // `root` must exist; it is resolved once, links included.
  explicit ProjectFiles(const std::filesystem::path& root, ReadLimits limits = {});
  const std::filesystem::path& root() const { return root_; }

  // A regular file's text; nullopt when it is absent, not a regular file, or
  // lies outside the root. `rel` is '/'-separated, relative to the root.
  std::optional<std::string> read(const std::string& rel);
  bool is_file(const std::string& rel);
  // Names of the sub-folders (links not followed) or of the regular files of
  // a folder, sorted; empty when the folder is absent or outside the root.
  std::vector<std::string> folders(const std::string& rel);
  std::vector<std::string> files(const std::string& rel);

  // Every file opened so far, relative to the root.
  const std::vector<std::string>& files_read() const { return read_; }

 private:
  bool inside(const std::filesystem::path& p) const;
  std::vector<std::string> list(const std::string& rel, bool want_folders);

  std::filesystem::path root_;
  ReadLimits limits_;
  size_t entries_ = 0;
  size_t bytes_ = 0;
  std::vector<std::string> read_;
};

// "a/b" joined, either side possibly empty.
std::string join_rel(const std::string& a, const std::string& b);

}  // namespace kav::infrastructure
