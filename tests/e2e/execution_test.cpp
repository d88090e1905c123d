// kav-execution end to end, with the real kav-core and recording peers for
// Planning, Security, Skills, Infrastructure and Platform; a second
// kav-execution files its test-result intake in a real kav-planning and wants
// an upload key.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "e2e/harness.hpp"
#include "fakes/recording_server.hpp"
#include "support/platform_fixture.hpp"

namespace kav::test {
namespace {

// A peer that takes connections and never answers; it notes when each came.
class HangingPeer {
 public:
  HangingPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard lk(mu_);
        held_.push_back(c);
        accepted_.push_back(std::chrono::steady_clock::now());
      }
    });
  }
  ~HangingPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : held_) ::close(c);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::chrono::steady_clock::time_point> accepted() {
    std::lock_guard lk(mu_);
    return accepted_;
  }

 private:
  int fd_ = -1, port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> held_;
  std::vector<std::chrono::steady_clock::time_point> accepted_;
};

class Execution : public ::testing::Test {
 protected:
  static inline std::unique_ptr<ServiceProcess> core;
  static inline std::unique_ptr<RecordingServer> planning, security, skills, infrastructure;
  static inline std::unique_ptr<HangingPeer> platform;  // answers nobody
  static inline std::unique_ptr<ServiceProcess> svc;
  static inline std::unique_ptr<ServiceProcess> real_planning, linked;
  static constexpr const char* UPLOAD_KEY = "upload-key-42";

  static void SetUpTestSuite() {
    core = std::make_unique<ServiceProcess>("kav-core");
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
    infrastructure = std::make_unique<RecordingServer>();
    platform = std::make_unique<HangingPeer>();
    svc = std::make_unique<ServiceProcess>(
        "kav-execution", std::vector<std::string>{},
        std::map<std::string, std::optional<std::string>>{{"CORE_SERVICE_URL", core->base_url()},
                                                          {"PLANNING_SERVICE_URL", planning->url()},
                                                          {"SECURITY_SERVICE_URL", security->url()},
                                                          {"SKILLS_SERVICE_URL", skills->url()},
                                                          {"INFRASTRUCTURE_SERVICE_URL", infrastructure->url()},
                                                          {"PLATFORM_SERVICE_URL", platform->url()}});
  }
  static void TearDownTestSuite() {
    linked.reset();
    real_planning.reset();
    svc.reset();
    core.reset();
    planning.reset();
    security.reset();
    skills.reset();
    infrastructure.reset();
    platform.reset();
  }
  void SetUp() override {
    for (auto* peer : {planning.get(), security.get(), skills.get(), infrastructure.get()}) {
      peer->clear();
      peer->set_default(Scripted{});
    }
  }
  static HttpCall get(const std::string& target) { return svc->call("GET", target); }
  static HttpCall post(const std::string& target, const Json& body) { return svc->call("POST", target, body); }
  static Json ok(const std::string& method, const std::string& target, const std::optional<Json>& body = std::nullopt) {
    auto r = svc->call(method, target, body);
    EXPECT_LT(r.status, 300) << method << " " << target << ": " << r.body;
    return r.json;
  }
  // `kav` against this service.
  static CmdResult kav(const std::vector<std::string>& args) {
    auto env = svc->env();
    env["EXECUTION_SERVICE_URL"] = svc->base_url();
    return run_bin("kav", args, env, svc->data_dir().string());
  }
};

TEST_F(Execution, SkeletonAnswersHealthPreflightAndRefusals) {
  auto health = svc->call("GET", "/health", std::nullopt, {}, false);
  ASSERT_EQ(health.status, 200);
  EXPECT_EQ(health.json["db_path"], (svc->db_dir() / "execution/execution.db").string());
  EXPECT_EQ(health.json["tables"].size(), 26u);
  EXPECT_EQ(health.header("Access-Control-Allow-Origin"), "*");

  auto preflight = svc->call("OPTIONS", "/api/token-usage", std::nullopt, {}, false);
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.header("Access-Control-Allow-Methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  EXPECT_EQ(preflight.header("Access-Control-Allow-Headers"), "Content-Type, X-Api-Key");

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
    auto r = svc->raw(c.method, c.target, c.body, {{"X-Internal-Key", TEST_SERVICE_KEY}});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
    EXPECT_EQ(r.json["error"], c.error) << c.target;
  }
  EXPECT_EQ(get("/api/projects/p/tokens/summary?phase_id=%20&service_id=").status, 200);  // blank: no filter
}

TEST_F(Execution, CallersNeedACredentialAndWritersAMember) {
  PlatformFixture platform(svc->db_dir() / "platform/platform.db");
  const std::string viewer = platform.add_token(platform.add_user("v@x", "viewer"));
  const std::string member = platform.add_token(platform.add_user("m@x", "member"));
  auto as = [](const std::string& token) { return http::HeaderList{{"Authorization", "Bearer " + token}}; };
  // A user reaches only projects Core knows (this one has no tenant: open to every caller).
  EXPECT_EQ(svc->call("GET", "/api/projects/roles/skill-runs", std::nullopt, as(viewer), false).status, 404);
  ASSERT_EQ(core->call("POST", "/projects", Json{{"name", "roles"}}).status, 201);
  EXPECT_EQ(svc->call("GET", "/api/projects/roles/skill-runs", std::nullopt, {}, false).status, 401);
  EXPECT_EQ(svc->call("GET", "/api/projects/roles/skill-runs", std::nullopt, as(viewer), false).status, 200);
  const Json run{{"skill_name", "build"}};
  EXPECT_EQ(svc->call("POST", "/api/projects/roles/skill-runs", run, as(viewer), false).status, 403);
  EXPECT_EQ(svc->call("POST", "/api/projects/roles/skill-runs", run, as(member), false).status, 201);
}

TEST_F(Execution, TokenIngestCountsInputAndOutputOnly) {
  auto ok = post("/api/token-usage", Json{{"project_name", "ingest"},
                                          {"skill_name", "build"},
                                          {"input_tokens", "12"},
                                          {"output_tokens", 30},
                                          {"cache_tokens", 7}});
  ASSERT_EQ(ok.status, 201) << ok.body;
  EXPECT_EQ(ok.json["total_tokens"], 42);
  EXPECT_TRUE(ok.json["token_usage_id"].is_number_integer());
  EXPECT_TRUE(ok.json["token_event_id"].is_number_integer());

  auto bad =
      post("/api/token-usage",
           Json{{"project_name", "ingest"}, {"skill_name", "build"}, {"input_tokens", "012"}, {"output_tokens", 30}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body,
            R"({"error": "validation failed", "details": {"fields": {"input_tokens": "must be an integer"}}})");
  EXPECT_EQ(get("/api/projects/ingest/token-usage").json["token_usage"].size(), 1u);
}

TEST_F(Execution, ConcurrentIngestionsAllLandAndAddUp) {
  constexpr int N = 40;
  std::vector<std::thread> threads;
  std::vector<int> statuses(N);
  for (int i = 0; i < N; ++i)
    threads.emplace_back([&, i] {
      statuses[i] = post("/api/token-usage", Json{{"project_name", "busy"},
                                                  {"skill_name", "s" + std::to_string(i % 4)},
                                                  {"input_tokens", i},
                                                  {"output_tokens", 1000},
                                                  {"cache_tokens", 5}})
                        .status;
    });
  for (auto& t : threads) t.join();
  for (int s : statuses) EXPECT_EQ(s, 201);
  EXPECT_EQ(get("/api/projects/busy/token-events?limit=1000").json["events"].size(), size_t{N});
  Json rows = get("/api/projects/busy/tokens/summary").json["rows"];
  int64_t total = 0, input = 0, cache = 0;
  for (const auto& r : rows) {
    total += r["total"].get<int64_t>();
    input += r["input"].get<int64_t>();
    cache += r["cache"].get<int64_t>();
  }
  EXPECT_EQ(input, N * (N - 1) / 2);
  EXPECT_EQ(total, input + N * 1000);
  EXPECT_EQ(cache, N * 5);
  EXPECT_EQ(get("/metrics-overview?projects=busy").json["total_tokens"], total);
}

// Eight members writing runs at once (start, update, research) with their own
// tokens: no server error, and every acknowledged write is stored.
TEST_F(Execution, ConcurrentWritersWithTokensAllLand) {
  PlatformFixture platform(svc->db_dir() / "platform/platform.db");
  const std::string token = "Bearer " + platform.add_token(platform.add_user("writer@x", "member"));
  ASSERT_EQ(core->call("POST", "/projects", Json{{"name", "crowd"}}).status, 201);
  constexpr int CLIENTS = 8, ROUNDS = 10;
  std::atomic<int> server_errors{0}, acknowledged{0};
  auto send = [&](const std::string& method, const std::string& target, const Json& body) {
    auto r = svc->call(method, target, body, {{"Authorization", token}}, false);
    if (r.status >= 500 || r.status == 0) ++server_errors;
    if (r.status == 200 || r.status == 201) ++acknowledged;
    return r;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < CLIENTS; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < ROUNDS; ++i) {
        auto run = send("POST", "/api/projects/crowd/skill-runs", Json{{"skill_name", "build"}});
        send("PATCH", "/api/projects/crowd/skill-runs/" + std::to_string(run.json.value("id", 0)),
             Json{{"status", "completed"}, {"tokens_total", 10}});
        send("POST", "/api/projects/crowd/research/run-sessions", Json{{"title", "look"}});
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(server_errors, 0);
  EXPECT_EQ(acknowledged, CLIENTS * ROUNDS * 3);
  auto runs = get("/api/projects/crowd/skill-runs?page_size=1000&status=completed").json;
  EXPECT_EQ(runs["total"], CLIENTS * ROUNDS);
  EXPECT_EQ(get("/api/projects/crowd/research/run-sessions?limit=1000").json["runs"].size(), size_t{CLIENTS * ROUNDS});

  auto deep = svc->raw("POST", "/api/projects/crowd/skill-runs", deeply_nested_body(),
                       {{"Authorization", token}, {"Content-Type", "application/json"}});
  EXPECT_EQ(deep.status, 400) << deep.body;
  EXPECT_EQ(get("/api/projects/crowd/skill-run-names").status, 200);
}

TEST_F(Execution, RunsAreUpdatedOnlyThroughTheirOwnProject) {
  auto created = post("/api/projects/alpha/skill-runs", Json{{"skill_name", "build"}, {"session_id", "sess/1"}});
  ASSERT_EQ(created.status, 201);
  const std::string id = std::to_string(created.json["id"].get<int64_t>());
  post("/api/projects/beta/skill-runs", Json{{"skill_name", "build"}, {"session_id", "sess/1"}});

  EXPECT_EQ(post("/api/projects/alpha/skill-runs", Json::object()).json["error"], "skill_name is required");
  auto empty = svc->call("PATCH", "/api/projects/alpha/skill-runs/" + id, Json::object());
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.json["error"], "no fields to update");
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
  EXPECT_EQ(get("/api/projects/alpha/skill-runs?status=completed").json["total"], 1);
}

TEST_F(Execution, KilledServiceMarksItsRunningRowsInterruptedAtNextStart) {
  auto run = post("/api/projects/crash/skill-runs", Json{{"skill_name", "build"}});
  auto research = post("/api/projects/crash/research/run-sessions", Json{{"title", "caching"}});
  ASSERT_EQ(run.status, 201);
  ASSERT_EQ(research.status, 201);
  svc->kill9();
  svc->start();
  Json row = get("/api/projects/crash/skill-runs").json["runs"][0];
  EXPECT_EQ(row["status"], "interrupted");
  EXPECT_TRUE(row["completed_at"].is_string());
  EXPECT_EQ(row["duration_seconds"], nullptr);
  EXPECT_EQ(get("/api/projects/crash/research/run-sessions").json["runs"][0]["run_status"], "interrupted");
  EXPECT_EQ(svc->call("PATCH", "/api/projects/crash/skill-runs/" + std::to_string(row["id"].get<int64_t>()),
                      Json{{"status", "interrupted"}})
                .status,
            400);
}

TEST_F(Execution, ProjectMetricsNeedACoreProjectAndDegradeWithoutPlanning) {
  ASSERT_EQ(core->call("POST", "/projects", Json{{"name", "my app"}}).status, 201);
  post("/api/token-usage",
       Json{{"project_name", "my app"}, {"skill_name", "s"}, {"input_tokens", 3}, {"output_tokens", 4}});
  planning->push(Scripted{200, R"({"stories_by_status": {"pending": 2, "completed": 3}, "document_count": 4,
                                   "milestone_count": 1, "security_findings": 2})"});
  planning->push(
      Scripted{200, R"({"token_usage_by_epic": [{"epic_id": "EPIC-1", "epic_name": "A", "total_tokens": 7}]})"});
  auto full = get("/api/projects/my%20app/metrics-overview");
  ASSERT_EQ(full.status, 200) << full.body;
  EXPECT_EQ(full.json, Json::parse(R"({"project_name": "my app", "total_tokens": 7, "total_stories": 5,
      "stories_by_status": {"pending": 2, "completed": 3}, "document_count": 4, "milestone_count": 1,
      "open_bug_count": 0, "security_findings": 2, "activity_count": 0,
      "token_usage_by_epic": [{"epic_id": "EPIC-1", "epic_name": "A", "total_tokens": 7}]})"));
  auto seen = planning->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/metrics-overview?projects=my+app");
  EXPECT_EQ(seen[1].target, "/token-usage-by-epic?project=my+app");
  EXPECT_EQ(seen[0].header("X-Internal-Key"), TEST_SERVICE_KEY);

  planning->set_default(Scripted{503, R"({"error": "down"})"});
  auto degraded = get("/api/projects/my%20app/metrics-overview");
  EXPECT_EQ(degraded.status, 200);
  EXPECT_EQ(degraded.json["stories_by_status"], Json::object());
  EXPECT_EQ(degraded.json["total_stories"], 0);
  EXPECT_EQ(degraded.json["token_usage_by_epic"], Json::array());

  auto unknown = get("/api/projects/ghost/metrics-overview");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json["error"], "project 'ghost' not found");
}

TEST_F(Execution, TokensByStoryFailsWithPlanningAndByUnitDegradesPerSource) {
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
  EXPECT_EQ(planning->requests()[0].target, "/epics?project=unit%2Fx");

  planning->set_default(Scripted{503, R"({"error": "down"})"});
  auto failed = get("/api/projects/p/tokens/by-story");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.json["error"], "planning service returned 503: down");

  security->set_default(Scripted{500, "oops", "text/plain"});
  skills->push(Scripted{200, R"({"enhancements": [{"id": 1, "token_usage": 9}]})"});
  auto units = get("/api/projects/unit%2Fx/tokens/by-unit");
  ASSERT_EQ(units.status, 200);
  EXPECT_EQ(units.json["security_tickets"], Json::array());
  EXPECT_EQ(units.json["skill_enhancements"], Json::parse(R"([{"id": 1, "token_usage": 9}])"));
  EXPECT_EQ(units.json["errors"], Json({{"security_tickets", "security service returned 500: Internal Server Error"}}));
  EXPECT_EQ(security->requests()[0].target, "/api/projects/unit%2Fx/security-tickets-token-usage");
  EXPECT_EQ(skills->requests()[0].target, "/skills/enhancements-token-usage");
}

// The quality routes as callers see them: statuses, refusals, and which rows
// another project's path reaches.
TEST_F(Execution, QualityRoutesAnswerAsTheirContractsSay) {
  const std::string q = "/api/projects/qa/quality";
  auto bug = post(q + "/bugs", Json{{"title", "crash on save"}, {"severity", "high"}, {"steps_to_reproduce", ""}});
  ASSERT_EQ(bug.status, 201) << bug.body;
  const std::string bug_id = std::to_string(bug.json["id"].get<int64_t>());
  auto item = post(q + "/approval-queue", Json{{"action_type", "deployment"}, {"description", "ship"}});
  ASSERT_EQ(item.status, 201) << item.body;
  const std::string item_id = std::to_string(item.json["id"].get<int64_t>());
  auto ui = post(q + "/regression-runs/ui-trigger", Json{{"scope", "api"}});
  ASSERT_EQ(ui.status, 201) << ui.body;
  const std::string run_id = std::to_string(ui.json["id"].get<int64_t>());
  EXPECT_EQ(ui.json["poll_url"], "/api/projects/qa/quality/regression-runs/" + run_id);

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
    if (!c.reply.is_null()) {
      EXPECT_EQ(r.json, c.reply.is_string() ? Json({{"error", c.reply}}) : c.reply) << c.target;
    }
  }
  EXPECT_EQ(get(q + "/bugs?status=open").json["bugs"].size(), 0u);
  EXPECT_EQ(get(q + "/approval-audit-log").json["total"], 1);
  EXPECT_EQ(get(q + "/regression-runs/stats").json["score"], 80);
}

TEST_F(Execution, StorySummaryAndStatusLiveInPlanning) {
  planning->push(Scripted{200, R"({"story": {"story_id": "EPIC-1-S01", "summary": "wired the cache"}})"});
  auto summary = get("/api/projects/my%20app/stories/EPIC-1-S01/summary");
  ASSERT_EQ(summary.status, 200) << summary.body;
  EXPECT_EQ(summary.json, Json({{"summary", "wired the cache"}}));
  planning->push(Scripted{200, R"({"ok": true, "story_id": "EPIC-1-S01"})"});
  auto status = post("/api/projects/my%20app/stories/EPIC-1-S01/status", Json{{"status", "completed"}});
  EXPECT_EQ(status.json, Json({{"ok", true}}));
  auto seen = planning->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/stories/EPIC-1-S01?project=my+app");
  EXPECT_EQ(seen[1].method, "PATCH");
  EXPECT_EQ(seen[1].target, "/stories/EPIC-1-S01");
  EXPECT_EQ(Json::parse(seen[1].body), Json({{"project_name", "my app"}, {"status", "completed"}}));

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
  EXPECT_EQ(upload("1", "x", {}).json, Json({{"error", "Unauthorized"}}));
  EXPECT_EQ(upload("1", "x", {{"X-Api-Key", "upload-key-41"}}).status, 401);

  const http::HeaderList key{{"X-Api-Key", UPLOAD_KEY}};
  auto first = upload("1", "expected 2 but was 3", key);
  ASSERT_EQ(first.status, 201) << first.body;
  auto second = upload("2", "Connection refused", key);
  ASSERT_EQ(second.status, 201) << second.body;

  auto intake = real_planning->call("GET", "/intake?project=shop&type=bug");
  ASSERT_EQ(intake.status, 200) << intake.body;
  ASSERT_EQ(intake.json["intake"].size(), 1u) << intake.body;
  const Json entry = intake.json["intake"][0];
  EXPECT_EQ(entry["title"], "[test-failure] billing.Tax.rounds: billing.Tax.rounds");
  EXPECT_EQ(entry["actual"], "Connection refused");
  EXPECT_NE(entry["recommended_fix"].get<std::string>().find("A connectivity failure occurred."), std::string::npos);
  for (const auto& r : {first, second}) {
    auto detail =
        linked->call("GET", "/api/projects/shop/test-results/" + std::to_string(r.json["result_id"].get<int64_t>()));
    EXPECT_EQ(detail.json["run"]["test_cases"][0]["bug_intake_id"], entry["id"]);
    EXPECT_EQ(detail.json["run"]["test_cases"][1]["bug_intake_id"], nullptr);
  }
  auto registry = linked->call("GET", "/api/projects/shop/test-registry");
  EXPECT_EQ(registry.json["entries"][0]["last_registered_at"], "2024-05-02T10:00:00Z");
}

TEST_F(Execution, ConcurrentUploadsStoreEachResultIdOnce) {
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
  EXPECT_EQ(std::multiset<int>(statuses.begin() + 10, statuses.end()), (std::multiset<int>{201, 409}));
  auto listed = get("/api/projects/ci/test-results?per_page=100");
  EXPECT_EQ(listed.json["total"], 11);
  EXPECT_EQ(get("/api/projects/ci/stories/EPIC-2-S01/test-run-count").json["count"], 11);
  EXPECT_EQ(get("/api/projects/ci/test-registry").json["total"], 1);
}

// Every detector at once: the two that never answer cost one wait between
// them, and the checklist still names all ten steps in their order.
TEST_F(Execution, ProjectStartChecklistAsksEveryDetectorAtOnce) {
  ASSERT_EQ(core->call("POST", "/projects", Json{{"name", "onboard"}}).status, 201);
  HangingPeer hanging_skills;
  ServiceProcess checklist("kav-execution", {},
                           {{"CORE_SERVICE_URL", core->base_url()},
                            {"PLANNING_SERVICE_URL", planning->url()},
                            {"SKILLS_SERVICE_URL", hanging_skills.url()},
                            {"INFRASTRUCTURE_SERVICE_URL", infrastructure->url()},
                            {"PLATFORM_SERVICE_URL", platform->url()}});
  planning->answer("GET", "/project-start-checks/milestone-ideas-created", {200, R"({"status": "complete"})"});
  planning->answer("GET", "/project-start-checks/stories-progress",
                   {200, R"({"steps": [{"step_key": "stories_approved_worked", "status": "complete"}]})"});
  infrastructure->answer("GET", "/project-start-checks/first-service-created", {200, R"({"status": "complete"})"});
  checklist.call("POST", "/api/projects/onboard/quality/bugs", Json{{"title", "t"}});

  const auto platform_before = platform->accepted().size();
  auto r = checklist.call("GET", "/api/project-start-checklist?project=onboard");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json& steps = r.json["steps"];
  ASSERT_EQ(steps.size(), 10u);
  const char* expected[][2] = {{"github_cli_auth", "pending"},         {"first_phase_active", "pending"},
                               {"first_service_created", "complete"},  {"env_promotion_setup", "pending"},
                               {"skills_activated", "pending"},        {"milestone_ideas_created", "complete"},
                               {"milestone_promoted", "pending"},      {"stories_approved_worked", "complete"},
                               {"stories_completed_reviewed", "pending"}, {"bugs_fixed", "pending"}};
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(steps[i]["step_key"], expected[i][0]);
    EXPECT_EQ(steps[i]["status"], expected[i][1]) << expected[i][0];
  }
  EXPECT_EQ(steps[0]["label"], "Connect GitHub & sign in via the CLI");
  EXPECT_EQ(steps[0]["tab"], "global-settings");
  // The two silent peers are the only warnings.
  ASSERT_EQ(r.json["warnings"].size(), 2u) << r.json;
  EXPECT_TRUE(r.json["warnings"][0].get<std::string>().starts_with("github_cli_auth (platform): platform service "));
  EXPECT_TRUE(r.json["warnings"][1].get<std::string>().starts_with("skills_activated (skills): skills service "));
  // Both silent peers were asked before either's wait was over.
  const auto a = platform->accepted(), b = hanging_skills.accepted();
  ASSERT_GT(a.size(), platform_before);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_LT(std::chrono::abs(a.back() - b.back()), std::chrono::milliseconds(2000));
  // Detectors are asked with the service key.
  for (const auto& req : planning->requests()) EXPECT_EQ(req.header("X-Internal-Key"), TEST_SERVICE_KEY);

  // Planning down: its four detectors are warnings, their five steps pending.
  planning->set_default(Scripted{503, R"({"error": "down"})"});
  planning->answer("GET", "/project-start-checks/milestone-ideas-created", {503, R"({"error": "down"})"});
  planning->answer("GET", "/project-start-checks/stories-progress", {503, R"({"error": "down"})"});
  auto down = get("/api/project-start-checklist?project=onboard");
  ASSERT_EQ(down.status, 200);
  int naming_planning = 0;
  for (const auto& w : down.json["warnings"]) naming_planning += w.get<std::string>().find("(planning)") != std::string::npos;
  EXPECT_EQ(naming_planning, 4);
  EXPECT_NE(dump_line(down.json["warnings"]).find(
                "stories_approved_worked/stories_completed_reviewed (planning): planning service returned 503: down"),
            std::string::npos);
  for (int i : {3, 5, 6, 7, 8}) EXPECT_EQ(down.json["steps"][i]["status"], "pending");

  // An unknown project is refused before any detector is asked.
  planning->clear();
  auto unknown = get("/api/project-start-checklist?project=ghost");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json["error"], "project 'ghost' not found");
  EXPECT_TRUE(planning->requests().empty());
  EXPECT_EQ(get("/api/project-start-checklist").json["error"], "project query parameter is required");
  EXPECT_EQ(get("/project-start-checks/bugs-fixed").json["error"], "project_name query parameter is required");
  EXPECT_EQ(get("/project-start-checks/bugs-fixed?project_name=ghost").json,
            (Json{{"step_key", "bugs_fixed"}, {"status", "n_a"}}));
}

TEST_F(Execution, RefinementReviewsOverHttp) {
  auto seeded = ok("POST", "/api/refinement/settings/seed", Json{{"project_name", "rev"}});
  EXPECT_EQ(seeded, (Json{{"ok", true}, {"inserted_categories", 7}, {"inserted_observations", 17},
                          {"skipped_categories", 0}}));
  EXPECT_EQ(ok("GET", "/api/refinement/categories?project=rev")["categories"].size(), 7u);
  EXPECT_EQ(ok("GET", "/api/refinement/observations?project=rev&enabled_only=1")["observations"].size(), 17u);
  EXPECT_EQ(ok("GET", "/api/refinement/settings/defaults")["observations"][0],
            (Json{{"name", "Correct branch and logic applied"}, {"type", "correctness"}, {"category_name", "Correctness"}}));
  EXPECT_EQ(get("/api/refinement/categories").json["error"], "project query param required");
  EXPECT_EQ(get("/api/refinement/categories/999").json["error"], "category not found");

  const int64_t run = ok("POST", "/api/projects/rev/skill-runs", Json{{"skill_name", "work-task"}})["id"];
  const int64_t block = ok("POST", "/api/refinement/blocks", Json{{"execution_id", run}})["id"];
  const std::string b = "/api/refinement/blocks/" + std::to_string(block);
  const int64_t sug = ok("POST", b + "/suggestions", Json{{"type", "bug"}, {"body", "off by one"}})["id"];
  const std::string s = "/api/refinement/suggestions/" + std::to_string(sug);
  const int64_t enh = ok("POST", s + "/enhancements",
                         Json{{"type", "bug"}, {"title", "Fix the loop"}, {"body", "skips a row"},
                              {"detail", {{"steps_to_reproduce", "run it"}}}})["id"];
  EXPECT_EQ(ok("GET", s + "/enhancements")["enhancements"][0]["detail"],
            (Json{{"title", "Fix the loop"}, {"description", "skips a row"}, {"severity", "medium"},
                  {"steps_to_reproduce", "run it"}, {"expected", nullptr}, {"actual", nullptr}, {"component", nullptr}}));
  EXPECT_EQ(ok("GET", "/api/projects/rev/feedback-items/pending-count")["count"], 1);
  EXPECT_EQ(ok("GET", "/api/refinement/count?project=rev")["count"], 1);
  const Json listed = ok("GET", "/api/projects/rev/refinement-blocks");
  EXPECT_EQ(listed["total"], 1);
  EXPECT_EQ(listed["blocks"][0]["skill_name"], "work-task");
  EXPECT_EQ(listed["blocks"][0]["suggestions"][0]["enhancements"][0]["title"], "Fix the loop");
  EXPECT_EQ(ok("GET", "/api/projects/rev/refinement-blocks/skills")["skill_names"], Json::array({"work-task"}));
  EXPECT_EQ(ok("GET", "/api/projects/other/refinement-suggestions/" + std::to_string(sug)), (Json{{"ownership", false}}));
  EXPECT_EQ(ok("POST", "/api/refinement/enhancements/" + std::to_string(enh) + "/mark-submitted",
               Json{{"intake_entry_id", 12}}),
            (Json{{"ok", true}}));
  EXPECT_EQ(ok("GET", "/api/projects/rev/refinement-blocks")["blocks"][0]["status"], "approved");
  ok("POST", b + "/status", Json{{"status", "approved"}});
  auto again = post(b + "/status", Json{{"status", "rejected"}});
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.json["error"],
            "block " + std::to_string(block) + " is already in terminal status 'approved' and cannot be changed");
  EXPECT_EQ(ok("GET", "/api/projects/rev/refinement-blocks?show_archived=1")["total"], 1);
  EXPECT_EQ(ok("DELETE", "/api/projects/rev/refinement/blocks/" + std::to_string(block)), (Json{{"ok", true}}));
  EXPECT_EQ(get(s + "/enhancements").json["enhancements"], Json::array());
}

TEST_F(Execution, RefinementQueueAndSkillHealth) {
  ASSERT_EQ(core->call("POST", "/projects", Json{{"name", "health"}}).status, 201);
  const int64_t phase = core->call("POST", "/phases", Json{{"project_name", "health"}, {"name", "A"}}).json["id"];
  const int64_t item = ok("POST", "/api/refinement-queue",
                          Json{{"skill_name", "work-task"}, {"description", "shorter prompt"}, {"phase_id", phase}})["id"];
  const std::string q = "/api/refinement-queue/" + std::to_string(item);
  ok("PATCH", q + "/status", Json{{"status", "in_progress"}});
  auto bad = svc->call("PATCH", q + "/status", Json{{"status", "pending"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json["error"], "invalid transition: in_progress -> pending; allowed from 'in_progress': ['complete']");
  EXPECT_EQ(svc->call("PATCH", "/api/refinement-queue/999/status", Json{{"status", "complete"}}).status, 404);
  ok("PATCH", q + "/diff", Json{{"diff_content", "--- a\n+++ b"}});
  EXPECT_EQ(ok("GET", q + "/diff")["diff"], "--- a\n+++ b");
  EXPECT_EQ(ok("POST", q + "/comments", Json{{"body", "looks good"}}).contains("id"), true);
  EXPECT_EQ(ok("GET", q + "/comments")["comments"][0]["author"], "user");
  EXPECT_EQ(ok("GET", "/api/refinement-queue?skill=work-task")["items"].size(), 1u);
  ok("POST", "/api/refinement-history", Json{{"skill_name", "work-task"}, {"started_at", "2025-01-01T00:00:00Z"},
                                            {"finished_at", "2025-01-02T00:00:00Z"}, {"queue_item_id", item}});
  EXPECT_EQ(ok("GET", "/api/refinement-history?limit=x")["history"].size(), 1u);

  // Infrastructure lists no services; the phase alone puts the item in scope.
  infrastructure->answer("GET", "/services", {200, R"({"services": []})"});
  const Json health = ok("GET", "/api/skill-health?project=health&threshold_days=abc");
  ASSERT_EQ(health.size(), 1u);
  EXPECT_EQ(health[0]["open_items_count"], 1);
  EXPECT_EQ(health[0]["last_refined_at"], "2025-01-02T00:00:00Z");
  EXPECT_EQ(health[0]["status"], "healthy");
  // Without any scope: an empty project is an empty list, an outage an error.
  ASSERT_EQ(core->call("POST", "/projects", Json{{"name", "empty"}}).status, 201);
  EXPECT_EQ(ok("GET", "/api/skill-health?project=empty"), Json::array());
  infrastructure->answer("GET", "/services", {503, R"({"error": "down"})"});
  auto outage = get("/api/skill-health?project=empty");
  EXPECT_EQ(outage.status, 500);
  EXPECT_EQ(outage.json["error"], "service_id scoping skipped: infrastructure service returned 503: down");
  EXPECT_EQ(get("/api/skill-health").json["error"], "project query param required");
  EXPECT_EQ(ok("DELETE", q), (Json{{"ok", true}}));
  EXPECT_EQ(svc->call("GET", q + "/comments").status, 404);
}

TEST_F(Execution, CommandsPrintTheReplyOrOneErrorLine) {
  ASSERT_EQ(core->call("POST", "/projects", Json{{"name", "cli"}}).status, 201);
  auto json_of = [](const CmdResult& r) {
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.err.empty()) << r.err;
    return parse_json(r.out).value_or(Json());
  };
  json_of(kav({"add-bug", "--project=cli", "--title=low one", "--severity=LOW"}));
  json_of(kav({"add-bug", "--project=cli", "--title=first critical", "--severity=critical"}));
  const Json added = json_of(kav({"add-bug", "--project=cli", "--title=second critical", "--severity=critical"}));
  EXPECT_EQ(added["title"], "second critical");
  const Json bugs = json_of(kav({"list-bugs", "--project=cli", "--severity=critical,low", "--limit=2"}));
  ASSERT_EQ(bugs.size(), 2u);
  EXPECT_EQ(bugs[0]["title"], "first critical");
  EXPECT_EQ(bugs[1]["title"], "second critical");
  const std::string bug = std::to_string(added["id"].get<int64_t>());
  EXPECT_EQ(json_of(kav({"set-bug-status", "--project=cli", "--id=" + bug, "--status=in_progress"})),
            (Json{{"ok", true}, {"id", added["id"]}, {"status", "in_progress"}}));

  const Json run = json_of(kav({"start-skill-run", "--project=cli", "--skill-name=work-task"}));
  const std::string run_id = std::to_string(run["id"].get<int64_t>());
  TempDir files;
  write_text(files.path() / "report.md", "  # Report\n");
  EXPECT_EQ(json_of(kav({"update-skill-run", "--project=cli", "--id=" + run_id, "--status=completed",
                         "--full-report-file=" + (files.path() / "report.md").string()})),
            (Json{{"ok", true}}));
  EXPECT_EQ(json_of(kav({"list-skill-runs", "--project=cli"}))["runs"][0]["full_report"], "# Report");
  const Json checklist = json_of(kav({"get-project-start-checklist", "--project=cli"}));
  EXPECT_EQ(checklist["steps"].size(), 10u);
  EXPECT_EQ(checklist["steps"][9]["status"], "pending");

  const Json result = json_of(kav({"ingest-test-result", "--project=cli", "--suite=unit", "--status=passed",
                                   "--duration=1.25"}));
  EXPECT_TRUE(result["result_id"].is_number_integer()) << result;
  const Json listed = json_of(kav({"list-test-results", "--project=cli", "--suite=unit"}));
  EXPECT_EQ(listed["items"][0]["status"], "pass");
  EXPECT_EQ(listed["items"][0]["duration_ms"], 1250);
  EXPECT_EQ(listed["items"][0]["story_id"], "");

  json_of(kav({"create-refinement-category", "--project=cli", "--name=Speed", "--description=fast"}));
  EXPECT_EQ(json_of(kav({"list-refinement-categories", "--project=cli"}))["categories"][0]["name"], "Speed");
  const Json block = json_of(kav({"create-refinement-block", "--project=cli", "--skill-name=work-task",
                                  "--description=review it"}));
  EXPECT_EQ(block.begin().key(), "execution_id");
  EXPECT_TRUE(block.contains("id"));
  EXPECT_EQ(json_of(kav({"list-refinement-blocks", "--project=cli"}))["total"], 1);
  EXPECT_EQ(json_of(kav({"get-pending-suggestion-count", "--project=cli"}))["count"], 0);

  const struct {
    std::vector<std::string> args;
    std::string error;
  } refusals[] = {
      {{"add-bug", "--project=cli"}, "--project and --title are required"},
      {{"add-bug", "--project=cli", "--title=t", "--severity=urgent"}, "--severity must be one of: critical, high, low, medium"},
      {{"set-bug-status", "--project=cli", "--id=1", "--status=done"},
       "--status must be one of: closed, in_progress, open, resolved, wont_fix"},
      {{"act-approval", "--project=cli", "--id=1", "--action=maybe"}, "--action must be one of: approved, rejected"},
      {{"update-skill-run", "--project=cli", "--id=" + run_id},
       "at least one of --status, --tokens-used, --notes, --full-report/--full-report-file, --epic-ids-worked, or "
       "--unit-ids-worked is required"},
      {{"update-regression-run", "--project=cli", "--id=1"}, "at least one of --outcome or --notes is required"},
      {{"ingest-test-result", "--project=cli", "--suite=unit", "--status=pass", "--details={nope"}, ""},
      {{"ingest-token-usage", "--project=cli"}, "--input-tokens and --output-tokens are required"},
      {{"list-skill-runs"}, "--project is required"},
      {{"create-refinement-category", "--project=cli"}, "--name is required"},
      {{"delete-refinement-category"}, "--id is required"},
      {{"get-session-run", "--session-id=nobody"}, "HTTP 404: session not found"},
  };
  for (const auto& c : refusals) {
    auto r = kav(c.args);
    EXPECT_EQ(r.code, 1) << c.args[0];
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    const Json error = parse_json(r.err).value_or(Json());
    if (!c.error.empty()) EXPECT_EQ(error["error"], c.error) << c.args[0];
    else EXPECT_TRUE(error["error"].is_string()) << r.err;
  }

  // The operator's seeding of default settings, project by project.
  const std::string db = (svc->db_dir() / "execution/execution.db").string();
  auto seeded = run_bin("kav-execution-maint", {"seed_refinement_settings", "cli", "ghost", "--db", db}, svc->env());
  EXPECT_EQ(seeded.code, 0) << seeded.err;
  EXPECT_EQ(seeded.out,
            "  cli [seed]: 7 categories, 17 observations inserted; 0 categories skipped (already exist)\n"
            "  ghost: ERROR — project not found\n");
  auto again = run_bin("kav-execution-maint", {"seed_refinement_settings", "cli", "--reset", "--db", db}, svc->env());
  EXPECT_EQ(again.out, "  cli [reset]: 7 categories, 17 observations inserted; 0 categories skipped (already exist)\n");
  EXPECT_EQ(json_of(kav({"list-refinement-categories", "--project=cli"}))["categories"].size(), 7u);  // Speed is gone
}

}  // namespace
}  // namespace kav::test
