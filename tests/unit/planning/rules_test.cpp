/*
 * Tests rules kept in tiers, with guidelines and standards going through the same functions by way
 * of a RuleKind. The Access passed along decides which tenants and projects a caller sees and
 * which role he holds, so visibility and write permission can be tested apart. Rows are mostly
 * added through create_rule, then read back merged, listed or singly. The last test also switches
 * the deployment profile, which lives outside the fixture and has to be put back.
 */
#include "planning/rules.hpp"

#include <gtest/gtest.h>

#include "runtime/profile.hpp"
#include "unit/planning/plan_fixture.hpp"

namespace kav::planning {
namespace {

// A caller of role `role` who belongs to tenant 4 only and sees every project but "hidden".
Access caller(std::string role) {
  // Null passes as well as 4, so a row that has no tenant is not hidden by this check.
  return {[](const Json& t) { return t.is_null() || json_int(t) == 4; },
          [](const std::string& p) { return p != "hidden"; },
          [role](std::string_view need) {
            // Roles rank by position: a "member" (1) meets a need of "viewer" (0) but not of
            // "admin" (2). Both names have to be in this list.
            const std::vector<std::string_view> order{"viewer", "member", "admin", "super_admin"};
            return std::find(order.begin(), order.end(), role) >= std::find(order.begin(), order.end(), need);
          }};
}

class Rules : public PlanFixture {
 protected:
  // Global rules need the admin role, so rows are seeded as admin unless a test names the caller;
  // the member does the reading.
  const Access admin = caller("admin"), member = caller("member");
  int64_t add(const RuleKind& k, Json body, const Access& who) {
    auto r = create_rule(*db, k, who, body);
    EXPECT_TRUE(r) << err(r);
    // The new row comes back under the kind's noun, so one helper serves guidelines and standards.
    // A refused create is reported and gives -1.
    return r ? (*r)[std::string(k.noun)]["id"].get<int64_t>() : -1;
  }
  int64_t add(const RuleKind& k, Json body) { return add(k, std::move(body), admin); }
  // Labels rows "tier:name" in result order, so a comparison shows which tier won a name and how
  // the rows are sorted.
  static Json names(const Json& rows) {
    Json out = Json::array();
    for (const auto& r : rows) out.push_back(r["tier"].get<std::string>() + ":" + r["name"].get<std::string>());
    return out;
  }
};

TEST_F(Rules, MergedGuidelinesKeepTheMostSpecificEnabledRule) {
  add(GUIDELINES, {{"tier", "global"}, {"name", "Testing"}, {"body", "global"}});
  add(GUIDELINES, {{"tier", "project"}, {"name", "Testing"}, {"project_name", "P"}});
  add(GUIDELINES, {{"tier", "global"}, {"name", "Docs"}});
  // A disabled rule does not hide the one below it: project P still gets global:Docs.
  add(GUIDELINES, {{"tier", "project"}, {"name", "Docs"}, {"project_name", "P"}, {"enabled", 0}});
  // Without a category in the query both categorised rules are returned. Asking for
  // orchestrate-planning drops this one but keeps Docs and Testing, which have no category.
  add(GUIDELINES, {{"tier", "global"}, {"name", "Security"}, {"skill_category", "orchestrate-security"}});
  add(GUIDELINES, {{"tier", "global"}, {"name", "Plans"}, {"skill_category", "orchestrate-planning"}});
  // For P the project rule beats this one; Q has no "Testing" of its own, so there it replaces the
  // global rule.
  add(GUIDELINES, {{"tier", "tenant"}, {"name", "Testing"}, {"tenant_id", 4}});
  // The only rule with a bucket. Asking for bucket 2 returns it alone, without the rules that have
  // none, while a query for Q without a bucket still includes it.
  add(GUIDELINES, {{"tier", "project"}, {"name", "Other"}, {"project_name", "Q"}, {"buckets", {2}}});

  // Expected rows run from the general tier to the specific one, and by name within a tier,
  // whatever the order of insertion.
  const struct {
    MergeQuery q;
    Json merged;
  } cases[] = {
      {{.project = "P"}, Json({"global:Docs", "global:Plans", "global:Security", "project:Testing"})},
      {{.project = "P", .skill_category = "orchestrate-planning"},
       Json({"global:Docs", "global:Plans", "project:Testing"})},
      {{.project = "P", .tenant_id = "4"}, Json({"global:Docs", "global:Plans", "global:Security", "project:Testing"})},
      {{.project = "Q", .tenant_id = "4"},
       Json({"global:Docs", "global:Plans", "global:Security", "tenant:Testing", "project:Other"})},
      {{.project = "Q", .bucket = 2}, Json({"project:Other"})},
  };
  for (const auto& c : cases) {
    auto r = merged_rules(*db, GUIDELINES, member, c.q);
    ASSERT_TRUE(r) << err(r);
    EXPECT_EQ(names((*r)["guidelines"]), c.merged) << c.q.project << " " << c.q.skill_category.value_or("");
  }
  // by_tier holds the enabled rows before names are merged, so global:Testing is still there
  // although the project rule replaced it. With no tenant in the query the "tenant" key is absent,
  // not empty.
  auto p = merged_rules(*db, GUIDELINES, member, {.project = "P"});
  EXPECT_EQ(names((*p)["by_tier"]["global"]),
            Json({"global:Docs", "global:Plans", "global:Security", "global:Testing"}));
  EXPECT_EQ(names((*p)["by_tier"]["project"]), Json({"project:Testing"}));
  EXPECT_FALSE((*p)["by_tier"].contains("tenant"));
  EXPECT_EQ(err(merged_rules(*db, GUIDELINES, member, {.project = ""})), "project query param required");
  EXPECT_EQ(merged_rules(*db, GUIDELINES, member, {.project = "P", .tenant_id = "5"}).error().body,
            Json({{"error", "tenant_mismatch"}, {"resource_url", "/guidelines/merged"}, {"required_tenant_id", 5}}));
}

TEST_F(Rules, MergedStandardsTakeEveryDomainInOrder) {
  // For standards the domain tier is more specific than the project tier, so this "Style" loses to
  // the domain ones.
  add(STANDARDS, {{"tier", "project"}, {"name", "Style"}, {"project_name", "P"}, {"body", "project"}});
  add(STANDARDS, {{"tier", "domain"}, {"name", "Style"}, {"domain", "frontend"}, {"body", "frontend"}});
  add(STANDARDS, {{"tier", "domain"}, {"name", "Style"}, {"domain", "database"}, {"body", "database"}});
  // Given project Q, yet expected in the merge for P: for a domain rule the domain decides.
  add(STANDARDS, {{"tier", "domain"}, {"name", "Indexes"}, {"domain", "database"}, {"project_name", "Q"}});
  auto r = merged_rules(*db, STANDARDS, member, {.project = "P", .domains = {"frontend", "database"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(names((*r)["standards"]), Json({"domain:Indexes", "domain:Style"}));
  EXPECT_EQ((*r)["standards"][1]["body"], "frontend");  // the first domain asked keeps the name
  // Both "Style" rows and "Indexes", as the name clash is settled only in the merged list.
  EXPECT_EQ((*r)["by_tier"]["domain"].size(), 3u);
}

TEST_F(Rules, WritesNeedTheTiersRoleAndAFreeName) {
  EXPECT_EQ(err(create_rule(*db, GUIDELINES, member, {{"tier", "global"}, {"name", "x"}})),
            "Role 'admin' or higher required for global-tier guidelines");
  const int64_t p1 = add(GUIDELINES, {{"tier", "project"}, {"name", "Same"}, {"project_name", "P"}}, member);
  // Names are unique within a scope, so Q may reuse a name that P already has.
  add(GUIDELINES, {{"tier", "project"}, {"name", "Same"}, {"project_name", "Q"}}, member);
  const int64_t other = add(GUIDELINES, {{"tier", "project"}, {"name", "Other"}, {"project_name", "P"}}, member);
  // The calls run while the table is built, in row order and on one database. Each is refused, so
  // none changes what the next one sees. " Same " collides because names are trimmed before the
  // comparison, and a body with only "tier" counts as having nothing to update.
  const struct {
    Result<Json> result;
    std::string error;
  } cases[] = {
      {create_rule(*db, GUIDELINES, member, {{"tier", "project"}, {"name", " Same "}, {"project_name", "P"}}),
       "a guideline with this name already exists for the given scope"},
      {update_rule(*db, GUIDELINES, member, other, {{"name", "Same"}}),
       "a guideline with this name already exists for the given scope"},
      {update_rule(*db, GUIDELINES, member, other, {{"name", " "}}), "name is required"},
      {update_rule(*db, GUIDELINES, member, other, {{"tier", "global"}}),
       "no valid fields to update (allowed: body, criticality, enabled, name)"},
      {update_rule(*db, GUIDELINES, member, other, {{"criticality", "urgent"}}),
       "criticality must be one of: mandatory, advisory"},
      {create_rule(*db, GUIDELINES, member, {{"tier", "language"}, {"name", "x"}}),
       "tier must be global, tenant, or project"},
      {create_rule(*db, STANDARDS, member, {{"tier", "x"}, {"name", "x"}}),
       "tier must be global, tenant, project, or domain"},
      {create_rule(*db, GUIDELINES, admin, {{"tier", "tenant"}, {"name", "x"}}),
       "tenant_id is required for tenant-tier guidelines"},
      {create_rule(*db, GUIDELINES, member, {{"tier", "project"}, {"name", "x"}, {"buckets", {"a"}}}),
       "buckets must be a list of integers"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(c.result), c.error);
  const int64_t global = add(GUIDELINES, {{"tier", "global"}, {"name", "G"}});
  EXPECT_EQ(err(delete_rule(*db, GUIDELINES, member, global)),
            "Role 'admin' or higher required to delete global-tier guidelines");
  // Linked by hand, so that deleting the rule has a bucket row to take along.
  exec_sql(*db, "INSERT INTO guideline_buckets (guideline_id, bucket_id) VALUES (?, 7)", {p1});
  ASSERT_TRUE(delete_rule(*db, GUIDELINES, member, p1));
  EXPECT_EQ(value("SELECT COUNT(*) FROM guideline_buckets"), 0);
}

TEST_F(Rules, TenantRulesAreSeenOnlyByTheirTenant) {
  const int64_t mine = add(GUIDELINES, {{"tier", "tenant"}, {"name", "Mine"}, {"tenant_id", "4"}});
  // Written in SQL because create_rule refuses tenant 5 to a caller of tenant 4, as the 403 below
  // shows.
  exec_sql(
      *db,
      "INSERT INTO guidelines (tier, name, tenant_id, created_at, updated_at) VALUES ('tenant', 'Theirs', '5', 't', "
      "'t')");
  const int64_t theirs = last_insert_id(*db);
  add(GUIDELINES, {{"tier", "project"}, {"name", "Secret"}, {"project_name", "hidden"}});
  auto listed = list_rules(*db, GUIDELINES, member, {});
  EXPECT_EQ(names((*listed)["guidelines"]), Json({"tenant:Mine"}));
  EXPECT_EQ(list_rules(*db, GUIDELINES, member, {.tenant_id = "5"}).error().body["error"], "tenant_mismatch");
  EXPECT_EQ(err(list_rules(*db, GUIDELINES, member, {.tenant_id = "x"})), "tenant_id must be an integer");
  EXPECT_TRUE(get_rule(*db, GUIDELINES, member, mine));
  // A foreign rule is reported as not found, which does not reveal that the id exists. Naming a
  // foreign tenant in a filter is refused openly instead.
  EXPECT_EQ(err(get_rule(*db, GUIDELINES, member, theirs)), "guideline not found: " + std::to_string(theirs));
  EXPECT_EQ(err(update_rule(*db, GUIDELINES, admin, theirs, {{"body", "x"}})),
            "guideline not found: " + std::to_string(theirs));
  EXPECT_EQ(create_rule(*db, GUIDELINES, admin, {{"tier", "tenant"}, {"name", "n"}, {"tenant_id", 5}}).error().status,
            403);

  // The tenant tier exists only in hosted installations.
  test::EnvGuard env;
  env.set("DEPLOY_PROFILE", "desktop");
  // Follows each change of the variable, so that the profile is worked out again from the new
  // value.
  reset_profile_for_tests();
  EXPECT_EQ(err(list_rules(*db, STANDARDS, member, {.tenant_id = "3"})),
            "tenant-tier standards are a SaaS-only feature and are not available on the desktop profile");
  // Tenant 4 is the caller's own, so this 403 comes from the profile and not from the tenant
  // check.
  EXPECT_EQ(status(create_rule(*db, GUIDELINES, admin, {{"tier", "tenant"}, {"name", "n"}, {"tenant_id", 4}})), 403);
  // Unset before the reset, or tests that run later in this process would start from the desktop
  // profile.
  env.set("DEPLOY_PROFILE", std::nullopt);
  reset_profile_for_tests();
}

}  // namespace
}  // namespace kav::planning
