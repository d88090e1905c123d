// Refinement over a real execution.db: settings and seeding, blocks with
// their suggestions and enhancements, the skill refinement queue and skill
// health, the Project Start step state; and the review's prompt and the
// reading of its answer.
#include <gtest/gtest.h>

#include "execution/project_start.hpp"
#include "execution/refinement_blocks.hpp"
#include "execution/refinement_queue.hpp"
#include "execution/refinement_review.hpp"
#include "execution/refinement_settings.hpp"
#include "execution_fixture.hpp"

namespace kav::execution {
namespace {

// The helpers build the chain the tables need, from run to block to suggestion to enhancement, and
// return the new row's id. Each level takes its parent's id, so a test creates them in that order.
class Refinement : public ExecutionDbTest {
 protected:
  // Inserts the row directly and as already completed. The id must be read before another insert
  // on the same connection replaces it.
  int64_t run(const std::string& project, const std::string& skill = "work-task") {
    exec_sql(*db, "INSERT INTO skill_runs (project_name, skill_name, status, started_at) VALUES (?, ?, 'completed', ?)",
             {project, skill, "2025-01-01 10:00:00"});
    return last_insert_id(*db);
  }
  // Each block gets a run of its own, since create_block refuses an execution_id that has no run.
  int64_t block(const std::string& project) { return (*create_block(*db, Json{{"execution_id", run(project)}}))["id"]; }
  int64_t suggestion(int64_t block_id, const std::string& type = "bug") {
    return (*create_suggestion(*db, block_id, Json{{"type", type}, {"body", "b"}}))["id"];
  }
  int64_t enhancement(int64_t suggestion_id, const Json& body) {
    auto r = create_enhancement(*db, suggestion_id, body);
    // EXPECT is used because a gtest ASSERT returns without a value and so cannot stand in a
    // function that returns an id. The message shows why the creation was refused.
    EXPECT_TRUE(r) << (r ? "" : error_message(r.error()));
    return (*r)["id"];
  }
  // Turns a result into its error text, or an empty string when the call succeeded, so accepted
  // and refused steps can share one comparison.
  std::string refusal(const Result<Json>& r) { return r ? "" : error_message(r.error()); }
};

TEST_F(Refinement, SeedingFillsInOnlyWhatIsMissingAndResetRestores) {
  // Seeds inside a write transaction and commits it, so the next call sees the rows. The tuple
  // holds inserted categories, inserted observations and skipped categories, in that order.
  auto seed = [&](bool reset) {
    WriteTx tx(*db);
    auto n = seed_refinement_settings(*db, "p", reset);
    tx.commit();
    return std::tuple(n.inserted_categories, n.inserted_observations, n.skipped_categories);
  };
  // A new project gets all 7 default categories with 17 observations. The second run finds the 7
  // in place and adds nothing.
  EXPECT_EQ(seed(false), std::tuple(7, 17, 0));
  EXPECT_EQ(seed(false), std::tuple(0, 0, 7));
  const Json first = list_categories(*db, "p")[0];
  EXPECT_EQ(first["name"], "Correctness");
  EXPECT_EQ(first["project_scope_key"], "correctness");
  ASSERT_TRUE(update_category(*db, first["id"], Json{{"name", "Logic"}}));
  // After the rename no category answers to the Correctness default any more, so seeding inserts
  // it again with its 3 observations and skips the other 6. The project now has 20 observations.
  EXPECT_EQ(seed(false), std::tuple(1, 3, 6));

  // Disabled and deleted observations come back with a reset.
  const Json obs = list_project_observations(*db, "p", false);
  ASSERT_TRUE(update_observation(*db, obs[0]["id"], Json{{"enabled", false}}));
  ASSERT_TRUE(delete_observation(*db, obs[1]["id"]));
  // Of the 20 observations one is deleted and one disabled. The true asks for enabled ones only,
  // which leaves 18.
  EXPECT_EQ(list_project_observations(*db, "p", true).size(), 18u);
  EXPECT_EQ(seed(true), std::tuple(7, 17, 0));
  // A reset starts over instead of filling gaps: it skips nothing, and the extra observations
  // under the renamed category no longer count, so exactly the 17 defaults are enabled.
  EXPECT_EQ(list_project_observations(*db, "p", true).size(), 17u);
  EXPECT_TRUE(list_categories(*db, "other").empty());
  EXPECT_EQ(default_observations().size(), 17u);
}

TEST_F(Refinement, SettingsRefuseBadInput) {
  const int64_t cat = (*create_category(*db, "p", Json{{"name", "Custom"}}))["id"];
  // The calls run while the array is built, from top to bottom, and the loop below only compares
  // their results. The category named Custom must therefore exist before this point for the first
  // case to be a duplicate.
  const struct {
    Result<Json> got;
    const char* error;
  } cases[] = {
      {create_category(*db, "p", Json{{"name", "Custom"}}), "category 'Custom' already exists in project 'p'"},
      {create_category(*db, "p", Json{{"name", " "}}), "name is required"},
      {update_category(*db, cat, Json{{"other", 1}}), "no updatable fields provided"},
      {update_category(*db, 999, Json{{"name", "x"}}), "category 999 not found"},
      {create_observation(*db, cat, Json{{"name", "n"}, {"type", "speed"}}),
       "invalid type 'speed'; must be one of ['completeness', 'correctness', 'custom', 'efficiency', "
       "'learned_lesson', 'security', 'skill_health', 'ux']"},
      {create_observation(*db, 999, Json{{"name", "n"}, {"type", "ux"}}), "category 999 not found"},
      {update_observation(*db, 999, Json{{"enabled", 0}}), "observation 999 not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.got), c.error);
  const int64_t o = (*create_observation(*db, cat, Json{{"name", "n"}, {"type", "custom"}, {"enabled", 0}}))["id"];
  // Enabled may be given as 0 or 1 but reads back as a JSON boolean.
  EXPECT_EQ((*get_observation(*db, o))["enabled"], false);
  EXPECT_EQ(refusal(update_observation(*db, o, Json{{"nothing", 1}})), "no updatable fields provided");
  // Deleting a category takes its observations along.
  ASSERT_TRUE(delete_category(*db, cat));
  EXPECT_FALSE(get_observation(*db, o));
}

TEST_F(Refinement, BlockStatusMovesOnceAndLogsTheMove) {
  const int64_t b = block("p");
  // An unknown status is refused with the allowed values in alphabetical order; an unknown block
  // gets its own message.
  EXPECT_EQ(refusal(set_block_status(*db, b, Json{{"status", "done"}})),
            "invalid status 'done'; must be one of ['approved', 'pending_review', 'rejected']");
  EXPECT_EQ(refusal(set_block_status(*db, 999, Json{{"status", "approved"}})), "block 999 not found");
  ASSERT_TRUE(set_block_status(*db, b, Json{{"status", "pending_review"}}));  // no change, no event
  EXPECT_TRUE(list_block_events(*db, b).empty());
  // A new block starts as pending_review, so this is its first real move and the only one that
  // leaves an event.
  ASSERT_TRUE(set_block_status(*db, b, Json{{"status", "approved"}, {"actor", "ann"}}));
  const Json events = list_block_events(*db, b);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event_type"], "status_changed");
  EXPECT_EQ(events[0]["old_status"], "pending_review");
  EXPECT_EQ(events[0]["new_status"], "approved");
  EXPECT_EQ(events[0]["actor"], "ann");
  // The request gave no metadata, and the event reports an empty object, not null.
  EXPECT_EQ(events[0]["metadata"], Json::object());
  // Approved is final: even the other valid end status is refused, and the message names the
  // status that blocks it.
  EXPECT_EQ(refusal(set_block_status(*db, b, Json{{"status", "rejected"}})),
            "block " + std::to_string(b) + " is already in terminal status 'approved' and cannot be changed");
  EXPECT_EQ(refusal(create_block(*db, Json{{"execution_id", 999}})), "skill run 999 not found");
  EXPECT_EQ(refusal(create_block(*db, Json::object())), "execution_id is required");
}

TEST_F(Refinement, TypedEnhancementsTakeTheirDefaults) {
  const int64_t s = suggestion(block("p"));
  // Each row gives the detail sent, one field to look at and the value it should have once stored.
  // Severity defaults to medium for a bug but to high for a security item, and an empty endpoint
  // is kept as null.
  const struct {
    const char* type;
    Json detail;
    const char* field;
    Json expected;
  } cases[] = {
      {"bug", Json::object(), "severity", "medium"},
      {"bug", {{"severity", "high"}, {"component", "api"}}, "component", "api"},
      {"security", {{"endpoint", ""}}, "severity", "high"},
      {"security", {{"endpoint", ""}}, "endpoint", nullptr},
      {"feature", Json::object(), "priority", "medium"},
      {"skill", {{"skill_name", "work-task"}}, "skill_name", "work-task"},
  };
  for (const auto& c : cases) {
    const int64_t e =
        enhancement(s, Json{{"type", c.type}, {"title", " T "}, {"body", "the body"}, {"detail", c.detail}});
    Json listed;
    // Reads the row back through the listing, which checks what was stored and not what the create
    // call returned. The suggestion gathers one more enhancement per case, so the row is found by
    // its id.
    const Json all = list_enhancements(*db, s, true);
    for (const auto& row : all["enhancements"])
      if (row["id"] == e) listed = row;
    EXPECT_EQ(listed["detail"][c.field], c.expected) << c.type << " " << c.field;
    // The title was sent as " T " and is stored without the blanks around it.
    EXPECT_EQ(listed["title"], "T");
    EXPECT_EQ(listed["detail"]["description"], "the body");  // no description: the body stands in
  }
  EXPECT_EQ(refusal(create_enhancement(*db, s, Json{{"type", "idea"}, {"title", "t"}})),
            "invalid type 'idea'; must be one of ['bug', 'feature', 'security', 'skill']");
  // A title of blanks counts as missing, because it is trimmed before the check.
  EXPECT_EQ(refusal(create_enhancement(*db, s, Json{{"type", "bug"}, {"title", "  "}})), "title is required");
}

TEST_F(Refinement, SuggestionsAndEnhancementsFollowTheirBlock) {
  const int64_t rejected = block("p");
  const int64_t s1 = suggestion(rejected);
  ASSERT_TRUE(set_block_status(*db, rejected, Json{{"status", "rejected"}}));
  // A rejected block closes its suggestions too, so the status of the parent has to be looked up
  // before a dismissal.
  EXPECT_EQ(refusal(dismiss_suggestion(*db, s1)),
            "cannot dismiss suggestion: parent block is in terminal status 'rejected'");

  const int64_t b = block("p");
  const int64_t s2 = suggestion(b);
  ASSERT_TRUE(dismiss_suggestion(*db, s2));
  ASSERT_TRUE(dismiss_suggestion(*db, s2));  // again: still fine
  // The last argument asks for dismissed suggestions as well. The row stays in the table and is
  // only hidden by default.
  EXPECT_EQ(list_suggestions(*db, b, false)["suggestions"].size(), 0u);
  EXPECT_EQ(list_suggestions(*db, b, true)["suggestions"].size(), 1u);

  // Every enhancement submitted or dismissed: reported approved, still listed while stored pending_review.
  const int64_t b3 = block("p");
  const int64_t s3 = suggestion(b3);
  const int64_t e1 = enhancement(s3, Json{{"type", "bug"}, {"title", "one"}});
  enhancement(s3, Json{{"type", "feature"}, {"title", "two"}});
  ASSERT_TRUE(mark_enhancement_submitted(*db, e1, Json{{"intake_entry_id", 41}}));
  // Two enhancements exist, but the submitted one is left as it is, so the count is 1 and the
  // intake entry 41 is still there afterwards.
  EXPECT_EQ(dismiss_all_enhancements(*db, s3)["dismissed"], 1);
  EXPECT_EQ(list_enhancements(*db, s3, true)["enhancements"][0]["intake_entry_id"], 41);
  const Json listed = list_project_blocks(*db, BlockQuery{.project = "p"});
  EXPECT_EQ(listed["total"], 2);  // the rejected block is archived
  // The block made last comes first in the default listing.
  EXPECT_EQ(listed["blocks"][0]["id"], b3);
  EXPECT_EQ(listed["blocks"][0]["status"], "approved");
  EXPECT_EQ(listed["blocks"][1]["status"], "approved");  // its one suggestion is dismissed
  // With show_archived the rejected block is at the front, although it is the oldest of the three.
  // The flag does more than append rows to the default listing.
  EXPECT_EQ(list_project_blocks(*db, BlockQuery{.project = "p", .show_archived = true})["blocks"][0]["id"], rejected);
  // Counts by the stored status: both blocks are still pending_review there, even though the
  // listing above reports them as approved.
  EXPECT_EQ(pending_block_count(*db, "p")["count"], 2);
  EXPECT_EQ(pending_feedback_count(*db, "p")["count"], 1);  // s3; s2 is dismissed
  EXPECT_EQ(refusal(mark_enhancement_submitted(*db, e1, Json::object())), "intake_entry_id is required");
}

TEST_F(Refinement, AnotherProjectSeesNeitherContentNorDeletion) {
  const int64_t b = block("p");
  const int64_t s = suggestion(b);
  // A foreign suggestion is a successful answer that holds only the false flag, so nothing of its
  // content reaches the other project. An id that does not exist is an error instead.
  EXPECT_EQ(*suggestion_ownership(*db, "q", s), (Json{{"ownership", false}}));
  const Json mine = *suggestion_ownership(*db, "p", s);
  EXPECT_EQ(mine["ownership"], true);
  EXPECT_EQ(mine["suggestion"]["id"], s);
  EXPECT_EQ(refusal(suggestion_ownership(*db, "p", 999)), "refinement suggestion not found");
  // Deleting through the wrong project gives a not found error and leaves the block in place,
  // which the next deletion relies on.
  EXPECT_EQ(refusal(delete_project_block(*db, "q", b)), "refinement block not found");
  ASSERT_TRUE(delete_project_block(*db, "p", b));
  EXPECT_FALSE(block_project(*db, b));
  // The suggestion goes with its block, so its project can no longer be looked up either.
  EXPECT_FALSE(suggestion_project(*db, s));
}

TEST_F(Refinement, QueueMovesOnlyForward) {
  const int64_t id = (*add_queue_item(*db, Json{{"skill_name", "work-task"}, {"description", "d"}}))["id"];
  auto move = [&](const Json& body) { return refusal(set_queue_status(*db, id, body)); };
  // The steps act on one queue item, so their order matters: each starts from the status the last
  // accepted step left. Only in_progress may be repeated, which lets a caller add fields such as
  // version_after without moving on. A status outside the known three is refused before any
  // transition is considered.
  const struct {
    Json body;
    std::string error;
  } steps[] = {
      {{{"status", "complete"}}, "invalid transition: pending -> complete; allowed from 'pending': ['in_progress']"},
      {{{"status", "pending"}}, "invalid transition: pending -> pending; allowed from 'pending': ['in_progress']"},
      {{{"status", "failed"}}, "status must be one of: pending, in_progress, complete"},
      {{{"status", "in_progress"}}, ""},
      {{{"status", "in_progress"}, {"version_after", 4}}, ""},
      {{{"status", "complete"}}, ""},
      {{{"status", "pending"}}, "invalid transition: complete -> pending; allowed from 'complete': ['none']"},
  };
  for (const auto& s : steps) EXPECT_EQ(move(s.body), s.error) << s.body;
  const Json item = (*queue_diff(*db, id))["item"];
  EXPECT_EQ(item["status"], "complete");
  // The 4 came with the repeated in_progress step. Completing without a version_after must not
  // erase it.
  EXPECT_EQ(item["version_after"], 4);
  EXPECT_EQ(refusal(set_queue_status(*db, 999, Json{{"status", "complete"}})), "refinement queue item 999 not found");
  EXPECT_EQ(refusal(add_queue_item(*db, Json{{"skill_name", "x"}})), "skill_name and description required");
  EXPECT_EQ(refusal(add_queue_comment(*db, id, Json{{"body", " "}})), "body required");
  EXPECT_EQ(refusal(add_queue_comment(*db, 999, Json{{"body", "hi"}})), "refinement queue item 999 not found");
  EXPECT_EQ(refusal(add_history(*db, Json{{"skill_name", "x"}, {"started_at", "t"}, {"outcome", "meh"}})),
            "outcome must be 'success' or 'failure'");
}

TEST_F(Refinement, SkillHealthCountsOnlyTheProjectsItems) {
  at("2025-03-10 12:00:00");
  // Inserts directly so that a test can choose the creation time, even an unreadable one, along
  // with the service and phase ids.
  auto item = [&](const std::string& skill, const Json& service, const Json& phase, const std::string& created,
                  const std::string& status = "pending") {
    exec_sql(*db,
             "INSERT INTO refinement_queue (skill_name, description, status, created_at, updated_at, service_id, "
             "phase_id) VALUES (?, 'd', ?, ?, ?, ?, ?)",
             {skill, status, created, created, service, phase});
    return last_insert_id(*db);
  };
  // Ages count back from 2025-03-10 12:00:00, so this item is exactly 7 days old and already needs
  // attention. The limit is inclusive.
  item("old", "3", nullptr, "2025-03-03 12:00:00");    // exactly 7 days
  item("fresh", nullptr, "9", "2025-03-03 12:00:01");  // a second short of 7 days
  // Already complete, so its age of more than two months does not count against the skill. The
  // history rows below link to it.
  const int64_t done = item("fresh", "3", nullptr, "2025-01-01 00:00:00", "complete");
  item("elsewhere", "4", "10", "2020-01-01 00:00:00");  // another project's ids
  item("odd", "3", nullptr, "03/01/2025");              // unreadable: age 0
  // Two finished runs for one queue item, to show that the later time is the one reported.
  for (auto finished : {"2025-03-01 00:00:00", "2025-03-05 00:00:00"})
    ASSERT_TRUE(add_history(
        *db, Json{{"skill_name", "fresh"}, {"started_at", "s"}, {"finished_at", finished}, {"queue_item_id", done}}));

  // An item belongs to the project if its service or its phase is in the scope: old matches
  // through service 3, the open fresh item through phase 9. Service 4 and phase 10 match neither,
  // so three skills remain.
  const Json health = skill_health(*db, Scope{.services = {"3"}, .phases = {"9"}}, 7);
  ASSERT_EQ(health.size(), 3u);
  // Skills that need attention lead the list; by name alone fresh would come before old. Without
  // history the last refinement is null.
  EXPECT_EQ(health[0], (Json{{"skill_name", "old"},
                             {"last_refined_at", nullptr},
                             {"open_items_count", 1},
                             {"total_completed", 0},
                             {"status", "needs_attention"}}));
  // The completed total is 1, not 2: it counts finished queue items and not history rows. The open
  // count leaves the finished item out.
  EXPECT_EQ(health[1], (Json{{"skill_name", "fresh"},
                             {"last_refined_at", "2025-03-05 00:00:00"},
                             {"open_items_count", 1},
                             {"total_completed", 1},
                             {"status", "healthy"}}));
  EXPECT_EQ(health[2]["skill_name"], "odd");
  EXPECT_EQ(health[2]["status"], "healthy");

  // The history keeps its rows without the link, which then count for no project.
  ASSERT_TRUE(delete_queue_item(*db, done));
  EXPECT_EQ(list_history(*db, "fresh", 50)["history"][0]["queue_item_id"], nullptr);
  // History reaches a project only through its queue item. With that link gone, the date reported
  // above turns back to null although the rows still exist.
  EXPECT_EQ(skill_health(*db, Scope{.services = {"3"}, .phases = {"9"}}, 7)[1]["last_refined_at"], nullptr);
}

TEST_F(Refinement, BugsFixedAndTheManualStepState) {
  auto bug = [&](const std::string& project, const std::string& status) {
    exec_sql(*db,
             "INSERT INTO code_review_bugs (project_name, title, severity, status, created_at, updated_at) "
             "VALUES (?, 't', 'low', ?, '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')",
             {project, status});
  };
  // A project with only resolved bugs is complete, and one without bugs is n_a. In the mixed
  // project the wont_fix bug does not count as resolved, so the state stays pending.
  bug("done", "resolved");
  bug("mixed", "resolved");
  bug("mixed", "wont_fix");
  for (auto [project, expected] : {std::pair{"none", "n_a"}, {"done", "complete"}, {"mixed", "pending"}})
    EXPECT_EQ(bugs_fixed_status(*db, project), expected) << project;

  // A step that was never set has no state of its own and reads as pending.
  EXPECT_EQ(*start_step_state(*db, "p", "bugs_fixed"), "pending");
  ASSERT_TRUE(set_start_step_state(*db, "p", "bugs_fixed", "complete"));
  EXPECT_EQ(*start_step_state(*db, "p", "bugs_fixed"), "complete");
  // The list keeps its own order, with bugs_fixed as the tenth entry, while the error text below
  // sorts the same keys by name and puts it first. It also contains steps nobody has set.
  EXPECT_EQ(list_start_step_states(*db, "p")[9], (Json{{"step_key", "bugs_fixed"}, {"status", "complete"}}));
  EXPECT_EQ(list_start_step_states(*db, "p")[0]["status"], "pending");
  EXPECT_EQ(refusal(set_start_step_state(*db, "p", "unknown_step", "complete")),
            "unknown step_key 'unknown_step'; must be one of ['bugs_fixed', 'env_promotion_setup', "
            "'first_phase_active', 'first_service_created', 'github_cli_auth', 'milestone_ideas_created', "
            "'milestone_promoted', 'skills_activated', 'stories_approved_worked', 'stories_completed_reviewed']");
  EXPECT_EQ(refusal(set_start_step_state(*db, "p", "bugs_fixed", "done")),
            "invalid status 'done'; must be one of ['complete', 'pending']");
}

// ---- the review's text ----

TEST(RefinementAnswer, ReadsEveryShapeAnswersComeIn) {
  // Ten characters over the limit of 120, so a title taken from this body has to be cut.
  const std::string long_body(130, 'x');
  // The shapes run from plain JSON over fenced JSON to JSON in the middle of a sentence, then a
  // list under items in place of suggestions. A missing category becomes completeness, and an
  // unknown type such as weird becomes feature. Text with no JSON gives an empty review and no
  // error.
  const struct {
    std::string text;
    size_t suggestions;
    std::string category, type, title;
  } cases[] = {
      {R"({"quality_score": 80, "suggestions": [{"category": "efficiency", "body": "b",
          "enhancements": [{"type": "bug", "title": "T", "body": "B", "data": {"severity": "high"}}]}]})",
       1, "efficiency", "bug", "T"},
      {"Here you go:\n```json\n{\"suggestions\": [{\"category\": \"ux\", \"body\": \"b\"}]}\n```\nThanks!", 1, "ux",
       "feature", "b"},
      {R"(Answer: {"suggestions": [{"enhancements": [{"type": "weird", "body": "B"}], "body": ""}]} end)", 1,
       "completeness", "feature", "Refinement suggestion"},
      {R"({"suggestions": [{"type": "skill", "body": ")" + long_body + R"("}]})", 1, "completeness", "skill",
       std::string(120, 'x')},
      {R"({"items": [{"category": "security", "text": "leak", "suggested_fix": "mask it"}]})", 1, "security", "skill",
       "leak\n\nFix: mask it"},
      {"no JSON here at all", 0, "", "", ""},
      {R"({"quality_score": 90, "suggestions": []})", 0, "", "", ""},
  };
  for (const auto& c : cases) {
    const ParsedReview r = parse_review_answer(c.text);
    ASSERT_EQ(r.suggestions.size(), c.suggestions) << c.text;
    // An empty review has no first suggestion to look at.
    if (!c.suggestions) continue;
    const ParsedSuggestion& s = r.suggestions[0];
    EXPECT_EQ(s.category, c.category) << c.text;
    // Even a suggestion that lists no enhancements gets one, made from its own body: the ux case
    // ends with a feature titled "b". With an empty body and no title, a fixed title is used.
    ASSERT_EQ(s.enhancements.size(), 1u);
    EXPECT_EQ(s.enhancements[0].type, c.type) << c.text;
    EXPECT_EQ(s.enhancements[0].title, c.title) << c.text;
  }
  EXPECT_EQ(parse_review_answer(cases[0].text).quality_score, 80);
  EXPECT_EQ(parse_review_answer(cases[0].text).suggestions[0].enhancements[0].data["severity"], "high");

  // The stub is read by the same parser as a real answer, so it must stay in a shape the parser
  // accepts.
  const ParsedReview stub = parse_review_answer(stub_answer("work-task"));
  ASSERT_EQ(stub.suggestions.size(), 1u);
  EXPECT_EQ(stub.suggestions[0].category, "completeness");
  EXPECT_EQ(stub.suggestions[0].body,
            "Refinement stub for skill 'work-task' — provider unavailable or skill not deployed.");
  EXPECT_EQ(stub.suggestions[0].enhancements[0].type, "skill");
}

TEST(RefinementPrompt, CarriesTheRunTheObservationsAndTheLimits) {
  // The prompt is 100 characters over the limit of 3000. The notes and tool calls are present but
  // empty, and the duration is missing, which the prompt shows as unknown.
  ReviewInput in{
      .instructions = "INSTRUCTIONS",
      .project = "p",
      .skill = "work-task",
      .context =
          Json{{"prompt", std::string(3100, 'p')}, {"notes", ""}, {"tokens_total", 42}, {"tool_calls", Json::array()}},
      .observations = default_observation_set()};
  std::string prompt = build_review_prompt(in);
  EXPECT_TRUE(
      prompt.starts_with("INSTRUCTIONS\n\n## Execution Context\nproject_name: p\nskill_name: work-task\n"
                         "duration_seconds: unknown\ntokens_total: 42\n\n"
                         "## Active Observations (using defaults — 17 observations)\n"
                         "No custom settings configured for this project; evaluating full default set.\n\n"
                         "**Correctness** (ENABLED):\n  - [correctness] Correct branch and logic applied\n"))
      << prompt;
  // The blank line right after 3000 characters proves the cut: with one more p the search would
  // fail.
  EXPECT_NE(prompt.find("## Initial Prompt (truncated)\n" + std::string(3000, 'p') + "\n\n"), std::string::npos);
  EXPECT_EQ(prompt.find("## Execution Notes"), std::string::npos);  // empty sections are left out
  EXPECT_EQ(prompt.find("## Tool Calls"), std::string::npos);
  EXPECT_TRUE(prompt.ends_with("\n\nRespond with the JSON object only."));

  const Json categories = Json::array({Json{{"id", 1}}});
  const Json observations =
      Json::array({Json{{"name", "A"}, {"type", "ux"}, {"enabled", true}, {"category_name", "UX"}},
                   Json{{"name", "B"}, {"type", "custom"}, {"enabled", false}, {"category_name", "Mine"}}});
  // Replaces only the observations and keeps the rest of the input. With settings of the project's
  // own, the heading gives enabled and disabled counts in place of the defaults note.
  in.observations = observation_set(categories, observations);
  in.skill_definition = "# skill";
  prompt = build_review_prompt(in);
  // Enabled observations are grouped by category. Disabled ones are gathered in a last group, each
  // with its category in brackets, so the model is told by name what to skip.
  EXPECT_NE(prompt.find("## Active Observations (1 enabled, 1 disabled)\nOnly evaluate the ENABLED observations "
                        "listed below. Skip any observation marked DISABLED.\n\n**UX** (ENABLED):\n  - [ux] A\n\n"
                        "**DISABLED — do not evaluate these:**\n  - [custom] B (Mine)\n"),
            std::string::npos)
      << prompt;
  EXPECT_NE(prompt.find("\n## SKILL.md Content\n# skill\n"), std::string::npos);
}

TEST(RefinementPrompt, SkillNamesThatWouldLeaveTheProjectFindNoDefinition) {
  // The first and last places are pinned because the position in the list matters: the
  // orchestrate-execution folder comes first and the .claude folder last.
  EXPECT_EQ(skill_definition_paths("/p", "work-task").front(), "/p/skills/orchestrate-execution/work-task/SKILL.md");
  EXPECT_EQ(skill_definition_paths("/p", "work-task").back(), "/p/.claude/skills/work-task/SKILL.md");
  // A name becomes part of a path, so slashes, backslashes and an empty name give no paths at all.
  // Two dots are refused anywhere, even inside x..y.
  for (auto bad : {"../etc", "a/b", "a\\b", "..", "x..y", ""})
    EXPECT_TRUE(skill_definition_paths("/p", bad).empty()) << bad;
}

}  // namespace
}  // namespace kav::execution
