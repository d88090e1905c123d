/*
 * Issues two kinds of credential. Personal access tokens are random text whose digest is kept in
 * personal_access_tokens, where they can be listed and revoked. Access and refresh tokens are JWTs
 * that carry their own claims and expiry, leave no row here, and go through sign() on the way out
 * and decode_token() on the way in, both using jwt_secret().
 */
#include "platform/tokens.hpp"

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "platform/users.hpp"
#include "runtime/auth.hpp"
#include "runtime/profile.hpp"

namespace kav::platform {
namespace {

int64_t epoch_seconds(SysTime t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }

std::expected<std::string, std::string> sign(const Json& claims) {
  const std::string secret = jwt_secret();
  if (secret.empty()) return std::unexpected(JWT_SECRET_MISSING);
  auto token = jwt_encode_hs256(claims, secret);
  if (!token) return std::unexpected("the token could not be signed");
  return *token;
}

}  // namespace

std::string new_personal_access_token() { return std::string(PAT_PREFIX) + random_hex(32); }

MintedToken mint_token_for_user(Db& db, int64_t user_id, const std::optional<std::string>& name,
                                const std::optional<std::string>& expires_at) {
  if (IS_DESKTOP()) ensure_desktop_user(db, user_id);
  MintedToken out{new_personal_access_token(), 0};
  exec_sql(db,
           "INSERT INTO personal_access_tokens (user_id, token_hash, name, created_at, expires_at) VALUES (?, ?, ?, ?, ?)",
           {user_id, sha256_hex(out.token), name ? Json(*name) : Json(nullptr), now_utc_z(),
            expires_at ? Json(*expires_at) : Json(nullptr)});
  // Read straight after the insert: another insert on this connection would change the answer.
  out.id = last_insert_id(db);
  return out;
}

MintedToken mint_run_token(Db& db, int64_t user_id, std::string_view session_id) {
  // Session "abc" gives the name "run:abc", and a token minted at 10:00 expires at 16:00 UTC.
  return mint_token_for_user(db, user_id, "run:" + std::string(session_id), utc_seconds_z(now() + RUN_TOKEN_LIFETIME));
}

Json list_tokens(Db& db, int64_t user_id) {
  return query_rows(db,
                    "SELECT id, name, created_at, last_used_at, revoked_at FROM personal_access_tokens "
                    "WHERE user_id = ? ORDER BY created_at DESC, id DESC",
                    {user_id});
}

bool revoke_token(Db& db, int64_t user_id, int64_t token_id) {
  // Matching user_id as well keeps one user from revoking another's token. Revoking twice returns
  // true again and moves revoked_at to the later time.
  return exec_sql(db, "UPDATE personal_access_tokens SET revoked_at = ? WHERE id = ? AND user_id = ?",
                  {now_utc_z(), token_id, user_id}) > 0;
}

std::expected<std::string, std::string> create_access_token(int64_t user_id, std::string_view role,
                                                            std::optional<int64_t> active_tenant_id) {
  // One clock reading serves both claims, so exp is exactly 900 seconds after iat.
  const auto t = now();
  return sign(Json{{"sub", std::to_string(user_id)},
                   {"role", role},
                   {"type", "access"},
                   {"iat", epoch_seconds(t)},
                   {"exp", epoch_seconds(t + ACCESS_TOKEN_LIFETIME)},
                   {"active_tenant_id", active_tenant_id ? Json(*active_tenant_id) : Json(nullptr)}});
}

std::expected<std::string, std::string> create_refresh_token(int64_t user_id) {
  const auto t = now();
  return sign(Json{{"sub", std::to_string(user_id)},
                   {"type", "refresh"},
                   {"jti", random_uuid()},
                   {"iat", epoch_seconds(t)},
                   {"exp", epoch_seconds(t + REFRESH_TOKEN_LIFETIME)}});
}

// The "type" claim is not looked at, so a caller that accepts just access or just refresh tokens
// has to compare it.
std::expected<Json, std::string> decode_token(std::string_view token) {
  const std::string secret = jwt_secret();
  if (secret.empty()) return std::unexpected(JWT_SECRET_MISSING);
  auto claims = jwt_decode_hs256(token, secret);
  if (!claims) return std::unexpected("Invalid or expired token");
  return *claims;
}

}  // namespace kav::platform
