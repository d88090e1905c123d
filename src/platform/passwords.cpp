/*
 * Hashes and checks passwords with bcrypt through libcrypt, and runs the password change.
 * change_password rejects an unsuitable new password first, then takes a slot in the
 * AttemptWindow, and only after that reads the stored hash and checks the current password. A
 * successful change empties the user's window, while a wrong current password leaves its slot
 * used.
 */
#include "platform/passwords.hpp"

#include <crypt.h>

#include <memory>
#include <stdexcept>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/text.hpp"

namespace kav::platform {
namespace {

bool is_bcrypt_hash(std::string_view h) {
  return h.size() == 60 && (h.starts_with("$2a$") || h.starts_with("$2b$") || h.starts_with("$2y$"));
}

// crypt_rn keeps its work area (about 32 KiB) in the caller's buffer.
std::optional<std::string> bcrypt(std::string_view plain, const char* setting) {
  // c_str() ends at the first NUL, so any text after it would not count towards the hash.
  if (plain.find('\0') != std::string_view::npos) return std::nullopt;
  auto data = std::make_unique<crypt_data>();
  const std::string phrase(plain);
  const char* out = crypt_rn(phrase.c_str(), setting, data.get(), sizeof(crypt_data));
  if (!out || out[0] == '*') return std::nullopt;
  // out points into data, so the hash is copied before the buffer goes.
  return std::string(out);
}

}  // namespace

std::string hash_password(std::string_view plain, int cost) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, salt, sizeof salt))
    throw std::runtime_error("bcrypt: cannot make a salt");
  auto hashed = bcrypt(plain, salt);
  if (!hashed) throw std::invalid_argument("bcrypt: the password cannot be hashed (it contains a NUL character)");
  return *hashed;
}

bool verify_password(std::string_view plain, std::string_view hashed) {
  if (!is_bcrypt_hash(hashed)) return false;
  // A bcrypt hash carries its own variant, cost and salt, so the stored hash serves as the setting
  // and the same password gives the same 60 characters.
  const std::string setting(hashed);
  auto computed = bcrypt(plain, setting.c_str());
  return computed && constant_time_equals(*computed, hashed);
}

std::optional<int> AttemptWindow::try_attempt(int64_t user_id) {
  const auto t = now();
  std::lock_guard lk(mu_);
  auto& times = attempts_[user_id];
  while (!times.empty() && t - times.front() >= window_) times.pop_front();
  // A refused attempt is not recorded, so retrying does not lengthen the wait.
  if (times.size() >= limit_) {
    // The cast drops the fraction and the added 1 makes up for it. With a window of 900 seconds
    // and an oldest attempt 100.4 seconds old, 799.6 are left, which gives 799 + 1 = 800.
    const auto wait = std::chrono::duration_cast<std::chrono::seconds>(times.front() + window_ - t).count();
    return static_cast<int>(wait) + 1;
  }
  times.push_back(t);
  return std::nullopt;
}

void AttemptWindow::clear(int64_t user_id) {
  std::lock_guard lk(mu_);
  attempts_.erase(user_id);
}

Result<void> change_password(Db& db, AttemptWindow& window, int64_t user_id, std::string_view current_password,
                             std::string_view new_password) {
  if (cp_length(new_password) < MIN_PASSWORD_LENGTH) return fail(422, "New password must be at least 8 characters");
  if (new_password == current_password) return fail(400, "New password must differ from the current password");
  if (new_password.find('\0') != std::string_view::npos)
    return fail(422, "New password must not contain NUL characters");
  if (auto wait = window.try_attempt(user_id)) {
    Error f = detail_error(429, "Too many password change attempts. Try again later.");
    f.retry_after = *wait;
    return std::unexpected(f);
  }
  auto stored = query_value(db, "SELECT hashed_password FROM users WHERE id = ?", {user_id});
  if (stored.is_null()) return fail(404, "User not found");
  if (!verify_password(current_password, stored.is_string() ? stored.get<std::string>() : ""))
    return fail(400, "Current password is incorrect");
  exec_sql(db, "UPDATE users SET hashed_password = ? WHERE id = ?", {hash_password(new_password), user_id});
  window.clear(user_id);
  return {};
}

}  // namespace kav::platform
