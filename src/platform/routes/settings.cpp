// settings: the installation's sections; wizard_drafts: the setup wizard's saved state.
#include "platform/settings.hpp"

#include "platform/routes/routers.hpp"
#include "runtime/server.hpp"

namespace kav::platform {
namespace {

using namespace kav::http;

// Reads go straight to the settings module with the request's database; its result, value or
// error, is returned as it stands.
Result<Json> get_all(Call& c) {
  return list_settings(c.db());
}
Result<Json> get_global(Call& c) {
  return global_settings(c.db());
}
Result<Json> patch_global(Call& c) {
  return patch_global_settings(c.db(), c.body());
}
Result<Json> get_one(Call& c) {
  return get_setting(c.db(), c.param("key"));
}
// The handler takes "value" from the body without a check of its own, so it relies on SECTION_BODY
// being declared on its route.
Result<Json> put_one(Call& c) {
  return put_setting(c.db(), c.param("key"), c.body()["value"]);
}

Result<Json> post_draft(Call& c) {
  // get<std::string>() throws on anything but a string, so DRAFT_BODY must keep "name" required
  // and non-null.
  const std::string name = c.body()["name"].get<std::string>();
  // Required and non-null still admits "", so {"name": ""} is turned away here with a 422 in the
  // field-error form, before a draft is saved.
  if (name.empty())
    return fail(422, Json::array({field_error(Json::array({"body", "name"}), "string_too_short",
                                              "String should have at least 1 character", Json{{"min_length", 1}})}));
  return save_wizard_draft(c.db(), name, c.body()["state"]);
}
Result<Json> get_draft(Call& c) {
  return get_wizard_draft(c.db(), c.param("name"));
}
// No result is examined, so the reply does not tell whether a draft was there. The null Json goes
// with the route's 204.
Result<Json> delete_draft(Call& c) {
  delete_wizard_draft(c.db(), c.param("name"));
  return Json();
}

constexpr Column SECTION_BODY[] = {{.name = "value", .type = ColType::object, .required = true, .nullable = false}};
constexpr Column DRAFT_BODY[] = {
    {.name = "name", .required = true, .nullable = false},
    {.name = "state", .type = ColType::object, .required = true, .nullable = false},
};

// The path /settings/global also fits /settings/{key}; keep the literal GET ahead of the pattern.
// Reading takes viewer, changing takes admin.
constexpr Route SETTINGS[] = {
    {"GET", "/settings", get_all, MinRole::viewer},
    {"GET", "/settings/global", get_global, MinRole::viewer},
    {"PATCH", "/settings/global", patch_global, MinRole::admin},
    {"GET", "/settings/{key}", get_one, MinRole::viewer},
    Route{"PUT", "/settings/{key}", put_one, MinRole::admin}.declares(SECTION_BODY),
};
constexpr Route WIZARD_DRAFTS[] = {
    Route{"POST", "/wizard-drafts", post_draft, MinRole::member, 201}.declares(DRAFT_BODY),
    {"GET", "/wizard-drafts/{name}", get_draft, MinRole::member},
    {"DELETE", "/wizard-drafts/{name}", delete_draft, MinRole::member, 204},
};

}  // namespace

// The span points into a constexpr array at namespace scope, so it stays valid after the return.
std::span<const Route> settings_routes() {
  return SETTINGS;
}
std::span<const Route> wizard_drafts_routes() {
  return WIZARD_DRAFTS;
}

}  // namespace kav::platform
