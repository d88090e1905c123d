#pragma once
// bcrypt password hashes and the password-change attempt window.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/failure.hpp"
#include "runtime/db.hpp"

namespace kav::platform {

inline constexpr int BCRYPT_COST = 12;
inline constexpr size_t MIN_PASSWORD_LENGTH = 8;

// "$2b$" hash with a fresh salt. Throws for text bcrypt cannot take (a NUL).
std::string hash_password(std::string_view plain, int cost = BCRYPT_COST);
// True only for a bcrypt hash ($2a$, $2b$, $2y$) that the password matches;
// an empty hash or one of any other scheme never matches.
bool verify_password(std::string_view plain, std::string_view hashed);

// Attempts per user within a sliding window, in this process's memory.
class AttemptWindow {
 public:
  explicit AttemptWindow(size_t limit = 5, std::chrono::seconds window = std::chrono::seconds(900))
      : limit_(limit), window_(window) {}
  // Records the attempt, or refuses with the whole seconds to wait (Retry-After).
  std::optional<int> try_attempt(int64_t user_id);
  void clear(int64_t user_id);

 private:
  size_t limit_;
  std::chrono::seconds window_;
  std::mutex mu_;
  std::map<int64_t, std::deque<std::chrono::system_clock::time_point>> attempts_;
};

// The whole password change: length, sameness, attempt window, current
// password, then the new hash (committed) and a cleared window.
Result<void> change_password(Db& db, AttemptWindow& window, int64_t user_id, std::string_view current_password,
                             std::string_view new_password);

}  // namespace kav::platform
