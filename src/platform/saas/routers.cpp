// The hosted-only routers. Linking this file into kav-platform registers
// them; they are mounted under the saas profile only.
#include "platform/caller.hpp"
#include "platform/routes/routers.hpp"
#include "platform/saas/accounts.hpp"
#include "platform/service.hpp"
#include "runtime/server.hpp"

namespace kav::platform::saas {
namespace {

using namespace kav::http;

// Reads from the JSON body, never from the path or the query. The key has to match a name in the
// route's column table below; nothing ties the two strings together when the code is built.
std::string text(const Call& c, const char* key) { return json_str(c.req.json, key); }
// Absent, null and non-integer values all come back as nullopt: {"tenant_id": 7} gives 7, while
// {"tenant_id": null}, {"tenant_id": "7"} and {} give nullopt. Callers therefore cannot tell a
// missing member from one of the wrong type.
std::optional<int64_t> opt_int(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

// ---- auth (public) ----
Result<Json> post_login(Call& c) { return login(c.db(), text(c, "email"), text(c, "password")); }
Result<Json> post_refresh(Call& c) { return refresh_session(c.db(), text(c, "refresh_token")); }
// logout returns plain Json and so has no failure to report; it is wrapped in a Result here to fit
// the handler signature.
Result<Json> post_logout(Call& c) { return logout(c.db(), text(c, "refresh_token")); }
Result<Json> post_register(Call& c) {
  // The name travels as Json, not as text, so that a missing one reaches register_user as null and
  // stays distinct from an empty string.
  return register_user(c.db(), text(c, "email"), text(c, "password"), text(c, "access_code"),
                       c.req.json.value("name", Json(nullptr)));
}

// ---- access codes ----
Result<Json> post_code(Call& c) {
  // What a missing tenant or a missing expiry means is left to create_access_code; both arrive
  // there as nullopt.
  return create_access_code(c.db(), current_user(c.req), text(c, "assigned_role"), opt_int(c.req.json, "tenant_id"),
                            opt_int(c.req.json, "expires_in_days"));
}
Result<Json> get_codes(Call& c) { return list_access_codes(c.db(), current_user(c.req)); }
// The name given to int_param must be the placeholder of the route pattern, here {code_id:int}.
Result<Json> delete_code(Call& c) { return revoke_access_code(c.db(), current_user(c.req), c.int_param("code_id")); }

// ---- tenants ----
Result<Json> get_tenants(Call& c) { return list_tenants(c.db(), current_user(c.req)); }
Result<Json> get_one_tenant(Call& c) { return get_tenant(c.db(), current_user(c.req), c.int_param("tenant_id")); }
Result<Json> post_tenant(Call& c) {
  // create_tenant takes no caller, unlike the other tenant functions, so it cannot judge who is
  // asking. The super_admin minimum in TENANTS is the role limit on this path.
  return create_tenant(c.db(), text(c, "name"), c.req.json.value("slug", Json(nullptr)));
}

// ---- user_tenants ----
Result<Json> get_memberships(Call& c) {
  return user_memberships(c.db(), current_user(c.req), c.int_param("user_id"));
}
Result<Json> post_membership(Call& c) {
  // Reads both ids without a fallback, relying on MEMBERSHIP_BODY to declare them as required,
  // non-null integers; get<int64_t> throws on a null.
  return grant_membership(c.db(), current_user(c.req), c.req.json["user_id"].get<int64_t>(),
                          c.req.json["tenant_id"].get<int64_t>(), text(c, "role"));
}
Result<Json> delete_membership(Call& c) {
  return revoke_membership(c.db(), current_user(c.req), c.int_param("user_id"), c.int_param("tenant_id"));
}

// ---- users_admin ----
Result<Json> get_users(Call& c) {
  // The defaults apply when a value is absent or is not a JSON integer: ?offset=200 alone lists
  // with limit 100 and offset 200.
  return list_users(c.db(), current_user(c.req), opt_int(c.req.query_values, "limit").value_or(100),
                    opt_int(c.req.query_values, "offset").value_or(0));
}
// The whole body is handed on, so a field added to USER_BODY has an effect only once create_user
// reads it.
Result<Json> post_user(Call& c) { return create_user(c.db(), current_user(c.req), c.req.json); }
Result<Json> patch_role(Call& c) {
  return set_user_role(c.db(), current_user(c.req), c.int_param("user_id"), text(c, "role"));
}
// The flag comes from the path that was called, not from a body, which is why this route and its
// activate twin declare no columns.
Result<Json> post_deactivate(Call& c) {
  return set_user_active(c.db(), current_user(c.req), c.int_param("user_id"), false);
}
Result<Json> post_activate(Call& c) {
  return set_user_active(c.db(), current_user(c.req), c.int_param("user_id"), true);
}

constexpr std::string_view ROLES = "viewer|member|admin|super_admin";
// Leaves out super_admin: a membership in a tenant cannot carry that role, while access codes, new
// users and role changes accept all four.
constexpr std::string_view TENANT_ROLES = "viewer|member|admin";
// Shared by the login, registration and user creation bodies, so that an address accepted by one
// is not too long for another.
constexpr Column EMAIL{.name = "email", .required = true, .nullable = false, .max_length = 254};
constexpr Column PASSWORD{.name = "password", .required = true, .nullable = false, .max_length = 1024};
// Serves both refresh and logout through REFRESH_BODY.
constexpr Column REFRESH{.name = "refresh_token", .required = true, .nullable = false, .max_length = 4096};

constexpr Column LOGIN_BODY[] = {EMAIL, PASSWORD};
constexpr Column REFRESH_BODY[] = {REFRESH};
constexpr Column REGISTER_BODY[] = {
    EMAIL, PASSWORD,
    {.name = "access_code", .required = true, .nullable = false, .max_length = 200},
    {.name = "name", .max_length = 200},
};
// An expiry of 1 to 365 days is in range, 0 and 366 are not.
constexpr Column CODE_BODY[] = {
    {.name = "assigned_role", .required = true, .nullable = false, .choices = ROLES},
    {.name = "tenant_id", .type = ColType::integer, .min = 1},
    {.name = "expires_in_days", .type = ColType::integer, .min = 1, .max = 365},
};
constexpr Column TENANT_BODY[] = {
    {.name = "name", .required = true, .nullable = false, .max_length = 200},
    {.name = "slug", .max_length = 100},
};
constexpr Column MEMBERSHIP_BODY[] = {
    {.name = "user_id", .type = ColType::integer, .required = true, .nullable = false, .min = 1},
    {.name = "tenant_id", .type = ColType::integer, .required = true, .nullable = false, .min = 1},
    {.name = "role", .required = true, .nullable = false, .choices = TENANT_ROLES},
};
// The password is not marked required here, so the PASSWORD column of login and registration is
// not reused; only its length limit is repeated.
constexpr Column USER_BODY[] = {
    EMAIL,
    {.name = "password", .max_length = 1024},
    {.name = "role", .required = true, .nullable = false, .choices = ROLES},
    {.name = "tenant_id", .type = ColType::integer, .min = 1},
    {.name = "name", .max_length = 200},
};
constexpr Column ROLE_BODY[] = {{.name = "role", .required = true, .nullable = false, .choices = ROLES}};
// The limit of 100 that get_users falls back to lies inside this range and has to stay there if
// the range changes.
constexpr Column USERS_QUERY[] = {
    {.name = "limit", .type = ColType::integer, .min = 1, .max = 500},
    {.name = "offset", .type = ColType::integer, .min = 0},
};

// Order inside the braces is method, path, handler, least role, then the success status where one
// is given; declares() adds the body columns.
constexpr Route AUTH[] = {
    Route{"POST", "/auth/login", post_login, MinRole::by_method}.declares(LOGIN_BODY),
    Route{"POST", "/auth/refresh", post_refresh, MinRole::by_method}.declares(REFRESH_BODY),
    Route{"POST", "/auth/logout", post_logout, MinRole::by_method}.declares(REFRESH_BODY),
    Route{"POST", "/auth/register", post_register, MinRole::by_method, 201}.declares(REGISTER_BODY),
};
constexpr Route ACCESS_CODES[] = {
    Route{"POST", "/access-codes", post_code, MinRole::admin, 201}.declares(CODE_BODY),
    {"GET", "/access-codes", get_codes, MinRole::admin},
    {"DELETE", "/access-codes/{code_id:int}", delete_code, MinRole::admin},
};
constexpr Route TENANTS[] = {
    {"GET", "/tenants", get_tenants, MinRole::viewer},
    {"GET", "/tenants/{tenant_id:int}", get_one_tenant, MinRole::viewer},
    Route{"POST", "/tenants", post_tenant, MinRole::super_admin, 201}.declares(TENANT_BODY),
};
constexpr Route USER_TENANTS[] = {
    {"GET", "/user-tenants/{user_id:int}", get_memberships, MinRole::viewer},
    Route{"POST", "/user-tenants", post_membership, MinRole::admin, 201}.declares(MEMBERSHIP_BODY),
    {"DELETE", "/user-tenants/{user_id:int}/{tenant_id:int}", delete_membership, MinRole::admin},
};
// declares() takes the body columns first and the query columns second, hence the empty first
// argument for the GET.
constexpr Route USERS_ADMIN[] = {
    Route{"GET", "/admin/users", get_users, MinRole::admin}.declares({}, USERS_QUERY),
    Route{"POST", "/admin/users", post_user, MinRole::admin, 201}.declares(USER_BODY),
    Route{"PATCH", "/admin/users/{user_id:int}/role", patch_role, MinRole::admin}.declares(ROLE_BODY),
    {"POST", "/admin/users/{user_id:int}/deactivate", post_deactivate, MinRole::admin},
    {"POST", "/admin/users/{user_id:int}/activate", post_activate, MinRole::admin},
};

// Runs during static initialisation, before main; the variable exists only for that effect. The &&
// chain stops at the first call that returns false, leaving later routers unregistered. Each name
// must also appear in SAAS_ONLY_MODULES, because mounted_routers looks routers up by that list.
[[maybe_unused]] const bool registered =
    register_saas_router("auth", AUTH) && register_saas_router("access_codes", ACCESS_CODES) &&
    register_saas_router("tenants", TENANTS) && register_saas_router("user_tenants", USER_TENANTS) &&
    register_saas_router("users_admin", USERS_ADMIN);

}  // namespace
}  // namespace kav::platform::saas
