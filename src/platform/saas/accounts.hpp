#pragma once
// Hosted installations only: sign-in sessions, registration by access code,
// tenants and memberships, and user administration.
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/failure.hpp"
#include "platform/providers/seams.hpp"
#include "runtime/db.hpp"

namespace kav::platform::saas {

using providers::UserContext;

// ---- sessions: an access JWT and a refresh JWT whose digest lives in user_sessions ----
Result<Json> login(Db& db, std::string_view email, std::string_view password);
// Rotates: the presented refresh token is spent and a new pair issued. A spent
// token presented again ends every session of its user.
Result<Json> refresh_session(Db& db, std::string_view refresh_token);
Json logout(Db& db, std::string_view refresh_token);
// New account from a valid, unused, unexpired access code.
Result<Json> register_user(Db& db, std::string_view email, std::string_view password, std::string_view access_code,
                           const Json& name);

// ---- access codes ----
Result<Json> create_access_code(Db& db, const UserContext& caller, std::string_view role,
                                std::optional<int64_t> tenant_id, std::optional<int64_t> expires_in_days);
Json list_access_codes(Db& db, const UserContext& caller);
Result<Json> revoke_access_code(Db& db, const UserContext& caller, int64_t code_id);

// ---- tenants and memberships ----
Result<Json> get_tenant(Db& db, const UserContext& caller, int64_t tenant_id);
Json list_tenants(Db& db, const UserContext& caller);
Result<Json> create_tenant(Db& db, std::string_view name, const Json& slug);
Result<Json> user_memberships(Db& db, const UserContext& caller, int64_t user_id);
Result<Json> grant_membership(Db& db, const UserContext& caller, int64_t user_id, int64_t tenant_id,
                              std::string_view role);
Result<Json> revoke_membership(Db& db, const UserContext& caller, int64_t user_id, int64_t tenant_id);

// ---- user administration (admin and above; a tenant-scoped admin manages its tenant only) ----
Result<Json> create_user(Db& db, const UserContext& caller, const Json& body);
Json list_users(Db& db, const UserContext& caller, int64_t limit, int64_t offset);
Result<Json> set_user_role(Db& db, const UserContext& caller, int64_t user_id, std::string_view role);
Result<Json> set_user_active(Db& db, const UserContext& caller, int64_t user_id, bool active);

}  // namespace kav::platform::saas
