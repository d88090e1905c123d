// kav-execution end to end, with the real kav-core and recording peers for
// Planning, Security and Skills; a second kav-execution files its test-result
// intake in a real kav-planning and wants an upload key.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "e2e/harness.hpp"
#include "fakes/recording_server.hpp"
#include "support/platform_fixture.hpp"

namespace kav::test {
namespace {

// Starts kav-execution as a real process and checks it over HTTP, with a real kav-core behind it.
// One instance, svc, talks to recording peers that answer from a script, so a test can see which
// requests went out. The other, linked, talks to a real kav-planning and is the one given an
// upload key. The processes and their databases last for the whole suite, and SetUp resets just
// the recorders. Rows from earlier tests therefore stay, and tests that count rows use project
// names of their own.
class Execution : public ::testing::Test {
 protected:
  // One kav-core serves real_planning, linked and svc, so a project created in it is known to all
  // three.
  static inline std::unique_ptr<ServiceProcess> core;
  static inline std::unique_ptr<RecordingServer> planning, security, skills;
  static inline std::unique_ptr<ServiceProcess> svc;
  static inline std::unique_ptr<ServiceProcess> real_planning, linked;
  // Only linked receives this key in its environment; svc is started without one, and its uploads
  // are sent without an X-Api-Key header.
  static constexpr const char* UPLOAD_KEY = "upload-key-42";

  // The order matters: each process gets its peers' addresses through its environment at launch,
  // so a peer must be up and have its URL before the service that calls it starts.
  static void SetUpTestSuite() {
    core = std::make_unique<ServiceProcess>("kav-core");
    // Infrastructure and Gamification are not started in this suite. Their addresses point at
    // loopback port 1, where normally nothing listens, so a call there is refused at once instead
    // of reaching some other program.
    real_planning = std::make_unique<ServiceProcess>(
        "kav-planning", std::vector<std::string>{},
        std::map<std::string, std::optional<std::string>>{{"CORE_SERVICE_URL", core->base_url()},
                                                          {"INFRASTRUCTURE_SERVICE_URL", "http://127.0.0.1:1"},
                                                          {"GAMIFICATION_SERVICE_URL", "http://127.0.0.1:1"}});
    linked = std::make_unique<ServiceProcess>(
        "kav-execution", std::vector<std::string>{},
        std::map<std::string, std::optional<std::string>>{{"CORE_SERVICE_URL", core->base_url()},
                                                          {"PLANNING_SERVICE_URL", real_planning->base_url()},
                                                          {"TEST_RESULTS_API_KEY", UPLOAD_KEY}});
    planning = std::make_unique<RecordingServer>();
    security = std::make_unique<RecordingServer>();
    skills = std::make_unique<RecordingServer>();
    // Core is real here because project lookups need true answers; the other three peers are
    // recorders whose replies each test scripts.
    svc = std::make_unique<ServiceProcess>(
        "kav-execution", std::vector<std::string>{},
        std::map<std::string, std::optional<std::string>>{{"CORE_SERVICE_URL", core->base_url()},
                                                          {"PLANNING_SERVICE_URL", planning->url()},
                                                          {"SECURITY_SERVICE_URL", security->url()},
                                                          {"SKILLS_SERVICE_URL", skills->url()}});
  }
  // Services go down before the peers whose addresses they hold: linked before real_planning, both
  // kav-execution instances before core, and the recorders at the end. Without the resets these
  // static pointers would live until the program exits.
  static void TearDownTestSuite() {
    linked.reset();
    real_planning.reset();
    svc.reset();
    core.reset();
    planning.reset();
    security.reset();
    skills.reset();
  }
  // Clearing the recorded requests lets a test read requests()[0] as its own first call. The
  // default reply is put back as well, since several tests leave a 503, 404 or 500 default behind.
  void SetUp() override {
    for (auto* peer : {planning.get(), security.get(), skills.get()}) {
      peer->clear();
      peer->set_default(Scripted{});
    }
  }
  // Both helpers go to svc with the service key that call() adds by default. Tests about user
  // credentials pass false as the last argument to leave that key out.
  static HttpCall get(const std::string& target) { return svc->call("GET", target); }
  static HttpCall post(const std::string& target, const Json& body) { return svc->call("POST", target, body); }
};

TEST_F(Execution, SkeletonAnswersHealthPreflightAndRefusals) {
  // The final false drops the service key: health and preflight must answer a caller who has no
  // credential.
  auto health = svc->call("GET", "/health", std::nullopt, {}, false);
  ASSERT_EQ(health.status, 200);
  EXPECT_EQ(health.json["db_path"], (svc->db_dir() / "execution/execution.db").string());
  // The count covers the whole schema, so adding or removing a table means changing this number
  // too.
  EXPECT_EQ(health.json["tables"].size(), 26u);
  EXPECT_EQ(health.header("Access-Control-Allow-Origin"), "*");

  auto preflight = svc->call("OPTIONS", "/api/token-usage", std::nullopt, {}, false);
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.header("Access-Control-Allow-Methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  EXPECT_EQ(preflight.header("Access-Control-Allow-Headers"), "Content-Type, X-Api-Key");

  // Each row is a request that must be refused, with its exact error text. The double slash in two
  // targets stands for an empty project name, which is a 400 and not an unknown route.
  const struct {
    const char* method;
    const char* target;
    std::optional<std::string> body;
    int status;
    const char* error;
  } cases[] = {
      {"POST", "/api/token-usage", "{not json", 400, "invalid JSON"},
      {"GET", "/api/projects//skill-runs", std::nullopt, 400, "project name required"},
      {"GET", "/api/projects//tokens/summary", std::nullopt, 400, "project name required"},
      {"GET", "/api/projects/p/nothing-here", std::nullopt, 404, "not found"},
      {"GET", "/nothing", std::nullopt, 404, "not found"},
      {"PATCH", "/api/projects/p/skill-runs/abc", R"({"status": "failed"})", 400, "invalid id"},
      {"GET", "/api/projects/p/skill-runs?page_size=x", std::nullopt, 400, "invalid page_size"},
      {"GET", "/api/projects/p/token-events?limit=-1", std::nullopt, 400, "invalid limit"},
      {"GET", "/api/projects/p/tokens/summary?phase_id=abc", std::nullopt, 400,
       "invalid phase_id: 'abc' (must be a whole number)"},
  };
  for (const auto& c : cases) {
    // raw() is used because one body is deliberately not valid JSON and could not be passed as a
    // Json value. The service key is given by hand, so that the refusals come from the routes and
    // not from the credential check.
    auto r = svc->raw(c.method, c.target, c.body, {{"X-Internal-Key", TEST_SERVICE_KEY}});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
    EXPECT_EQ(r.json["error"], c.error) << c.target;
  }
  // %20 decodes to a single space, so this covers both a whitespace value and an empty one.
  // Compare phase_id=abc in the table above, which is a 400.
  EXPECT_EQ(get("/api/projects/p/tokens/summary?phase_id=%20&service_id=").status, 200);  // blank: no filter
}

TEST_F(Execution, CallersNeedACredentialAndWritersAMember) {
  // The fixture works on the platform database in svc's own directory, so the accounts and tokens
  // added here are the ones the running service checks.
  PlatformFixture platform(svc->db_dir() / "platform/platform.db");
  const std::string viewer = platform.add_token(platform.add_user("v@x", "viewer"));
  const std::string member = platform.add_token(platform.add_user("m@x", "member"));
  auto as = [](const std::string& token) { return http::HeaderList{{"Authorization", "Bearer " + token}}; };
  // A user reaches only projects Core knows (this one has no tenant: open to every caller).
  EXPECT_EQ(svc->call("GET", "/api/projects/roles/skill-runs", std::nullopt, as(viewer), false).status, 404);
  // Creating the project in Core is what turns the viewer's 404 into the 200 below; the token and
  // the path stay the same.
  ASSERT_EQ(core->call("POST", "/projects", Json{{"name", "roles"}}).status, 201);
  // Even a project open to every caller needs some credential: with neither key nor token the
  // reply is 401.
  EXPECT_EQ(svc->call("GET", "/api/projects/roles/skill-runs", std::nullopt, {}, false).status, 401);
  EXPECT_EQ(svc->call("GET", "/api/projects/roles/skill-runs", std::nullopt, as(viewer), false).status, 200);
  // The same body is sent by both roles, so only the role can explain 403 for the viewer and 201
  // for the member.
  const Json run{{"skill_name", "build"}};
  EXPECT_EQ(svc->call("POST", "/api/projects/roles/skill-runs", run, as(viewer), false).status, 403);
  EXPECT_EQ(svc->call("POST", "/api/projects/roles/skill-runs", run, as(member), false).status, 201);
}

TEST_F(Execution, TokenIngestCountsInputAndOutputOnly) {
  // input_tokens is sent as the string "12" and is accepted as a number. The total is 12 + 30 =
  // 42; the 7 cache tokens are left out of it.
  auto ok = post("/api/token-usage", Json{{"project_name", "ingest"},
                                          {"skill_name", "build"},
                                          {"input_tokens", "12"},
                                          {"output_tokens", 30},
                                          {"cache_tokens", 7}});
  ASSERT_EQ(ok.status, 201) << ok.body;
  EXPECT_EQ(ok.json["total_tokens"], 42);
  EXPECT_TRUE(ok.json["token_usage_id"].is_number_integer());
  EXPECT_TRUE(ok.json["token_event_id"].is_number_integer());

  // A numeric string with a leading zero is refused, unlike "12" above, and the error names the
  // field at fault.
  auto bad =
      post("/api/token-usage",
           Json{{"project_name", "ingest"}, {"skill_name", "build"}, {"input_tokens", "012"}, {"output_tokens", 30}});
  EXPECT_EQ(bad.status, 400);
  // The body is compared as text, so its spacing and key order are part of what callers may rely
  // on.
  EXPECT_EQ(bad.body,
            R"({"error": "validation failed", "details": {"fields": {"input_tokens": "must be an integer"}}})");
  // One row, not two: the refused request must leave nothing behind.
  EXPECT_EQ(get("/api/projects/ingest/token-usage").json["token_usage"].size(), 1u);
}

TEST_F(Execution, ConcurrentIngestionsAllLandAndAddUp) {
  constexpr int N = 40;
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own element and no lock is needed. Growing
  // the vector while they run would move the elements under them.
  std::vector<int> statuses(N);
  for (int i = 0; i < N; ++i)
    threads.emplace_back([&, i] {
      // i % 4 spreads the 40 requests over the four skill names s0 to s3, ten each, so writers
      // also meet on the same skill. Input differs per request, which makes a lost or doubled
      // event show in the sum.
      statuses[i] = post("/api/token-usage", Json{{"project_name", "busy"},
                                                  {"skill_name", "s" + std::to_string(i % 4)},
                                                  {"input_tokens", i},
                                                  {"output_tokens", 1000},
                                                  {"cache_tokens", 5}})
                        .status;
    });
  for (auto& t : threads) t.join();
  for (int s : statuses) EXPECT_EQ(s, 201);
  // The limit is set well above 40, so that a smaller default page cannot hide events.
  EXPECT_EQ(get("/api/projects/busy/token-events?limit=1000").json["events"].size(), size_t{N});
  Json rows = get("/api/projects/busy/tokens/summary").json["rows"];
  // Summing over the returned rows keeps the check independent of how the summary groups them.
  int64_t total = 0, input = 0, cache = 0;
  for (const auto& r : rows) {
    total += r["total"].get<int64_t>();
    input += r["input"].get<int64_t>();
    cache += r["cache"].get<int64_t>();
  }
  // Inputs run from 0 to 39, so the sum is 40 * 39 / 2 = 780.
  EXPECT_EQ(input, N * (N - 1) / 2);
  // 780 + 40 * 1000 = 40780. The cache sum, 40 * 5 = 200, is reported separately and must not be
  // in the total.
  EXPECT_EQ(total, input + N * 1000);
  EXPECT_EQ(cache, N * 5);
  // The overview across projects must arrive at the same total as the per-project summary.
  EXPECT_EQ(get("/metrics-overview?projects=busy").json["total_tokens"], total);
}

// Eight members writing runs at once (start, update, research) with their own
// tokens: no server error, and every acknowledged write is stored.
TEST_F(Execution, ConcurrentWritersWithTokensAllLand) {
  PlatformFixture platform(svc->db_dir() / "platform/platform.db");
  // One member account is made, and all the threads send its token.
  const std::string token = "Bearer " + platform.add_token(platform.add_user("writer@x", "member"));
  // A user token reaches only projects Core knows, so without this each write would be refused.
  ASSERT_EQ(core->call("POST", "/projects", Json{{"name", "crowd"}}).status, 201);
  constexpr int CLIENTS = 8, ROUNDS = 10;
  // Atomic because all the client threads count into them; they are compared only after the joins.
  std::atomic<int> server_errors{0}, acknowledged{0};
  auto send = [&](const std::string& method, const std::string& target, const Json& body) {
    auto r = svc->call(method, target, body, {{"Authorization", token}}, false);
    // Status 0 counts as a server error here, so a call that yields no HTTP status cannot pass
    // unnoticed.
    if (r.status >= 500 || r.status == 0) ++server_errors;
    if (r.status == 200 || r.status == 201) ++acknowledged;
    return r;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < CLIENTS; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < ROUNDS; ++i) {
        // The PATCH needs the id from this reply, so the two run in order within a thread while
        // the threads overlap each other. value() gives 0 for an object without an id instead of
        // throwing; an exception leaving a std::thread would end the whole test program.
        auto run = send("POST", "/api/projects/crowd/skill-runs", Json{{"skill_name", "build"}});
        send("PATCH", "/api/projects/crowd/skill-runs/" + std::to_string(run.json.value("id", 0)),
             Json{{"status", "completed"}, {"tokens_total", 10}});
        send("POST", "/api/projects/crowd/research/run-sessions", Json{{"title", "look"}});
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(server_errors, 0);
  // 8 clients * 10 rounds * 3 writes = 240; a single refused write makes the count fall short.
  EXPECT_EQ(acknowledged, CLIENTS * ROUNDS * 3);
  auto runs = get("/api/projects/crowd/skill-runs?page_size=1000&status=completed").json;
  // The filter asks for completed runs, so 80 proves that both the creates and the later updates
  // were stored.
  EXPECT_EQ(runs["total"], CLIENTS * ROUNDS);
  EXPECT_EQ(get("/api/projects/crowd/research/run-sessions?limit=1000").json["runs"].size(), size_t{CLIENTS * ROUNDS});

  // Sent through raw() as ready-made text. The nested body must be refused as a bad request, and
  // the read after it shows that the process is still serving.
  auto deep = svc->raw("POST", "/api/projects/crowd/skill-runs", deeply_nested_body(),
                       {{"Authorization", token}, {"Content-Type", "application/json"}});
  EXPECT_EQ(deep.status, 400) << deep.body;
  EXPECT_EQ(get("/api/projects/crowd/skill-run-names").status, 200);
}

TEST_F(Execution, RunsAreUpdatedOnlyThroughTheirOwnProject) {
  // The session id contains a slash on purpose; the lookup further down has to send it as %2F.
  auto created = post("/api/projects/alpha/skill-runs", Json{{"skill_name", "build"}, {"session_id", "sess/1"}});
  ASSERT_EQ(created.status, 201);
  const std::string id = std::to_string(created.json["id"].get<int64_t>());
  // A second run with the same session id in another project, created later, so that the session
  // lookup has two candidates.
  post("/api/projects/beta/skill-runs", Json{{"skill_name", "build"}, {"session_id", "sess/1"}});

  EXPECT_EQ(post("/api/projects/alpha/skill-runs", Json::object()).json["error"], "skill_name is required");
  // An empty object is a 400 and not a silent success, so a caller learns that nothing was
  // changed.
  auto empty = svc->call("PATCH", "/api/projects/alpha/skill-runs/" + id, Json::object());
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.json["error"], "no fields to update");
  // The id exists, but under alpha. Reached through beta it gets "run not found", so the reply
  // does not reveal that the run belongs to another project.
  auto other = svc->call("PATCH", "/api/projects/beta/skill-runs/" + id, Json{{"status", "failed"}});
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(other.json["error"], "run not found");
  EXPECT_EQ(svc->call("PATCH", "/api/projects/alpha/skill-runs/" + id, Json{{"status", "completed"}}).json,
            Json({{"ok", true}}));

  // The newest run of the session, whichever project it belongs to.
  auto session = get("/api/session-runs/sess%2F1");
  ASSERT_EQ(session.status, 200);
  EXPECT_EQ(session.json["run"]["project_name"], "beta");
  EXPECT_EQ(get("/api/session-runs/none").json["error"], "session not found");
  // Exactly one completed run in alpha: the PATCH through its own project took effect, and the one
  // through beta did not mark it failed.
  EXPECT_EQ(get("/api/projects/alpha/skill-runs?status=completed").json["total"], 1);
}

TEST_F(Execution, KilledServiceMarksItsRunningRowsInterruptedAtNextStart) {
  // Neither row is ever completed, so both are still open when the process dies.
  auto run = post("/api/projects/crash/skill-runs", Json{{"skill_name", "build"}});
  auto research = post("/api/projects/crash/research/run-sessions", Json{{"title", "caching"}});
  ASSERT_EQ(run.status, 201);
  ASSERT_EQ(research.status, 201);
  // A hard kill gives the process no chance to tidy up its rows. The change to interrupted must
  // therefore come from the next start, working on what is in the database.
  svc->kill9();
  svc->start();
  Json row = get("/api/projects/crash/skill-runs").json["runs"][0];
  EXPECT_EQ(row["status"], "interrupted");
  // The restart fills in completed_at but leaves duration_seconds null, so code reading
  // interrupted runs must not expect both.
  EXPECT_TRUE(row["completed_at"].is_string());
  EXPECT_EQ(row["duration_seconds"], nullptr);
  EXPECT_EQ(get("/api/projects/crash/research/run-sessions").json["runs"][0]["run_status"], "interrupted");
  // A caller cannot PATCH this run to interrupted; in this test the state comes only from the
  // restart.
  EXPECT_EQ(svc->call("PATCH", "/api/projects/crash/skill-runs/" + std::to_string(row["id"].get<int64_t>()),
                      Json{{"status", "interrupted"}})
                .status,
            400);
}

TEST_F(Execution, ProjectMetricsNeedACoreProjectAndDegradeWithoutPlanning) {
  // The space in the name makes the encoding visible: %20 in the path arrives here and "+" in the
  // query goes out to Planning.
  ASSERT_EQ(core->call("POST", "/projects", Json{{"name", "my app"}}).status, 201);
  // Gives the project 3 + 4 = 7 tokens in kav-execution's own database, which become total_tokens
  // in the reply.
  post("/api/token-usage",
       Json{{"project_name", "my app"}, {"skill_name", "s"}, {"input_tokens", 3}, {"output_tokens", 4}});
  // Scripted replies are used up in the order pushed, so this one must match the first request,
  // for the metrics, and the next one the second, for usage by epic. Swapping the service's two
  // calls would break the test.
  planning->push(Scripted{200, R"({"stories_by_status": {"pending": 2, "completed": 3}, "document_count": 4,
                                   "milestone_count": 1, "security_findings": 2})"});
  planning->push(
      Scripted{200, R"({"token_usage_by_epic": [{"epic_id": "EPIC-1", "epic_name": "A", "total_tokens": 7}]})"});
  auto full = get("/api/projects/my%20app/metrics-overview");
  ASSERT_EQ(full.status, 200) << full.body;
  // total_stories is in no scripted reply: it is the sum of stories_by_status, 2 + 3 = 5. The
  // zeros for open_bug_count and activity_count do not come from the scripts either.
  EXPECT_EQ(full.json, Json::parse(R"({"project_name": "my app", "total_tokens": 7, "total_stories": 5,
      "stories_by_status": {"pending": 2, "completed": 3}, "document_count": 4, "milestone_count": 1,
      "open_bug_count": 0, "security_findings": 2, "activity_count": 0,
      "token_usage_by_epic": [{"epic_id": "EPIC-1", "epic_name": "A", "total_tokens": 7}]})"));
  auto seen = planning->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/metrics-overview?projects=my+app");
  EXPECT_EQ(seen[1].target, "/token-usage-by-epic?project=my+app");
  // The service identifies itself to Planning with the shared service key.
  EXPECT_EQ(seen[0].header("X-Internal-Key"), TEST_SERVICE_KEY);

  // Both pushed replies are used up, so from here each call to Planning gets this 503.
  planning->set_default(Scripted{503, R"({"error": "down"})"});
  auto degraded = get("/api/projects/my%20app/metrics-overview");
  // With Planning down the page still answers 200. Its parts become an empty object, 0 and an
  // empty array, so clients find the types they expect.
  EXPECT_EQ(degraded.status, 200);
  EXPECT_EQ(degraded.json["stories_by_status"], Json::object());
  EXPECT_EQ(degraded.json["total_stories"], 0);
  EXPECT_EQ(degraded.json["token_usage_by_epic"], Json::array());

  // This route asks Core about the project even for a service-key caller, whereas token ingestion
  // above accepts project names that Core was never told about.
  auto unknown = get("/api/projects/ghost/metrics-overview");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json["error"], "project 'ghost' not found");
}

TEST_F(Execution, TokensByStoryFailsWithPlanningAndByUnitDegradesPerSource) {
  // The three epics cover the shaping rules: EPIC-2 has null usage and is dropped, priority is
  // removed from EPIC-1, and the rest are sorted by usage, highest first, so 12.5 comes before 5.
  planning->push(Scripted{200, R"({"epics": [{"epic_id": "EPIC-1", "name": "A", "token_usage": 5, "priority": 1},
                                            {"epic_id": "EPIC-2", "name": "B", "token_usage": null},
                                            {"epic_id": "EPIC-3", "name": "C", "token_usage": 12.5}]})"});
  planning->push(Scripted{200, R"({"stories": [{"story_id": "EPIC-1-S01", "epic_id": "EPIC-1", "title": "t",
                                              "token_usage": 5}]})"});
  auto ok = get("/api/projects/unit%2Fx/tokens/by-story");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json, Json::parse(R"({"epics": [{"epic_id": "EPIC-3", "name": "C", "token_usage": 12.5},
                                              {"epic_id": "EPIC-1", "name": "A", "token_usage": 5}],
                                    "stories": [{"story_id": "EPIC-1-S01", "epic_id": "EPIC-1", "title": "t",
                                                 "token_usage": 5}]})"));
  // The slash in the project name stays encoded as %2F in the query sent on.
  EXPECT_EQ(planning->requests()[0].target, "/epics?project=unit%2Fx");

  // Unlike the metrics overview, this route has nothing to show without Planning. It fails with
  // 500 and passes on both the peer's status and its error text.
  planning->set_default(Scripted{503, R"({"error": "down"})"});
  auto failed = get("/api/projects/p/tokens/by-story");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.json["error"], "planning service returned 503: down");

  // A failing reply that is not JSON has no error field to quote, so the message below uses the
  // standard phrase for status 500 and not the body "oops".
  security->set_default(Scripted{500, "oops", "text/plain"});
  skills->push(Scripted{200, R"({"enhancements": [{"id": 1, "token_usage": 9}]})"});
  auto units = get("/api/projects/unit%2Fx/tokens/by-unit");
  ASSERT_EQ(units.status, 200);
  // One failing source leaves an empty list and an entry in errors, while the other source's data
  // still comes through and the status stays 200.
  EXPECT_EQ(units.json["security_tickets"], Json::array());
  EXPECT_EQ(units.json["skill_enhancements"], Json::parse(R"([{"id": 1, "token_usage": 9}])"));
  EXPECT_EQ(units.json["errors"], Json({{"security_tickets", "security service returned 500: Internal Server Error"}}));
  EXPECT_EQ(security->requests()[0].target, "/api/projects/unit%2Fx/security-tickets-token-usage");
  // Skills is asked without a project, unlike Security, whose path carries it.
  EXPECT_EQ(skills->requests()[0].target, "/skills/enhancements-token-usage");
}

// The quality routes as callers see them: statuses, refusals, and which rows
// another project's path reaches.
TEST_F(Execution, QualityRoutesAnswerAsTheirContractsSay) {
  const std::string q = "/api/projects/qa/quality";
  // An empty steps_to_reproduce is accepted; only the missing title is refused, in a case below.
  auto bug = post(q + "/bugs", Json{{"title", "crash on save"}, {"severity", "high"}, {"steps_to_reproduce", ""}});
  ASSERT_EQ(bug.status, 201) << bug.body;
  const std::string bug_id = std::to_string(bug.json["id"].get<int64_t>());
  auto item = post(q + "/approval-queue", Json{{"action_type", "deployment"}, {"description", "ship"}});
  ASSERT_EQ(item.status, 201) << item.body;
  const std::string item_id = std::to_string(item.json["id"].get<int64_t>());
  auto ui = post(q + "/regression-runs/ui-trigger", Json{{"scope", "api"}});
  ASSERT_EQ(ui.status, 201) << ui.body;
  const std::string run_id = std::to_string(ui.json["id"].get<int64_t>());
  // The poll_url must name the run just created, as the caller follows it to see the outcome.
  EXPECT_EQ(ui.json["poll_url"], "/api/projects/qa/quality/regression-runs/" + run_id);

  // The rows run from top to bottom and build on each other. The pending count of 1 holds only
  // until the approval is accepted, and the metrics show one open bug because the delete comes
  // last. Note the different answers for a missing row: PATCH on bug 999 says ok, while an unknown
  // approval item is a 400 and an unknown run a 404.
  const struct {
    const char* method;
    std::string target;
    std::optional<Json> body;
    int status;
    Json reply;  // the whole reply, or just its error text
  } cases[] = {
      {"GET", q + "/bugs?status=open&status=in_progress&severity=high", std::nullopt, 200, nullptr},
      {"PATCH", q + "/bugs/" + bug_id, Json{{"status", "open"}}, 400,
       "invalid transition: 'open' -> 'open'. Allowed: closed, in_progress, resolved, wont_fix"},
      {"PATCH", q + "/bugs/999", Json{{"status", "closed"}}, 200, Json{{"ok", true}}},
      {"POST", q + "/bugs", Json{{"severity", "low"}}, 400, "title is required"},
      {"GET", q + "/bugs?phase_id=x", std::nullopt, 400, "invalid phase_id: 'x' (must be a whole number)"},
      {"GET", q + "/bug-metrics", std::nullopt, 200,
       Json{{"total_open", 1}, {"by_severity", {{"high", 1}}}, {"opened_last_7_days", 1}, {"total", 1}}},
      {"GET", "/api/code-review/pending-count?project=qa", std::nullopt, 200, Json{{"count", 1}}},
      {"GET", "/api/code-review/pending-count", std::nullopt, 400, "project query param required"},
      {"PATCH", "/api/projects/other/quality/approval-queue/" + item_id, Json{{"status", "approved"}}, 400,
       "item not found: " + item_id},
      {"PATCH", q + "/approval-queue/" + item_id, Json{{"status", "approved"}, {"reviewer", "ann"}}, 200,
       Json{{"ok", true}}},
      {"GET", q + "/approval-audit-log?reviewer=AN", std::nullopt, 200, nullptr},
      {"GET", q + "/regression-runs/stats", std::nullopt, 200, nullptr},
      {"GET", q + "/regression-runs/" + run_id, std::nullopt, 200, nullptr},
      {"GET", "/api/projects/other/quality/regression-runs/" + run_id, std::nullopt, 404, "run not found"},
      {"PATCH", q + "/regression-runs/" + run_id,
       Json{{"outcome", "fail"}, {"reviewed_files", {{{"severity", "high"}}}}}, 200, Json{{"ok", true}}},
      {"GET", q + "/regression-runs?sort_by=outcome&page=x", std::nullopt, 400, "invalid page"},
      {"POST", "/api/projects/qa/test-registry", Json{{"suite_name", "unit"}}, 400,
       "microservice_id and suite_name required"},
      {"GET", "/api/projects/qa/test-registry/999", std::nullopt, 404, "not found"},
      {"GET", "/api/projects/qa/test-results?per_page=0", std::nullopt, 400, "per_page must be a positive integer"},
      {"GET", "/api/projects/qa/test-results/999", std::nullopt, 404, "not found"},
      {"PATCH", "/api/projects/qa/ut-settings", Json::object(), 400, "no valid fields provided"},
      {"DELETE", q + "/bugs/" + bug_id, std::nullopt, 200, Json{{"ok", true}}},
  };
  for (const auto& c : cases) {
    auto r = svc->call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
    // A null reply means that only the status is checked, for answers that hold timestamps or
    // other details not fixed here.
    if (!c.reply.is_null()) {
      // A string is shorthand for an error: "run not found" is compared as an object whose error
      // field holds that text. Anything else must equal the whole reply.
      EXPECT_EQ(r.json, c.reply.is_string() ? Json({{"error", c.reply}}) : c.reply) << c.target;
    }
  }
  EXPECT_EQ(get(q + "/bugs?status=open").json["bugs"].size(), 0u);
  // Just the accepted approval was logged; the attempt through the other project left no entry.
  EXPECT_EQ(get(q + "/approval-audit-log").json["total"], 1);
  // The score after the table has run, with one failed run whose single reviewed file has severity
  // high.
  EXPECT_EQ(get(q + "/regression-runs/stats").json["score"], 80);
}

TEST_F(Execution, StorySummaryAndStatusLiveInPlanning) {
  // Planning wraps the story in an object; the route must pick out the summary alone.
  planning->push(Scripted{200, R"({"story": {"story_id": "EPIC-1-S01", "summary": "wired the cache"}})"});
  auto summary = get("/api/projects/my%20app/stories/EPIC-1-S01/summary");
  ASSERT_EQ(summary.status, 200) << summary.body;
  EXPECT_EQ(summary.json, Json({{"summary", "wired the cache"}}));
  planning->push(Scripted{200, R"({"ok": true, "story_id": "EPIC-1-S01"})"});
  auto status = post("/api/projects/my%20app/stories/EPIC-1-S01/status", Json{{"status", "completed"}});
  // Planning's reply also carries story_id, which is not passed on.
  EXPECT_EQ(status.json, Json({{"ok", true}}));
  auto seen = planning->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/stories/EPIC-1-S01?project=my+app");
  // The caller's POST becomes a PATCH to Planning, and the project moves from the path into the
  // body as project_name, not into the query as for the read.
  EXPECT_EQ(seen[1].method, "PATCH");
  EXPECT_EQ(seen[1].target, "/stories/EPIC-1-S01");
  EXPECT_EQ(Json::parse(seen[1].body), Json({{"project_name", "my app"}, {"status", "completed"}}));

  // The same 404 from Planning becomes 500 on the read and 400 on the status change, with
  // identical text in both.
  planning->set_default(Scripted{404, R"({"error": "story not found: EPIC-9-S01"})"});
  auto missing = get("/api/projects/p/stories/EPIC-9-S01/summary");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.json["error"], "planning service returned 404: story not found: EPIC-9-S01");
  auto refused = post("/api/projects/p/stories/EPIC-9-S01/status", Json{{"status", "completed"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json["error"], "planning service returned 404: story not found: EPIC-9-S01");
}

// An upload as a CI job sends it: the key, a JUnit report with a failure;
// the failure lands in Planning's intake once and is refreshed afterwards.
TEST_F(Execution, FailingUploadsFileOneIntakeEntryInPlanning) {
  // result_id must be a single digit, since it also completes the day: "2" gives 2024-05-02. The
  // message goes unescaped into an XML attribute, so it must hold no quotes, ampersands or angle
  // brackets.
  auto upload = [&](const std::string& result_id, const std::string& message, http::HeaderList headers) {
    const Json body{{"suite_name", "unit"},
                    {"story_id", "EPIC-1-S01"},
                    {"microservice_id", "billing"},
                    {"timestamp", "2024-05-0" + result_id + "T10:00:00Z"},
                    {"result_id", "ci-" + result_id},
                    {"junit_xml",
                     "<testsuite><testcase classname=\"billing.Tax\" name=\"rounds\">"
                     "<failure message=\"" +
                         message +
                         "\"/></testcase>"
                         "<testcase classname=\"billing.Tax\" name=\"adds\"/></testsuite>"}};
    return linked->call("POST", "/api/projects/shop/test-results", body, headers);
  };
  // call() adds the service key here too, yet the reply is Unauthorized: on this instance that key
  // does not replace the upload key.
  EXPECT_EQ(upload("1", "x", {}).json, Json({{"error", "Unauthorized"}}));
  EXPECT_EQ(upload("1", "x", {{"X-Api-Key", "upload-key-41"}}).status, 401);

  const http::HeaderList key{{"X-Api-Key", UPLOAD_KEY}};
  auto first = upload("1", "expected 2 but was 3", key);
  ASSERT_EQ(first.status, 201) << first.body;
  // The same test fails again with another message and a new result id, which should refresh the
  // entry from the first upload and not add one.
  auto second = upload("2", "Connection refused", key);
  ASSERT_EQ(second.status, 201) << second.body;

  auto intake = real_planning->call("GET", "/intake?project=shop&type=bug");
  ASSERT_EQ(intake.status, 200) << intake.body;
  ASSERT_EQ(intake.json["intake"].size(), 1u) << intake.body;
  const Json entry = intake.json["intake"][0];
  // The title is built from the test's name without the failure message, so it stays the same when
  // the message changes.
  EXPECT_EQ(entry["title"], "[test-failure] billing.Tax.rounds: billing.Tax.rounds");
  // The message of the second upload has replaced "expected 2 but was 3".
  EXPECT_EQ(entry["actual"], "Connection refused");
  // The advice must fit the new message as well. Only this sentence is looked for, so the text
  // around it may change.
  EXPECT_NE(entry["recommended_fix"].get<std::string>().find("A connectivity failure occurred."), std::string::npos);
  // Both stored runs point at the same entry for the failing case, while the passing case has no
  // link. The index relies on cases keeping the order of the report.
  for (const auto& r : {first, second}) {
    auto detail =
        linked->call("GET", "/api/projects/shop/test-results/" + std::to_string(r.json["result_id"].get<int64_t>()));
    EXPECT_EQ(detail.json["run"]["test_cases"][0]["bug_intake_id"], entry["id"]);
    EXPECT_EQ(detail.json["run"]["test_cases"][1]["bug_intake_id"], nullptr);
  }
  auto registry = linked->call("GET", "/api/projects/shop/test-registry");
  // The registry shows the time of the second upload, taken from its timestamp field and not from
  // the clock.
  EXPECT_EQ(registry.json["entries"][0]["last_registered_at"], "2024-05-02T10:00:00Z");
}

TEST_F(Execution, ConcurrentUploadsStoreEachResultIdOnce) {
  // Everything but result_id is the same in all twelve uploads, so a conflict can come only from
  // the id.
  auto body = [](const std::string& result_id) {
    return Json{
        {"project_name", "ci"},
        {"suite_name", "unit"},
        {"story_id", "EPIC-2-S01"},
        {"microservice_id", "api"},
        {"timestamp", "2024-05-01T10:00:00Z"},
        {"result_id", result_id},
        {"test_cases", Json::array({{{"name", "t"}, {"status", "pass"}, {"goal", "g"}, {"success_criteria", "s"}}})}};
  };
  std::vector<std::thread> threads;
  std::vector<int> statuses(12);
  for (int i = 0; i < 12; ++i)
    threads.emplace_back([&, i] {
      // Ten distinct ids, and one id sent twice at once.
      statuses[i] = post("/api/test-results", body(i < 10 ? "run-" + std::to_string(i) : "twice")).status;
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(statuses[i], 201) << i;
  // Either of the two equal uploads may win, so the statuses are compared without regard to order:
  // one is stored, the other gets 409.
  EXPECT_EQ(std::multiset<int>(statuses.begin() + 10, statuses.end()), (std::multiset<int>{201, 409}));
  auto listed = get("/api/projects/ci/test-results?per_page=100");
  // Ten distinct ids plus one of the pair make 11; the refused duplicate is not counted.
  EXPECT_EQ(listed.json["total"], 11);
  EXPECT_EQ(get("/api/projects/ci/stories/EPIC-2-S01/test-run-count").json["count"], 11);
  // All the uploads name the same suite and microservice, so they share a single registry entry.
  EXPECT_EQ(get("/api/projects/ci/test-registry").json["total"], 1);
}

}  // namespace
}  // namespace kav::test
