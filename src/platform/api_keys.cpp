#include "platform/api_keys.hpp"


#include <algorithm>
#include <cstdlib>
#include <span>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/text.hpp"
#include "platform/fernet.hpp"
#include "platform/providers/registry.hpp"
#include "platform/users.hpp"
#include "runtime/profile.hpp"

namespace kav::platform {
namespace {

constexpr std::string_view ANTHROPIC_PREFIX = "sk-ant-";
constexpr std::array<std::string_view, 5> GITHUB_PREFIXES{"ghp_", "gho_", "ghs_", "ghu_", "github_pat_"};
constexpr size_t MIN_KEY_BODY = 10;

bool body_ok(std::string_view rest, bool allow_dash) {
  return rest.size() >= MIN_KEY_BODY && std::all_of(rest.begin(), rest.end(), [&](unsigned char c) {
           return std::isalnum(c) || c == '_' || (allow_dash && c == '-');
         });
}

bool known(std::span<const std::string_view> providers, std::string_view p) {
  return std::find(providers.begin(), providers.end(), p) != providers.end();
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

Json key_entry(const Json& encrypted, const Json& updated_at) {
  if (encrypted.is_string())
    if (auto plain = decrypt_key(encrypted.get<std::string>()))
      return Json{{"masked", mask_key(*plain)}, {"updated_at", updated_at}};
  return Json{{"masked", nullptr}, {"corrupted", true}, {"updated_at", updated_at}};
}

// The present, non-null key fields, trimmed and checked: every refusal is
// collected before anything is stored.
Result<std::vector<std::pair<std::string, std::string>>> gather_keys(const Json& body,
                                                                     std::span<const std::string_view> providers) {
  std::vector<std::pair<std::string, std::string>> keys;
  for (auto p : providers) {
    auto it = body.find(std::string(p));
    if (it == body.end() || it->is_null() || !it->is_string()) continue;
    keys.emplace_back(p, strip(it->get<std::string>()));
  }
  if (keys.empty()) return fail(422, "At least one key field must be provided");
  Json refusals = Json::object();
  for (const auto& [p, k] : keys)
    if (auto why = key_refusal(p, k)) refusals[p] = *why;
  if (!refusals.empty()) return fail(422, refusals);
  return keys;
}

Error no_secret() {
  return detail_error(503, "API keys cannot be stored: neither API_KEYS_SECRET nor JWT_SECRET is configured on the "
                      "Platform service");
}

Result<std::vector<std::pair<std::string, std::string>>> encrypt_all(
    const std::vector<std::pair<std::string, std::string>>& keys) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [p, k] : keys) {
    auto token = encrypt_key(k);
    if (!token) return std::unexpected(no_secret());
    out.emplace_back(p, *token);
  }
  return out;
}

Json updated_list(const std::vector<std::pair<std::string, std::string>>& keys) {
  Json updated = Json::array();
  for (const auto& [p, k] : keys) updated.push_back(p);
  return updated;
}

// Stored keys belong to a user, and either to no project (user_api_keys) or
// to one project (project_api_keys).
struct Scope {
  int64_t user_id;
  std::optional<std::string_view> project;
};

Json read_sealed(Db& db, const Scope& scope) {
  Json out = Json::object();
  const Json rows =
      scope.project ? query_rows(db, "SELECT provider, encrypted_value, updated_at FROM project_api_keys "
                                     "WHERE user_id = ? AND project_name = ? ORDER BY provider",
                                 {scope.user_id, *scope.project})
                    : query_rows(db, "SELECT provider, encrypted_value, updated_at FROM user_api_keys "
                                     "WHERE user_id = ? ORDER BY provider", {scope.user_id});
  for (const auto& row : rows) out[row["provider"].get<std::string>()] = key_entry(row["encrypted_value"], row["updated_at"]);
  return out;
}

// Encrypts every key and upserts them in one transaction: all or nothing.
Result<Json> store_sealed(Db& db, const Scope& scope, const std::vector<std::pair<std::string, std::string>>& keys) {
  if (auto ok = require_user(db, scope.user_id); !ok) return std::unexpected(ok.error());
  auto sealed = encrypt_all(keys);
  if (!sealed) return std::unexpected(sealed.error());
  const std::string stamp = now_utc_z();
  WriteTx tx(db);
  for (const auto& [p, token] : *sealed) {
    if (scope.project)
      exec_sql(db,
               "INSERT INTO project_api_keys (user_id, project_name, provider, encrypted_value, created_at, updated_at) "
               "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (user_id, project_name, provider) "
               "DO UPDATE SET encrypted_value = excluded.encrypted_value, updated_at = excluded.updated_at",
               {scope.user_id, *scope.project, p, token, stamp, stamp});
    else
      exec_sql(db,
               "INSERT INTO user_api_keys (user_id, provider, encrypted_value, created_at, updated_at) "
               "VALUES (?, ?, ?, ?, ?) ON CONFLICT (user_id, provider) "
               "DO UPDATE SET encrypted_value = excluded.encrypted_value, updated_at = excluded.updated_at",
               {scope.user_id, p, token, stamp, stamp});
  }
  tx.commit();
  return Json{{"ok", true}, {"updated", updated_list(keys)}};
}

}  // namespace

std::string mask_key(std::string_view key) {
  const std::u32string cps = utf8_to_u32(key);
  if (cps.size() <= 8) return "****";
  return u32_to_utf8(std::u32string_view(cps).substr(0, cps.size() / 4)) + "..." +
         u32_to_utf8(std::u32string_view(cps).substr(cps.size() - 4));
}

std::optional<std::string> key_refusal(std::string_view provider, std::string_view key) {
  if (key.empty()) return std::string(provider) + " key must not be empty";
  if (provider == "anthropic") {
    if (key.starts_with(ANTHROPIC_PREFIX) && body_ok(key.substr(ANTHROPIC_PREFIX.size()), true)) return std::nullopt;
    return "Anthropic API key must start with 'sk-ant-' and be at least 17 characters long (letters, digits, '_' "
           "and '-' after the prefix)";
  }
  if (provider == "github") {
    for (auto prefix : GITHUB_PREFIXES)
      if (key.starts_with(prefix) && body_ok(key.substr(prefix.size()), false)) return std::nullopt;
    return "GitHub token must start with one of ghp_, gho_, ghs_, ghu_ or github_pat_, followed by at least 10 "
           "letters, digits or '_'";
  }
  return "Unknown provider: '" + std::string(provider) + "'";
}

std::string api_keys_secret() {
  std::string s = env("API_KEYS_SECRET");
  return s.empty() ? env("JWT_SECRET") : s;
}

std::expected<std::string, std::string> encrypt_key(std::string_view plain) {
  const std::string secret = api_keys_secret();
  if (secret.empty()) return std::unexpected("no API key secret is configured");
  return fernet_encrypt(sha256(secret), plain);
}

std::optional<std::string> decrypt_key(std::string_view token) {
  const std::string secret = api_keys_secret();
  if (secret.empty()) return std::nullopt;
  return fernet_decrypt(sha256(secret), token);
}

Json get_user_keys(Db& db, int64_t user_id) {
  Json out = Json::object();
  if (IS_DESKTOP()) {
    auto keychain = providers::resolve<providers::CredentialProvider>();
    for (auto p : USER_KEY_PROVIDERS)
      if (auto key = keychain->get_api_key(p)) out[std::string(p)] = Json{{"masked", mask_key(*key)}, {"updated_at", nullptr}};
    return out;
  }
  return read_sealed(db, {user_id, std::nullopt});
}

Result<Json> put_user_keys(Db& db, int64_t user_id, const Json& body) {
  auto keys = gather_keys(body, USER_KEY_PROVIDERS);
  if (!keys) return std::unexpected(keys.error());
  if (IS_DESKTOP()) {
    auto keychain = providers::resolve<providers::CredentialProvider>();
    for (const auto& [p, k] : *keys) keychain->set_api_key(p, k);
    return Json{{"ok", true}, {"updated", updated_list(*keys)}};
  }
  return store_sealed(db, {user_id, std::nullopt}, *keys);
}

Result<Json> delete_user_key(Db& db, int64_t user_id, std::string_view provider) {
  if (!known(USER_KEY_PROVIDERS, provider)) return fail(404, "Unknown provider: '" + std::string(provider) + "'");
  if (IS_DESKTOP())
    providers::resolve<providers::CredentialProvider>()->set_api_key(provider, "");
  else
    exec_sql(db, "DELETE FROM user_api_keys WHERE user_id = ? AND provider = ?", {user_id, provider});
  return Json{{"ok", true}, {"deleted", provider}};
}

Json get_project_keys(Db& db, int64_t user_id, std::string_view project) { return read_sealed(db, {user_id, project}); }

Result<Json> put_project_keys(Db& db, int64_t user_id, std::string_view project, const Json& body) {
  auto keys = gather_keys(body, PROJECT_KEY_PROVIDERS);
  if (!keys) return std::unexpected(keys.error());
  if (IS_DESKTOP()) ensure_desktop_user(db, user_id);
  return store_sealed(db, {user_id, project}, *keys);
}

Result<Json> delete_project_key(Db& db, int64_t user_id, std::string_view project, std::string_view provider) {
  if (!known(PROJECT_KEY_PROVIDERS, provider)) return fail(404, "Unknown provider: '" + std::string(provider) + "'");
  exec_sql(db, "DELETE FROM project_api_keys WHERE user_id = ? AND project_name = ? AND provider = ?",
           {user_id, project, provider});
  return Json{{"ok", true}, {"deleted", provider}};
}

Result<Json> resolve_project_key(Db& db, int64_t user_id, std::string_view project, std::string_view provider) {
  if (!known(PROJECT_KEY_PROVIDERS, provider)) return fail(404, "Unknown provider: '" + std::string(provider) + "'");
  auto answer = [](const char* source, const Json& encrypted) {
    if (encrypted.is_string())
      if (auto plain = decrypt_key(encrypted.get<std::string>()))
        return Json{{"set", true}, {"source", source}, {"masked", mask_key(*plain)}};
    return Json{{"set", true}, {"source", source}, {"masked", nullptr}, {"corrupted", true}};
  };
  auto own = query_value(db, "SELECT encrypted_value FROM project_api_keys WHERE user_id = ? AND project_name = ? "
                             "AND provider = ?", {user_id, project, provider});
  if (!own.is_null()) return answer("project", own);
  auto global = query_value(db, "SELECT encrypted_value FROM user_api_keys WHERE user_id = ? AND provider = ?",
                            {user_id, provider});
  if (!global.is_null()) return answer("global", global);
  return Json{{"set", false}, {"source", nullptr}, {"masked", nullptr}};
}

bool has_github_key(Db& db, int64_t user_id, std::string_view project) {
  if (!query_value(db, "SELECT 1 FROM project_api_keys WHERE user_id = ? AND project_name = ? AND provider = 'github'",
                   {user_id, project})
           .is_null())
    return true;
  // The desktop keeps the user's own keys in the keychain, not in user_api_keys.
  if (IS_DESKTOP()) return providers::resolve<providers::CredentialProvider>()->get_api_key("github").has_value();
  return !query_value(db, "SELECT 1 FROM user_api_keys WHERE user_id = ? AND provider = 'github'", {user_id}).is_null();
}

}  // namespace kav::platform
