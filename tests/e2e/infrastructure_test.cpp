// kav-infrastructure with a real kav-core, and the infrastructure, template
// and registered-database commands of kav, end to end.
#include <gtest/gtest.h>

#include "common/url.hpp"
#include "e2e/harness.hpp"
#include "fakes/recording_server.hpp"
#include "planning/db/planning_db.hpp"
#include "support/platform_fixture.hpp"

namespace kav::test {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;

// Runs one kav-core and one kav-infrastructure for the whole suite, both on Core's database
// folder, with a recording server in the place of the platform service. Tests reach them through
// the kav binary, with the service key, or with a user's token. Nothing is reset between tests, so
// each one registers projects under names of its own; a name used twice would get 409 instead of
// 201.
class Infrastructure : public ::testing::Test {
 protected:
  static inline std::unique_ptr<ServiceProcess> core, infra;
  static inline std::unique_ptr<RecordingServer> platform;
  static inline std::unique_ptr<TempDir> work;
  static inline std::unique_ptr<PlatformFixture> accounts;
  static inline std::map<std::string, std::string> bearer;  // caller -> Authorization value
  static inline int64_t tenant_a = 0, tenant_b = 0;

  static void SetUpTestSuite() {
    core = std::make_unique<ServiceProcess>("kav-core");
    // Core must be running first, since its folder and its URL with the chosen port go into this
    // environment. Only KAV_DB_DIR is shared: the install root and HOME stay in the service's own
    // data folder.
    infra = std::make_unique<ServiceProcess>(
        "kav-infrastructure", std::vector<std::string>{},
        Env{{"KAV_DB_DIR", core->db_dir().string()}, {"CORE_SERVICE_URL", core->base_url()}});
    platform = std::make_unique<RecordingServer>();
    work = std::make_unique<TempDir>();
    accounts = std::make_unique<PlatformFixture>(core->db_dir() / "platform/platform.db");
    tenant_a = accounts->add_tenant("tenant-a");
    tenant_b = accounts->add_tenant("tenant-b");
    for (const char* role : {"viewer", "member", "admin"}) {
      const int64_t user = accounts->add_user(std::string(role) + "@a", role);
      accounts->add_membership(user, tenant_a, role, "2026-01-01T00:00:00Z");
      bearer[std::string(role) + "_a"] = "Bearer " + accounts->add_token(user);
    }
    const int64_t other = accounts->add_user("member@b", "member");
    accounts->add_membership(other, tenant_b, "member", "2026-01-01T00:00:00Z");
    bearer["member_b"] = "Bearer " + accounts->add_token(other);
  }
  static void TearDownTestSuite() {
    infra.reset();
    core.reset();
    platform.reset();
    work.reset();
    accounts.reset();
  }

  static CmdResult kav(const std::vector<std::string>& args) {
    // A copy of infra's environment, so the command gets the same database folder, HOME and
    // service key before the service URLs are added.
    auto env = infra->env();
    env["CORE_SERVICE_URL"] = core->base_url();
    env["INFRA_SERVICE_URL"] = infra->base_url();
    env["PLATFORM_SERVICE_URL"] = platform->url();
    return run_bin("kav", args, env, work->path().string());
  }
  // A failed command only marks the test as failed, and its output is still parsed. Text that is
  // not JSON becomes null, so a later get() of a number from it throws.
  static Json kav_json(const std::vector<std::string>& args) {
    auto r = kav(args);
    EXPECT_EQ(r.code, 0) << r.err;
    return parse_json(r.out).value_or(Json());
  }
  static void expect_error(const std::vector<std::string>& args, const std::string& message) {
    auto r = kav(args);
    EXPECT_EQ(r.code, 1) << args[0] << ": " << r.out;
    EXPECT_EQ(r.err, dump_line(Json{{"error", message}}) + "\n") << args[0];
  }
  static HttpCall as(const std::string& who, const std::string& method, const std::string& target,
                     const std::optional<Json>& body = std::nullopt) {
    // The false keeps call() from adding the service key, so the bearer token alone decides what
    // the caller may do.
    return infra->call(method, target, body, {{"Authorization", bearer.at(who)}}, false);
  }
  static void project(const std::string& name, const std::string& path, std::optional<int64_t> tenant = std::nullopt) {
    Json body{{"name", name}, {"path", path}};
    if (tenant) body["tenant_id"] = *tenant;
    ASSERT_EQ(core->call("POST", "/projects", body).status, 201) << name;
  }
  static int64_t service(const std::string& project, const std::string& name) {
    return kav_json({"create-service", "--project=" + project, "--name=" + name})["id"].get<int64_t>();
  }
  static std::string id_text(int64_t id) { return std::to_string(id); }
};

// Follows one service from its first edges to its deletion. Both projects have a service called
// api and one called web, so a deletion that matched names instead of ids would also touch blog,
// which the last checks would show.
TEST_F(Infrastructure, DependencyGraphAndServiceDeletionThroughKav) {
  project("shop", (work->path() / "shop").string());
  project("blog", (work->path() / "blog").string());
  const int64_t api = service("shop", "api");
  const int64_t web = kav_json({"create-service", "--project=shop", "--name=web", "--description=", "--path=apps/web"})
                          ["id"].get<int64_t>();
  const int64_t blog_api = service("blog", "api");
  const int64_t blog_web = service("blog", "web");
  EXPECT_EQ(kav_json({"get-service", "--id", id_text(web)})["description"], nullptr);

  kav_json({"add-dependency", "--project=shop", "--from-id=" + id_text(web), "--to-id=" + id_text(api), "--label=REST"});
  // The graph is fed in three ways: ids through kav, a service's own path, and names in the body.
  // Here the from side comes from the id in the path, and the other end is a db that was never
  // created as a service.
  ASSERT_EQ(infra->call("POST", "/services/" + id_text(api) + "/dependencies",
                        Json{{"to_service", "orders"}, {"to_type", "db"}, {"protocol", "sql"}})
                .status,
            201);
  // With no to_type the target counts as a service, as the third edge below shows; from_type lets
  // a skill be the source.
  ASSERT_EQ(infra->call("POST", "/dependencies",
                        Json{{"project_name", "shop"}, {"from_service", "deploy"}, {"from_type", "skill"},
                             {"to_service", "web"}})
                .status,
            201);
  kav_json({"add-dependency", "--project=blog", "--from-id=" + id_text(blog_web), "--to-id=" + id_text(blog_api)});

  const Json graph = kav_json({"list-dependencies", "--project=shop"});
  ASSERT_EQ(graph.size(), 3u);
  auto edge = [](const Json& e) {
    return e["from_type"].get<std::string>() + ":" + e["from_service"].get<std::string>() + "->" +
           e["to_type"].get<std::string>() + ":" + e["to_service"].get<std::string>();
  };
  EXPECT_EQ(edge(graph[0]), "service:web->service:api");
  EXPECT_EQ(graph[0]["description"], "REST");
  EXPECT_EQ(edge(graph[1]), "service:api->db:orders");
  EXPECT_EQ(edge(graph[2]), "skill:deploy->service:web");
  for (const auto& e : graph) EXPECT_FALSE(e.contains("project_name"));
  // Dependents are incoming edges only: web->api counts, api->orders does not.
  EXPECT_EQ(infra->call("GET", "/services/" + id_text(api) + "/dependents").json["dependencies"].size(), 1u);

  // Stories of both projects point at "their" service ids.
  {
    // The block ends this handle's life before kav runs again. Both stories have the same story_id
    // in different projects, and each holds its service's id as text.
    auto planning = planning::init_planning_db(core->db_dir() / "planning/planning.db");
    exec_sql(*planning,
             "INSERT INTO stories (project_name, epic_id, story_id, title, service_id) VALUES ('shop', 'EPIC-1', "
             "'EPIC-1-S01', 'a', ?), ('blog', 'EPIC-1', 'EPIC-1-S01', 'b', ?)",
             {id_text(api), id_text(blog_api)});
  }
  // Two edges touch api at this point, web->api and api->orders, so the deletion is refused and
  // has to be repeated after the loop below removes them. The third edge, deploy->web, stays.
  expect_error({"delete-service", "--id=" + id_text(api)},
               "HTTP 409: service " + id_text(api) + " has active dependencies — delete them first");
  for (const auto& e : kav_json({"list-dependencies", "--project=shop"}))
    if (e["to_service"] == "api" || e["from_service"] == "api")
      kav_json({"delete-dependency", "--id", id_text(e["id"].get<int64_t>())});
  EXPECT_EQ(kav_json({"delete-service", "--id=" + id_text(api)}), Json({{"deleted", api}}));

  auto planning = open_existing_db(core->db_dir() / "planning/planning.db", 1000);
  // Deleting api clears service_id in the shop story but keeps the story, and the blog story still
  // points to its own api. ORDER BY puts blog first, so the expected rows have a fixed order.
  EXPECT_EQ(query_rows(*planning, "SELECT project_name, service_id FROM stories ORDER BY project_name"),
            Json::array({Json{{"project_name", "blog"}, {"service_id", id_text(blog_api)}},
                         Json{{"project_name", "shop"}, {"service_id", nullptr}}}));
  // The other project's service of the same name keeps its edges.
  EXPECT_EQ(kav_json({"list-dependencies", "--project=blog"}).size(), 1u);
  EXPECT_EQ(kav_json({"list-services", "--project=shop"}).size(), 1u);
  EXPECT_EQ(kav_json({"update-service", "--id=" + id_text(web), "--name=site", "--path=apps/site"})["path"], "apps/site");
  expect_error({"update-service", "--id=" + id_text(web), "--path=../elsewhere"},
               "HTTP 400: path must be relative to the project root and must not contain '..'");
}

// Each command must fail with its exact message and leave no edge. The two add-dependency cases
// with both ids depend on a lookup of the target service, so there the refusal comes before the
// edge is posted, not before any request at all.
TEST_F(Infrastructure, CommandsRefuseBeforeSendingAnything) {
  project("edges", (work->path() / "edges").string());
  project("other", (work->path() / "other").string());
  const int64_t a = service("edges", "a");
  const int64_t foreign = service("other", "x");
  // An empty --name= counts as not given, so update-service finds nothing to change. The service x
  // does exist, but in the other project, so an id that can be found is not enough.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"list-services"}, "--project is required"},
      {{"create-service", "--project=edges"}, "--name is required"},
      {{"get-service"}, "--id is required"},
      {{"update-service", "--id=1", "--name="}, "at least one of --name, --description, --path is required"},
      {{"add-dependency", "--project=edges", "--from-id=1"}, "--to-id is required"},
      {{"add-dependency", "--project=edges", "--from-id=" + id_text(a), "--to-id=99999"},
       "--to-id lookup failed: HTTP 404: service 99999 not found"},
      {{"add-dependency", "--project=edges", "--from-id=" + id_text(a), "--to-id=" + id_text(foreign)},
       "service " + id_text(foreign) + " belongs to project 'other', not 'edges'"},
      {{"register-db", "--project=edges"}, "--name is required"},
      {{"update-registered-db", "--project=edges"}, "--path or --name is required to identify the database"},
  };
  for (const auto& [args, message] : cases) expect_error(args, message);
  EXPECT_EQ(kav_json({"list-dependencies", "--project=edges"}), Json::array());
}

// Puts one service in a project of each tenant and calls the first as users of both. Inside a
// tenant the role sets what is allowed: here a viewer reads, a member also edits, and creating
// takes an admin.
TEST_F(Infrastructure, RolesAndTenants) {
  project("alpha", (work->path() / "alpha").string(), tenant_a);
  project("beta", (work->path() / "beta").string(), tenant_b);
  const auto created = as("admin_a", "POST", "/services", Json{{"project_name", "alpha"}, {"name", "api"}});
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string one = "/services/" + id_text(created.json["id"].get<int64_t>());
  ASSERT_EQ(infra->call("POST", "/services", Json{{"project_name", "beta"}, {"name", "api"}}).status, 201);

  // The order matters, since the cases share one service: the member's PUT sets blue, and the
  // later refused PATCH must not replace it. A service id of another tenant answers 404, as if it
  // did not exist, while naming another tenant's project answers 403. The reply stays null in
  // these rows, so only the status is compared.
  const RouteCase cases[] = {
      {"viewer_a", "GET", one, std::nullopt, 200},
      {"viewer_a", "PATCH", one, Json{{"color", "red"}}, 403},
      {"member_a", "PUT", one, Json{{"color", "blue"}}, 200},
      {"member_a", "POST", "/services", Json{{"project_name", "alpha"}, {"name", "web"}}, 403},
      {"member_a", "DELETE", one, std::nullopt, 403},
      {"member_b", "GET", one, std::nullopt, 404},
      {"member_b", "PATCH", one, Json{{"color", "stolen"}}, 404},
      {"member_b", "GET", one + "/exists", std::nullopt, 404},
      {"member_b", "GET", "/dependencies?project_name=alpha", std::nullopt, 403},
      {"member_a", "GET", one + "/exists", std::nullopt, 200},
  };
  expect_route_cases(cases, [](const RouteCase& c) { return as(c.who, c.method, c.target, c.body); });
  // Changing only the name returns the stored color, so blue shows that the PUT was kept and that
  // member_b's value was not stored.
  EXPECT_EQ(as("member_a", "PATCH", one, Json{{"name", "gateway"}}).json["color"], "blue");
  EXPECT_EQ(as("member_b", "GET", one + "/exists").json, Json({{"valid", false}, {"id", created.json["id"]}}));
  EXPECT_EQ(as("viewer_a", "POST", "/services", Json{{"project_name", "alpha"}, {"name", "x"}}).json,
            Json({{"error", "Role 'admin' or higher required"}}));
  std::set<std::string> seen;
  const auto listed = as("member_b", "GET", "/services");
  ASSERT_EQ(listed.status, 200) << listed.body;
  for (const auto& s : listed.json["services"]) seen.insert(json_str(s, "project_name"));
  EXPECT_FALSE(seen.contains("alpha"));
  EXPECT_TRUE(seen.contains("beta"));
}

// Builds a small repository with Terraform, Docker and workflow files, then reads it through the
// /platform routes. It checks what is extracted, that secrets stay out, and which values of
// project_root are accepted.
TEST_F(Infrastructure, ReadersReadOnlyRegisteredFolders) {
  const fs::path repo = work->path() / "platform-repo";
  write_text(repo / "infrastructure/terraform/network/main.tf", "module \"vpc\" {\n  source = \"./vpc\"\n}\n");
  write_text(repo / "infrastructure/terraform/network/variables.tf",
             "variable \"environment\" {\n  validation {\n    condition = contains([\"Staging\", \"Production\"], "
             "var.environment)\n  }\n}\n");
  // This file and the state file below lie next to main.tf and hold the word secret, which the
  // stack reply must not contain.
  write_text(repo / "infrastructure/terraform/network/secrets.auto.tfvars", "db_password = \"tfvars-secret\"\n");
  write_text(repo / "infrastructure/terraform/network/terraform.tfstate", "{\"password\": \"state-secret\"}");
  write_text(repo / "services/api/infrastructure/docker/Dockerfile", "FROM alpine:3\nEXPOSE 8080\n");
  write_text(repo / ".github/workflows/ci.yml", "on: push\njobs:\n  build:\n    runs-on: ubuntu-latest\n");
  project("platform-repo", repo.string(), tenant_a);
  // Registered, yet the folder is not on disk: this gets 400, whereas the existing but
  // unregistered folder made below gets 403.
  project("gone", "/nonexistent/kav-project");
  fs::create_directories(work->path() / "unregistered");
  auto root = [](const fs::path& p) { return "project_root=" + encode_query_value(p.string()); };

  const auto stack = infra->call("GET", "/platform/stack?" + root(repo));
  ASSERT_EQ(stack.status, 200) << stack.body;
  EXPECT_EQ(stack.json, Json::parse(R"({"stacks": [{"name": "network", "path": "infrastructure/terraform/network",
      "description": null, "modules": [{"name": "vpc", "source": "./vpc", "condition": null}],
      "variables": [{"name": "environment", "type": null, "description": null, "sensitive": false,
                     "allowed_values": ["Staging", "Production"]}],
      "environment_aware": true, "environments": ["Staging", "Production"], "applies_to_services": []}],
      "source": "static-config"})"));
  EXPECT_EQ(stack.body.find("secret"), std::string::npos);
  // The path services/.. leads back to the repository root, so it is accepted like the root
  // itself. Index 1 is Production, the second value in the contains() list.
  EXPECT_EQ(infra->call("GET", "/platform/environments?" + root(repo / "services/..")).json["environments"][1],
            Json({{"name", "Production"}, {"stacks", {"network"}}}));
  EXPECT_EQ(infra->call("GET", "/platform/containerization?" + root(repo)).json["services"][0]["docker"],
            Json({{"present", true}, {"base_image", "alpine:3"}, {"exposed_ports", {8080}}}));
  EXPECT_EQ(infra->call("GET", "/platform/cicd?" + root(repo)).json["workflows"][0]["triggers"], Json({"push"}));

  // Each message repeats the path as the caller wrote it, so the second row still shows its '..'.
  // That path starts inside a registered folder but leads to the same unregistered one as the
  // first row, and gets the same 403.
  const struct {
    std::string query;
    int status;
    std::string error;
  } refusals[] = {
      {root(work->path() / "unregistered"), 403,
       "project_root is not a registered project folder: '" + (work->path() / "unregistered").string() + "'"},
      {root(repo / ".." / "unregistered"), 403,
       "project_root is not a registered project folder: '" + (repo / ".." / "unregistered").string() + "'"},
      {root("/etc"), 403, "project_root is not a registered project folder: '/etc'"},
      {root("/nonexistent/kav-project"), 400,
       "project_root does not exist or is not a directory: '/nonexistent/kav-project'"},
      {"project_root=relative/path", 400, "project_root must be an absolute path: 'relative/path'"},
  };
  for (const auto& r : refusals) {
    auto reply = infra->call("GET", "/platform/stack?" + r.query);
    EXPECT_EQ(reply.status, r.status) << r.query;
    EXPECT_EQ(reply.json, Json({{"error", r.error}})) << r.query;
  }
  // A registered folder of another tenant is no folder of this caller's.
  EXPECT_EQ(as("member_b", "GET", "/platform/stack?" + root(repo)).status, 403);
  EXPECT_EQ(as("member_a", "GET", "/platform/stack?" + root(repo)).status, 200);
  // Without project_root the readers describe the installation itself.
  EXPECT_EQ(kav_json({"get-platform-stack"}), Json({{"stacks", Json::array()}, {"source", "static-config"}}));
  // Both lists are empty because no test puts Terraform or workflow files into infra's data
  // folder, which is its install root.
  EXPECT_EQ(kav_json({"get-platform-cicd"}), Json({{"workflows", Json::array()}, {"source", "static-config"}}));
}

// Makes a custom template, then lays out a project from it. Later steps rely on earlier ones:
// create-project needs the new template, and the refused second project needs fresh to exist.
TEST_F(Infrastructure, TemplatesAndANewProjectMadeFromOne) {
  // Puts both skills that the template names under the install root before the template is posted;
  // the validation report must then be empty.
  for (const char* skill : {"planning/plan-epics", "review/review-code"})
    write_text(infra->data_dir() / "skills" / skill / "SKILL.md", "---\nname: x\n---\n");
  // Three document types and two skills are listed but one of each is preselected, and only those
  // reach the project made below. In the tree, parentId s places billing.md in the Docs folder.
  auto made = infra->call("POST", "/templates",
                          Json{{"name", "Billing Service"},
                               {"document_types", {"api-design", "runbook", "security"}},
                               {"skills", {"plan-epics", "review-code"}},
                               {"preselected_document_ids", {"api-design"}},
                               {"preselected_skill_ids", {"review-code"}},
                               {"file_tree", {Json{{"id", "s"}, {"name", "Docs"}, {"type", "folder"}, {"parentId", nullptr}},
                                              Json{{"id", "f"}, {"name", "billing.md"}, {"type", "file"}, {"parentId", "s"}}}}});
  ASSERT_EQ(made.status, 200) << made.body;
  // The id comes from the name, in lower case with a hyphen for the space: Billing Service becomes
  // billing-service.
  EXPECT_EQ(made.json, Json({{"ok", true}, {"id", "billing-service"}}));
  EXPECT_EQ(infra->call("GET", "/templates/validation-report").json, Json::array());
  const Json all = infra->call("GET", "/templates").json;
  EXPECT_GE(all.size(), 4u);  // the shipped ones too, loaded at start
  EXPECT_EQ(infra->call("PATCH", "/templates/api-backend", Json{{"name", "Mine"}}).json,
            Json({{"error", "only custom templates can be edited"}}));
  EXPECT_EQ(infra->call("GET", "/file-tree/merged").json, Json({{"error", "template_id query parameter is required"}}));
  // Here %7B%7D decodes to {}, which is valid JSON of the wrong kind and is refused. Text that
  // does not parse at all still gets a merge, with just the template's own two nodes, Docs and
  // billing.md.
  EXPECT_EQ(infra->call("GET", "/file-tree/merged?template_id=billing-service&global_nodes=%7B%7D").status, 400);
  EXPECT_EQ(infra->call("GET", "/file-tree/merged?template_id=billing-service&global_nodes=not-json").json["nodes"].size(),
            2u);
  EXPECT_EQ(infra->call("POST", "/file-tree/merge", Json{{"base", Json::array()}}).json,
            Json({{"error", "missing or invalid field: overlay (must be an array)"}}));

  const fs::path fresh = work->path() / "fresh";
  write_text(fresh / "README.md", "my own readme");
  const Json created = kav_json({"create-project", "--project=fresh", "--path=" + fresh.string(),
                                 "--template=billing-service"});
  EXPECT_EQ(created["name"], "fresh");
  EXPECT_EQ(created["applied_template_id"], "billing-service");
  EXPECT_EQ(created["applied_template_version"], "1");
  // The snapshot is JSON stored as a string, so it needs a second parse. It records the
  // preselected entries only: api-design without runbook and security.
  const Json snapshot = Json::parse(created["applied_template_snapshot"].get<std::string>());
  EXPECT_EQ(snapshot["document_types"], Json({"api-design"}));
  EXPECT_EQ(snapshot["skills"], Json({"review-code"}));
  EXPECT_EQ(created["template"]["document_types"], Json({"api-design"}));
  EXPECT_EQ(created["template"]["skills"], Json({"review-code"}));
  // The template's tree and the global one, side by side; nothing overwritten.
  for (const char* rel : {"Docs/billing.md", "Docs/adr", "CONTRIBUTING.md", ".github/workflows"})
    EXPECT_TRUE(fs::exists(fresh / rel)) << rel;
  EXPECT_EQ(read_text(fresh / "README.md"), "my own readme");
  EXPECT_EQ(created["template"]["existing"], Json({"README.md"}));

  // A project Core refuses leaves nothing laid out behind.
  const fs::path again = work->path() / "again";
  // The name fresh is taken, so Core answers 409; the missing folder afterwards shows that no
  // files were written for the refused project.
  auto refused = kav({"create-project", "--project=fresh", "--path=" + again.string(), "--template=billing-service"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, dump_line(Json{{"error", "HTTP 409: project already exists: fresh"}}) + "\n");
  EXPECT_FALSE(fs::exists(again));
  expect_error({"create-project", "--project=x", "--github-url=https://example.com/x", "--template=billing-service"},
               "--path is required with --template: the template's files are laid out there");
  expect_error({"create-project", "--project=x", "--path=" + (work->path() / "x").string(), "--template=ghost"},
               "HTTP 404: template not found: ghost");
  EXPECT_EQ(core->call("GET", "/projects/x").status, 404);
}

// Here kav creates the database file in the project folder and registers it with the platform
// service, whose place the recording server takes. The test sets the server's answers and then
// compares what kav sent.
TEST_F(Infrastructure, RegisteredDatabasesThroughKav) {
  const fs::path app_root = work->path() / "dbs";
  project("dbs", app_root.string());
  ASSERT_EQ(core->call("POST", "/projects", Json{{"name", "remote"}, {"github_url", "https://example.com/r"}}).status, 201);
  platform->clear();
  platform->set_default({201, R"({"id": 1, "name": "app"})"});

  EXPECT_EQ(kav_json({"register-db", "--project=dbs", "--name=app"}), Json({{"id", 1}, {"name", "app"}}));
  // The name app becomes db/app/app.db on disk, while the request below carries app/app.db,
  // relative to the db folder.
  EXPECT_TRUE(fs::is_regular_file(app_root / "db/app/app.db"));
  auto sent = platform->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/projects/dbs/databases");
  EXPECT_EQ(Json::parse(sent[0].body), Json::parse(R"({"name": "app", "db_type": "local_git", "origin": "local",
      "path": "app/app.db", "host": null, "port": null, "db_schema": null})"));

  expect_error({"register-db", "--project=dbs", "--name=my db"},
               "database name must contain only letters, numbers, hyphens, and underscores (no spaces, slashes, or "
               "\"..\")");
  fs::create_directories(app_root / "db/legacy");
  expect_error({"register-db", "--project=dbs", "--name=legacy"}, "a db/ folder named 'legacy' already exists");
  expect_error({"register-db", "--project=remote", "--name=r"},
               "project has no local path; pass --file-path for the db/-relative path");
  // Still the one request from the first registration, so the three refusals above were decided
  // without the platform.
  EXPECT_EQ(platform->requests().size(), 1u);

  // A refused registration leaves no folder behind.
  platform->push({409, R"({"detail": "database 'cache' is already registered for project 'dbs'"})"});
  // The platform's detail text becomes the error as it stands, with no HTTP status in front as in
  // the Core and infrastructure errors.
  expect_error({"register-db", "--project=dbs", "--name=cache"}, "database 'cache' is already registered for project 'dbs'");
  EXPECT_FALSE(fs::exists(app_root / "db/cache"));

  platform->clear();
  kav_json({"register-db", "--project=remote", "--name=r", "--file-path=r/r.db", "--type=sqlite"});
  EXPECT_EQ(Json::parse(platform->requests()[0].body)["db_type"], "sqlite");
  // With no local path the origin is git, where the dbs project got local.
  EXPECT_EQ(Json::parse(platform->requests()[0].body)["origin"], "git");

  platform->clear();
  // The command names a path but the PATCH addresses the database by name, so kav first fetches
  // this list and finds app there. The PATCH then gets the default answer.
  platform->answer("GET", "/projects/dbs/databases", {200, R"([{"name": "app", "path": "app/app.db"}])"});
  platform->set_default({200, R"({"name": "main"})"});
  EXPECT_EQ(kav_json({"update-registered-db", "--project=dbs", "--path=app/app.db", "--new-name=main", "--port=5"}),
            Json({{"name", "main"}}));
  sent = platform->requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].method, "PATCH");
  EXPECT_EQ(sent[1].target, "/projects/dbs/databases/app");
  // Only the options that were passed are sent: --new-name as name, and the port as a number, not
  // as text.
  EXPECT_EQ(Json::parse(sent[1].body), Json({{"name", "main"}, {"port", 5}}));
  expect_error({"update-registered-db", "--project=dbs", "--path=nope.db"},
               "no registered database with path 'nope.db' for 'dbs'");
}

TEST_F(Infrastructure, ServiceConventions) {
  // Sent without a key: /health must answer anyone, and start() polls it the same way.
  const auto health = infra->call("GET", "/health", std::nullopt, {}, false);
  EXPECT_EQ(health.json["status"], "ok");
  EXPECT_EQ(health.json["tables"], Json({"service_dependencies", "services", "templates"}));
  const std::string out = infra->output();
  EXPECT_NE(out.find("Infrastructure service listening on 127.0.0.1:" + std::to_string(infra->port()) + ", db="),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("template(s) into the DB from "), std::string::npos) << out;

  // The body is text, not Json, so that a broken document can be sent. An unknown project gives an
  // empty list with 200, an id that is no number gives 400, and a well-formed id without a service
  // gives 404.
  const struct {
    const char* method;
    const char* target;
    std::optional<std::string> body;
    int status;
    Json reply;
  } cases[] = {
      {"GET", "/services?project_name=unknown", std::nullopt, 200, Json{{"services", Json::array()}}},
      {"POST", "/services", "{not json", 400, Json{{"error", "invalid JSON"}}},
      {"GET", "/services/abc", std::nullopt, 400, Json{{"error", "invalid id"}}},
      {"GET", "/nowhere", std::nullopt, 404, Json{{"error", "not found"}}},
      {"GET", "/services/424242", std::nullopt, 404, Json{{"error", "service 424242 not found"}}},
      {"GET", "/dependencies", std::nullopt, 400, Json{{"error", "project_name query parameter is required"}}},
  };
  for (const auto& c : cases) {
    // Unlike call(), raw() adds no key, so the header is set here.
    auto r = infra->raw(c.method, c.target, c.body, {{"X-Internal-Key", TEST_SERVICE_KEY}});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
    EXPECT_EQ(r.json, c.reply) << c.target;
  }
  EXPECT_EQ(infra->call("GET", "/services", std::nullopt, {}, false).status, 401);
  // A 204 is the usual reply to a browser's preflight request; the service must not give it here.
  EXPECT_NE(infra->raw("OPTIONS", "/services", std::nullopt, {}).status, 204);
}

}  // namespace
}  // namespace kav::test
