// kav-planning end to end: gates and routing, epics and stories against the
// real kav-core, service checks against a recording Infrastructure peer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/crypto.hpp"
#include "common/url.hpp"
#include "e2e/harness.hpp"
#include "fakes/recording_server.hpp"
#include "support/platform_fixture.hpp"

namespace kav::test {
namespace {

// One kav-planning process, started once with a real kav-core and two recording peers, serves the
// whole suite. The tests share these processes and one database file, and they run against
// whatever rows earlier tests left, so most of them work under a project name of their own.
// Requests go over HTTP through `as` (a user with a role) or `call` (the service key), or through
// the kav client with `kav_cmd`. `file` opens the database itself, for counts and for rows a route
// would refuse. A test that needs clean state, such as the recorded Gamification events, has to
// clear it first.
class Planning : public ::testing::Test {
 protected:
  // Pointers, so that nothing starts during static initialisation: the suite set-up builds the
  // objects in a chosen order and the tear-down destroys them in a chosen order.
  static inline std::unique_ptr<TempDir> work;
  static inline std::unique_ptr<ServiceProcess> core;
  static inline std::unique_ptr<RecordingServer> infra;
  static inline std::unique_ptr<RecordingServer> gamification;
  static inline std::unique_ptr<ServiceProcess> svc;
  static inline std::unique_ptr<PlatformFixture> platform;
  // Set-up fills three roles. `as` reads with operator[], so a role outside viewer, member and
  // admin would silently add an empty entry and send an empty Authorization value.
  static inline std::map<std::string, std::string> bearer;  // role -> "Bearer <token>"

  // The same path goes to the service as --db and is opened directly by `file`, which is why
  // direct inserts and counts see the service's own rows.
  static fs::path db_path() { return work->path() / "custom/planning.db"; }

  // The order matters. The folder must exist before db_path can be built, and Core and both peers
  // must have addresses before kav-planning starts, because it receives them through its
  // environment.
  static void SetUpTestSuite() {
    work = std::make_unique<TempDir>();
    core = std::make_unique<ServiceProcess>("kav-core");
    infra = std::make_unique<RecordingServer>();
    gamification = std::make_unique<RecordingServer>();
    // The three peer addresses are fixed for the life of this process. A peer that is stopped and
    // started again must come back on the same address to be found.
    svc = std::make_unique<ServiceProcess>(
        "kav-planning", std::vector<std::string>{"--db", db_path().string()},
        std::map<std::string, std::optional<std::string>>{{"CORE_SERVICE_URL", core->base_url()},
                                                          {"INFRASTRUCTURE_SERVICE_URL", infra->url()},
                                                          {"GAMIFICATION_SERVICE_URL", gamification->url()}});
    // The token store lies under the service's own database folder, so it can only be opened once
    // `svc` exists. The tokens are added while the service is already running.
    platform = std::make_unique<PlatformFixture>(svc->db_dir() / "platform/platform.db");
    // Each role gets its own user, for example viewer@x, and one token. The header value is stored
    // whole, prefix included, so that `as` can send it unchanged.
    for (const char* role : {"viewer", "member", "admin"})
      bearer[role] = "Bearer " + platform->add_token(platform->add_user(std::string(role) + "@x", role));
    // This project alone gets a path. The story context test joins it with a service path to reach
    // /srv/p/services/api.
    ASSERT_EQ(core->call("POST", "/projects", Json{{"name", "p"}, {"path", "/srv/p"}}).status, 201);
    // User credentials reach only projects Core knows; these have no tenant, so every caller may.
    for (const char* name : {"deps", "shop", "new app", "intake-p", "busy", "docs", "ideas", "plan", "board", "queue"})
      ASSERT_EQ(core->call("POST", "/projects", Json{{"name", name}}).status, 201);
  }
  // The client starts from the service's own environment and gets the addresses of the two real
  // services on top. INFRA_SERVICE_URL points at port 1, where normally nothing listens, so a
  // command that depended on reaching Infrastructure itself would fail rather than go unnoticed.
  static CmdResult kav_cmd(const std::vector<std::string>& args, const std::string& cwd) {
    auto env = svc->env();
    env["PLANNING_SERVICE_URL"] = svc->base_url();
    env["CORE_SERVICE_URL"] = core->base_url();
    env["INFRA_SERVICE_URL"] = "http://127.0.0.1:1";
    return run_bin("kav", args, env, cwd);
  }
  // The service goes first, while its peers and its token store still exist, and the temporary
  // folder goes last because the database files lie in it.
  static void TearDownTestSuite() {
    svc.reset();
    platform.reset();
    core.reset();
    infra.reset();
    gamification.reset();
    work.reset();
  }
  // The final false leaves out the default service key, so the bearer token is the only credential
  // on the request. With the key still attached, the 403 cases would not test the role.
  static HttpCall as(const std::string& role, const std::string& method, const std::string& target,
                     const std::optional<Json>& body = std::nullopt) {
    return svc->call(method, target, body, {{"Authorization", bearer[role]}}, false);
  }
  // Sent with the default credential, the service key. Projects that set-up does not register at
  // Core, such as "ms" and "old app", are therefore used through this helper or through `kav_cmd`.
  static HttpCall call(const std::string& method, const std::string& target,
                       const std::optional<Json>& body = std::nullopt) {
    return svc->call(method, target, body);
  }
  // The epic id is the part of the story id before "-S": EPIC-1-S01 gives EPIC-1. An id without
  // "-S" would be used whole, since find then returns npos. The four fixed keys overwrite the same
  // keys in `extra`. The epic need not exist, as the dependency test shows by creating none.
  static void add_story(const std::string& project, const std::string& id, Json extra = Json::object()) {
    extra["project_name"] = project;
    extra["story_id"] = id;
    extra["epic_id"] = id.substr(0, id.find("-S"));
    extra["title"] = "Story " + id;
    auto r = call("POST", "/stories", extra);
    // A fatal assertion leaves only this helper. The calling test is marked failed but carries on
    // with its next line.
    ASSERT_EQ(r.status, 201) << r.body;
  }
  // Opened without the create flag, so a wrong path fails instead of producing an empty database.
  // The service has the file open at the same time, so callers that write should close their
  // connection before they send requests.
  static Db file() { return Db(db_path().string(), SQLite::OPEN_READWRITE); }

 public:
  // The fixture's members are protected, and badge_events and KavSession are not derived from it.
  // These two public functions are their way in.
  static std::vector<Recorded> gamification_requests() { return gamification->requests(); }
  static CmdResult run_kav(const std::vector<std::string>& args, const std::string& cwd) { return kav_cmd(args, cwd); }
};

TEST_F(Planning, FreshDatabaseHealthAndConfig) {
  auto health = svc->call("GET", "/health", std::nullopt, {}, false);
  ASSERT_EQ(health.status, 200);
  EXPECT_EQ(health.json["status"], "ok");
  // The number is the size of the whole schema: adding or dropping a table means changing it here.
  EXPECT_EQ(health.json["tables"].size(), 36u);
  EXPECT_TRUE(std::is_sorted(health.json["tables"].begin(), health.json["tables"].end()));
  Db db = file();
  // No test inserts templates, so these six rows are put there by the service when it creates the
  // database.
  EXPECT_EQ(query_value(db, "SELECT COUNT(*) FROM milestone_templates"), 6);

  // /health answers without a credential and /config does not, which is why the same bare request
  // gives 200 above and 401 here.
  EXPECT_EQ(svc->call("GET", "/config", std::nullopt, {}, false).status, 401);
  // The reported db_path shows that --db took effect. The expected port is a fixed number, while
  // the start-up line below is compared with the port of the running process.
  EXPECT_EQ(as("viewer", "GET", "/config").json,
            Json({{"db_path", db_path().string()}, {"version", "unknown"}, {"port", 7855}}));
  EXPECT_NE(svc->output().find("Planning API listening on 127.0.0.1:" + std::to_string(svc->port()) +
                               " — db=" + db_path().string()),
            std::string::npos);
}

// The table pins the order of the checks. The role is judged from the method before the route is
// looked up: DELETE /nope gives a member 403 and only an admin the 404. GET is open to a viewer,
// POST, PATCH and PUT need a member, DELETE needs an admin. An empty `project=` counts as missing
// and an empty `done=` is ignored, but `active=yes` is an error. The not-found text repeats the
// target with its query string.
TEST_F(Planning, GatesAndRouting) {
  const struct {
    const char* who;  // a role, "key" for the service key, "" for no credential
    const char* method;
    const char* target;
    int status;
    std::string error;  // "" when the body is not checked
  } cases[] = {
      {"member", "DELETE", "/intake/5", 403, "Role 'admin' or higher required"},
      {"member", "DELETE", "/nope", 403, "Role 'admin' or higher required"},
      {"admin", "DELETE", "/nope", 404, "Not found: /nope"},
      {"key", "GET", "/nope?x=1", 404, "Not found: /nope?x=1"},
      {"viewer", "GET", "/nope", 404, "Not found: /nope"},
      {"viewer", "POST", "/nope", 403, "Role 'member' or higher required"},
      {"viewer", "PATCH", "/stories/S", 403, "Role 'member' or higher required"},
      {"member", "PUT", "/nope", 404, "Not found: /nope"},
      {"", "GET", "/epics?project=p", 401, "Authorization header with Bearer token required"},
      {"viewer", "GET", "/epics?project=p", 200, ""},
      {"viewer", "GET", "/epics/?project=p", 200, ""},
      {"viewer", "GET", "/epics?project=", 400, "project query param required"},
      {"viewer", "GET", "/stories?project=p&active=yes", 400, "active must be an integer"},
      {"viewer", "GET", "/epics?project=p&done=", 200, ""},
  };
  for (const auto& c : cases) {
    const std::string who = c.who;
    // Three ways to send the same request: with the service key, with no credential at all, or
    // with the token of the named role.
    auto r = who == "key"  ? call(c.method, c.target)
             : who.empty() ? svc->call(c.method, c.target, std::nullopt, {}, false)
                           : as(who, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.who << " " << c.method << " " << c.target << ": " << r.body;
    // Successful bodies depend on the rows present, so those cases check the status alone. An
    // error is compared as a whole object, which also rules out extra keys.
    if (!c.error.empty()) {
      EXPECT_EQ(r.json, Json({{"error", c.error}})) << c.method << " " << c.target;
    }
    // Checked on refusals too: without this header, a browser script on another origin could not
    // read the error body.
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*") << c.target;
  }
  // Browsers send preflight requests without the Authorization header, so OPTIONS has to be
  // answered ahead of the credential check, and for unknown paths as well.
  auto pre = svc->call("OPTIONS", "/anything", std::nullopt, {}, false);
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.header("Access-Control-Allow-Methods"), "GET,POST,PATCH,PUT,DELETE,OPTIONS");
  EXPECT_EQ(pre.header("Access-Control-Allow-Headers"), "Content-Type, X-Internal-Key, Authorization");
}

// The dependency list is free text, split at commas, trimmed and upper-cased: "EPIC-1-S01,
// epic-1-s03" yields two ids. It names EPIC-1-S03 before that story exists, so the write does not
// check the ids.
TEST_F(Planning, DependencyGateAndItsEtag) {
  add_story("deps", "EPIC-1-S01");
  add_story("deps", "EPIC-1-S02", {{"dependencies", "EPIC-1-S01, epic-1-s03"}});
  add_story("deps", "EPIC-1-S03");
  const std::string target = "/check-deps?project=deps&story=EPIC-1-S02";
  auto first = as("viewer", "GET", target);
  // Both dependencies are still at their starting status, so both are unmet, listed in the order
  // they were written and in upper case.
  EXPECT_EQ(first.json, Json::parse(R"({"story_id": "EPIC-1-S02", "dependencies_met": false,
                                        "unmet_dependencies": ["EPIC-1-S01", "EPIC-1-S03"]})"));
  // A dependency counts as met from in_review on. This one change takes EPIC-1-S01 off the unmet
  // list and must change the ETag.
  ASSERT_EQ(as("member", "PATCH", "/stories/EPIC-1-S01/status", Json{{"project_name", "deps"}, {"status", "in_review"}})
                .status,
            200);
  // Two reads with no write between them, to show that the ETag depends on the content and not on
  // the moment of the request.
  auto a = as("viewer", "GET", target), b = as("viewer", "GET", target);
  EXPECT_EQ(a.json["unmet_dependencies"], Json({"EPIC-1-S03"}));
  // Fatal, because the header is dereferenced two lines further down and may be absent.
  ASSERT_TRUE(a.header("ETag"));
  EXPECT_EQ(a.header("ETag"), b.header("ETag"));
  // The tag is the MD5 of the body dumped with sorted keys, in double quotes as HTTP requires for
  // an entity tag. Sorting makes it independent of the order in which the body lists its keys.
  EXPECT_EQ(*a.header("ETag"), "\"" + md5_hex(dump_sorted(a.json)) + "\"");
  EXPECT_NE(a.header("ETag"), first.header("ETag"));

  EXPECT_EQ(as("viewer", "GET", "/check-deps?project=deps").json,
            Json({{"error", "project and story query params required"}}));
  // An unknown story is a 404 here, not a context with empty fields.
  EXPECT_EQ(as("viewer", "GET", "/context?project=deps&story=EPIC-9-S01").status, 404);
}

TEST_F(Planning, EpicsAndStoriesThroughTheRoutes) {
  // The entries are deliberately out of order, and two share priority 1, so the listing below
  // cannot pass by returning the rows as they were inserted.
  const Json epics[] = {{{"epic_id", "EPIC-2"}, {"name", "Second"}, {"priority", 1}},
                        {{"epic_id", "EPIC-1"}, {"name", "First"}},
                        {{"epic_id", "EPIC-3"}, {"name", "Third"}, {"priority", 1}}};
  // Taken by value because a key is added to each entry and the array is const.
  for (Json e : epics) {
    e["project"] = "shop";  // `project` stands in for `project_name`
    ASSERT_EQ(call("POST", "/epics", e).status, 201);
  }
  // The pair of project and epic id must be unique. The refused name "x" must not replace "First"
  // either.
  EXPECT_EQ(call("POST", "/epics", Json{{"project_name", "shop"}, {"epic_id", "EPIC-1"}, {"name", "x"}}).json,
            Json({{"error", "epic 'EPIC-1' already exists in project 'shop'"}}));
  EXPECT_EQ(call("POST", "/epics", Json{{"project_name", "shop"}, {"epic_id", "EPIC-4"}}).json,
            Json({{"error", "project_name, epic_id, and name are required"}}));
  auto list = as("viewer", "GET", "/epics?project=shop").json["epics"];
  // Fatal, so that the three index lookups below stay within the list.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["epic_id"], "EPIC-2");
  EXPECT_EQ(list[1]["epic_id"], "EPIC-3");
  EXPECT_EQ(list[2]["epic_id"], "EPIC-1");  // no priority sorts last

  add_story("shop", "EPIC-1-S01");
  add_story("shop", "EPIC-1-S02");
  // A PATCH with one refused field changes nothing.
  const Json before = as("viewer", "GET", "/stories/EPIC-1-S01?project=shop").json;
  // Three fields travel in one request, and the complete story is compared before and after, so a
  // partial write of any of them would show.
  auto refused = as("member", "PATCH", "/stories/EPIC-1-S01",
                    Json{{"project_name", "shop"}, {"branch", "feat"}, {"title", "New"}, {"active", 0}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(as("viewer", "GET", "/stories/EPIC-1-S01?project=shop").json, before);
  // Without a project the id is found in any project, upper-cased.
  add_story("shop", "EPIC-3-S07");
  // A lookup without a project is only predictable for an id stored once in the shared database.
  // EPIC-3-S07 is created in this test alone.
  EXPECT_EQ(as("viewer", "GET", "/stories/epic-3-s07").json["story"]["project_name"], "shop");
  // The id has to be absent from every project in the file, not only from "shop", because no
  // project is given.
  EXPECT_EQ(as("viewer", "GET", "/stories/EPIC-1-S09").json, Json({{"error", "story not found: EPIC-1-S09"}}));

  ASSERT_EQ(as("member", "POST", "/stories/EPIC-1-S01/comments", Json{{"project_name", "shop"}, {"body", "hi"}}).status,
            201);
  auto comments = as("viewer", "GET", "/stories/EPIC-1-S01/comments").json["comments"];
  // Other projects also hold an EPIC-1-S01, but this test posts the only comment on that id, so
  // the count is one without naming a project.
  ASSERT_EQ(comments.size(), 1u);
  // The route signs a comment "user" when no author is sent. The kav client's comments come out as
  // "claude" instead.
  EXPECT_EQ(comments[0]["author"], "user");
  EXPECT_EQ(as("viewer", "GET", "/epics/EPIC-1/rename").status, 404);  // PATCH only
  // The two are EPIC-1-S01 and EPIC-1-S02. EPIC-3-S07 belongs to another epic, and EPIC-1-S01 is
  // still active because the PATCH above was refused as a whole.
  auto archive = as("member", "PATCH", "/epics/EPIC-1/archive", Json{{"project_name", "shop"}});
  EXPECT_EQ(archive.json, Json({{"error", "epic has 2 active stories — cannot archive"}}));
}

TEST_F(Planning, PhasesAreCheckedAtCoreAndTheWriteGoesAheadWhenCoreIsDown) {
  // Phases belong to Core, so this one is created there, and kav-planning has to ask Core whether
  // an id exists.
  auto phase = core->call("POST", "/phases", Json{{"project_name", "p"}, {"name", "Alpha"}});
  ASSERT_EQ(phase.status, 201) << phase.body;
  EXPECT_EQ(call("POST", "/epics",
                 Json{{"project_name", "p"}, {"epic_id", "EPIC-1"}, {"name", "E"}, {"phase_id", phase.json["id"]}})
                .status,
            201);
  // Core is up and answers that it has no such phase, which is a definite no: the write is
  // refused.
  auto missing = call("POST", "/stories",
                      Json{{"project_name", "p"},
                           {"epic_id", "EPIC-1"},
                           {"story_id", "EPIC-1-S01"},
                           {"title", "T"},
                           {"phase_id", 99999}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.json, Json({{"error", "phase_id 99999 does not exist in Core registry"}}));

  // With Core stopped the same body can no longer be checked. Planning then accepts the phase id
  // unverified, so an outage at Core does not block planning work.
  core->stop();
  auto unchecked = call("POST", "/stories",
                        Json{{"project_name", "p"},
                             {"epic_id", "EPIC-1"},
                             {"story_id", "EPIC-1-S01"},
                             {"title", "T"},
                             {"phase_id", 99999}});
  // Core is started again before the result is judged, because later tests share it. It must
  // return on its old address, the one kav-planning was given at start.
  core->start();
  EXPECT_EQ(unchecked.status, 201) << unchecked.body;
}

TEST_F(Planning, ServiceIdsAndTheStoryContext) {
  // Prepares the peer's answer for one service id. Only the project and the path vary between the
  // cases. `infra` is static, so the lambda needs no capture.
  const auto service = [](int id, const std::string& project, const std::string& path) {
    infra->answer(
        "GET", "/services/" + std::to_string(id),
        {200, dump_line(
                  Json{{"id", id}, {"name", "api"}, {"path", path}, {"description", "d"}, {"project_name", project}})});
  };
  // Service 5 is the usable one, with spaces around its path to show trimming. The next three each
  // break one rule: another project, an absolute path, and a path that climbs out of the project
  // folder.
  service(5, "p", " services/api ");
  service(6, "elsewhere", "x");
  service(7, "p", "/etc");
  service(8, "p", "../../outside");
  // The two failures mean different things. A 404 says that the service does not exist, while a
  // 401 says only that Planning was not allowed to ask.
  infra->answer("GET", "/services/404", {404, R"({"error": "service 404 not found"})"});
  infra->answer("GET", "/services/9", {401, R"({"error": "Invalid or revoked token"})"});

  // On a write, an id that the registry denies is refused outright. When reading a context the
  // same situation gives only a warning, as the table below shows.
  auto refused = call("POST", "/stories",
                      Json{{"project_name", "p"},
                           {"epic_id", "EPIC-5"},
                           {"story_id", "EPIC-5-S01"},
                           {"title", "T"},
                           {"service_id", 404}});
  EXPECT_EQ(refused.json, Json({{"error", "service_id 404 does not exist in the service registry"}}));
  // A refused credential is not "not found": the write goes ahead, and the log says why loudly.
  add_story("p", "EPIC-5-S09", {{"service_id", 9}});
  // The story was stored without its service being verified, so this log line is what tells an
  // operator that the key is wrong.
  EXPECT_NE(svc->output().find("authorisation failure"), std::string::npos);
  // The latest request at the peer is the lookup for service 9. Planning makes it with the service
  // key.
  EXPECT_EQ(infra->requests().back().header("X-Internal-Key"), TEST_SERVICE_KEY);

  // Each row is a story with one service_id and what its context must show. A usable service gives
  // a path and no warning, an unusable one gives a warning and no path, and a story with no
  // service gives neither. So a warning and a path do not appear together.
  const struct {
    const char* story;
    Json service_id;
    Json warning;
    Json path;
  } cases[] = {
      {"EPIC-5-S01", 5, nullptr, "/srv/p/services/api"},
      {"EPIC-5-S02", 6, "service_id 6 belongs to a different project", nullptr},
      {"EPIC-5-S03", 7, "service_id 7 path '/etc' is absolute or leaves the project folder — not used", nullptr},
      {"EPIC-5-S04", 8, "service_id 8 path '../../outside' is absolute or leaves the project folder — not used",
       nullptr},
      {"EPIC-5-S05", "abc", "service_id 'abc' is not a valid id", nullptr},
      {"EPIC-5-S06", 404, "service_id 404 not found (may have been deleted)", nullptr},
      {"EPIC-5-S07", nullptr, nullptr, nullptr},
  };
  {
    // Written straight into the table because a POST would refuse some of these ids, as service
    // 404 showed above. The block closes this connection before the requests start.
    Db db = file();
    for (const auto& c : cases)
      exec_sql(
          db,
          "INSERT INTO stories (project_name, epic_id, story_id, title, service_id) VALUES ('p', 'EPIC-5', ?, 't', ?)",
          {c.story, c.service_id});
  }
  // A bad service does not spoil the rest of the context: the status is 200 for each row, and the
  // problem is reported inside the body.
  for (const auto& c : cases) {
    auto r = as("viewer", "GET", std::string("/context?project=p&story=") + c.story);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json["service_warning"], c.warning) << c.story;
    // For service 5 the path " services/api " is trimmed and joined to the project's /srv/p,
    // giving /srv/p/services/api.
    EXPECT_EQ(r.json["effective_working_path"], c.path) << c.story;
    // The context uses the same tag rule as /check-deps: the quoted MD5 of the body with sorted
    // keys.
    EXPECT_EQ(r.header("ETag"), "\"" + md5_hex(dump_sorted(r.json)) + "\"");
  }
  auto ctx = as("viewer", "GET", "/context?project=p&story=EPIC-5-S01").json;
  // The service's path is passed on untrimmed here. Only the effective path is cleaned up. The
  // registry's project_name is used for the check and left out of the answer.
  EXPECT_EQ(ctx["service"], Json({{"id", 5}, {"name", "api"}, {"path", " services/api "}, {"description", "d"}}));
  // The keys are collected in the order they arrive. The expected order is not alphabetical, so
  // this also relies on the Json type keeping insertion order.
  std::vector<std::string> keys;
  for (auto it = ctx.begin(); it != ctx.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"story", "comments", "epic", "dependencies_met", "unmet_dependencies",
                                            "service", "service_warning", "effective_working_path"}));
}

// The rename moves rows table by table. A row whose name is already taken in the target project is
// counted as a conflict and does not stop the others from moving.
TEST_F(Planning, ProjectRenameMovesRowsAndReportsCollisions) {
  const std::string old_name = "old app";
  add_story(old_name, "EPIC-1-S01");
  ASSERT_EQ(call("POST", "/epics", Json{{"project_name", old_name}, {"epic_id", "EPIC-1"}, {"name", "E"}}).status, 201);
  {
    // Both projects get a milestone named M, with abbreviations M and N. The shared name alone
    // makes the collision.
    Db db = file();
    exec_sql(db,
             "INSERT INTO milestones (project_name, name, abbreviation, created_at) VALUES (?, 'M', 'M', 't'), "
             "('new app', 'M', 'N', 't')",
             {old_name});
  }
  // The old name contains a space, so it must be encoded to travel as one path segment.
  const std::string target = "/projects/" + encode_path_segment(old_name) + "/rename";
  // A project may not take a name shaped like a story id. EPIC-3-S01 is refused by its form.
  EXPECT_EQ(call("POST", target, Json{{"new_name", "EPIC-3-S01"}}).json,
            Json({{"error", "cannot rename project to a story ID: 'EPIC-3-S01'"}}));
  // The old name is in the path and only new_name is absent, but one message covers both.
  EXPECT_EQ(call("POST", target, Json::object()).json, Json({{"error", "old_name and new_name are required"}}));
  // The story and the epic move, which makes rows_updated 2. The milestone clashes on its name and
  // is reported under conflicts instead.
  auto r = call("POST", target, Json{{"new_name", "new app"}});
  EXPECT_EQ(r.json, Json::parse(R"({"ok": true, "rows_updated": 2, "conflicts": {"milestones": 1}})"));
  // Read back under the new name, where this story is the only one in the project.
  EXPECT_EQ(as("viewer", "GET", "/stories?project=new%20app").json["stories"].size(), 1u);
}


// ---- intake, milestones and the work-item commands of kav ----

TEST_F(Planning, IntakeSubmittedTwiceInAMinuteIsStoredOnce) {
  // Project, type, title and the minute of submission together identify an entry, so sending the
  // same body twice within a minute is a repeat.
  const Json body{{"project_name", "intake-p"}, {"intake_type", "bug"}, {"title", "Twice"}};
  auto first = as("member", "POST", "/intake", body);
  auto second = as("member", "POST", "/intake", body);
  EXPECT_EQ(first.status, 201);
  EXPECT_GT(first.json["id"].get<int64_t>(), 0);
  // A repeat is answered like a success, so a client that retries sees no error. Only the id tells
  // the two apart: 0 means that nothing new was stored and is not a row to look up.
  EXPECT_EQ(second.status, 201);
  EXPECT_EQ(second.json["id"], 0);
  auto listed = call("GET", "/intake?project=intake-p&type=bug&title=Twice");
  // One entry for two accepted posts. The title filter keeps the count independent of other
  // entries in the project.
  EXPECT_EQ(listed.json["intake"].size(), 1u);
  EXPECT_EQ(call("GET", "/intake").json, Json({{"error", "project query param required"}}));
}

TEST_F(Planning, ConcurrentIdenticalAddIntakeStoresOneRow) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&] {
      // Each thread runs a separate kav process, so twenty independent clients compete and nothing
      // inside one client can remove the duplicates.
      auto r = kav_cmd({"add-intake", "--project=race", "--type=feature", "--title=Same"}, work->path().string());
      // The clients that lose the race must also exit with 0: a duplicate is not a failure for the
      // command.
      if (r.code == 0) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 20);
  // A check followed by an insert could let two clients through together, so one row here shows
  // that the duplicate rule holds at the moment of writing.
  EXPECT_EQ(call("GET", "/intake?project=race").json["intake"].size(), 1u);
}

// Eight clients writing at once: every write is answered without a server
// error and every acknowledged one is stored.
TEST_F(Planning, ConcurrentWritersAllLand) {
  // Each round sends five writes, so 8 × 15 × 5 = 600 must be acknowledged, and each of the four
  // tables must end with 8 × 15 = 120 rows.
  constexpr int CLIENTS = 8, ROUNDS = 15;
  std::atomic<int> server_errors{0}, acknowledged{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < CLIENTS; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < ROUNDS; ++i) {
        // No two rounds share an epic id. Client 0 starts at EPIC-100 and client 7 ends at 100 + 7
        // × 15 + 14 = EPIC-219, so a clash could only come from the service.
        const std::string epic = "EPIC-" + std::to_string(100 + t * ROUNDS + i);
        // A braced list is evaluated from left to right, and each call waits for its answer. The
        // story therefore exists before the PATCH and the task summary refer to it.
        const HttpCall calls[] = {
            as("member", "POST", "/epics", Json{{"project_name", "busy"}, {"epic_id", epic}, {"name", "E"}}),
            as("member", "POST", "/stories",
               Json{{"project_name", "busy"}, {"epic_id", epic}, {"story_id", epic + "-S01"}, {"title", "S"}}),
            as("member", "PATCH", "/stories/" + epic + "-S01", Json{{"project_name", "busy"}, {"status", "in_review"}}),
            as("member", "POST", "/intake",
               Json{{"project_name", "busy"}, {"intake_type", "bug"}, {"title", "race " + epic}}),
            as("member", "POST", "/task-summaries",
               Json{{"project_name", "busy"}, {"story_id", epic + "-S01"}, {"content", "done"}}),
        };
        for (const auto& r : calls) {
          // Status 0, a call that brought back no HTTP status, is counted as a server error, so a
          // dropped connection cannot pass unnoticed.
          if (r.status >= 500 || r.status == 0) ++server_errors;
          if (r.status == 200 || r.status == 201) ++acknowledged;
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(server_errors, 0);
  EXPECT_EQ(acknowledged, CLIENTS * ROUNDS * 5);
  // Opened after the joins, so it counts what was stored and not what was still under way.
  Db db = file();
  // The story count also filters on in_review. That status comes from the PATCH, so the query
  // proves both writes at once.
  for (const char* sql :
       {"SELECT COUNT(*) FROM epics WHERE project_name = 'busy'",
        "SELECT COUNT(*) FROM stories WHERE project_name = 'busy' AND status = 'in_review'",
        "SELECT COUNT(*) FROM intake_entries WHERE project_name = 'busy'",
        "SELECT COUNT(*) FROM task_summaries WHERE project_name = 'busy' AND content = 'done'"})
    EXPECT_EQ(query_value(db, sql), CLIENTS * ROUNDS) << sql;
}

// Both parts expect a client error and a service that is still running afterwards. The nested body
// goes through `raw`, which takes it as text, so it reaches the service's parser as written.
TEST_F(Planning, BadBodiesAndConflictsAreRefusedCleanly) {
  // A body nested far too deep, sent with a member's credential.
  auto deep = svc->raw("POST", "/intake", deeply_nested_body(),
                       {{"Authorization", bearer["member"]}, {"Content-Type", "application/json"}});
  EXPECT_EQ(deep.status, 400) << deep.body;
  // An intake entry renamed onto another of the same project, type and minute.
  ASSERT_EQ(call("POST", "/intake", Json{{"project_name", "p"}, {"intake_type", "bug"}, {"title", "One"}}).status, 201);
  // The second entry starts with a free title and is then renamed to the first one's, so the
  // uniqueness rule is tested on an update and not on an insert.
  auto second = call("POST", "/intake", Json{{"project_name", "p"}, {"intake_type", "bug"}, {"title", "Two"}});
  ASSERT_EQ(second.status, 201);
  const int64_t id = second.json["id"].get<int64_t>();
  auto clash = call("PATCH", "/intake/" + std::to_string(id), Json{{"title", "One"}});
  // The minute may have turned between the two posts; then there is no clash to report.
  if (call("GET", "/intake?project=p&title=One").json["intake"][0]["submitted_at"] ==
      call("GET", "/intake?project=p&title=Two").json["intake"][0]["submitted_at"]) {
    // On an insert the same clash is answered with 201 and id 0. On an update it is a 409, because
    // the caller named an existing entry whose change cannot be made.
    EXPECT_EQ(clash.status, 409) << clash.body;
    EXPECT_EQ(clash.json["error"], "another intake entry of this project has the same type, title and submission minute");
  }
  // The process must have outlived the deeply nested body. A crash of the parser would show here.
  EXPECT_EQ(svc->call("GET", "/health", std::nullopt, {}, false).status, 200);
}

TEST_F(Planning, MilestoneRoutes) {
  // The abbreviation is trimmed and upper-cased before it is stored, so " api " becomes API.
  auto created = call("POST", "/milestones", Json{{"project_name", "ms"}, {"name", "API"}, {"abbreviation", " api "}});
  ASSERT_EQ(created.status, 201) << created.body;
  // The second request uses the short key `abbr` and lower case. Both spellings lead to the same
  // stored value, and so to the conflict, and the message names the normalised form.
  auto dup = call("POST", "/milestones", Json{{"project_name", "ms"}, {"name", "Other"}, {"abbr", "api"}});
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.json["error"], "abbreviation 'API' is already used by another milestone in this project");
  // The availability check applies the same upper-casing. Otherwise it would call "api" free
  // although the insert refuses it.
  EXPECT_EQ(call("GET", "/check-abbreviation?project=ms&abbreviation=api").json, Json({{"available", false}}));
  auto bad_phase = call("POST", "/milestones",
                        Json{{"project_name", "ms"}, {"name", "P"}, {"abbreviation", "P"}, {"phase_id", 987654}});
  EXPECT_EQ(bad_phase.status, 400);
  EXPECT_EQ(bad_phase.json["error"], "phase_id 987654 does not exist in Core registry");
  // The role is refused before milestone 1 is looked up, so it does not matter whether that row
  // exists.
  auto member_delete = as("member", "DELETE", "/milestones/1?project=ms");
  EXPECT_EQ(member_delete.status, 403);
  // No epics are linked to this milestone, so its progress is 0 rather than null.
  EXPECT_EQ(call("GET", "/milestones?project=ms&include_stats=1").json["milestones"][0]["progress_pct"], 0);
  // The list holds JSON true where an id number belongs.
  EXPECT_EQ(call("POST", "/milestones/set-phase", Json{{"project_name", "ms"}, {"phase_id", 1}, {"milestone_ids", {true}}})
                .status,
            400);
}

TEST_F(Planning, WorkItemCommandsEndToEnd) {
  // The commands run in the temporary folder, so the outcome does not depend on the directory the
  // tests were started from.
  const std::string cwd = work->path().string();
  ASSERT_EQ(kav_cmd({"add-epic", "--project=cli", "--epic=EPIC-71", "--name=First"}, cwd).code, 0);
  EXPECT_EQ(kav_cmd({"add-epic", "--project=cli", "--epic=EPIC-71", "--name=First"}, cwd).code, 0);  // idempotent
  for (const char* id : {"EPIC-71-S01", "EPIC-71-S02"})
    ASSERT_EQ(kav_cmd({"add-story", "--project=cli", "--epic=EPIC-71", std::string("--story=") + id, "--title=t"}, cwd).code,
              0);
  // The dependency is added to an existing story by an update. The other path, giving it at
  // creation, is covered by the dependency gate test.
  ASSERT_EQ(kav_cmd({"update-story", "--project=cli", "--story=EPIC-71-S02", "--dependencies=EPIC-71-S01"}, cwd).code, 0);

  // The client's story argument is trimmed and upper-cased, just like ids in a URL. Its output
  // uses the short keys met and unmet, unlike the route's dependencies_met and unmet_dependencies.
  auto deps = kav_cmd({"check-deps", "--project=cli", "--story= epic-71-s02 "}, cwd);
  ASSERT_EQ(deps.code, 0) << deps.err;
  EXPECT_EQ(parse_json(deps.out).value(), Json({{"story_id", "EPIC-71-S02"}, {"met", false}, {"unmet", {"EPIC-71-S01"}}}));
  // As on the route, in_review is enough for the dependency to count as met.
  ASSERT_EQ(kav_cmd({"set-status", "--project=cli", "--story=EPIC-71-S01", "--status=in_review"}, cwd).code, 0);
  EXPECT_EQ(parse_json(kav_cmd({"check-deps", "--project=cli", "--story=EPIC-71-S02"}, cwd).out).value()["met"], true);

  // The command gets no --project and a lower-case id. The text is trimmed before it is stored,
  // which the context check below confirms.
  auto comment = kav_cmd({"add-comment", "--story=epic-71-s01", "--body=  done here  "}, cwd);
  ASSERT_EQ(comment.code, 0) << comment.err;
  auto context = parse_json(kav_cmd({"get-context", "--project=cli", "--story=EPIC-71-S01"}, cwd).out).value();
  EXPECT_EQ(context["comments"][0]["body"], "done here");
  EXPECT_EQ(context["comments"][0]["author"], "claude");
  EXPECT_EQ(parse_json(kav_cmd({"get-story", "--project=cli", "--story=EPIC-71-S01"}, cwd).out).value()["status"],
            "in_review");
  EXPECT_EQ(parse_json(kav_cmd({"list-stories", "--project=cli", "--epic=EPIC-71"}, cwd).out).value().size(), 2u);

  // Story ids are unique across projects here: add-comment finds the project from the id.
  // An id that would reshape the request is sent encoded and simply not found.
  auto sneaky = kav_cmd({"get-story", "--project=cli", "--story=EPIC-71-S01?project=other"}, cwd);
  // If the question mark were sent as it stands, the request would ask for EPIC-71-S01 and
  // succeed. The error repeats the full argument, so it was treated as one id.
  EXPECT_EQ(sneaky.code, 1);
  EXPECT_EQ(sneaky.err, "{\"error\": \"story not found: EPIC-71-S01?project=other\"}\n");

  auto priority = kav_cmd({"set-priority", "--project=cli", "--epic=EPIC-71", "--priority=3"}, cwd);
  ASSERT_EQ(priority.code, 0) << priority.err;
  // Read back through the route to show that the priority was stored, not just acknowledged.
  EXPECT_EQ(call("GET", "/epics/EPIC-71?project=cli").json["epic"]["priority"], 3);
  EXPECT_EQ(kav_cmd({"set-priority", "--project=cli", "--epic=EPIC-404", "--priority=3"}, cwd).err,
            "{\"error\": \"epic not found: EPIC-404\"}\n");
}

// ---- documents, ideas and drafts ----

// Badge events the Gamification peer received, by type.
std::vector<std::string> badge_events() {
  std::vector<std::string> out;
  // The events appear in the order in which the peer lists its requests. A body that is not JSON
  // is skipped, while one without an event_type adds an empty string, so a malformed event still
  // upsets an exact comparison.
  for (const auto& r : Planning::gamification_requests())
    if (auto j = parse_json(r.body)) out.push_back(j->value("event_type", ""));
  return out;
}

TEST_F(Planning, DocumentCommandsEndToEnd) {
  const std::string cwd = work->path().string();
  // A failed command is recorded and yields a null Json. The test then carries on, and the
  // mismatches that follow are reported too.
  auto kav_json = [&](std::vector<std::string> args) {
    auto r = kav_cmd(args, cwd);
    EXPECT_EQ(r.code, 0) << args[0] << ": " << r.err;
    return parse_json(r.out).value_or(Json());
  };
  auto created = kav_json({"upsert-custom-doc", "--project=docs", "--name=Site Map", "--doc-type=map", "--content=v1"});
  // Dumping the numeric id gives plain digits, which fit both a command argument and a URL.
  const std::string id = created["id"].dump();
  EXPECT_EQ(created["version_num"], 1);
  // The same type and name (trimmed, any case) is the same document: new content becomes a version.
  auto updated =
      kav_json({"upsert-custom-doc", "--project=docs", "--name= site map ", "--doc-type=map", "--content=v2"});
  EXPECT_EQ(updated["id"].dump(), id);
  EXPECT_EQ(updated["version_num"], 2);
  EXPECT_EQ(kav_json({"get-custom-doc", "--project=docs", "--doc-id=" + id})["content"], "v2");
  EXPECT_EQ(kav_json({"list-doc-versions", "--project=docs", "--doc-id=" + id}).size(), 2u);
  EXPECT_EQ(kav_json({"get-doc-version", "--project=docs", "--doc-id=" + id, "--version=1"})["content"], "v1");
  // A revert does not rewind the history. It saves the content of version 1 again as version 3, so
  // version 2 stays readable.
  EXPECT_EQ(kav_json({"revert-doc-version", "--project=docs", "--doc-id=" + id, "--version=1"}),
            Json({{"ok", true}, {"doc_id", std::stoll(id)}, {"reverted_to", 1}, {"new_version_num", 3}}));
  EXPECT_EQ(kav_json({"get-custom-doc", "--project=docs", "--doc-id=" + id})["content"], "v1");
  auto missing = kav_cmd({"get-doc-version", "--project=docs", "--doc-id=" + id, "--version=99"}, cwd);
  EXPECT_EQ(missing.err, "{\"error\": \"version 99 not found for doc " + id + "\"}\n");

  ASSERT_EQ(call("POST", "/epics", Json{{"project_name", "docs"}, {"epic_id", "EPIC-1"}, {"name", "E"}}).status, 201);
  auto bound = kav_json({"bind-epic-doc", "--project=docs", "--epic-id=EPIC-1", "--doc-id=" + id});
  // The bind command is a switch: the first call adds the document to the epic and the identical
  // call further down removes it.
  EXPECT_EQ(bound["action"], "added");
  EXPECT_EQ(bound["doc_count"], 1);
  // A budget of 1 leaves one character of "v1", followed by the truncation mark. The heading reads
  // "site map", so the second upsert also replaced the stored name with its own trimmed spelling.
  auto context = kav_json({"get-epic-doc-context", "--project=docs", "--epic-id=EPIC-1", "--per-doc-budget=1"});
  EXPECT_NE(context["context"].get<std::string>().find("### site map\nv\n...[truncated]"), std::string::npos);
  EXPECT_EQ(kav_json({"bind-epic-doc", "--project=docs", "--epic-id=EPIC-1", "--doc-id=" + id})["action"], "removed");
  // With no documents bound the context is an empty string, with no heading around nothing.
  EXPECT_EQ(kav_json({"get-epic-doc-context", "--project=docs", "--epic-id=EPIC-1"})["context"], "");

  auto m = call("POST", "/milestones", Json{{"project_name", "docs"}, {"name", "Launch"}, {"abbreviation", "LCH"}});
  ASSERT_EQ(m.status, 201);
  // The binding is made by milestone id, while the context below finds the same milestone by its
  // abbreviation in lower case.
  EXPECT_EQ(kav_json({"bind-milestone-doc", "--project=docs", "--milestone-id=" + m.json["milestone_id"].dump(),
                      "--doc-id=" + id})["action"],
            "added");
  // rfind with start position 0 can only match at the very beginning, so a result of 0 means that
  // the text starts with this heading.
  EXPECT_EQ(
      kav_json({"get-milestone-doc-context", "--project=docs", "--milestone=lch"})["context"].get<std::string>().rfind(
          "# Milestone Context Documents", 0),
      0u);
  auto deleted = as("admin", "DELETE", "/api/projects/docs/custom-docs/" + id);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  // Deleting the document took its milestone binding with it. A leftover binding would point to a
  // document that is gone.
  EXPECT_TRUE(call("GET", "/milestone-doc-bindings?project=docs").json["bindings"].empty());
}

// Writers saving versions of one document at once get consecutive numbers.
TEST_F(Planning, ConcurrentVersionWritesGetConsecutiveNumbers) {
  // Created without content, so no version exists yet and the ten writers below account for
  // numbers 1 to 10.
  auto doc = call("POST", "/api/projects/docs/custom-docs", Json{{"name", "Busy"}, {"library_category", "custom"}});
  ASSERT_EQ(doc.status, 201) << doc.body;
  const std::string path = "/api/projects/docs/custom-docs/" + doc.json["id"].dump();
  constexpr int WRITERS = 10;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < WRITERS; ++i)
    threads.emplace_back([&, i] {
      // Reading the highest number and adding one must be a single step in the service. Otherwise
      // two writers would arrive at the same number and one of them would fail or overwrite the
      // other.
      if (as("member", "POST", path + "/versions", Json{{"content", "from " + std::to_string(i)}}).status == 201) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, WRITERS);
  Json nums = Json::array();
  for (const auto& v : call("GET", path + "/versions").json) nums.push_back(v["version_num"]);
  // Newest first, with no gap and no repeat. The numbers do not say which writer got which.
  EXPECT_EQ(nums, Json({10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
  // Any writer may have come last, so the document's content is compared with its newest version
  // and not with a fixed text. The route takes the version's row id here, whereas kav's --version
  // takes the version number.
  const Json newest = call("GET", path + "/versions").json[0];
  EXPECT_EQ(call("GET", path).json["content"], call("GET", path + "/versions/" + newest["id"].dump()).json["content"]);
}

// An id that is not a number is a 400 and a well-formed id with no row is a 404. The same
// difference is checked on the /api routes and on the plain ones.
TEST_F(Planning, DocumentRoutesRefuseBadIdsAndSendOneCreationEvent) {
  const struct {
    const char* method;
    const char* target;
    int status;
    const char* error;
  } cases[] = {
      {"GET", "/api/projects/docs/custom-docs/abc", 400, "invalid custom doc id"},
      {"GET", "/api/projects/docs/custom-docs/1/versions/x", 400, "invalid id"},
      {"PATCH", "/api/projects/docs/custom-doc-categories/x", 400, "invalid category id"},
      {"GET", "/api/projects/docs/custom-docs/999999", 404, "custom doc not found"},
      {"GET", "/custom-docs/999999/versions?project=docs", 404, "custom doc not found: 999999"},
      {"GET", "/milestones/1/doc-context?project=docs&total_budget=x", 400,
       "total_budget and per_doc_budget must be integers"},
      {"GET", "/doc-content-structure?project=docs", 400, "doc_id query param required"},
      {"GET", "/doc-content-structure?project=docs&doc_id=z", 400, "doc_id must be an integer"},
  };
  // The PATCH row sends an empty object and the GET rows no body, so the id in the path is the
  // only thing left to object to.
  for (const auto& c : cases) {
    auto r =
        call(c.method, c.target, std::string(c.method) == "PATCH" ? std::optional<Json>(Json::object()) : std::nullopt);
    EXPECT_EQ(r.status, c.status) << c.target << ": " << r.body;
    EXPECT_EQ(r.json["error"], c.error) << c.target;
  }
  EXPECT_EQ(as("admin", "DELETE", "/api/projects/docs/custom-docs/999999").json,
            Json({{"ok", false}, {"error", "custom doc not found"}}));

  // The peer is shared by the suite, and earlier tests also create documents. Without the clear
  // their events would be counted here.
  gamification->clear();
  const Json body{{"name", "Once"}, {"doc_type", "once"}, {"library_category", "custom"}};
  // The second post is answered with 201 like the first, but it meets the same type and name and
  // so only updates the document. It must not earn a second event.
  EXPECT_EQ(as("member", "POST", "/api/projects/docs/custom-docs", body).status, 201);
  EXPECT_EQ(as("member", "POST", "/api/projects/docs/custom-docs", body).status, 201);
  // The response can arrive before the event reaches the peer. The loop waits up to 50 × 20 ms,
  // one second, and stops at the first event.
  for (int i = 0; i < 50 && badge_events().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The loop ends as soon as one event is there, so this pause gives a wrong second one time to
  // arrive before the comparison.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(badge_events(), std::vector<std::string>{"document_created"});
}

TEST_F(Planning, PromotingADraftThroughTheRoutes) {
  auto draft = as("member", "POST", "/wip-milestones", Json{{"project_name", "ideas"}, {"name", "Onboarding"}});
  ASSERT_EQ(draft.status, 201) << draft.body;
  const std::string wip = "/wip-milestones/" + draft.json["item"]["id"].dump();
  // The third idea brings `text` in place of `title`. All three have to count, as the totals after
  // the promotion show.
  auto ideas = as(
      "member", "POST", wip + "/ideas/bulk",
      Json{{"project_name", "ideas"},
           {"ideas",
            {Json{{"title", "Tour"}}, Json{{"title", "Tips"}}, Json{{"text", "Checklist"}, {"ai_generated", true}}}}});
  ASSERT_EQ(ideas.status, 201) << ideas.body;
  // The draft must survive this refusal, since it is promoted next.
  EXPECT_EQ(as("member", "DELETE", wip + "?project=ideas").status, 403);
  // Only events from the promotion itself should remain for the check at the end.
  gamification->clear();
  auto promoted = as("member", "POST", wip + "/promote", Json{{"project_name", "ideas"}});
  ASSERT_EQ(promoted.status, 200) << promoted.body;
  // The draft was given no abbreviation, so one is made from its name: Onboarding becomes ONBO.
  EXPECT_EQ(promoted.json["abbreviation"], "ONBO");
  // One intake entry is written for each idea, and below they are found with type feature.
  EXPECT_EQ(promoted.json["intake_written"], 3);
  const std::string m = promoted.json["milestone_id"].dump();
  // The ideas now hang on the new milestone. The draft itself is gone, which the 404 below
  // confirms.
  EXPECT_EQ(call("GET", "/milestones/" + m + "/ideas").json["ideas"].size(), 3u);
  EXPECT_EQ(call("GET", "/intake?project=ideas&type=feature").json["intake"].size(), 3u);
  EXPECT_EQ(call("GET", wip + "?project=ideas").status, 404);
  for (int i = 0; i < 50 && badge_events().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(badge_events(), std::vector<std::string>{"milestone_with_epics_activated"});
  // An idea of another project's milestone is not reachable by naming a different project.
  EXPECT_EQ(call("GET", "/milestones/" + m + "/ideas?project=docs").json, Json({{"error", "milestone not found"}}));
}

// ---- milestones, research, rules and environments through kav ----

// Runs kav commands against the service: every success is one JSON document
// (or the text form asked for) with exit 0, every refusal one error line with exit 1.
class KavSession {
 public:
  explicit KavSession(std::string cwd) : cwd_(std::move(cwd)) {}
  // Stderr must be empty even on success. The checks are non-fatal because a fatal one cannot be
  // used in a function that returns a value. Output that does not parse gives a null Json, on
  // which ["id"] still works, so the test runs on.
  Json ok(const std::vector<std::string>& args) {
    auto r = Planning::run_kav(args, cwd_);
    EXPECT_EQ(r.code, 0) << args[0] << ": " << r.err;
    EXPECT_EQ(r.err, "") << args[0];
    auto j = parse_json(r.out);
    EXPECT_TRUE(j) << args[0] << " printed: " << r.out;
    return j.value_or(Json());
  }
  // For commands with --format=text, whose output is not JSON and is compared as it stands, line
  // breaks included.
  std::string text(const std::vector<std::string>& args) {
    auto r = Planning::run_kav(args, cwd_);
    EXPECT_EQ(r.code, 0) << args[0] << ": " << r.err;
    return r.out;
  }
  // The whole of stderr must be this one JSON line, and stdout must stay empty, so a script can
  // rely on either stream alone.
  void refused(const std::vector<std::string>& args, const std::string& message) {
    auto r = Planning::run_kav(args, cwd_);
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_EQ(r.err, dump_line(Json{{"error", message}}) + "\n") << args[0];
  }

 private:
  std::string cwd_;
};

TEST_F(Planning, MilestoneIdeaAndResearchCommands) {
  KavSession kav(work->path().string());
  ASSERT_EQ(call("POST", "/epics", Json{{"project_name", "plan"}, {"epic_id", "EPIC-5"}, {"name", "E"}}).status, 201);
  // The tags are passed as a JSON array in one argument and must come back as an array, not as
  // text.
  auto added = kav.ok(
      {"add-milestone", "--project=plan", "--name=Launch", "--abbreviation=ln", "--tags=[\"ui\"]", "--category=Core"});
  EXPECT_EQ(added["abbreviation"], "LN");
  EXPECT_EQ(added["phase_id"], nullptr);  // no active phase at Core
  const std::string m = added["id"].dump();
  // The client puts its own opening before the service's message, so the expected text joins the
  // two.
  kav.refused({"add-milestone", "--project=plan", "--name=Other", "--abbreviation=LN"},
              "insert failed — name or abbreviation already taken for this project: abbreviation 'LN' is already used "
              "by another milestone in this project");
  EXPECT_EQ(kav.ok({"list-milestones", "--project=plan"})[0]["tags"], Json({"ui"}));
  EXPECT_EQ(kav.ok({"list-milestone-categories", "--project=plan"})[0]["name"], "Core");
  EXPECT_EQ(kav.ok({"update-milestone", "--project=plan", "--id=" + m, "--description=d"})["description"], "d");
  // A milestone can be named by abbreviation in either case or by its name: ln, LN and Launch lead
  // to the same row in the next lines. Linking the same epic again succeeds and is marked skipped.
  EXPECT_EQ(kav.ok({"link-milestone-epic", "--project=plan", "--milestone=ln", "--epic=EPIC-5"})["epic"], "EPIC-5");
  EXPECT_EQ(kav.ok({"link-milestone-epic", "--project=plan", "--milestone=LN", "--epic=EPIC-5"})["skipped"], true);
  EXPECT_EQ(kav.ok({"list-milestone-epics", "--project=plan", "--milestone=Launch"})[0]["epic_id"], "EPIC-5");
  EXPECT_EQ(kav.ok({"get-epic-milestone", "--project=plan", "--epic=epic-5"})["milestone"]["abbreviation"], "LN");
  const std::string idea =
      kav.ok({"add-milestone-idea", "--project=plan", "--milestone-id=" + m, "--title=Idea", "--impact=high"})["id"]
          .dump();
  EXPECT_EQ(kav.ok({"update-milestone-idea", "--project=plan", "--milestone-id=" + m, "--id=" + idea,
                    "--priority=High"})["priority"],
            "High");
  kav.ok({"delete-milestone-idea", "--project=plan", "--milestone-id=" + m, "--id=" + idea});

  const std::string wip =
      kav.ok({"add-wip-milestone", "--project=plan", "--name=Draft", "--abbreviation=dr"})["id"].dump();
  EXPECT_EQ(kav.ok({"list-wip-abbreviations", "--project=plan"}), Json({"DR"}));
  const std::string wip_idea =
      kav.ok({"add-wip-milestone-idea", "--project=plan", "--wip-milestone-id=" + wip, "--title=T"})["id"].dump();
  kav.ok(
      {"update-wip-milestone-idea", "--project=plan", "--wip-milestone-id=" + wip, "--id=" + wip_idea, "--title=T2"});
  EXPECT_EQ(kav.ok({"get-wip-milestone", "--project=plan", "--id=" + wip})["ideas"][0]["title"], "T2");
  kav.ok({"delete-wip-milestone-idea", "--project=plan", "--wip-milestone-id=" + wip, "--id=" + wip_idea});
  // The first idea has just been deleted, so this is the only one left for the promotion to count.
  kav.ok({"add-wip-milestone-idea", "--project=plan", "--wip-milestone-id=" + wip, "--title=Kept"});
  // With --skip-intake no intake entries are written. The one remaining idea is reported as
  // skipped instead.
  auto promoted =
      kav.ok({"promote-wip-milestone", "--project=plan", "--id=" + wip, "--skip-intake", "--category=Core"});
  EXPECT_EQ(promoted["intake_skipped"], 1);
  // Promotion uses up the draft, so its old id no longer resolves.
  kav.refused({"get-wip-milestone", "--project=plan", "--id=" + wip},
              "wip milestone " + wip + " not found for project 'plan'");
  const std::string other =
      kav.ok({"add-wip-milestone", "--project=plan", "--name=Gone", "--abbreviation=go"})["id"].dump();
  kav.ok({"delete-wip-milestone", "--project=plan", "--id=" + other});
  kav.ok({"delete-milestone", "--project=plan", "--id=" + m});
  kav.refused({"link-milestone-epic", "--project=plan", "--milestone=zz", "--epic=EPIC-5"},
              "milestone 'zz' not found for project 'plan'");

  // Research: a follow-up in a group, and items with their bracketed topic type.
  const std::string group = kav.ok({"add-research-group", "--project=plan", "--name=Ideas"})["group"]["id"].dump();
  kav.ok({"update-research-group", "--project=plan", "--id=" + group, "--name=Bright ideas"});
  EXPECT_EQ(kav.ok({"list-research-groups", "--project=plan"})[0]["name"], "Bright ideas");
  const std::string first = kav.ok({"add-research-session", "--project=plan", "--title=Offline"})["id"].dump();
  // The follow-up is posted to the route directly with the parent and group ids, which become
  // numbers again because `dump` had turned them into text.
  auto follow = call("POST", "/research-sessions",
                     Json{{"project_name", "plan"},
                          {"query", "More offline"},
                          {"parent_id", std::stoll(first)},
                          {"group_id", std::stoll(group)}});
  ASSERT_EQ(follow.status, 201) << follow.body;
  const Json sessions = kav.ok({"list-research-sessions", "--project=plan"});
  ASSERT_EQ(sessions.size(), 2u);
  // The newest session comes first, so index 0 is the follow-up and holds the parent and the
  // group.
  EXPECT_EQ(sessions[0]["parent_id"].dump(), first);
  EXPECT_EQ(sessions[0]["group_id"].dump(), group);
  auto item = kav.ok({"add-research-item", "--project=plan", "--topic-type=Feature", "--title=Sync",
                      "--response={\"status\": \"needs_input\", \"questions\": [{\"text\": \"How?\"}]}"});
  // The topic type is kept inside the query text, in brackets before the title. Listing takes it
  // apart again: the filter uses Feature and the title comes back as Sync.
  EXPECT_EQ(item["query"], "[Feature] Sync");
  // A session given a topic type is also a research item. That makes it the second entry in the
  // listing of all items below.
  kav.ok({"add-research-session", "--project=plan", "--title=Faster", "--topic-type=Optimization"});
  const Json features = kav.ok({"list-research-items", "--project=plan", "--topic-type=Feature"});
  ASSERT_EQ(features.size(), 1u);
  EXPECT_EQ(features[0]["title"], "Sync");
  // The question was sent without an id and receives q1.
  EXPECT_EQ(features[0]["questions"], Json::parse(R"([{"id": "q1", "text": "How?"}])"));
  // Sync and Faster. The two offline sessions have no topic type and are left out.
  EXPECT_EQ(kav.ok({"list-research-items", "--project=plan", "--active=all"}).size(), 2u);
  kav.refused(
      {"add-research-item", "--project=plan", "--topic-type=Feature", "--title=X", "--response={\"status\": 1}"},
      "Schema validation failed: response.status must be \"needs_input\", \"final_plan\", or \"ready_for_review\"");
  kav.ok({"delete-research-group", "--project=plan", "--id=" + group});
  kav.ok({"delete-research-session", "--project=plan", "--id=" + first});
  EXPECT_EQ(call("GET", "/api/projects/plan/research/sessions").json["sessions"][1]["parent_id"], nullptr);
}

TEST_F(Planning, RuleEnvironmentAndPromotionCommands) {
  KavSession kav(work->path().string());
  ASSERT_EQ(call("POST", "/epics", Json{{"project_name", "plan"}, {"epic_id", "EPIC-7"}, {"name", "E"}}).status, 201);
  const std::string g =
      kav.ok({"add-guideline", "--tier=global", "--name=Testing", "--body=global"})["guideline"]["id"].dump();
  // It has the same name as the global rule but a different body. The empty entry in "1,,2" does
  // no harm: the rule is still found under bucket 2.
  kav.ok({"add-guideline", "--tier=project", "--project=plan", "--name=Testing", "--body=ours", "--buckets=1,,2"});
  kav.ok({"update-guideline", "--id=" + g, "--criticality=advisory"});
  EXPECT_EQ(kav.ok({"toggle-guideline", "--id=" + g})["guideline"]["enabled"], 0);
  EXPECT_EQ(kav.ok({"list-guidelines", "--project=plan", "--bucket=2"}).size(), 1u);
  // The global rule of the same name was switched off just above, so only the project's line is
  // printed.
  EXPECT_EQ(kav.text({"get-merged-guidelines", "--project=plan", "--format=text"}), "[project] Testing: ours\n");
  kav.ok({"delete-guideline", "--id=" + g});
  const std::string s =
      kav.ok({"add-standard", "--tier=domain", "--domain=docker", "--name=Images", "--body=slim"})["standard"]["id"]
          .dump();
  kav.ok({"add-standard", "--tier=domain", "--domain=Python", "--name=Typing", "--body=hints"});
  kav.ok({"update-standard", "--id=" + s, "--body=small"});
  // Toggled twice, from on to off and back, because the merged list below needs this standard
  // enabled.
  EXPECT_EQ(kav.ok({"toggle-standard", "--id=" + s})["standard"]["enabled"], 0);
  EXPECT_EQ(kav.ok({"toggle-standard", "--id=" + s})["standard"]["enabled"], 1);
  EXPECT_EQ(kav.ok({"list-standards", "--tier=domain"}).size(), 2u);
  // --domain may be repeated. Each of the two values contributes its one standard.
  EXPECT_EQ(kav.ok({"get-merged-standards", "--project=plan", "--domain=Python", "--domain=docker"}).size(), 2u);
  kav.ok({"delete-standard", "--id=" + s});
  kav.refused({"add-guideline", "--tier=global", "--name=x"},
              "--tier, --name, and one of --body / --body-file are required");

  const std::string env =
      kav.ok({"add-environment", "--project=plan", "--name=staging", "--promotion-order=1"})["environment"]["id"]
          .dump();
  const std::string prod = kav.ok({"add-environment", "--project=plan", "--name=prod"})["environment"]["id"].dump();
  // prod is created without an order and gets 2 afterwards, which places it behind staging in the
  // listing.
  kav.ok({"update-environment", "--id=" + prod, "--promotion-order=2"});
  EXPECT_EQ(kav.ok({"list-environments", "--project=plan"})[1]["name"], "prod");
  const std::string mode = kav.ok({"add-product-mode", "--project=plan", "--name=App"})["product_mode"]["id"].dump();
  kav.ok({"update-product-mode", "--id=" + mode, "--description=the app"});
  EXPECT_EQ(kav.ok({"list-product-modes", "--project=plan"}).size(), 1u);
  // Platforms belong to no project, so other tests could add some. The listing is only checked for
  // not being empty.
  const std::string platform = kav.ok({"add-platform", "--name=Linux"})["platform"]["id"].dump();
  kav.ok({"update-platform", "--id=" + platform, "--description=x86"});
  EXPECT_FALSE(kav.ok({"list-platforms"}).empty());
  // The pairing joins environment, product mode and platform. Actions and gates hang on it and not
  // on the environment, so its id is needed for both.
  const std::string pairing =
      kav.ok({"add-environment-product-mode", "--environment-id=" + env, "--product-mode-id=" + mode,
              "--platform-id=" + platform})["environment_product_mode"]["id"]
          .dump();
  kav.ok({"update-environment-product-mode", "--id=" + pairing, "--active=1"});
  EXPECT_EQ(kav.ok({"list-environment-product-modes", "--environment-id=" + env})[0]["platform"]["name"], "Linux");
  const std::string action = kav.ok({"add-environment-action", "--environment-product-mode-id=" + pairing,
                                     "--action-type=deploy", "--instructions=run deploy"})["environment_action"]["id"]
                                 .dump();
  kav.ok({"update-environment-action", "--id=" + action, "--instructions=run deploy.sh"});
  // A toggle names the action and its pairing. It is switched back on right afterwards, since the
  // context text below must contain it.
  EXPECT_EQ(kav.ok({"toggle-environment-action", "--id=" + action,
                    "--environment-product-mode-id=" + pairing})["environment_action"]["enabled"],
            0);
  kav.ok({"toggle-environment-action", "--id=" + action, "--environment-product-mode-id=" + pairing});
  const std::string gate = kav.ok({"add-environment-gate", "--environment-product-mode-id=" + pairing,
                                   "--gate-name=e2e"})["environment_promotion_gate"]["id"]
                               .dump();
  kav.ok({"update-environment-gate", "--id=" + gate, "--description=end to end"});
  // Two toggles leave the gate enabled again. The promotion checks further down need it to block.
  kav.ok({"toggle-environment-gate", "--id=" + gate, "--environment-product-mode-id=" + pairing});
  kav.ok({"toggle-environment-gate", "--id=" + gate, "--environment-product-mode-id=" + pairing});
  // The gate exists, but not under pairing 999. The lookup uses both ids, so a mismatch is
  // reported as not found and nothing is switched.
  kav.refused({"toggle-environment-gate", "--id=" + gate, "--environment-product-mode-id=999"},
              "environment promotion gate not found: " + gate + " (under environment product mode 999)");
  EXPECT_EQ(kav.text({"get-environment-context", "--project=plan", "--environment=staging", "--format=text"}),
            "[staging] \n\n=== App ===\n\n-- deploy --\nrun deploy.sh\n");

  // Promotion: blocked while the gate has not passed, recorded once it has.
  EXPECT_EQ(kav.text({"get-promotion-status", "--project=plan", "--environment=staging", "--format=text"}),
            "can_promote: False\n\n[App] can_promote: False\n  [FAIL] e2e (required)\n\n"
            "BLOCKED -- failing required gate(s): App/e2e\n");
  // Results are keyed first by product mode name and then by gate name. Both must match the names
  // created above.
  const std::string passing = "--checks={\"App\": {\"e2e\": \"pass\"}}";
  // The results count for this call only. The step below is blocked again when it comes with empty
  // checks.
  EXPECT_EQ(kav.ok({"get-promotion-status", "--project=plan", "--environment=staging", passing})["can_promote"], true);
  // The shared part of two commands. They differ in the checks they carry, so the checks alone
  // decide between the refusal and the recorded step.
  const std::vector<std::string> step{"set-epic-promotion-step", "--project=plan",     "--epic=EPIC-7",
                                      "--environment=staging",   "--product-mode=App", "--action=promote",
                                      "--status=passed"};
  auto blocked = step;
  blocked.push_back("--checks={}");
  kav.refused(blocked, "BLOCKED -- failing required gate(s): App/e2e");
  auto recorded = step;
  recorded.push_back(passing);
  recorded.push_back("--detail={\"run\": 7}");
  EXPECT_EQ(kav.ok(recorded)["epic_promotion_step"]["detail"], Json({{"run", 7}}));
  // Only the promote step was recorded, so deploy and test stay pending. prod has no product mode
  // attached and shows just its heading.
  EXPECT_EQ(kav.text({"get-epic-promotion-status", "--project=plan", "--epic=EPIC-7", "--format=text"}),
            "Epic EPIC-7\n\n=== staging ===\n  [App]\n    deploy: pending\n    test: pending\n    promote: passed\n"
            "\n=== prod ===\n");
  EXPECT_EQ(kav.ok({"get-epic-promotion-status", "--project=plan", "--epic=EPIC-7"})["environments"].size(), 2u);

  // Removed from the inside out: gate and action, then the pairing that holds them, then what the
  // pairing refers to.
  kav.ok({"delete-environment-gate", "--id=" + gate});
  kav.ok({"delete-environment-action", "--id=" + action});
  kav.ok({"delete-environment-product-mode", "--id=" + pairing});
  kav.ok({"delete-platform", "--id=" + platform});
  kav.ok({"delete-product-mode", "--id=" + mode});
  kav.ok({"delete-environment", "--id=" + prod});
  kav.refused({"delete-environment", "--id=" + prod}, "environment not found: " + prod);
}

// ---- the board, the session queue and the read models ----

TEST_F(Planning, TenAddsToOneQueueAtOnceTakeTenPlaces) {
  constexpr int ADDS = 10;
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so no lock is needed. The starting value -1 stays
  // when an add fails and would then sort to the front and break the comparison.
  std::vector<int64_t> positions(ADDS, -1);
  for (int i = 0; i < ADDS; ++i)
    threads.emplace_back([&, i] {
      // The launch text looks like shell input on purpose. It must be stored as plain data and is
      // read back unchanged below.
      auto r = as(
          "member", "POST", "/session-queue",
          Json{{"project_name", "queue"}, {"session_id", "s" + std::to_string(i)}, {"launch_spec", "--x; rm -rf /"}});
      if (r.status == 201) positions[i] = r.json["position"].get<int64_t>();
    });
  for (auto& t : threads) t.join();
  // Which session gets which place is up to chance, so only the set of places 1 to 10 is checked.
  std::sort(positions.begin(), positions.end());
  EXPECT_EQ(positions, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  const Json queue = call("GET", "/session-queue?project=queue").json["queue"];
  ASSERT_EQ(queue.size(), 10u);
  EXPECT_EQ(queue[9]["position"], 10);
  EXPECT_EQ(queue[0]["launch_spec"], "--x; rm -rf /");
  // The first session is read from the queue because the race decided it.
  auto first = queue[0]["session_id"].get<std::string>();
  EXPECT_EQ(
      call("POST", "/session-queue/move", Json{{"project_name", "queue"}, {"session_id", first}, {"direction", "up"}})
          .json,
      Json({{"error", "already_first"}}));
  // The member's refusal must leave the entry in place, or the admin's delete after it would have
  // nothing to remove.
  EXPECT_EQ(as("member", "DELETE", "/session-queue?project=queue&session_id=" + first).status, 403);
  EXPECT_EQ(as("admin", "DELETE", "/session-queue?project=queue&session_id=" + first).status, 200);
  EXPECT_EQ(call("GET", "/session-queue/position?project=queue&session_id=" + first).json,
            Json({{"error", "not_found"}}));
}

TEST_F(Planning, BoardRoutesAndReadModels) {
  ASSERT_EQ(call("POST", "/epics", Json{{"project_name", "board"}, {"epic_id", "EPIC-1"}, {"name", "E"}}).status, 201);
  add_story("board", "EPIC-1-S01");
  add_story("board", "EPIC-1-S02");
  const std::string pm = "/api/projects/board/pm";
  // Moving the epic's card takes its stories along: both appear under approved although only the
  // epic was moved.
  EXPECT_EQ(
      call("POST", pm + "/move", Json{{"id", "EPIC-1"}, {"fromColumn", "backlog"}, {"toColumn", "approved"}}).json,
      Json({{"success", true}}));
  auto b = call("GET", pm + "/board").json;
  EXPECT_EQ(b["epics"]["approved"][0]["id"], "EPIC-1");
  EXPECT_EQ(b["stories"]["approved"].size(), 2u);
  EXPECT_EQ(call("GET", pm + "/board?phase_id=x").json, Json({{"error", "phase_id and service_id must be integers"}}));
  auto missing = call("POST", pm + "/move", Json{{"id", "EPIC-9"}, {"fromColumn", "backlog"}, {"toColumn", "review"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json, Json({{"success", false}, {"error", "card 'EPIC-9' not found"}}));
  // The id is decoded, trimmed and upper-cased, so "%20epic-1-s01%20" reaches EPIC-1-S01.
  EXPECT_EQ(call("POST", pm + "/flag/%20epic-1-s01%20").json, Json({{"ok", true}, {"flagged", true}}));
  // This route archives the epic together with its two stories, whereas PATCH /epics/…/archive
  // refuses while stories are active.
  EXPECT_EQ(call("POST", pm + "/archive-epic/epic-1").json, Json({{"ok", true}, {"archived_stories", 2}}));
  EXPECT_EQ(call("GET", pm + "/archive").json["stories"].size(), 2u);
  EXPECT_EQ(call("POST", pm + "/reactivate/EPIC-1-S09").status, 404);

  // Both steps depend on the state left by the lines above, where the two stories were approved
  // and then archived with their epic.
  EXPECT_EQ(call("GET", "/project-start-checks/stories-progress?project=board").json,
            Json::parse(R"({"steps": [{"step_key": "stories_approved_worked", "status": "complete"},
                                      {"step_key": "stories_completed_reviewed", "status": "complete"}]})"));
  EXPECT_EQ(call("GET", "/project-start-checks/milestone-promoted?project=board").json,
            Json({{"step_key", "milestone_promoted"}, {"status", "complete"}}));
  // The archived stories are counted as completed, and no other status is listed, not even with a
  // zero.
  EXPECT_EQ(call("GET", "/metrics-overview?projects=board").json["stories_by_status"], Json({{"completed", 2}}));
  EXPECT_EQ(call("GET", "/token-usage-by-epic?project=board").json, Json({{"token_usage_by_epic", Json::array()}}));
  auto item = as("member", "POST", "/plan-items", Json{{"project_name", "board"}, {"title", "Later"}});
  ASSERT_EQ(item.status, 201);
  // The first plan item of a project gets sort order 0.
  EXPECT_EQ(item.json["item"]["sort_order"], 0);
  EXPECT_EQ(as("member", "PUT", "/refinement-prompt", Json{{"project_name", "board"}, {"template", "T"}}).json,
            Json({{"ok", true}, {"template", "T"}}));
  EXPECT_EQ(call("GET", "/refinement-prompt?project=board").json, Json({{"template", "T"}}));
}

}  // namespace
}  // namespace kav::test
