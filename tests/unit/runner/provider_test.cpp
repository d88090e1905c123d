// Sessions of the stand-in `claude` tool, in process: start, bookkeeping,
// tokens, cancel. Core and Skills are not running: their lookups fail softly.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/text.hpp"
#include "execution/db/execution_db.hpp"
#include "planning/db/planning_db.hpp"
#include "platform/db/platform_db.hpp"
#include "runner/provider.hpp"
#include "runner/session.hpp"
#include "runtime/profile.hpp"
#include "support/support.hpp"

namespace kav::runner {
namespace {

using namespace std::chrono_literals;

class Provider : public ::testing::Test {
 protected:
  test::TempDir tmp;
  test::EnvGuard env;
  fs::path work = tmp / "project";
  DbPtr execution, planning, platform;
  int64_t user = 0;

  void SetUp() override {
    const fs::path fakebin = test::bin_dir().parent_path() / "tests" / "fakebin";
    env.set("PATH", fakebin.string() + ":" + std::getenv("PATH"));
    env.set("DEPLOY_PROFILE", "saas");
    env.set("KAV_DB_DIR", (tmp / "db").string());
    env.set("HOME", (tmp / "home").string());
    env.set("FAKE_CLAUDE_LOG", (tmp / "fake.log").string());
    env.set("FAKE_CLAUDE_TOKEN_FILE", (tmp / "token").string());
    env.set("CORE_SERVICE_URL", "http://127.0.0.1:9");
    env.set("SKILLS_SERVICE_URL", "http://127.0.0.1:9");
    env.set("INTERNAL_SERVICE_KEY", "host-key");
    env.set("JWT_SECRET", "host-jwt-secret");
    env.set("PLANNING_DB", std::nullopt);
    env.set("PLATFORM_DB", std::nullopt);
    reset_profile_for_tests();
    fs::create_directories(work);
    test::write_text(tmp / "home/.claude.json", "{}");
    execution = execution::init_execution_db(default_db_path("execution"));
    planning = planning::get_planning_connection(default_db_path("planning"));
    platform = platform::get_platform_connection(default_db_path("platform"));
    exec_sql(*platform, "INSERT INTO users (email, hashed_password, role, created_at) VALUES ('u@x', '', 'member', ?)",
             {now_utc_z()});
    user = last_insert_id(*platform);
  }
  void TearDown() override { reset_profile_for_tests(); }

  int64_t new_run(const std::string& skill, const Json& epics = nullptr) {
    exec_sql(*execution,
             "INSERT INTO skill_runs (project_name, skill_name, status, started_at, epic_ids_worked) "
             "VALUES ('p', ?, 'running', ?, ?)",
             {skill, now_local_seconds(), epics});
    return last_insert_id(*execution);
  }
  Json start(const std::string& prompt, std::optional<int64_t> run_id, const std::string& skill = "work-task") {
    StartRequest r;
    r.prompt = prompt;
    r.run_id = run_id;
    r.cwd = work.string();
    r.project_name = "p";
    r.skill_name = skill;
    r.epic_id = "EPIC-1";
    r.triggering_user_id = user;
    return claude_provider().execute_prompt(r);
  }
  // The run's row once the session has booked it.
  Json booked(int64_t run_id) {
    for (int i = 0; i < 500; ++i) {
      auto row = query_row(*execution, "SELECT * FROM skill_runs WHERE id = ?", {run_id});
      if (row && (*row)["status"] != "running") return *row;
      std::this_thread::sleep_for(20ms);
    }
    return nullptr;
  }
  Json last_start() {
    const auto lines = split(test::read_text(tmp / "fake.log"), '\n');
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
      if (!it->empty()) return *parse_json(*it);
    return nullptr;
  }
};

TEST_F(Provider, ACompletedRunIsBookedAndItsTokensSharedOverItsWork) {
  exec_sql(*planning, "INSERT INTO epics (project_name, epic_id, name, token_usage) VALUES ('p', 'EPIC-1', 'A', 10), "
                      "('p', 'EPIC-2', 'B', NULL)");
  for (int i = 1; i <= 4; ++i)
    exec_sql(*planning, "INSERT INTO stories (project_name, epic_id, story_id, title, status) VALUES "
                        "('p', 'EPIC-1', ?, 't', 'pending')",
             {"EPIC-1-S0" + std::to_string(i)});
  const int64_t run = new_run("work-task", "EPIC-1, EPIC-2");
  auto started = start("do it FAKE:tokens:600:400 FAKE:echo-token", run);
  ASSERT_EQ(started["status"], "running") << started.dump();
  const Json row = booked(run);
  ASSERT_FALSE(row.is_null());
  EXPECT_EQ(row["status"], "completed");
  EXPECT_EQ(row["tokens_total"], 1000);
  EXPECT_TRUE(row["duration_seconds"].is_number());
  const std::string notes = row["notes"];
  EXPECT_NE(notes.find("my token is ***"), std::string::npos) << notes;  // the run's token never reaches the notes
  EXPECT_NE(notes.find("Done."), std::string::npos);
  EXPECT_EQ(query_value(*execution, "SELECT total_tokens FROM token_events WHERE project_name = 'p'"), 1000);
  EXPECT_EQ(query_value(*planning, "SELECT token_usage FROM epics WHERE epic_id = 'EPIC-1'"), 510.0);
  EXPECT_EQ(query_value(*planning, "SELECT token_usage FROM epics WHERE epic_id = 'EPIC-2'"), 500.0);
  EXPECT_EQ(query_value(*planning, "SELECT SUM(token_usage) FROM stories WHERE epic_id = 'EPIC-1'"), 500.0);

  // The tool had its own token and the run's id, and none of the host's secrets.
  const Json seen = last_start();
  const auto names = seen["env"].get<std::vector<std::string>>();
  auto has = [&](const char* n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  EXPECT_TRUE(has("KAV_PAT"));
  EXPECT_TRUE(has("KAV_RUN_ID"));
  EXPECT_FALSE(has("JWT_SECRET"));
  EXPECT_FALSE(has("INTERNAL_SERVICE_KEY"));
  EXPECT_EQ(seen["cwd"], work.string());
  const std::string token = test::read_text(tmp / "token");
  ASSERT_TRUE(token.starts_with("kav_pat_"));
  // Revoking the token is the last step of the bookkeeping, after the row is booked.
  Json revoked;
  for (int i = 0; i < 250 && !revoked.is_string(); ++i) {
    if (i) std::this_thread::sleep_for(20ms);
    revoked = query_value(*platform, "SELECT revoked_at FROM personal_access_tokens WHERE token_hash = ?",
                          {sha256_hex(token)});
  }
  EXPECT_TRUE(revoked.is_string()) << "the run's token outlived the run";
  // The work directory is trusted for the tool.
  EXPECT_EQ(parse_json(test::read_text(tmp / "home/.claude.json")).value()["projects"][work.string()]
                ["hasTrustDialogAccepted"],
            true);
}

TEST_F(Provider, ACancelEndsTheWholeGroupAndTheRunIsCancelled) {
  const int64_t run = new_run("work-task");
  auto started = start("FAKE:grandchild FAKE:sleep:1000", run);
  ASSERT_EQ(started["status"], "running");
  const std::string id = started["session_id"];
  for (int i = 0; i < 200 && SessionTable::instance().find(id)->lines().empty(); ++i) std::this_thread::sleep_for(10ms);
  const pid_t group = last_start()["pid"].get<pid_t>();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(claude_provider().cancel_session(id)["cancelled"], true);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(::kill(-group, 0), -1) << "a process of the tool's group survived the cancel";
  EXPECT_EQ(booked(run)["status"], "cancelled");
  EXPECT_EQ(claude_provider().get_session_status(id)["status"], "error");  // gone from the table
}

TEST_F(Provider, ASilentLiveToolIsWaitingForAReplyOnlyAfterThreeSeconds) {
  auto started = start("FAKE:sleep:30", std::nullopt);
  const std::string id = started["session_id"];
  for (int i = 0; i < 200 && SessionTable::instance().find(id)->lines().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(claude_provider().get_session_status(id)["status"], "running");
  std::this_thread::sleep_for(WAITING_AFTER - 500ms);
  EXPECT_EQ(claude_provider().get_session_status(id)["status"], "running");
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(claude_provider().get_session_status(id)["status"], "waiting_for_reply");
  auto reply = claude_provider().send_reply(id, "go on");
  EXPECT_TRUE(json_str(reply, "error").starts_with("send_reply unavailable")) << reply.dump();
  EXPECT_EQ(reply["turns"].back(), Json({{"role", "user"}, {"text", "go on"}}));
  claude_provider().cancel_session(id);
}

TEST_F(Provider, FailuresEndTheRunFailedAndAStartThatFailsGivesItsTokenBack) {
  const int64_t run = new_run("work-task");
  start("FAKE:fail", run);
  const Json row = booked(run);
  EXPECT_EQ(row["status"], "failed");
  EXPECT_NE(json_str(row, "notes").find("Something went wrong"), std::string::npos);

  env.set("PATH", "/usr/bin:/bin");
  auto refused = start("anything", std::nullopt);
  EXPECT_EQ(refused["status"], "error");
  EXPECT_TRUE(json_str(refused, "error").starts_with("claude CLI not found")) << refused.dump();
  EXPECT_EQ(query_value(*platform, "SELECT COUNT(*) FROM personal_access_tokens WHERE revoked_at IS NULL"), 0);
}

TEST_F(Provider, APromptThatCouldReadAsAFlagGoesThroughStandardInput) {
  const int64_t run = new_run("work-task");
  start("--version FAKE:tokens:1:1", run);
  booked(run);
  const Json seen = last_start();
  EXPECT_EQ(seen["stdin"], "--version FAKE:tokens:1:1");
  for (const auto& a : seen["argv"]) EXPECT_NE(a, "--version");
  const std::string quick = start("x", std::nullopt, "work-task")["session_id"];
  for (int i = 0; i < 500 && claude_provider().get_session_status(quick)["status"] == "running"; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(claude_provider().get_session_status(quick)["status"], "idle");
  StartRequest bad;
  bad.session_id = "../escape";
  bad.prompt = "x";
  EXPECT_EQ(claude_provider().execute_prompt(bad)["status"], "error");
}

}  // namespace
}  // namespace kav::runner
