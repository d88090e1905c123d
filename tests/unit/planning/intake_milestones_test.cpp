/*
 * Runs the intake and milestone functions directly against a new planning.db and checks three
 * things: the Json reply, the error text or status, and the rows left behind, read back with SQL.
 * Both suite names are aliases of PlanFixture, so they share its database handle and row builders
 * while gtest reports them as separate suites. Rows are set up through the builders, or by raw SQL
 * where a test needs a column that the builders do not set. The error strings are compared whole,
 * so rewording a message in the planning code breaks these tests.
 */
#include <gtest/gtest.h>

#include "planning/intake.hpp"
#include "unit/planning/plan_fixture.hpp"

namespace kav::planning {
namespace {

using Intake = PlanFixture;

TEST_F(Intake, SameItemWithinAMinuteIsStoredOnce) {
  set_clock_for_tests([] { return *parse_timestamp("2026-01-02 10:00:05", false); });
  const Json body{{"project_name", "p"}, {"intake_type", "bug"}, {"title", "Crash"}};
  auto first = submit_intake(*db, body);
  // The same entry under the shorter keys "project" and "type" must count as a duplicate, so the
  // key aliases have to be resolved before the comparison.
  auto second = submit_intake(*db, Json{{"project", "p"}, {"type", "bug"}, {"title", "Crash"}});
  EXPECT_GT((*first)["id"].get<int64_t>(), 0);
  // A duplicate is not an error: the call succeeds and id 0 says that nothing was stored.
  EXPECT_EQ((*second)["id"], 0);
  EXPECT_EQ(query_value(*db, "SELECT COUNT(*) FROM intake_entries"), 1);
  // This is just 55 seconds after the first entry, yet the entry is stored again. The window is
  // therefore the clock minute (10:00 against 10:01), not sixty elapsed seconds.
  set_clock_for_tests([] { return *parse_timestamp("2026-01-02 10:01:00", false); });
  EXPECT_GT((*submit_intake(*db, body))["id"].get<int64_t>(), 0);
  EXPECT_EQ(err(submit_intake(*db, Json{{"project_name", "p"}, {"title", "x"}})),
            "project_name, intake_type, and title are required");
}

TEST_F(Intake, FiltersUpdatesAndDeletes) {
  // The second and third rows each differ from this one in a single filtered field, the type or
  // the project, so one match below proves that both are applied. The phase is set on this row
  // alone for the phase filter.
  submit_intake(*db, Json{{"project_name", "p"}, {"intake_type", "bug"}, {"title", "T"}, {"phase_id", 3}});
  submit_intake(*db, Json{{"project_name", "p"}, {"intake_type", "feature"}, {"title", "T"}});
  submit_intake(*db, Json{{"project_name", "q"}, {"intake_type", "bug"}, {"title", "T"}});
  auto bugs = list_intake(*db, "p", {"bug", "T", std::nullopt, std::nullopt})["intake"];
  ASSERT_EQ(bugs.size(), 1u);
  EXPECT_EQ(list_intake(*db, "p", {std::nullopt, std::nullopt, 3, std::nullopt})["intake"].size(), 1u);
  const int64_t id = bugs[0]["id"].get<int64_t>();
  // The project is not consulted on update; unknown keys are ignored.
  ASSERT_TRUE(update_intake(*db, id, Json{{"project_name", "other"}, {"title", "New"}, {"status", "x"}}));
  // The row is found by id alone, and the foreign project_name and the unknown status value in the
  // body do not stop the title from changing.
  EXPECT_EQ(query_value(*db, "SELECT title FROM intake_entries WHERE id = ?", {id}), "New");
  EXPECT_EQ(status(update_intake(*db, 999, Json{{"title", "x"}})), 404);
  // Unlike update, delete checks the project as well as the id, so a real id under another project
  // gives 404 and the row stays for the next call.
  EXPECT_EQ(status(delete_intake(*db, "q", id)), 404);  // wrong project
  EXPECT_TRUE(delete_intake(*db, "p", id));
}

using Milestones = PlanFixture;

TEST_F(Milestones, AbbreviationRules) {
  // Abbreviations are trimmed and upper-cased before they are stored, so " api " becomes "API".
  const int64_t first = milestone("API", " api ");
  EXPECT_EQ(query_value(*db, "SELECT abbreviation FROM milestones WHERE id = ?", {first}), "API");
  // The clash is found on the normalised form: "api" here meets the stored "API", and the message
  // shows the upper-case one.
  auto dup = create_milestone(*db, "p", Json{{"name", "Other"}, {"abbreviation", "api"}}, NO_CHECKS);
  EXPECT_EQ(status(dup), 409);
  EXPECT_EQ(err(dup), "abbreviation 'API' is already used by another milestone in this project");
  // The key "abbr" is accepted as well as "abbreviation"; seven characters exceed the limit of
  // four.
  EXPECT_EQ(err(create_milestone(*db, "p", Json{{"name", "L"}, {"abbr", "TOOLONG"}}, NO_CHECKS)),
            "abbreviation must be 4 characters or fewer");
  ASSERT_TRUE(archive_milestone(*db, "p", first));
  EXPECT_FALSE(abbreviation_available(*db, "p", "api"));  // archived milestones still hold it
  // Archiving does not release an abbreviation. The status is 409 as before, but the text differs
  // so that a user can tell why no active milestone shows it.
  auto after_archive = create_milestone(*db, "p", Json{{"name", "Third"}, {"abbreviation", "API"}}, NO_CHECKS);
  EXPECT_EQ(status(after_archive), 409);
  EXPECT_EQ(err(after_archive),
            "abbreviation 'API' is held by another milestone of this project (archived ones keep theirs)");
  EXPECT_TRUE(abbreviation_available(*db, "p", "new"));
}

TEST_F(Milestones, ProgressCountsArchivedEpicsAsDone) {
  epic("EPIC-1");
  stories("EPIC-1", 3, 1);
  stories("EPIC-1", 2, 0, /*active=*/0);  // archived stories of an active epic do not count
  epic("EPIC-2", /*active=*/0);
  stories("EPIC-2", 2, 0, 0);
  // The list is trimmed and repeats are dropped with the first order kept, so three entries become
  // EPIC-1 and EPIC-2.
  milestone("Auth", "AUTH", Json{{"epic_ids", {"EPIC-1", " EPIC-2 ", "EPIC-1"}}});
  auto list = list_milestones(*db, "p", {std::nullopt, true, false})["milestones"];
  ASSERT_EQ(list.size(), 1u);
  // EPIC-1 gives 1 completed of 3 active stories. EPIC-2 is archived, so its 2 pending stories
  // count as done, and 3 of 5 is 60 percent.
  EXPECT_EQ(list[0]["progress_pct"], 60);  // (1 + 2) of (3 + 2)
  EXPECT_EQ(list[0]["epic_ids"], Json({"EPIC-1", "EPIC-2"}));
  EXPECT_EQ(list[0]["archived_epic_ids"], Json({"EPIC-2"}));
  EXPECT_EQ(list[0]["tags"], Json::array());
  // With default options tags stays the stored text, whereas the options used above return it
  // parsed into an array.
  EXPECT_TRUE(list_milestones(*db, "p", {})["milestones"][0]["tags"].is_string());
  // Halves round to the even number: 12.5 becomes 12 and 37.5 becomes 38. A total of zero gives 0
  // instead of a division by zero.
  EXPECT_EQ(progress_pct(1, 8), 12);
  EXPECT_EQ(progress_pct(3, 8), 38);
  EXPECT_EQ(progress_pct(0, 0), 0);
}

TEST_F(Milestones, EpicsBelongToOneActiveMilestone) {
  epic("EPIC-4");
  const int64_t auth = milestone("Auth", "AUTH", Json{{"epic_ids", {"EPIC-4"}}});
  auto clash = create_milestone(*db, "p", Json{{"name", "B"}, {"abbreviation", "B"}, {"epic_ids", {"EPIC-4"}}},
                                NO_CHECKS);
  EXPECT_EQ(err(clash), "epic(s) already assigned to another milestone: EPIC-4 (in 'Auth')");
  const int64_t other = milestone("Other", "OTH");
  // An update refuses epics that have no row, and names them.
  EXPECT_EQ(err(update_milestone(*db, "p", other, Json{{"epic_ids", {"EPIC-9"}}})), "epic(s) not found: EPIC-9");
  ASSERT_TRUE(update_milestone(*db, "p", auth, Json{{"epic_ids", Json::array()}}));
  // Zero links also shows that the refused create and the refused update above left none behind.
  EXPECT_EQ(query_value(*db, "SELECT COUNT(*) FROM milestone_epics"), 0);
  EXPECT_EQ(err(update_milestone(*db, "p", other, Json{{"name", "Auth"}})),
            "a milestone with that name already exists for this project");
}

TEST_F(Milestones, SetPhaseValidatesTheList) {
  const int64_t a = milestone("A", "A");
  // This milestone starts in phase 7 so that the later call, which lists just the other one, has
  // something to remove.
  const int64_t b = milestone("B", "B", Json{{"phase_id", 7}});
  // A boolean is refused rather than read as the number 1.
  EXPECT_EQ(err(set_milestone_phase(*db, "p", Json{{"phase_id", 7}, {"milestone_ids", {true}}})),
            "milestone_ids must be an array of integers");
  EXPECT_EQ(err(set_milestone_phase(*db, "p", Json{{"phase_id", 7}, {"milestone_ids", "1"}})),
            "milestone_ids must be an array");
  EXPECT_EQ(err(set_milestone_phase(*db, "p", Json{{"phase_id", 7}, {"milestone_ids", {99}}})), "milestone not found: 99");
  // The same id is given as text and as a number; both forms are accepted and collapse into one
  // entry.
  auto r = set_milestone_phase(*db, "p", Json{{"phase_id", 7}, {"milestone_ids", {std::to_string(a), a}}});
  EXPECT_EQ((*r)["milestone_ids"], Json({a}));
  // The list replaces the phase's members rather than adding to them, so a milestone left out of
  // it loses its phase.
  EXPECT_TRUE(query_value(*db, "SELECT phase_id FROM milestones WHERE id = ?", {b}).is_null());
}

TEST_F(Milestones, CascadeHonoursOverridesAndDryRun) {
  epic("EPIC-1");
  epic("EPIC-2");
  exec_sql(*db, "UPDATE epics SET phase_override = 1 WHERE epic_id = 'EPIC-2'");
  stories("EPIC-1", 3, 0);
  // One of three stories and one of two epics now carry an override, which leaves 1 epic and 2
  // stories for the cascade to change.
  exec_sql(*db, "UPDATE stories SET phase_override = 1 WHERE story_id = 'EPIC-1-S0'");
  const int64_t m = milestone("M", "M", Json{{"epic_ids", {"EPIC-1", "EPIC-2"}}});
  auto dry = cascade_phase(*db, "p", m, Json{{"phase_id", 5}, {"dry_run", true}});
  EXPECT_EQ(*dry, Json({{"epic_count", 1}, {"story_count", 2}}));
  // The dry run reports the counts that a real run would change but writes nothing.
  EXPECT_EQ(query_value(*db, "SELECT COUNT(*) FROM stories WHERE phase_id = 5"), 0);
  ASSERT_TRUE(cascade_phase(*db, "p", m, Json{{"phase_id", 5}}));
  EXPECT_EQ(query_value(*db, "SELECT COUNT(*) FROM stories WHERE phase_id = 5"), 2);
  EXPECT_TRUE(query_value(*db, "SELECT phase_id FROM epics WHERE epic_id = 'EPIC-2'").is_null());

  // Binding, unlike the cascade, does not skip overridden items, so story S0 is counted too.
  auto bound = bind_active_items(*db, "p", Json{{"phase_id", 9}});
  EXPECT_EQ((*bound)["stories"], 3);  // overrides included
}

TEST_F(Milestones, CarryForwardMovesMilestonesWipAndTheirWork) {
  epic("EPIC-1");
  stories("EPIC-1", 2, 0);
  milestone("M", "M", Json{{"phase_id", 1}, {"epic_ids", {"EPIC-1"}}});
  exec_sql(*db, "INSERT INTO wip_milestones (project_name, name, created_at, phase_id) VALUES ('p', 'W', 'x', 1)");
  auto r = activate_carry_forward(*db, "p", Json{{"target_phase_id", 2}, {"completed_phase_id", 1}});
  EXPECT_EQ(*r, Json({{"milestones_carried", 1}, {"wip_milestones_carried", 1}}));
  // The reply does not mention stories, so they are checked in the table: both follow their
  // milestone into phase 2 through EPIC-1.
  EXPECT_EQ(query_value(*db, "SELECT COUNT(*) FROM stories WHERE phase_id = 2"), 2);
  EXPECT_EQ(err(activate_carry_forward(*db, "p", Json::object())), "project_name and target_phase_id are required");
}

TEST_F(Milestones, CategoriesAndLinks) {
  auto [created, s1] = create_category(*db, "p", Json{{"name", " Core "}});
  // Creating a category whose trimmed name exists is not an error: it returns the existing one
  // with status 200 and created false, where a new one gives 201.
  auto [again, s2] = create_category(*db, "p", Json{{"name", "Core"}});
  EXPECT_EQ(s1, 201);
  EXPECT_EQ(s2, 200);
  EXPECT_EQ((*again)["created"], false);
  const int64_t cat = (*created)["id"].get<int64_t>();
  // One milestone using the category is enough to block both its deletion and its renaming.
  const int64_t m = milestone("M", "M", Json{{"category_id", cat}});
  EXPECT_EQ(err(delete_category(*db, "p", cat)), "category is in use");
  EXPECT_EQ(err(rename_category(*db, "p", cat, Json{{"name", "X"}})), "category is in use and cannot be renamed");
  // No row exists for EPIC-3, and the link is still accepted.
  ASSERT_TRUE(link_milestone_epic(*db, "p", Json{{"milestone_id", m}, {"epic_id", "EPIC-3"}}));
  EXPECT_EQ(err(link_milestone_epic(*db, "p", Json{{"milestone_id", m}, {"epic_id", "EPIC-3"}})),
            "link already exists: milestone " + std::to_string(m) + " \xE2\x86\x92 epic EPIC-3");
  auto epics = milestone_epics(*db, "p", "M");
  ASSERT_TRUE(epics);
  // A linked epic without a row is still listed, with null for the fields that its row would
  // supply.
  EXPECT_EQ((*epics)["epics"][0], Json({{"epic_id", "EPIC-3"}, {"name", nullptr}, {"priority", nullptr}, {"done", nullptr}}));
  EXPECT_EQ(epic_milestone(*db, "p", "EPIC-3")["milestone"]["abbreviation"], "M");
  EXPECT_EQ(list_templates(*db)["milestone_templates"].size(), 6u);
}

}  // namespace
}  // namespace kav::planning
