// Creates platform.db at the given path (when missing) with one member user and
// prints a fresh personal access token for it. With a tenant name, the user is
// also a member of that tenant, and its id is printed after the token.
// Used by the benchmark scripts.
#include <cstdio>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "platform/db/platform_db.hpp"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s PLATFORM_DB_PATH [TENANT_NAME]\n", argv[0]);
    return 2;
  }
  std::filesystem::create_directories(std::filesystem::path(argv[1]).parent_path());
  auto db = kav::platform::get_platform_connection(argv[1]);
  kav::exec_sql(*db,
                "INSERT OR IGNORE INTO users (email, hashed_password, role, created_at) VALUES ('bench@local', '', "
                "'member', ?)",
                {kav::now_utc_z()});
  const auto user = kav::query_value(*db, "SELECT id FROM users WHERE email = 'bench@local'");
  const std::string token = "kav_pat_" + kav::random_hex(32);
  kav::exec_sql(*db,
                "INSERT INTO personal_access_tokens (user_id, token_hash, name, created_at) VALUES (?, ?, 'bench', ?)",
                {user, kav::sha256_hex(token), kav::now_utc_z()});
  if (argc == 3) {
    kav::exec_sql(*db, "INSERT OR IGNORE INTO tenants (name, slug, created_at) VALUES (?, ?, ?)",
                  {argv[2], argv[2], kav::now_utc_z()});
    const auto tenant = kav::query_value(*db, "SELECT id FROM tenants WHERE name = ?", {argv[2]});
    kav::exec_sql(*db, "INSERT OR IGNORE INTO user_tenants (user_id, tenant_id, role) VALUES (?, ?, 'member')",
                  {user, tenant});
    std::printf("%s %lld\n", token.c_str(), static_cast<long long>(tenant.get<int64_t>()));
    return 0;
  }
  std::printf("%s\n", token.c_str());
  return 0;
}
