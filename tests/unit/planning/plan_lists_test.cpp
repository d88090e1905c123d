/*
 * Checks the ordered lists of a plan (plan items and the session queue), then the reports computed
 * from planning rows, the scope lookup for quality scans, and the stored prompt and review
 * sessions. Items and queue entries are created through the real functions, while report rows are
 * mostly inserted by SQL to get exact statuses and token counts. The listing helpers boil a reply
 * down to a short array, so one comparison covers both membership and order.
 */
#include "planning/plan_lists.hpp"

#include <gtest/gtest.h>

#include "unit/planning/plan_fixture.hpp"

namespace kav::planning {
namespace {

class PlanLists : public PlanFixture {
 protected:
  int64_t item(const std::string& title, const std::string& project = "p") {
    auto r = create_plan_item(*db, project, {{"title", title}});
    EXPECT_TRUE(r) << err(r);
    return r ? (*r)["item"]["id"].get<int64_t>() : -1;
  }
  // Returns [id, sort_order] pairs in listed order, so a gap, a repeat or a wrong sequence shows
  // in a single comparison.
  Json order_of(const std::string& project = "p") {
    Json out = Json::array();
    // The listing is held in a variable because a range-for over a member of a temporary would
    // read it after its destruction. The other loops over listings here do the same.
    const Json listed1 = list_plan_items(*db, project, true);
    for (const auto& i : listed1["items"]) out.push_back(Json{i["id"], i["sort_order"]});
    return out;
  }
  void enqueue(const std::string& session, Json extra = Json::object()) {
    extra["session_id"] = session;
    // ASSERT works here because the helper returns void, but a failure leaves just this helper and
    // the calling test goes on.
    ASSERT_TRUE(enqueue_session(*db, "p", extra));
  }
  Json queue_ids() {
    Json out = Json::array();
    const Json listed2 = list_session_queue(*db, "p");
    for (const auto& e : listed2["queue"]) out.push_back(e["session_id"]);
    return out;
  }
};

TEST_F(PlanLists, ReorderLeavesNoGapOrRepeat) {
  const int64_t a = item("a"), b = item("b"), c = item("c"), d = item("d");
  // An item in another project must not take a place in p's order; its id also serves as the
  // foreign id below.
  item("elsewhere", "q");
  EXPECT_EQ(order_of(), Json::parse("[[" + std::to_string(a) + ", 0], [" + std::to_string(b) + ", 1], [" +
                                    std::to_string(c) + ", 2], [" + std::to_string(d) + ", 3]]"));
  // Naming c and a puts them at 0 and 1, and b and d move to 2 and 3, so the whole project is
  // renumbered.
  ASSERT_TRUE(reorder_plan_items(*db, "p", {{"ordered_ids", {c, a}}}));
  // The items left out follow the list in their order before.
  EXPECT_EQ(order_of(), Json::parse("[[" + std::to_string(c) + ", 0], [" + std::to_string(a) + ", 1], [" +
                                    std::to_string(b) + ", 2], [" + std::to_string(d) + ", 3]]"));
  const int64_t foreign = (*list_plan_items(*db, "q", false)["items"].begin())["id"].get<int64_t>();
  // One valid id does not save the request: the foreign and the unknown id are both reported, in
  // the order given.
  EXPECT_EQ(err(reorder_plan_items(*db, "p", {{"ordered_ids", {b, foreign, 999}}})),
            "plan item IDs do not belong to project: [" + std::to_string(foreign) + ", 999]");
  // Had the valid part been applied, b would now be first.
  EXPECT_EQ(order_of()[0][0], c);  // unchanged
  // An empty list is accepted as a request that names nothing.
  EXPECT_TRUE(reorder_plan_items(*db, "p", {{"ordered_ids", Json::array()}}));

  // Each body breaks one rule. A title of one space counts as empty, so it is trimmed before the
  // check.
  const struct {
    Json body;
    std::string error;
  } refusals[] = {
      {{{"title", " "}}, "title cannot be empty"},
      {{{"status", "gone"}}, "invalid status"},
      {{{"sort_order", "x"}}, "sort_order must be an integer"},
      {Json::object(), "no fields to update"},
  };
  for (const auto& r : refusals) EXPECT_EQ(err(update_plan_item(*db, "p", a, r.body)), r.error) << r.body;
  ASSERT_TRUE(update_plan_item(*db, "p", a, {{"status", "archived"}}));
  // One of the four items is archived, and passing false leaves it out of the listing.
  EXPECT_EQ(list_plan_items(*db, "p", false)["items"].size(), 3u);
  EXPECT_EQ(status(update_plan_item(*db, "q", a, {{"title", "x"}})), 404);
}

TEST_F(PlanLists, SessionQueueOrderAndMoves) {
  for (const char* s : {"A", "B", "C"}) enqueue(s);
  // A, B and C took places 1 to 3. Removing A does not renumber the others, so D gets place 4
  // while being third in the list.
  ASSERT_TRUE(dequeue_session(*db, "p", "A"));
  auto added = enqueue_session(*db, "p", {{"session_id", "D"}, {"launch_spec", "$(rm -rf ~)"}});
  EXPECT_EQ((*added)["position"], 4);  // the place given, not the list position
  auto d = session_queue_position(*db, "p", "D");
  EXPECT_EQ((*d)["position"], 3);
  EXPECT_EQ((*d)["launch_spec"], "$(rm -rf ~)");  // stored and returned as given

  // D changes places with C, and new_position is its position in the list, not its stored place.
  EXPECT_EQ(*move_queued_session(*db, "p", {{"session_id", "D"}, {"direction", "up"}}),
            Json({{"ok", true}, {"new_position", 2}}));
  EXPECT_EQ(queue_ids(), Json({"B", "D", "C"}));
  // A move past either end and an unknown session are reported as errors with short codes, and the
  // queue stays as it was.
  EXPECT_EQ(err(move_queued_session(*db, "p", {{"session_id", "B"}, {"direction", "up"}})), "already_first");
  EXPECT_EQ(err(move_queued_session(*db, "p", {{"session_id", "C"}, {"direction", "down"}})), "already_last");
  EXPECT_EQ(err(move_queued_session(*db, "p", {{"session_id", "Z"}, {"direction", "down"}})), "not_found");
  enqueue("B", {{"display_name", "again"}, {"launch_spec", {{"argv", {"x"}}}}});
  EXPECT_EQ(queue_ids(), Json({"D", "C", "B"}));  // re-adding moves it to the end
  // A launch_spec given as an object is kept as compact JSON text, while a string is kept
  // unchanged.
  EXPECT_EQ(list_session_queue(*db, "p")["queue"][2]["launch_spec"], R"({"argv":["x"]})");

  // Places shared by two entries (older data) are spread out before a move.
  exec_sql(*db, "UPDATE session_queue SET queue_order = 1");
  // With equal places, swapping the two values would change nothing. After the move the entries
  // must hold 1, 2 and 3.
  ASSERT_TRUE(move_queued_session(*db, "p", {{"session_id", "C"}, {"direction", "down"}}));
  Json orders = Json::array();
  const Json listed3 = list_session_queue(*db, "p");
  for (const auto& e : listed3["queue"]) orders.push_back(e["queue_order"]);
  EXPECT_EQ(orders, Json({1, 2, 3}));
}

TEST_F(PlanLists, ReadModels) {
  // Merges the statuses of two functions into one object, so the same call can be compared before
  // and after the rows are added.
  const auto steps = [&] {
    Json out = Json::object();
    for (const char* key : {"milestone_ideas_created", "milestone_promoted", "env_promotion_setup"})
      out[key] = start_step(*db, "p", key)["status"];
    const Json listed4 = stories_progress_steps(*db, "p");
    for (const auto& s : listed4["steps"]) out[s["step_key"].get<std::string>()] = s["status"];
    return out;
  };
  EXPECT_EQ(steps(), Json::parse(R"({"milestone_ideas_created": "pending", "milestone_promoted": "pending",
                                     "env_promotion_setup": "pending", "stories_approved_worked": "pending",
                                     "stories_completed_reviewed": "pending"})"));
  epic("EPIC-1");
  epic("EPIC-2");
  epic("EPIC-3");
  // The rows cover the token report's cases: EPIC-1 sums 120 and 30 to 150, EPIC-2 has a recorded
  // zero, EPIC-3 has NULL, and EPIC-9 has 500 tokens but no epic row, so it is left out.
  exec_sql(*db,
           "INSERT INTO stories (project_name, epic_id, story_id, title, status, token_usage) VALUES "
           "('p', 'EPIC-1', 'EPIC-1-S01', 't', 'approved', 120), ('p', 'EPIC-1', 'EPIC-1-S02', 't', 'pending', 30), "
           "('p', 'EPIC-2', 'EPIC-2-S01', 't', 'pending', 0), ('p', 'EPIC-3', 'EPIC-3-S01', 't', 'pending', NULL), "
           "('p', 'EPIC-9', 'EPIC-9-S01', 't', 'pending', 500)");
  exec_sql(*db, "INSERT INTO wip_milestones (project_name, name, created_at) VALUES ('p', 'W', 't')");
  // The id must be read before another insert replaces it; here it is that of the wip milestone
  // just added.
  exec_sql(*db, "INSERT INTO wip_milestone_ideas (wip_milestone_id, title, text, created_at) VALUES (?, 'i', 'i', 't')",
           {last_insert_id(*db)});
  // milestone_promoted is complete although the milestones table is still empty, as the
  // milestone_count of 0 below confirms.
  EXPECT_EQ(steps(), Json::parse(R"({"milestone_ideas_created": "complete", "milestone_promoted": "complete",
                                     "env_promotion_setup": "pending", "stories_approved_worked": "complete",
                                     "stories_completed_reviewed": "pending"})"));
  // An epic whose stories recorded zero tokens is listed; one with nothing recorded is not.
  EXPECT_EQ(token_usage_by_epic(*db, "p")["token_usage_by_epic"],
            Json::parse(R"([{"epic_id": "EPIC-1", "epic_name": "EPIC-1", "total_tokens": 150},
                            {"epic_id": "EPIC-2", "epic_name": "EPIC-2", "total_tokens": 0}])"));

  exec_sql(*db,
           "INSERT INTO intake_entries (project_name, intake_type, submitted_at, title) VALUES "
           "('p', 'security', 't', 'x'), ('q', 'security', 't', 'y')");
  exec_sql(
      *db,
      "INSERT INTO stories (project_name, epic_id, story_id, title, status) VALUES ('q', 'E', 'E-S1', 't', 'done')");
  // The 4 pending stories include the one of EPIC-9: unlike the token report, this count does not
  // need an epic row. The finding and the 'done' story of q stay out.
  EXPECT_EQ(metrics_overview(*db, std::vector<std::string>{"p"}),
            Json::parse(R"({"stories_by_status": {"approved": 1, "pending": 4}, "document_count": 0,
                            "milestone_count": 0, "security_findings": 1})"));
  EXPECT_EQ(metrics_overview(*db, std::nullopt)["security_findings"], 2);
  // An empty project list means no projects, whereas nullopt above means all of them.
  EXPECT_EQ(metrics_overview(*db, std::vector<std::string>{})["stories_by_status"], Json::object());
  // The four pending stories are not counted as active.
  EXPECT_EQ(kanban_active_count(*db, "p")["count"], 1);
}

TEST_F(PlanLists, QualityScanScope) {
  epic("EPIC-3");
  // EPIC-5 has no epic row, but the milestone scope returns the linked ids without looking them
  // up.
  const int64_t api = milestone("API", "API", {{"epic_ids", {"EPIC-3", "EPIC-5"}}, {"phase_id", 7}});
  milestone("Empty", "EMP");
  // An epic scope takes a comma-separated list and names the unknown entry. When its epics exist,
  // the reply has no epic_ids and a null phase, as those are filled for a milestone. An unknown
  // scope word gets the same message as a missing one.
  const struct {
    std::string scope, id;
    Json expected;  // the reply, or {"error": ...}
  } cases[] = {
      {"milestone", "API", Json::parse(R"({"epic_ids": ["EPIC-3", "EPIC-5"], "phase_id": 7})")},
      {"milestone", "Empty", Json{{"error", "milestone 'Empty' has no epics to review"}}},
      {"milestone", "Nope", Json{{"error", "milestone not found: 'Nope'"}}},
      {"epic", "EPIC-3, EPIC-4", Json{{"error", "epic not found: 'EPIC-4'"}}},
      {"epic", "EPIC-3", Json::parse(R"({"epic_ids": [], "phase_id": null})")},
      {"story", "EPIC-3-S01", Json{{"error", "story not found: 'EPIC-3-S01'"}}},
      {"sprint", "x", Json{{"error", "project and scope ('epic'/'story'/'milestone') are required"}}},
  };
  for (const auto& c : cases) {
    auto r = quality_scan_scope(*db, "p", c.scope, c.id);
    // The reply or the error body is compared, so one column of the table serves both outcomes.
    EXPECT_EQ(r ? *r : r.error().body, c.expected) << c.scope << " " << c.id;
  }
  (void)api;
}

TEST_F(PlanLists, PromptAndReviewSessions) {
  // Before the first save the template is null, which differs from the empty string of a cleared
  // one.
  EXPECT_EQ(refinement_prompt(*db, "p")["template"], nullptr);
  ASSERT_TRUE(put_refinement_prompt(*db, "p", {{"template", "v1"}}));
  // Saving null clears the text but keeps the row, so two saves leave one document with an empty
  // template.
  ASSERT_TRUE(put_refinement_prompt(*db, "p", {{"template", nullptr}}));
  EXPECT_EQ(refinement_prompt(*db, "p")["template"], "");
  EXPECT_EQ(value("SELECT COUNT(*) FROM custom_docs WHERE doc_type = 'refinement_prompt'"), 1);
  // The values are untidy on purpose: the id is text, and the name and type have spaces and
  // capitals. No milestone 3 exists, and the review is accepted all the same.
  const Json review{{"milestone_id", "3"}, {"milestone_name", " M "}, {"session_id", "s1"}, {"review_type", " Code "}};
  ASSERT_TRUE(add_review_session(*db, "p", review));
  ASSERT_TRUE(add_review_session(*db, "p", review));
  const Json sessions = list_review_sessions(*db, "p", 3)["sessions"];
  // Adding the same review twice leaves one row, and listing by the number 3 finds the id that was
  // given as "3".
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["review_type"], "code");
  EXPECT_EQ(sessions[0]["triggered_by"], "user");
  Json bad = review;
  bad["review_type"] = "style";
  EXPECT_EQ(err(add_review_session(*db, "p", bad)), "review_type must be 'code' or 'security'");
}

}  // namespace
}  // namespace kav::planning
