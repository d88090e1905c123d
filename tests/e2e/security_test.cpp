// kav-security end to end with the real Core, Execution and Planning and the
// stand-in `claude` tool: scans in the project's tree, remediation of approved
// tickets, the push into Planning's intake, and the security commands of kav.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/text.hpp"
#include "e2e/harness.hpp"
#include "support/platform_fixture.hpp"

namespace kav::test {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

// The services, accounts and project directories are shared by every test in the suite, so
// tickets, runs and the tool's log carry over from one test to the next. Tests that depend on
// exact ticket counts therefore keep to a project of their own: "intake" for the push and "cli"
// for the commands.
class SecurityService : public ::testing::Test {
 protected:
  static inline std::unique_ptr<ServiceProcess> core, execution, planning, security;
  static inline std::unique_ptr<PlatformFixture> accounts;
  static inline std::unique_ptr<TempDir> work;
  // Complete Authorization header values, prefix included. `as` sends them unchanged, while `kav`
  // needs the bare token and cuts the prefix off.
  static inline std::string member, admin;  // "Bearer ..."

  // Core starts first because its database directory and address go into the environment of the
  // other three. kav-security comes last, since it also needs the addresses of Execution and
  // Planning.
  static void SetUpTestSuite() {
    core = std::make_unique<ServiceProcess>("kav-core");
    const Env shared{{"KAV_DB_DIR", core->db_dir().string()}, {"CORE_SERVICE_URL", core->base_url()}};
    execution = std::make_unique<ServiceProcess>("kav-execution", std::vector<std::string>{}, shared);
    planning = std::make_unique<ServiceProcess>("kav-planning", std::vector<std::string>{}, shared);
    write_text(core->data_dir() / "home/.claude.json", "{}");
    security = std::make_unique<ServiceProcess>(
        "kav-security", std::vector<std::string>{},
        Env{{"KAV_DB_DIR", core->db_dir().string()},
            {"HOME", (core->data_dir() / "home").string()},
            {"CORE_SERVICE_URL", core->base_url()},
            {"EXECUTION_SERVICE_URL", execution->base_url()},
            {"PLANNING_SERVICE_URL", planning->base_url()},
            {"SKILLS_SERVICE_URL", "http://127.0.0.1:9"},
            {"SECURITY_SERVICE_URL", "http://127.0.0.1:{port}"},
            {"PATH", fakebin().string() + ":" + std::getenv("PATH")},
            {"FAKE_CLAUDE_LOG", (core->data_dir() / "fake.log").string()}});
    accounts = std::make_unique<PlatformFixture>(core->db_dir() / "platform/platform.db");
    member = "Bearer " + accounts->add_token(accounts->add_user("m@x", "member"));
    admin = "Bearer " + accounts->add_token(accounts->add_user("a@x", "admin"));
    work = std::make_unique<TempDir>();
    // The paths registered with Core are real directories under `work`; the scan test later
    // compares the tool's working directory with the one for "app". "ghost" and "web" are left out
    // on purpose, as tests use them for projects that do not match.
    for (const char* name : {"app", "cli", "intake"}) {
      fs::create_directories(work->path() / name);
      ASSERT_EQ(core->call("POST", "/projects", Json{{"name", name}, {"path", (work->path() / name).string()}}).status, 201);
    }
  }
  // Stops the services in the reverse of their start order, so none of them outlives a service
  // whose address it was given. The project directories go last, once no process can still be
  // working in them.
  static void TearDownTestSuite() {
    security.reset();
    planning.reset();
    execution.reset();
    core.reset();
    accounts.reset();
    work.reset();
  }

  // Sends a request to kav-security as one of three callers. "key" uses the default credentials of
  // `ServiceProcess::call`, "admin" sends the admin token, and any other value falls back to the
  // member token, so a misspelt role acts as a member.
  static HttpCall as(const std::string& who, const std::string& method, const std::string& target,
                     const std::optional<Json>& body = std::nullopt) {
    if (who == "key") return security->call(method, target, body);
    return security->call(method, target, body, {{"Authorization", who == "admin" ? admin : member}}, false);
  }
  // Files a ticket as a member and returns its id. The check is an EXPECT because the ASSERT
  // macros return void and cannot be used in a function that returns a value.
  static int64_t file(const Json& body, const std::string& project = "app") {
    auto r = as("member", "POST", "/api/projects/" + project + "/security-tickets", body);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json["id"].get<int64_t>();
  }
  // Reads through project "app" only; a ticket filed in another project has to be fetched by its
  // own path, as the intake test does.
  static Json ticket(int64_t id) { return as("member", "GET", "/api/projects/app/security-tickets/" + std::to_string(id)).json; }
  // The ticket once its remediation has settled (or after ten seconds).
  static Json settled(int64_t id) {
    Json t;
    for (int i = 0; i < 500; ++i) {
      t = ticket(id);
      // Approval leaves a ticket in in_review, so any other status ends the wait. An error reply
      // without a status ends it too. After 500 tries of 20 ms the last reading is returned as it
      // is, and the caller's own status check reports the failure.
      if (t["status"] != "in_review") break;
      std::this_thread::sleep_for(20ms);
    }
    return t;
  }
  // Polls a run of project "app" in the same way as `settled`: up to 500 reads 20 ms apart, and a
  // run still going after that is returned with status "running" for the caller to reject.
  static Json scan_when_done(int64_t run) {
    Json r;
    for (int i = 0; i < 500; ++i) {
      r = as("member", "GET", "/api/projects/app/security/scan/" + std::to_string(run)).json;
      if (r["status"] != "running") break;
      std::this_thread::sleep_for(20ms);
    }
    return r;
  }
  static std::vector<Json> tool_starts() {
    std::vector<Json> out;
    for (const auto& line : split(read_text(core->data_dir() / "fake.log"), '\n'))
      if (auto j = parse_json(line)) out.push_back(*j);
    return out;
  }
  // Runs the command line tool against the running kav-security. `substr(7)` removes the seven
  // characters of "Bearer ", and the internal key is given no value, so the call stands on the
  // user's token and role. The working directory is `work`, which lets a test pass a relative
  // --findings-file.
  static CmdResult kav(const std::vector<std::string>& args, const std::string& who = "member") {
    Env env = security->env();
    env["SECURITY_SERVICE_URL"] = security->base_url();
    env["KAV_PAT"] = (who == "admin" ? admin : member).substr(7);
    env["INTERNAL_SERVICE_KEY"] = std::nullopt;
    return run_bin("kav", args, env, work->path().string());
  }
};

TEST_F(SecurityService, AScanRunsTheSkillInTheProjectsTreeAndKeepsWhatItFound) {
  auto started = as("member", "POST", "/api/projects/app/security/scan",
                    Json{{"scan_type", " PLATFORM "}, {"scope", "FAKE:findings:3"}, {"phase_id", "2"}});
  ASSERT_EQ(started.status, 201) << started.body;
  EXPECT_EQ(started.json["scan_type"], "platform");
  EXPECT_EQ(started.json["status"], "running");
  const std::string session = started.json["session_id"];
  // `rfind` with position 0 is a prefix test; the rest of the session id differs from run to run.
  EXPECT_EQ(session.rfind("security-scan-platform-", 0), 0u);
  const int64_t run = started.json["run_id"];

  const Json done = scan_when_done(run);
  EXPECT_EQ(done["status"], "completed");
  EXPECT_FALSE(done["completed_at"].is_null());
  // The last log entry belongs to this scan because the tests run one after another and the run
  // has already finished.
  const Json start = tool_starts().back();
  EXPECT_EQ(start["cwd"], (work->path() / "app").string());

  // The tool reported its findings through the service with the run's own token.
  const Json findings = as("member", "GET", "/api/projects/app/security/scan/" + std::to_string(run) + "/findings").json;
  ASSERT_EQ(findings.size(), 3u) << findings;
  EXPECT_EQ(findings[0]["severity"], "high");
  EXPECT_EQ(findings[1]["severity"], "medium");

  Json logged;
  // The session log is kept by Execution and may lag behind the scan's own status, so it is polled
  // separately for up to 250 × 20 ms, or five seconds. The `is_object` test covers replies in
  // which the run is not there yet.
  for (int i = 0; i < 250; ++i) {
    logged = execution->call("GET", "/api/session-runs/" + session).json["run"];
    if (logged.is_object() && logged["status"] == "completed") break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(logged["skill_name"], "security-scan-platform");
  EXPECT_EQ(logged["status"], "completed");
  EXPECT_NE(json_str(logged, "prompt").find("\nPHASE_ID: 2"), std::string::npos);

  // The run exists but belongs to "app", so asking for it under another project has to give 404
  // rather than its data.
  EXPECT_EQ(as("member", "GET", "/api/projects/web/security/scan/" + std::to_string(run)).status, 404);
  EXPECT_EQ(as("member", "GET", "/api/projects/app/security/scan/abc").json["error"], "invalid run id");
}

TEST_F(SecurityService, WithoutTheProjectsPathNoScanRuns) {
  const size_t starts = tool_starts().size();
  auto unknown = as("key", "POST", "/api/projects/ghost/security/scan", Json::object());
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json["error"], "project not found: ghost");

  // Core is started again before anything is checked, so the later tests find it running. The
  // other services keep the address they were given at start-up, so Core has to come back on the
  // same one.
  core->stop();
  auto down = as("member", "POST", "/api/projects/app/security/scan", Json::object());
  core->start();
  EXPECT_EQ(down.status, 503) << down.body;
  EXPECT_EQ(json_str(down.json, "error").rfind("core service unavailable", 0), 0u) << down.body;
  // A tool started by mistake would need a moment to write its log line; without this pause the
  // count could match too early.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(tool_starts().size(), starts);
}

TEST_F(SecurityService, ApprovedTicketsAreRemediatedOnce) {
  const int64_t fixed = file({{"title", "SQLi"}, {"severity", "critical"}, {"description", "FAKE:remediated"}});
  const int64_t stuck = file({{"title", "XSS"}, {"description", "FAKE:lines:2"}});
  const std::string path = "/api/projects/app/security-tickets/" + std::to_string(fixed);
  ASSERT_EQ(as("member", "PATCH", path, Json{{"status", "approved"}}).json, (Json{{"ok", true}, {"status", "in_review"}}));
  auto twice = as("member", "PATCH", path, Json{{"status", "approved"}});
  EXPECT_EQ(twice.status, 404);
  EXPECT_EQ(twice.json["error"], "ticket not found or already in review");
  // Each id is judged by itself: `stuck` is approved and `fixed`, approved above, is listed as
  // failed, while the reply as a whole stays ok.
  auto bulk = as("member", "POST", "/api/projects/app/security-tickets/bulk-approve", Json{{"ids", {stuck, fixed}}});
  EXPECT_EQ(bulk.json, (Json{{"ok", true}, {"approved", 1}, {"failed", {fixed}}}));

  const Json done = settled(fixed);
  EXPECT_EQ(done["status"], "complete");
  EXPECT_EQ(done["resolution_notes"], "Escaped the query");
  EXPECT_EQ(done["agent_log"], "- bound the parameter\n- added a test");
  const Json review = settled(stuck);
  EXPECT_EQ(review["status"], "needs-manual-review");
  EXPECT_EQ(review["resolution_notes"], "Agent could not remediate automatically.");

  // One remediation each, and the tool's token use lands on the ticket.
  int remediations = 0;
  // The prompt may reach the tool on stdin or as an argument, so both are searched, and each
  // matching start adds one. Two tickets give 2; a repeated approval that started the tool again
  // would give 3 or more.
  for (const auto& s : tool_starts()) remediations += json_str(s, "stdin").find("/security-remediation") == 0 ||
                                                      s["argv"].dump().find("/security-remediation") != std::string::npos;
  EXPECT_EQ(remediations, 2);
  Json usage;
  // Token use can be recorded after the ticket's status has changed, so the list is polled until
  // both tickets appear.
  for (int i = 0; i < 250; ++i) {
    usage = as("member", "GET", "/api/projects/app/security-tickets-token-usage").json["tickets"];
    if (usage.size() == 2) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(usage.size(), 2u) << usage;
  EXPECT_EQ(usage[0]["token_usage"], 120);

  // A ticket in review is not deleted in bulk; deleting needs admin.
  EXPECT_EQ(as("member", "DELETE", "/api/projects/app/security-tickets/bulk", Json{{"ids", {fixed}}}).status, 403);
  const int64_t spare = file({{"title", "spare"}});
  // The status is set directly, so the ticket is in review without depending on how long a
  // remediation takes.
  as("member", "PATCH", "/api/projects/app/security-tickets/" + std::to_string(spare), Json{{"status", "in_review"}});
  // `fixed` is complete by now and is the one deleted. `spare` is in review and 999 matches no
  // ticket, so both come back as failed, in the order they were sent.
  EXPECT_EQ(as("admin", "DELETE", "/api/projects/app/security-tickets/bulk", Json{{"ids", {spare, fixed, 999}}}).json,
            (Json{{"ok", true}, {"deleted", 1}, {"failed", {spare, 999}}}));
}

TEST_F(SecurityService, PushingPendingTicketsFilesEachOnceInPlanning) {
  const int64_t a = file({{"title", "Open port"}, {"severity", "high"}}, "intake");
  file({{"title", "Weak cipher"}}, "intake");
  const Json first = as("member", "POST", "/api/projects/intake/security/push-intake").json;
  EXPECT_EQ(first, (Json{{"ok", true}, {"pushed", 2}, {"failed", Json::array()}, {"total_pending", 2}}));
  // The first push moved both tickets to in_review, so nothing is pending now. Planning must
  // therefore hold 2 entries, not 4.
  const Json again = as("member", "POST", "/api/projects/intake/security/push-intake").json;
  EXPECT_EQ(again["pushed"], 0);
  const Json intake = planning->call("GET", "/intake?project_name=intake").json;
  // Accepts the list either bare or under an "intake" key.
  const Json entries = intake.is_array() ? intake : intake.value("intake", Json::array());
  ASSERT_EQ(entries.size(), 2u) << intake;
  EXPECT_EQ(as("member", "GET", "/api/projects/intake/security-tickets/" + std::to_string(a)).json["status"],
            "in_review");
}

TEST_F(SecurityService, KavSecurityCommands) {
  // The rows run in order against one project and build on each other. "break-out again" is
  // skipped because the row before it filed the same title from that source, while the manual
  // ticket "C" did not block it. The metrics row has to stay last: A and the two Cs make 3
  // pending.
  const struct {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string out;  // a piece of the printed line
  } cases[] = {
      {"title needed", {"add-security-ticket", "--project=cli"}, 1, "--project and --title are required"},
      {"severity lowered", {"add-security-ticket", "--project=cli", "--title=A", "--severity=Info"}, 0, R"("title":"A")"},
      {"unknown source", {"add-security-ticket", "--project=cli", "--title=B", "--source=import"}, 1,
       "--source must be one of: manual, break-out, scan"},
      {"high one", {"add-security-ticket", "--project=cli", "--title=C", "--severity=high", "--phase-id=0"}, 0, R"("ok":true)"},
      {"break-out", {"add-security-ticket", "--project=cli", "--title=C", "--source=break-out"}, 0, R"("title":"C")"},
      {"break-out again", {"add-security-ticket", "--project=cli", "--title=C", "--source=break-out"}, 0,
       R"("skipped":true)"},
      {"bad ids", {"bulk-skip-tickets", "--project=cli", "--ids=3,x"}, 1, "--ids must be comma-separated integers"},
      {"no ids meets the service", {"bulk-approve-tickets", "--project=cli"}, 1, "ids must be a non-empty array"},
      {"nothing to update", {"update-security-ticket", "--project=cli", "--id=1"}, 1,
       "at least one of --status, --severity, --title, --description, --recommended-fix is required"},
      {"bad run status", {"set-scan-run-status", "--run-id=1", "--status=done"}, 1,
       "--status must be one of: running, completed, failed, cancelled"},
      {"two findings sources", {"add-scan-findings", "--scan-run-id=1", "--findings=[]", "--findings-file=x"}, 1,
       "pass only one of --findings or --findings-file"},
      {"no findings", {"add-scan-findings", "--scan-run-id=1"}, 1, "--findings or --findings-file is required"},
      {"findings not JSON", {"add-scan-findings", "--scan-run-id=1", "--findings={"}, 1, "findings is not valid JSON: "},
      {"findings not a list", {"add-scan-findings", "--scan-run-id=1", R"(--findings={"items": []})"}, 1,
       R"(findings must be a JSON array (or an object with a \"findings\" array))"},
      {"unreadable file", {"add-scan-findings", "--scan-run-id=1", "--findings-file=/nonexistent/f.json"}, 1,
       "cannot read --findings-file: No such file or directory: '/nonexistent/f.json'"},
      {"metrics", {"get-security-metrics", "--project=cli"}, 0, R"("pending":3,"resolved":0,"critical":0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = kav(c.args);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    // One JSON document either way: the reply, or one {"error": ...} line.
    const std::string printed = c.code ? r.err + r.out : r.out;
    // On failure both streams are joined before parsing, so stray text on either one breaks the
    // parse. On success only stdout is read.
    const auto doc = parse_json(printed);
    ASSERT_TRUE(doc) << printed;
    if (c.code) EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
    // The document is printed again in compact form, so the expected pieces do not depend on the
    // tool's spacing, though they do depend on key order.
    EXPECT_NE(dump_compact(*doc).find(c.out), std::string::npos) << printed;
  }

  const Json listed = *parse_json(kav({"list-security-tickets", "--project=cli", "--severity=high"}).out);
  ASSERT_EQ(listed["items"].size(), 1u) << listed;
  EXPECT_EQ(listed["items"][0]["title"], "C");
  // The severity filter narrows the items to one, but the total still counts all three tickets of
  // the project.
  EXPECT_EQ(listed["total"], 3);
  // The ticket was filed with "Info" and is found under "info", which shows that the severity was
  // stored in lower case.
  const int64_t info = (*parse_json(kav({"list-security-tickets", "--project=cli", "--severity=info"}).out))["items"][0]["id"];
  const int64_t high = listed["items"][0]["id"];
  // The list is sent with a space after the comma, which must be accepted, unlike the "3,x" in the
  // table.
  EXPECT_EQ(*parse_json(kav({"bulk-skip-tickets", "--project=cli", "--ids=" + std::to_string(info) + ", " + std::to_string(high)}).out),
            (Json{{"ok", true}, {"skipped", 2}, {"failed", Json::array()}}));
  EXPECT_EQ(*parse_json(kav({"update-security-ticket", "--project=cli", "--id=" + std::to_string(info), "--title=A2"}).out),
            (Json{{"ok", true}, {"id", info}}));
  EXPECT_EQ((*parse_json(kav({"get-security-ticket", "--project=cli", "--id=" + std::to_string(info)}).out))["title"], "A2");

  // A scan skill's own reports: a run, its findings from a file, its status.
  const int64_t run = as("member", "POST", "/api/internal/scan-runs", Json{{"project_name", "cli"}}).json["id"];
  // Covers the object form of the findings, a severity in capitals and a finding without a title.
  write_text(work->path() / "findings.json", R"({"findings": [{"severity": "LOW", "description": "d"}]})");
  EXPECT_EQ(*parse_json(kav({"add-scan-findings", "--scan-run-id=" + std::to_string(run), "--findings-file=findings.json"}).out),
            (Json{{"ok", true}, {"inserted", 1}}));
  const Json status = *parse_json(kav({"set-scan-run-status", "--run-id=" + std::to_string(run), "--status= failed "}).out);
  EXPECT_EQ(status, (Json{{"ok", true}, {"id", run}, {"status", "failed"}}));
  // Of the three tickets two were skipped above, so only the break-out one is still pending. The
  // scan finding just added is not counted as a ticket.
  EXPECT_EQ(*parse_json(kav({"push-security-intake", "--project=cli"}).out),
            (Json{{"ok", true}, {"pushed", 1}, {"failed", Json::array()}, {"total_pending", 1}}));
  // Runs as admin because bulk deletion is refused to members. The skipped ticket can be deleted,
  // as it is not in review.
  auto deleted = kav({"bulk-delete-tickets", "--project=cli", "--ids=" + std::to_string(info)}, "admin");
  EXPECT_EQ(*parse_json(deleted.out), (Json{{"ok", true}, {"deleted", 1}, {"failed", Json::array()}}));
}

}  // namespace
}  // namespace kav::test
