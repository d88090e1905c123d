// kav-platform end to end, once per profile: the schema of a fresh data
// folder, routing and validation forms, sign-in and personal access tokens
// (accepted by other services), keys, passwords, avatars, and the `kav`
// commands that talk to it.
#include <gtest/gtest.h>

#include <gd.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "e2e/harness.hpp"
#include "runtime/auth.hpp"
#include "runtime/db.hpp"

namespace kav::test {
namespace {

constexpr const char* JWT = "e2e-jwt-secret-0123456789abcdef";
const std::regex PAT_FORM("^kav_pat_[0-9a-f]{64}$");

using Env = std::map<std::string, std::optional<std::string>>;

http::HeaderList bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// A multipart/form-data body with one file field.
std::pair<std::string, http::HeaderList> multipart(const std::string& field, const std::string& content_type,
                                                   const std::string& content) {
  const std::string boundary = "----kavtest" + random_hex(8);
  std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field +
                     "\"; filename=\"pic\"\r\nContent-Type: " + content_type + "\r\n\r\n" + content + "\r\n--" +
                     boundary + "--\r\n";
  return {body, {{"Content-Type", "multipart/form-data; boundary=" + boundary}}};
}

std::string png(int w, int h) {
  gdImagePtr im = gdImageCreateTrueColor(w, h);
  int size = 0;
  void* data = gdImagePngPtr(im, &size);
  std::string out(static_cast<const char*>(data), static_cast<size_t>(size));
  gdFree(data);
  gdImageDestroy(im);
  return out;
}

DbPtr open_platform_db(const ServiceProcess& svc) {
  return open_readonly_db(svc.db_dir() / "platform/platform.db", 5000);
}

// ---------------------------------------------------------------- saas

class PlatformSaas : public ::testing::Test {
 protected:
  static inline std::unique_ptr<ServiceProcess> svc;
  // Other services reading the same platform.db.
  static inline std::unique_ptr<ServiceProcess> learning;
  static inline std::unique_ptr<ServiceProcess> core;
  static inline std::unique_ptr<TempDir> cli_home;

  static void SetUpTestSuite() {
    // Not 127.0.0.1: `kav login` treats only that (and localhost) as a local Platform.
    // Its scheduler polls five times a second and fires jobs through `kav run`
    // and the stand-in claude.
    svc = std::make_unique<ServiceProcess>("kav-platform",
                                           std::vector<std::string>{"--host", "127.0.0.2", "--scheduler-tick", "0.2"},
                                           Env{{"JWT_SECRET", JWT}});
    learning = std::make_unique<ServiceProcess>("kav-learning-center", std::vector<std::string>{},
                                                Env{{"KAV_DB_DIR", svc->db_dir().string()}, {"JWT_SECRET", JWT}});
    core = std::make_unique<ServiceProcess>("kav-core", std::vector<std::string>{},
                                            Env{{"KAV_DB_DIR", svc->db_dir().string()}, {"JWT_SECRET", JWT}});
    cli_home = std::make_unique<TempDir>();
    // Project-scoped stores ask Core for a project's tenant; these projects have none.
    svc->stop();
    svc->set_env("CORE_SERVICE_URL", core->base_url());
    svc->set_env("PATH", fakebin().string() + ":" + bin_dir().string() + ":" + std::getenv("PATH"));
    svc->set_env("FAKE_CLAUDE_LOG", (svc->data_dir() / "claude.log").string());
    svc->start();
    for (const char* project : {"notebook", "p", "one", "two"})
      ASSERT_EQ(core->call("POST", "/projects", Json{{"name", project}}).status, 201) << project;
  }
  static void TearDownTestSuite() {
    core.reset();
    learning.reset();
    svc.reset();
    cli_home.reset();
  }

  static HttpCall as_service(const std::string& method, const std::string& target,
                             const std::optional<Json>& body = std::nullopt) {
    return svc->call(method, target, body);
  }
  static HttpCall as(const std::string& token, const std::string& method, const std::string& target,
                     const std::optional<Json>& body = std::nullopt) {
    return svc->call(method, target, body, bearer(token), false);
  }
  // A user made through the admin route with the service key; returns its id.
  static int64_t make_user(const std::string& email, const std::string& password, const std::string& role = "member") {
    auto r = as_service("POST", "/admin/users", Json{{"email", email}, {"password", password}, {"role", role}});
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json.value("id", int64_t{0});
  }
  static std::string access_token(const std::string& email, const std::string& password) {
    auto r = svc->call("POST", "/auth/login", Json{{"email", email}, {"password", password}}, {}, false);
    EXPECT_EQ(r.status, 200) << r.body;
    return json_str(r.json, "access_token");
  }
  static std::string mint(const std::string& access) {
    auto r = as(access, "POST", "/personal-access-tokens", Json{{"name", "e2e"}});
    EXPECT_EQ(r.status, 201) << r.body;
    return json_str(r.json, "token");
  }
  // `kav` as a user of this deployment: its own data folder, no service key.
  static Env cli_env(const std::optional<std::string>& pat = std::nullopt) {
    return Env{{"DEPLOY_PROFILE", "saas"},
               {"KAV_INSTALL_ROOT", cli_home->path().string()},
               {"HOME", cli_home->path().string()},
               {"KAV_CONTEXT", std::nullopt},
               {"KAV_PAT", pat},
               {"INTERNAL_SERVICE_KEY", std::nullopt},
               {"KAV_PLATFORM_URL", svc->base_url()},
               {"PLATFORM_SERVICE_URL", svc->base_url()},
               {"LEARNING_CENTER_URL", learning->base_url()}};
  }
};

TEST_F(PlatformSaas, FreshDataFolderHoldsTheWholeSchema) {
  auto db = open_platform_db(*svc);
  ASSERT_TRUE(db);
  EXPECT_EQ(table_names(*db).size(), 21u);
  EXPECT_EQ(query_value(*db, "SELECT count(*) FROM global_settings"), 4);
}

TEST_F(PlatformSaas, RoutingAndCredentialForms) {
  struct Case {
    const char* name;
    std::string method, target;
    bool with_key;
    int status;
    Json body;
  };
  const Case cases[] = {
      {"health", "GET", "/health", false, 200, {{"status", "ok"}}},
      {"unknown path, no credential", "GET", "/nowhere", false, 404, {{"detail", "Not Found"}}},
      {"known path, other method", "DELETE", "/users/me/profile", true, 405, {{"detail", "Method Not Allowed"}}},
      {"no credential", "GET", "/users/me", false, 401, {{"detail", "Authorization header with Bearer token required"}}},
      {"the key is no user", "GET", "/users/me", true, 404, {{"detail", "User not found"}}},
      {"the key mints for nobody", "POST", "/personal-access-tokens", true, 404, {{"detail", "User not found"}}},
      {"sign-in is served", "POST", "/auth/login", false, 422, nullptr},
      {"tenant lookup: missing", "GET", "/tenants/999", true, 404, {{"detail", "Tenant not found"}}},
      {"memberships lookup", "GET", "/user-tenants/999", true, 200, Json::array()},
  };
  for (const auto& c : cases) {
    auto r = svc->call(c.method, c.target, std::nullopt, {}, c.with_key);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.body.is_null()) {
      EXPECT_EQ(r.json, c.body) << c.name;
    }
  }
  auto anonymous_mint = svc->call("POST", "/personal-access-tokens", Json::object(), {}, false);
  EXPECT_EQ(anonymous_mint.status, 401);
}

TEST_F(PlatformSaas, TokensWorkEverywhereUntilRevoked) {
  const int64_t id = make_user("tok@example.com", "first-password");
  const std::string access = access_token("TOK@example.com", "first-password");
  const std::string token = mint(access);
  EXPECT_TRUE(std::regex_match(token, PAT_FORM)) << token;

  auto db = open_platform_db(*svc);
  EXPECT_EQ(query_value(*db, "SELECT count(*) FROM personal_access_tokens WHERE token_hash = ? AND user_id = ?",
                        {sha256_hex(token), id}),
            1);
  EXPECT_EQ(query_value(*db, "SELECT count(*) FROM personal_access_tokens WHERE token_hash = ? OR name = ?", {token, token}),
            0);

  EXPECT_EQ(learning->call("GET", "/docs", std::nullopt, bearer(token), false).status, 200);
  EXPECT_EQ(core->call("GET", "/projects", std::nullopt, bearer(token), false).status, 200);
  EXPECT_EQ(as(token, "GET", "/users/me").json["email"], "tok@example.com");
  auto listed = as(token, "GET", "/personal-access-tokens");
  ASSERT_EQ(listed.json.size(), 1u);
  EXPECT_EQ(listed.body.find(token.substr(8)), std::string::npos);
  EXPECT_EQ(listed.body.find(sha256_hex(token)), std::string::npos);

  const std::string other = mint(access_token("tok@example.com", "first-password"));
  const int64_t token_id = listed.json[0]["id"].get<int64_t>();
  EXPECT_EQ(as(other, "DELETE", "/personal-access-tokens/999999").json, Json({{"detail", "Token not found"}}));
  EXPECT_EQ(as(other, "DELETE", "/personal-access-tokens/" + std::to_string(token_id)).json, Json::object());

  for (const auto* peer : {learning.get(), core.get()}) {
    auto refused = peer->call("GET", peer == core.get() ? "/projects" : "/docs", std::nullopt, bearer(token), false);
    EXPECT_EQ(refused.status, 401) << peer->base_url();
    EXPECT_EQ(refused.json, Json({{"error", "Invalid or revoked token"}})) << peer->base_url();
  }
  EXPECT_EQ(as(token, "GET", "/users/me").json, Json({{"detail", "Invalid or revoked token"}}));
  EXPECT_EQ(as(other, "GET", "/users/me").status, 200);
}

TEST_F(PlatformSaas, WrongTypesAreNamedAndStoreNothing) {
  make_user("types@example.com", "types-password");
  const std::string access = access_token("types@example.com", "types-password");
  auto deep = svc->raw("PUT", "/users/me/profile", deeply_nested_body(),
                       {{"Authorization", "Bearer " + access}, {"Content-Type", "application/json"}});
  EXPECT_EQ(deep.status, 400) << deep.body;
  struct Case {
    std::string method, target;
    Json body;
    Json loc;
    bool with_key = false;  // an admin route: a member would be stopped by its role first
  };
  const Case cases[] = {
      {"PUT", "/users/me/profile", {{"name", 5}}, {"body", "name"}},
      {"PUT", "/users/me/api-keys", {{"github", {"x"}}}, {"body", "github"}},
      {"POST", "/personal-access-tokens", {{"name", true}}, {"body", "name"}},
      {"PUT", "/users/me/password", {{"current_password", "x"}}, {"body", "new_password"}},
      {"POST", "/admin/users", {{"email", "z@x"}, {"role", "owner"}}, {"body", "role"}, true},
      {"GET", "/admin/users?limit=100000", nullptr, {"query", "limit"}, true},
  };
  for (const auto& c : cases) {
    const std::optional<Json> body = c.body.is_null() ? std::nullopt : std::optional<Json>(c.body);
    auto r = c.with_key ? as_service(c.method, c.target, body) : as(access, c.method, c.target, body);
    EXPECT_EQ(r.status, 422) << c.target << ": " << r.body;
    ASSERT_TRUE(r.json["detail"].is_array()) << c.target;
    EXPECT_EQ(r.json["detail"][0]["loc"], c.loc) << c.target;
  }
  auto me = as(access, "GET", "/users/me");
  EXPECT_EQ(me.json["name"], nullptr);
  EXPECT_EQ(as(access, "GET", "/users/me/api-keys").json, Json::object());
  EXPECT_EQ(as(access, "GET", "/personal-access-tokens").json, Json::array());
  EXPECT_EQ(open_platform_db(*svc)->execAndGet("SELECT count(*) FROM users WHERE email = 'z@x'").getInt(), 0);
}

TEST_F(PlatformSaas, KeysAreSealedAndOnlyShownMasked) {
  make_user("keys@example.com", "keys-password");
  const std::string access = access_token("keys@example.com", "keys-password");
  const std::string key = "ghp_SECRETSECRET1234";
  auto refused = as(access, "PUT", "/users/me/api-keys", Json{{"github", key}, {"anthropic", "sk-wrong"}});
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.json["detail"].size(), 1u);
  EXPECT_TRUE(refused.json["detail"].contains("anthropic"));
  EXPECT_EQ(as(access, "GET", "/users/me/api-keys").json, Json::object());

  EXPECT_EQ(as(access, "PUT", "/users/me/api-keys", Json{{"github", key}}).json,
            Json({{"ok", true}, {"updated", {"github"}}}));
  auto shown = as(access, "GET", "/users/me/api-keys");
  EXPECT_EQ(shown.json["github"]["masked"], "ghp_S...1234");
  auto resolved = as(access, "GET", "/users/me/project-keys/a%2Fb/github/resolve");
  EXPECT_EQ(resolved.json, Json({{"set", true}, {"source", "global"}, {"masked", "ghp_S...1234"}}));
  EXPECT_EQ(as(access, "DELETE", "/users/me/api-keys/gitlab").json, Json({{"detail", "Unknown provider: 'gitlab'"}}));

  auto db = open_platform_db(*svc);
  const std::string stored = json_str(*query_row(*db, "SELECT encrypted_value FROM user_api_keys"), "encrypted_value");
  EXPECT_EQ(stored.find("SECRET"), std::string::npos);
  EXPECT_EQ(svc->output().find("SECRETSECRET"), std::string::npos);
}

TEST_F(PlatformSaas, PasswordChangeWindow) {
  make_user("pw@example.com", "right-password");
  const std::string access = access_token("pw@example.com", "right-password");
  for (int i = 0; i < 5; ++i) {
    auto r = as(access, "PUT", "/users/me/password", Json{{"current_password", "wrong-password"}, {"new_password", "next-password"}});
    EXPECT_EQ(r.json, Json({{"detail", "Current password is incorrect"}})) << i;
  }
  auto limited = as(access, "PUT", "/users/me/password", Json{{"current_password", "right-password"}, {"new_password", "next-password"}});
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.json, Json({{"detail", "Too many password change attempts. Try again later."}}));
  EXPECT_GT(std::stoi(limited.header("Retry-After").value_or("0")), 0);
}

TEST_F(PlatformSaas, AvatarUpload) {
  const int64_t id = make_user("pic@example.com", "pic-password");
  const std::string access = access_token("pic@example.com", "pic-password");
  struct Case {
    const char* name;
    std::string field, type, content;
    int status;
    Json body;
  };
  const Case cases[] = {
      {"not an accepted type", "file", "text/plain", "hello", 400, {{"detail", "Only PNG, JPEG, and WebP images are accepted"}}},
      {"not an image", "file", "image/png", "hello", 400, {{"detail", "Uploaded file could not be read as an image."}}},
      {"too large", "file", "image/jpeg", std::string(2097153, 'x'), 400, {{"detail", "File exceeds the 2 MB size limit"}}},
      {"no file field", "picture", "image/png", png(4, 4), 422, nullptr},
      {"a picture", "file", "IMAGE/PNG", png(300, 40), 200, {{"avatar_url", "/api/users/" + std::to_string(id) + "/avatar"}}},
  };
  for (const auto& c : cases) {
    auto [body, headers] = multipart(c.field, c.type, c.content);
    headers.emplace_back("Authorization", "Bearer " + access);
    auto r = svc->raw("POST", "/users/me/avatar", body, headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.body.is_null()) {
      EXPECT_EQ(r.json, c.body) << c.name;
    }
  }
  auto got = as(access, "GET", "/users/" + std::to_string(id) + "/avatar");
  EXPECT_EQ(got.header("Content-Type"), "image/png");
  gdImagePtr im = gdImageCreateFromPngPtr(static_cast<int>(got.body.size()), got.body.data());
  ASSERT_NE(im, nullptr);
  EXPECT_EQ(gdImageSX(im), 128);
  EXPECT_EQ(gdImageSY(im), 128);
  gdImageDestroy(im);
  EXPECT_EQ(as(access, "GET", "/users/me").json["avatar_url"], "/api/users/" + std::to_string(id) + "/avatar");
  EXPECT_EQ(as(access, "DELETE", "/users/me/avatar").json, Json({{"ok", true}}));
  EXPECT_EQ(as(access, "GET", "/users/" + std::to_string(id) + "/avatar").json, Json({{"detail", "No avatar set"}}));
}

TEST_F(PlatformSaas, RegistrationAndRefreshOverHttp) {
  auto code = as_service("POST", "/access-codes", Json{{"assigned_role", "viewer"}});
  ASSERT_EQ(code.status, 201) << code.body;
  const Json signup{{"email", "new@example.com"}, {"password", "new-password"}, {"access_code", code.json["code"]}};
  auto first = svc->call("POST", "/auth/register", signup, {}, false);
  ASSERT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(svc->call("POST", "/auth/register", signup, {}, false).status, 400);  // the code is spent
  auto refreshed = svc->call("POST", "/auth/refresh", Json{{"refresh_token", first.json["refresh_token"]}}, {}, false);
  ASSERT_EQ(refreshed.status, 200);
  EXPECT_EQ(as(json_str(refreshed.json, "access_token"), "GET", "/users/me").json["role"], "viewer");
  auto listed = as_service("GET", "/access-codes");
  EXPECT_EQ(listed.body.find(json_str(code.json, "code")), std::string::npos);  // shown once, masked after
}

TEST_F(PlatformSaas, KavLoginWithASignIn) {
  make_user("cli@example.com", "cli-password");
  auto bad = run_bin("kav", {"login"}, cli_env(), cli_home->path().string(), "cli@example.com\nwrong-password\n");
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("Login failed: could not mint a personal access token."), std::string::npos);
  EXPECT_NE(bad.err.find("HTTP 401: Invalid email or password"), std::string::npos) << bad.err;

  auto ok = run_bin("kav", {"login"}, cli_env(), cli_home->path().string(), "cli@example.com\ncli-password\n");
  ASSERT_EQ(ok.code, 0) << ok.err;
  EXPECT_NE(ok.out.find("Logged in as cli@example.com."), std::string::npos);
  const fs::path file = cli_home->path() / "db/qel_credentials.json";
  const Json saved = *parse_json(read_text(file));
  EXPECT_TRUE(std::regex_match(json_str(saved, "kav_token"), PAT_FORM));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // The stored token carries the next command to another service.
  auto search = run_bin("kav", {"learning-center-search", "--q", "anything"}, cli_env(), cli_home->path().string());
  EXPECT_EQ(search.code, 0) << search.err;
}

TEST_F(PlatformSaas, ProfileAndProjectTokenCommands) {
  make_user("cmd@example.com", "cmd-password");
  const std::string pat = mint(access_token("cmd@example.com", "cmd-password"));
  auto kav = [&](std::vector<std::string> args, const std::optional<std::string>& in = std::nullopt) {
    return run_bin("kav", args, cli_env(pat), cli_home->path().string(), in);
  };
  auto none = kav({"update-profile"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "{\"error\": \"Provide at least one of --name or --username\"}\n");
  EXPECT_EQ(*parse_json(kav({"update-profile", "--name", "Cee"}).out), Json({{"ok", true}}));

  const std::string project = "team/app one";
  auto bad = kav({"set-project-github-token", "--project", project, "--token", "nope"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("HTTP 422"), std::string::npos) << bad.err;
  EXPECT_EQ(bad.err.find("nope"), std::string::npos);  // the refused value is not repeated
  EXPECT_EQ(*parse_json(kav({"set-project-github-token", "--project", project, "--token", "-"}, "ghp_fromstdin0001\n").out),
            Json({{"ok", true}, {"updated", {"github"}}}));
  EXPECT_EQ(parse_json(kav({"get-project-github-token", "--project", project}).out)->at("github")["masked"], "ghp_...0001");
  EXPECT_EQ(*parse_json(kav({"resolve-project-github-token", "--project", project}).out),
            Json({{"set", true}, {"source", "project"}, {"masked", "ghp_...0001"}}));
  EXPECT_EQ(*parse_json(kav({"delete-project-github-token", "--project", project}).out),
            Json({{"ok", true}, {"deleted", "github"}}));
  EXPECT_EQ(parse_json(kav({"resolve-project-github-token", "--project", project}).out)->at("set"), false);
  auto db = open_platform_db(*svc);
  EXPECT_EQ(query_value(*db, "SELECT name FROM users WHERE email = 'cmd@example.com'"), "Cee");
}

TEST_F(PlatformSaas, NotesThroughKav) {
  make_user("notes@example.com", "notes-password", "admin");
  const std::string pat = mint(access_token("notes@example.com", "notes-password"));
  auto kav = [&](std::vector<std::string> args) { return run_bin("kav", args, cli_env(pat), cli_home->path().string()); };
  auto out = [&](std::vector<std::string> args) {
    auto r = kav(args);
    EXPECT_EQ(r.code, 0) << r.err;
    return parse_json(r.out).value_or(Json());
  };
  const std::string group = std::to_string(out({"notes-add-group", "--project", "notebook", "--name", " Plans "})["group"]["id"].get<int64_t>());
  const std::string book = std::to_string(out({"notes-add-book", "--group-id", group, "--name", "Q3"})["book"]["id"].get<int64_t>());
  const fs::path file = cli_home->path() / "page.md";
  ASSERT_FALSE(write_file_atomic(file, "# Ünïcode body\n"));
  const std::string page = std::to_string(
      out({"notes-add-page", "--book-id", book, "--title", "Roadmap", "--content", "ignored", "--content-file", file.string()})["page"]["id"]
          .get<int64_t>());
  EXPECT_EQ(out({"notes-page", "--id", page})["content"], "# Ünïcode body\n");
  EXPECT_EQ(out({"notes-patch-page", "--id", page, "--title", "  Road map "}), Json({{"ok", true}, {"page_id", std::stoll(page)}}));
  const Json tree = out({"notes-tree", "--project", "notebook"});
  EXPECT_EQ(tree["groups"][0]["name"], "Plans");
  EXPECT_EQ(tree["groups"][0]["books"][0]["pages"][0]["title"], "Road map");
  EXPECT_EQ(out({"notes-patch-group", "--id", group, "--color", "#ff0"}), Json({{"ok", true}, {"group_id", std::stoll(group)}}));

  const struct {
    std::vector<std::string> args;
    std::string error;
  } refusals[] = {
      {{"notes-tree"}, "--project is required"},
      {{"notes-add-group", "--project", "notebook"}, "--project and --name are required"},
      {{"notes-add-page", "--book-id", book}, "--book-id and --title are required"},
      {{"notes-patch-page", "--id", page}, "at least one of --title, --content, or --content-file is required"},
      {{"notes-patch-book", "--id", book}, "at least one of --name or --color is required"},
      {{"notes-move-page", "--id", page}, "--id and --book-id are required"},
      {{"notes-add-page", "--book-id", book, "--title", "x", "--content-file", "/no/such.md"}, "content file not found: /no/such.md"},
      {{"notes-page", "--id", "999999"}, "HTTP 404: page not found: id=999999"},
      {{"notes-patch-group", "--id", group, "--name", "  "}, "HTTP 422: name cannot be empty"},
  };
  for (const auto& r : refusals) {
    auto got = kav(r.args);
    EXPECT_EQ(got.code, 1) << r.args[0];
    EXPECT_EQ(got.out, "") << r.args[0];
    EXPECT_EQ(got.err, dump_line(Json{{"error", r.error}}) + "\n") << r.args[0];
  }
  EXPECT_EQ(out({"notes-delete-group", "--id", group})["deleted"],
            Json({{"group_id", std::stoll(group)}, {"name", "Plans"}, {"books_deleted", 1}, {"pages_deleted", 1}}));
  EXPECT_EQ(out({"notes-tree", "--project", "notebook"})["groups"], Json::array());
}

TEST_F(PlatformSaas, SettingsDraftsAndAdministrationOverHttp) {
  make_user("set-admin@example.com", "admin-password", "admin");
  make_user("set-viewer@example.com", "viewer-password", "viewer");
  const std::string admin = access_token("set-admin@example.com", "admin-password");
  const std::string viewer = access_token("set-viewer@example.com", "viewer-password");
  const std::string secret = "sk-live-CLEARTEXT-4242";

  EXPECT_EQ(as(viewer, "PATCH", "/settings/global", Json{{"appearance", {{"theme", "dark"}}}}).status, 403);
  auto patched = as(admin, "PATCH", "/settings/global", Json{{"api_credentials", {{"anthropic", secret}}}});
  ASSERT_EQ(patched.status, 200) << patched.body;
  // Every way of reading shows the mask; writing the mask back keeps the secret.
  for (const char* target : {"/settings", "/settings/global", "/settings/api_credentials"}) {
    auto r = as(viewer, "GET", target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.body.find("CLEARTEXT"), std::string::npos) << target << ": " << r.body;
    EXPECT_NE(r.body.find("****4242"), std::string::npos) << target;
  }
  ASSERT_EQ(as(admin, "PUT", "/settings/api_credentials", Json{{"value", {{"anthropic", "****4242"}}}}).status, 200);
  auto exported = as_service("GET", "/admin/export");
  ASSERT_EQ(exported.status, 200);
  EXPECT_EQ(exported.body.find("CLEARTEXT"), std::string::npos);
  EXPECT_EQ(exported.json["tables"][0]["name"], "global_settings");
  auto db = open_platform_db(*svc);
  const std::string stored = *query_text(*db, "SELECT value FROM global_settings WHERE key = 'api_credentials'");
  EXPECT_EQ(stored.find("CLEARTEXT"), std::string::npos);
  EXPECT_NE(stored, "{}");

  const struct {
    std::string who, method, target;
    std::optional<Json> body;
    int status;
  } cases[] = {
      {"admin", "GET", "/admin/export", std::nullopt, 403},
      {"admin", "POST", "/admin/import", Json{{"tables", Json::array()}}, 403},
      {"key", "POST", "/admin/import", Json{{"tables", {{{"name", "users"}, {"rows", {{{"email", "x@y"}}}}}}}}, 400},
      {"admin", "PUT", "/settings/appearance", Json{{"value", "dark"}}, 422},
      {"admin", "PUT", "/settings/colours", Json{{"value", Json::object()}}, 404},
      {"viewer", "POST", "/wizard-drafts", Json{{"name", "w"}, {"state", Json::object()}}, 403},
      {"admin", "POST", "/wizard-drafts", Json{{"name", "w"}, {"state", {{"step", 2}}}}, 201},
      {"admin", "GET", "/wizard-drafts/w", std::nullopt, 200},
      {"admin", "DELETE", "/wizard-drafts/w", std::nullopt, 204},
      {"admin", "DELETE", "/wizard-drafts/w", std::nullopt, 204},
      {"admin", "GET", "/wizard-drafts/w", std::nullopt, 404},
      {"viewer", "GET", "/api/project-start-checks/github-cli-auth?project_name=p", std::nullopt, 200},
      {"viewer", "GET", "/api/project-start-checks/github-cli-auth", std::nullopt, 422},
  };
  for (const auto& c : cases) {
    auto r = c.who == "key" ? as_service(c.method, c.target, c.body) : as(c.who == "admin" ? admin : viewer, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.who << " " << c.method << " " << c.target << ": " << r.body;
  }
  EXPECT_EQ(query_value(*db, "SELECT count(*) FROM users WHERE email = 'x@y'"), 0);
  EXPECT_EQ(svc->output().find("CLEARTEXT"), std::string::npos);
}

TEST_F(PlatformSaas, GithubStepFollowsTheCallersKeys) {
  make_user("gh@example.com", "gh-password");
  const std::string access = access_token("gh@example.com", "gh-password");
  auto step = [&](const std::string& project) {
    return as(access, "GET", "/api/project-start-checks/github-cli-auth?project_name=" + project).json["status"];
  };
  EXPECT_EQ(step("one"), "pending");
  ASSERT_EQ(as(access, "PUT", "/users/me/project-keys/one", Json{{"github", "ghp_projectkey0001"}}).status, 200);
  EXPECT_EQ(step("one"), "complete");
  EXPECT_EQ(step("two"), "pending");
  ASSERT_EQ(as(access, "PUT", "/users/me/api-keys", Json{{"github", "ghp_userkey000001"}}).status, 200);
  EXPECT_EQ(step("two"), "complete");
}

// Two Platform processes poll one platform.db: a job due every day runs once
// for today, as `kav run --skill=...` through the stand-in claude, whichever
// engine gets there first.
TEST_F(PlatformSaas, ScheduledJobFiresOnceAcrossTwoEngines) {
  ServiceProcess second("kav-platform", {"--scheduler-tick", "0.2"},
                        Env{{"KAV_DB_DIR", svc->db_dir().string()},
                            {"JWT_SECRET", JWT},
                            {"PATH", svc->env().at("PATH")},
                            {"FAKE_CLAUDE_LOG", svc->env().at("FAKE_CLAUDE_LOG")}});
  make_user("jobs@example.com", "jobs-password", "admin");
  const std::string pat = mint(access_token("jobs@example.com", "jobs-password"));
  make_user("jobs-member@example.com", "jobs-password");
  const std::string member = access_token("jobs-member@example.com", "jobs-password");
  auto kav = [&](std::vector<std::string> args) { return run_bin("kav", args, cli_env(pat), cli_home->path().string()); };
  auto out = [&](std::vector<std::string> args) {
    auto r = kav(args);
    EXPECT_EQ(r.code, 0) << r.err;
    return parse_json(r.out).value_or(Json());
  };

  const Json made = out({"create-job", "--name", " nightly-report ", "--cron", "* * * * *", "--timezone", "Europe/Berlin"});
  EXPECT_EQ(made["name"], "nightly-report");
  EXPECT_EQ(made["timezone"], "Europe/Berlin");
  const std::string id = std::to_string(made["id"].get<int64_t>());
  Json runs;
  for (int i = 0; i < 300; ++i) {
    runs = as_service("GET", "/scheduled-jobs/" + id + "/runs").json;
    if (runs.size() == 1 && runs[0]["status"] != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(runs.size(), 1u) << runs;
  EXPECT_EQ(runs[0]["status"], "success") << runs;
  // Both engines keep polling; the date's run row keeps either from firing again.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto starts = split(read_text(*svc->env().at("FAKE_CLAUDE_LOG")), '\n');
  ASSERT_EQ(std::count_if(starts.begin(), starts.end(), [](const std::string& l) { return !l.empty(); }), 1);
  const Json argv = parse_json(starts[0]).value_or(Json())["argv"];
  EXPECT_EQ(argv.back(), "/nightly-report") << argv;
  EXPECT_EQ(as_service("GET", "/scheduled-jobs/" + id + "/runs").json.size(), 1u);
  const std::string date = json_str(runs[0], "run_date");
  EXPECT_EQ(out({"list-jobs", "--month", date.substr(0, 7)}),
            Json::array({Json{{"job_name", "nightly-report"}, {"run_date", date}, {"status", "success"}, {"notes", runs[0]["notes"]}}}));

  const struct {
    const char* method;
    std::string target;
    Json body;
    int status;
    std::string detail;
    bool as_member = false;
  } refusals[] = {
      {"POST", "/scheduled-jobs", {{"skill_name", "s"}, {"frequency", "hourly"}}, 422, "frequency must be one of: cron, daily, monthly, weekly"},
      {"POST", "/scheduled-jobs", {{"skill_name", "s"}, {"frequency", "daily"}, {"on_missed", "later"}}, 422, "on_missed must be one of: catch_up, skip"},
      {"POST", "/scheduled-jobs", {{"skill_name", "s"}, {"frequency", "daily"}, {"timezone", "Mars/Base"}}, 422,
       "timezone 'Mars/Base' is not a recognised IANA timezone name"},
      {"PUT", "/scheduled-jobs/999999", {{"timezone", "Mars/Base"}}, 422, "timezone 'Mars/Base' is not a recognised IANA timezone name"},
      {"PUT", "/scheduled-jobs/999999", {{"frequency", "daily"}}, 404, "not found"},
      {"PUT", "/scheduled-jobs/" + id, Json::object(), 422, "no updatable fields provided"},
      {"POST", "/scheduled-jobs/runs", {{"job_name", "s"}, {"run_date", "2026-01-01"}, {"status", "running"}}, 422,
       "\"status\" must be one of: failure, success, unknown"},
      {"POST", "/scheduled-jobs/999999/runs", {{"run_date", "2026-01-01"}, {"status", "success"}}, 404, "job definition not found"},
      {"POST", "/scheduled-jobs", {{"skill_name", "s"}, {"frequency", "daily"}}, 403, "", true},
  };
  for (const auto& r : refusals) {
    auto got = r.as_member ? as(member, r.method, r.target, r.body) : as_service(r.method, r.target, r.body);
    EXPECT_EQ(got.status, r.status) << r.method << " " << r.target << " " << got.body;
    if (!r.detail.empty()) {
      EXPECT_EQ(got.json, Json({{"detail", r.detail}})) << r.target;
    }
  }
  EXPECT_EQ(out({"log-job", "--job", "nightly-report", "--run-date", "2026-01-05", "--status", "unknown", "--notes", "by hand"}),
            Json({{"ok", true}, {"job", "nightly-report"}, {"run_date", "2026-01-05"}, {"status", "unknown"}}));
  const struct {
    std::vector<std::string> args;
    std::string error;
  } command_refusals[] = {
      {{"log-job", "--job", "nightly-report"}, "--job, --run-date, and --status are required"},
      {{"log-job", "--job", "j", "--run-date", "2026-01-05", "--status", "running"}, "--status must be one of: failure, success, unknown"},
      {{"create-job", "--name", "x"}, "--name and --cron are required"},
      {{"create-job", "--name", "x", "--cron", "* * * * *", "--timezone", "Mars/Base"},
       "--timezone 'Mars/Base' is not a recognised IANA timezone name"},
      {{"update-job", "--cron", "* * * * *"}, "--id or --name is required"},
      {{"update-job", "--name", "nightly-report"},
       "at least one of --new-name, --cron, --is-active, --on-missed, --timezone, or --resume-on-interrupt is required"},
      {{"update-job", "--name", "ghost", "--cron", "* * * * *"}, "job not found: name='ghost'"},
      {{"update-job", "--id", "999999", "--cron", "* * * * *"}, "job not found: id=999999"},
  };
  for (const auto& r : command_refusals) {
    auto got = kav(r.args);
    EXPECT_EQ(got.code, 1) << r.args[0];
    EXPECT_EQ(got.err, dump_line(Json{{"error", r.error}}) + "\n") << r.args[0];
  }
  // An unknown frequency may be written by an update: it is stored and never fires.
  EXPECT_EQ(as_service("PUT", "/scheduled-jobs/" + id, Json{{"frequency", "hourly"}}).json["frequency"], "hourly");

  EXPECT_EQ(out({"delete-job", "--name", "nightly-report"}), Json({{"ok", true}, {"deleted", 1}}));
  EXPECT_EQ(kav({"delete-job", "--name", "nightly-report"}).err, dump_line(Json{{"error", "job not found"}}) + "\n");
  EXPECT_EQ(out({"list-jobs", "--month", date.substr(0, 7)}).size(), 1u);  // its runs stay
  EXPECT_EQ(out({"list-jobs", "--month", "2026-01"})[0]["notes"], "by hand");
}

// ---------------------------------------------------------------- desktop

class PlatformDesktop : public ::testing::Test {
 protected:
  static inline std::unique_ptr<ServiceProcess> svc;
  static inline std::unique_ptr<TempDir> tools;  // a stand-in systemctl and its log

  static void SetUpTestSuite() {
    tools = std::make_unique<TempDir>();
    write_text(*tools / "systemctl", "#!/bin/sh\necho \"$*\" >> \"$FAKE_SYSTEMCTL_LOG\"\nexit 0\n");
    fs::permissions(*tools / "systemctl", fs::perms::owner_all);
    // No keychain can be reached from the tests, whatever the machine runs,
    // and no unit reaches the real user's systemd.
    svc = std::make_unique<ServiceProcess>(
        "kav-platform", std::vector<std::string>{},
        Env{{"DEPLOY_PROFILE", "desktop"}, {"JWT_SECRET", JWT}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
            {"DISPLAY", std::nullopt}, {"INTERNAL_SERVICE_KEY", std::nullopt},
            {"PATH", tools->path().string() + ":" + fakebin().string() + ":" + bin_dir().string() + ":" + std::getenv("PATH")},
            {"FAKE_SYSTEMCTL_LOG", (*tools / "systemctl.log").string()},
            {"FAKE_CLAUDE_LOG", (*tools / "claude.log").string()}});
  }
  static void TearDownTestSuite() {
    svc.reset();
    tools.reset();
  }
  static HttpCall local(const std::string& method, const std::string& target,
                        const std::optional<Json>& body = std::nullopt) {
    return svc->call(method, target, body, {}, false);
  }
};

// The operating system's timers follow the job list: every change rewrites
// the units under HOME and reloads systemd (a stand-in here). What the unit
// starts fires the job once for its date.
TEST_F(PlatformDesktop, JobChangesRewriteTheTimersWhoseCommandFiresOnce) {
  const fs::path units = fs::path(*svc->env().at("HOME")) / ".config/systemd/user";
  const auto systemctl_log = [] { return read_text(*tools / "systemctl.log"); };
  auto made = local("POST", "/scheduled-jobs",
                    Json{{"skill_name", "backup"}, {"frequency", "weekly"}, {"run_days", "1,3"}, {"scheduled_time", "07:30"},
                         {"timezone", "Europe/Berlin"}});
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = std::to_string(made.json["id"].get<int64_t>());
  EXPECT_NE(read_text(units / "kav-backup.timer").find("\nOnCalendar=Tue,Thu *-*-* 07:30:00 Europe/Berlin\n"), std::string::npos);
  EXPECT_NE(systemctl_log().find("--user daemon-reload\n--user enable --now kav-backup.timer\n"), std::string::npos)
      << systemctl_log();

  ASSERT_EQ(local("PUT", "/scheduled-jobs/" + id, Json{{"frequency", "daily"}}).status, 200);
  const std::string timer = read_text(units / "kav-backup.timer");
  EXPECT_NE(timer.find("\nOnCalendar=*-*-* 07:30:00 Europe/Berlin\n"), std::string::npos) << timer;

  // The service unit's command and environment, run as systemd would run them.
  ProcessOptions unit;
  unit.env = {{"HOME", svc->env().at("HOME")}, {"PATH", svc->env().at("PATH")},
              {"FAKE_CLAUDE_LOG", svc->env().at("FAKE_CLAUDE_LOG")}};
  for (const auto& line : split(read_text(units / "kav-backup.service"), '\n')) {
    if (line.starts_with("ExecStart="))
      for (auto word : split(line.substr(10), ' '))
        unit.argv.push_back(word.size() > 1 && word.front() == '\'' ? word.substr(1, word.size() - 2) : word);
    if (line.starts_with("Environment=\"")) {
      const std::string pair = line.substr(13, line.size() - 14);
      unit.env[pair.substr(0, pair.find('='))] = pair.substr(pair.find('=') + 1);
    }
  }
  ASSERT_EQ(unit.argv.size(), 3u);
  const ProcessResult first = run_process(unit);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const Json ran = parse_json(first.out).value_or(Json());
  EXPECT_EQ(ran["status"], "success") << first.out;
  const ProcessResult again = run_process(unit);
  EXPECT_EQ(parse_json(again.out).value_or(Json())["skipped"], "already run today") << again.out << again.err;
  EXPECT_EQ(split(read_text(*tools / "claude.log"), '\n').size(), 2u);  // one start, then the final newline
  const Json runs = local("GET", "/scheduled-jobs/" + id + "/runs").json;
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["run_date"], ran["date"]);

  EXPECT_EQ(local("DELETE", "/scheduled-jobs/" + id).status, 204);
  EXPECT_FALSE(fs::exists(units / "kav-backup.timer"));
  EXPECT_FALSE(fs::exists(units / "kav-backup.service"));
  EXPECT_NE(systemctl_log().find("--user disable --now kav-backup.timer\n--user daemon-reload\n"), std::string::npos);
}

TEST_F(PlatformDesktop, TheLocalUserWithoutAnyHeader) {
  auto me = local("GET", "/users/me");
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.json["id"], 1);
  EXPECT_EQ(me.json["role"], "super_admin");
  auto db = open_platform_db(*svc);
  EXPECT_EQ(table_names(*db).size(), 21u);
  for (const char* hosted_only : {"/auth/login", "/access-codes", "/admin/users"})
    EXPECT_EQ(local("POST", hosted_only, Json::object()).json, Json({{"detail", "Not Found"}})) << hosted_only;
  EXPECT_EQ(local("GET", "/tenants/1").status, 404);
}

TEST_F(PlatformDesktop, KavLoginMintsForTheLocalUser) {
  const Env env{{"DEPLOY_PROFILE", "desktop"},
                {"HOME", *svc->env().at("HOME")},
                {"KAV_DB_DIR", svc->db_dir().string()},
                {"KAV_CONTEXT", std::nullopt},
                {"KAV_PAT", std::nullopt},
                {"INTERNAL_SERVICE_KEY", std::nullopt},
                {"KAV_PLATFORM_URL", svc->base_url()}};
  auto r = run_bin("kav", {"login"}, env, svc->data_dir().string(), "me@desk.example\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Email: Logged in as me@desk.example.\n");
  const Json saved = *parse_json(read_text(fs::path(*svc->env().at("HOME")) / ".local/share/KAV/qel_credentials.json"));
  EXPECT_EQ(saved["email"], "me@desk.example");
  const std::string token = json_str(saved, "kav_token");
  ASSERT_TRUE(std::regex_match(token, PAT_FORM)) << token;
  EnvGuard at{{{"PLATFORM_DB", (svc->db_dir() / "platform/platform.db").string()}}};
  auto claims = verify_personal_access_token(token);
  ASSERT_TRUE(claims);
  EXPECT_EQ((*claims)["sub"], "1");
  EXPECT_EQ(local("GET", "/personal-access-tokens").json[0]["name"], "kav CLI");
}

TEST_F(PlatformDesktop, KeysGoToTheKeychainAndFailSoftly) {
  const std::string key = "sk-ant-DESKTOPSECRET0";
  auto put = local("PUT", "/users/me/api-keys", Json{{"anthropic", key}});
  EXPECT_EQ(put.json, Json({{"ok", true}, {"updated", {"anthropic"}}}));
  EXPECT_EQ(local("GET", "/users/me/api-keys").json, Json::object());  // the keychain could not be reached
  EXPECT_EQ(local("DELETE", "/users/me/api-keys/anthropic").json, Json({{"ok", true}, {"deleted", "anthropic"}}));
  const std::string log = svc->output();
  EXPECT_NE(log.find("KeychainCredentials: keyring unavailable ("), std::string::npos) << log;
  EXPECT_NE(log.find("key not stored"), std::string::npos);
  EXPECT_EQ(log.find("DESKTOPSECRET"), std::string::npos);
  auto db = open_platform_db(*svc);
  EXPECT_EQ(query_value(*db, "SELECT count(*) FROM user_api_keys"), 0);
}

TEST_F(PlatformDesktop, ProjectStoresServeTheLocalUser) {
  EXPECT_EQ(local("POST", "/notes/groups", Json{{"project", "anything"}, {"name", "Mine"}}).status, 201);
  EXPECT_EQ(local("GET", "/notes/tree?project=anything").json["groups"][0]["name"], "Mine");
  EXPECT_EQ(local("POST", "/projects/anything/database/cross-db-er/sync", Json{{"content", "A {\n int id\n}"}}).json["summary"],
            "Tables: 1 added (A)");
  EXPECT_EQ(local("POST", "/projects/anything/databases", Json{{"name", "main"}}).status, 201);
  EXPECT_EQ(local("PATCH", "/settings/global", Json{{"api_credentials", {{"k", "desk-secret-9"}}}}).json["value"],
            Json({{"k", "****et-9"}}));
  EXPECT_EQ(local("GET", "/admin/export").status, 200);
}

#ifdef KAV_WITHOUT_SAAS_ROUTERS
// A build without the hosted-only routers: the service still runs under the
// hosted profile, serves what every profile mounts, and knows nothing of sign-in.
TEST(PlatformWithoutHostedRouters, ServesTheCommonRoutersOnly) {
  ServiceProcess svc("kav-platform", {}, Env{{"JWT_SECRET", JWT}});
  EXPECT_EQ(svc.call("GET", "/personal-access-tokens").status, 200);
  for (const char* hosted_only : {"/auth/login", "/access-codes", "/admin/users"})
    EXPECT_EQ(svc.call("POST", hosted_only, Json::object()).status, 404) << hosted_only;
}
#endif

}  // namespace
}  // namespace kav::test
