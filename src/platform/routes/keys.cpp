// api_keys and project_api_keys: the caller's provider keys, always masked in replies.
#include "platform/api_keys.hpp"
#include "platform/caller.hpp"
#include "platform/routes/routers.hpp"
#include "runtime/server.hpp"

namespace kav::platform {
namespace {

using namespace kav::http;

int64_t me(const Request& req) { return current_user(req).user_id; }

Response get_keys(Request& req, RequestContext& ctx) { return json_reply(get_user_keys(ctx.db(), me(req))); }
Response put_keys(Request& req, RequestContext& ctx) { return reply(put_user_keys(ctx.db(), me(req), req.json)); }
Response delete_key(Request& req, RequestContext& ctx) {
  return reply(delete_user_key(ctx.db(), me(req), req.param("provider")));
}

Response get_project(Request& req, RequestContext& ctx) {
  return json_reply(get_project_keys(ctx.db(), me(req), req.param("project_name")));
}
Response put_project(Request& req, RequestContext& ctx) {
  return reply(put_project_keys(ctx.db(), me(req), req.param("project_name"), req.json));
}
Response delete_project(Request& req, RequestContext& ctx) {
  return reply(delete_project_key(ctx.db(), me(req), req.param("project_name"), req.param("provider")));
}
Response resolve_project(Request& req, RequestContext& ctx) {
  return reply(resolve_project_key(ctx.db(), me(req), req.param("project_name"), req.param("provider")));
}

// Generous for any real key; the cap keeps a stray upload out of the keychain and the database.
constexpr size_t KEY_MAX = 1000;
constexpr Field USER_KEYS_BODY[] = {
    {.name = "anthropic", .max_length = KEY_MAX},
    {.name = "github", .max_length = KEY_MAX},
};
constexpr Field PROJECT_KEYS_BODY[] = {
    {.name = "github", .max_length = KEY_MAX},
};

constexpr Route API_KEYS[] = {
    {"GET", "/users/me/api-keys", get_keys, MinRole::viewer},
    {"PUT", "/users/me/api-keys", put_keys, MinRole::viewer, USER_KEYS_BODY},
    {"DELETE", "/users/me/api-keys/{provider}", delete_key, MinRole::viewer},
};
constexpr Route PROJECT_API_KEYS[] = {
    {"GET", "/users/me/project-keys/{project_name}", get_project, MinRole::viewer},
    {"PUT", "/users/me/project-keys/{project_name}", put_project, MinRole::viewer, PROJECT_KEYS_BODY},
    {"DELETE", "/users/me/project-keys/{project_name}/{provider}", delete_project, MinRole::viewer},
    {"GET", "/users/me/project-keys/{project_name}/{provider}/resolve", resolve_project, MinRole::viewer},
};

}  // namespace

std::span<const Route> api_keys_routes() { return API_KEYS; }
std::span<const Route> project_api_keys_routes() { return PROJECT_API_KEYS; }

}  // namespace kav::platform
