// Who a Platform request is from, by profile and headers.
#include <gtest/gtest.h>

#include "platform/caller.hpp"
#include "platform/service.hpp"
#include "runtime/boot_guard.hpp"
#include "platform/tokens.hpp"
#include "unit/platform/platform_env.hpp"

namespace kav::platform {
namespace {

using test::PlatformEnv;

constexpr const char* KEY = "caller-test-key";

struct Outcome {
  int status = 200;  // 200: accepted
  std::string detail;
  UserContext user;
};

Outcome resolve_caller(const http::HeaderList& headers, const std::string& remote = "127.0.0.1") {
  http::Request req;
  req.headers = headers;
  req.remote_addr = remote;
  if (auto refusal = get_current_user(req)) return {refusal->status, json_str(*parse_json(refusal->body), "detail"), {}};
  return {200, "", current_user(req)};
}

TEST(Caller, DesktopTrustsThisMachineOnly) {
  PlatformEnv env("desktop");
  env.env().set("INTERNAL_SERVICE_KEY", KEY);
  const UserContext desktop{1, "super_admin", std::nullopt};
  for (const char* local : {"127.0.0.1", "::1", "::ffff:127.0.0.1"}) EXPECT_EQ(resolve_caller({}, local).user, desktop) << local;
  auto remote = resolve_caller({}, "10.1.2.3");
  EXPECT_EQ(remote.status, 401);
  EXPECT_EQ(remote.detail, "Authorization header with Bearer token required");
  EXPECT_EQ(resolve_caller({{"X-Internal-Key", KEY}}, "10.1.2.3").user, desktop);
  EXPECT_EQ(resolve_caller({}, "").status, 401);
}

TEST(Caller, HostedBearerDecidesAndTheKeyAloneIsTheInstallation) {
  PlatformEnv env("saas");
  env.env().set("INTERNAL_SERVICE_KEY", KEY);
  exec_sql(env.db(), "INSERT INTO tenants (name, slug, created_at) VALUES ('t', 't', 'x')");
  const int64_t viewer = env.add_user("v@x", "viewer");
  exec_sql(env.db(), "INSERT INTO user_tenants (user_id, tenant_id, role) VALUES (?, 1, 'viewer')", {viewer});
  const std::string pat = mint_token_for_user(env.db(), viewer, "t", std::nullopt).token;
  const std::string jwt = *create_access_token(5, "admin", 9);
  const std::string refresh = *create_refresh_token(5);

  struct Case {
    const char* name;
    http::HeaderList headers;
    int status;
    std::string detail;
    UserContext user;
  };
  const Case cases[] = {
      {"key alone", {{"X-Internal-Key", KEY}}, 200, "", {0, "super_admin", std::nullopt}},
      {"bearer wins over the key", {{"X-Internal-Key", KEY}, {"Authorization", "Bearer " + pat}}, 200, "",
       {viewer, "viewer", 1}},
      {"access JWT", {{"Authorization", "bearer " + jwt}}, 200, "", {5, "admin", 9}},
      {"refresh JWT", {{"Authorization", "Bearer " + refresh}}, 401, "Invalid or expired token", {}},
      {"unknown token", {{"Authorization", "Bearer kav_pat_" + std::string(64, '0')}}, 401, "Invalid or revoked token", {}},
      {"wrong key", {{"X-Internal-Key", "nope"}}, 401, "Authorization header with Bearer token required", {}},
      {"key with a non-bearer header", {{"X-Internal-Key", KEY}, {"Authorization", "Basic x"}}, 401,
       "Authorization header with Bearer token required", {}},
      {"nothing", {}, 401, "Authorization header with Bearer token required", {}},
  };
  for (const auto& c : cases) {
    auto got = resolve_caller(c.headers);
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.detail, c.detail) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(got.user, c.user) << c.name;
    }
  }
  env.env().set("JWT_SECRET", std::nullopt);  // without the secret no JWT is accepted
  EXPECT_EQ(resolve_caller({{"Authorization", "Bearer " + jwt}}).status, 401);
}

std::vector<std::string_view> mounted_names() {
  std::vector<std::string_view> names;
  for (const auto& r : mounted_routers()) names.push_back(r.name);
  return names;
}

TEST(Routers, HostedOnlyRoutersAreLinkedButMountedUnderSaasOnly) {
  for (auto name : SAAS_ONLY_MODULES) EXPECT_TRUE(is_module_loadable(name)) << name;  // the boot guard sees them
  const std::vector<std::string_view> everywhere{
      "settings", "wizard_drafts", "scheduled_jobs", "admin",  "project_databases", "users_me", "api_keys", "project_api_keys",
      "password", "personal_access_tokens", "notes", "db_schema", "project_start_checks"};
  {
    PlatformEnv env("desktop");
    EXPECT_EQ(mounted_names(), everywhere);
  }
  PlatformEnv env("saas");
  auto hosted = everywhere;
  hosted.insert(hosted.end(), {"auth", "access_codes", "tenants", "user_tenants", "users_admin"});
  EXPECT_EQ(mounted_names(), hosted);
}

}  // namespace
}  // namespace kav::platform
