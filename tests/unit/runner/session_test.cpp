// Reading the tool's output: text, turns, tokens, raw events and their rows.
#include <gtest/gtest.h>

#include "runner/bookkeeping.hpp"
#include "runner/claude.hpp"
#include "runner/session.hpp"

namespace kav::runner {
namespace {

const std::string RESULT =
    R"({"type": "result", "result": "done", "usage": {"input_tokens": 10, "output_tokens": 5, )"
    R"("cache_read_input_tokens": 0, "cache_creation_input_tokens": 0}})";
const std::string DELTA = R"({"type": "content_block_delta", "delta": {"type": "text_delta", "text": "Hel"}})";

TEST(Output, TextTokensAndWarnings) {
  EXPECT_EQ(extract_text({DELTA, "plain", R"({"type": "tool_use", "name": "Edit"})", RESULT}), "Helplaindone");
  const auto t = parse_token_output({RESULT, "after"});
  EXPECT_EQ(t.total, 15);
  EXPECT_EQ(t.cache, std::nullopt);
  const auto nested = parse_token_output({R"({"result": {"usage": {"input_tokens": 3, "cache_read_input_tokens": 2}}})"});
  EXPECT_EQ(nested.total, 3);
  EXPECT_EQ(nested.output, 0);
  EXPECT_EQ(nested.cache, 2);
  EXPECT_EQ(parse_token_output({"no usage here"}).total, std::nullopt);
  for (const char* noise : {"Warning: STDIN is not a TTY", "note: stdin closed", "Workspace has not been trusted yet"})
    EXPECT_TRUE(is_stdin_warning(noise)) << noise;
  EXPECT_FALSE(is_stdin_warning("the build passed"));
}

TEST(Output, RawEventsKeepTheTailAndFormatRows) {
  std::vector<std::string> lines(501, "x");
  lines.back() = DELTA;
  const Json raw = raw_events(lines);
  EXPECT_EQ(raw["events"].size(), RAW_EVENTS_TAIL_CAP);
  EXPECT_EQ(raw["total_lines"], 501);
  EXPECT_TRUE(raw["truncated"]);
  EXPECT_EQ(raw["events"].back()["type"], "content_block_delta");

  const std::string long_result(250, 'r');
  const Json events = raw_events({DELTA, DELTA, R"({"type": "tool_use", "name": "Bash", "input": {"command": "make"}})",
                                  R"({"type": "tool_use", "input": {}})",
                                  R"({"type": "tool_result", "content": [{"text": ")" + long_result + R"("}]})",
                                  "plain line", R"({"result": "ok"})", DELTA})["events"];
  EXPECT_EQ(format_raw_event_rows(events),
            (std::vector<std::string>{"Text: HelHel", "Tool: Bash make", "Tool: ?",
                                      "Result: " + std::string(200, 'r') + "...", "plain line", "Text: Hel"}));
}

TEST(Session, TurnsAndTheEndOfOutput) {
  Session s({"s1"});
  s.on_line("  ");
  s.on_line("Warning: stdin is not a terminal");
  EXPECT_TRUE(s.lines().empty());
  s.on_line(DELTA);
  s.commit_turn();
  s.on_line(RESULT);  // a final answer repeating nothing new is a turn of its own
  s.on_line("bad \xC3\x28 bytes");
  s.on_end(0, std::nullopt);
  EXPECT_EQ(s.status(), SessionStatus::idle);
  EXPECT_EQ(s.turns(), Json::parse(R"([{"role": "claude", "text": "Hel"}, {"role": "claude", "text": "donebad \ufffd( bytes"}])"));
  EXPECT_EQ(s.tokens().total, 15);

  Session cancelled({"s2"});
  cancelled.mark_cancelled();
  cancelled.on_end(-15, std::nullopt);  // killed by the cancel: still a cancel, not a failure
  EXPECT_EQ(cancelled.status(), SessionStatus::cancelled);
  Session failed({"s3"});
  failed.on_end(1, std::nullopt);
  failed.mark_cancelled();  // too late: the run had already ended on its own
  EXPECT_EQ(failed.status(), SessionStatus::error);
}

TEST(Session, SecretsNeverReachTheOutput) {
  Session s({"s4"});
  s.secrets = {"kav_pat_abc", "ghp_xyz"};
  s.on_line("token kav_pat_abc and ghp_xyz");
  EXPECT_EQ(s.lines(), std::vector<std::string>{"token *** and ***"});
}

TEST(Invocation, PromptsThatMustNotBeArguments) {
  const struct {
    std::string prompt;
    bool through_stdin;
  } cases[] = {
      {std::string(MAX_ARGUMENT_PROMPT, 'a'), false},
      {std::string(MAX_ARGUMENT_PROMPT + 1, 'a'), true},
      {"two\nlines", true},
      {"--help", true},  // as an argument it would be read as a flag
      {"/work-task EPIC-1", false},
  };
  for (const auto& c : cases) {
    const auto inv = claude_invocation(c.prompt, std::nullopt);
    EXPECT_EQ(inv.stdin_text.has_value(), c.through_stdin) << c.prompt.substr(0, 20);
    EXPECT_EQ(inv.argv.back() == c.prompt, !c.through_stdin) << c.prompt.substr(0, 20);
  }
  const auto with_model = claude_invocation("hi", "opus");
  EXPECT_EQ(std::vector<std::string>(with_model.argv.begin() + 1, with_model.argv.end()),
            (std::vector<std::string>{"-p", "--output-format", "json", "--dangerously-skip-permissions", "--model",
                                      "opus", "hi"}));
}

TEST(Invocation, SessionIdsAndShares) {
  for (const char* ok : {"a1b2-c3", "run.1_x"}) EXPECT_TRUE(is_valid_session_id(ok)) << ok;
  for (const char* bad : {"", "..", "a/b", "a b", "x;rm", "\xC3\xA9"}) EXPECT_FALSE(is_valid_session_id(bad)) << bad;
  EXPECT_EQ(share_of(1000, 2), 500);
  EXPECT_EQ(share_of(1000, 0), 0);  // an epic without stories shares nothing, and divides by nothing
}

}  // namespace
}  // namespace kav::runner
