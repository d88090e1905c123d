/*
 * Runs the planning board functions against the fixture's database and checks both what they
 * return and what they leave in the tables. Each test seeds epics, milestones and stories, calls
 * the function under test, then compares its JSON or reads the rows back with SQL. Stories are
 * inserted as raw rows, so a test can start from a state of its choosing, such as an archived or
 * half-finished epic. Within a test the steps share one database and build on each other, so
 * moving a step changes what the later expectations see.
 */
#include "planning/board.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "runtime/sql.hpp"
#include "unit/planning/plan_fixture.hpp"

namespace kav::planning {
namespace {

class Board : public PlanFixture {
 protected:
  // Writes the row directly, without going through the planning functions. No epic row is needed
  // first: the bulk approval test adds stories for an EPIC-2 it never creates.
  void story(const std::string& epic_id, const std::string& id, const std::string& status,
             Json extra = Json::object()) {
    ColumnValues row;
    row.set("project_name", "p");
    row.set("epic_id", epic_id);
    row.set("story_id", id);
    row.set("title", "Story " + id);
    row.set("status", status);
    // Keys of extra are column names and are set after the fixed ones, so {{"active", 0}} makes
    // the row an archived story.
    for (const auto& [k, v] : extra.items()) row.set(k, v);
    insert_row(*db, "stories", row);
  }
  // Card ids per column, epics then stories: "backlog: EPIC-1 | EPIC-1-S01".
  static std::map<std::string, std::string> columns(const Json& b) {
    // Ids are joined in the order the board returns them, so comparing the strings also checks
    // card order. A column with no cards comes out as " | ", not as an empty string.
    std::map<std::string, std::string> out;
    for (const char* c : {"backlog", "approved", "review", "completed"}) {
      std::vector<std::string> epics, stories;
      for (const auto& card : b["epics"][c]) epics.push_back(card["id"].get<std::string>());
      for (const auto& card : b["stories"][c]) stories.push_back(card["id"].get<std::string>());
      out[c] = join(epics, " ") + " | " + join(stories, " ");
    }
    return out;
  }
  Json status_of(const std::string& story_id) {
    return value("SELECT status FROM stories WHERE story_id = ?", {story_id});
  }
};

TEST_F(Board, ColumnsFollowTheBoardsOwnRules) {
  epic("EPIC-1");
  // With one approved and one in-review story the epic itself lands in approved. EPIC-2 below has
  // one in review and one finished and lands in review, so a finished story does not pull its epic
  // forward while another is open.
  story("EPIC-1", "EPIC-1-S01", "approved");
  story("EPIC-1", "EPIC-1-S02", "in_review");
  epic("EPIC-2");
  story("EPIC-2", "EPIC-2-S01", "in_review");
  story("EPIC-2", "EPIC-2-S02", "done");  // older data reads as completed
  epic("EPIC-3");
  exec_sql(*db, "UPDATE epics SET done = 1 WHERE epic_id = 'EPIC-3'");
  story("EPIC-3", "EPIC-3-S01", "backlog");  // a done epic is completed whatever its stories say
  epic("EPIC-4");
  story("EPIC-4", "EPIC-4", "approved");     // a placeholder standing for its epic
  story("EPIC-4", "EPIC-4-S01", "archive");  // not shown
  epic("EPIC-5");
  // With its single story inactive, EPIC-5 has nothing to place it by and shows in backlog, while
  // the story appears in no column.
  story("EPIC-5", "EPIC-5-S01", "pending", {{"active", 0}});  // archived: not on the board
  const int64_t m = milestone("Auth", "AUTH", {{"epic_ids", {"EPIC-1"}}});

  const Json b = board(*db, "p", {});
  // EPIC-4 is expected twice among the approved epics, once for the epic row and once for the
  // placeholder story that carries the epic's id. That story is listed among the stories as well.
  // EPIC-3 and its story sit in different columns, because done moves the epic's card alone.
  EXPECT_EQ(columns(b), (std::map<std::string, std::string>{
                            {"backlog", "EPIC-5 | EPIC-3-S01"},
                            {"approved", "EPIC-1 EPIC-4 EPIC-4 | EPIC-1-S01 EPIC-4"},
                            {"review", "EPIC-2 | EPIC-1-S02 EPIC-2-S01"},
                            {"completed", "EPIC-3 | EPIC-2-S02"},
                        }));
  const Json& auth = b["epics"]["approved"][0];
  EXPECT_EQ(auth["milestone_abbr"], "AUTH");
  EXPECT_EQ(auth["milestone_id"], m);
  // Neither the approved nor the in-review story counts as completed, so EPIC-1 stands at 0 of 2.
  // EPIC-2 reaches 1 below through its story with the older status "done".
  EXPECT_EQ(auth["completedStories"], 0);
  EXPECT_EQ(auth["totalStories"], 2);
  EXPECT_EQ(auth["priority"], "\xE2\x80\x94");
  EXPECT_EQ(b["epics"]["review"][0]["completedStories"], 1);
  // The milestone is linked to the epic only; the story card takes the abbreviation from its epic.
  // The user story text was not set on the row and reads as an empty string.
  EXPECT_EQ(b["stories"]["approved"][0]["milestone_abbr"], "AUTH");
  EXPECT_EQ(b["stories"]["approved"][0]["userStory"], "");

  // Milestone, category and tag filters keep the cards of their epics only.
  milestone("Style", "CSS", {{"tags", {"css"}}, {"epic_ids", {"EPIC-2"}}});
  // One matching tag out of the comma-separated list is enough: the milestone has "css" but not
  // "ui". EPIC-1-S02 is also in review but drops out, as its epic's milestone has no such tag.
  EXPECT_EQ(columns(board(*db, "p", {.tags = "ui,css"}))["review"], "EPIC-2 | EPIC-2-S01");
  EXPECT_EQ(columns(board(*db, "p", {.tags = "nothing"}))["review"], " | ");
  EXPECT_EQ(columns(board(*db, "p", {.milestone_id = m}))["approved"], "EPIC-1 | EPIC-1-S01");
}

TEST_F(Board, MovesArchivesAndReactivation) {
  epic("EPIC-1");
  story("EPIC-1", "EPIC-1-S01", "completed");
  story("EPIC-1", "EPIC-1-S02", "in_review");
  // S01 is already completed, so this move finishes the epic and must also set done on the epic
  // row and stamp the story's completion date.
  const Json move{{"id", "EPIC-1-S02"}, {"fromColumn", "review"}, {"toColumn", "completed"}};
  ASSERT_TRUE(move_card(*db, "p", move));
  EXPECT_EQ(value("SELECT done FROM epics WHERE epic_id = 'EPIC-1'"), 1);  // its last open story
  EXPECT_FALSE(value("SELECT completed_date FROM stories WHERE story_id = 'EPIC-1-S02'").is_null());

  // Back to backlog: the epic's approved and in-review stories return to pending.
  exec_sql(*db, "UPDATE stories SET status = 'approved', approved_date = 'd' WHERE story_id = 'EPIC-1-S01'");
  ASSERT_TRUE(move_card(*db, "p", {{"id", "EPIC-1"}, {"fromColumn", "completed"}, {"toColumn", "backlog"}}));
  EXPECT_EQ(value("SELECT done FROM epics"), 0);
  EXPECT_EQ(status_of("EPIC-1-S01"), "pending");
  EXPECT_TRUE(value("SELECT approved_date FROM stories WHERE story_id = 'EPIC-1-S01'").is_null());
  EXPECT_EQ(status_of("EPIC-1-S02"), "completed");

  // The order of checks shows in these cases. Card "X" does not exist, yet a bad column name gives
  // 400 rather than 404, so the columns are checked before the card is looked up. The reply for
  // missing fields has no "success" key, unlike the other two.
  const struct {
    Json body;
    int status;
    Json error;
  } refusals[] = {
      {{{"id", "X"}}, 400, Json{{"error", "id, fromColumn, and toColumn are required"}}},
      {{{"id", "X"}, {"fromColumn", "backlog"}, {"toColumn", "done"}},
       400,
       Json{{"success", false}, {"error", "invalid column; must be one of: approved, backlog, completed, review"}}},
      {{{"id", "EPIC-9"}, {"fromColumn", "backlog"}, {"toColumn", "review"}},
       404,
       Json{{"success", false}, {"error", "card 'EPIC-9' not found"}}},
  };
  for (const auto& c : refusals) {
    auto r = move_card(*db, "p", c.body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, c.status);
    EXPECT_EQ(r.error().body, c.error);
  }
  // A move within the same column succeeds even for EPIC-9, which the last refusal above reported
  // as not found. Such a move is accepted without the card having to exist.
  EXPECT_TRUE(move_card(*db, "p", {{"id", "EPIC-9"}, {"fromColumn", "backlog"}, {"toColumn", "backlog"}}));

  story("EPIC-1", "EPIC-1-S03", "pending");
  // By now S01 is pending, S02 completed and S03 pending. Archiving counts all three and leaves
  // each of them inactive and completed, whatever its status was.
  EXPECT_EQ(*archive_board_epic(*db, "p", "EPIC-1"), Json({{"ok", true}, {"archived_stories", 3}}));
  EXPECT_EQ(value("SELECT COUNT(*) FROM stories WHERE active = 0 AND status = 'completed'"), 3);
  ASSERT_TRUE(reactivate_story(*db, "p", "EPIC-1-S03"));
  // Bringing back one story must also leave its epic active and not done, though the other two
  // stories remain archived.
  EXPECT_EQ(query_rows(*db, "SELECT active, done FROM epics"), Json::parse(R"([{"active": 1, "done": 0}])"));
  EXPECT_EQ(reactivate_story(*db, "p", "EPIC-1-S99").error().body,
            Json({{"ok", false}, {"error", "story not found: 'EPIC-1-S99'"}}));
}

TEST_F(Board, ReworkFlagsCardUpdatesAndBulkApproval) {
  epic("EPIC-1");
  // The spaces around "Ready" show that the old notes are trimmed before the rework text is added
  // after a blank line.
  exec_sql(*db, "UPDATE epics SET notes = ' Ready ', done = 1, flagged = 1");
  story("EPIC-1", "EPIC-1-S01", "completed");
  story("EPIC-1", "EPIC-1-S02", "in_review");
  // An inactive story, which rework must leave alone: of the three stories, two are expected to be
  // approved and flagged, with one comment each. The epic goes the other way, and its own flag is
  // cleared.
  story("EPIC-1", "EPIC-1-S03", "completed", {{"active", 0}});
  ASSERT_TRUE(rework_card(*db, "p", "EPIC-1", {{"feedback", " Tests fail "}}));
  EXPECT_EQ(query_rows(*db, "SELECT notes, flagged, done FROM epics"),
            Json::parse(R"([{"notes": "Ready\n\n[Rework] Tests fail", "flagged": 0, "done": 0}])"));
  EXPECT_EQ(value("SELECT COUNT(*) FROM stories WHERE status = 'approved' AND flagged = 1"), 2);
  EXPECT_EQ(value("SELECT COUNT(*) FROM story_comments WHERE author = 'reviewer' AND body = 'Tests fail' AND "
                  "project_name = 'p'"),
            2);
  // Feedback is trimmed before the check, so a single space counts as missing.
  EXPECT_EQ(rework_card(*db, "p", "EPIC-1", {{"feedback", " "}}).error().body,
            Json({{"ok", false}, {"error", "feedback is required"}}));

  // Flagging is a toggle. Rework left the epic unflagged and S01 flagged, so the same call turns
  // the first on and the second off.
  EXPECT_EQ((*flag_card(*db, "p", "EPIC-1"))["flagged"], true);
  EXPECT_EQ((*flag_card(*db, "p", "EPIC-1-S01"))["flagged"], false);
  EXPECT_EQ(flag_card(*db, "p", "NOPE").error().status, 404);

  exec_sql(*db, "UPDATE stories SET priority = 4 WHERE story_id = 'EPIC-1-S01'");
  // For a story the "priority" field is not applied: the stored 4 survives and the field is left
  // out of updatedCard. Empty notes are stored as null but returned as "", and the title is
  // trimmed in both places.
  auto updated = update_card(*db, "p", {{"id", "EPIC-1-S01"}, {"priority", "high"}, {"title", " New "}, {"notes", ""}});
  EXPECT_EQ((*updated)["updatedCard"], Json({{"id", "EPIC-1-S01"}, {"title", "New"}, {"notes", ""}}));
  EXPECT_EQ(query_rows(*db, "SELECT title, priority, notes FROM stories WHERE story_id = 'EPIC-1-S01'"),
            Json::parse(R"([{"title": "New", "priority": 4, "notes": null}])"));
  // On an epic, the priority value "Done" sets the done column, and the title is written to the
  // column called name.
  ASSERT_TRUE(update_card(*db, "p", {{"id", "EPIC-1"}, {"priority", "Done"}, {"title", "Renamed"}}));
  EXPECT_EQ(query_rows(*db, "SELECT name, done FROM epics"), Json::parse(R"([{"name": "Renamed", "done": 1}])"));
  EXPECT_EQ(err(update_card(*db, "p", {{"id", "X"}})), "card 'X' not found");

  story("EPIC-2", "EPIC-2-S01", "pending");
  story("EPIC-2", "EPIC-2-S02", "approved");
  // Of three entries one counts: S01 goes from pending to approved, the number 7 is skipped
  // without an error, and S02 was approved already.
  EXPECT_EQ((*bulk_approve(*db, "p", {{"story_ids", {"EPIC-2-S01", 7, "EPIC-2-S02"}}}))["approved_count"], 1);
  EXPECT_EQ(err(bulk_approve(*db, "p", {{"story_ids", "EPIC-2-S01"}})), "story_ids must be a list");
}

TEST_F(Board, SideViews) {
  epic("EPIC-1");
  story("EPIC-1", "EPIC-1-S01", "completed", {{"active", 0}, {"completed_date", "2026-01-02"}});
  story("EPIC-1", "EPIC-1-S02", "completed", {{"active", 0}, {"completed_date", "2026-01-05"}, {"summary", "done"}});
  story("EPIC-1", "EPIC-1-S03", "completed", {{"completed_date", "2026-01-03"}});
  // Two comments on the same story id, the second belonging to project "q". The archive of "p"
  // must return the first alone.
  exec_sql(*db,
           "INSERT INTO story_comments (story_id, author, body, created_at, project_name) "
           "VALUES ('EPIC-1-S01', 'me', 'hi', 't', 'p'), ('EPIC-1-S01', 'x', 'other', 't', 'q')");
  milestone("M", "M", {{"epic_ids", {"EPIC-1"}}});
  const Json archive = board_archive(*db, "p", std::nullopt);
  // S03 is completed but still active, so it belongs to the completed view and not to the archive.
  // The two views split the same epic's three stories into 2 and 1.
  ASSERT_EQ(archive["stories"].size(), 2u);
  EXPECT_EQ(archive["stories"][0]["story_id"], "EPIC-1-S02");  // newest completion first
  EXPECT_EQ(archive["stories"][1]["comments"], Json::parse(R"([{"author": "me", "body": "hi", "created_at": "t"}])"));
  EXPECT_EQ(archive["epics"][0]["story_count"], 2);
  EXPECT_EQ(archive["epics"][0]["latest"], "2026-01-05");
  EXPECT_EQ(archive["epics"][0]["milestone_name"], "M");
  const Json completed = board_completed(*db, "p");
  EXPECT_EQ(completed["stories"].size(), 1u);
  EXPECT_EQ(completed["epics"], Json::parse(R"([{"epic_id": "EPIC-1", "story_count": 1, "latest": "2026-01-03"}])"));
  EXPECT_EQ(board_quality(*db, "p", "EPIC-1-S02")["taskSummary"], "done");
  // Three rows have status completed, but the count is 1 because the archived ones are left out.
  EXPECT_EQ(board_preflight(*db, "p"), Json::parse(R"({"approved": 0, "completed": 1, "pending": 0, "intake": 0})"));
}

}  // namespace
}  // namespace kav::planning
