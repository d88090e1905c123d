// Role ranks, JWTs and the tenant checks (the Platform peer is a recording fake).
#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "fakes/recording_server.hpp"
#include "runtime/auth.hpp"
#include "runtime/profile.hpp"
#include "support/support.hpp"

namespace kav {
namespace {

TEST(Roles, RankComparisons) {
  http::Request req;
  http::Response res;
  struct Case {
    const char* caller;
    const char* needed;
    bool allowed;
  };
  // The accepted rows order the roles viewer, member, admin, super_admin. A name without a rank
  // fails on either side: "auditor" is refused even viewer, and "owner" is refused even to
  // super_admin.
  const Case cases[] = {
      {"viewer", "viewer", true},       {"viewer", "member", false},      {"admin", "member", true},
      {"super_admin", "admin", true},   {"auditor", "viewer", false},     {"super_admin", "owner", false},
  };
  for (const auto& c : cases) {
    req.claims = Json{{"role", c.caller}};
    EXPECT_EQ(require_role(req, res, c.needed), c.allowed) << c.caller << " vs " << c.needed;
    // The response is shared by all rows and keeps the body of an earlier refusal, so it is
    // compared only after a refusal. For viewer against member the text names 'member', the role
    // needed and not the one held.
    if (!c.allowed) {
      EXPECT_EQ(res.body, std::string(R"({"error": "Role ')") + c.needed + "' or higher required\"}");
    }
  }
  // Without claims the caller is unauthenticated, which is answered with 401 before ranks matter.
  req.claims.reset();
  EXPECT_FALSE(require_role(req, res, "viewer"));
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, R"({"error": "Authentication required"})");
}

TEST(Jwt, RoundTripAndRefusals) {
  // The expiry is in whole seconds since the epoch, sixty ahead, so the token stays valid while
  // the test runs.
  const auto exp = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count() + 60;
  const Json claims{{"sub", "3"}, {"role", "admin"}, {"type", "access"}, {"exp", exp}};
  auto token = jwt_encode_hs256(claims, "s3cret");
  ASSERT_TRUE(token);
  auto back = jwt_decode_hs256(*token, "s3cret");
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["sub"], "3");
  EXPECT_FALSE(jwt_decode_hs256(*token, "other"));
  EXPECT_FALSE(jwt_decode_hs256(*token, ""));
  EXPECT_FALSE(jwt_encode_hs256(claims, ""));  // an empty secret signs nothing
  // The signature is correct here, so the refusal is due to the missing expiry alone: a token that
  // would never expire is not accepted.
  Json no_exp = claims;
  no_exp.erase("exp");
  EXPECT_FALSE(jwt_decode_hs256(*jwt_encode_hs256(no_exp, "s3cret"), "s3cret"));
}

// check_tenant_access returns the refusal, a body and a status, so an empty result means access is
// granted. EXPECT_FALSE therefore reads as admitted and EXPECT_TRUE as refused.
TEST(Tenants, AccessCheck) {
  const Json url = "http://x/r";
  // A resource without a tenant is open to a member of tenant 7, and super_admin passes although 7
  // differs from 5.
  EXPECT_FALSE(check_tenant_access(nullptr, Json{{"role", "member"}, {"active_tenant_id", 7}}, "u"));
  EXPECT_FALSE(check_tenant_access(5, Json{{"role", "super_admin"}, {"active_tenant_id", 7}}, "u"));
  // No session tenant and no user to ask about: nothing is admitted.
  EXPECT_TRUE(check_tenant_access(5, Json{{"role", "admin"}}, "u"));
  // The session tenant may arrive as text: "5" equals 5, while "x" in the last check is no number
  // and is refused.
  EXPECT_FALSE(check_tenant_access(5, Json{{"role", "admin"}, {"active_tenant_id", "5"}}, "u"));
  auto refused = check_tenant_access(5, Json{{"role", "admin"}, {"active_tenant_id", 7}}, "http://x/r");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->second, 403);
  EXPECT_EQ(refused->first,
            Json({{"error", "tenant_mismatch"}, {"resource_url", "http://x/r"}, {"required_tenant_id", 5}}));
  EXPECT_TRUE(check_tenant_access(5, Json{{"role", "admin"}, {"active_tenant_id", "x"}}, "u"));
}

class TenantPeer : public ::testing::Test {
 protected:
  test::RecordingServer platform;
  // Has to follow platform, whose address it reads while being constructed.
  test::EnvGuard env{{{"PLATFORM_SERVICE_URL", platform.url()}, {"INTERNAL_SERVICE_KEY", "k"}}};
};

TEST_F(TenantPeer, CallerTenantsFailClosed) {
  // A tenant in the session, or the super_admin role, settles the answer without a request, which
  // the empty request list confirms.
  EXPECT_EQ(resolve_caller_tenants(Json{{"role", "member"}, {"active_tenant_id", 4}}).ids, std::set<int64_t>{4});
  EXPECT_TRUE(resolve_caller_tenants(Json{{"role", "super_admin"}, {"sub", "1"}}).all);
  EXPECT_TRUE(platform.requests().empty());

  // Each push queues one reply. Tenant ids are read from numbers and numeric text alike, giving
  // {2, 3}.
  platform.push({200, R"([{"tenant_id": 2}, {"tenant_id": "3"}])"});
  EXPECT_EQ(resolve_caller_tenants(Json{{"role", "member"}, {"sub", "9"}}).ids, (std::set<int64_t>{2, 3}));
  ASSERT_EQ(platform.requests().size(), 1u);
  EXPECT_EQ(platform.requests()[0].target, "/user-tenants/9");
  EXPECT_EQ(platform.requests()[0].header("X-Internal-Key"), "k");

  // An error status, a body that is not a list and a non-numeric user id each end in an empty set,
  // so a failed lookup never grants a tenant.
  platform.push({500, "{}"});
  EXPECT_TRUE(resolve_caller_tenants(Json{{"role", "member"}, {"sub", "9"}}).ids.empty());
  platform.push({200, R"({"not": "a list"})"});
  EXPECT_TRUE(resolve_caller_tenants(Json{{"role", "member"}, {"sub", "9"}}).ids.empty());
  EXPECT_TRUE(resolve_caller_tenants(Json{{"role", "member"}, {"sub", "x"}}).ids.empty());
  // The connection is expected to be refused at this port, standing for a Platform that is down.
  // An outage must not set all either.
  env.set("PLATFORM_SERVICE_URL", "http://127.0.0.1:1");
  auto down = resolve_caller_tenants(Json{{"role", "member"}, {"sub", "9"}});
  EXPECT_FALSE(down.all);
  EXPECT_TRUE(down.ids.empty());
}

TEST_F(TenantPeer, AccessWithoutASessionTenantGoesByMemberships) {
  const Json member{{"role", "member"}, {"sub", "9"}};
  platform.push({200, R"([{"tenant_id": 5}])"});
  EXPECT_FALSE(check_tenant_access(5, member, "u"));
  // The same caller now belongs to 6 instead of 5 and is refused, so the earlier answer was not
  // reused.
  platform.push({200, R"([{"tenant_id": 6}])"});
  EXPECT_TRUE(check_tenant_access(5, member, "u"));
  env.set("PLATFORM_SERVICE_URL", "http://127.0.0.1:1");  // Platform down: fail-closed
  EXPECT_TRUE(check_tenant_access(5, member, "u"));
  // A resource without a tenant and a caller with the internal claim are both admitted while
  // Platform is unreachable, so neither depends on the lookup.
  EXPECT_FALSE(check_tenant_access(nullptr, member, "u"));
  EXPECT_FALSE(check_tenant_access(5, Json{{"role", "member"}, {"internal", true}}, "u"));
}

TEST_F(TenantPeer, TenantExists) {
  // Replies are used in order, one per call: tenant 1 gets the 200, tenant 2 the 404 and tenant 3
  // the 500.
  platform.push({200, "{}"});
  platform.push({404, R"({"detail": "Not Found"})"});
  platform.push({500, "{}"});
  EXPECT_EQ(verify_tenant_exists(1), true);
  EXPECT_EQ(verify_tenant_exists(2), false);
  // Only a 404 proves absence. Other failures give nullopt, which callers must keep apart from
  // false or an outage would look like a missing tenant.
  EXPECT_EQ(verify_tenant_exists(3), std::nullopt);
  env.set("PLATFORM_SERVICE_URL", "http://127.0.0.1:1");
  EXPECT_EQ(verify_tenant_exists(4), std::nullopt);
}

TEST(TriggeringUser, ByProfileAndCredential) {
  test::EnvGuard env;
  env.set("DEPLOY_PROFILE", "saas");
  // The profile is read once and kept, so a changed DEPLOY_PROFILE counts only after a reset.
  reset_profile_for_tests();
  http::Request req;
  EXPECT_EQ(resolve_triggering_user_id(req), std::nullopt);
  // Id 0 stands for no user, with the internal claim or, as checked below, without it.
  req.claims = Json{{"sub", "0"}, {"internal", true}};
  EXPECT_EQ(resolve_triggering_user_id(req), std::nullopt);
  req.claims = Json{{"sub", "12"}};
  EXPECT_EQ(resolve_triggering_user_id(req), 12);
  req.claims = Json{{"sub", "0"}};
  EXPECT_EQ(resolve_triggering_user_id(req), std::nullopt);
  env.set("DEPLOY_PROFILE", "desktop");
  reset_profile_for_tests();
  // On desktop the request carries no claims at all and still resolves to the fixed user.
  EXPECT_EQ(resolve_triggering_user_id(http::Request{}), DESKTOP_USER_ID);
  // Drops the kept desktop profile so that later tests in this process read their own.
  reset_profile_for_tests();
}

}  // namespace
}  // namespace kav
