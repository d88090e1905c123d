// Two tenants sharing one hosted installation: Core, Planning, Execution and
// Platform on one data folder, callers of tenant A and of tenant B.
#include <gtest/gtest.h>

#include <set>

#include "common/clock.hpp"
#include "e2e/harness.hpp"
#include "runtime/auth.hpp"
#include "support/platform_fixture.hpp"

namespace kav::test {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;
constexpr const char* JWT = "tenant-test-jwt-secret-0123456789abcdef";

class Tenants : public ::testing::Test {
 protected:
  static inline std::unique_ptr<ServiceProcess> platform, core, planning, execution;
  static inline std::unique_ptr<PlatformFixture> accounts;
  static inline std::map<std::string, std::string> bearer;  // caller -> Authorization value
  static inline int64_t tenant_a = 0, tenant_b = 0;

  static void SetUpTestSuite() {
    platform = std::make_unique<ServiceProcess>("kav-platform", std::vector<std::string>{}, Env{{"JWT_SECRET", JWT}});
    const Env shared{{"KAV_DB_DIR", platform->db_dir().string()},
                     {"JWT_SECRET", JWT},
                     {"PLATFORM_SERVICE_URL", platform->base_url()}};
    core = std::make_unique<ServiceProcess>("kav-core", std::vector<std::string>{}, shared);
    Env peers = shared;
    peers["CORE_SERVICE_URL"] = core->base_url();
    peers["INFRASTRUCTURE_SERVICE_URL"] = "http://127.0.0.1:1";
    peers["GAMIFICATION_SERVICE_URL"] = "http://127.0.0.1:1";
    planning = std::make_unique<ServiceProcess>("kav-planning", std::vector<std::string>{}, peers);
    execution = std::make_unique<ServiceProcess>("kav-execution", std::vector<std::string>{}, peers);
    // The Platform's own project-scoped stores ask Core for a project's tenant.
    platform->stop();
    platform->set_env("CORE_SERVICE_URL", core->base_url());
    platform->start();

    accounts = std::make_unique<PlatformFixture>(platform->db_dir() / "platform/platform.db");
    tenant_a = accounts->add_tenant("tenant-a");
    tenant_b = accounts->add_tenant("tenant-b");
    auto user = [](const std::string& name, const std::string& role, std::optional<int64_t> tenant) {
      const int64_t id = accounts->add_user(name + "@x", role);
      if (tenant) accounts->add_membership(id, *tenant, role, "2026-01-01T00:00:00Z");
      return id;
    };
    for (const char* role : {"viewer", "member", "admin"})
      bearer[std::string(role) + "_a"] = "Bearer " + accounts->add_token(user(std::string(role) + "_a", role, tenant_a));
    bearer["member_b"] = "Bearer " + accounts->add_token(user("member_b", "member", tenant_b));
    bearer["admin_b"] = "Bearer " + accounts->add_token(user("admin_b", "admin", tenant_b));
    bearer["loner"] = "Bearer " + accounts->add_token(user("loner", "member", std::nullopt));
    bearer["revoked"] =
        "Bearer " + accounts->add_token(user("revoked", "member", tenant_a), std::nullopt, "2026-01-01T00:00:00Z");
    // A signed-in member of A whose session names no tenant: its memberships decide.
    const int64_t jwt_user = user("jwt_a", "member", tenant_a);
    const double exp = std::chrono::duration<double>(now().time_since_epoch()).count() + 3600;
    bearer["jwt_a"] = "Bearer " + *jwt_encode_hs256(Json{{"sub", std::to_string(jwt_user)},
                                                          {"role", "member"},
                                                          {"type", "access"},
                                                          {"exp", exp},
                                                          {"active_tenant_id", nullptr}},
                                                     JWT);

    // alpha is A's, beta B's (each made by a member of its tenant), legacy nobody's.
    ASSERT_EQ(as("member_a", *core, "POST", "/projects", Json{{"name", "alpha"}, {"path", "/srv/alpha"}}).status, 201);
    ASSERT_EQ(as("member_b", *core, "POST", "/projects", Json{{"name", "beta"}}).status, 201);
    ASSERT_EQ(core->call("POST", "/projects", Json{{"name", "legacy"}}).status, 201);
    for (const char* project : {"alpha", "beta"})
      ASSERT_EQ(planning
                    ->call("POST", "/stories",
                           Json{{"project_name", project}, {"epic_id", "EPIC-1"}, {"story_id", "EPIC-1-S01"},
                                {"title", std::string("Story of ") + project}})
                    .status,
                201);
  }
  static void TearDownTestSuite() {
    execution.reset();
    planning.reset();
    core.reset();
    platform.reset();
    accounts.reset();
  }
  static HttpCall as(const std::string& who, ServiceProcess& svc, const std::string& method, const std::string& target,
                     const std::optional<Json>& body = std::nullopt) {
    if (who == "key") return svc.call(method, target, body);
    if (who == "nobody") return svc.call(method, target, body, {}, false);
    return svc.call(method, target, body, {{"Authorization", bearer.at(who)}}, false);
  }
  static std::set<std::string> project_names(const std::string& who) {
    std::set<std::string> out;
    const Json listed = as(who, *core, "GET", "/projects").json;
    for (const auto& p : listed["projects"]) out.insert(p["name"].get<std::string>());
    return out;
  }
};

TEST_F(Tenants, CoreTagsNewProjectsAndListsOnlyTheCallersOwn) {
  EXPECT_EQ(core->call("GET", "/projects/alpha").json["tenant_id"], tenant_a);
  EXPECT_EQ(core->call("GET", "/projects/beta").json["tenant_id"], tenant_b);
  EXPECT_EQ(project_names("member_a"), (std::set<std::string>{"alpha", "legacy"}));
  EXPECT_EQ(project_names("member_b"), (std::set<std::string>{"beta", "legacy"}));
  EXPECT_EQ(project_names("loner"), (std::set<std::string>{"legacy"}));
  EXPECT_EQ(project_names("key"), (std::set<std::string>{"alpha", "beta", "legacy"}));

  auto foreign = as("member_b", *core, "GET", "/projects/alpha");
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.json, Json({{"error", "project not found: alpha"}}));
  EXPECT_EQ(as("member_b", *core, "PATCH", "/projects/alpha", Json{{"path", "/stolen"}}).status, 404);
  EXPECT_EQ(core->call("GET", "/projects/alpha").json["path"], "/srv/alpha");
  // Nor can a project be moved into, or made in, another tenant.
  EXPECT_EQ(as("member_b", *core, "PATCH", "/projects/beta", Json{{"tenant_id", tenant_a}}).status, 403);
  EXPECT_EQ(as("member_b", *core, "POST", "/projects", Json{{"name", "sneaky"}, {"tenant_id", tenant_a}}).status, 403);
  EXPECT_EQ(as("loner", *core, "POST", "/projects", Json{{"name", "homeless"}}).status, 403);
}

TEST_F(Tenants, PlanningHidesAnotherTenantsStoriesAndChangesNothing) {
  const std::string story = "/stories/EPIC-1-S01";
  const struct {
    const char* who;
    const char* method;
    std::string target;
    std::optional<Json> body;
    int status;
  } cases[] = {
      {"member_b", "GET", story + "?project=alpha", std::nullopt, 404},
      {"member_b", "PATCH", story, Json{{"project_name", "alpha"}, {"status", "completed"}}, 404},
      {"member_b", "PATCH", story + "/status", Json{{"project_name", "alpha"}, {"status", "completed"}}, 404},
      {"member_b", "GET", "/stories?project=alpha", std::nullopt, 403},
      {"loner", "GET", story + "?project=alpha", std::nullopt, 404},
      {"loner", "GET", "/stories?project=alpha", std::nullopt, 403},
      {"loner", "GET", "/stories?project=legacy", std::nullopt, 200},
      {"nobody", "GET", story + "?project=alpha", std::nullopt, 401},
      {"revoked", "GET", story + "?project=alpha", std::nullopt, 401},
      {"viewer_a", "GET", story + "?project=alpha", std::nullopt, 200},
      {"viewer_a", "PATCH", story, Json{{"project_name", "alpha"}, {"branch", "v"}}, 403},
      {"member_a", "PATCH", story, Json{{"project_name", "alpha"}, {"branch", "a-1"}}, 200},
      {"member_b", "PATCH", story, Json{{"project_name", "beta"}, {"branch", "b-1"}}, 200},
      {"key", "GET", story + "?project=beta", std::nullopt, 200},
  };
  for (const auto& c : cases) {
    auto r = as(c.who, *planning, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.who << " " << c.method << " " << c.target << ": " << r.body;
    if (c.status == 404) {
      EXPECT_EQ(r.json, Json({{"error", "story not found: EPIC-1-S01"}})) << c.who << " " << c.target;
    }
  }
  auto alpha = planning->call("GET", story + "?project=alpha").json["story"];
  EXPECT_EQ(alpha["status"], "pending");
  EXPECT_EQ(alpha["branch"], "a-1");
  // Without a project the id names the first story of it the caller may see.
  EXPECT_EQ(as("member_b", *planning, "GET", story).json["story"]["project_name"], "beta");
  EXPECT_EQ(as("member_a", *planning, "GET", story).json["story"]["project_name"], "alpha");
}

TEST_F(Tenants, RowsByIdReadAsMissingAcrossTenants) {
  auto entry = planning->call("POST", "/intake", Json{{"project_name", "alpha"}, {"intake_type", "bug"}, {"title", "Leak"}});
  ASSERT_EQ(entry.status, 201);
  const std::string target = "/intake/" + std::to_string(entry.json["id"].get<int64_t>());
  auto patched = as("member_b", *planning, "PATCH", target, Json{{"title", "Mine now"}});
  EXPECT_EQ(patched.status, 404);
  EXPECT_EQ(patched.json["error"], "intake entry not found: " + std::to_string(entry.json["id"].get<int64_t>()));
  EXPECT_EQ(planning->call("GET", "/intake?project=alpha&title=Leak").json["intake"].size(), 1u);
  EXPECT_EQ(as("member_a", *planning, "DELETE", target + "?project=alpha").status, 403);  // roles still apply
  EXPECT_EQ(as("admin_a", *planning, "DELETE", target + "?project=alpha").status, 200);
}

TEST_F(Tenants, ExecutionGatesProjectsSessionsAndCrossProjectMetrics) {
  auto run = execution->call("POST", "/api/projects/alpha/skill-runs", Json{{"skill_name", "build"}, {"session_id", "s-a"}});
  ASSERT_EQ(run.status, 201);
  for (const char* project : {"alpha", "beta"})
    ASSERT_EQ(execution
                  ->call("POST", "/api/token-usage",
                         Json{{"project_name", project}, {"skill_name", "s"}, {"input_tokens", 1}, {"output_tokens", 1}})
                  .status,
              201);
  const std::string run_target = "/api/projects/alpha/skill-runs/" + std::to_string(run.json["id"].get<int64_t>());
  auto mismatch = as("member_b", *execution, "GET", "/api/projects/alpha/skill-runs");
  EXPECT_EQ(mismatch.status, 403);
  EXPECT_EQ(mismatch.json["error"], "tenant_mismatch");
  EXPECT_EQ(mismatch.json["required_tenant_id"], tenant_a);
  // A run of another tenant answers as a missing run does, and is not touched.
  auto patched = as("member_b", *execution, "PATCH", run_target, Json{{"status", "failed"}});
  EXPECT_EQ(patched.status, 400);
  EXPECT_EQ(patched.json, Json({{"error", "run not found"}}));
  EXPECT_EQ(as("member_b", *execution, "GET", "/api/session-runs/s-a").status, 404);
  EXPECT_EQ(as("member_a", *execution, "GET", "/api/session-runs/s-a").json["run"]["status"], "running");
  auto totals = as("member_b", *execution, "GET", "/metrics-overview").json["tokens_by_project"];
  EXPECT_FALSE(totals.contains("alpha"));
  EXPECT_TRUE(totals.contains("beta"));
  EXPECT_EQ(as("member_b", *execution, "GET", "/metrics-overview?projects=alpha").json["total_tokens"], 0);
  EXPECT_TRUE(as("key", *execution, "GET", "/metrics-overview").json["tokens_by_project"].contains("alpha"));
}

TEST_F(Tenants, PlatformNotesDatabasesAndSchemaDocsStayWithTheirTenant) {
  auto made = [](const HttpCall& r) {
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json;
  };
  const Json group = made(as("admin_a", *platform, "POST", "/notes/groups", Json{{"project", "alpha"}, {"name", "A notes"}}));
  const std::string group_id = std::to_string(group["group"]["id"].get<int64_t>());
  const Json book = made(as("admin_a", *platform, "POST", "/notes/books", Json{{"group_id", group["group"]["id"]}, {"name", "Book"}}));
  const std::string page_id = std::to_string(
      made(as("admin_a", *platform, "POST", "/notes/pages", Json{{"book_id", book["book"]["id"]}, {"title", "Secret plan"}}))["page"]["id"]
          .get<int64_t>());
  const Json b_group = made(as("admin_b", *platform, "POST", "/notes/groups", Json{{"project", "beta"}, {"name", "B notes"}}));
  const Json b_book = made(as("admin_b", *platform, "POST", "/notes/books", Json{{"group_id", b_group["group"]["id"]}, {"name", "B"}}));
  made(as("admin_a", *platform, "POST", "/projects/alpha/databases", Json{{"name", "main"}}));
  ASSERT_EQ(as("member_a", *platform, "POST", "/projects/alpha/database/cross-db-er/sync", Json{{"content", "A {\n int id\n}"}}).status, 200);

  const std::string b_book_id = std::to_string(b_book["book"]["id"].get<int64_t>());
  const struct {
    const char* who;
    const char* method;
    std::string target;
    std::optional<Json> body;
    int status;
    Json detail;  // null: not checked
  } cases[] = {
      {"member_b", "GET", "/notes/tree?project=alpha", std::nullopt, 403, nullptr},
      {"member_b", "GET", "/notes/tree?project=ghost", std::nullopt, 404, "project not found: ghost"},
      {"member_b", "GET", "/notes/pages/" + page_id, std::nullopt, 404, "page not found: id=" + page_id},
      {"member_b", "PATCH", "/notes/pages/" + page_id, Json{{"title", "Mine now"}}, 404, "page not found: id=" + page_id},
      {"member_b", "POST", "/notes/books", Json{{"group_id", group["group"]["id"]}, {"name", "Sneaky"}}, 404,
       "group not found: id=" + group_id},
      {"member_b", "PATCH", "/notes/books/" + b_book_id + "/move", Json{{"group_id", group["group"]["id"]}}, 404,
       "group not found: id=" + group_id},
      {"admin_b", "DELETE", "/notes/groups/" + group_id, std::nullopt, 404, "group not found: id=" + group_id},
      {"admin_b", "GET", "/projects/alpha/databases", std::nullopt, 403, nullptr},
      {"admin_b", "DELETE", "/projects/alpha/databases/main", std::nullopt, 403, nullptr},
      {"admin_b", "GET", "/projects/alpha/database/cross-db-er", std::nullopt, 403, nullptr},
      {"admin_b", "GET", "/notes/tree?project=beta", std::nullopt, 200, nullptr},
      {"loner", "GET", "/notes/tree?project=legacy", std::nullopt, 200, nullptr},
      {"viewer_a", "GET", "/notes/tree?project=alpha", std::nullopt, 200, nullptr},
      {"viewer_a", "POST", "/notes/groups", Json{{"project", "alpha"}, {"name", "v"}}, 403, nullptr},
      {"member_a", "DELETE", "/notes/pages/" + page_id, std::nullopt, 403, nullptr},
      {"member_a", "GET", "/projects/alpha/databases", std::nullopt, 403, nullptr},
      {"admin_a", "GET", "/projects/alpha/databases", std::nullopt, 200, nullptr},
  };
  for (const auto& c : cases) {
    auto r = as(c.who, *platform, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.who << " " << c.method << " " << c.target << ": " << r.body;
    if (!c.detail.is_null()) {
      EXPECT_EQ(r.json, Json({{"detail", c.detail}})) << c.who << " " << c.target;
    }
  }
  const Json tree = as("member_a", *platform, "GET", "/notes/tree?project=alpha").json;
  ASSERT_EQ(tree["groups"].size(), 1u);
  EXPECT_EQ(tree["groups"][0]["books"][0]["pages"][0]["title"], "Secret plan");
  EXPECT_EQ(as("admin_b", *platform, "GET", "/notes/tree?project=beta").json["groups"][0]["books"].size(), 1u);
}

// Last: it stops the Platform service.
TEST_F(Tenants, WithoutASessionTenantMembershipsDecideAndAnUnansweredPlatformAdmitsNobody) {
  const std::string target = "/stories?project=alpha";
  EXPECT_EQ(as("jwt_a", *planning, "GET", target).status, 200);
  EXPECT_EQ(as("jwt_a", *planning, "GET", "/stories?project=beta").status, 403);
  platform->stop();
  EXPECT_EQ(as("jwt_a", *planning, "GET", target).status, 403);
  EXPECT_EQ(as("jwt_a", *planning, "GET", "/stories?project=legacy").status, 200);  // no tenant to compare
  EXPECT_EQ(as("key", *planning, "GET", target).status, 200);
}

}  // namespace
}  // namespace kav::test
