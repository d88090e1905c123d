// api_keys and project_api_keys: the caller's provider keys, always masked in replies.
#include "platform/api_keys.hpp"
#include "platform/caller.hpp"
#include "platform/routes/routers.hpp"
#include "runtime/server.hpp"

namespace kav::platform {
namespace {

using namespace kav::http;

// The user id comes from the authenticated request and never from the path or body, so each
// handler here acts on the caller's own keys. A new handler should keep to this.
int64_t me(const Call& c) { return current_user(c.req).user_id; }

Result<Json> get_keys(Call& c) { return get_user_keys(c.db(), me(c)); }
Result<Json> put_keys(Call& c) { return put_user_keys(c.db(), me(c), c.req.json); }
// The provider is passed on as it stands in the path; the column lists below apply to PUT bodies
// only.
Result<Json> delete_key(Call& c) { return delete_user_key(c.db(), me(c), c.param("provider")); }

// Project keys are addressed by the caller's id together with the project name, so two users of
// one project have separate entries.
Result<Json> get_project(Call& c) { return get_project_keys(c.db(), me(c), c.param("project_name")); }
Result<Json> put_project(Call& c) { return put_project_keys(c.db(), me(c), c.param("project_name"), c.req.json); }
Result<Json> delete_project(Call& c) {
  return delete_project_key(c.db(), me(c), c.param("project_name"), c.param("provider"));
}
// Differs from get_project in asking about a single provider, with the decision on which key
// applies left to resolve_project_key.
Result<Json> resolve_project(Call& c) {
  return resolve_project_key(c.db(), me(c), c.param("project_name"), c.param("provider"));
}

// Generous for any real key; the cap keeps a stray upload out of the keychain and the database.
constexpr size_t KEY_MAX = 1000;
// Neither member is required, so a PUT may carry one provider without the other.
constexpr Column USER_KEYS_BODY[] = {
    {.name = "anthropic", .max_length = KEY_MAX},
    {.name = "github", .max_length = KEY_MAX},
};
// At project level github is the only declared provider; a further one needs a column here as well
// as support in put_project_keys.
constexpr Column PROJECT_KEYS_BODY[] = {
    {.name = "github", .max_length = KEY_MAX},
};

// Even PUT and DELETE ask only for viewer, because me() confines them to keys the caller owns.
constexpr Route API_KEYS[] = {
    {"GET", "/users/me/api-keys", get_keys, MinRole::viewer},
    Route{"PUT", "/users/me/api-keys", put_keys, MinRole::viewer}.declares(USER_KEYS_BODY),
    {"DELETE", "/users/me/api-keys/{provider}", delete_key, MinRole::viewer},
};
constexpr Route PROJECT_API_KEYS[] = {
    {"GET", "/users/me/project-keys/{project_name}", get_project, MinRole::viewer},
    Route{"PUT", "/users/me/project-keys/{project_name}", put_project, MinRole::viewer}.declares(PROJECT_KEYS_BODY),
    {"DELETE", "/users/me/project-keys/{project_name}/{provider}", delete_project, MinRole::viewer},
    {"GET", "/users/me/project-keys/{project_name}/{provider}/resolve", resolve_project, MinRole::viewer},
};

}  // namespace

// The span points into a constexpr table with static storage, so it stays valid for as long as the
// program runs.
std::span<const Route> api_keys_routes() { return API_KEYS; }
std::span<const Route> project_api_keys_routes() { return PROJECT_API_KEYS; }

}  // namespace kav::platform
