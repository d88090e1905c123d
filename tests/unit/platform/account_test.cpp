// The caller's own account in a real platform.db: schema, desktop user,
// profile, tokens and keys.
#include <gtest/gtest.h>

#include <regex>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/files.hpp"
#include "platform/api_keys.hpp"
#include "platform/passwords.hpp"
#include "platform/tokens.hpp"
#include "platform/users.hpp"
#include "runtime/auth.hpp"
#include "runtime/paths.hpp"
#include "unit/platform/platform_env.hpp"

namespace kav::platform {
namespace {

using test::PlatformEnv;

std::string schema_text(Db& db) {
  std::string out;
  for (const auto& r : query_rows(db, "SELECT type, name, sql FROM sqlite_master ORDER BY name")) out += dump_line(r) + "\n";
  for (const auto& r : query_rows(db, "SELECT * FROM global_settings ORDER BY key")) out += dump_line(r) + "\n";
  return out;
}

TEST(PlatformDb, FreshFileIsCompleteAndInitIsIdempotent) {
  PlatformEnv env;
  auto tables = table_names(env.db());
  EXPECT_EQ(tables.size(), 21u);
  EXPECT_EQ(query_value(env.db(), "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%'"),
            22);
  EXPECT_EQ(query_rows(env.db(), "SELECT key, value FROM global_settings ORDER BY key"),
            Json::parse(R"([{"key": "api_credentials", "value": "{}"}, {"key": "appearance", "value": "{}"},
                            {"key": "default_model", "value": "{}"}, {"key": "notifications", "value": "{}"}])"));
  const std::string before = schema_text(env.db());
  init_platform_db(env.db());
  EXPECT_EQ(schema_text(env.db()), before);
  EXPECT_EQ(std::filesystem::status(platform_db_path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// A file written by an older release: no avatar, name or token-expiry columns,
// keys under their first layout. Its first connection in a process upgrades
// it, so personal access tokens verify against it.
TEST(PlatformDb, OlderFileIsUpgradedOnFirstConnection) {
  PlatformEnv env;
  const auto old_path = env.dir() / "old.db";
  {
    Db old(old_path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    old.exec(R"(CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT NOT NULL UNIQUE,
                hashed_password TEXT NOT NULL, role TEXT NOT NULL, created_at TEXT NOT NULL,
                is_active INTEGER NOT NULL DEFAULT 1);
                CREATE TABLE personal_access_tokens (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT NULL,
                token_hash TEXT NOT NULL UNIQUE, name TEXT, created_at TEXT NOT NULL, last_used_at TEXT, revoked_at TEXT);
                CREATE TABLE user_api_keys (id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL, provider TEXT NOT NULL,
                encrypted_key TEXT NOT NULL, updated_at TEXT NOT NULL);
                INSERT INTO users VALUES (1, 'old@x', '', 'admin', '2023-01-01T00:00:00Z', 1);
                INSERT INTO user_api_keys VALUES (4, 1, 'github', 'sealed', '2023-02-02T00:00:00Z');)");
  }
  reset_upgrade_flags_for_tests();
  auto db = get_platform_connection(old_path);
  for (const char* col : {"tenant_id", "avatar_data", "avatar_mime", "name", "username"})
    EXPECT_TRUE(has_column(*db, "users", col)) << col;
  EXPECT_EQ(table_names(*db).size(), 21u);
  EXPECT_EQ(query_row(*db, "SELECT id, encrypted_value, created_at, updated_at FROM user_api_keys"),
            Json({{"id", 4}, {"encrypted_value", "sealed"}, {"created_at", "2023-02-02T00:00:00Z"},
                  {"updated_at", "2023-02-02T00:00:00Z"}}));
  const auto minted = mint_token_for_user(*db, 1, "cli", std::nullopt);
  db.reset();
  test::EnvGuard at_old{{{"PLATFORM_DB", old_path.string()}}};
  EXPECT_TRUE(verify_personal_access_token(minted.token));
}

TEST(DesktopUser, CreatedOnceFromTheLocalLogin) {
  PlatformEnv env("desktop");
  ASSERT_FALSE(write_file_atomic(resolve_user_data_dir() / "qel_credentials.json", R"({"email": "me@home"})", 0600));
  ensure_desktop_user(env.db(), 1);
  auto me = get_profile(env.db(), 1);
  ASSERT_TRUE(me);
  EXPECT_EQ((*me)["email"], "me@home");
  EXPECT_EQ((*me)["role"], "super_admin");
  EXPECT_EQ(query_value(env.db(), "SELECT hashed_password FROM users WHERE id = 1"), "");
  exec_sql(env.db(), "UPDATE users SET name = 'kept' WHERE id = 1");
  ensure_desktop_user(env.db(), 1);
  EXPECT_EQ(query_value(env.db(), "SELECT name FROM users WHERE id = 1"), "kept");

  ensure_desktop_user(env.db(), 2);  // no login for this one: a placeholder address
  EXPECT_EQ(query_value(env.db(), "SELECT email FROM users WHERE id = 2"), "user2@localhost.localdomain");
}

TEST(Profile, UpdateWritesBothFieldsAndGuardsUsernames) {
  PlatformEnv env;
  const int64_t a = env.add_user("a@x");
  const int64_t b = env.add_user("b@x");
  ASSERT_TRUE(update_profile(env.db(), a, Json{{"name", "Ann"}, {"username", "ann"}}));
  auto taken = update_profile(env.db(), b, Json{{"username", "ann"}});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().status, 409);
  EXPECT_EQ(taken.error().body["detail"], "Username already taken");
  ASSERT_TRUE(update_profile(env.db(), a, Json{{"username", "ann"}}));  // one's own name is no conflict
  ASSERT_TRUE(update_profile(env.db(), a, Json{{"name", "Ann B"}}));   // an absent field is cleared
  EXPECT_EQ(query_row(env.db(), "SELECT name, username FROM users WHERE id = ?", {a}),
            Json({{"name", "Ann B"}, {"username", nullptr}}));
  EXPECT_EQ(update_profile(env.db(), 99, Json::object()).error().status, 404);
}

TEST(Tokens, MintListRevoke) {
  PlatformEnv env;
  const int64_t a = env.add_user("a@x");
  const int64_t b = env.add_user("b@x");
  const auto t1 = mint_token_for_user(env.db(), a, "laptop", std::nullopt);
  EXPECT_TRUE(std::regex_match(t1.token, std::regex("^kav_pat_[0-9a-f]{64}$")));
  EXPECT_EQ(query_value(env.db(), "SELECT token_hash FROM personal_access_tokens WHERE id = ?", {t1.id}),
            sha256_hex(t1.token));
  EXPECT_EQ(query_value(env.db(), "SELECT count(*) FROM personal_access_tokens WHERE token_hash = ?", {t1.token}), 0);

  const auto run = mint_run_token(env.db(), a, "sess-42");
  auto row = query_row(env.db(), "SELECT name, created_at, expires_at FROM personal_access_tokens WHERE id = ?", {run.id});
  EXPECT_EQ((*row)["name"], "run:sess-42");
  EXPECT_EQ(parse_timestamp(json_str(*row, "expires_at")).value() - parse_timestamp(json_str(*row, "created_at")).value(),
            std::chrono::hours(6));

  const Json listed = list_tokens(env.db(), a);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], run.id);  // newest first
  for (const auto& t : listed) {
    EXPECT_EQ(t.size(), 5u);  // id, name, created_at, last_used_at, revoked_at: never the token or digest
    EXPECT_EQ(dump_line(t).find(t1.token.substr(8, 16)), std::string::npos);
  }
  EXPECT_FALSE(revoke_token(env.db(), b, t1.id));  // another user's token
  EXPECT_TRUE(verify_personal_access_token(t1.token));
  EXPECT_TRUE(revoke_token(env.db(), a, t1.id));
  EXPECT_FALSE(verify_personal_access_token(t1.token));
  EXPECT_EQ(list_tokens(env.db(), a).size(), 2u);  // revoked rows stay listed
}

TEST(Tokens, JwtsNeedTheSecret) {
  PlatformEnv env;
  auto access = create_access_token(5, "member", 3);
  ASSERT_TRUE(access);
  auto claims = decode_token(*access);
  ASSERT_TRUE(claims);
  EXPECT_EQ((*claims)["sub"], "5");
  EXPECT_EQ((*claims)["type"], "access");
  EXPECT_EQ((*claims)["active_tenant_id"], 3);
  EXPECT_EQ((*claims)["exp"].get<int64_t>() - (*claims)["iat"].get<int64_t>(), 900);
  auto refresh = decode_token(*create_refresh_token(5));
  EXPECT_EQ((*refresh)["type"], "refresh");
  EXPECT_EQ(json_str(*refresh, "jti").size(), 36u);
  EXPECT_EQ((*refresh)["exp"].get<int64_t>() - (*refresh)["iat"].get<int64_t>(), 7 * 24 * 3600);

  env.env().set("JWT_SECRET", std::nullopt);
  EXPECT_EQ(create_access_token(5, "member", std::nullopt).error(), JWT_SECRET_MISSING);
  EXPECT_EQ(decode_token(*access).error(), JWT_SECRET_MISSING);
}

TEST(PasswordChange, StepsInOrder) {
  PlatformEnv env;
  const int64_t u = env.add_user("p@x", "member", hash_password("old-password", 4));
  const int64_t nopw = env.add_user("n@x");
  AttemptWindow w;
  struct Case {
    int64_t user;
    const char* current;
    const char* next;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {u, "old-password", "short", 422, "New password must be at least 8 characters"},
      {u, "same-password", "same-password", 400, "New password must differ from the current password"},
      {u, "wrong-password", "new-password", 400, "Current password is incorrect"},
      {nopw, "anything-at-all", "new-password", 400, "Current password is incorrect"},
      {99, "anything-at-all", "new-password", 404, "User not found"},
  };
  for (const auto& c : cases) {
    auto r = change_password(env.db(), w, c.user, c.current, c.next);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().status, c.status) << c.message;
    EXPECT_EQ(r.error().body["detail"], c.message);
  }
  ASSERT_TRUE(change_password(env.db(), w, u, "old-password", "new-password"));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(w.try_attempt(u)) << i;  // success emptied the user's window
  EXPECT_TRUE(verify_password("new-password", json_str(*query_row(env.db(), "SELECT hashed_password FROM users "
                                                                            "WHERE id = ?", {u}), "hashed_password")));
}

TEST(Keys, MaskAndForms) {
  struct Mask {
    const char* key;
    const char* masked;
  };
  const Mask masks[] = {{"", "****"}, {"12345678", "****"}, {"123456789012", "123...9012"},
                        {"ghp_abcdefghijklmnop", "ghp_a...mnop"}};
  for (const auto& m : masks) EXPECT_EQ(mask_key(m.key), m.masked) << m.key;

  struct Form {
    const char* provider;
    const char* key;
    bool ok;
  };
  const Form forms[] = {
      {"anthropic", "sk-ant-abcdefghij", true},    {"anthropic", "sk-ant-abc-def_GHI", true},
      {"anthropic", "sk-ant-abcdefghi", false},    {"anthropic", "sk-abcdefghijklmn", false},
      {"anthropic", "sk-ant-abc def ghij", false}, {"github", "ghp_abcdefghij", true},
      {"github", "github_pat_0123456789_x", true}, {"github", "gho_abc", false},
      {"github", "ghx_abcdefghijkl", false},       {"github", "ghp_abcdefghi-jk", false},
  };
  for (const auto& f : forms) EXPECT_EQ(!key_refusal(f.provider, f.key), f.ok) << f.provider << " " << f.key;
  EXPECT_EQ(key_refusal("github", ""), "github key must not be empty");
}

TEST(Keys, HostedStorageIsSealedAndAllOrNothing) {
  PlatformEnv env;
  const int64_t u = env.add_user("k@x");
  auto refused = put_user_keys(env.db(), u, Json{{"github", "ghp_abcdefghijkl"}, {"anthropic", "nope"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 422);
  EXPECT_EQ(refused.error().body["detail"].size(), 1u);
  EXPECT_TRUE(refused.error().body["detail"].contains("anthropic"));
  EXPECT_EQ(query_value(env.db(), "SELECT count(*) FROM user_api_keys"), 0);
  EXPECT_EQ(put_user_keys(env.db(), u, Json{{"github", nullptr}}).error().body["detail"], "At least one key field must be provided");

  auto stored = put_user_keys(env.db(), u, Json{{"github", "  ghp_abcdefghijkl  "}});
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, Json({{"ok", true}, {"updated", {"github"}}}));
  const std::string sealed = json_str(*query_row(env.db(), "SELECT encrypted_value FROM user_api_keys"), "encrypted_value");
  EXPECT_EQ(sealed.find("abcdefghijkl"), std::string::npos);
  EXPECT_EQ(decrypt_key(sealed), "ghp_abcdefghijkl");  // stored trimmed
  EXPECT_EQ(get_user_keys(env.db(), u)["github"]["masked"], "ghp_...ijkl");

  // Project key wins; without it the user's key answers; a changed secret reads as corrupted.
  ASSERT_TRUE(put_project_keys(env.db(), u, "alpha/beta", Json{{"github", "gho_0123456789"}}));
  EXPECT_EQ(resolve_project_key(env.db(), u, "alpha/beta", "github")->at("source"), "project");
  ASSERT_TRUE(delete_project_key(env.db(), u, "alpha/beta", "github"));
  EXPECT_EQ(*resolve_project_key(env.db(), u, "alpha/beta", "github"),
            Json({{"set", true}, {"source", "global"}, {"masked", "ghp_...ijkl"}}));
  EXPECT_EQ(*resolve_project_key(env.db(), u + 1, "alpha/beta", "github"),
            Json({{"set", false}, {"source", nullptr}, {"masked", nullptr}}));
  EXPECT_EQ(resolve_project_key(env.db(), u, "alpha/beta", "anthropic").error().body["detail"], "Unknown provider: 'anthropic'");

  env.env().set("API_KEYS_SECRET", "a-different-secret");
  const Json corrupted = get_user_keys(env.db(), u)["github"];
  EXPECT_EQ(corrupted["masked"], nullptr);
  EXPECT_EQ(corrupted["corrupted"], true);
  EXPECT_EQ(resolve_project_key(env.db(), u, "alpha/beta", "github")->at("corrupted"), true);

  env.env().set("API_KEYS_SECRET", std::nullopt);
  env.env().set("JWT_SECRET", std::nullopt);
  auto no_secret = put_user_keys(env.db(), u, Json{{"github", "ghp_abcdefghijkl"}});
  EXPECT_EQ(no_secret.error().status, 503);
}

}  // namespace
}  // namespace kav::platform
