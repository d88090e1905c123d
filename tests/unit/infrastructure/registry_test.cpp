// A project's services and dependency graph over a real infrastructure.db,
// and the clearing of references held by other services' databases.
#include <gtest/gtest.h>

#include "common/files.hpp"
#include "execution/db/execution_db.hpp"
#include "infrastructure/db/infrastructure_db.hpp"
#include "infrastructure/registry.hpp"
#include "storage/cross_db.hpp"
#include "planning/db/planning_db.hpp"
#include "support/support.hpp"

namespace kav::infrastructure {
namespace {

// Members are built in the order they are declared and destroyed in reverse, so tmp exists before
// the database is opened in it and db is released before tmp goes.
class Registry : public ::testing::Test {
 protected:
  test::TempDir tmp;
  DbPtr db = get_infrastructure_connection(tmp / "infrastructure.db");
  std::vector<std::pair<std::string, int64_t>> cleared;  // what the reference cleaner was asked
  // Stands in for the code that clears references in other databases. It notes its arguments and
  // returns nullopt, which delete_service takes as success, so a test can tell both whether and
  // for whom it was called.
  ReferenceCleaner cleaner = [this](const std::string& p, int64_t id) -> std::optional<Error> {
    cleared.emplace_back(p, id);
    return std::nullopt;
  };

  int64_t service(const std::string& project, const std::string& name) {
    auto r = create_service(*db, Json{{"project_name", project}, {"name", name}});
    // The message is built only when the check fails, so error() is not touched on a good result.
    // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
    // returns one.
    EXPECT_TRUE(r) << error_message(r.error());
    return (*r)["id"].get<int64_t>();
  }
  // Adds an edge by names alone. Neither end has to be a registered service, which lets the tests
  // use names such as deploy without creating them.
  int64_t edge(const std::string& project, const std::string& from, const std::string& to, const char* to_type = "service") {
    auto r = add_edge(*db, Json{{"project_name", project}, {"from_service", from}, {"to_service", to}, {"to_type", to_type}});
    EXPECT_TRUE(r) << error_message(r.error());
    return (*r)["id"].get<int64_t>();
  }
  // "from->to" of the edges a call lists.
  static std::vector<std::string> ends(const Result<Json>& r) {
    std::vector<std::string> out;
    // The listed order is kept, so comparisons against this vector check the order of the edges as
    // well.
    for (const auto& e : r->at("dependencies"))
      out.push_back(e["from_service"].get<std::string>() + "->" + e["to_service"].get<std::string>());
    return out;
  }
};

TEST_F(Registry, GraphOfServicesDatabasesAndSkills) {
  const int64_t api = service("shop", "api");
  const int64_t web = service("shop", "web");
  // The source is given by id, and its project and name are filled in from the service row. The
  // target is trimmed: " api " is stored as "api".
  auto under = add_service_edge(*db, web, Json{{"to_service", " api "}, {"protocol", "https"}});
  ASSERT_TRUE(under);
  EXPECT_EQ((*under)["project_name"], "shop");
  EXPECT_EQ((*under)["from_service"], "web");
  EXPECT_EQ((*under)["to_service"], "api");
  ASSERT_TRUE(add_service_edge(*db, api, Json{{"to_service", "orders"}, {"to_type", "db"}}));
  // No service called deploy exists, yet the edge is accepted and later counts among those that
  // lead to api.
  edge("shop", "deploy", "api");
  // A service and a database of one name are two nodes.
  edge("shop", "orders", "orders", "db");

  auto graph = list_edges(*db, "shop");
  ASSERT_TRUE(graph);
  ASSERT_EQ((*graph)["dependencies"].size(), 4u);
  const Json first = (*graph)["dependencies"][0];
  // The id and the time vary, so they are copied from the reply itself. Comparing the whole object
  // pins the set of fields: a new one would fail here, and an unset description must be null
  // rather than absent.
  EXPECT_EQ(first, Json({{"id", first["id"]},
                         {"from_service", "web"},
                         {"to_service", "api"},
                         {"from_type", "service"},
                         {"to_type", "service"},
                         {"protocol", "https"},
                         {"description", nullptr},
                         {"created_at", first["created_at"]}}));
  EXPECT_EQ(first["created_at"].get<std::string>().size(), 19u);  // YYYY-MM-DDTHH:MM:SS
  // EdgeEnd picks which end must be the given service: from gives what api depends on, to gives
  // what depends on api. The second also finds the edge from deploy, which was added by name.
  EXPECT_EQ(ends(service_edges(*db, api, EdgeEnd::from)), (std::vector<std::string>{"api->orders"}));
  EXPECT_EQ(ends(service_edges(*db, api, EdgeEnd::to)), (std::vector<std::string>{"web->api", "deploy->api"}));
  EXPECT_EQ(list_edges(*db, "").error().status, 400);
}

TEST_F(Registry, ServicesOfOneNameInTwoProjectsNeverShareEdges) {
  const int64_t shop_api = service("shop", "api");
  const int64_t blog_api = service("blog", "api");
  const int64_t shop_web = service("shop", "web");
  // This is the first edge in a new database, which is why the calls further down can name it by
  // id 1.
  ASSERT_TRUE(add_service_edge(*db, shop_web, Json{{"to_service", "api"}}));

  // The edge ends in "api", but in the shop project. Matching by name alone would hand it to the
  // blog service too.
  EXPECT_TRUE(ends(service_edges(*db, blog_api, EdgeEnd::to)).empty());
  // The edge is not this service's, so it neither blocks nor goes with it.
  auto deleted = delete_service(*db, blog_api, cleaner);
  ASSERT_TRUE(deleted) << error_message(deleted.error());
  // The cleaner is given the project along with the id, and is called once for the deletion.
  EXPECT_EQ(cleared, (std::vector<std::pair<std::string, int64_t>>{{"blog", blog_api}}));
  EXPECT_EQ(ends(list_edges(*db, "shop")), (std::vector<std::string>{"web->api"}));

  auto refused = delete_service(*db, shop_api, cleaner);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 409);
  EXPECT_EQ(error_message(refused.error()),
            "service " + std::to_string(shop_api) + " has active dependencies — delete them first");
  // Still one call: the refusal comes before the cleaner runs, so a service that stays keeps the
  // references to it.
  EXPECT_EQ(cleared.size(), 1u);
  // Deleting an edge under another service of the project is refused too.
  EXPECT_EQ(delete_service_edge(*db, shop_api, 1).error().status, 404);
  // An edge belongs to the service it starts from. The web service may delete it where api, its
  // target, got a 404, and with the edge gone api can be deleted as well.
  ASSERT_TRUE(delete_service_edge(*db, shop_web, 1));
  EXPECT_TRUE(delete_service(*db, shop_api, cleaner));
  // With nullopt the list spans all projects, and only the web service of shop is left.
  EXPECT_EQ(list_services(*db, std::nullopt)["services"].size(), 1u);
}

// Edges store the service's name, not its id, so a rename does not carry them along. Anyone who
// changes this must update the edges together with the service row.
TEST_F(Registry, RenameLeavesEdgesUnderTheOldName) {
  const int64_t api = service("shop", "api");
  ASSERT_TRUE(add_service_edge(*db, api, Json{{"to_service", "orders"}, {"to_type", "db"}}));
  // The new name is trimmed. The project_name in the body is ignored without an error because it
  // cannot be changed here; it is refused only when nothing else is given to change.
  auto renamed = update_service(*db, api, Json{{"name", " gateway "}, {"color", "#fff"}, {"project_name", "other"}});
  ASSERT_TRUE(renamed);
  EXPECT_EQ((*renamed)["name"], "gateway");
  EXPECT_EQ((*renamed)["project_name"], "shop");
  // The lookup goes by the present name, gateway, and finds nothing, while the project's list
  // below still shows the edge under api.
  EXPECT_TRUE(ends(service_edges(*db, api, EdgeEnd::from)).empty());
  EXPECT_EQ(ends(list_edges(*db, "shop")), (std::vector<std::string>{"api->orders"}));
}

TEST_F(Registry, AFailedReferenceClearKeepsTheService) {
  const int64_t api = service("shop", "api");
  // The cleaner may fail by throwing or by returning an error. A throw passes through
  // delete_service to the caller, and the service must still be there afterwards, so that the
  // deletion can be tried again.
  EXPECT_THROW(delete_service(*db, api, [](const std::string&, int64_t) -> std::optional<Error> {
    throw std::runtime_error("disk full");
  }), std::runtime_error);
  EXPECT_TRUE(get_service(*db, api));
  // A returned error comes back with its own status, and again the row stays.
  auto refused = delete_service(*db, api, [](const std::string&, int64_t) -> std::optional<Error> {
    return error_of(500, "clearing stopped at planning");
  });
  EXPECT_EQ(refused.error().status, 500);
  EXPECT_TRUE(get_service(*db, api));
  // Only one service was created, so the next id belongs to none.
  EXPECT_EQ(delete_service(*db, api + 1, cleaner).error().status, 404);
}

TEST_F(Registry, BadInputIsRefusedWithItsMessage) {
  const int64_t api = service("shop", "api");
  // Each case holds a function rather than a result, so the calls run one by one in the loop
  // below. The lambdas capture by reference, which is fine as they do not outlive the test.
  const struct {
    const char* what;
    std::function<Result<Json>()> call;
    int status;
    std::string message;
  } cases[] = {
      {"no project", [&] { return create_service(*db, Json{{"name", "x"}}); }, 400, "missing required field: project_name"},
      {"blank name", [&] { return create_service(*db, Json{{"project_name", "p"}, {"name", "  "}}); }, 400,
       "missing required field: name"},
      {"path up", [&] { return create_service(*db, Json{{"project_name", "p"}, {"name", "x"}, {"path", "svc/../../etc"}}); },
       400, "path must be relative to the project root and must not contain '..'"},
      {"absolute path", [&] { return create_service(*db, Json{{"project_name", "p"}, {"name", "x"}, {"path", "/etc"}}); },
       400, "path must be relative to the project root and must not contain '..'"},
      {"second api", [&] { return create_service(*db, Json{{"project_name", "shop"}, {"name", "api"}}); }, 409,
       "UNIQUE constraint failed: services.project_name, services.name"},
      {"nothing to change", [&] { return update_service(*db, api, Json{{"project_name", "x"}}); }, 400,
       "no mutable fields provided"},
      {"blank rename", [&] { return update_service(*db, api, Json{{"name", " "}}); }, 400, "name must not be empty"},
      {"path up on update", [&] { return update_service(*db, api, Json{{"path", "..\\x"}}); }, 400,
       "path must be relative to the project root and must not contain '..'"},
      {"missing service", [&] { return update_service(*db, 999, Json{{"color", "red"}}); }, 404, "service 999 not found"},
      {"edge without target", [&] { return add_service_edge(*db, api, Json{}); }, 400, "missing required field: to_service"},
      {"bad source kind", [&] { return add_service_edge(*db, api, Json{{"to_service", "x"}, {"from_type", "queue"}}); },
       400, "from_type must be one of: db, service, skill"},
      {"bad target kind", [&] { return add_service_edge(*db, api, Json{{"to_service", "x"}, {"to_type", nullptr}}); },
       400, "to_type must be one of: db, service, skill"},
      {"edge of no service", [&] { return add_service_edge(*db, 999, Json{{"to_service", "x"}}); }, 404,
       "service 999 not found"},
      {"flat edge, no project", [&] { return add_edge(*db, Json{{"from_service", "a"}, {"to_service", "b"}}); }, 400,
       "missing required field: project_name"},
      {"flat edge, one end", [&] { return add_edge(*db, Json{{"project_name", "p"}, {"from_service", "a"}}); }, 400,
       "from_service and to_service are required"},
      {"self edge", [&] { return add_edge(*db, Json{{"project_name", "p"}, {"from_service", "a"}, {"to_service", " a"}}); },
       400, "self-referential edges are not allowed"},
      {"bad kinds", [&] { return add_edge(*db, Json{{"project_name", "p"}, {"from_service", "a"}, {"to_service", "b"}, {"to_type", "x"}}); },
       400, "node types must be one of: db, service, skill"},
      {"missing edge", [&] { return delete_edge(*db, 77); }, 404, "dependency 77 not found"},
  };
  // Some cases are finer than they look. " a" is trimmed and so equals "a", a to_type of null is
  // refused instead of falling back to the default, and ..\x shows that a backslash separates path
  // parts too. The second api reaches the table, whose UNIQUE constraint text is passed on as the
  // message.
  for (const auto& c : cases) {
    auto r = c.call();
    // ASSERT leaves the test if a call succeeds, because error() below is meaningful only on a
    // failed result.
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().status, c.status) << c.what;
    EXPECT_EQ(error_message(r.error()), c.message) << c.what;
  }
  // No refused call may leave a trace: shop still has its one service, and that service's path is
  // still empty after the refused update.
  EXPECT_EQ(list_services(*db, "shop")["services"].size(), 1u);
  EXPECT_EQ((*get_service(*db, api))["path"], "");
}

TEST_F(Registry, FirstServiceStep) {
  // The step is worked out from the services table: pending while the project has no service,
  // complete as soon as it has one.
  EXPECT_EQ(first_service_created(*db, "shop")->at("status"), "pending");
  service("shop", "api");
  EXPECT_EQ(*first_service_created(*db, "shop"),
            Json({{"step_key", "first_service_created"}, {"status", "complete"}}));
  EXPECT_EQ(first_service_created(*db, "").error().status, 400);
}

TEST(ServiceReferences, ClearedInTheServicesProjectOnly) {
  test::TempDir tmp;
  // The environment has to be set before the first default_db_path call, since it puts the
  // databases of this test in the temporary folder instead of the usual place. The guard must live
  // until the end, as paths are looked up again after the clearing.
  test::EnvGuard env({{"KAV_DB_DIR", (tmp / "db").string()}, {"PLANNING_DB", std::nullopt}});
  {
    // The block limits how long the two setup connections live. Both are closed before
    // clear_service_references opens the same files.
    auto planning = planning::init_planning_db(default_db_path("planning"));
    // Both projects get a story with the same epic, story and service ids, so only the project
    // name can tell the row to clear from the one to keep.
    for (const char* project : {"shop", "blog"})
      exec_sql(*planning,
               "INSERT INTO stories (project_name, epic_id, story_id, title, service_id) VALUES (?, 'EPIC-1', "
               "'EPIC-1-S01', 't', ?)",
               {project, "7"});
    // This is the right project but another service. The epic must keep its 8, and so epics is
    // absent from the counted rows below.
    exec_sql(*planning, "INSERT INTO epics (project_name, epic_id, name, service_id) VALUES ('shop', 'EPIC-1', 'e', 8)");
    auto execution = execution::init_execution_db(default_db_path("execution"));
    exec_sql(*execution,
             "INSERT INTO code_review_bugs (project_name, title, created_at, updated_at, service_id) VALUES ('shop', "
             "'b', 't', 't', 7)");
  }
  const auto report = storage::clear_service_references("shop", 7);
  ASSERT_TRUE(report.ok()) << dump_compact(report.to_json());
  const Json dbs = report.to_json()["databases"];
  // Only tables in which a row changed are named, with the number of rows. One story, not two,
  // shows that blog was left alone.
  EXPECT_EQ(dbs["planning"]["rows"], Json({{"stories", 1}}));
  EXPECT_EQ(dbs["execution"]["rows"], Json({{"code_review_bugs", 1}}));
  // This test made no security database. It is reported as skipped, which still leaves the report
  // ok, and the clearing must not create the file.
  EXPECT_EQ(dbs["security"]["status"], "skipped");
  EXPECT_FALSE(fs::exists(default_db_path("security", false)));  // nothing holds a reference there

  auto planning = open_existing_db(default_db_path("planning"), 1000);
  // The stored rows are read back through a new connection instead of trusting the report: the
  // shop story has lost its reference, the blog story has kept it.
  EXPECT_EQ(query_rows(*planning, "SELECT project_name, service_id FROM stories ORDER BY project_name"),
            Json::parse(R"([{"project_name": "blog", "service_id": "7"}, {"project_name": "shop", "service_id": null}])"));
  EXPECT_EQ(query_value(*planning, "SELECT service_id FROM epics"), "8");
}

TEST(ServicePaths, StayInsideTheProject) {
  // Two dots count only as a whole path part, so a..b/c is an ordinary name. An empty path is
  // allowed too; it is what a service has when none was given.
  for (const char* ok : {"", "svc/api", "./svc", "a..b/c", "svc/api/"}) EXPECT_TRUE(is_relative_inside(ok)) << ok;
  // Any .. part is refused, even in a\..\b, which would end up inside again. Backslashes and drive
  // letters are treated as path syntax on every platform, so a path stored on one system cannot
  // change its meaning on another.
  for (const char* bad : {"..", "../x", "svc/../../x", "/etc", "\\x", "C:\\x", "a\\..\\b"})
    EXPECT_FALSE(is_relative_inside(bad)) << bad;
}

}  // namespace
}  // namespace kav::infrastructure
