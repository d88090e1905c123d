/*
 * Builds up release setups and checks when a promotion may go ahead. An environment and a product
 * mode are joined by a pairing, and gates and actions hang off that pairing, so the helpers have
 * to be called in that order, passing ids along. Check results are then weighed against the gates,
 * and steps are recorded for an epic. Further tests cover ordering, what deletes leave behind,
 * name clashes and which platforms a caller may see or create.
 */
#include "planning/environments.hpp"

#include <gtest/gtest.h>

#include "unit/planning/plan_fixture.hpp"

namespace kav::planning {
namespace {

// Access is three predicates, the first on a tenant and the last on a role. These accept whatever
// they are given, so tests that use ANYONE exercise the other rules alone.
const Access ANYONE{[](const Json&) { return true; }, [](const std::string&) { return true; },
                    [](std::string_view) { return true; }};

class Environments : public PlanFixture {
 protected:
  // The create functions nest the new row under a key of their own, which the caller must name. A
  // failure is reported here and gives -1.
  int64_t id_of(const Result<Json>& r, const char* key) {
    EXPECT_TRUE(r) << err(r);
    return r ? (*r)[key]["id"].get<int64_t>() : -1;
  }
  int64_t environment(const std::string& name, Json extra = Json::object(), const std::string& project = "p") {
    extra["name"] = name;
    return id_of(create_environment(*db, project, extra), "environment");
  }
  int64_t mode(const std::string& name, const std::string& project = "p") {
    return id_of(create_product_mode(*db, project, {{"name", name}}), "product_mode");
  }
  // The returned id is the one gates and actions refer to, not the id of the environment or the
  // mode.
  int64_t pairing(int64_t env, int64_t m, Json extra = Json::object()) {
    extra["environment_id"] = env;
    extra["product_mode_id"] = m;
    return id_of(create_env_product_mode(*db, ANYONE, extra), "environment_product_mode");
  }
  int64_t gate(int64_t p, const std::string& name, Json extra = Json::object()) {
    extra["environment_product_mode_id"] = p;
    extra["gate_name"] = name;
    return id_of(create_env_gate(*db, extra), "environment_promotion_gate");
  }
  // Finds the environment by project and name and passes the checks on as raw text, so that
  // malformed JSON can be tested too.
  Result<Json> status_of(const std::string& env, const std::optional<std::string>& checks) {
    return promotion_status(*db, ANYONE, {std::nullopt, "p", env}, checks);
  }
};

TEST_F(Environments, PromotionIsBlockedByEveryRequiredGateNotPassed) {
  const int64_t staging = environment("staging");
  const int64_t desktop = pairing(staging, mode("Desktop App")), saas = pairing(staging, mode("SaaS"));
  gate(desktop, "unit_tests");
  gate(desktop, "e2e");
  gate(desktop, "lint", {{"required", 0}});
  gate(desktop, "off", {{"enabled", 0}});
  gate(saas, "smoke");
  // Desktop App blocks on e2e, which has no result: missing counts as not passed. The failed lint
  // is not required and doesn't block. SaaS has no entry whatsoever, so its smoke gate blocks as
  // well.
  auto r = status_of("staging", R"({"Desktop App": {"unit_tests": "pass", "lint": "fail"}})");
  ASSERT_TRUE(r) << err(r);
  EXPECT_EQ((*r)["can_promote"], false);
  EXPECT_EQ((*r)["blocking_gates"], Json::parse(R"([{"product_mode": "Desktop App", "gate_name": "e2e"},
                                                    {"product_mode": "SaaS", "gate_name": "smoke"}])"));
  const Json& gates = (*r)["product_modes"][0]["gates"];
  ASSERT_EQ(gates.size(), 3u);  // the disabled gate is neither evaluated nor listed
  // Second in the list although it was created third, which fits an order by name: e2e, lint,
  // unit_tests.
  EXPECT_EQ(gates[1], Json({{"gate_name", "lint"}, {"required", false}, {"passed", false}, {"description", nullptr}}));
  // Within a mode the blocking gates are bare names; the list at the top pairs them with their
  // mode.
  EXPECT_EQ((*r)["product_modes"][0]["blocking_gates"], Json({"e2e"}));

  auto passed =
      status_of("staging", R"({"Desktop App": {"unit_tests": "pass", "e2e": "pass"}, "SaaS": {"smoke": "pass"}})");
  EXPECT_EQ((*passed)["can_promote"], true);
  // With nothing blocking, the key is left out altogether rather than sent as an empty array.
  EXPECT_FALSE(passed->contains("blocking_gates"));

  // Three levels are told apart: text that is not JSON, JSON that is not an object, and a mode
  // whose value is not an object. The rows need a value in checks, because the failure message
  // dereferences it.
  const struct {
    std::optional<std::string> checks;
    std::string error;
  } refusals[] = {
      {"not json", "checks must be a JSON object string, e.g. {\"Desktop App\": {\"unit_tests\":\"pass\"}}"},
      {"[1]", "checks must be a JSON object"},
      {R"({"SaaS": "pass"})", "checks for product mode 'SaaS' must be a JSON object"},
  };
  for (const auto& c : refusals) EXPECT_EQ(err(status_of("staging", c.checks)), c.error) << *c.checks;
  EXPECT_EQ(err(status_of("nope", std::nullopt)), "environment not found: p/nope");

  // A passed promote recorded with its check results is refused while a required gate fails.
  epic("EPIC-1");
  Json promote{{"project", "p"},
               {"epic", "EPIC-1"},
               {"environment", "staging"},
               {"product_mode", "Desktop App"},
               {"action_type", "promote"},
               {"status", "passed"},
               {"checks", {{"Desktop App", {{"unit_tests", "pass"}}}}}};
  EXPECT_EQ(err(record_promotion_step(*db, promote)), "BLOCKED -- failing required gate(s): Desktop App/e2e");
  // The refusal must come before anything is stored.
  EXPECT_EQ(value("SELECT COUNT(*) FROM epic_promotion_steps"), 0);
  // Checks may arrive as JSON text, as here, or as an object, as above. The result for SaaS is
  // still missing, yet the step is accepted: a step for Desktop App is held to the gates of that
  // mode only.
  promote["checks"] = R"({"Desktop App": {"unit_tests": "pass", "e2e": "pass"}})";
  EXPECT_TRUE(record_promotion_step(*db, promote));
  EXPECT_EQ(err(promotion_status(*db, ANYONE, {}, std::nullopt)),
            "either environment_id, or both project and environment, are required");
}

TEST_F(Environments, OrderContextAndTheEpicGrid) {
  epic("EPIC-1");
  const int64_t prod = environment("prod", {{"promotion_order", 2}});
  environment("adhoc");
  const int64_t dev = environment("dev", {{"promotion_order", 1}});
  Json names = Json::array();
  const Json listed = list_environments(*db, "p", std::nullopt);
  for (const auto& e : listed["environments"]) names.push_back(e["name"]);
  // Ordered environments come first by promotion_order, and the one without an order goes last,
  // although it was created before dev.
  EXPECT_EQ(names, Json({"dev", "prod", "adhoc"}));

  const int64_t app = mode("App");
  const int64_t p = pairing(prod, app);
  // Two enabled deploy actions on one pairing are allowed. The context has one slot per action
  // type, and the later instructions must fill it.
  for (const char* text : {"old way", "new way"})
    ASSERT_TRUE(create_env_action(
        *db, {{"environment_product_mode_id", p}, {"action_type", "deploy"}, {"instructions", text}}));
  ASSERT_TRUE(create_env_action(*db, {{"environment_product_mode_id", p}, {"action_type", "test"}, {"enabled", 0}}));
  auto ctx =
      environment_context(*db, ANYONE, {std::to_string(prod), std::nullopt, std::nullopt}, std::nullopt, std::nullopt);
  // Equality with the whole object also shows that the disabled test action is left out.
  EXPECT_EQ((*ctx)["product_modes"][0]["actions"], Json({{"deploy", "new way"}}));
  EXPECT_EQ(err(create_env_action(*db, {{"environment_product_mode_id", p}, {"action_type", "ship"}})),
            "action_type must be one of deploy, test, promote");

  const Json step{{"project", "p"},        {"epic", "EPIC-1"},   {"environment", "prod"},   {"product_mode", "App"},
                  {"action_type", "test"}, {"status", "failed"}, {"detail", {{"url", "x"}}}};
  ASSERT_TRUE(record_promotion_step(*db, step));
  // Epic, environment, mode and action are the same, so the existing step is updated: the count
  // stays at 1 and the grid below reads "passed".
  Json again = step;
  again["status"] = "passed";
  auto recorded = record_promotion_step(*db, again);
  EXPECT_EQ((*recorded)["epic_promotion_step"]["detail"], Json({{"url", "x"}}));
  EXPECT_EQ(value("SELECT COUNT(*) FROM epic_promotion_steps"), 1);
  // A blank epic counts as missing and is reported together with the absent fields, in one
  // message. The project was given, so it isn't listed.
  EXPECT_EQ(err(record_promotion_step(*db, {{"project", "p"}, {"epic", " "}})),
            "missing required field(s): epic, environment, product_mode, action_type");
  Json wrong = step;
  wrong["epic"] = "EPIC-9";
  EXPECT_EQ(err(record_promotion_step(*db, wrong)), "epic not found: EPIC-9 (project p)");

  auto grid = epic_promotion_status(*db, "p", "EPIC-1");
  ASSERT_TRUE(grid);
  Json order = Json::array();
  for (const auto& e : (*grid)["environments"]) order.push_back(e["environment"]["name"]);
  EXPECT_EQ(order, Json({"adhoc", "dev", "prod"}));  // unordered environments first on the card
  // Index 2 is prod. An action without a recorded step still gets an entry, "pending" with null
  // details, so readers need not handle a missing key.
  const Json steps = (*grid)["environments"][2]["product_modes"][0]["steps"];
  EXPECT_EQ(steps["deploy"], Json({{"status", "pending"}, {"detail", nullptr}, {"updated_at", nullptr}}));
  EXPECT_EQ(steps["test"]["status"], "passed");
  (void)dev;
}

TEST_F(Environments, DeletesTakeTheirChildrenAndKeepRecordedSteps) {
  epic("EPIC-1");
  const int64_t env = environment("prod"), m = mode("App");
  const int64_t platform = id_of(create_platform(*db, ANYONE, {{"name", "Linux"}}), "platform");
  const int64_t p = pairing(env, m, {{"platform_id", platform}});
  gate(p, "g");
  ASSERT_TRUE(create_env_action(*db, {{"environment_product_mode_id", p}, {"action_type", "deploy"}}));
  ASSERT_TRUE(record_promotion_step(*db, {{"project", "p"},
                                          {"epic", "EPIC-1"},
                                          {"environment", "prod"},
                                          {"product_mode", "App"},
                                          {"action_type", "deploy"}}));
  // Has to run while the pairing still exists: deleting a platform only clears the reference to
  // it, and the pairing stays.
  ASSERT_TRUE(delete_platform(*db, ANYONE, platform));
  EXPECT_TRUE(value("SELECT platform_id FROM environment_product_modes WHERE id = ?", {p}).is_null());
  ASSERT_TRUE(delete_environment(*db, env));
  for (const char* table : {"environment_product_modes", "environment_actions", "environment_promotion_gates"})
    EXPECT_EQ(value("SELECT COUNT(*) FROM " + std::string(table)), 0) << table;
  // The step outlives the environment and pairing it was recorded for, so the epic keeps its
  // record of what was done.
  EXPECT_EQ(value("SELECT COUNT(*) FROM epic_promotion_steps"), 1);
}

TEST_F(Environments, NamesAndPairingsStayConsistent) {
  const int64_t a = environment("a");
  environment("b");
  // The calls run in order while the array is being built, before the first comparison, so a row
  // sees what earlier rows did. As they are refusals, "a" and "b" keep their names throughout. The
  // mode made inside the fifth row is the first one in this test, hence the id 1 in its message.
  const struct {
    Result<Json> result;
    std::string error;
  } cases[] = {
      {create_environment(*db, "p", {{"name", " a "}}),
       "an environment with this name already exists for this project"},
      {update_environment(*db, a, {{"name", "b"}}), "an environment with this name already exists for this project"},
      {update_environment(*db, a, {{"name", ""}}), "name is required"},
      {update_environment(*db, a, {{"project_name", "q"}}),
       "no valid fields to update (allowed: active, description, name, promotion_order)"},
      {create_env_product_mode(*db, ANYONE, {{"environment_id", a}, {"product_mode_id", mode("Other", "q")}}),
       "product mode 1 belongs to another project than environment " + std::to_string(a)},
      {create_env_product_mode(*db, ANYONE, {{"environment_id", a}}),
       "environment_id and product_mode_id are required"},
      {create_env_gate(*db, {{"environment_product_mode_id", 99}, {"gate_name", "g"}}),
       "environment product mode not found: 99"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(c.result), c.error);
  // The same name in another project is fine.
  EXPECT_TRUE(create_environment(*db, "q", {{"name", "a"}}));
  const int64_t m = mode("App");
  // The first pairing succeeds; the same two ids a second time must be refused.
  pairing(a, m);
  EXPECT_EQ(err(create_env_product_mode(*db, ANYONE, {{"environment_id", a}, {"product_mode_id", m}})),
            "this product mode is already activated for this environment");
}

TEST_F(Environments, PlatformsByScope) {
  // Stands for a caller of tenant 4 without the admin role. A null tenant passes the first
  // predicate, so global platforms are stopped by the role and not by the tenant.
  const Access member_of_4{[](const Json& t) { return t.is_null() || json_int(t) == 4; },
                           [](const std::string&) { return true; },
                           [](std::string_view role) { return role == "member" || role == "viewer"; }};
  EXPECT_EQ(err(create_platform(*db, member_of_4, {{"name", "Global"}})),
            "Role 'admin' or higher required for global platforms");
  const int64_t own = id_of(create_platform(*db, member_of_4, {{"name", "Mine"}, {"tenant_id", 4}}), "platform");
  ASSERT_TRUE(create_platform(*db, ANYONE, {{"name", "Mine"}}));  // the global scope is another scope
  // The tenant as text "4" must land in the same scope as the number 4, or the duplicate would
  // slip through.
  EXPECT_EQ(err(create_platform(*db, member_of_4, {{"name", "Mine"}, {"tenant_id", "4"}})),
            "a platform with this name already exists in this scope");
  EXPECT_EQ(create_platform(*db, member_of_4, {{"name", "X"}, {"tenant_id", 5}}).error().body["error"],
            "tenant_mismatch");
  const int64_t theirs = id_of(create_platform(*db, ANYONE, {{"name", "Theirs"}, {"tenant_id", 5}}), "platform");
  // A platform of another tenant is reported as not found, with the same wording as a missing id,
  // so the answer doesn't reveal that it exists.
  EXPECT_EQ(err(get_platform(*db, member_of_4, theirs)), "platform not found: " + std::to_string(theirs));
  // Asking for tenant 4 gives one row even though a global platform of the same name exists too.
  EXPECT_EQ((*list_platforms(*db, member_of_4, "4", std::nullopt))["platforms"].size(), 1u);
  EXPECT_EQ((*list_platforms(*db, member_of_4, std::nullopt, std::nullopt))["platforms"][0]["name"], "Mine");
  // Changing a platform of one's own tenant works with the member role; admin is not needed.
  EXPECT_TRUE(update_platform(*db, member_of_4, own, {{"description", "d"}}));
}

}  // namespace
}  // namespace kav::planning
