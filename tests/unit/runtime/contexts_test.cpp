/*
 * Checks how a service address is chosen from an environment variable, the active context and a
 * probe of local ports, and how contexts are stored in context.json. The fixture gives each test a
 * temporary install root and clears the variables that would override it. The profile and the
 * probe result outlive a single call, so both are reset around each test. Within a test the probe
 * is reset again wherever its answer should change.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/files.hpp"
#include "common/net.hpp"
#include "runtime/contexts.hpp"
#include "runtime/paths.hpp"
#include "runtime/profile.hpp"
#include "support/support.hpp"

namespace kav {
namespace {

class ContextsTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  test::EnvGuard env;
  fs::path data;
  void SetUp() override {
    env.set("DEPLOY_PROFILE", "saas");
    env.set("KAV_INSTALL_ROOT", tmp.path().string());
    // Values from the developer's own shell would otherwise win over the contexts under test.
    env.set("KAV_CONTEXT", std::nullopt);
    env.set("CORE_SERVICE_URL", std::nullopt);
    env.set("PLANNING_SERVICE_URL", std::nullopt);
    reset_profile_for_tests();
    reset_probe_for_tests();
    // Comes last because the folder depends on the install root and profile set above.
    data = resolve_user_data_dir();
  }
  void TearDown() override {
    reset_profile_for_tests();
    reset_probe_for_tests();
  }
};

TEST_F(ContextsTest, ResolutionOrder) {
  EXPECT_EQ(resolve_service_url("CORE_SERVICE_URL", "core", "http://localhost:7848"), "http://localhost:7848");
  env.set("CORE_SERVICE_URL", "http://core.test:1");
  ASSERT_TRUE(set_active_context("saas"));
  // The service's own variable beats the active context. Planning has none set, so it takes its
  // address from the saas context.
  EXPECT_EQ(resolve_service_url("CORE_SERVICE_URL", "core", "http://localhost:7848"), "http://core.test:1");
  EXPECT_EQ(resolve_service_url("PLANNING_SERVICE_URL", "planning", "http://localhost:7855"),
            saas_service_url("planning"));
  EXPECT_NE(saas_service_url("planning").find("api"), std::string::npos);
  EXPECT_NE(saas_service_url("tavrel-ui").find("app"), std::string::npos);

  ASSERT_TRUE(create_custom_context("stage", {{"planning", "http://stage:9"}}, std::nullopt, std::nullopt));
  EXPECT_EQ(read_active_context(data), "saas");  // creating never switches
  ASSERT_TRUE(set_active_context("stage"));
  env.set("CORE_SERVICE_URL", std::nullopt);
  EXPECT_EQ(resolve_service_url("PLANNING_SERVICE_URL", "planning", "http://localhost:7855"), "http://stage:9");
  // The stage context defines only planning, so core falls through to the default passed in.
  EXPECT_EQ(resolve_service_url("CORE_SERVICE_URL", "core", "http://localhost:7848"), "http://localhost:7848");

  env.set("DEPLOY_PROFILE", "desktop");
  // Earlier calls may have settled the probe's answer, so it is dropped before the desktop profile
  // can move core from port 7848 to 8848.
  reset_probe_for_tests();
  EXPECT_EQ(resolve_service_url("CORE_SERVICE_URL", "core", "http://localhost:7848"), "http://localhost:8848");
}

TEST_F(ContextsTest, ActiveContextSources) {
  EXPECT_EQ(active_context_source(data), "default");
  ASSERT_TRUE(set_active_context("saas"));
  EXPECT_EQ(active_context_source(data), "persisted");
  // Surrounding spaces are ignored, and the variable wins over the persisted choice without
  // replacing it.
  env.set("KAV_CONTEXT", " local ");
  EXPECT_EQ(read_active_context(data), "local");
  EXPECT_EQ(active_context_source(data), "env");
  // An unknown name in the variable is passed over, so the persisted saas applies again. The same
  // mistake in set_active_context is an error.
  env.set("KAV_CONTEXT", "nonexistent");
  EXPECT_EQ(read_active_context(data), "saas");
  EXPECT_EQ(set_active_context("nope").error(), "unknown context: 'nope' (must be one of: local, saas)");
}

TEST_F(ContextsTest, CreateRefusalsLeaveFileUntouched) {
  ASSERT_TRUE(create_custom_context("a", {{"core", "http://a"}}, "Stage", "Desktop App"));
  const std::string before = test::read_text(data / "context.json");
  // No row supplies URLs or tags, yet the first four are refused for their names, so the name is
  // checked first. Only the valid "new" reaches the last message.
  const std::pair<std::string, std::string> refusals[] = {
      {"", "context name is required"},
      {"local", "'local' is a reserved built-in context name (local, saas) and cannot be redefined"},
      {"../x", "invalid context name '../x': must not contain a path separator"},
      {"..", "invalid context name '..': must not contain a path separator"},
      {"new", "at least one service URL or an --environment/--product-mode tag is required to create a new context"},
  };
  for (const auto& [name, msg] : refusals) EXPECT_EQ(create_custom_context(name, {}, {}, {}).error(), msg) << name;
  // Unknown keys are reported together and in sorted order, although zeta is given first.
  EXPECT_EQ(create_custom_context("b", {{"zeta", "u"}, {"alpha", "u"}}, {}, {}).error(),
            "unknown service key(s): alpha, zeta (must be one of: core, infrastructure, execution, security, design, "
            "skills, platform, planning, learning-center, gamification, tavrel-ui, screenshot)");
  // Comparing the whole text shows that no refusal rewrote the file, not even with equivalent
  // content.
  EXPECT_EQ(test::read_text(data / "context.json"), before);
}

TEST_F(ContextsTest, MergeKeepsUrlsAndTagsAndTagLookup) {
  ASSERT_TRUE(create_custom_context("a", {{"core", "http://a"}}, "Stage", "Desktop App"));
  // Creating an existing name merges into it: the empty URL map and the missing product mode keep
  // the old values, and only the environment changes.
  ASSERT_TRUE(create_custom_context("a", {}, "Prod", std::nullopt));
  auto a = read_custom_contexts(data).at("a");
  EXPECT_EQ(a.urls.at("core"), "http://a");
  EXPECT_EQ(a.environment, "Prod");
  EXPECT_EQ(a.product_mode, "Desktop App");
  // Tags are compared without regard to case or surrounding spaces, while an empty tag matches
  // nothing.
  EXPECT_EQ(find_context_for(" prod ", "DESKTOP app"), "a");
  EXPECT_EQ(find_context_for("", "Desktop App"), std::nullopt);
  // Tags alone are enough to create a context. Two contexts now share both tags, and the lookup
  // declines to pick one.
  ASSERT_TRUE(create_custom_context("b", {}, "Prod", "Desktop App"));
  EXPECT_EQ(find_context_for("Prod", "Desktop App"), std::nullopt);  // ambiguous
  ASSERT_TRUE(set_active_context("b"));
  // Deleting the active context must not leave its name in force, so reading falls back to local.
  ASSERT_TRUE(delete_custom_context("b"));
  EXPECT_EQ(read_active_context(data), "local");
  EXPECT_EQ(delete_custom_context("b").error(), "no custom context named 'b'");
}

TEST_F(ContextsTest, DamagedFileReadsAsEmptyAndIsOwnerOnlyAfterWrite) {
  // Covers text that is not JSON, two wrong top-level types, and a valid object whose custom
  // member has the wrong type. The last one stays on disk for the write below.
  const std::string bad[] = {"{not json", "[1,2]", "\"x\"", R"({"active": "saas", "custom": 5})"};
  for (const auto& text : bad) {
    test::write_text(data / "context.json", text);
    EXPECT_TRUE(read_custom_contexts(data).empty()) << text;
  }
  ASSERT_TRUE(create_custom_context("a", {{"core", "http://a"}}, {}, {}));
  EXPECT_EQ(read_active_context(data), "saas");  // kept from the damaged-custom file
  // Masking with all permission bits makes this an exact match: any group or other access fails.
  EXPECT_EQ(fs::status(data / "context.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// Opens a loopback listener and returns its descriptor, which the caller must close. On failure it
// closes the socket itself and returns -1.
int listen_on(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Socket addresses are in network byte order, hence the conversion here and for the port.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(ContextsTest, ProbeTellsTheLocalStacksApart) {
  // With no profile named, the open ports decide which stack is meant.
  env.set("DEPLOY_PROFILE", std::nullopt);
  // The test needs both ports free; a stack already running would answer the probe in its place.
  if (tcp_port_open("127.0.0.1", 7846, 100) || tcp_port_open("127.0.0.1", 8846, 100))
    GTEST_SKIP() << "a local stack is running on this machine";
  EXPECT_EQ(detect_local_deploy_profile(), "saas");
  reset_probe_for_tests();
  const int desktop = listen_on(8846);
  ASSERT_GE(desktop, 0);
  EXPECT_EQ(resolve_service_url("", "core", "http://localhost:7848"), "http://localhost:8848");
  // The first answer is remembered, so a listener opened later goes unnoticed until the reset.
  reset_probe_for_tests();
  const int dev = listen_on(7846);
  ASSERT_GE(dev, 0);
  // Both listeners are up now, and 7846 takes precedence over 8846.
  EXPECT_EQ(resolve_service_url("", "core", "http://localhost:7848"), "http://localhost:7848");
  ::close(dev);
  ::close(desktop);
}

}  // namespace
}  // namespace kav
