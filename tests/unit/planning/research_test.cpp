/*
 * Exercises research sessions on a database: bracketed topics, their archive flag, answers,
 * follow-ups and groups. The fixture creates rows through the same functions that are under test
 * and hands back ids; the tests then read the outcome through those functions or straight from
 * research_sessions. Set clock values make stored times comparable. A second project, "q", shows
 * that ids do not reach across projects.
 */
#include "planning/research.hpp"

#include <gtest/gtest.h>

#include "unit/planning/plan_fixture.hpp"

namespace kav::planning {
namespace {

class Research : public PlanFixture {
 protected:
  int64_t session(const std::string& query, Json extra = Json::object(), const std::string& project = "p") {
    // Set after the caller's fields, so the query argument wins over a "query" already in extra.
    extra["query"] = query;
    auto r = create_research_session(*db, project, extra);
    EXPECT_TRUE(r) << err(r);
    return r ? (*r)["id"].get<int64_t>() : -1;
  }
  int64_t group(const std::string& name, const std::string& project = "p") {
    return (*create_research_group(*db, project, {{"name", name}}))["group"]["id"].get<int64_t>();
  }
  // Keeps the order of the list, so one comparison covers both which items are returned and how
  // they are sorted.
  Json item_ids(const std::optional<std::string>& active, const std::optional<std::string>& status = std::nullopt) {
    Json out = Json::array();
    for (const auto& i : list_research_items(*db, "p", active, status)) out.push_back(i["id"]);
    return out;
  }
};

TEST_F(Research, TopicItemsAreTheBracketedSessions) {
  clock_at("2026-05-06 07:08:09");
  const int64_t topic =
      session("[Feature] Offline mode", {{"output", {{"topic_type", "Feature"}, {"status", "needs_input"}}}});
  // The same words without the bracketed prefix give a plain session: it counts among the
  // sessions, but the item list, the toggle and require_topic pass over it.
  const int64_t plain = session("Offline mode");
  // Sessions store a "T" between date and time, while submitted_at of an answer keeps the space.
  EXPECT_EQ(value("SELECT created_at FROM research_sessions WHERE id = ?", {plain}), "2026-05-06T07:08:09");
  EXPECT_EQ(item_ids(std::nullopt), Json({topic}));
  EXPECT_EQ(list_research_sessions(*db, "p", 50)["sessions"].size(), 2u);
  const Json item = list_research_items(*db, "p", std::nullopt, std::nullopt)[0];
  EXPECT_EQ(item["title"], "[Feature] Offline mode");  // no title in the output: the query
  EXPECT_EQ(item["questions"], Json::array());
  EXPECT_EQ(item_ids(std::nullopt, "needs_input"), Json({topic}));
  EXPECT_EQ(item_ids(std::nullopt, "final_plan"), Json::array());

  // Archiving twice restores; the list filters on the flag unless asked for all.
  EXPECT_EQ((*toggle_research_item(*db, "p", topic))["active"], 0);
  EXPECT_EQ(item_ids("0"), Json({topic}));
  EXPECT_EQ(item_ids("1"), Json::array());
  EXPECT_EQ(item_ids("all"), Json({topic}));
  EXPECT_EQ((*toggle_research_item(*db, "p", topic))["active"], 1);
  EXPECT_EQ(err(toggle_research_item(*db, "p", plain)), "research item not found");
  EXPECT_EQ(err(get_research_session(*db, "p", plain, {.require_topic = true})), "research item not found");
  ASSERT_TRUE(deactivate_research_session(*db, "p", plain));
  EXPECT_EQ(err(get_research_session(*db, "p", plain, {.require_active = true})), "research item not found");
}

TEST_F(Research, AnswersMergeByQuestion) {
  const int64_t topic = session("[Feature] X");
  clock_at("2026-01-01 00:00:01");
  ASSERT_TRUE(save_research_answers(*db, "p", topic, {{"answers", {{"q2", "old"}}}}));
  clock_at("2026-01-01 00:00:02");
  // One save with three kinds of value: a string is stored as it is, null leaves the earlier
  // answer and its time alone, and 5 becomes the text "5". Only q1 and q3 get the second
  // timestamp.
  auto r = save_research_answers(*db, "p", topic, {{"answers", {{"q1", "yes"}, {"q2", nullptr}, {"q3", 5}}}});
  EXPECT_EQ((*r)["answers"], Json::parse(R"({"q2": {"text": "old", "submitted_at": "2026-01-01 00:00:01"},
                                             "q1": {"text": "yes", "submitted_at": "2026-01-01 00:00:02"},
                                             "q3": {"text": "5", "submitted_at": "2026-01-01 00:00:02"}})"));
  EXPECT_EQ(err(save_research_answers(*db, "q", topic, {{"answers", {{"q1", "x"}}}})), "research item not found");
}

TEST_F(Research, FollowUpsAndGroupsStayWithinTheProject) {
  const int64_t g = group("Ideas"), other_group = group("Theirs", "q");
  const int64_t first = session("First", {{"group_id", g}});
  // Belongs to both the group and the parent, so the deletions below can each be seen in this row.
  const int64_t follow = session("Follow", {{"parent_id", first}, {"group_id", g}});
  const int64_t foreign = session("Elsewhere", Json::object(), "q");
  EXPECT_EQ(err(create_research_session(*db, "p", {{"query", "x"}, {"parent_id", foreign}})),
            "parent session not found: " + std::to_string(foreign));
  // The whole body is compared, since refusals of a group assignment carry "ok": false beside the
  // message.
  EXPECT_EQ(assign_research_group(*db, "p", first, {{"group_id", other_group}}).error().body,
            Json({{"ok", false}, {"error", "group does not belong to this project"}}));
  EXPECT_EQ(assign_research_group(*db, "p", foreign, {{"group_id", g}}).error().body,
            Json({{"ok", false}, {"error", "session not found"}}));
  ASSERT_TRUE(assign_research_group(*db, "p", first, {{"group_id", "none"}}));  // anything but an id ungroups
  EXPECT_TRUE(value("SELECT group_id FROM research_sessions WHERE id = ?", {first}).is_null());

  ASSERT_TRUE(delete_research_group(*db, "p", g));
  EXPECT_TRUE(value("SELECT group_id FROM research_sessions WHERE id = ?", {follow}).is_null());
  // The group exists, but in project "q", so deleting it from "p" answers 404.
  EXPECT_EQ(delete_research_group(*db, "p", other_group).error().status, 404);
  ASSERT_TRUE(delete_research_session(*db, "p", first));
  EXPECT_TRUE(value("SELECT parent_id FROM research_sessions WHERE id = ?", {follow}).is_null());
  EXPECT_EQ(err(create_research_session(*db, "p", {{"query", " "}})), "project_name and query are required");
}

}  // namespace
}  // namespace kav::planning
