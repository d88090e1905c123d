/*
 * Checks how the text of a research reply becomes either the JSON that is stored or an error body.
 * One table pairs input texts with the expected document, and a single loop compares whichever
 * side of the result came back. Malformed JSON is checked apart, by the start of its message.
 */
#include <gtest/gtest.h>

#include "planning/cli/handlers.hpp"

namespace kav::planning::commands {
namespace {

TEST(ResearchResponse, ValidatedIntoItsStoredForm) {
  // Eleven questions, one above the limit of 10. The comma goes before each entry but the first,
  // so the text stays valid JSON and only the count is refused.
  std::string eleven = R"({"status": "needs_input", "questions": [)";
  for (int i = 0; i < 11; ++i) eleven += std::string(i ? ", " : "") + R"({"text": "q"})";
  eleven += "]}";
  const struct {
    std::string response;
    Json expected;  // the stored form, or {"error": ...}
  } cases[] = {
      {R"({"status": "needs_input", "questions": [{"text": " Why? "}, {"id": "x", "text": "How"}], "round": 2.7,
          "plan": {"summary": " s ", "items": ["a", " ", 3]}})",
       Json::parse(R"({"status": "needs_input", "questions": [{"id": "q1", "text": "Why?"}, {"id": "x", "text": "How"}],
                       "round": 2, "plan": {"summary": "s", "items": ["a", "3"]}})")},
      {R"({"status": "final_plan", "questions": "none", "plan": {"items": []}})",
       Json::parse(R"({"status": "final_plan", "questions": [], "round": 1})")},
      {R"({"status": "ready_for_review", "summary": " done ", "questions": [1]})",
       Json::parse(R"({"status": "ready_for_review", "summary": "done"})")},
      {"[1]", Json{{"error", "response must be a JSON object"}}},
      {R"({"status": "done"})",
       Json{{"error", "response.status must be \"needs_input\", \"final_plan\", or \"ready_for_review\""}}},
      {R"({"status": "needs_input"})",
       Json{{"error", "needs_input response must include a non-empty \"questions\" array"}}},
      {eleven, Json{{"error", "needs_input response must have at most 10 questions"}}},
      {R"({"status": "final_plan", "questions": ["q"]})", Json{{"error", "questions[0] must be an object"}}},
      {R"({"status": "needs_input", "questions": [{"text": " "}]})",
       Json{{"error", "questions[0].text must be a non-empty string"}}},
      {R"({"status": "ready_for_review"})",
       Json{{"error", "ready_for_review response must include a non-empty \"summary\" string"}}},
  };
  for (const auto& c : cases) {
    auto r = validate_research_response(c.response);
    // Both outcomes reduce to one Json, so a wrong refusal shows up as a mismatch that prints its
    // error body.
    EXPECT_EQ(r ? *r : r.error().body, c.expected) << c.response;
  }
  auto bad = validate_research_response("{nope");
  ASSERT_FALSE(bad);
  // rfind from position 0 can match only at the start, which leaves the text after the prefix
  // open.
  EXPECT_EQ(error_message(bad.error()).rfind("response must be valid JSON: ", 0), 0u);
}

}  // namespace
}  // namespace kav::planning::commands
