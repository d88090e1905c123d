// kav-core and the Core commands of kav, end to end.
#include <gtest/gtest.h>

#include "core/client/core_client.hpp"
#include "e2e/harness.hpp"
#include "planning/db/planning_db.hpp"

namespace kav::test {
namespace {

// One kav-core process and one work directory serve the whole suite, so rows written by one test
// are seen by the next. Tests that compare the full project list rely on the others deleting what
// they create.
class Core : public ::testing::Test {
 protected:
  static inline std::unique_ptr<ServiceProcess> svc;
  static inline std::unique_ptr<TempDir> work;
  static void SetUpTestSuite() {
    svc = std::make_unique<ServiceProcess>("kav-core");
    work = std::make_unique<TempDir>();
  }
  static void TearDownTestSuite() {
    svc.reset();
    work.reset();
  }
  // Runs the real kav binary against this suite's service: CORE_SERVICE_URL is the one setting
  // added to the service's own environment.
  static CmdResult kav(const std::vector<std::string>& args) {
    auto env = svc->env();
    env["CORE_SERVICE_URL"] = svc->base_url();
    return run_bin("kav", args, env, work->path().string());
  }
  // The exit code check is not fatal, and output that is not JSON becomes a null Json, so the
  // caller's own comparisons go on and report the mismatch.
  static Json kav_json(const std::vector<std::string>& args) {
    auto r = kav(args);
    EXPECT_EQ(r.code, 0) << r.err;
    return parse_json(r.out).value_or(Json());
  }
};

TEST_F(Core, ProjectsAndPhasesThroughKav) {
  const std::string name = "my app/v2";  // a space and a slash survive the round trip
  auto created = kav_json({"create-project", "--project=" + name, "--path=" + work->path().string()});
  EXPECT_EQ(created["name"], name);
  // The option is given as two arguments here and as --project=name elsewhere, so both spellings
  // are covered.
  EXPECT_EQ(kav_json({"get-project", "--project", name})["path"], work->path().string());
  auto alpha = kav_json({"create-phase", "--project=" + name, "--name=Alpha", "--goal=ship"});
  kav_json({"create-phase", "--project=" + name, "--name=Beta"});
  auto phases = kav_json({"list-phases", "--project=" + name});
  ASSERT_EQ(phases.size(), 2u);
  // The whole object is compared: fields never given must be present as null, not left out. Alpha
  // was created first and must be listed first.
  EXPECT_EQ(phases[0], Json({{"id", alpha["id"]}, {"name", "Alpha"}, {"app_version", nullptr}, {"description", nullptr},
                             {"start_date", nullptr}, {"end_date", nullptr}, {"goal", "ship"}}));

  // Creating phases activates none of them, so the lookup is a 404 until update-phase sets
  // --is-active. kav reports it as exit code 1 and one JSON line on stderr.
  auto none = kav({"get-active-phase", "--project=" + name});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "{\"error\": \"HTTP 404: no active phase for project: " + name + "\"}\n");
  kav_json({"update-phase", "--id", std::to_string(alpha["id"].get<int64_t>()), "--is-active=1"});
  EXPECT_EQ(kav_json({"get-active-phase", "--project=" + name})["name"], "Alpha");

  kav_json({"update-project", "--project=" + name, "--new-name=renamed"});
  // Both phases must be found under the new name, so a rename has to carry them along.
  EXPECT_EQ(kav_json({"list-phases", "--project=renamed"}).size(), 2u);
  EXPECT_EQ(kav_json({"list-projects"}), Json::parse(R"([{"name": "renamed", "path": ")" + work->path().string() +
                                                     R"(", "port": null, "github_url": null}])"));
  kav_json({"delete-project", "--project=renamed"});
  // Deleting the project must take its phases too; Alpha is asked for by id because its project no
  // longer exists.
  EXPECT_EQ(svc->call("GET", "/phases/" + std::to_string(alpha["id"].get<int64_t>())).status, 404);
}

TEST_F(Core, RenameAndDeleteReachAnotherServicesRows) {
  const fs::path planning_path = svc->db_dir() / "planning" / "planning.db";
  {
    // No Planning service runs in this suite. The test makes Planning's database file itself,
    // where Core looks for it, and the inner scope ends this handle before Core changes the rows.
    auto planning = planning::init_planning_db(planning_path);
    for (const char* project : {"shop", "blog"})
      exec_sql(*planning, "INSERT INTO epics (project_name, epic_id, name) VALUES (?, 'EPIC-1', 'e')", {project});
  }
  // Opens the file anew for each count, so it reads what Core has written since the last one.
  auto count_epics = [&](const std::string& project) {
    auto planning = open_existing_db(planning_path, 1000);
    return query_value(*planning, "SELECT COUNT(*) FROM epics WHERE project_name = ?", {project}).get<int64_t>();
  };
  // Only shop is registered in Core. The blog row is the control: it shares the epic id EPIC-1 and
  // must survive both the rename and the delete.
  ASSERT_EQ(svc->call("POST", "/projects", Json{{"name", "shop"}}).status, 201);
  auto renamed = svc->call("PATCH", "/projects/shop", Json{{"name", "store"}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(count_epics("shop"), 0);
  EXPECT_EQ(count_epics("store"), 1);

  auto deleted = svc->call("DELETE", "/projects/store");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  // The cascade reports rows removed per table, here the single epic that moved from shop to
  // store.
  EXPECT_EQ(deleted.json["cascade"]["databases"]["planning"]["rows"], Json({{"epics", 1}}));
  EXPECT_EQ(deleted.json["cascade"]["databases"]["security"]["status"], "skipped");  // no file, none made
  EXPECT_FALSE(fs::exists(svc->db_dir() / "security" / "security.db"));
  EXPECT_EQ(count_epics("store"), 0);
  EXPECT_EQ(count_epics("blog"), 1);
  EXPECT_EQ(svc->call("GET", "/projects/store").status, 404);
}

TEST_F(Core, CommandRefusalsBeforeAnyRequest) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"create-project", "--project=demo"}, "--path or --github-url is required for new projects"},
      {{"list-phases"}, "--project is required"},
      {{"get-phase"}, "--id is required"},
      {{"create-phase", "--project=x"}, "--name is required"},
      {{"update-project", "--project=x"}, "at least one of --new-name, --path, --port, --github-url, --model is required"},
      {{"update-phase", "--id=3"},
       "at least one of --name, --description, --goal, --start-date, --end-date, --app-version, --is-active is required"},
  };
  for (const auto& [args, msg] : cases) {
    auto r = kav(args);
    EXPECT_EQ(r.code, 1) << args[0];
    // The message must be the whole of stderr, one JSON line and a newline, so any extra output
    // fails the case.
    EXPECT_EQ(r.err, dump_line(Json{{"error", msg}}) + "\n") << args[0];
  }
  // A value that cannot be parsed as a number exits with 2, unlike the missing options above,
  // which exit with 1.
  EXPECT_EQ(kav({"get-phase", "--id=abc"}).code, 2);
}

TEST_F(Core, BadInputGetsItsStatusAndWritesNothing) {
  // The bodies are plain text so that one of them can be broken JSON. The id 1x must be refused as
  // a whole; a parser that stops at the first non-digit would take it for phase 1.
  const struct {
    const char* method;
    const char* target;
    std::optional<std::string> body;
    int status;
  } cases[] = {
      {"GET", "/phases/abc", std::nullopt, 400},
      {"PATCH", "/phases/1x", R"({"name": "a"})", 400},
      {"POST", "/projects", R"({"path": "/x"})", 400},
      {"POST", "/projects", "{not json", 400},
      {"POST", "/phases", R"({"project_name": "nope", "name": "A"})", 404},
      {"GET", "/projects/nope", std::nullopt, 404},
  };
  for (const auto& c : cases) {
    // raw() is given the service key by hand, so these requests fail for their input and not for a
    // missing credential.
    auto r = svc->raw(c.method, c.target, c.body, {{"X-Internal-Key", TEST_SERVICE_KEY}});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
    EXPECT_TRUE(r.json.contains("error")) << r.body;
  }
  // An empty list proves that no refused request created a project. It also needs the tests above
  // to have removed theirs, as they do with renamed and store.
  EXPECT_EQ(svc->call("GET", "/projects").json["projects"], Json::array());
  ASSERT_EQ(svc->call("POST", "/projects", Json{{"name", "dup"}}).status, 201);
  EXPECT_EQ(svc->call("POST", "/projects", Json{{"name", "dup"}}).status, 409);
  // Removes the project again so that the shared database is left as it was found.
  svc->call("DELETE", "/projects/dup");
}

TEST_F(Core, DeletedDatabaseIsRecreatedOnTheNextRequest) {
  // The file goes away while the service is running; the next request must succeed without a
  // restart. /health then names the tables, which shows that the schema was rebuilt and not just
  // an empty file made.
  fs::remove(svc->db_dir() / "core/core.db");
  auto r = svc->call("GET", "/projects");
  EXPECT_EQ(r.status, 200) << r.body;
  auto health = svc->call("GET", "/health");
  EXPECT_EQ(health.json["tables"], Json({"phase_sequence_counters", "phases", "projects"}));
  EXPECT_TRUE(fs::exists(svc->db_dir() / "core/core.db"));
}

TEST_F(Core, ASecondInstanceOnATakenPortExitsAndTheFirstServesOn) {
  const std::string port = std::to_string(svc->port());
  // run_bin returns the exit code, so the second process has to give up by itself instead of
  // waiting for the port.
  auto second = run_bin("kav-core", {"--port", port, "--host", "127.0.0.1"}, svc->env(), work->path().string());
  EXPECT_NE(second.code, 0);
  EXPECT_NE(second.err.find("port " + port + " is already in use"), std::string::npos) << second.err;
  EXPECT_EQ(svc->call("GET", "/projects").status, 200);
}

TEST_F(Core, ADeeplyNestedBodyIsRefusedAndTheServiceServesOn) {
  auto r = svc->raw("POST", "/projects", deeply_nested_body(),
                    {{"X-Internal-Key", TEST_SERVICE_KEY}, {"Content-Type", "application/json"}});
  EXPECT_EQ(r.status, 400) << r.body;
  // The 400 alone is not enough: a second request shows that parsing the nested body did not bring
  // the process down.
  EXPECT_EQ(svc->call("GET", "/projects").status, 200);
}

TEST_F(Core, ValidationClientOutcomes) {
  // The client functions are called inside the test process, not through kav, so their address and
  // key come from this process's environment.
  EnvGuard env;
  env.set("CORE_SERVICE_URL", svc->base_url());
  env.set("INTERNAL_SERVICE_KEY", TEST_SERVICE_KEY);
  ASSERT_EQ(svc->call("POST", "/projects", Json{{"name", "v"}}).status, 201);
  auto phase = svc->call("POST", "/phases", Json{{"project_name", "v"}, {"name", "A"}}).json;
  EXPECT_EQ(core::lookup_project("v").outcome, Lookup::found);
  EXPECT_EQ(core::lookup_project("missing").outcome, Lookup::not_found);
  // For the validators nullopt means "no objection" and a string is the refusal. A null id means
  // no phase was given, so it passes too, as checked below.
  EXPECT_EQ(core::validate_phase_id(phase["id"], "test"), std::nullopt);
  EXPECT_EQ(core::validate_phase_id(99999, "test"), "phase_id 99999 does not exist in Core registry");
  EXPECT_EQ(core::validate_phase_id("x", "test"), "phase_id must be an integer");
  EXPECT_EQ(core::validate_phase_id(nullptr, "test"), std::nullopt);
  // Refused credentials are an authorisation failure, not "not found": the write goes ahead.
  env.set("INTERNAL_SERVICE_KEY", "wrong");
  EXPECT_EQ(lookup_row(peer("core"), "/phases/99999").outcome, Lookup::unauthorized);
  // The same id was refused above when Core could answer. Now the lookup cannot tell whether it
  // exists, and only a definite not_found may block a write.
  EXPECT_EQ(core::validate_phase_id(99999, "test"), std::nullopt);
  // Nothing is expected to listen on port 1, so connecting fails and the lookup ends as
  // unavailable. An unknown project name then passes, for the same reason as the phase id above.
  env.set("CORE_SERVICE_URL", "http://127.0.0.1:1");
  EXPECT_EQ(lookup_row(peer("core"), "/phases/1").outcome, Lookup::unavailable);
  EXPECT_EQ(core::validate_project_name("whatever", "test"), std::nullopt);
}

}  // namespace
}  // namespace kav::test
