// kav-ui-host end to end: agent sessions of the stand-in `claude` tool (and
// one of the real tool) against the real Core, Execution and Planning.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/text.hpp"
#include "e2e/harness.hpp"
#include "support/platform_fixture.hpp"

namespace kav::test {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

// The arguments go to git as a list, without a shell, so paths need no quoting. A failed ASSERT
// leaves this helper only, and the caller carries on.
void git(const fs::path& dir, const std::vector<std::string>& args) {
  ProcessOptions o;
  o.argv = {"git", "-C", dir.string()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  ASSERT_TRUE(run_process(o).ok()) << args.front();
}

// A folder others may enter: the real tool runs as an unprivileged user.
fs::path open_folder(const std::string& name) {
  // The process id keeps test runs at the same time apart. The permissions are set separately
  // because the umask limits what create_directories() grants.
  const fs::path p = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  fs::create_directories(p);
  fs::permissions(p, fs::perms::all);
  return p;
}

class UiHost : public ::testing::Test {
 protected:
  static inline std::unique_ptr<ServiceProcess> core, execution, planning, host;
  static inline std::unique_ptr<PlatformFixture> accounts;
  static inline std::unique_ptr<TempDir> repo_dir;
  static inline fs::path repo;
  static inline std::string member;  // "Bearer ..."

  static Env host_env() {
    return Env{{"KAV_DB_DIR", core->db_dir().string()},
               {"CORE_SERVICE_URL", core->base_url()},
               {"EXECUTION_SERVICE_URL", execution->base_url()},
               {"SKILLS_SERVICE_URL", "http://127.0.0.1:9"},
               {"PATH", fakebin().string() + ":" + std::getenv("PATH")},
               {"FAKE_CLAUDE_LOG", (core->data_dir() / "fake.log").string()},
               {"FAKE_CLAUDE_TOKEN_FILE", (core->data_dir() / "token").string()},
               {"GIT_AUTHOR_NAME", "Tester"},
               {"GIT_AUTHOR_EMAIL", "tester@example.invalid"},
               {"GIT_COMMITTER_NAME", "Tester"},
               {"GIT_COMMITTER_EMAIL", "tester@example.invalid"},
               {"GIT_CONFIG_NOSYSTEM", "1"}};
  }

  // Core starts first because the others need its folder and URL, and the host last because its
  // environment also names Execution. The repository must exist with a commit before sessions
  // start.
  static void SetUpTestSuite() {
    core = std::make_unique<ServiceProcess>("kav-core");
    const Env shared{{"KAV_DB_DIR", core->db_dir().string()}, {"CORE_SERVICE_URL", core->base_url()}};
    execution = std::make_unique<ServiceProcess>("kav-execution", std::vector<std::string>{}, shared);
    planning = std::make_unique<ServiceProcess>("kav-planning", std::vector<std::string>{}, shared);
    write_text(core->data_dir() / "home/.claude.json", "{}");
    host = std::make_unique<ServiceProcess>("kav-ui-host", std::vector<std::string>{}, host_env());
    accounts = std::make_unique<PlatformFixture>(core->db_dir() / "platform/platform.db");
    member = "Bearer " + accounts->add_token(accounts->add_user("m@x", "member"));

    repo_dir = std::make_unique<TempDir>();
    repo = repo_dir->path() / "repo";
    fs::create_directories(repo);
    git(repo, {"init", "-q", "-b", "main"});
    write_text(repo / "README.md", "hello\n");
    git(repo, {"add", "README.md"});
    // A worktree needs a commit to start from, so the repository cannot stay empty. The identity
    // is passed with -c because host_env() does not apply to git commands run by the test itself.
    git(repo, {"-c", "user.name=T", "-c", "user.email=t@x", "commit", "-q", "-m", "init"});
    ASSERT_EQ(core->call("POST", "/projects", Json{{"name", "iso"}, {"path", repo.string()}, {"worktree_isolation", 1}})
                  .status,
              201);
  }
  // The host goes first, since it calls the other services, and the repository last, since the
  // host's sessions work in it.
  static void TearDownTestSuite() {
    host.reset();
    planning.reset();
    execution.reset();
    core.reset();
    accounts.reset();
    repo_dir.reset();
  }

  static Json start(const std::string& prompt, const std::string& project = "iso", const std::string& skill = "work-task") {
    auto r = host->call("POST", "/api/session/start", Json{{"project", project}, {"skill_name", skill}, {"prompt", prompt}},
                        {{"Authorization", member}}, false);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json;
  }
  // The session's status once it has ended (or after ten seconds).
  static Json ended(ServiceProcess& svc, const std::string& id) {
    // A session waiting for a reply has not ended, so both states keep the loop going: 500 rounds
    // of 20 ms make the ten seconds. After that the last state is returned, and the caller's check
    // fails showing the real status.
    Json s;
    for (int i = 0; i < 500; ++i) {
      s = svc.call("GET", "/api/session/" + id).json;
      if (s["status"] != "running" && s["status"] != "waiting_for_reply") break;
      std::this_thread::sleep_for(20ms);
    }
    return s;
  }
  // Waits for the run as Execution has booked it, which can be later than the end of the session
  // on the host. Returns null if the run is missing or still running after about ten seconds.
  static Json run_of(const std::string& session) {
    for (int i = 0; i < 500; ++i) {
      auto r = execution->call("GET", "/api/session-runs/" + session).json["run"];
      if (r.is_object() && r["status"] != "running") return r;
      std::this_thread::sleep_for(20ms);
    }
    return nullptr;
  }
};

TEST_F(UiHost, IsolatedSessionsWorkApartThenMergeOrAreDiscarded) {
  // The timings make the sessions overlap. a commits at once and lists its files after 1 s; b
  // commits and lists at 0.5 s. Each listing therefore happens after the other's commit, so a
  // shared folder would show both files. c sleeps long enough to be still running when it is
  // cancelled.
  auto a = start("FAKE:commit:a.txt FAKE:sleep:1 FAKE:ls");
  auto b = start("FAKE:sleep:0.5 FAKE:commit:b.txt FAKE:ls");
  auto c = start("FAKE:commit:c.txt FAKE:sleep:1000");
  const Json sa = ended(*host, a["session_id"]), sb = ended(*host, b["session_id"]);
  EXPECT_EQ(sa["status"], "idle");
  EXPECT_EQ(sb["status"], "idle");
  // Each worked in its own worktree: neither saw the other's file.
  EXPECT_EQ(json_str(sa, "output").find("b.txt"), std::string::npos) << sa["output"];
  EXPECT_EQ(json_str(sb, "output").find("a.txt"), std::string::npos) << sb["output"];
  EXPECT_NE(json_str(sa, "output").find("files: .git README.md a.txt"), std::string::npos) << sa["output"];
  EXPECT_EQ(host->call("POST", "/api/session/" + json_str(c, "session_id") + "/cancel").json["cancelled"], true);
  EXPECT_EQ(run_of(c["session_id"])["status"], "cancelled");
  // Both runs must be completed before the merge is checked, or the wait below could end up
  // testing a session that never got that far.
  ASSERT_EQ(run_of(a["session_id"])["status"], "completed");
  ASSERT_EQ(run_of(b["session_id"])["status"], "completed");
  // The worktrees are merged and removed after the runs are booked.
  ProcessOptions o;
  // Empty output means that no branch of a session is left. The loop allows 250 rounds of 20 ms,
  // about 5 s, for the clean-up.
  o.argv = {"git", "-C", repo.string(), "branch", "--list", "worktree-run-*"};
  for (int i = 0; i < 250 && !run_process(o).out.empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(run_process(o).out, "");
  EXPECT_TRUE(fs::exists(repo / "a.txt"));
  EXPECT_TRUE(fs::exists(repo / "b.txt"));
  EXPECT_FALSE(fs::exists(repo / "c.txt"));  // the cancelled one was discarded without a merge
}

TEST_F(UiHost, TheRunsTokenWorksDuringTheRunOnly) {
  auto s = start("FAKE:call:" + planning->base_url() + "/stories?project=iso FAKE:tokens:30:12");
  const Json done = ended(*host, s["session_id"]);
  EXPECT_NE(json_str(done, "output").find("call status 200"), std::string::npos) << done["output"];
  const std::string token = read_text(core->data_dir() / "token");
  ASSERT_TRUE(token.starts_with("kav_pat_"));
  ASSERT_FALSE(run_of(s["session_id"]).is_null());
  // Revoked as the session's last act.
  int status = 0;
  // The run can be booked as finished shortly before the token is revoked, so this repeats for up
  // to about 5 s until the 401 comes. The default credentials are turned off, or the request would
  // succeed without the token.
  for (int i = 0; i < 250 && status != 401; ++i) {
    status = planning->call("GET", "/stories?project=iso", std::nullopt, {{"Authorization", "Bearer " + token}}, false)
                 .status;
    if (status != 401) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 401);

  const Json run = run_of(s["session_id"]);
  EXPECT_EQ(run["status"], "completed");
  // The sum of the two reported counts, 30 + 12.
  EXPECT_EQ(run["tokens_total"], 42);
  EXPECT_TRUE(run["duration_seconds"].is_number());
  // Stripping must change nothing, so the notes were stored without blank space at either end.
  EXPECT_EQ(json_str(run, "notes"), strip(json_str(run, "notes")));
}

TEST_F(UiHost, PollsRawOutputAndTheCommands) {
  auto s = start("FAKE:lines:2");
  const std::string id = s["session_id"];
  EXPECT_EQ(ended(*host, id)["status"], "idle");
  // The command gets the host's own environment plus its address, so both work with the same
  // services and data.
  Env env = host->env();
  env["UI_SERVICE_URL"] = host->base_url();
  auto raw = run_bin("kav", {"get-session-raw-output", "--session-id", id}, env, host->data_dir().string());
  EXPECT_EQ(raw.code, 0) << raw.err;
  EXPECT_NE(raw.out.find("line 2 of the work\nText: Working on it.\nTool: Edit src/app.cpp\nResult: edited\n"),
            std::string::npos)
      << raw.out;
  // A session the host does not know is not an error for this command: it prints a message and
  // still exits with 0.
  auto gone = run_bin("kav", {"get-session-raw-output", "--session-id", "no-such"}, env, host->data_dir().string());
  EXPECT_EQ(gone.out, "Raw output no longer available for session no-such\n");
  EXPECT_EQ(gone.code, 0);

  // A headless local run exits with the tool's status and shows its output.
  auto ok = run_bin("kav", {"run", "--skill", "daily-report"}, env, host->data_dir().string());
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_NE(ok.out.find("\"result\": \"Done.\""), std::string::npos);
  EXPECT_EQ(run_bin("kav", {"run", "--skill=FAKE:fail"}, env, host->data_dir().string()).code, 1);

  // Bad starts are refused before anything runs.
  auto bad = host->call("POST", "/api/session/start", Json{{"project", "iso"}, {"skill_name", "x"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json["error"], "prompt is required");
  // All fields are present this time, so the unknown project is what causes the 404.
  EXPECT_EQ(host->call("POST", "/api/session/start", Json{{"project", "ghost"}, {"skill_name", "x"}, {"prompt", "p"}})
                .status,
            404);
}

// The real tool, without a sign-in: it answers at once that it is not logged
// in and exits non-zero; the run must end failed with that text, not hang.
TEST_F(UiHost, TheRealToolWithoutASignInEndsTheRunFailed) {
  const fs::path real = source_root() / ".tools/claude-code/node_modules/.bin/claude";
  if (!fs::exists(real)) GTEST_SKIP() << "the claude tool is not installed (.tools/claude-code): the registry was out of reach";
  const fs::path bin = open_folder("kav-real-claude-bin"), home = open_folder("kav-real-claude-home"),
                 work = open_folder("kav-real-claude-work");
  // As root the tool refuses to skip its permission prompts: it runs as nobody.
  write_text(bin / "claude", ::getuid() == 0 ? "#!/bin/sh\nexec runuser -u nobody -- env HOME='" + home.string() +
                                                   "' '" + real.string() + "' \"$@\"\n"
                                             : "#!/bin/sh\nexec env HOME='" + home.string() + "' '" + real.string() +
                                                   "' \"$@\"\n");
  // The file must be executable to be found through PATH, also for the user the tool runs as.
  fs::permissions(bin / "claude", fs::perms::all);
  Env env = host_env();
  env["PATH"] = bin.string() + ":" + std::getenv("PATH");
  // A second host beside the suite's own, because the PATH is fixed when the process starts. It
  // uses the same Core and Execution, so run_of() finds its run too.
  ServiceProcess real_host("kav-ui-host", {}, env);
  ASSERT_EQ(core->call("POST", "/projects", Json{{"name", "real"}, {"path", work.string()}}).status, 201);
  auto r = real_host.call("POST", "/api/session/start",
                          Json{{"project", "real"}, {"skill_name", "work-task"}, {"prompt", "say hello"}});
  ASSERT_EQ(r.status, 201) << r.body;
  // The host calls the session "error" while Execution books the run as "failed"; both must be
  // reached, which shows that the exit was noticed and passed on.
  EXPECT_EQ(ended(real_host, r.json["session_id"])["status"], "error");
  const Json run = run_of(r.json["session_id"]);
  EXPECT_EQ(run["status"], "failed");
  EXPECT_NE(json_str(run, "notes").find("Not logged in"), std::string::npos) << run.dump();
  for (const auto& p : {bin, home, work}) fs::remove_all(p);
}

}  // namespace
}  // namespace kav::test
