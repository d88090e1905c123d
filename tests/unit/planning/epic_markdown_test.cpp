/*
 * Feeds small epic files to parse_epic_file and checks which text it takes as description, user
 * story and criteria, and where it stops reading.
 */
#include <gtest/gtest.h>

#include "planning/cli/epic_markdown.hpp"

namespace kav::planning {
namespace {

TEST(EpicMarkdown, DescriptionStoriesAndCriteria) {
  // Story lines are trimmed and joined with one space. Only "-" bullets count, so "* b" is
  // dropped, and "---" ends the criteria. The level two heading closes S04, which keeps the last
  // user story out of it.
  const auto parsed = parse_epic_file(
      "# EPIC-7: Accounts\n"
      "\n"
      "---\n"
      "> Let people sign in.  \n"
      "\n"
      "### EPIC-7-S03: Login\n"
      "**User Story**\n"
      "As a user\n"
      "\n"
      "  I want to sign in\n"
      "**Acceptance Criteria**\n"
      "- a\n"
      "* b\n"
      "- c\n"
      "---\n"
      "- not criteria\n"
      "### EPIC-7-S04: Logout\n"
      "Nothing here.\n"
      "## EPIC-8 other heading\n"
      "**User Story**\n"
      "outside any section\n");
  EXPECT_EQ(parsed.description, "Let people sign in.");
  ASSERT_EQ(parsed.stories.size(), 2u);
  EXPECT_EQ(parsed.stories[0].story_id, "EPIC-7-S03");
  EXPECT_EQ(parsed.stories[0].user_story, "As a user I want to sign in");
  EXPECT_EQ(parsed.stories[0].acceptance_criteria, "- a\n- c");
  EXPECT_EQ(parsed.stories[1].user_story, std::nullopt);
  EXPECT_EQ(parsed.stories[1].acceptance_criteria, std::nullopt);
}

TEST(EpicMarkdown, DescriptionSearchStopsAtOtherText) {
  EXPECT_EQ(parse_epic_file("# EPIC-1: X\nSome intro\n> quote\n").description, std::nullopt);
  EXPECT_EQ(parse_epic_file("## EPIC-1: not level one\n> quote\n").description, std::nullopt);
  // Blank lines may precede the quote, but only up to a limit.
  EXPECT_EQ(parse_epic_file("# EPIC-1\n\n\n\n\n\n\n\n> too far\n").description, std::nullopt);
}

}  // namespace
}  // namespace kav::planning
