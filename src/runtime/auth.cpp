/*
 * Turns the two credential headers of a request into one JSON claims object, then answers role,
 * user and tenant questions from it. authenticate tries the shared service key first, then a
 * bearer token, whose prefix decides between the database lookup and the JWT check.
 * require_jwt_auth stores the resulting claims in the request, so it has to run before
 * require_role and resolve_triggering_user_id, which read them from there. The tenant functions
 * work from the same claims and ask the platform service only when these settle nothing. Failed
 * checks end in a refusal, an empty optional or an empty tenant set.
 */
#include "runtime/auth.hpp"

#include <jwt.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "runtime/contexts.hpp"
#include "runtime/db.hpp"
#include "runtime/internal_key.hpp"
#include "runtime/peers.hpp"
#include "runtime/profile.hpp"

namespace kav {
namespace {

constexpr const char* BEARER_REQUIRED = "Authorization header with Bearer token required";
// One text covers an unknown, revoked or expired token, an inactive user and an unreadable
// database, so the reply does not tell the caller which check failed.
constexpr const char* PAT_INVALID = "Invalid or revoked token";
constexpr const char* JWT_INVALID = "Invalid or expired token";

// As json_int, and a whole float too (claims may carry 3.0).
std::optional<int64_t> json_to_int(const Json& v) {
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The cast drops the fraction, so the round trip matches only for whole values: 3.0 gives 3,
    // while 3.5 is cut to 3, no longer matches and yields nothing.
    if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
    return std::nullopt;
  }
  return json_int(v);
}

// Which second each token's last_used_at was last written for, in this process.
bool claim_last_used_write(int64_t token_id, const std::string& second) {
  // Requests on several threads share this map. The lock covers both the comparison and the
  // update, so two requests in the same second cannot both claim the write.
  static std::mutex mu;
  static std::map<int64_t, std::string> written;
  std::lock_guard lk(mu);
  // A token not seen before gets an empty string here, which differs from a real timestamp, so its
  // first request claims the write.
  auto& last = written[token_id];
  if (last == second) return false;
  last = second;
  // Clearing destroys the string `last` refers to, so this has to stay after its last use.
  if (written.size() > 10000) written.clear();  // bounded: a stale entry only costs one extra write
  return true;
}

}  // namespace

std::string_view role_name(Role r) {
  switch (r) {
    case Role::viewer: return "viewer";
    case Role::member: return "member";
    case Role::admin: return "admin";
    case Role::super_admin: return "super_admin";
  }
  // Reached only for a value outside the enum, which then gets the name of the lowest rank.
  return "viewer";
}

// The two fallbacks lie on opposite sides of the real ranks 0 to 3, so a misspelt role refuses. An
// unknown caller role (-1) does not even reach viewer (0), and an unknown required role (999) is
// out of reach for super_admin (3) too.
int caller_rank(std::string_view role) {
  auto it = ROLE_ORDER.find(role);
  return it == ROLE_ORDER.end() ? -1 : it->second;
}

int required_rank(std::string_view role) {
  auto it = ROLE_ORDER.find(role);
  return it == ROLE_ORDER.end() ? 999 : it->second;
}

// Only the name "platform" opens the register, login, refresh and logout routes, which a caller
// needs before it holds a valid access token. Any other service name gets the health route alone.
const std::vector<std::pair<std::string_view, std::string_view>>& public_routes(std::string_view service) {
  static const std::vector<std::pair<std::string_view, std::string_view>> health{{"GET", "/health"}};
  static const std::vector<std::pair<std::string_view, std::string_view>> platform{
      {"GET", "/health"},         {"POST", "/auth/register"}, {"POST", "/auth/login"},
      {"POST", "/auth/refresh"},  {"POST", "/auth/logout"}};
  return service == "platform" ? platform : health;
}

bool is_public_route(std::string_view service, std::string_view method, std::string_view path) {
  // Method and path are compared byte for byte, so "/health/" or a lower-case "get" is not public.
  for (const auto& [m, p] : public_routes(service))
    if (m == method && p == path) return true;
  return false;
}

std::string jwt_secret() {
  const char* s = std::getenv("JWT_SECRET");
  return s ? std::string(s) : std::string();
}

std::optional<std::string> jwt_encode_hs256(const Json& claims, std::string_view secret) {
  // A missing secret arrives as an empty string from jwt_secret, so this stops tokens from being
  // signed with an empty key. No expiry is added here: claims without a numeric `exp` give a token
  // that jwt_decode_hs256 refuses.
  if (secret.empty() || !claims.is_object()) return std::nullopt;
  jwt_t* jwt = nullptr;
  if (jwt_new(&jwt) != 0) return std::nullopt;
  std::optional<std::string> out;
  const std::string grants = dump_compact(claims);
  if (jwt_add_grants_json(jwt, grants.c_str()) == 0 &&
      jwt_set_alg(jwt, JWT_ALG_HS256, reinterpret_cast<const unsigned char*>(secret.data()),
                  static_cast<int>(secret.size())) == 0) {
    if (char* s = jwt_encode_str(jwt)) {
      // The library allocated the string with malloc. It is copied into `out` before being freed,
      // and the jwt object itself is released below on success and failure alike.
      out = s;
      std::free(s);
    }
  }
  jwt_free(jwt);
  return out;
}

std::optional<Json> jwt_decode_hs256(std::string_view token, std::string_view secret) {
  if (secret.empty() || token.empty()) return std::nullopt;
  // Only HS256 is accepted: check the header before handing the token over.
  const auto dot = token.find('.');
  // Without a dot there is no separate header part to decode, so the text cannot be a JWT.
  if (dot == std::string_view::npos) return std::nullopt;
  std::string header_text;
  if (!base64_decode(token.substr(0, dot), header_text)) return std::nullopt;
  auto header = parse_json(header_text);
  if (!header || !header->is_object() || json_str(*header, "alg") != "HS256") return std::nullopt;

  jwt_t* jwt = nullptr;
  const std::string tok(token);
  if (jwt_decode(&jwt, tok.c_str(), reinterpret_cast<const unsigned char*>(secret.data()),
                 static_cast<int>(secret.size())) != 0 ||
      !jwt)
    return std::nullopt;
  std::optional<Json> claims;
  // The algorithm is checked again on the parsed token, so the result does not rest on the header
  // check above alone.
  if (jwt_get_alg(jwt) == JWT_ALG_HS256) {
    if (char* grants = jwt_get_grants_json(jwt, nullptr)) {
      claims = parse_json(grants);
      std::free(grants);
    }
  }
  jwt_free(jwt);
  if (!claims || !claims->is_object()) return std::nullopt;
  // An access token without an expiry is not one we issued.
  auto exp = claims->find("exp");
  // Checked here because a token without `exp` can carry a perfectly valid signature and would
  // otherwise never run out.
  if (exp == claims->end() || !exp->is_number()) return std::nullopt;
  const double now_s = std::chrono::duration<double>(now().time_since_epoch()).count();
  // The expiry second itself already counts as expired: with `exp` 1000 the token passes at 999.9
  // and is refused at 1000.0. No leeway is given for clocks that differ.
  if (exp->get<double>() <= now_s) return std::nullopt;
  return claims;
}

// Looks the token up by its SHA-256 hash and builds claims like those of an access JWT. Role and
// active flag come from the user's row on each call, so a changed role or a deactivated user takes
// effect at the next request, which a signed JWT cannot offer.
std::optional<Json> verify_personal_access_token(std::string_view token) {
  static const std::string FIND_TOKEN =
      "SELECT t.id AS token_id, t.last_used_at, u.id AS user_id, u.role "
      "FROM personal_access_tokens t JOIN users u ON u.id = t.user_id "
      "WHERE t.token_hash = ? AND t.revoked_at IS NULL "
      "AND (t.expires_at IS NULL OR t.expires_at > ?) AND u.is_active = 1";
  try {
    // Consulted on every request, so a revoked token stops at once; the
    // connection and its prepared statements are kept between requests.
    auto db = PooledDb::acquire(default_db_path("platform"), 10000);
    if (!db) return std::nullopt;
    const std::string now_z = now_utc_z();
    auto row = query_row(db.prepared(FIND_TOKEN), {sha256_hex(token), now_z});
    if (!row) return std::nullopt;
    // A role that is not text becomes "", which caller_rank puts below viewer: the token still
    // authenticates but passes no role check.
    const std::string role = (*row)["role"].is_string() ? (*row)["role"].get<std::string>() : "";
    const int64_t user_id = (*row)["user_id"].get<int64_t>();
    const auto tenant = default_active_tenant(db, user_id, role);
    // The stored time has one-second resolution: write only when it changes,
    // and let one request per token and second do it, so a burst of requests
    // costs one write per second instead of one (and a lock wait) per request.
    if ((*row)["last_used_at"] != now_z && claim_last_used_write((*row)["token_id"].get<int64_t>(), now_z)) {
      try {
        exec_sql(*db, "UPDATE personal_access_tokens SET last_used_at = ? WHERE id = ?", {now_z, (*row)["token_id"]});
      } catch (const std::exception&) {
        // a busy or read-only database must not refuse a valid token
      }
    }
    return Json{{"sub", std::to_string(user_id)},
                {"role", role},
                {"type", "access"},
                {"active_tenant_id", tenant ? Json(*tenant) : Json(nullptr)}};
  } catch (const std::exception&) {
    // Database errors and unexpected column types end up here and count as an invalid token, which
    // keeps authenticate from throwing on them.
    return std::nullopt;
  }
}

namespace {
// The inner join drops memberships whose tenant row no longer exists, so such a tenant cannot
// become the default.
constexpr const char* DEFAULT_TENANT =
    "SELECT ut.tenant_id FROM user_tenants ut JOIN tenants t ON t.id = ut.tenant_id "
    "WHERE ut.user_id = ? ORDER BY ut.granted_at DESC, t.name ASC LIMIT 1";

std::optional<int64_t> tenant_of(const std::optional<Json>& row) {
  if (row && (*row)["tenant_id"].is_number_integer()) return (*row)["tenant_id"].get<int64_t>();
  return std::nullopt;
}
}  // namespace

std::optional<int64_t> default_active_tenant(Db& db, int64_t user_id, std::string_view role) {
  // No tenant has two meanings for callers: a super_admin is not bound to one, while another user
  // simply has no membership. The role has to be looked at to tell them apart.
  if (role == "super_admin") return std::nullopt;
  return tenant_of(query_row(db, DEFAULT_TENANT, {user_id}));
}

std::optional<int64_t> default_active_tenant(PooledDb& db, int64_t user_id, std::string_view role) {
  if (role == "super_admin") return std::nullopt;
  return tenant_of(query_row(db.prepared(DEFAULT_TENANT), {user_id}));
}

AuthOutcome authenticate(const std::optional<std::string>& internal_key_header,
                         const std::optional<std::string>& authorization_header) {
  const std::string key = resolve_internal_key();
  // An unconfigured key switches this path off, otherwise an empty header would match it. The
  // constant-time comparison keeps response times from revealing how much of a guess was right. A
  // wrong key is not refused here; the bearer token still gets its turn.
  if (!key.empty() && internal_key_header && constant_time_equals(strip(*internal_key_header), key)) {
    return {Json{{"sub", "0"}, {"role", "super_admin"}, {"type", "access"}, {"internal", true}}, 200, ""};
  }
  if (!authorization_header || !starts_with_icase(*authorization_header, "bearer "))
    return {std::nullopt, 401, BEARER_REQUIRED};
  // "bearer " is 7 characters long, and the rest is the token. A header with only blanks after the
  // scheme is answered as if no token had been sent.
  const std::string token = strip(authorization_header->substr(7));
  if (token.empty()) return {std::nullopt, 401, BEARER_REQUIRED};
  if (token.starts_with(PAT_PREFIX)) {
    // The prefix settles the kind of token: one that fails here is refused and not tried as a JWT.
    auto claims = verify_personal_access_token(token);
    if (!claims) return {std::nullopt, 401, PAT_INVALID};
    return {std::move(claims), 200, ""};
  }
  auto claims = jwt_decode_hs256(token, jwt_secret());
  // A good signature is not enough: the `type` claim must be "access", so tokens signed with the
  // same secret for another purpose do not open routes.
  if (!claims || json_str(*claims, "type") != "access") return {std::nullopt, 401, JWT_INVALID};
  return {std::move(claims), 200, ""};
}

http::Response auth_refusal(std::string_view message, int status) {
  auto res = http::error_reply(message, status);
  // Browsers hide a cross-origin reply without this header from the calling page, which could then
  // not read why it was refused.
  res.headers.emplace_back("Access-Control-Allow-Origin", "*");
  return res;
}

bool require_jwt_auth(http::Request& req, http::Response& res) {
  auto outcome = authenticate(req.header("X-Internal-Key"), req.header("Authorization"));
  if (!outcome.claims) {
    res = auth_refusal(outcome.message, outcome.status);
    return false;
  }
  req.claims = std::move(outcome.claims);
  return true;
}

std::optional<std::pair<int, std::string>> role_refusal(const std::optional<Json>& claims, std::string_view min_role) {
  // Missing claims give 401 (who are you), a rank that is too low gives 403 (known, but not
  // allowed). Equal ranks pass: member (1) meets "member" but not "admin" (2).
  if (!claims) return std::make_pair(401, std::string("Authentication required"));
  if (caller_rank(json_str(*claims, "role")) < required_rank(min_role))
    return std::make_pair(403, "Role '" + std::string(min_role) + "' or higher required");
  return std::nullopt;
}

bool require_role(http::Request& req, http::Response& res, std::string_view min_role) {
  if (auto refusal = role_refusal(req.claims, min_role)) {
    res = auth_refusal(refusal->second, refusal->first);
    return false;
  }
  return true;
}

std::optional<int64_t> resolve_triggering_user_id(const http::Request& req) {
  // The desktop profile comes first, so the fixed user is returned whatever credential the request
  // carries.
  if (IS_DESKTOP()) return DESKTOP_USER_ID;
  if (!req.claims || req.claims->value("internal", false)) return std::nullopt;
  auto sub = req.claims->find("sub");
  if (sub == req.claims->end()) return std::nullopt;
  auto id = json_to_int(*sub);
  // 0 is the `sub` of the service key's claims and stands for no real user.
  if (!id || *id == 0) return std::nullopt;
  return id;
}

std::optional<std::pair<Json, int>> check_tenant_access(const Json& resource_tenant_id, const Json& claims,
                                                        std::string_view resource_url) {
  // A resource without a tenant is open to every caller, so this comes before any look at the
  // claims.
  if (resource_tenant_id.is_null()) return std::nullopt;
  if (json_str(claims, "role") == "super_admin") return std::nullopt;
  if (claims.is_object() && claims.value("internal", false)) return std::nullopt;
  const auto resource = json_to_int(resource_tenant_id);
  auto active = claims.is_object() ? claims.find("active_tenant_id") : claims.end();
  bool allowed = false;
  if (!claims.is_object() || active == claims.end() || active->is_null()) {
    // No session tenant is not a pass: the caller's memberships decide, and
    // a Platform service that cannot answer admits nothing.
    const CallerTenants tenants = resolve_caller_tenants(claims);
    allowed = tenants.all || (resource && tenants.ids.contains(*resource));
  } else {
    auto caller = json_to_int(*active);
    // An active tenant decides alone: with 3 active, a resource of tenant 5 is refused even if the
    // user is a member of 5. An id that cannot be read as a number on either side refuses as well.
    allowed = caller && resource && *caller == *resource;
  }
  if (allowed) return std::nullopt;
  return std::make_pair(Json{{"error", "tenant_mismatch"},
                             {"resource_url", resource_url},
                             {"required_tenant_id", resource_tenant_id}},
                        403);
}

CallerTenants resolve_caller_tenants(const Json& claims) {
  CallerTenants out;
  if (claims.is_object()) {
    // The active tenant is read before the role, so a super_admin working in tenant 4 gets only
    // {4} here, and `all` only without an active tenant.
    if (auto it = claims.find("active_tenant_id"); it != claims.end() && !it->is_null()) {
      if (auto id = json_to_int(*it)) {
        out.ids.insert(*id);
        return out;
      }
    }
  }
  if (json_str(claims, "role") == "super_admin") {
    out.all = true;
    return out;
  }
  std::optional<int64_t> user;
  if (claims.is_object())
    if (auto it = claims.find("sub"); it != claims.end()) user = json_to_int(*it);
  // Returning `out` untouched means no ids and `all` false, which admits to nothing. The failures
  // below answer the same way.
  if (!user) return out;
  const std::string uid = std::to_string(*user);
  auto reply = call(peer("platform"), {.path = "/user-tenants/" + uid}, TENANT_LOOKUP);
  // Status 0 means that no HTTP answer came back, and it is logged apart from an error status sent
  // by the platform service.
  if (!reply && reply.error().status == 0) {
    log_warning("kav.tenant", "tenant-context: platform unreachable for user " + uid + " (" +
                                  error_message(reply.error()) + ") \xE2\x80\x94 fail-closed");
    return out;
  }
  if (!reply) {
    log_warning("kav.tenant", "tenant-context: platform returned " + std::to_string(reply.error().status) +
                                  " for user " + uid + " \xE2\x80\x94 fail-closed");
    return out;
  }
  if (!reply->is_array()) {
    log_warning("kav.tenant", "tenant-context: platform unreachable for user " + uid +
                                  " (malformed reply) \xE2\x80\x94 fail-closed");
    return out;
  }
  // Ids are gathered aside and handed over only once the whole list has been read, so one
  // malformed row yields no tenants instead of a partial set.
  std::set<int64_t> ids;
  for (const auto& m : *reply) {
    auto t = m.is_object() && m.contains("tenant_id") ? json_to_int(m["tenant_id"]) : std::nullopt;
    if (!t) {
      log_warning("kav.tenant", "tenant-context: platform unreachable for user " + uid +
                                    " (malformed reply) \xE2\x80\x94 fail-closed");
      return out;
    }
    ids.insert(*t);
  }
  out.ids = std::move(ids);
  return out;
}

// Three answers: true when found, false on 404, and nothing when the platform service could not
// tell. Callers must test for a value first, because an optional holding false still converts to
// true in a condition.
std::optional<bool> verify_tenant_exists(int64_t tenant_id) {
  const std::string id = std::to_string(tenant_id);
  auto reply = call(peer("platform"), {.path = "/tenants/" + id}, TENANT_LOOKUP);
  if (reply) return true;
  const int status = reply.error().status;
  if (status == 404) return false;
  if (status == 0) {
    log_warning("kav.tenant",
                "tenant-context: platform unreachable verifying tenant " + id + ": " + error_message(reply.error()));
  } else {
    log_warning("kav.tenant", "tenant-context: platform error " + std::to_string(status) + " verifying tenant " + id);
  }
  return std::nullopt;
}

}  // namespace kav
