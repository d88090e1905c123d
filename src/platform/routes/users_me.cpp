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

// Compared with a lower-cased type stripped of its parameters, so entries here must be lower case
// and bare.
constexpr std::string_view AVATAR_TYPES[] = {"image/png", "image/webp", "image/jpeg"};

Result<Json> get_me(Call& c) {
  const auto me = current_user(c.req);
  // The caller's row is ensured before the profile is read; the writing handlers below keep the
  // same order.
  ensure_caller_row(c.db(), me);
  return get_profile(c.db(), me.user_id);
}

Result<Json> put_profile(Call& c) {
  const auto me = current_user(c.req);
  ensure_caller_row(c.db(), me);
  if (auto done = update_profile(c.db(), me.user_id, c.req.json); !done) return std::unexpected(done.error());
  return Json{{"ok", true}};
}

Result<Json> get_my_projects(Call& c) { return list_project_grants(c.db(), current_user(c.req).user_id); }

Result<Json> post_avatar(Call& c) {
  // The avatar route declares no body columns, so a missing part is reported here, in the
  // field-error form.
  const UploadedFile* file = c.req.file("file");
  if (!file)
    return std::unexpected(Error{
        422, Json{{"detail", Json::array({field_error(Json::array({"body", "file"}), "missing", "Field required")})}}});
  // "Image/PNG; q=1" has its ';' at index 9, so the first nine characters are kept and lowered to
  // "image/png". Without a ';' find gives npos and substr keeps the whole string.
  const std::string type = ascii_lower(trim_ascii(file->content_type.substr(0, file->content_type.find(';'))));
  if (std::find(std::begin(AVATAR_TYPES), std::end(AVATAR_TYPES), type) == std::end(AVATAR_TYPES))
    return fail(400, "Only PNG, JPEG, and WebP images are accepted");
  // The size is tested before the image is processed, so an oversized upload costs no image work.
  // A file of exactly AVATAR_MAX_BYTES passes.
  if (file->content.size() > AVATAR_MAX_BYTES) return fail(400, "File exceeds the 2 MB size limit");
  // What gets stored is the normalized result, not the uploaded bytes, and a file that cannot be
  // normalized is the client's error, hence 400.
  auto png = normalize_avatar(file->content);
  if (!png) return fail(400, png.error());
  const auto me = current_user(c.req);
  ensure_caller_row(c.db(), me);
  if (auto stored = store_avatar(c.db(), me.user_id, *png); !stored) return std::unexpected(stored.error());
  return Json{{"avatar_url", avatar_url(me.user_id)}};
}

Result<Json> delete_my_avatar(Call& c) {
  const auto me = current_user(c.req);
  ensure_caller_row(c.db(), me);
  if (auto done = delete_avatar(c.db(), me.user_id); !done) return std::unexpected(done.error());
  return Json{{"ok", true}};
}

// The id comes from the path, so one user can ask for another's avatar. The image leaves through
// reply_raw; the null Json just satisfies the handler's return type.
Result<Json> get_avatar(Call& c) {
  auto avatar = load_avatar(c.db(), c.int_param("user_id"));
  if (!avatar) return std::unexpected(avatar.error());
  Response res;
  res.body = std::move(avatar->bytes);
  res.content_type = avatar->mime;
  c.reply_raw(std::move(res));
  return Json();
}

// One window is shared by all password changes in the process. It is built on the first call and
// keeps its state between requests, which a local in the handler would lose.
AttemptWindow& password_window() {
  static AttemptWindow window;
  return window;
}

// Both get<std::string>() calls throw on a missing or null field, so PASSWORD_BODY must stay
// declared on the route with both columns required and non-null.
Result<Json> put_password(Call& c) {
  auto done = change_password(c.db(), password_window(), current_user(c.req).user_id,
                              c.req.json["current_password"].get<std::string>(),
                              c.req.json["new_password"].get<std::string>());
  if (!done) return std::unexpected(done.error());
  return Json{{"ok", true}};
}

constexpr Column PROFILE_BODY[] = {
    {.name = "name", .max_length = 200},
    {.name = "username", .max_length = 100},
};
constexpr Column PASSWORD_BODY[] = {
    {.name = "current_password", .required = true, .nullable = false, .max_length = 1024},
    {.name = "new_password", .required = true, .nullable = false, .max_length = 1024},
};

constexpr Route USERS_ME[] = {
    {"GET", "/users/me", get_me, MinRole::viewer},
    Route{"PUT", "/users/me/profile", put_profile, MinRole::viewer}.declares(PROFILE_BODY),
    {"GET", "/users/me/projects", get_my_projects, MinRole::viewer},
    {"POST", "/users/me/avatar", post_avatar, MinRole::viewer},
    {"DELETE", "/users/me/avatar", delete_my_avatar, MinRole::viewer},
    {"GET", "/users/{user_id:int}/avatar", get_avatar, MinRole::viewer},
};
constexpr Route PASSWORD[] = {
    Route{"PUT", "/users/me/password", put_password, MinRole::viewer}.declares(PASSWORD_BODY),
};

}  // namespace

std::span<const Route> users_me_routes() { return USERS_ME; }
std::span<const Route> password_routes() { return PASSWORD; }

}  // namespace kav::platform
