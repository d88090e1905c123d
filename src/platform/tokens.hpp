#pragma once
// Personal access tokens (minted here, checked by every service) and the
// signed JWTs of a hosted sign-in.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "runtime/db.hpp"

namespace kav::platform {

inline constexpr std::chrono::hours RUN_TOKEN_LIFETIME{6};
inline constexpr std::chrono::minutes ACCESS_TOKEN_LIFETIME{15};
inline constexpr std::chrono::hours REFRESH_TOKEN_LIFETIME{24 * 7};

// "kav_pat_" and 64 lower-case hex digits from 32 secure random bytes.
std::string new_personal_access_token();

struct MintedToken {
  std::string token;  // shown once, never stored
  int64_t id = 0;
};

// Stores only the token's SHA-256 digest. Under desktop it first creates the
// local user's row. Does not commit: the caller owns the transaction.
MintedToken mint_token_for_user(Db& db, int64_t user_id, const std::optional<std::string>& name,
                                const std::optional<std::string>& expires_at);
// A token for one agent run: named "run:<session id>", living six hours.
MintedToken mint_run_token(Db& db, int64_t user_id, std::string_view session_id);
// The user's tokens, newest first, revoked ones included; never the token or its digest.
Json list_tokens(Db& db, int64_t user_id);
// Sets revoked_at; false when the id is not one of the user's tokens.
bool revoke_token(Db& db, int64_t user_id, int64_t token_id);

// ---- JWTs (HS256 with JWT_SECRET; without it nothing is signed or verified) ----
inline constexpr const char* JWT_SECRET_MISSING =
    "JWT_SECRET is not configured on the Platform service, so it cannot sign in users or issue tokens";

std::expected<std::string, std::string> create_access_token(int64_t user_id, std::string_view role,
                                                            std::optional<int64_t> active_tenant_id);
std::expected<std::string, std::string> create_refresh_token(int64_t user_id);
// The verified claims: signature, algorithm and expiry checked.
std::expected<Json, std::string> decode_token(std::string_view token);

}  // namespace kav::platform
