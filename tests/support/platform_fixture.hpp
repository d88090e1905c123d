#pragma once
// Builds real platform.db contents (users, tokens, tenants) for credential tests.
#include <filesystem>
#include <optional>
#include <string>

#include "runtime/db.hpp"

namespace kav::test {

class PlatformFixture {
 public:
  explicit PlatformFixture(const std::filesystem::path& db_path);
  int64_t add_user(const std::string& email, const std::string& role, bool active = true);
  // Stores the token's digest; returns the token text.
  std::string add_token(int64_t user_id, const std::optional<std::string>& expires_at = std::nullopt,
                        const std::optional<std::string>& revoked_at = std::nullopt);
  int64_t add_tenant(const std::string& name);
  void add_membership(int64_t user_id, int64_t tenant_id, const std::string& role, const std::string& granted_at);
  std::optional<std::string> last_used_at(const std::string& token);
  Db& db() { return *db_; }

 private:
  static bool caller_rank_known(const std::string& role);
  DbPtr db_;
};

}  // namespace kav::test
