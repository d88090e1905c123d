// The profile seams: registry, keychain (through an in-memory backend),
// settings file, workspaces, identities.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/files.hpp"
#include "platform/providers/registry.hpp"
#include "unit/platform/platform_env.hpp"

namespace kav::providers {
namespace {

using test::PlatformEnv;

// An in-memory keychain that can be told to be unreachable.
class FakeKeychain : public KeychainBackend {
 public:
  std::map<std::pair<std::string, std::string>, std::string> entries;
  std::optional<std::string> down;  // the error every call reports
  std::expected<std::optional<std::string>, std::string> get(std::string_view s, std::string_view a) override {
    if (down) return std::unexpected(*down);
    auto it = entries.find({std::string(s), std::string(a)});
    if (it == entries.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
  }
  std::expected<void, std::string> set(std::string_view s, std::string_view a, std::string_view v) override {
    if (down) return std::unexpected(*down);
    entries[{std::string(s), std::string(a)}] = v;
    return {};
  }
  std::expected<void, std::string> remove(std::string_view s, std::string_view a) override {
    if (down) return std::unexpected(*down);
    entries.erase({std::string(s), std::string(a)});
    return {};
  }
};

TEST(Registry, ResolvesTheProfilesSetWithoutBootstrap) {
  {
    PlatformEnv env("desktop");
    EXPECT_TRUE(std::dynamic_pointer_cast<LocalWorkspace>(resolve<WorkspaceProvider>()));
    EXPECT_TRUE(std::dynamic_pointer_cast<KeychainCredentials>(resolve<CredentialProvider>()));
    EXPECT_EQ(resolve<IdentityProvider>()->get_identity(Json{{"sub", "9"}}), (UserContext{1, "super_admin", {}}));
  }
  PlatformEnv env("saas");
  EXPECT_TRUE(std::dynamic_pointer_cast<ClonedWorkspace>(resolve<WorkspaceProvider>()));
  auto mine = std::make_shared<LocalWorkspace>();
  register_provider<WorkspaceProvider>(mine);
  EXPECT_EQ(resolve<WorkspaceProvider>(), mine);
  bootstrap(Profile::desktop);  // replaces every registration
  EXPECT_NE(resolve<WorkspaceProvider>(), mine);
  EXPECT_TRUE(std::dynamic_pointer_cast<RemoteIdentity>(resolve<IdentityProvider>()));
}

TEST(Identity, HostedClaims) {
  const TenantIdentity id;
  EXPECT_EQ(id.get_identity(Json{{"sub", "7"}, {"role", "admin"}, {"active_tenant_id", 3}}), (UserContext{7, "admin", 3}));
  EXPECT_EQ(id.get_identity(Json{{"sub", "x"}, {"active_tenant_id", "no"}}), (UserContext{0, "", std::nullopt}));
  EXPECT_EQ(id.get_identity(Json::object()), (UserContext{0, "", std::nullopt}));
}

TEST(Keychain, AdoptsOlderEntriesAndFailsSoftly) {
  auto fake = std::make_shared<FakeKeychain>();
  KeychainCredentials creds(fake);
  fake->entries[{"pelorin", "github"}] = "ghp_legacy000000";
  EXPECT_EQ(creds.get_api_key("github"), "ghp_legacy000000");
  EXPECT_EQ(fake->entries.at({"kav", "github"}), "ghp_legacy000000");  // copied to the current place
  EXPECT_FALSE(creds.get_api_key("anthropic"));

  EXPECT_FALSE(creds.set_api_key("anthropic", "sk-ant-0123456789"));
  EXPECT_EQ(creds.get_api_key("anthropic"), "sk-ant-0123456789");
  EXPECT_FALSE(creds.set_api_key("anthropic", ""));  // empty deletes
  EXPECT_FALSE(fake->entries.contains({"kav", "anthropic"}));

  fake->down = "Cannot autolaunch D-Bus without X11 $DISPLAY";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(creds.get_api_key("github"));
  EXPECT_FALSE(creds.set_api_key("github", "ghp_new0000000000"));  // not stored, not raised
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("KeychainCredentials: keyring unavailable (Cannot autolaunch D-Bus without X11 $DISPLAY) "
                     "\xE2\x80\x94 returning None"),
            std::string::npos);
  EXPECT_NE(log.find("\xE2\x80\x94 key not stored"), std::string::npos);
  EXPECT_EQ(log.find("ghp_new"), std::string::npos);  // the key never reaches the log
  fake->down.reset();
  EXPECT_EQ(creds.get_api_key("github"), "ghp_legacy000000");

  // A program without a keychain backend behaves like an unreachable keychain.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(KeychainCredentials(nullptr).get_api_key("github"));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("returning None"), std::string::npos);
}

TEST(OrgKeys, FromTheEnvironmentOnly) {
  test::EnvGuard env{{{"ORG_ANTHROPIC_API_KEY", "sk-ant-org0000000"}, {"ORG_GITHUB_API_KEY", ""}}};
  OrgCredentials org;
  EXPECT_EQ(org.get_api_key("anthropic"), "sk-ant-org0000000");
  EXPECT_FALSE(org.get_api_key("github"));
  EXPECT_EQ(org.set_api_key("github", "x"),
            "OrgCredentials: API keys are managed server-side and cannot be set through the provider interface.");
  org.record_usage("anthropic", 4);
  org.record_usage("anthropic", 4);
  EXPECT_EQ(org.usage_count("anthropic", 4), 2);
  EXPECT_EQ(org.usage_count("anthropic", std::nullopt), 0);
}

TEST(Settings, OneFileOwnerOnlyKeepingOtherKeys) {
  PlatformEnv env("desktop");
  const auto legacy = LocalSettings::legacy_path();
  test::write_text(legacy, R"({"theme": "dark", "font": 12})");
  LocalSettings settings;  // the older file moves into place
  EXPECT_EQ(settings.path(), env.dir() / "home/.config/kav/settings.json");
  EXPECT_FALSE(std::filesystem::exists(legacy));
  EXPECT_EQ(settings.get_setting("theme", std::nullopt, "light"), "dark");
  EXPECT_EQ(settings.get_setting("missing", 4, Json{{"d", 1}}), Json({{"d", 1}}));

  ASSERT_FALSE(settings.set_setting("theme", "light", std::nullopt));
  EXPECT_EQ(test::read_text(settings.path()), "{\n  \"theme\": \"light\",\n  \"font\": 12\n}\n");
  struct stat st{};
  ASSERT_EQ(::stat(settings.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  test::write_text(settings.path(), "{broken");
  testing::internal::CaptureStderr();
  EXPECT_EQ(settings.get_setting("theme", std::nullopt, "fallback"), "fallback");
  ASSERT_FALSE(settings.set_setting("theme", "blue", std::nullopt));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("LocalSettings: config file corrupt (invalid JSON) \xE2\x80\x94 returning empty settings"),
            std::string::npos);
  EXPECT_EQ(settings.get_setting("theme", std::nullopt, ""), "blue");
  int kept = 0;  // the damaged file is set aside, not lost
  for (const auto& e : std::filesystem::directory_iterator(settings.path().parent_path()))
    if (e.path().filename().string().starts_with("settings.json.corrupt-")) ++kept;
  EXPECT_EQ(kept, 1);
}

TEST(Workspaces, LocalAndCloned) {
  test::TempDir tmp;
  LocalWorkspace local;
  EXPECT_EQ(local.get_workspace_path("p", "  " + tmp.path().string() + " ", ""), tmp.path().string());
  EXPECT_EQ(local.get_workspace_path("p", " ", "").error(), "project 'p' has no local path configured");
  EXPECT_EQ(local.get_workspace_path("p", "/no/such/dir", "").error(),
            "project 'p' local path '/no/such/dir' does not exist on this machine");

  ClonedWorkspace cloned([](std::string_view p, std::string_view url) -> std::expected<std::string, std::string> {
    return "/work/" + std::string(p) + "@" + std::string(url);
  });
  EXPECT_EQ(cloned.get_workspace_path("p", "", " https://g/x.git "), "/work/p@https://g/x.git");
  EXPECT_EQ(cloned.get_workspace_path("p", "/local", "").error(),
            "project 'p' has no github_url registered \xE2\x80\x94 cannot clone");
}

TEST(Accounting, InformationalAndBilling) {
  InformationalAccounting info;
  testing::internal::CaptureStderr();
  info.record_usage("m1", 10, 5, std::nullopt);
  info.record_usage("m2", 1, 2, 7);
  std::vector<UsageRecord> billed;
  BillingGradeAccounting billing([&](const UsageRecord& r) { billed.push_back(r); });
  billing.record_usage("m3", 3, 4, std::nullopt);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(info.total_input(), 11);
  EXPECT_EQ(info.total_output(), 7);
  EXPECT_EQ(info.records().size(), 2u);
  ASSERT_EQ(billed.size(), 1u);
  EXPECT_EQ(billed[0].model, "m3");
  EXPECT_NE(log.find("Token usage (informational): model=m1 input=10 output=5"), std::string::npos);
  EXPECT_NE(log.find("Token usage (billing): tenant=None model=m3 input=3 output=4"), std::string::npos);
}

}  // namespace
}  // namespace kav::providers
