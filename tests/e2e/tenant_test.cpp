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
// Every service gets this value as JWT_SECRET, and the suite signs a token of its own with it, so
// both sides must use the same constant or that token would fail its signature check.
constexpr const char* JWT = "tenant-test-jwt-secret-0123456789abcdef";

// The services, accounts and bearer values are static, so they are set up once and shared by all
// the tests here. Rows one test stores are still there for the next, which is why exact counts
// further down depend on what earlier tests created.
class Tenants : public ::testing::Test {
 protected:
  static inline std::unique_ptr<ServiceProcess> platform, core, planning, execution, security;
  static inline std::unique_ptr<PlatformFixture> accounts;
  static inline std::map<std::string, std::string> bearer;  // caller -> Authorization value
  static inline int64_t tenant_a = 0, tenant_b = 0;

  // The start order follows the addresses: the Platform first, because the shared environment
  // needs its data folder and URL, then Core, then the services that are given Core's URL.
  // Accounts come next, since the projects are created by callers who must already have a token
  // and a tenant.
  static void SetUpTestSuite() {
    platform = std::make_unique<ServiceProcess>("kav-platform", std::vector<std::string>{}, Env{{"JWT_SECRET", JWT}});
    const Env shared{{"KAV_DB_DIR", platform->db_dir().string()},
                     {"JWT_SECRET", JWT},
                     {"PLATFORM_SERVICE_URL", platform->base_url()}};
    core = std::make_unique<ServiceProcess>("kav-core", std::vector<std::string>{}, shared);
    Env peers = shared;
    peers["CORE_SERVICE_URL"] = core->base_url();
    // No process is started for these two services, so their variables are pointed at loopback
    // port 1 instead of at a running peer.
    peers["INFRASTRUCTURE_SERVICE_URL"] = "http://127.0.0.1:1";
    peers["GAMIFICATION_SERVICE_URL"] = "http://127.0.0.1:1";
    planning = std::make_unique<ServiceProcess>("kav-planning", std::vector<std::string>{}, peers);
    execution = std::make_unique<ServiceProcess>("kav-execution", std::vector<std::string>{}, peers);
    security = std::make_unique<ServiceProcess>("kav-security", std::vector<std::string>{}, peers);
    // The Platform's own project-scoped stores ask Core for a project's tenant.
    platform->stop();
    // Core needed the Platform's address to start and the Platform needs Core's, so one of them
    // has to start twice. The variable is set between stop and start because a running process
    // does not see a change to its environment. The other services keep the Platform URL they were
    // given before this restart, so it must stay the same.
    platform->set_env("CORE_SERVICE_URL", core->base_url());
    platform->start();

    accounts = std::make_unique<PlatformFixture>(platform->db_dir() / "platform/platform.db");
    tenant_a = accounts->add_tenant("tenant-a");
    tenant_b = accounts->add_tenant("tenant-b");
    // Gives the account and its membership the same role and returns the user id, which the
    // callers need for a token or for the "sub" claim. With no tenant the membership is left out,
    // and that is all that makes "loner" differ from an ordinary member.
    auto user = [](const std::string& name, const std::string& role, std::optional<int64_t> tenant) {
      const int64_t id = accounts->add_user(name + "@x", role);
      if (tenant) accounts->add_membership(id, *tenant, role, "2026-01-01T00:00:00Z");
      return id;
    };
    // Yields viewer_a, member_a and admin_a. The map keys are the names that the tests pass to
    // as().
    for (const char* role : {"viewer", "member", "admin"})
      bearer[std::string(role) + "_a"] = "Bearer " + accounts->add_token(user(std::string(role) + "_a", role, tenant_a));
    bearer["member_b"] = "Bearer " + accounts->add_token(user("member_b", "member", tenant_b));
    bearer["admin_b"] = "Bearer " + accounts->add_token(user("admin_b", "admin", tenant_b));
    bearer["loner"] = "Bearer " + accounts->add_token(user("loner", "member", std::nullopt));
    // This user has a valid membership in A, so the 401 the Planning test expects can come only
    // from the token, not from the tenant check.
    bearer["revoked"] =
        "Bearer " + accounts->add_token(user("revoked", "member", tenant_a), std::nullopt, "2026-01-01T00:00:00Z");
    // A signed-in member of A whose session names no tenant: its memberships decide.
    const int64_t jwt_user = user("jwt_a", "member", tenant_a);
    // The "exp" claim counts seconds since the Unix epoch, so the token lasts one hour from now: a
    // clock at 1800000000 gives 1800003600.
    const double exp = std::chrono::duration<double>(now().time_since_epoch()).count() + 3600;
    // Built by hand rather than with add_token() because the null active_tenant_id is the point of
    // this caller. The subject is the user id as text, as the JWT standard wants a string there.
    bearer["jwt_a"] = "Bearer " + *jwt_encode_hs256(Json{{"sub", std::to_string(jwt_user)},
                                                          {"role", "member"},
                                                          {"type", "access"},
                                                          {"exp", exp},
                                                          {"active_tenant_id", nullptr}},
                                                     JWT);

    // alpha is A's, beta B's (each made by a member of its tenant), legacy nobody's.
    ASSERT_EQ(as("member_a", *core, "POST", "/projects", Json{{"name", "alpha"}, {"path", "/srv/alpha"}}).status, 201);
    ASSERT_EQ(as("member_b", *core, "POST", "/projects", Json{{"name", "beta"}}).status, 201);
    // Sent with the service key and without a tenant_id, so no tenant is attached. The tests use
    // "legacy" as the project that a caller of either tenant, or of none, may see.
    ASSERT_EQ(core->call("POST", "/projects", Json{{"name", "legacy"}}).status, 201);
    // Both projects get the same story id on purpose. A request that gives the id alone is then
    // ambiguous, and the Planning test can tell from project_name which row a caller was given.
    for (const char* project : {"alpha", "beta"})
      ASSERT_EQ(planning
                    ->call("POST", "/stories",
                           Json{{"project_name", project}, {"epic_id", "EPIC-1"}, {"story_id", "EPIC-1-S01"},
                                {"title", std::string("Story of ") + project}})
                    .status,
                201);
  }
  // The pointers are static, so without these resets the processes would live on until the program
  // exits. Planning, Execution and Security go before the Core and Platform they were configured
  // to call.
  static void TearDownTestSuite() {
    security.reset();
    execution.reset();
    planning.reset();
    core.reset();
    platform.reset();
    accounts.reset();
  }
  // Sends one request as a named caller. "key" uses the harness's default credentials and "nobody"
  // sends none; for any other name the final false turns the default off, so the bearer token
  // alone identifies the caller. A misspelt name makes bearer.at() throw instead of quietly
  // sending an empty header.
  static HttpCall as(const std::string& who, ServiceProcess& svc, const std::string& method, const std::string& target,
                     const std::optional<Json>& body = std::nullopt) {
    if (who == "key") return svc.call(method, target, body);
    if (who == "nobody") return svc.call(method, target, body, {}, false);
    return svc.call(method, target, body, {{"Authorization", bearer.at(who)}}, false);
  }
  // One request to Planning by one caller, and the status it must get.
  struct Planned {
    // A name that as() understands: a key of the bearer map, or "key" or "nobody".
    const char* who;
    const char* method;
    std::string target;
    std::optional<Json> body;
    int status;
  };
  // Collects the names into a set, so the tests can compare them without depending on the order in
  // which Core lists projects.
  static std::set<std::string> project_names(const std::string& who) {
    std::set<std::string> out;
    const Json listed = as(who, *core, "GET", "/projects").json;
    for (const auto& p : listed["projects"]) out.insert(p["name"].get<std::string>());
    return out;
  }
};

// Checks the tenant of a project from both ends: it is taken from the member who created it, and
// it then decides who can list, read or change the project.
TEST_F(Tenants, CoreTagsNewProjectsAndListsOnlyTheCallersOwn) {
  EXPECT_EQ(core->call("GET", "/projects/alpha").json["tenant_id"], tenant_a);
  EXPECT_EQ(core->call("GET", "/projects/beta").json["tenant_id"], tenant_b);
  // "legacy" appears in every one of these lists because it has no tenant to compare. "loner"
  // belongs to no tenant and is left with that one, while the service key is not filtered at all.
  EXPECT_EQ(project_names("member_a"), (std::set<std::string>{"alpha", "legacy"}));
  EXPECT_EQ(project_names("member_b"), (std::set<std::string>{"beta", "legacy"}));
  EXPECT_EQ(project_names("loner"), (std::set<std::string>{"legacy"}));
  EXPECT_EQ(project_names("key"), (std::set<std::string>{"alpha", "beta", "legacy"}));

  // The answer is the 404 of a project that does not exist, not a 403, so member_b cannot learn
  // from it that the name is taken.
  auto foreign = as("member_b", *core, "GET", "/projects/alpha");
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.json, Json({{"error", "project not found: alpha"}}));
  EXPECT_EQ(as("member_b", *core, "PATCH", "/projects/alpha", Json{{"path", "/stolen"}}).status, 404);
  // Read back with the service key: the path is still the one given in the setup, so the refused
  // PATCH wrote nothing.
  EXPECT_EQ(core->call("GET", "/projects/alpha").json["path"], "/srv/alpha");
  // Nor can a project be moved into, or made in, another tenant.
  EXPECT_EQ(as("member_b", *core, "PATCH", "/projects/beta", Json{{"tenant_id", tenant_a}}).status, 403);
  EXPECT_EQ(as("member_b", *core, "POST", "/projects", Json{{"name", "sneaky"}, {"tenant_id", tenant_a}}).status, 403);
  // A new project takes its creator's tenant, and "loner" has none to give, so the creation is
  // refused rather than producing another project without a tenant.
  EXPECT_EQ(as("loner", *core, "POST", "/projects", Json{{"name", "homeless"}}).status, 403);
}

// The expected statuses follow a pattern. Asking for one story of a foreign project gives 404, as
// if it were missing; asking for the list of a foreign project gives 403; a caller who is not
// signed in gets 401 before tenants matter; and a viewer of the right tenant gets 403 for a write.
TEST_F(Tenants, PlanningHidesAnotherTenantsStoriesAndChangesNothing) {
  const std::string story = "/stories/EPIC-1-S01";
  // The rows run from top to bottom against the same two stories, and the checks after the loop
  // depend on which of these writes were accepted.
  const Planned cases[] = {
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
    // A status alone could still give the story away through its text, so the body must match the
    // plain not-found answer exactly, with no mention of the project or its tenant.
    if (c.status == 404) {
      EXPECT_EQ(r.json, Json({{"error", "story not found: EPIC-1-S01"}})) << c.who << " " << c.target;
    }
  }
  // "pending" shows that neither attempt by member_b to set "completed" got through. The branch is
  // "a-1" from member_a and not the "v" that viewer_a tried to write.
  auto alpha = planning->call("GET", story + "?project=alpha").json["story"];
  EXPECT_EQ(alpha["status"], "pending");
  EXPECT_EQ(alpha["branch"], "a-1");
  // Without a project the id names the first story of it the caller may see.
  EXPECT_EQ(as("member_b", *planning, "GET", story).json["story"]["project_name"], "beta");
  EXPECT_EQ(as("member_a", *planning, "GET", story).json["story"]["project_name"], "alpha");
}

// The intake path carries a row id and no project, so Planning has to find the row's own project
// before it can decide whether the caller may touch it.
TEST_F(Tenants, RowsByIdReadAsMissingAcrossTenants) {
  auto entry = planning->call("POST", "/intake", Json{{"project_name", "alpha"}, {"intake_type", "bug"}, {"title", "Leak"}});
  ASSERT_EQ(entry.status, 201);
  const std::string target = "/intake/" + std::to_string(entry.json["id"].get<int64_t>());
  auto patched = as("member_b", *planning, "PATCH", target, Json{{"title", "Mine now"}});
  EXPECT_EQ(patched.status, 404);
  // The message repeats the id the caller sent, which tells member_b nothing new.
  EXPECT_EQ(patched.json["error"], "intake entry not found: " + std::to_string(entry.json["id"].get<int64_t>()));
  // The old title still finds exactly one entry, so the rename to "Mine now" did not happen. This
  // has to be checked before the admin deletes the row below.
  EXPECT_EQ(planning->call("GET", "/intake?project=alpha&title=Leak").json["intake"].size(), 1u);
  EXPECT_EQ(as("member_a", *planning, "DELETE", target + "?project=alpha").status, 403);  // roles still apply
  EXPECT_EQ(as("admin_a", *planning, "DELETE", target + "?project=alpha").status, 200);
}

// The roles are swapped here: the run belongs to B's project and member_a is the outsider. A run
// id in the path or body reads as missing with 404, while naming project beta directly is refused
// with 403.
TEST_F(Tenants, SecurityScanRunsOfAnotherTenantReadAsMissing) {
  const int64_t run = as("key", *security, "POST", "/api/internal/scan-runs", Json{{"project_name", "beta"}}).json["id"];
  const std::string patch = "/api/internal/scan-runs/" + std::to_string(run);
  auto theirs = as("member_a", *security, "PATCH", patch, Json{{"status", "failed"}});
  EXPECT_EQ(theirs.status, 404);
  EXPECT_EQ(theirs.json["error"], "scan run not found");
  // The nested braces build a JSON array holding one object, {"severity": "high"}. The run is
  // named in the body this time, so the tenant check has to follow scan_run_id as well as the
  // path.
  auto findings = as("member_a", *security, "POST", "/api/internal/scan-findings",
                     Json{{"scan_run_id", run}, {"findings", {{{"severity", "high"}}}}});
  EXPECT_EQ(findings.status, 404);
  EXPECT_EQ(as("member_a", *security, "POST", "/api/internal/scan-runs", Json{{"project_name", "beta"}}).status, 403);
  EXPECT_EQ(as("member_a", *security, "GET", "/api/projects/beta/security-tickets").status, 403);
  // The same PATCH that failed for member_a succeeds for member_b, which shows that the run exists
  // and that the 404 above was about the caller.
  EXPECT_EQ(as("member_b", *security, "PATCH", patch, Json{{"status", "failed"}}).status, 200);
  // The one upload for this run was refused above, so its owner must find no findings under it.
  EXPECT_EQ(as("member_b", *security, "GET", "/api/projects/beta/security/scan/" + std::to_string(run) + "/findings")
                .json.size(),
            0u);
}

// Creates a document, a milestone and a draft in alpha, then has member_b ask for them by id,
// mostly under its own project beta.
TEST_F(Tenants, DocumentsMilestonesAndDraftsOfAnotherTenantReadAsMissing) {
  auto doc =
      planning->call("POST", "/api/projects/alpha/custom-docs", Json{{"name", "Plan"}, {"library_category", "custom"}});
  auto milestone =
      planning->call("POST", "/milestones", Json{{"project_name", "alpha"}, {"name", "M"}, {"abbreviation", "M"}});
  auto draft = planning->call("POST", "/wip-milestones", Json{{"project_name", "alpha"}, {"name", "W"}});
  ASSERT_EQ(doc.status, 201);
  ASSERT_EQ(milestone.status, 201);
  ASSERT_EQ(draft.status, 201);
  // dump() turns a numeric id into bare digits, so 7 becomes "7" and fits into a path. An id that
  // was a JSON string would keep its quotes.
  const std::string d = doc.json["id"].dump(), m = milestone.json["milestone_id"].dump(),
                    w = draft.json["item"]["id"].dump();
  // Most rows name project beta, which member_b may use, so a check of the named project would let
  // them pass. What must stop them is that the row itself belongs to alpha. The two GET and POST
  // routes under a milestone's ideas cover the request without a project and the one with it.
  const struct {
    const char* method;
    std::string target;
    std::optional<Json> body;
    std::string error;  // what member_b gets: the text of a missing row
  } cases[] = {
      {"GET", "/api/projects/beta/custom-docs/" + d, std::nullopt, "custom doc not found"},
      {"PATCH", "/api/projects/beta/custom-docs/" + d, Json{{"name", "Mine"}}, "custom doc not found"},
      {"GET", "/custom-docs/" + d + "/versions?project=beta", std::nullopt, "custom doc not found: " + d},
      {"GET", "/milestones/" + m + "/ideas", std::nullopt, "milestone not found"},
      {"POST", "/milestones/" + m + "/ideas", Json{{"project_name", "beta"}, {"title", "x"}},
       "milestone not found: " + m},
      {"POST", "/milestones/" + m + "/docs", Json{{"project_name", "beta"}, {"doc_id", doc.json["id"]}},
       "milestone not found"},
      {"GET", "/wip-milestones/" + w + "?project=beta", std::nullopt, "wip milestone not found"},
      {"POST", "/wip-milestones/" + w + "/promote", Json{{"project_name", "beta"}}, "wip milestone not found"},
  };
  for (const auto& c : cases) {
    auto r = as("member_b", *planning, c.method, c.target, c.body);
    EXPECT_EQ(r.status, 404) << c.method << " " << c.target << ": " << r.body;
    // The wording differs by route, some with the id and some without, so each row states its own
    // text instead of sharing one.
    EXPECT_EQ(r.json["error"], c.error) << c.method << " " << c.target;
  }
  EXPECT_EQ(as("member_a", *planning, "GET", "/milestones/" + m + "/ideas").status, 200);
  // The name is still "Plan", so the PATCH to "Mine" in the table changed nothing.
  EXPECT_EQ(as("member_a", *planning, "GET", "/api/projects/alpha/custom-docs/" + d).json["name"], "Plan");
  // The draft is still listed, so the refused promotion did not use it up. The count of one holds
  // because no other test creates a draft in alpha.
  EXPECT_EQ(planning->call("GET", "/wip-milestones?project=alpha").json["items"].size(), 1u);
}

// Covers rows that belong to a tenant directly, such as guidelines and platforms, and
// environments, which belong to one through their project.
TEST_F(Tenants, RulesPlatformsAndEnvironmentsFollowTheirTenant) {
  const std::string a = std::to_string(tenant_a);
  auto rule = as("admin_a", *planning, "POST", "/guidelines",
                 Json{{"tier", "tenant"}, {"name", "A only"}, {"tenant_id", tenant_a}});
  ASSERT_EQ(rule.status, 201) << rule.body;
  const std::string rule_path = "/guidelines/" + rule.json["guideline"]["id"].dump();
  auto env = planning->call("POST", "/environments", Json{{"project_name", "alpha"}, {"name", "prod"}});
  ASSERT_EQ(env.status, 201);
  const std::string env_path = "/environments/" + env.json["environment"]["id"].dump();
  // The order matters: the DELETE of the environment comes last because the rows for member_b
  // before it need the environment to exist. "Linux" is accepted twice, once for tenant A and once
  // in the global catalog, and a member may create the first but not the second.
  const Planned cases[] = {
      {"member_b", "GET", rule_path, std::nullopt, 404},
      {"member_b", "GET", "/guidelines?tenant_id=" + a, std::nullopt, 403},
      {"member_a", "GET", rule_path, std::nullopt, 200},
      {"member_a", "POST", "/guidelines", Json{{"tier", "global"}, {"name", "g"}}, 403},
      // The global platform catalog is shared by every tenant: admins only.
      {"member_a", "POST", "/platforms", Json{{"name", "Linux"}}, 403},
      {"member_a", "POST", "/platforms", Json{{"name", "Linux"}, {"tenant_id", tenant_a}}, 201},
      {"admin_a", "POST", "/platforms", Json{{"name", "Linux"}}, 201},
      {"member_b", "GET", env_path, std::nullopt, 404},
      {"member_b", "PATCH", env_path, Json{{"name", "mine"}}, 404},
      {"member_b", "GET", "/get-environment-context?environment_id=" + env.json["environment"]["id"].dump(),
       std::nullopt, 404},
      {"member_a", "DELETE", env_path, std::nullopt, 200},
  };
  for (const auto& c : cases) {
    auto r = as(c.who, *planning, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.who << " " << c.method << " " << c.target << ": " << r.body;
  }
  auto listed = as("member_b", *planning, "GET", "/guidelines", std::nullopt);
  for (const auto& g : listed.json["guidelines"]) EXPECT_NE(g["tenant_id"], a);
  // Naming another tenant in the query is answered with an error and not with an empty list.
  EXPECT_EQ(as("member_b", *planning, "GET", "/platforms?tenant_id=" + a).json["error"], "tenant_mismatch");
}

// These reads span several projects, so they cannot simply be refused. They must leave out the
// projects the caller may not see and still answer for the rest.
TEST_F(Tenants, CrossProjectPlanningReadsCountOnlyVisibleProjects) {
  // Each project gets one queue entry and one intake entry of type "security", so a total of 1 or
  // 2 tells directly how many projects were counted.
  for (const char* project : {"alpha", "beta"}) {
    ASSERT_EQ(planning->call("POST", "/session-queue", Json{{"project_name", project}, {"session_id", "s"}}).status,
              201);
    ASSERT_EQ(
        planning->call("POST", "/intake", Json{{"project_name", project}, {"intake_type", "security"}, {"title", "x"}})
            .status,
        201);
  }
  std::set<std::string> queued;
  const Json queue = as("member_b", *planning, "GET", "/session-queue").json["queue"];
  for (const auto& e : queue) queued.insert(e["project_name"].get<std::string>());
  EXPECT_EQ(queued, std::set<std::string>{"beta"});
  EXPECT_EQ(as("member_b", *planning, "GET", "/metrics-overview").json["security_findings"], 1);
  // Asking for alpha by name does not widen the answer: it is dropped from the filter without an
  // error and beta's single finding remains. A route for one project, as in the next line, has
  // nothing left to answer and gives 403.
  EXPECT_EQ(as("member_b", *planning, "GET", "/metrics-overview?projects=alpha,beta").json["security_findings"], 1);
  EXPECT_EQ(as("member_b", *planning, "GET", "/api/projects/alpha/pm/board").status, 403);
  // With the service key the same request counts both projects, 1 + 1 = 2, so the 1 above comes
  // from filtering and not from missing data.
  EXPECT_EQ(planning->call("GET", "/metrics-overview?projects=alpha,beta").json["security_findings"], 2);
}

// Unlike Planning, Execution answers some foreign rows with 400, because that is its answer for a
// missing run or approval item. The rule is the same: the caller sees what it would see if the row
// did not exist.
TEST_F(Tenants, ExecutionGatesProjectsSessionsAndCrossProjectMetrics) {
  auto run = execution->call("POST", "/api/projects/alpha/skill-runs", Json{{"skill_name", "build"}, {"session_id", "s-a"}});
  ASSERT_EQ(run.status, 201);
  // Each project books 1 input and 1 output token, so a project left out of the metrics shows up
  // as a missing key or a zero total.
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
  // The refusal names the tenant that would be needed, which a client can use to tell a wrong
  // tenant from a missing role.
  EXPECT_EQ(mismatch.json["required_tenant_id"], tenant_a);
  // A run of another tenant answers as a missing run does, and is not touched.
  auto patched = as("member_b", *execution, "PATCH", run_target, Json{{"status", "failed"}});
  EXPECT_EQ(patched.status, 400);
  EXPECT_EQ(patched.json, Json({{"error", "run not found"}}));
  EXPECT_EQ(as("member_b", *execution, "GET", "/api/session-runs/s-a").status, 404);
  // Still "running", so the PATCH to "failed" by member_b did not reach the run.
  EXPECT_EQ(as("member_a", *execution, "GET", "/api/session-runs/s-a").json["run"]["status"], "running");
  auto totals = as("member_b", *execution, "GET", "/metrics-overview").json["tokens_by_project"];
  EXPECT_FALSE(totals.contains("alpha"));
  EXPECT_TRUE(totals.contains("beta"));
  // alpha does have tokens booked, yet the total is 0: the filter names only a project member_b
  // may not see, and beta is not put in its place.
  EXPECT_EQ(as("member_b", *execution, "GET", "/metrics-overview?projects=alpha").json["total_tokens"], 0);
  EXPECT_TRUE(as("key", *execution, "GET", "/metrics-overview").json["tokens_by_project"].contains("alpha"));

  // An approval item of another tenant reads as missing under the caller's own project.
  auto item = execution->call("POST", "/api/projects/alpha/quality/approval-queue",
                              Json{{"action_type", "deployment"}, {"description", "ship"}});
  ASSERT_EQ(item.status, 201);
  const std::string item_id = std::to_string(item.json["id"].get<int64_t>());
  // The path names beta, so the project check passes, and the item of alpha must then be not found
  // within beta.
  auto decided = as("member_b", *execution, "PATCH", "/api/projects/beta/quality/approval-queue/" + item_id,
                    Json{{"status", "approved"}});
  EXPECT_EQ(decided.status, 400);
  EXPECT_EQ(decided.json, Json({{"error", "item not found: " + item_id}}));
  // An upload names its project in the body; another tenant's is refused before anything is stored.
  auto upload = as("member_b", *execution, "POST", "/api/test-results",
                   Json{{"project_name", "alpha"},
                        {"suite_name", "unit"},
                        {"story_id", "S"},
                        {"microservice_id", "m"},
                        {"timestamp", "t"},
                        {"test_cases", Json::array()}});
  EXPECT_EQ(upload.status, 403);
  // Read with the service key, which would see a stored result if the refused upload had left one.
  EXPECT_EQ(execution->call("GET", "/api/projects/alpha/test-results").json["total"], 0);
}

// The Platform keeps these rows itself and asks Core which tenant a project has, so this test also
// depends on the second start in the setup.
TEST_F(Tenants, PlatformNotesDatabasesAndSchemaDocsStayWithTheirTenant) {
  // Creates a row and hands back its JSON, so that calls can be nested. It uses EXPECT because an
  // ASSERT returns without a value and cannot be used in a lambda that returns one.
  auto made = [](const HttpCall& r) {
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json;
  };
  // Group, book and page form a chain, each created with the id of the one before. A page or book
  // names no project itself, so its tenant has to be found by going up to the group.
  const Json group = made(as("admin_a", *platform, "POST", "/notes/groups", Json{{"project", "alpha"}, {"name", "A notes"}}));
  const std::string group_id = std::to_string(group["group"]["id"].get<int64_t>());
  const Json book = made(as("admin_a", *platform, "POST", "/notes/books", Json{{"group_id", group["group"]["id"]}, {"name", "Book"}}));
  const std::string page_id = std::to_string(
      made(as("admin_a", *platform, "POST", "/notes/pages", Json{{"book_id", book["book"]["id"]}, {"title", "Secret plan"}}))["page"]["id"]
          .get<int64_t>());
  // B needs a book of its own for the move case: member_b may change that book, so the refusal
  // must come from the target group, which is A's.
  const Json b_group = made(as("admin_b", *platform, "POST", "/notes/groups", Json{{"project", "beta"}, {"name", "B notes"}}));
  const Json b_book = made(as("admin_b", *platform, "POST", "/notes/books", Json{{"group_id", b_group["group"]["id"]}, {"name", "B"}}));
  made(as("admin_a", *platform, "POST", "/projects/alpha/databases", Json{{"name", "main"}}));
  ASSERT_EQ(as("member_a", *platform, "POST", "/projects/alpha/database/cross-db-er/sync", Json{{"content", "A {\n int id\n}"}}).status, 200);

  const std::string b_book_id = std::to_string(b_book["book"]["id"].get<int64_t>());
  // Longer than Core's request line: Core cannot be asked about it, yet no such project is reachable.
  const std::string LONG_NAME(9000, 'n');
  // Reaching for alpha by name gives 403, but a note row of alpha by its id gives 404 with the
  // text of a missing row. The lower rows check that roles still apply within the right tenant.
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
      {"member_b", "POST", "/notes/groups", Json{{"project", LONG_NAME}, {"name", "long"}}, 404,
       "project not found: " + LONG_NAME},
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
    // Rows with a null detail check the status only. The Platform puts its message under "detail",
    // where the other services use "error".
    if (!c.detail.is_null()) {
      EXPECT_EQ(r.json, Json({{"detail", c.detail}})) << c.who << " " << c.target;
    }
  }
  // One group with its original page title shows that the refused delete, the rename and the
  // viewer's new group all left A's notes alone.
  const Json tree = as("member_a", *platform, "GET", "/notes/tree?project=alpha").json;
  ASSERT_EQ(tree["groups"].size(), 1u);
  EXPECT_EQ(tree["groups"][0]["books"][0]["pages"][0]["title"], "Secret plan");
  // B's book is still in B's group, so the refused move did not take it out of there first.
  EXPECT_EQ(as("admin_b", *platform, "GET", "/notes/tree?project=beta").json["groups"][0]["books"].size(), 1u);
}

// Last: it stops the Platform service.
TEST_F(Tenants, WithoutASessionTenantMembershipsDecideAndAnUnansweredPlatformAdmitsNobody) {
  const std::string target = "/stories?project=alpha";
  // The token names no tenant, so access to alpha depends on the membership in A, which is held by
  // the Platform. This has to pass first, or the 403 after the stop would prove nothing.
  EXPECT_EQ(as("jwt_a", *planning, "GET", target).status, 200);
  EXPECT_EQ(as("jwt_a", *planning, "GET", "/stories?project=beta").status, 403);
  platform->stop();
  // The same request as before now fails: with no answer about memberships the caller is refused,
  // not let in.
  EXPECT_EQ(as("jwt_a", *planning, "GET", target).status, 403);
  EXPECT_EQ(as("jwt_a", *planning, "GET", "/stories?project=legacy").status, 200);  // no tenant to compare
  // The service key needs no membership, so it works without the Platform.
  EXPECT_EQ(as("key", *planning, "GET", target).status, 200);
}

}  // namespace
}  // namespace kav::test
