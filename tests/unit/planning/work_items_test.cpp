/*
 * Tests stories, epics, dependencies, task summaries and renames, with a new planning database for
 * each fixture test. Rows are seeded through create_epic and create_story, and by SQL where a test
 * needs a state or table these do not cover. Refused patches and epic renames are checked against
 * a snapshot taken before, because such a call must apply whole or not at all. The epic rename
 * test also seeds ids that merely resemble the old one and must stay as they are. Two plain tests
 * cover the text helpers for id mentions and dependency lists without a database.
 */
#include "planning/work_items.hpp"

#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "planning/db/planning_db.hpp"
#include "planning/project_rename.hpp"
#include "planning/story_context.hpp"
#include "runtime/project_tables.hpp"
#include "support/support.hpp"

namespace kav::planning {
namespace {

// With the checks left empty a service_id is taken without a lookup: "4" gets past that step in
// the patch test.
const RefChecks NO_CHECKS{};

class WorkItems : public ::testing::Test {
 protected:
  void SetUp() override {
    // Flags set by an earlier test must not carry over to this test's new file, so they are
    // cleared before it is opened.
    reset_upgrade_flags_for_tests();
    db = get_planning_connection(tmp / "planning.db");
  }
  // ASSERT_TRUE returns from the function it stands in, which has to be void; a failure here ends
  // the helper, not the calling test.
  void epic(const std::string& id, const std::string& project = "p") {
    ASSERT_TRUE(create_epic(*db, project, Json{{"epic_id", id}, {"name", id}}, NO_CHECKS));
  }
  void story(const std::string& id, Json extra = Json::object(), const std::string& project = "p") {
    extra["story_id"] = id;
    // The part before "-S" is the epic: EPIC-1-S03 gives EPIC-1. No epic row is made, and
    // create_story does not ask for one.
    extra["epic_id"] = id.substr(0, id.find("-S"));
    extra["title"] = "t " + id;
    auto r = create_story(*db, project, extra, NO_CHECKS);
    ASSERT_TRUE(r) << r.error().body;
  }
  Json row(const std::string& story_id) {
    // A missing story gives a null Json, so is_object() tells whether it exists. The project is
    // not part of the lookup, so use this for ids that a single project holds.
    return query_row(*db, "SELECT * FROM stories WHERE story_id = ?", {story_id}).value_or(Json());
  }
  static std::string err(const Result<Json>& r) { return r ? "" : r.error().body["error"].get<std::string>(); }

  // Declared before db and so destroyed after it: the connection goes first, then the directory
  // that holds its file.
  test::TempDir tmp;
  DbPtr db;
};

TEST_F(WorkItems, StoryPatchIsAppliedInOrderAndWhollyOrNotAtAll) {
  // A fixed day makes the dates that a status change stamps predictable.
  set_clock_for_tests([] { return *parse_timestamp("2025-03-04 10:00:00", false); });
  story("EPIC-1-S01");
  const Json before = row("EPIC-1-S01");
  struct Case {
    const char* name;
    Json body;
    int status;
    std::string error;
  };
  // Each body joins a field that would pass with one that fails. If the good field were written
  // before the bad one was checked, the row would differ from the snapshot.
  const Case refused[] = {
      {"deactivating a pending story, even beside a valid branch",
       {{"branch", "feat/x"}, {"active", 0}},
       409,
       "cannot deactivate story with status 'pending'"},
      {"unknown status after a valid service id",
       {{"service_id", "4"}, {"status", "done"}},
       400,
       "status must be one of: approved, completed, in_review, pending"},
      {"blank title after a valid status", {{"status", "approved"}, {"title", "  "}}, 400, "title must not be empty"},
      {"priority that is no integer", {{"branch", "b"}, {"priority", "high"}}, 400, "priority must be an integer"},
  };
  for (const auto& c : refused) {
    auto r = update_story(*db, "p", "EPIC-1-S01", c.body, NO_CHECKS);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().status, c.status) << c.name;
    EXPECT_EQ(err(r), c.error) << c.name;
    EXPECT_EQ(row("EPIC-1-S01"), before) << c.name;
  }

  // Status comes before active, so completing and archiving in one request works.
  auto done =
      update_story(*db, "p", "EPIC-1-S01",
                   Json{{"active", 0}, {"status", "completed"}, {"branch", "b"}, {"token_usage", 12.5}}, NO_CHECKS);
  ASSERT_TRUE(done) << err(done);
  // Lists the fields in the order they are applied, not as sent: active stands first in the body
  // and third here.
  EXPECT_EQ((*done)["updated"], Json({"status", "branch", "active", "token_usage"}));
  const Json after = row("EPIC-1-S01");
  EXPECT_EQ(after["completed_date"], "2025-03-04");
  EXPECT_EQ(after["active"], 0);
  EXPECT_EQ(after["token_usage"], 12.5);
  // A later status change keeps the dates it does not set.
  ASSERT_TRUE(update_story(*db, "p", "EPIC-1-S01", Json{{"status", "approved"}}, NO_CHECKS));
  EXPECT_EQ(row("EPIC-1-S01")["completed_date"], "2025-03-04");
  EXPECT_EQ(row("EPIC-1-S01")["approved_date"], "2025-03-04");
  // The clock is not part of the fixture, so the fixed time is lifted before other tests run.
  set_clock_for_tests(nullptr);

  // An empty patch succeeds and changes nothing, while the single-field call below insists that
  // its field is in the body.
  EXPECT_EQ((*update_story(*db, "p", "EPIC-1-S01", Json::object(), NO_CHECKS))["updated"], Json::array());
  EXPECT_EQ(err(update_story(*db, "p", "EPIC-9-S01", Json{{"status", "pending"}}, NO_CHECKS)),
            "story not found: EPIC-9-S01");
  EXPECT_EQ(err(update_story_field(*db, "p", "EPIC-1-S01", "priority", Json::object(), NO_CHECKS)),
            "priority is required");
  EXPECT_EQ(err(update_story_field(*db, "", "EPIC-1-S01", "priority", Json{{"priority", 1}}, NO_CHECKS)),
            "project_name is required");
}

TEST_F(WorkItems, OnlyAMoveIntoCompletedCountsAsCompletingTheStory) {
  story("EPIC-1-S01");
  // The steps run in order on one story, so each expectation rests on the status left by the step
  // before. The last one counts again because the story went back to pending in between.
  const struct {
    Json body;
    bool completed_now;
  } steps[] = {
      {{{"status", "in_review"}}, false},
      {{{"status", "completed"}}, true},
      {{{"status", "completed"}}, false},  // already there
      {{{"branch", "b"}}, false},
      {{{"status", "pending"}}, false},
      {{{"status", "completed"}, {"active", 0}}, true},
  };
  for (const auto& s : steps) {
    // Starts as the opposite of what is expected, so update_story has to write the flag in both
    // cases, false included.
    bool completed_now = !s.completed_now;
    ASSERT_TRUE(update_story(*db, "p", "EPIC-1-S01", s.body, NO_CHECKS, &completed_now)) << dump_line(s.body);
    EXPECT_EQ(completed_now, s.completed_now) << dump_line(s.body);
  }
  // PATCH /stories/{story}/status tells the same.
  ASSERT_TRUE(update_story(*db, "p", "EPIC-1-S01", Json{{"status", "approved"}}, NO_CHECKS));
  bool completed_now = false;
  ASSERT_TRUE(update_story_field(*db, "p", "EPIC-1-S01", "status", Json{{"status", "completed"}}, NO_CHECKS,
                                 &completed_now));
  EXPECT_TRUE(completed_now);
}

TEST_F(WorkItems, ServiceRefusalComesBeforeTheStoryLookupAndWritesNothing) {
  story("EPIC-1-S01");
  // Records what the check is handed: it must run once for the patch, with the number 5 unchanged.
  std::vector<Json> asked;
  RefChecks refuse{nullptr, [&](const Json& id) -> std::optional<Error> {
                     asked.push_back(id);
                     // fail() gives a failed result, and error() takes out the Error that a check
                     // has to return; an empty optional would mean no objection.
                     return fail(400, "service_id 5 does not exist in the service registry").error();
                   }};
  // "NOPE" does not exist, so a "story not found" here would mean the lookup ran before the
  // service check.
  auto r = update_story(*db, "p", "NOPE", Json{{"service_id", 5}, {"title", "x"}}, refuse);
  EXPECT_EQ(err(r), "service_id 5 does not exist in the service registry");
  EXPECT_EQ(asked, std::vector<Json>{5});
  EXPECT_EQ(err(create_story(*db, "p", Json{{"epic_id", "E"}, {"story_id", "E-S1"}, {"title", "t"}, {"service_id", 5}},
                             refuse)),
            "service_id 5 does not exist in the service registry");
  EXPECT_FALSE(row("E-S1").is_object());
}

TEST_F(WorkItems, EpicArchiveCountsActiveStories) {
  epic("EPIC-1");
  story("EPIC-1-S01");
  story("EPIC-1-S02");
  auto r = archive_epic(*db, "p", "EPIC-1");
  EXPECT_EQ(r.error().status, 409);
  EXPECT_EQ(err(r), "epic has 2 active stories — cannot archive");
  // A pending story cannot be deactivated, so each is completed in the same patch. For active,
  // false does the same as 0.
  for (const char* s : {"EPIC-1-S01", "EPIC-1-S02"})
    ASSERT_TRUE(update_story(*db, "p", s, Json{{"status", "completed"}, {"active", false}}, NO_CHECKS));
  ASSERT_TRUE(archive_epic(*db, "p", "EPIC-1"));
  EXPECT_EQ((*get_epic(*db, "p", "EPIC-1"))["epic"]["active"], 0);
  EXPECT_EQ((*get_epic(*db, "p", "EPIC-1"))["epic"]["done"], 1);
  EXPECT_EQ(err(archive_epic(*db, "p", "EPIC-404")), "epic not found: EPIC-404");
}

TEST_F(WorkItems, EpicRenameCarriesIdsAndMentionsButNothingThatMerelyLooksAlike) {
  // The rename of EPIC-1 in "p" must pass over two kinds of neighbour: EPIC-12, which starts with
  // the same text, and the story EPIC-1-S01 of project "other".
  epic("EPIC-1");
  epic("EPIC-12");
  story("EPIC-1-S03");
  story("EPIC-12-S01");
  story("EPIC-1-S01", Json::object(), "other");
  // The second comment has no project but hangs on a renamed story, so its story_id follows while
  // its text, naming EPIC-12, stays. The third belongs to "other" and keeps both.
  exec_sql(*db,
           "INSERT INTO story_comments (story_id, body, created_at, project_name) VALUES "
           "('EPIC-1-S03', 'see EPIC-1', 't', 'p'), ('EPIC-1-S03', 'see EPIC-12', 't', NULL), "
           "('EPIC-1-S01', 'see EPIC-1', 't', 'other')");
  exec_sql(*db, "UPDATE stories SET summary = 'after EPIC-1 and EPIC-12' WHERE story_id = 'EPIC-1-S03'");
  exec_sql(*db,
           "INSERT INTO task_summaries (project_name, story_id, content, updated_at) VALUES "
           "('p', 'EPIC-1-S03', 'c', 't'), ('p', 'EPIC-12-S01', 'c', 't')");
  // This link holds the epic id without a story id, so it has to be renamed in its own right.
  exec_sql(*db, "INSERT INTO milestone_epics (milestone_id, epic_id, project_name) VALUES (1, 'EPIC-1', 'p')");

  auto r = rename_epic(*db, "p", "EPIC-1", " EPIC-7 ");
  ASSERT_TRUE(r) << err(r);
  EXPECT_EQ(*r, Json({{"ok", true}, {"old_epic_id", "EPIC-1"}, {"new_epic_id", "EPIC-7"}}));
  // Sorted by the row id, which the rename leaves alone, so the rows stay in the order they were
  // inserted.
  EXPECT_EQ(query_rows(*db, "SELECT project_name, story_id, epic_id, summary FROM stories ORDER BY id"),
            Json::parse(R"([
              {"project_name": "p", "story_id": "EPIC-7-S03", "epic_id": "EPIC-7", "summary": "after EPIC-7 and EPIC-12"},
              {"project_name": "p", "story_id": "EPIC-12-S01", "epic_id": "EPIC-12", "summary": null},
              {"project_name": "other", "story_id": "EPIC-1-S01", "epic_id": "EPIC-1", "summary": null}])"));
  EXPECT_EQ(query_rows(*db, "SELECT story_id, body FROM story_comments ORDER BY id"),
            Json::parse(R"([{"story_id": "EPIC-7-S03", "body": "see EPIC-7"},
                            {"story_id": "EPIC-7-S03", "body": "see EPIC-12"},
                            {"story_id": "EPIC-1-S01", "body": "see EPIC-1"}])"));
  EXPECT_EQ(query_rows(*db, "SELECT story_id FROM task_summaries ORDER BY id"),
            Json::parse(R"([{"story_id": "EPIC-7-S03"}, {"story_id": "EPIC-12-S01"}])"));
  EXPECT_EQ(query_value(*db, "SELECT epic_id FROM milestone_epics"), "EPIC-7");

  // Ids are prefixes, not patterns: "_" in an id matches only "_".
  epic("E_1");
  story("E_1-S01");
  // In SQL LIKE "_" stands for any one character, so a pattern built from E_1 would take this
  // story too.
  story("EX1-S01");
  ASSERT_TRUE(rename_epic(*db, "p", "E_1", "E-2"));
  EXPECT_TRUE(row("E-2-S01").is_object());
  EXPECT_TRUE(row("EX1-S01").is_object());
}

TEST_F(WorkItems, EpicRenameCollisionsChangeNothing) {
  epic("EPIC-1");
  epic("EPIC-2");
  story("EPIC-1-S01");
  story("EPIC-3-S01");  // a story whose epic row does not exist
  // EPIC-3 counts as in use through its story alone, since renaming onto it would mix the stories
  // of two epics. new_id is Json so that null can be tried beside a blank string.
  const struct {
    Json new_id;
    int status;
    std::string error;
  } cases[] = {
      {"EPIC-2", 409, "new epic id already in use: 'EPIC-2'"},
      {"EPIC-3", 409, "new epic id already in use: 'EPIC-3'"},
      {"   ", 400, "new_epic_id is required"},
      {nullptr, 400, "new_epic_id is required"},
  };
  // One snapshot serves all the cases, as none of them may change a story.
  const Json before = query_rows(*db, "SELECT * FROM stories");
  for (const auto& c : cases) {
    auto r = rename_epic(*db, "p", "EPIC-1", c.new_id);
    ASSERT_FALSE(r) << c.new_id;
    EXPECT_EQ(r.error().status, c.status);
    EXPECT_EQ(err(r), c.error);
  }
  EXPECT_EQ(query_rows(*db, "SELECT * FROM stories"), before);
  EXPECT_EQ(err(rename_epic(*db, "p", "EPIC-9", "EPIC-10")), "epic not found: 'EPIC-9'");
}

TEST(IdMentions, OnlyWholeIdsAreReplaced) {
  // What follows the id decides: a further digit, as in EPIC-12 or EPIC-10, makes it another id,
  // while "." or "-S02" leaves it whole. That is how a story id gets its epic part replaced.
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"see EPIC-1", "see EPIC-7"},
      {"see EPIC-12 and EPIC-1.", "see EPIC-12 and EPIC-7."},
      {"EPIC-1-S02 blocks EPIC-10", "EPIC-7-S02 blocks EPIC-10"},
      {"nothing here", "nothing here"},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_id_mentions(c.text, "EPIC-1", "EPIC-7"), c.expected) << c.text;
}

TEST(Dependencies, ParsedIdsAreTrimmedUpperCasedAndKeepOrder) {
  // Null, an empty string and placeholders such as "-" mean no dependencies. Empty pieces between
  // commas vanish but repeats stay: " ,a ,, b,a " gives A, B, A.
  const struct {
    Json text;
    std::vector<std::string> ids;
  } cases[] = {
      {nullptr, {}},
      {"", {}},
      {" None ", {}},
      {"n/A", {}},
      {"-", {}},
      {"EPIC-1-S01, epic-1-s02", {"EPIC-1-S01", "EPIC-1-S02"}},
      {" ,a ,, b,a ", {"A", "B", "A"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_dependencies(c.text), c.ids) << c.text;
}

TEST_F(WorkItems, DependencyGateCountsOnlyFinishedStoriesOfTheProject) {
  story("EPIC-1-S01");
  // One dependency for each situation: S01 is pending, S03 archived, S04 missing, and S05
  // completed only in another project. S03 is written in lower case and still found.
  story("EPIC-1-S02", {{"dependencies", "EPIC-1-S01, epic-1-s03, EPIC-1-S04, EPIC-1-S05"}});
  story("EPIC-1-S03");
  story("EPIC-1-S05", Json::object(), "other");  // same id, other project
  // Set by SQL because update_story does not accept 'archive' as a status; the gate counts it as
  // finished.
  exec_sql(*db, "UPDATE stories SET status = 'archive' WHERE story_id = 'EPIC-1-S03'");
  exec_sql(*db, "UPDATE stories SET status = 'completed' WHERE project_name = 'other'");
  auto r = check_deps(*db, "p", "EPIC-1-S02");
  ASSERT_TRUE(r);
  // The unmet ids keep the order of the dependencies text, and a story that does not exist is
  // listed as unmet.
  EXPECT_EQ(*r, Json::parse(R"({"story_id": "EPIC-1-S02", "dependencies_met": false,
                                "unmet_dependencies": ["EPIC-1-S01", "EPIC-1-S04", "EPIC-1-S05"]})"));
  EXPECT_EQ(err(check_deps(*db, "p", "")), "project and story query params required");
  EXPECT_EQ(err(check_deps(*db, "p", "EPIC-1-S09")), "story not found: EPIC-1-S09");
}

TEST_F(WorkItems, TaskSummariesByStoryAndByEpic) {
  // Priorities run against the order of the ids, so sorting by id instead would show.
  story("EPIC-1-S01", {{"priority", 2}});
  story("EPIC-1-S02", {{"priority", 1}});
  story("EPIC-1-S03");
  exec_sql(
      *db,
      "UPDATE stories SET status = 'completed', summary = 'own words' WHERE story_id IN ('EPIC-1-S01', 'EPIC-1-S02')");
  exec_sql(*db, "UPDATE stories SET status = 'in_review' WHERE story_id = 'EPIC-1-S03'");
  // Ids are upper-cased on the way in, so the next call replaces this content instead of adding a
  // second row. The size of 1 further down confirms it.
  ASSERT_TRUE(put_task_summary(*db, "p", Json{{"story_id", "epic-1-s01"}, {"content", "first"}}));
  ASSERT_TRUE(put_task_summary(*db, "p", Json{{"story_id", "EPIC-1-S01"}, {"content", "written"}}));
  EXPECT_EQ((*get_task_summaries(*db, "p", "epic-1-s01", std::nullopt))["summary"]["content"], "written");
  // No summary is a success with null, not an error.
  EXPECT_EQ((*get_task_summaries(*db, "p", "EPIC-1-S07", std::nullopt))["summary"], nullptr);
  // S03 is finished but has no summary of either kind; S02 comes first by priority.
  EXPECT_EQ((*get_task_summaries(*db, "p", std::nullopt, "epic-1"))["summaries"], Json::parse(R"([
              {"story_id": "EPIC-1-S02", "title": "t EPIC-1-S02", "status": "completed", "priority": 1, "summary": "own words"},
              {"story_id": "EPIC-1-S01", "title": "t EPIC-1-S01", "status": "completed", "priority": 2, "summary": "written"}])"));
  // With neither filter only the stored task summaries are returned, so the "own words" kept on
  // S02 do not count.
  EXPECT_EQ((*get_task_summaries(*db, "p", std::nullopt, std::nullopt))["summaries"].size(), 1u);
  EXPECT_EQ(err(put_task_summary(*db, "p", Json{{"story_id", "S"}})),
            "project_name, story_id, and content are required");
}

TEST_F(WorkItems, ProjectRenameMovesEveryScopedTableAndReportsCollisions) {
  // One row per project-scoped table, built from the table's own columns.
  for (auto table : PLANNING_PROJECT_TABLES) {
    // Names, marks and values grow together in one pass, so the placeholders line up with the
    // bound values.
    std::string names, marks;
    Params values;
    for (const auto& col :
         query_rows(*db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)", {table})) {
      const std::string name = col["name"];
      // A column must be filled when it is NOT NULL, has no default and lies outside the primary
      // key (pk 0); otherwise the insert would fail. The others are skipped, except project_name,
      // which the rename works on.
      const bool needed = col["notnull"] == 1 && col["dflt_value"].is_null() && col["pk"] == 0;
      if (name != "project_name" && !needed) continue;
      names += (names.empty() ? "" : ", ") + name;
      marks += marks.empty() ? "?" : ", ?";
      if (name == "project_name")
        values.push_back("old");
      else if (name == "review_type")
        values.push_back("code");
      else if (name == "action_type")
        values.push_back("deploy");
      else if (col["type"] == "INTEGER")
        values.push_back(1);
      else
        values.push_back("x");
    }
    // Table and column names cannot be bound as parameters, so they are joined into the text; the
    // values are bound.
    exec_sql(*db, "INSERT INTO " + std::string(table) + " (" + names + ") VALUES (" + marks + ")", values);
  }
  // The new name already owns a milestone of the same name and abbreviation.
  exec_sql(*db, "INSERT INTO milestones (project_name, name, abbreviation, created_at) VALUES ('new', 'x', 'y', 't')");

  auto r = rename_project(*db, "old", "new");
  ASSERT_TRUE(r);
  // The total depends on PLANNING_PROJECT_TABLES: each table has one seeded row, so a new entry in
  // that list changes the number expected here.
  EXPECT_EQ(*r, Json::parse(R"({"ok": true, "rows_updated": 27, "conflicts": {"milestones": 1}})"));
  // The colliding milestone stays under the old name while the rest of the rename goes through.
  EXPECT_EQ(query_value(*db, "SELECT COUNT(*) FROM milestones WHERE project_name = 'old'"), 1);

  const struct {
    const char* old_name;
    Json new_name;
    std::string error;
  } refused[] = {
      {"new", "EPIC-12-S03", "cannot rename project to a story ID: 'EPIC-12-S03'"},
      {"new", "", "old_name and new_name are required"},
      {"new", nullptr, "old_name and new_name are required"},
  };
  for (const auto& c : refused) EXPECT_EQ(err(rename_project(*db, c.old_name, c.new_name)), c.error);
  // Near misses of the form EPIC-12-S03: no story part, a letter after the digits, and lower case.
  for (const char* fine : {"EPIC-12", "EPIC-1-S3x", "epic-1-s01"}) EXPECT_FALSE(is_story_id(fine)) << fine;
}

}  // namespace
}  // namespace kav::planning
