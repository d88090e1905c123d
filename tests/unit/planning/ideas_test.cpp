/*
 * Follows ideas from a draft (WIP) milestone to a real one and on to the intake. Promotion copies
 * the draft into milestones and milestone_ideas, writes intake entries for ideas not yet written,
 * and then removes the draft with its ideas and document bindings; if a write fails, the whole of
 * it must be undone. The later tests start from a real milestone and cover edits, archiving and
 * writing its ideas to the intake. Many checks count rows directly, since what is left in the
 * tables matters as much as the answer.
 */
#include "planning/ideas.hpp"

#include <gtest/gtest.h>

#include "unit/planning/plan_fixture.hpp"

namespace kav::planning {
namespace {

class Wip : public PlanFixture {
 protected:
  // The new row sits under "item" in the answer. A refused create fails the test and gives -1.
  int64_t wip(const std::string& name, Json extra = Json::object()) {
    extra["name"] = name;
    auto r = create_wip_milestone(*db, "p", extra, NO_CHECKS);
    EXPECT_TRUE(r) << err(r);
    return r ? (*r)["item"]["id"].get<int64_t>() : -1;
  }
  void wip_idea(int64_t w, const std::string& title, Json extra = Json::object()) {
    extra["title"] = title;
    // A failed assertion here leaves only this helper; the calling test carries on.
    ASSERT_TRUE(add_wip_idea(*db, "p", w, extra));
  }
  Result<Json> promote(int64_t w, Json body = Json::object()) { return promote_wip_milestone(*db, "p", w, body); }
};

TEST_F(Wip, PromotionPicksAFreeAbbreviation) {
  // Without an abbreviation, one is built from the letters of the name: "Auth & SSO 2" gives AUTH.
  // If that is taken, a number from 2 up is tried, replacing the last letter when four characters
  // would be exceeded: AUT2 is taken too, so AUT3. AB has room and becomes AB2. A name without
  // letters falls back to WIP. What the caller asks for beats the draft's own value, and one that
  // is too long is refused, not cut.
  const struct {
    const char* name;
    Json wip_abbr;                                      // the draft's own, or null
    Json asked;                                         // what the caller asks for, or null
    std::vector<std::pair<std::string, int>> existing;  // abbreviation, active
    std::string expected;                               // the abbreviation, or the refusal
  } cases[] = {
      {"Auth & SSO 2", nullptr, nullptr, {{"AUTH", 1}, {"AUT2", 1}}, "AUT3"},
      {"a", "ab", nullptr, {{"AB", 1}}, "AB2"},
      {"123", nullptr, nullptr, {}, "WIP"},
      // Archived milestones keep their abbreviations, so they are skipped as well.
      {"Auth", nullptr, nullptr, {{"AUTH", 0}}, "AUT2"},
      {"Auth", "AUTH", "ops", {}, "OPS"},
      {"Long", "ABCDEF", nullptr, {}, "abbreviation must be 4 characters or fewer"},
      {"X",
       "XYZ",
       nullptr,
       {{"XYZ", 1},
        {"XYZ1", 1},
        {"XYZ2", 0},
        {"XYZ3", 1},
        {"XYZ4", 1},
        {"XYZ5", 1},
        {"XYZ6", 1},
        {"XYZ7", 1},
        {"XYZ8", 1},
        {"XYZ9", 1}},
       "could not generate a unique abbreviation for 'X'; all numeric suffixes (2-99) are already taken -- please "
       "rename the milestone or free up an abbreviation slot"},
  };
  for (const auto& c : cases) {
    // Clears what the previous case inserted or promoted, so that only the listed abbreviations
    // are taken.
    exec_sql(*db, "DELETE FROM milestones");
    int n = 0;
    // The names m0, m1 and so on are unique and differ from the draft's, which leaves the
    // abbreviation as the only possible clash.
    for (const auto& [abbr, active] : c.existing)
      exec_sql(
          *db,
          "INSERT INTO milestones (project_name, name, abbreviation, active, created_at) VALUES ('p', ?, ?, ?, 't')",
          {"m" + std::to_string(n++), abbr, active});
    const int64_t w = wip(c.name, Json{{"abbreviation", c.wip_abbr}});
    auto r = promote(w, c.asked.is_null() ? Json::object() : Json{{"abbreviation", c.asked}});
    EXPECT_EQ(r ? (*r)["abbreviation"].get<std::string>() : err(r), c.expected) << c.name;
    // A refused promotion keeps its draft, so it is removed by hand; a successful one has already
    // done so.
    if (!r) delete_wip_milestone(*db, "p", w);
  }
}

TEST_F(Wip, PromotionWritesIdeasAndIntakeAndRemovesTheDraft) {
  // Fixes the time, because the intake stamps below are compared to the millisecond.
  clock_at("2026-03-04 05:06:07");
  const int64_t w = wip("Search", Json{{"abbreviation", "srch"}, {"tags", {"ui"}}, {"phase_id", 3}});
  wip_idea(w, "Index", Json{{"complexity", "high"}});
  wip_idea(w, "Rank", Json{{"description", "by score"}});
  wip_idea(w, "Old");
  // This idea counts as already delivered: promotion must skip it for the intake but still carry
  // it over to the milestone.
  exec_sql(*db, "UPDATE wip_milestone_ideas SET written_to_intake = 1 WHERE title = 'Old'");
  exec_sql(*db,
           "INSERT INTO milestone_doc_bindings (milestone_type, milestone_id, custom_doc_id, project_name, "
           "created_at) VALUES ('wip', ?, 1, 'p', 't')",
           {w});

  // The category comes from this call, while phase and tags come from the draft.
  auto r = promote(w, Json{{"category_id", 4}});
  ASSERT_TRUE(r) << err(r);
  EXPECT_EQ(*r, Json({{"milestone_id", (*r)["milestone_id"]},
                      {"name", "Search"},
                      {"abbreviation", "SRCH"},
                      {"intake_written", 2},
                      {"intake_skipped", 1},
                      {"skip_intake", false}}));
  const Json m = (*r)["milestone_id"];
  EXPECT_EQ(
      query_rows(*db, "SELECT category_id, phase_id, tags, created_at FROM milestones WHERE id = ?", {m}),
      Json::parse(R"([{"category_id": 4, "phase_id": 3, "tags": "[\"ui\"]", "created_at": "2026-03-04 05:06:07"}])"));
  // The second entry is stamped one millisecond later, which keeps submitted_at distinct within
  // one promotion. "Index" has no description, so one is made from its complexity, with "unknown"
  // for the impact. The phase is text here, though it is a number in milestones.
  EXPECT_EQ(query_rows(*db,
                       "SELECT submitted_at, title, description, milestone_id, phase_id FROM intake_entries "
                       "WHERE intake_type = 'feature' ORDER BY id"),
            Json::parse(R"([{"submitted_at": "2026-03-04 05:06:07", "title": "Index",
                             "description": "complexity: high; impact: unknown", "milestone_id": )" +
                        m.dump() + R"(, "phase_id": "3"},
                            {"submitted_at": "2026-03-04 05:06:07.001", "title": "Rank", "description": "by score",
                             "milestone_id": )" +
                        m.dump() + R"(, "phase_id": "3"}])"));
  // Three ideas, not two: the two just written are now flagged, and "Old" keeps the flag it had.
  EXPECT_EQ(value("SELECT COUNT(*) FROM milestone_ideas WHERE milestone_id = ? AND written_to_intake = 1", {m}), 3);
  for (const char* table : {"wip_milestones", "wip_milestone_ideas", "milestone_doc_bindings"})
    EXPECT_EQ(value("SELECT COUNT(*) FROM " + std::string(table)), 0) << table;
}

TEST_F(Wip, PromotionWithSkipIntakeWritesNoIntake) {
  const int64_t w = wip("Quiet");
  wip_idea(w, "One");
  auto r = promote(w, Json{{"skip_intake", true}});
  ASSERT_TRUE(r) << err(r);
  // The idea counts as skipped, but it is copied with its flag still at 0, so it isn't mistaken
  // for one that reached the intake.
  EXPECT_EQ((*r)["intake_skipped"], 1);
  EXPECT_EQ(value("SELECT COUNT(*) FROM intake_entries"), 0);
  EXPECT_EQ(value("SELECT written_to_intake FROM milestone_ideas"), 0);
}

// A failure half-way through leaves the draft as it was and creates nothing.
TEST_F(Wip, FailedPromotionLeavesTheDraftIntact) {
  // Without a fixed time the planted row below could not match the stamp of the second idea.
  clock_at("2026-03-04 05:06:07");
  const int64_t w = wip("Draft");
  for (const char* t : {"A", "B", "C"}) wip_idea(w, t);
  // The second intake item (stamp .001) collides with an existing one.
  exec_sql(*db,
           "INSERT INTO intake_entries (project_name, intake_type, submitted_at, title) "
           "VALUES ('p', 'feature', '2026-03-04 05:06:07.001', 'B')");
  // The clash comes out as a database exception, not as a refused result. By then the milestone
  // and the entry for "A" should have been written, so the counts below depend on a rollback.
  EXPECT_THROW(promote(w), SQLite::Exception);
  EXPECT_EQ(value("SELECT COUNT(*) FROM wip_milestone_ideas WHERE wip_milestone_id = ?", {w}), 3);
  EXPECT_EQ(value("SELECT COUNT(*) FROM wip_milestones"), 1);
  for (const char* table : {"milestones", "milestone_ideas"})
    EXPECT_EQ(value("SELECT COUNT(*) FROM " + std::string(table)), 0);
  // The one left is the planted row; the entry for "A" must be gone.
  EXPECT_EQ(value("SELECT COUNT(*) FROM intake_entries"), 1);
}

TEST_F(Wip, PromotionRefusesANameHeldByAnArchivedMilestone) {
  exec_sql(
      *db,
      "INSERT INTO milestones (project_name, name, abbreviation, active, created_at) VALUES ('p', 'Dup', 'D', 0, 't')");
  // A draft may take a name held by an archived milestone, and the conflict shows only on
  // promotion. The existing abbreviation "D" differs from the "DUP" built from the name, so the
  // name alone causes the 409.
  const int64_t w = wip("Dup");
  auto r = promote(w);
  EXPECT_EQ(status(r), 409);
  EXPECT_EQ(err(r), "a milestone named 'Dup' already exists in this project (archived ones keep their names)");
  EXPECT_EQ(value("SELECT COUNT(*) FROM wip_milestones"), 1);
}

TEST_F(Wip, DraftsAndTheirIdeas) {
  // Input is tidied rather than refused: the abbreviation is trimmed and put in capitals, category
  // 0 is stored as null, and tags that are not an array become an empty one.
  const int64_t w = wip("Draft", Json{{"abbreviation", " ab "}, {"category_id", 0}, {"tags", "x"}});
  auto got = get_wip_milestone(*db, "p", w);
  EXPECT_EQ((*got)["item"]["abbreviation"], "AB");
  EXPECT_EQ((*got)["item"]["category_id"], nullptr);
  EXPECT_EQ((*got)["item"]["tags"], Json::array());
  EXPECT_EQ(err(create_wip_milestone(*db, "p", Json{{"name", " Draft "}}, NO_CHECKS)),
            "wip milestone 'Draft' already exists in this project");
  // Gives the rename case below a name to collide with.
  wip("Other");
  const struct {
    Json body;
    std::string error;
  } refusals[] = {
      {Json{{"name", " "}}, "name cannot be empty"},
      {Json{{"name", "Other"}}, "wip milestone name already exists in this project"},
      {Json::object(), "no fields to update"},
  };
  for (const auto& c : refusals) EXPECT_EQ(err(update_wip_milestone(*db, "p", w, c.body)), c.error) << c.body;

  // Of the three entries only the first is usable, with "text" standing in for "title"; the others
  // don't fail the request. The second half of the pair is the HTTP status: 201 here, and 200
  // below, where the one title is empty and nothing can be added.
  auto bulk = add_wip_ideas(*db, "p", w, Json{{"ideas", {Json{{"text", "T"}}, Json{{"x", 1}}, 5}}});
  EXPECT_EQ(bulk.second, 201);
  const Json idea = (*bulk.first)["ideas"][0];
  EXPECT_EQ(idea["title"], "T");
  EXPECT_EQ(add_wip_ideas(*db, "p", w, Json{{"ideas", {Json{{"title", ""}}}}}).second, 200);
  // An update takes "text" as the title too.
  auto patched = update_wip_idea(*db, "p", w, idea["id"].get<int64_t>(), Json{{"text", "New"}});
  EXPECT_EQ((*patched)["idea"]["title"], "New");
  EXPECT_EQ(err(update_wip_idea(*db, "p", w, idea["id"].get<int64_t>(), Json{{"title", " "}})),
            "title cannot be empty");

  // Deleting a draft takes its ideas and bindings along: foreign keys are off in this file.
  exec_sql(*db,
           "INSERT INTO milestone_doc_bindings (milestone_type, milestone_id, custom_doc_id, project_name, "
           "created_at) VALUES ('wip', ?, 1, 'p', 't')",
           {w});
  // The wrong project must be turned away before the real delete, which then still finds the
  // draft.
  EXPECT_EQ(status(delete_wip_milestone(*db, "q", w)), 404);
  ASSERT_TRUE(delete_wip_milestone(*db, "p", w));
  EXPECT_EQ(value("SELECT COUNT(*) FROM wip_milestone_ideas"), 0);
  EXPECT_EQ(value("SELECT COUNT(*) FROM milestone_doc_bindings"), 0);
}

using MilestoneIdeas = PlanFixture;

TEST_F(MilestoneIdeas, PriorityIsCheckedOnSingleWritesAndDroppedInBulk) {
  const int64_t m = milestone("M", "M");
  // The spelling must match exactly: "high" in lower case is refused further down as well.
  EXPECT_EQ(err(add_milestone_idea(*db, m, "p", Json{{"title", "x"}, {"priority", "urgent"}})),
            "priority must be 'High', 'Medium', or 'Low'");
  EXPECT_EQ(err(add_milestone_idea(*db, m, "q", Json{{"title", "x"}})), "milestone not found: " + std::to_string(m));
  // In bulk, a bad priority costs the idea its priority but not its place, so "b" is stored with
  // null. The entry with neither title nor text is dropped, leaving two.
  auto bulk = add_milestone_ideas(*db, m, "p",
                                  Json{{"ideas",
                                        {Json{{"title", "a"}, {"priority", "High"}},
                                         Json{{"text", "b"}, {"priority", "urgent"}}, Json{{"x", 1}}}}});
  ASSERT_TRUE(bulk);
  EXPECT_EQ((*bulk)["ideas"].size(), 2u);
  EXPECT_EQ((*bulk)["ideas"][0]["priority"], "High");
  EXPECT_EQ((*bulk)["ideas"][1]["priority"], nullptr);
  const int64_t idea = (*bulk)["ideas"][0]["id"].get<int64_t>();
  EXPECT_EQ(err(update_milestone_idea(*db, m, idea, "", Json{{"priority", "high"}})),
            "priority must be 'High', 'Medium', or 'Low'");
  EXPECT_EQ((*update_milestone_idea(*db, m, idea, "", Json{{"description", "  d "}}))["idea"]["description"], "d");
}

TEST_F(MilestoneIdeas, AnArchivedMilestoneKeepsItsIdeasButTheyCanStillBeArchived) {
  const int64_t m = milestone("M", "M");
  const int64_t idea = (*add_milestone_idea(*db, m, "p", Json{{"title", "x"}}))["idea"]["id"].get<int64_t>();
  ASSERT_TRUE(archive_milestone(*db, "p", m));
  // Edits and deletes are refused with 409 once the milestone is archived. Setting or clearing the
  // archive mark on an idea goes through regardless, as the next calls show.
  EXPECT_EQ(status(update_milestone_idea(*db, m, idea, "p", Json{{"title", "y"}})), 409);
  EXPECT_EQ(status(delete_milestone_idea(*db, m, idea, "p")), 409);
  auto archived = set_idea_archived(*db, m, idea, "p", true, Json{{"reason", " done "}});
  EXPECT_EQ((*archived)["idea"]["archive_reason"], "done");
  // The last argument decides whether archived ideas are listed: one with true, none with false.
  EXPECT_EQ((*list_milestone_ideas(*db, m, "", true))["ideas"].size(), 1u);
  EXPECT_TRUE((*list_milestone_ideas(*db, m, "", false))["ideas"].empty());
  auto restored = set_idea_archived(*db, m, idea, "p", false, Json::object());
  EXPECT_EQ((*restored)["idea"]["archived_at"], nullptr);
}

TEST_F(MilestoneIdeas, BulkIntakeReportsEachIdea) {
  const int64_t m = milestone("M", "M", Json{{"phase_id", 8}});
  const int64_t idea = (*add_milestone_idea(*db, m, "p", Json{{"title", "x"}}))["idea"]["id"].get<int64_t>();
  // The ids are handled one by one in a single request. The first writes the idea, 99 fails
  // without stopping the rest, and the repeated id finds the idea already written and is skipped,
  // so one intake entry results.
  auto r = write_ideas_to_intake(*db, m, "p", Json{{"idea_ids", {idea, 99, idea}}});
  EXPECT_EQ(*r,
            Json({{"written", {idea}}, {"skipped", {idea}}, {"failed", {Json{{"id", 99}, {"error", "not found"}}}}}));
  EXPECT_EQ(value("SELECT phase_id FROM intake_entries WHERE milestone_id = ?", {m}), "8");
  EXPECT_EQ(status(write_idea_to_intake(*db, m, idea, "q")), 404);
  // Still one: neither the repeated id nor the call through project "q" added an entry.
  EXPECT_EQ(value("SELECT COUNT(*) FROM intake_entries"), 1);
}

TEST_F(MilestoneIdeas, IntakeDescription) {
  // A description wins over the ratings. Without one, a single rating is enough to build the text,
  // and the other reads "unknown". An empty description counts as absent, and with no rating
  // either the result is null, not an empty string.
  const struct {
    Json idea;
    Json expected;
  } cases[] = {
      {Json{{"description", "d"}, {"complexity", "high"}}, "d"},
      {Json{{"description", nullptr}, {"complexity", "high"}, {"impact", nullptr}},
       "complexity: high; impact: unknown"},
      {Json{{"impact", "low"}}, "complexity: unknown; impact: low"},
      {Json{{"description", ""}}, nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(idea_intake_description(c.idea), c.expected) << c.idea;
}

}  // namespace
}  // namespace kav::planning
