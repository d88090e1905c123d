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

std::string text(const Request& req, const char* key) { return json_str(req.json, key); }
std::optional<int64_t> opt_int(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

// ---- auth (public) ----
Response post_login(Request& req, RequestContext& ctx) {
  return reply(login(ctx.db(), text(req, "email"), text(req, "password")));
}
Response post_refresh(Request& req, RequestContext& ctx) {
  return reply(refresh_session(ctx.db(), text(req, "refresh_token")));
}
Response post_logout(Request& req, RequestContext& ctx) { return json_reply(logout(ctx.db(), text(req, "refresh_token"))); }
Response post_register(Request& req, RequestContext& ctx) {
  return reply(register_user(ctx.db(), text(req, "email"), text(req, "password"), text(req, "access_code"),
                             req.json.value("name", Json(nullptr))),
               201);
}

// ---- access codes ----
Response post_code(Request& req, RequestContext& ctx) {
  return reply(create_access_code(ctx.db(), current_user(req), text(req, "assigned_role"), opt_int(req.json, "tenant_id"),
                                  opt_int(req.json, "expires_in_days")),
               201);
}
Response get_codes(Request& req, RequestContext& ctx) { return json_reply(list_access_codes(ctx.db(), current_user(req))); }
Response delete_code(Request& req, RequestContext& ctx) {
  return reply(revoke_access_code(ctx.db(), current_user(req), req.int_param("code_id")));
}

// ---- tenants ----
Response get_tenants(Request& req, RequestContext& ctx) { return json_reply(list_tenants(ctx.db(), current_user(req))); }
Response get_one_tenant(Request& req, RequestContext& ctx) {
  return reply(get_tenant(ctx.db(), current_user(req), req.int_param("tenant_id")));
}
Response post_tenant(Request& req, RequestContext& ctx) {
  return reply(create_tenant(ctx.db(), text(req, "name"), req.json.value("slug", Json(nullptr))), 201);
}

// ---- user_tenants ----
Response get_memberships(Request& req, RequestContext& ctx) {
  return reply(user_memberships(ctx.db(), current_user(req), req.int_param("user_id")));
}
Response post_membership(Request& req, RequestContext& ctx) {
  return reply(grant_membership(ctx.db(), current_user(req), req.json["user_id"].get<int64_t>(),
                                req.json["tenant_id"].get<int64_t>(), text(req, "role")),
               201);
}
Response delete_membership(Request& req, RequestContext& ctx) {
  return reply(revoke_membership(ctx.db(), current_user(req), req.int_param("user_id"), req.int_param("tenant_id")));
}

// ---- users_admin ----
Response get_users(Request& req, RequestContext& ctx) {
  return json_reply(list_users(ctx.db(), current_user(req), opt_int(req.query_values, "limit").value_or(100),
                               opt_int(req.query_values, "offset").value_or(0)));
}
Response post_user(Request& req, RequestContext& ctx) { return reply(create_user(ctx.db(), current_user(req), req.json), 201); }
Response patch_role(Request& req, RequestContext& ctx) {
  return reply(set_user_role(ctx.db(), current_user(req), req.int_param("user_id"), text(req, "role")));
}
Response post_deactivate(Request& req, RequestContext& ctx) {
  return reply(set_user_active(ctx.db(), current_user(req), req.int_param("user_id"), false));
}
Response post_activate(Request& req, RequestContext& ctx) {
  return reply(set_user_active(ctx.db(), current_user(req), req.int_param("user_id"), true));
}

constexpr std::string_view ROLES = "viewer|member|admin|super_admin";
constexpr std::string_view TENANT_ROLES = "viewer|member|admin";
constexpr Field EMAIL{.name = "email", .required = true, .nullable = false, .max_length = 254};
constexpr Field PASSWORD{.name = "password", .required = true, .nullable = false, .max_length = 1024};
constexpr Field REFRESH{.name = "refresh_token", .required = true, .nullable = false, .max_length = 4096};

constexpr Field LOGIN_BODY[] = {EMAIL, PASSWORD};
constexpr Field REFRESH_BODY[] = {REFRESH};
constexpr Field REGISTER_BODY[] = {
    EMAIL, PASSWORD,
    {.name = "access_code", .required = true, .nullable = false, .max_length = 200},
    {.name = "name", .max_length = 200},
};
constexpr Field CODE_BODY[] = {
    {.name = "assigned_role", .required = true, .nullable = false, .choices = ROLES},
    {.name = "tenant_id", .type = FieldType::integer, .min = 1},
    {.name = "expires_in_days", .type = FieldType::integer, .min = 1, .max = 365},
};
constexpr Field TENANT_BODY[] = {
    {.name = "name", .required = true, .nullable = false, .max_length = 200},
    {.name = "slug", .max_length = 100},
};
constexpr Field MEMBERSHIP_BODY[] = {
    {.name = "user_id", .type = FieldType::integer, .required = true, .nullable = false, .min = 1},
    {.name = "tenant_id", .type = FieldType::integer, .required = true, .nullable = false, .min = 1},
    {.name = "role", .required = true, .nullable = false, .choices = TENANT_ROLES},
};
constexpr Field USER_BODY[] = {
    EMAIL,
    {.name = "password", .max_length = 1024},
    {.name = "role", .required = true, .nullable = false, .choices = ROLES},
    {.name = "tenant_id", .type = FieldType::integer, .min = 1},
    {.name = "name", .max_length = 200},
};
constexpr Field ROLE_BODY[] = {{.name = "role", .required = true, .nullable = false, .choices = ROLES}};
constexpr Field USERS_QUERY[] = {
    {.name = "limit", .type = FieldType::integer, .min = 1, .max = 500},
    {.name = "offset", .type = FieldType::integer, .min = 0},
};

constexpr Route AUTH[] = {
    {"POST", "/auth/login", post_login, MinRole::by_method, LOGIN_BODY},
    {"POST", "/auth/refresh", post_refresh, MinRole::by_method, REFRESH_BODY},
    {"POST", "/auth/logout", post_logout, MinRole::by_method, REFRESH_BODY},
    {"POST", "/auth/register", post_register, MinRole::by_method, REGISTER_BODY},
};
constexpr Route ACCESS_CODES[] = {
    {"POST", "/access-codes", post_code, MinRole::admin, CODE_BODY},
    {"GET", "/access-codes", get_codes, MinRole::admin},
    {"DELETE", "/access-codes/{code_id:int}", delete_code, MinRole::admin},
};
constexpr Route TENANTS[] = {
    {"GET", "/tenants", get_tenants, MinRole::viewer},
    {"GET", "/tenants/{tenant_id:int}", get_one_tenant, MinRole::viewer},
    {"POST", "/tenants", post_tenant, MinRole::super_admin, TENANT_BODY},
};
constexpr Route USER_TENANTS[] = {
    {"GET", "/user-tenants/{user_id:int}", get_memberships, MinRole::viewer},
    {"POST", "/user-tenants", post_membership, MinRole::admin, MEMBERSHIP_BODY},
    {"DELETE", "/user-tenants/{user_id:int}/{tenant_id:int}", delete_membership, MinRole::admin},
};
constexpr Route USERS_ADMIN[] = {
    {"GET", "/admin/users", get_users, MinRole::admin, {}, USERS_QUERY},
    {"POST", "/admin/users", post_user, MinRole::admin, USER_BODY},
    {"PATCH", "/admin/users/{user_id:int}/role", patch_role, MinRole::admin, ROLE_BODY},
    {"POST", "/admin/users/{user_id:int}/deactivate", post_deactivate, MinRole::admin},
    {"POST", "/admin/users/{user_id:int}/activate", post_activate, MinRole::admin},
};

[[maybe_unused]] const bool registered =
    register_saas_router("auth", AUTH) && register_saas_router("access_codes", ACCESS_CODES) &&
    register_saas_router("tenants", TENANTS) && register_saas_router("user_tenants", USER_TENANTS) &&
    register_saas_router("users_admin", USERS_ADMIN);

}  // namespace
}  // namespace kav::platform::saas
