// users_me: profile, own project grants and avatar; password: its change.
#include "common/text.hpp"
#include "platform/avatar.hpp"
#include "platform/caller.hpp"
#include "platform/passwords.hpp"
#include "platform/routes/routers.hpp"
#include "platform/users.hpp"
#include "runtime/server.hpp"

namespace kav::platform {
namespace {

using namespace kav::http;

constexpr std::string_view AVATAR_TYPES[] = {"image/png", "image/webp", "image/jpeg"};

Response get_me(Request& req, RequestContext& ctx) {
  const auto me = current_user(req);
  ensure_caller_row(ctx.db(), me);
  return reply(get_profile(ctx.db(), me.user_id));
}

Response put_profile(Request& req, RequestContext& ctx) {
  const auto me = current_user(req);
  ensure_caller_row(ctx.db(), me);
  auto done = update_profile(ctx.db(), me.user_id, req.json);
  if (!done) return failure_reply(done.error());
  return json_reply(Json{{"ok", true}});
}

Response get_my_projects(Request& req, RequestContext& ctx) {
  return json_reply(list_project_grants(ctx.db(), current_user(req).user_id));
}

Response post_avatar(Request& req, RequestContext& ctx) {
  const UploadedFile* file = req.file("file");
  if (!file)
    return validation_reply(Json::array({field_error(Json::array({"body", "file"}), "missing", "Field required")}));
  const std::string type = ascii_lower(trim_ascii(file->content_type.substr(0, file->content_type.find(';'))));
  if (std::find(std::begin(AVATAR_TYPES), std::end(AVATAR_TYPES), type) == std::end(AVATAR_TYPES))
    return detail_reply("Only PNG, JPEG, and WebP images are accepted", 400);
  if (file->content.size() > AVATAR_MAX_BYTES) return detail_reply("File exceeds the 2 MB size limit", 400);
  auto png = normalize_avatar(file->content);
  if (!png) return detail_reply(png.error(), 400);
  const auto me = current_user(req);
  ensure_caller_row(ctx.db(), me);
  if (auto stored = store_avatar(ctx.db(), me.user_id, *png); !stored) return failure_reply(stored.error());
  return json_reply(Json{{"avatar_url", avatar_url(me.user_id)}});
}

Response delete_my_avatar(Request& req, RequestContext& ctx) {
  const auto me = current_user(req);
  ensure_caller_row(ctx.db(), me);
  if (auto done = delete_avatar(ctx.db(), me.user_id); !done) return failure_reply(done.error());
  return json_reply(Json{{"ok", true}});
}

Response get_avatar(Request& req, RequestContext& ctx) {
  auto avatar = load_avatar(ctx.db(), req.int_param("user_id"));
  if (!avatar) return failure_reply(avatar.error());
  Response res;
  res.body = std::move(avatar->bytes);
  res.content_type = avatar->mime;
  return res;
}

AttemptWindow& password_window() {
  static AttemptWindow window;
  return window;
}

Response put_password(Request& req, RequestContext& ctx) {
  auto done = change_password(ctx.db(), password_window(), current_user(req).user_id,
                              req.json["current_password"].get<std::string>(),
                              req.json["new_password"].get<std::string>());
  if (!done) return failure_reply(done.error());
  return json_reply(Json{{"ok", true}});
}

constexpr Field PROFILE_BODY[] = {
    {.name = "name", .max_length = 200},
    {.name = "username", .max_length = 100},
};
constexpr Field PASSWORD_BODY[] = {
    {.name = "current_password", .required = true, .nullable = false, .max_length = 1024},
    {.name = "new_password", .required = true, .nullable = false, .max_length = 1024},
};

constexpr Route USERS_ME[] = {
    {"GET", "/users/me", get_me, MinRole::viewer},
    {"PUT", "/users/me/profile", put_profile, MinRole::viewer, PROFILE_BODY},
    {"GET", "/users/me/projects", get_my_projects, MinRole::viewer},
    {"POST", "/users/me/avatar", post_avatar, MinRole::viewer},
    {"DELETE", "/users/me/avatar", delete_my_avatar, MinRole::viewer},
    {"GET", "/users/{user_id:int}/avatar", get_avatar, MinRole::viewer},
};
constexpr Route PASSWORD[] = {
    {"PUT", "/users/me/password", put_password, MinRole::viewer, PASSWORD_BODY},
};

}  // namespace

std::span<const Route> users_me_routes() { return USERS_ME; }
std::span<const Route> password_routes() { return PASSWORD; }

Response reply(const Result<Json>& result, int status) {
  if (!result) return failure_reply(result.error());
  return json_reply(*result, status);
}

}  // namespace kav::platform
