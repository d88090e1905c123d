/*
 * Fills a platform database with rows for credential tests over one connection that the fixture
 * holds. The ids returned by add_user and add_tenant are what add_token and add_membership take to
 * link their rows. A token's text exists only as add_token's return value: the table gets its
 * SHA-256 digest, and last_used_at hashes the text again to find the row.
 */
#include "support/platform_fixture.hpp"

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "platform/db/platform_db.hpp"

namespace kav::test {

PlatformFixture::PlatformFixture(const std::filesystem::path& db_path) {
  std::filesystem::create_directories(db_path.parent_path());
  db_ = platform::get_platform_connection(db_path);
}

int64_t PlatformFixture::add_user(const std::string& email, const std::string& role, bool active) {
  // The schema only admits the four roles; an unknown one is written past the check.
  if (caller_rank_known(role)) {
    exec_sql(*db_, "INSERT INTO users (email, hashed_password, role, created_at, is_active) VALUES (?, '', ?, ?, ?)",
             {email, role, now_utc_z(), active ? 1 : 0});
  } else {
    db_->exec("PRAGMA ignore_check_constraints = ON");
    exec_sql(*db_, "INSERT INTO users (email, hashed_password, role, created_at, is_active) VALUES (?, '', ?, ?, ?)",
             {email, role, now_utc_z(), active ? 1 : 0});
    db_->exec("PRAGMA ignore_check_constraints = OFF");
  }
  return last_insert_id(*db_);
}

bool PlatformFixture::caller_rank_known(const std::string& role) {
  return role == "viewer" || role == "member" || role == "admin" || role == "super_admin";
}

// Times are stored as given, so a test can pass an expiry already in the past. An absent time is
// bound as null, not as an empty string.
std::string PlatformFixture::add_token(int64_t user_id, const std::optional<std::string>& expires_at,
                                       const std::optional<std::string>& revoked_at) {
  const std::string token = "kav_pat_" + random_hex(32);
  exec_sql(*db_,
           "INSERT INTO personal_access_tokens (user_id, token_hash, name, created_at, expires_at, revoked_at) "
           "VALUES (?, ?, 'test', ?, ?, ?)",
           {user_id, sha256_hex(token), now_utc_z(), expires_at ? Json(*expires_at) : Json(nullptr),
            revoked_at ? Json(*revoked_at) : Json(nullptr)});
  return token;
}

int64_t PlatformFixture::add_tenant(const std::string& name) {
  exec_sql(*db_, "INSERT INTO tenants (name, slug, created_at) VALUES (?, ?, ?)", {name, name, now_utc_z()});
  return last_insert_id(*db_);
}

// The grant time comes from the caller, unlike the creation times above, so a test can decide
// which membership is older.
void PlatformFixture::add_membership(int64_t user_id, int64_t tenant_id, const std::string& role,
                                     const std::string& granted_at) {
  exec_sql(*db_, "INSERT INTO user_tenants (user_id, tenant_id, role, granted_at) VALUES (?, ?, ?, ?)",
           {user_id, tenant_id, role, granted_at});
}

std::optional<std::string> PlatformFixture::last_used_at(const std::string& token) {
  auto v = query_value(*db_, "SELECT last_used_at FROM personal_access_tokens WHERE token_hash = ?",
                       {sha256_hex(token)});
  // A null column, as for a token not used yet, is no string and gives nullopt.
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

}  // namespace kav::test
