#pragma once
// The caller's keys for outside providers, and per-project overrides.
// Stored keys are Fernet tokens; replies only ever show a masked form.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/failure.hpp"
#include "runtime/db.hpp"

namespace kav::platform {

inline constexpr std::array<std::string_view, 2> USER_KEY_PROVIDERS{"anthropic", "github"};
inline constexpr std::array<std::string_view, 1> PROJECT_KEY_PROVIDERS{"github"};

// "****" up to 8 characters; else the first quarter, "...", the last 4.
std::string mask_key(std::string_view key);
// Why a trimmed key is not of the provider's form, or nullopt when it is.
std::optional<std::string> key_refusal(std::string_view provider, std::string_view trimmed_key);

// API_KEYS_SECRET, else JWT_SECRET; "" when neither is configured.
std::string api_keys_secret();
std::expected<std::string, std::string> encrypt_key(std::string_view plain);
// nullopt for a value that does not decrypt (another secret, damaged text).
std::optional<std::string> decrypt_key(std::string_view token);

// Per-user keys: the desktop keeps them in the keychain, a hosted
// installation in user_api_keys.
Json get_user_keys(Db& db, int64_t user_id);
Result<Json> put_user_keys(Db& db, int64_t user_id, const Json& body);
Result<Json> delete_user_key(Db& db, int64_t user_id, std::string_view provider);

// Per-project keys: in project_api_keys under both profiles.
Json get_project_keys(Db& db, int64_t user_id, std::string_view project);
Result<Json> put_project_keys(Db& db, int64_t user_id, std::string_view project, const Json& body);
Result<Json> delete_project_key(Db& db, int64_t user_id, std::string_view project, std::string_view provider);
// The project's own key wins, then the user's stored key.
Result<Json> resolve_project_key(Db& db, int64_t user_id, std::string_view project, std::string_view provider);

// Whether the user has a GitHub key for the project (its own, else the
// user's), found without opening it: the Project Start step github_cli_auth.
bool has_github_key(Db& db, int64_t user_id, std::string_view project);

}  // namespace kav::platform
