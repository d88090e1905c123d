#pragma once
// Credentials, roles and tenants for every service: the shared service key,
// personal access tokens (checked against platform.db) and HS256 JWTs.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "runtime/db.hpp"
#include "runtime/http_types.hpp"

namespace kav {

enum class Role { viewer, member, admin, super_admin };
std::string_view role_name(Role r);

inline const std::map<std::string, int, std::less<>> ROLE_ORDER{
    {"viewer", 0}, {"member", 1}, {"admin", 2}, {"super_admin", 3}};

int caller_rank(std::string_view role);    // -1 for a role not in ROLE_ORDER
int required_rank(std::string_view role);  // 999 for a role not in ROLE_ORDER

inline constexpr std::string_view PAT_PREFIX = "kav_pat_";
// The fixed identity of a desktop installation.
inline constexpr int64_t DESKTOP_USER_ID = 1;

// Routes exempt from credential checks, by service.
const std::vector<std::pair<std::string_view, std::string_view>>& public_routes(std::string_view service);
bool is_public_route(std::string_view service, std::string_view method, std::string_view path);

struct AuthOutcome {
  std::optional<Json> claims;  // set on success
  int status = 401;
  std::string message;
};

// The whole credential check, from the two headers. Never throws.
AuthOutcome authenticate(const std::optional<std::string>& internal_key_header,
                         const std::optional<std::string>& authorization_header);

// Claims for a valid personal access token, reading platform.db without ever
// creating it; nullopt for an unknown, revoked or expired token, an inactive
// user or an unreadable database. Moves last_used_at (one-second resolution).
std::optional<Json> verify_personal_access_token(std::string_view token);

// The tenant a caller acts in by default: none for super_admin, else the most
// recently granted membership (ties by tenant name).
std::optional<int64_t> default_active_tenant(Db& db, int64_t user_id, std::string_view role);
std::optional<int64_t> default_active_tenant(PooledDb& db, int64_t user_id, std::string_view role);

// HS256 with the given secret; an empty secret signs and verifies nothing.
std::optional<std::string> jwt_encode_hs256(const Json& claims, std::string_view secret);
// Signature, algorithm and expiry checked; the claims on success.
std::optional<Json> jwt_decode_hs256(std::string_view token, std::string_view secret);
std::string jwt_secret();  // JWT_SECRET, or "" when not configured

// Hand-written services: verify the request's credential and store its claims
// (true), or fill `res` with the refusal (false).
bool require_jwt_auth(http::Request& req, http::Response& res);
bool require_role(http::Request& req, http::Response& res, std::string_view min_role);
// The role check alone: nullopt when the claims' role reaches `min_role`,
// else (status, message) of the refusal.
std::optional<std::pair<int, std::string>> role_refusal(const std::optional<Json>& claims, std::string_view min_role);
// The refusal reply every check sends.
http::Response auth_refusal(std::string_view message, int status);

std::optional<int64_t> resolve_triggering_user_id(const http::Request& req);

// nullopt when access is allowed, else (refusal body, 403).
std::optional<std::pair<Json, int>> check_tenant_access(const Json& resource_tenant_id, const Json& claims,
                                                        std::string_view resource_url);

struct CallerTenants {
  bool all = false;
  std::set<int64_t> ids;
};
CallerTenants resolve_caller_tenants(const Json& claims);
std::optional<bool> verify_tenant_exists(int64_t tenant_id);

}  // namespace kav
