// kav-learning-center end to end: credentials, roles, documents, search.
#include <gtest/gtest.h>

#include <chrono>

#include "common/clock.hpp"
#include "e2e/harness.hpp"
#include "fakes/recording_server.hpp"
#include "runtime/auth.hpp"
#include "support/platform_fixture.hpp"

namespace kav::test {
namespace {

constexpr const char* JWT_SECRET_VALUE = "jwt-test-secret-0123456789abcdef";

class LearningCenter : public ::testing::Test {
 protected:
  static inline std::unique_ptr<TempDir> content;
  static inline std::unique_ptr<ServiceProcess> svc;
  static inline std::unique_ptr<PlatformFixture> platform;

  static void SetUpTestSuite() {
    content = std::make_unique<TempDir>();
    write_text(*content / "platform/getting-started.md",
               "---\ntitle: Getting Started\narea: platform\ntags: [setup, 'install']\naudience: both\n---\n\n"
               "Run make up to start. The stack is ready when every service answers.\n");
    write_text(*content / "cli/first-steps.md", "Plain body about widgets.\n");
    write_text(*content / "agents/agent-notes.md",
               "---\ntitle: Widget widget\naudience: agent\n---\nOne widget here, and the rest of the text.\n");
    svc = std::make_unique<ServiceProcess>("kav-learning-center",
                                           std::vector<std::string>{"--content-dir", content->path().string()},
                                           std::map<std::string, std::optional<std::string>>{
                                               {"JWT_SECRET", JWT_SECRET_VALUE}});
    platform = std::make_unique<PlatformFixture>(svc->db_dir() / "platform/platform.db");
  }
  static void TearDownTestSuite() {
    svc.reset();
    platform.reset();
    content.reset();
  }
  static HttpCall get(const std::string& target, http::HeaderList headers = {}) {
    return svc->call("GET", target, std::nullopt, std::move(headers), false);
  }
  static HttpCall get_auth(const std::string& target) { return svc->call("GET", target); }
};

std::string jwt(const std::string& type, int64_t exp_offset, const std::string& secret = JWT_SECRET_VALUE,
                const std::string& role = "member") {
  const auto now_s = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  return *jwt_encode_hs256(Json{{"sub", "7"}, {"role", role}, {"type", type}, {"iat", now_s},
                                {"exp", now_s + exp_offset}, {"active_tenant_id", nullptr}},
                           secret);
}

TEST_F(LearningCenter, CredentialChecks) {
  const int64_t member = platform->add_user("m@x", "member");
  const int64_t inactive = platform->add_user("i@x", "member", false);
  const std::string valid = platform->add_token(member);
  const std::string future = platform->add_token(member, utc_seconds_z(now() + std::chrono::hours(1)));
  const std::string expired = platform->add_token(member, utc_seconds_z(now() - std::chrono::seconds(1)));
  const std::string revoked = platform->add_token(member, std::nullopt, now_utc_z());
  const std::string of_inactive = platform->add_token(inactive);
  const std::string bearer_required = "Authorization header with Bearer token required";

  struct Case {
    const char* name;
    http::HeaderList headers;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"no credential", {}, 401, bearer_required},
      {"wrong service key", {{"X-Internal-Key", "nope"}}, 401, bearer_required},
      {"service key", {{"X-Internal-Key", TEST_SERVICE_KEY}}, 200, ""},
      {"token, upper-case scheme", {{"Authorization", "BEARER " + valid}}, 200, ""},
      {"token with future expiry", {{"Authorization", "Bearer " + future}}, 200, ""},
      {"token expired a second ago", {{"Authorization", "Bearer " + expired}}, 401, "Invalid or revoked token"},
      {"revoked token", {{"Authorization", "Bearer " + revoked}}, 401, "Invalid or revoked token"},
      {"token of an inactive user", {{"Authorization", "Bearer " + of_inactive}}, 401, "Invalid or revoked token"},
      {"unknown token", {{"Authorization", "Bearer kav_pat_" + std::string(64, 'a')}}, 401, "Invalid or revoked token"},
      {"empty bearer", {{"Authorization", "Bearer "}}, 401, bearer_required},
      {"basic scheme", {{"Authorization", "Basic abc"}}, 401, bearer_required},
      {"access JWT", {{"Authorization", "Bearer " + jwt("access", 600)}}, 200, ""},
      {"refresh JWT", {{"Authorization", "Bearer " + jwt("refresh", 600)}}, 401, "Invalid or expired token"},
      {"expired JWT", {{"Authorization", "Bearer " + jwt("access", -1)}}, 401, "Invalid or expired token"},
      {"JWT of another secret", {{"Authorization", "Bearer " + jwt("access", 600, "other-secret")}}, 401,
       "Invalid or expired token"},
      {"unsigned JWT", {{"Authorization", "Bearer eyJhbGciOiJub25lIn0.eyJzdWIiOiIxIn0."}}, 401,
       "Invalid or expired token"},
  };
  for (const auto& c : cases) {
    auto r = get("/docs", c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.json, Json({{"error", c.error}})) << c.name;
      EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*") << c.name;
    }
  }
  EXPECT_EQ(get("/health").json, Json({{"status", "ok"}}));
  EXPECT_TRUE(platform->last_used_at(valid).has_value());
}

TEST_F(LearningCenter, RolesGateWrites) {
  const std::string viewer = platform->add_token(platform->add_user("v@x", "viewer"));
  const std::string member = platform->add_token(platform->add_user("m2@x", "member"));
  const std::string odd = platform->add_token(platform->add_user("o@x", "auditor"));
  struct Case {
    const char* name;
    http::HeaderList headers;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"viewer writes", {{"Authorization", "Bearer " + viewer}}, 403, "Role 'member' or higher required"},
      {"unknown role writes", {{"Authorization", "Bearer " + odd}}, 403, "Role 'member' or higher required"},
      {"member reaches the route table", {{"Authorization", "Bearer " + member}}, 404, "not found"},
      {"the service key wins over a viewer token",
       {{"Authorization", "Bearer " + viewer}, {"X-Internal-Key", TEST_SERVICE_KEY}},
       404,
       "not found"},
  };
  for (const auto& c : cases) {
    auto r = svc->call("POST", "/docs", Json::object(), c.headers, false);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.json, Json({{"error", c.error}})) << c.name;
  }
  auto del = svc->call("DELETE", "/docs/x", std::nullopt, {{"Authorization", "Bearer " + member}}, false);
  EXPECT_EQ(del.json, Json({{"error", "Role 'admin' or higher required"}}));
}

TEST_F(LearningCenter, Documents) {
  auto list = get_auth("/docs");
  ASSERT_EQ(list.status, 200);
  std::vector<std::string> ids;
  for (const auto& d : list.json["documents"]) ids.push_back(d["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"agents/agent-notes", "cli/first-steps", "platform/getting-started"}));
  EXPECT_EQ(list.json["documents"][1],
            Json({{"id", "cli/first-steps"}, {"title", "First Steps"}, {"area", "cli"}, {"tags", Json::array()},
                  {"audience", ""}}));
  EXPECT_EQ(get_auth("/").json, list.json);

  auto doc = get_auth("/docs/platform/getting-started/");
  ASSERT_EQ(doc.status, 200) << doc.body;
  EXPECT_EQ(doc.json["tags"], Json({"setup", "install"}));
  EXPECT_EQ(doc.json["body"], "Run make up to start. The stack is ready when every service answers.\n");
  EXPECT_EQ(get_auth("/docs/platform%2Fgetting-started").status, 200);

  for (const char* escape : {"/docs/..%2F..%2Fetc%2Fpasswd", "/docs/../../etc/passwd", "/docs/%2Fetc%2Fpasswd"}) {
    auto r = get_auth(escape);
    EXPECT_EQ(r.status, 404) << escape;
    EXPECT_EQ(r.json, Json({{"error", "document not found"}})) << escape;
  }
  EXPECT_EQ(get_auth("/nope").json, Json({{"error", "not found"}}));

  // Documents are served from memory, and a change to the folder is seen by the next request.
  write_text(*content / "cli/first-steps.md", "Changed body.\n");
  EXPECT_EQ(get_auth("/docs/cli/first-steps").json["body"], "Changed body.\n");
  write_text(*content / "cli/first-steps.md", "Plain body about widgets.\n");
  write_text(*content / "new-area/deeper/fresh.md", "Just arrived.\n");
  EXPECT_EQ(get_auth("/docs/new-area/deeper/fresh").json["body"], "Just arrived.\n");
  write_text(*content / "new-area/deeper/later.md", "In a folder made a moment ago.\n");
  EXPECT_EQ(get_auth("/docs/new-area/deeper/later").status, 200);
  fs::remove_all(*content / "new-area");
  EXPECT_EQ(get_auth("/docs/new-area/deeper/fresh").status, 404);
}

TEST_F(LearningCenter, Search) {
  for (const char* q : {"/docs/search", "/docs/search?q=%20", "/docs/search?q="}) {
    auto r = get_auth(q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(r.json, Json({{"error", "q parameter is required"}})) << q;
  }
  auto r = get_auth("/docs/search?q=WIDGET");
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.json["count"], 2);
  EXPECT_EQ(r.json["results"][0]["id"], "agents/agent-notes");
  EXPECT_EQ(r.json["results"][0]["score"], 3);  // twice in the title, once in the body
  EXPECT_EQ(r.json["results"][0]["excerpt"], "One widget here, and the rest of the text.");
  EXPECT_EQ(r.json["results"][1]["score"], 1);

  auto agents = get_auth("/docs/search?q=widget+stack&audience=agent");
  std::vector<std::string> ids;
  for (const auto& x : agents.json["results"]) ids.push_back(x["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"agents/agent-notes", "platform/getting-started"}));
  EXPECT_EQ(get_auth("/docs/search?q=widget&area=CLI").json["count"], 1);
}

TEST_F(LearningCenter, OversizedBodyIsRefusedAndServiceKeepsServing) {
  const std::string big(17u << 20, 'x');
  auto r = svc->raw("POST", "/docs", big, {{"X-Internal-Key", TEST_SERVICE_KEY}, {"Content-Type", "application/json"}});
  EXPECT_EQ(r.status, 413) << r.body;
  EXPECT_NE(r.body.find("request body too large"), std::string::npos) << r.body;
  auto deep = svc->raw("POST", "/docs", deeply_nested_body(),
                       {{"X-Internal-Key", TEST_SERVICE_KEY}, {"Content-Type", "application/json"}});
  EXPECT_EQ(deep.status, 400) << deep.body;
  EXPECT_EQ(get("/health").status, 200);
}

TEST_F(LearningCenter, PreflightAndCors) {
  auto r = svc->raw("OPTIONS", "/docs", std::nullopt, {});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET, OPTIONS");
  EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "Authorization, Content-Type, X-Internal-Key");
  EXPECT_EQ(get_auth("/docs").header("Access-Control-Allow-Origin"), "http://localhost:7846");
}

TEST_F(LearningCenter, KavSearchCommand) {
  std::map<std::string, std::optional<std::string>> env = svc->env();
  env["LEARNING_CENTER_URL"] = svc->base_url();
  auto json = run_bin("kav", {"learning-center-search", "--q", "widget"}, env);
  ASSERT_EQ(json.code, 0) << json.err;
  auto parsed = parse_json(json.out);
  ASSERT_TRUE(parsed && parsed->is_array());
  EXPECT_EQ(parsed->size(), 2u);
  EXPECT_EQ(json.out.rfind("[\n  {\n    \"id\": ", 0), 0u);  // indented two spaces per level

  auto text = run_bin("kav", {"learning-center-search", "--q", "widget", "--format=text", "--area", "cli"}, env);
  EXPECT_EQ(text.out, "1. [cli] First Steps (audience: ) tags: \n   Plain body about widgets.\n\n");
  auto none = run_bin("kav", {"learning-center-search", "--q", "zzzz", "--format", "text"}, env);
  EXPECT_EQ(none.out, "No results found.\n");

  env["LEARNING_CENTER_URL"] = "http://127.0.0.1:1";
  auto down = run_bin("kav", {"learning-center-search", "--q", "x"}, env);
  EXPECT_EQ(down.code, 1);
  EXPECT_EQ(down.out, "");
  auto err = parse_json(down.err);
  ASSERT_TRUE(err) << down.err;
  EXPECT_EQ(json_str(*err, "error").rfind("Learning Center service error: ", 0), 0u) << down.err;
}

TEST(KavCredentials, NoCredentialSendsNothingAndLoginFiles) {
  TempDir tmp;
  RecordingServer peer;
  std::map<std::string, std::optional<std::string>> env{
      {"DEPLOY_PROFILE", "saas"},           {"KAV_INSTALL_ROOT", tmp.path().string()},
      {"INTERNAL_SERVICE_KEY", std::nullopt}, {"KAV_PAT", std::nullopt},
      {"KAV_CONTEXT", std::nullopt},        {"LEARNING_CENTER_URL", peer.url()},
      {"KAV_PLATFORM_URL", "http://127.0.0.1:1"}, {"HOME", (tmp / "home").string()}};
  auto r = run_bin("kav", {"learning-center-search", "--q", "x"}, env, tmp.path().string());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "{\"error\": \"Learning Center service error: no auth credential available -- run `kav login` to mint a "
            "personal access token, or set INTERNAL_SERVICE_KEY\"}\n");
  EXPECT_TRUE(peer.requests().empty());

  auto logout = run_bin("kav", {"logout"}, env, tmp.path().string());
  EXPECT_EQ(logout.code, 0);
  EXPECT_EQ(logout.out, "Not logged in. Run 'kav login' first.\n");
  auto whoami = run_bin("kav", {"whoami"}, env, tmp.path().string());
  EXPECT_EQ(whoami.code, 1);
  EXPECT_EQ(whoami.err, "Not logged in. Run 'kav login' first.\n");

  EXPECT_EQ(run_bin("kav", {"login"}, env, tmp.path().string(), "\n").err, "Error: email cannot be empty.\n");
  auto login = run_bin("kav", {"login"}, env, tmp.path().string(), "me@example.com\n");
  EXPECT_EQ(login.code, 0);
  EXPECT_NE(login.err.find("Warning: could not mint an KAV personal access token ("), std::string::npos);
  EXPECT_EQ(login.out, "Email: Logged in as me@example.com.\n");
  const auto file = tmp / "db/qel_credentials.json";
  EXPECT_EQ(read_text(file), R"({"email":"me@example.com"})");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(run_bin("kav", {"whoami"}, env, tmp.path().string()).out,
            "Logged in as me@example.com.\nKAV personal access token: none (CLI falls back to INTERNAL_SERVICE_KEY)\n");

  // Each context keeps its own file.
  env["KAV_CONTEXT"] = "saas";
  EXPECT_EQ(run_bin("kav", {"whoami"}, env, tmp.path().string()).code, 1);
  env["KAV_CONTEXT"] = std::nullopt;
  EXPECT_EQ(run_bin("kav", {"logout"}, env, tmp.path().string()).out, "Logged out from me@example.com.\n");
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace kav::test
