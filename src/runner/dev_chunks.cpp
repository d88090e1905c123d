#include "runner/dev_chunks.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "runtime/paths.hpp"

namespace kav {
namespace {

namespace fs = std::filesystem;

// Held while a claim looks at and takes over lock files. Exclusive creation
// alone keeps two claimants off one free chunk, but two that both find the
// same stale file could each delete it, the second deleting the first one's
// fresh claim; under this lock that cannot happen.
class GuardLock {
 public:
  explicit GuardLock(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0)
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~GuardLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  GuardLock(const GuardLock&) = delete;
  GuardLock& operator=(const GuardLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

bool is_stale(const fs::path& lock) {
  struct stat st {};
  if (::stat(lock.c_str(), &st) != 0) return false;
  return std::time(nullptr) - st.st_mtime > DEV_CHUNK_STALE_SECONDS;
}

}  // namespace

fs::path dev_chunk_lock_path(int n) {
  return resolve_desktop_user_data_dir() / (".dev-chunk-" + std::to_string(n) + ".lock");
}

std::optional<int> claim_dev_chunk() {
  GuardLock guard(resolve_desktop_user_data_dir() / ".dev-chunks.guard");
  if (!guard.held()) return std::nullopt;
  for (int n = 1; n <= NUM_CHUNKS; ++n) {
    const fs::path lock = dev_chunk_lock_path(n);
    if (is_stale(lock)) ::unlink(lock.c_str());
    const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) continue;  // held (or not creatable): try the next one
    const std::string pid = std::to_string(::getpid());
    const bool written = ::write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
    ::close(fd);
    if (written) return n;
    ::unlink(lock.c_str());  // a claim nobody can read back is no claim
  }
  return std::nullopt;
}

void release_dev_chunk(int n) {
  if (n < 1 || n > NUM_CHUNKS) return;
  ::unlink(dev_chunk_lock_path(n).c_str());
}

std::string chunk_context_name(int n) {
  return "dev-desktop-chunk" + std::to_string(n);
}
std::string chunk_desktop_profile(int n) {
  return "dev-chunk" + std::to_string(n);
}
std::string chunk_db_dir(int n) {
  return "db-desktop-dev-chunk" + std::to_string(n);
}

}  // namespace kav
