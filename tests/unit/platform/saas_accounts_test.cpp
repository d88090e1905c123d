// Hosted accounts in a real platform.db: registration by access code,
// sessions with rotating refresh tokens, and what an admin may do.
#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "platform/passwords.hpp"
#include "platform/saas/accounts.hpp"
#include "platform/tokens.hpp"
#include "unit/platform/platform_env.hpp"

namespace kav::platform::saas {
namespace {

using test::PlatformEnv;

// Runs the account functions against a database made by `PlatformEnv` and compares what they
// return with the expected tokens, fields and HTTP-like statuses. The helpers create tenants and
// access codes as `root`, and the tests feed those ids and codes into registration, login and the
// admin calls. Who may do what is decided by the `UserContext` passed to each call. Steps within a
// test build on each other: a code is spent, a session ended or a role raised by one step, and
// later steps rely on it.
class Accounts : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so users, tenants and spent codes do not carry
  // over from one test to the next.
  PlatformEnv env;
  const UserContext root{0, "super_admin", std::nullopt};  // the installation's own key
  int64_t tenant(const std::string& name) {
    auto t = create_tenant(env.db(), name, nullptr);
    EXPECT_TRUE(t);
    return (*t)["id"].get<int64_t>();
  }
  // Returns only the code string, which is what `register_user` takes. Without `tenant_id` the
  // code is tied to no tenant.
  std::string code(const std::string& role, std::optional<int64_t> tenant_id = std::nullopt) {
    auto c = create_access_code(env.db(), root, role, tenant_id, std::nullopt);
    EXPECT_TRUE(c);
    return json_str(*c, "code");
  }
};

TEST_F(Accounts, RegisterOnlyWithAValidUnusedCode) {
  const int64_t acme = tenant("Acme Corp");
  const std::string good = code("member", acme);
  // The address is trimmed and lowercased before it is stored; the "address taken" row below
  // depends on that, since it differs from the stored form only in case.
  auto done = register_user(env.db(), " New@Example.com ", "long-password", good, "New");
  ASSERT_TRUE(done) << done.error().body["detail"];
  EXPECT_EQ((*done)["user"]["email"], "new@example.com");
  EXPECT_EQ((*done)["user"]["tenant_id"], acme);
  auto claims = decode_token(json_str(*done, "access_token"));
  EXPECT_EQ((*claims)["active_tenant_id"], acme);  // acts in the code's tenant

  // Written by SQL with an expiry one second in the past, so the code is already expired and the
  // test need not wait.
  exec_sql(env.db(), "INSERT INTO access_codes (code, assigned_role, expires_at) VALUES ('old', 'member', ?)",
           {utc_seconds_z(now() - std::chrono::seconds(1))});
  // The whole reply is kept because revoking takes the code's id while registering takes its text.
  auto to_revoke = create_access_code(env.db(), root, "viewer", std::nullopt, 30);
  const std::string revoked = json_str(*to_revoke, "code");
  ASSERT_TRUE(revoke_access_code(env.db(), root, (*to_revoke)["id"].get<int64_t>()));
  struct Case {
    const char* name;
    std::string email, password, code;
    int status;
  };
  // Each row has one thing wrong. The code rows use a free address and a good password, and the
  // last three rows get a fresh code, so the status can only come from the named cause. An
  // unusable code gives 400, malformed input 422, a conflict 409.
  const Case cases[] = {
      {"code already used", "b@x", "long-password", good, 400},
      {"expired code", "b@x", "long-password", "old", 400},
      {"revoked code", "b@x", "long-password", revoked, 400},
      {"unknown code", "b@x", "long-password", "nope", 400},
      {"short password", "b@x", "short", code("viewer"), 422},
      {"bad address", "not-an-address", "long-password", code("viewer"), 422},
      {"address taken", "NEW@example.com", "long-password", code("viewer"), 409},
  };
  for (const auto& c : cases) {
    auto r = register_user(env.db(), c.email, c.password, c.code, nullptr);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().status, c.status) << c.name << ": " << dump_line(r.error().body["detail"]);
  }
  EXPECT_EQ(query_value(env.db(), "SELECT count(*) FROM users"), 1);  // nothing stored by a refusal
}

TEST_F(Accounts, LoginAndRefreshRotation) {
  const int64_t u = env.add_user("a@x", "member", hash_password("long-password", 4));
  // An unknown address and a wrong password get the same text, so the reply does not tell which
  // addresses have an account.
  EXPECT_EQ(login(env.db(), "a@x", "wrong-password").error().body["detail"], "Invalid email or password");
  EXPECT_EQ(login(env.db(), "nobody@x", "long-password").error().body["detail"], "Invalid email or password");
  auto first = login(env.db(), "A@X", "long-password");
  ASSERT_TRUE(first);
  EXPECT_EQ(decode_token(json_str(*first, "access_token"))->at("sub"), std::to_string(u));

  const std::string r1 = json_str(*first, "refresh_token");
  EXPECT_FALSE(refresh_session(env.db(), json_str(*first, "access_token")));  // an access token is no refresh token
  auto second = refresh_session(env.db(), r1);
  ASSERT_TRUE(second);
  const std::string r2 = json_str(*second, "refresh_token");
  EXPECT_NE(r1, r2);
  // r1 was spent: presenting it again ends every session of the user, r2 included.
  EXPECT_EQ(refresh_session(env.db(), r1).error().status, 401);
  // `r2` had not been used, so its refusal can only come from the replay of `r1`. The order
  // matters: presented first, `r2` would simply have been rotated.
  EXPECT_EQ(refresh_session(env.db(), r2).error().status, 401);

  // The replay ended the sessions but did not lock the account, so a new login still works.
  auto third = login(env.db(), "a@x", "long-password");
  logout(env.db(), json_str(*third, "refresh_token"));
  EXPECT_FALSE(refresh_session(env.db(), json_str(*third, "refresh_token")));

  // This session is opened before the account is deactivated, so the test covers both a new login
  // and a refresh token issued earlier.
  auto fourth = login(env.db(), "a@x", "long-password");
  ASSERT_TRUE(set_user_active(env.db(), root, u, false));
  EXPECT_EQ(login(env.db(), "a@x", "long-password").error().status, 403);
  EXPECT_FALSE(refresh_session(env.db(), json_str(*fourth, "refresh_token")));

  // Kept last because the steps above need the secret. The user is still inactive here, yet the
  // answer is 503 and not 403: the missing secret is reported before the account's state.
  env.env().set("JWT_SECRET", std::nullopt);
  auto no_secret = login(env.db(), "a@x", "long-password");
  EXPECT_EQ(no_secret.error().status, 503);
  EXPECT_EQ(no_secret.error().body["detail"], JWT_SECRET_MISSING);
}

TEST_F(Accounts, AdminsStayWithinTheirRoleAndTenant) {
  const int64_t t1 = tenant("One");
  const int64_t t2 = tenant("Two");
  const int64_t admin_id = env.add_user("admin@x", "admin");
  // The admin's tenant comes from this context; `add_user` is not given one.
  const UserContext admin{admin_id, "admin", t1};
  const int64_t boss = env.add_user("boss@x", "super_admin");

  EXPECT_EQ(create_user(env.db(), admin, Json{{"email", "s@x"}, {"role", "super_admin"}}).error().status, 403);
  EXPECT_EQ(create_user(env.db(), admin, Json{{"email", "o@x"}, {"role", "member"}, {"tenant_id", t2}}).error().status, 403);
  auto made = create_user(env.db(), admin, Json{{"email", "m@x"}, {"role", "member"}});
  ASSERT_TRUE(made);
  const int64_t member = (*made)["id"].get<int64_t>();
  EXPECT_EQ((*made)["tenant_id"], t1);  // placed in the admin's tenant
  auto other = create_user(env.db(), root, Json{{"email", "x@x"}, {"role", "member"}, {"tenant_id", t2}});

  auto listed = list_users(env.db(), admin, 100, 0);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["email"], "m@x");
  // Four users exist by now (admin, boss, m@x, x@x); skipping one and taking at most two gives
  // two.
  EXPECT_EQ(list_users(env.db(), root, 2, 1).size(), 2u);

  // A user of another tenant is reported as not found rather than forbidden, so an admin cannot
  // probe for ids elsewhere.
  EXPECT_EQ(set_user_role(env.db(), admin, (*other)["id"].get<int64_t>(), "viewer").error().status, 404);
  EXPECT_EQ(set_user_role(env.db(), admin, boss, "viewer").error().status, 404);  // outside the tenant
  // Changing oneself is refused with 400, while giving another user a role above one's own is 403.
  // Promoting the member to the admin's own level is allowed.
  EXPECT_EQ(set_user_role(env.db(), admin, admin_id, "super_admin").error().status, 400);
  EXPECT_EQ(set_user_role(env.db(), admin, member, "super_admin").error().status, 403);
  EXPECT_EQ(set_user_role(env.db(), admin, member, "admin")->at("role"), "admin");
  EXPECT_EQ(set_user_active(env.db(), admin, admin_id, false).error().status, 400);

  EXPECT_EQ(grant_membership(env.db(), admin, member, t2, "member").error().status, 403);
  ASSERT_TRUE(grant_membership(env.db(), root, member, t2, "viewer"));
  // The same two memberships seen by four callers: the tenant's admin gets one, root and the user
  // get both, and a plain member of the same tenant is refused.
  EXPECT_EQ(user_memberships(env.db(), admin, member)->size(), 1u);  // only its own tenant is shown
  EXPECT_EQ(user_memberships(env.db(), root, member)->size(), 2u);
  EXPECT_EQ(user_memberships(env.db(), UserContext{member, "admin", t1}, member)->size(), 2u);  // one's own, all
  EXPECT_EQ(user_memberships(env.db(), UserContext{99, "member", t1}, member).error().status, 403);
  EXPECT_EQ(revoke_membership(env.db(), root, member, t2)->at("ok"), true);
  EXPECT_EQ(revoke_membership(env.db(), root, member, t2).error().status, 404);

  EXPECT_EQ(get_tenant(env.db(), admin, t2).error().status, 404);  // not a member
  EXPECT_EQ(get_tenant(env.db(), root, t2)->at("name"), "Two");
  // With no slug given, a taken name is a conflict; a slug with capitals and a space is invalid
  // input.
  EXPECT_EQ(create_tenant(env.db(), "One", nullptr).error().status, 409);
  EXPECT_EQ(create_tenant(env.db(), "Three", "Bad Slug").error().status, 422);
}

}  // namespace
}  // namespace kav::platform::saas
