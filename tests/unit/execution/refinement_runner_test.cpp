// The refinement runner against a host and a provider held in memory: what
// it stores for a review that answered, one that failed in any of its ways,
// and one that ran past its limit.
#include "execution/refinement_runner.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "common/text.hpp"

namespace kav::execution {
namespace {

using namespace std::chrono_literals;

// A provider whose sessions end as the test says.
struct ScriptedProvider : runner::LLMProvider {
  std::string start_status = "running", end_status = "idle", output;
  // With 1, the first poll finds polls at 0 and says running, and the second finds it at 1 and
  // reports the end. With 0, the first poll would already end the session.
  int polls_before_end = 1;  // -1: never ends
  std::vector<std::string> prompts, cancelled;
  int polls = 0;

  Json execute_prompt(const runner::StartRequest& r) override {
    prompts.push_back(r.prompt);
    Json out{{"session_id", r.session_id}, {"status", start_status}, {"output", ""}};
    if (start_status == "error") out["error"] = "claude not found";
    return out;
  }
  Json send_reply(const std::string& id, const std::string&) override { return Json{{"session_id", id}}; }
  Json cancel_session(const std::string& id) override {
    cancelled.push_back(id);
    return Json{{"session_id", id}, {"cancelled", true}};
  }
  Json get_session_status(const std::string& id) override {
    // The check for a negative count comes first, so a session that never ends leaves polls
    // untouched. Until the end the status is running and the output empty, whatever end_status and
    // output hold.
    const bool ended = polls_before_end >= 0 && polls++ >= polls_before_end;
    return Json{{"session_id", id}, {"status", ended ? end_status : "running"}, {"output", ended ? output : ""}};
  }
};

// Plays the host and keeps what the runner reports to it. The lambdas made in host() capture this,
// so a Recorder must stay where it is and outlive each host taken from it.
struct Recorder {
  std::optional<Json> project = Json{{"path", "/nowhere"}, {"refinement_enabled", 1}};
  bool provider_known = true;
  bool run_refused = false;
  std::vector<std::string> updates;  // "status|notes"
  std::vector<int64_t> stamped;
  std::optional<ParsedReview> stored;
  ScriptedProvider provider;

  RefinementHost host() {
    RefinementHost h;
    h.project = [this](const std::string&) { return project; };
    h.provider = [this](const std::string& name) -> runner::LLMProvider* {
      // A null pointer tells the runner that no such provider exists. The scripted one is handed
      // out under the name claude-cli alone.
      return provider_known && name == "claude-cli" ? &provider : nullptr;
    };
    h.start_run = [this](const std::string&, const std::string& skill,
                         const std::string& session) -> std::pair<std::optional<int64_t>, std::string> {
      EXPECT_EQ(skill, "refinement");
      EXPECT_TRUE(session.starts_with("refinement-"));
      // A refusal carries a reason and no id. Success gives 77, the id update_run then insists on.
      if (run_refused) return {std::nullopt, "HTTP 400: nope"};
      return {77, ""};
    };
    h.update_run = [this](const std::string&, int64_t id, const std::string& status, const std::string& notes) {
      EXPECT_EQ(id, 77);
      updates.push_back(status + "|" + notes);
    };
    h.stamp_reviewed = [this](const std::string&, int64_t id) { stamped.push_back(id); };
    // Settings throw in each review run here, so the tests also show that a failed read does not
    // stop a review.
    h.settings = [](const std::string&) -> std::pair<Json, Json> { throw std::runtime_error("execution down"); };
    h.store_review = [this](const std::string&, int64_t id, const ParsedReview& r) {
      EXPECT_EQ(id, 5);
      stored = r;
    };
    return h;
  }
  void review(const Json& context = Json{{"prompt", "do it"}}) {
    // The 50ms limit keeps a session that never ends from holding up the tests, while the default
    // session ends on its second poll. The 5 is the id that store_review and the stamp check
    // expect back.
    run_refinement_review(host(), RefinementTimings{.poll = 1ms, .limit = 50ms, .bookkeeping = 1ms}, "p", 5,
                          "work-task", context);
  }
};

// Compared whole with the stored body, so it has to change together with the text stub_answer
// gives for work-task.
const std::string STUB = "Refinement stub for skill 'work-task' — provider unavailable or skill not deployed.";

TEST(RefinementRunner, AnAnswerBecomesTheBlockAndTheRunCompletes) {
  Recorder r;
  // The JSON sits inside a Markdown fence, so the reading of the answer has to strip that first.
  r.provider.output = R"(```json
{"suggestions": [{"category": "correctness", "body": "Off by one",
  "enhancements": [{"type": "bug", "title": "Fix the loop", "body": "It skips the last row",
                    "data": {"severity": "high"}}]}]}
```)";
  r.review();
  ASSERT_TRUE(r.stored);
  ASSERT_EQ(r.stored->suggestions.size(), 1u);
  EXPECT_EQ(r.stored->suggestions[0].enhancements[0].title, "Fix the loop");
  // One update with nothing after the bar: a completed run carries empty notes.
  EXPECT_EQ(r.updates, std::vector<std::string>{"completed|"});
  EXPECT_EQ(r.stamped, std::vector<int64_t>{5});
  // Settings could not be read: the defaults stand in.
  ASSERT_EQ(r.provider.prompts.size(), 1u);
  EXPECT_NE(r.provider.prompts[0].find("using defaults — 17 observations"), std::string::npos);
  EXPECT_NE(r.provider.prompts[0].find("## Initial Prompt (truncated)\ndo it"), std::string::npos);
}

TEST(RefinementRunner, AReviewThatCannotRunLeavesTheStub) {
  // The first two cases never get a run id, so there is no run to update. The others fail run 77
  // once, with the reason as notes. The 50ms limit reads as 0s because it is given in whole
  // seconds.
  const struct {
    const char* name;
    std::function<void(Recorder&)> setup;
    std::vector<std::string> updates;
    bool cancelled;
  } cases[] = {
      {"unknown provider", [](Recorder& r) { r.provider_known = false; }, {}, false},
      {"run refused", [](Recorder& r) { r.run_refused = true; }, {}, false},
      {"start error", [](Recorder& r) { r.provider.start_status = "error"; }, {"failed|claude not found"}, false},
      {"session error",
       [](Recorder& r) { r.provider.end_status = "error"; },
       {"failed|refinement returned no output"},
       false},
      {"blank output",
       [](Recorder& r) { r.provider.output = "  \n"; },
       {"failed|refinement returned no output"},
       false},
      {"past the limit",
       [](Recorder& r) { r.provider.polls_before_end = -1; },
       {"failed|refinement timed out after 0s"},
       true},
  };
  for (const auto& c : cases) {
    // A new Recorder per case keeps poll counts, updates and cancellations from reaching the next
    // one.
    Recorder r;
    c.setup(r);
    r.review();
    ASSERT_TRUE(r.stored) << c.name;
    ASSERT_EQ(r.stored->suggestions.size(), 1u) << c.name;
    EXPECT_EQ(r.stored->suggestions[0].category, "completeness");
    EXPECT_EQ(r.stored->suggestions[0].body, STUB);
    EXPECT_EQ(r.stored->suggestions[0].enhancements[0].type, "skill");
    // A title is cut at 120 characters. The stub has 83, so here the title equals the body.
    EXPECT_EQ(r.stored->suggestions[0].enhancements[0].title, cp_slice(STUB, 0, 120));
    EXPECT_EQ(r.updates, c.updates) << c.name;
    // Only the session past its limit is still running when the runner gives up, so it is the only
    // one to cancel.
    EXPECT_EQ(r.provider.cancelled.size(), c.cancelled ? 1u : 0u) << c.name;
  }
}

TEST(RefinementRunner, OnlyProjectsThatAskForItAreReviewed) {
  // A project that is not found and one whose flag is 0 must both stop before a prompt is sent or
  // a run is stamped.
  for (const std::optional<Json>& project : {std::optional<Json>(), std::optional(Json{{"refinement_enabled", 0}})}) {
    Recorder r;
    r.project = project;
    trigger_execution_refinement(r.host(), "p", 5, "work-task", Json::object());
    EXPECT_TRUE(r.provider.prompts.empty());
    EXPECT_TRUE(r.stamped.empty());
  }
}

}  // namespace
}  // namespace kav::execution
