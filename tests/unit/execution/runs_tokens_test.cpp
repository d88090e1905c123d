// Skill runs, token ingestion and the token reports over a real execution.db.
#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "execution/db/execution_db.hpp"
#include "execution/metrics.hpp"
#include "execution/skill_runs.hpp"
#include "execution/tokens.hpp"
#include "execution_fixture.hpp"

namespace kav::execution {
namespace {

using namespace std::chrono_literals;

// Runs skill runs, token ingestion and the token and metrics reports against a database from the
// fixture, then compares the returned JSON and the stored rows with fixed expectations. Runs are
// opened through the real start call, while token events can also be inserted straight into their
// table, which lets a test choose a stamp form or total without passing ingestion's checks. The
// helpers share the fixture's database within a test, so rows from earlier steps count in later
// reports unless they are deleted. Where a result depends on the current time, the test sets the
// clock before the call that reads it.
class Execution : public ExecutionDbTest {
 protected:
  // Keys in extra replace the defaults, so a test can change skill_name as well as add fields. The
  // new row's id is returned for later updates and reads.
  int64_t start(const std::string& project, const Json& extra = Json::object()) {
    Json body{{"skill_name", "build"}};
    body.update(extra);
    auto r = start_skill_run(*db, project, body);
    // The failure text is evaluated only when the expectation fails, which is when r holds an
    // error to print.
    EXPECT_TRUE(r) << dump_line(r.error().body);
    return (*r)["id"].get<int64_t>();
  }
  // The row is dereferenced without a check, so id must belong to a run that exists.
  Json run(int64_t id) { return *query_row(*db, "SELECT * FROM skill_runs WHERE id = ?", {id}); }
  // A token event as the agent runner records it.
  void event(const Json& values) {
    // Defaults put the event in project p at noon on 10 May 2024. Columns that neither the
    // defaults nor the caller name are left to the table's own defaults.
    Json v{{"project_name", "p"}, {"recorded_at", "2024-05-10 12:00:00"}};
    v.update(values);
    std::string cols, marks;
    Params params;
    // One pass builds names, marks and parameters together, which keeps them in step. With only
    // total_tokens added, it gives "project_name, recorded_at, total_tokens" and "?, ?, ?" with
    // three parameters.
    for (auto& [k, val] : v.items()) {
      cols += (cols.empty() ? "" : ", ") + k;
      marks += marks.empty() ? "?" : ", ?";
      params.push_back(val);
    }
    // Column names are joined into the SQL because a placeholder can stand only for a value. Keys
    // must therefore be real column names of token_events.
    exec_sql(*db, "INSERT INTO token_events (" + cols + ") VALUES (" + marks + ")", params);
  }
  // Success yields an empty string, so comparing with an expected message also fails when a call
  // that should be refused goes through.
  static std::string error_of(const Result<Json>& r) { return r ? "" : r.error().body["error"].get<std::string>(); }
};

TEST(TokenCount, AcceptsOnlyWholeNumbersInRange) {
  // An empty message means the value is accepted. Text must be plain decimal digits once trimmed,
  // so "012", "+5" and "-0" are refused for their form, while "-1" gets as far as the range check.
  // 12.0 is refused for being a floating value although it is whole. The last two values do not
  // fit a signed 64-bit integer and must still report the upper bound, not a wrapped negative
  // number.
  const std::pair<Json, std::string> cases[] = {
      {12, ""},
      {"12", ""},
      {" 12 ", ""},
      {"0", ""},
      {100000000, ""},
      {1.5, "must be an integer"},
      {12.0, "must be an integer"},
      {true, "must be an integer"},
      {"012", "must be an integer"},
      {"1.0", "must be an integer"},
      {"+5", "must be an integer"},
      {"-0", "must be an integer"},
      {"", "must be an integer"},
      {"1_000", "must be an integer"},
      {Json::array(), "must be an integer"},
      {-1, "must be >= 0"},
      {"-1", "must be >= 0"},
      {100000001, "must be <= 100000000"},
      {"99999999999999999999999", "must be <= 100000000"},
      {Json(18446744073709551615ull), "must be <= 100000000"},
  };
  for (const auto& [value, message] : cases) {
    auto r = parse_token_count(value);
    // Mapping success to an empty string lets one assertion cover accepted and refused values
    // alike.
    EXPECT_EQ(r ? "" : r.error(), message) << value.dump();
  }
}

TEST_F(Execution, IngestCollectsEveryFieldErrorAndWritesNothing) {
  // Five fields are bad and output_tokens is absent, so six errors are due in one reply. A blank
  // project_name counts as missing, whereas a blank invoked_at has its own message because that
  // field may be left out altogether.
  auto r = ingest_token_usage(*db, Json{{"project_name", "  "},
                                        {"skill_name", 7},
                                        {"input_tokens", "012"},
                                        {"cache_tokens", true},
                                        {"invoked_at", " "}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 400);
  // The comparison is on serialized text, so the order of the fields is checked along with their
  // messages.
  EXPECT_EQ(dump_line(r.error().body),
            R"({"error": "validation failed", "details": {"fields": {"project_name": "required", "skill_name": )"
            R"("must be a string", "input_tokens": "must be an integer", "output_tokens": "required", "cache_tokens": )"
            R"("must be an integer", "invoked_at": "must be a non-empty string if provided"}}})");
  // A successful ingest writes one row to each of these tables, so both have to be empty after a
  // refusal.
  EXPECT_EQ(query_value(*db, "SELECT COUNT(*) FROM token_usage"), 0);
  EXPECT_EQ(query_value(*db, "SELECT COUNT(*) FROM token_events"), 0);
}

TEST_F(Execution, IngestWritesUsageAndEventWithCacheKeptApart) {
  // The first body has no invoked_at, so both stored stamps must come from this clock setting.
  at("2024-05-10 09:30:00");
  auto r = ingest_token_usage(*db, Json{{"project_name", " p "},
                                        {"skill_name", " build "},
                                        {"input_tokens", "12"},
                                        {"output_tokens", 30},
                                        {"cache_tokens", 7},
                                        {"phase_id", 4},
                                        {"service_id", "svc"}});
  ASSERT_TRUE(r) << dump_line(r.error().body);
  // 12 + 30 = 42; the 7 cache tokens are left out of the total.
  EXPECT_EQ((*r)["total_tokens"], 42);
  EXPECT_EQ(dump_line(*query_row(*db,
                                 "SELECT project_name, skill_name, invoked_at, input_tokens, output_tokens FROM "
                                 "token_usage WHERE id = ?",
                                 {(*r)["token_usage_id"]})),
            R"({"project_name": "p", "skill_name": "build", "invoked_at": "2024-05-10 09:30:00", "input_tokens": 12, )"
            R"("output_tokens": 30})");
  // The event row keeps cache_tokens in a column of its own beside the total. phase_id was sent as
  // the number 4 and reads back as the text "4".
  EXPECT_EQ(dump_line(*query_row(*db,
                                 "SELECT cache_tokens, total_tokens, recorded_at, phase_id, service_id FROM "
                                 "token_events WHERE id = ?",
                                 {(*r)["token_event_id"]})),
            R"({"cache_tokens": 7, "total_tokens": 42, "recorded_at": "2024-05-10 09:30:00", "phase_id": "4", )"
            R"("service_id": "svc"})");
  // A supplied invoked_at is trimmed but not converted, so the T and Z stay. The table can
  // therefore hold this form next to the clock's form with a space, and the reports have to cope
  // with both.
  auto given = ingest_token_usage(*db, Json{{"project_name", "p"},
                                            {"skill_name", "s"},
                                            {"input_tokens", 1},
                                            {"output_tokens", 1},
                                            {"invoked_at", " 2024-01-02T03:04:05Z "}});
  ASSERT_TRUE(given);
  EXPECT_EQ(query_value(*db, "SELECT recorded_at FROM token_events WHERE id = ?", {(*given)["token_event_id"]}),
            "2024-01-02T03:04:05Z");
}

TEST_F(Execution, RunUpdateSetsDurationAndRefusesWhatItCannotStore) {
  at("2024-05-10 10:00:00");
  // An empty epic_id is stored as null, while the numeric refinement_queue_id is kept as 3.
  const int64_t id = start("p", Json{{"session_id", "s1"}, {"epic_id", ""}, {"refinement_queue_id", 3}});
  EXPECT_EQ(run(id)["status"], "running");
  EXPECT_EQ(run(id)["epic_id"], nullptr);
  EXPECT_EQ(run(id)["refinement_queue_id"], 3);

  // An unknown key counts as no field at all. "interrupted" is refused here although it is a
  // stored status: mark_interrupted_runs sets it, and a caller's update cannot.
  const std::pair<Json, std::string> refusals[] = {
      {Json::object(), "no fields to update"},
      {Json{{"unknown", 1}}, "no fields to update"},
      {Json{{"status", "interrupted"}}, "invalid status; must be one of: cancelled, completed, failed, running"},
      {Json{{"status", 1}}, "invalid status; must be one of: cancelled, completed, failed, running"},
      {Json{{"tokens_total", 1.5}}, "tokens_total must be an integer"},
      {Json{{"tokens_total", true}}, "tokens_total must be an integer"},
      {Json{{"notes", Json::array()}}, "notes must be a string"},
  };
  for (const auto& [body, message] : refusals)
    EXPECT_EQ(error_of(update_skill_run(*db, "p", id, body)), message) << body;
  // A run in another project and an id that does not exist give the same reply, so the answer does
  // not reveal that the run exists elsewhere.
  EXPECT_EQ(error_of(update_skill_run(*db, "other", id, Json{{"status", "failed"}})), "run not found");
  EXPECT_EQ(error_of(update_skill_run(*db, "p", id + 1, Json{{"status", "failed"}})), "run not found");
  // After all the refusals the row must still be in its starting state.
  EXPECT_EQ(run(id)["status"], "running");

  // The clock is set directly because this step needs a fraction of a second: 10:00:05.249, which
  // is 5.249 seconds after the start.
  set_clock_for_tests([t = *parse_timestamp("2024-05-10 10:00:05", false) + 249ms] { return t; });
  // This body mixes the looser input forms: a count sent as text, notes with outer spaces, a blank
  // report and "yes" for a flag.
  ASSERT_TRUE(update_skill_run(*db, "p", id,
                               Json{{"status", "completed"},
                                    {"tokens_total", "900"},
                                    {"notes", "  done  "},
                                    {"full_report", "   "},
                                    {"refinement_enabled", "yes"},
                                    {"unit_ids_worked", "B-1"}}));
  Json r = run(id);
  // The completion stamp drops the 249 ms, but the duration below still takes them into account.
  EXPECT_EQ(r["completed_at"], "2024-05-10 10:00:05");
  // 5.249 seconds is stored to one decimal as 5.2. Working from the whole-second stamps would give
  // 5.0.
  EXPECT_EQ(r["duration_seconds"], 5.2);
  EXPECT_EQ(r["tokens_total"], 900);
  EXPECT_EQ(r["notes"], "done");
  // Text that is blank after trimming is stored as null, not as an empty string.
  EXPECT_EQ(r["full_report"], nullptr);
  // The request key is refinement_enabled, but the column is refinement_enabled_at_run and holds 1
  // or 0.
  EXPECT_EQ(r["refinement_enabled_at_run"], 1);
  EXPECT_EQ(r["unit_ids_worked"], "B-1");

  // Back to running keeps the completion stamps.
  ASSERT_TRUE(update_skill_run(*db, "p", id, Json{{"status", "running"}, {"refinement_enabled", 0}}));
  EXPECT_EQ(run(id)["completed_at"], "2024-05-10 10:00:05");
  EXPECT_EQ(run(id)["refinement_enabled_at_run"], 0);

  // The start stamp is rewritten with a T in place of the space. The update still succeeds, but no
  // duration is worked out from this form, and the earlier 5.2 gives way to null.
  exec_sql(*db, "UPDATE skill_runs SET started_at = '2024-05-10T10:00:00' WHERE id = ?", {id});
  ASSERT_TRUE(update_skill_run(*db, "p", id, Json{{"status", "failed"}}));
  EXPECT_EQ(run(id)["duration_seconds"], nullptr);
}

TEST_F(Execution, StartupRepairMarksRunningRowsInterruptedWithoutDuration) {
  at("2024-05-10 10:00:00");
  const int64_t running = start("p");
  const int64_t done = start("p");
  // This run is finished before the repair, so it must be neither counted nor changed.
  ASSERT_TRUE(update_skill_run(*db, "p", done, Json{{"status", "completed"}}));
  auto research = start_research_run(*db, "p", Json{{"title", "t"}});
  at("2024-05-10 11:00:00");
  auto repaired = mark_interrupted_runs(*db);
  // The skill and research counts are kept separately. Two skill runs exist, but only one was
  // still running.
  EXPECT_EQ(repaired.skill_runs, 1);
  EXPECT_EQ(repaired.research_runs, 1);
  EXPECT_EQ(run(running)["status"], "interrupted");
  EXPECT_EQ(run(running)["completed_at"], "2024-05-10 11:00:00");
  // Both stamps are present and an hour apart, yet no duration is stored: completed_at holds the
  // time of the repair, not the moment the work stopped.
  EXPECT_EQ(run(running)["duration_seconds"], nullptr);
  EXPECT_EQ(run(done)["status"], "completed");
  EXPECT_EQ(query_value(*db, "SELECT run_status FROM research_run_log WHERE id = ?", {(*research)["id"]}),
            "interrupted");
}

TEST_F(Execution, RunListFiltersPagesAndIncludesTheLastDay) {
  // The stamps sit on both sides of the end of 2 May: 23:59:59 belongs to that day and 00:00:00 on
  // 3 May does not.
  const std::pair<const char*, const char*> runs[] = {{"2024-05-01 08:00:00", "build"},
                                                      {"2024-05-02 23:59:59", "build"},
                                                      {"2024-05-03 00:00:00", "build"},
                                                      {"2024-05-02 10:00:00", "review"}};
  for (const auto& [started, skill] : runs)
    exec_sql(*db, "INSERT INTO skill_runs (project_name, skill_name, started_at, phase_id) VALUES ('p', ?, ?, '7')",
             {skill, started});
  // This row of project q also falls on 2 May, so it would show up in the date filter or the name
  // list if the project were ignored.
  exec_sql(*db, "INSERT INTO skill_runs (project_name, skill_name, started_at) VALUES ('q', 'zzz', '2024-05-02')");

  // Returns the stamps in page order with the reported total, which counts matching rows before
  // paging.
  auto list = [&](RunListQuery q) {
    q.project = "p";
    Json out = list_skill_runs(*db, q);
    std::vector<std::string> stamps;
    for (auto& r : out["runs"]) stamps.push_back(r["started_at"]);
    return std::pair(stamps, out["total"].get<int64_t>());
  };
  using V = std::vector<std::string>;
  // With the same date at both ends, the whole day is covered and the newest run comes first.
  EXPECT_EQ(list({.date_from = "2024-05-02", .date_to = "2024-05-02"}),
            std::pair(V{"2024-05-02 23:59:59", "2024-05-02 10:00:00"}, int64_t{2}));
  // Four runs at three to a page leave the oldest one on page 2, while the total stays 4.
  EXPECT_EQ(list({.page = 2, .page_size = 3}), std::pair(V{"2024-05-01 08:00:00"}, int64_t{4}));
  // A page number below 1 gives the first page.
  EXPECT_EQ(list({.page = -4, .page_size = 1, .skill_name = "review"}),
            std::pair(V{"2024-05-02 10:00:00"}, int64_t{1}));
  // The row offset for this page, about INT64_MAX times 1000, does not fit in 64 bits. The answer
  // must be an empty page, not a wrapped offset that lands on real rows.
  EXPECT_EQ(list({.page = INT64_MAX, .page_size = 1000}).first, V{});
  EXPECT_EQ(list({.phase_id = "8"}).second, 0);
  EXPECT_EQ(list({.phase_id = "7"}).second, 4);
  // Names come back once each and sorted, without the zzz of project q.
  EXPECT_EQ(skill_run_names(*db, "p"), Json::parse(R"({"skill_names": ["build", "review"]})"));
}

// The lookup takes no project. The run in q wins over the earlier one in p, and the last run
// started is passed over because its session differs.
TEST_F(Execution, SessionRunIsTheNewestOfThatSessionInAnyProject) {
  start("p", Json{{"session_id", "s"}});
  const int64_t newest = start("q", Json{{"session_id", "s"}});
  start("p", Json{{"session_id", "other"}});
  EXPECT_EQ((*session_run(*db, "s"))["run"]["id"], newest);
  EXPECT_EQ(session_run(*db, "nope").error().status, 404);
}

TEST_F(Execution, ResearchSessionsCompleteOnlyInTheirProject) {
  at("2024-05-10 10:00:00");
  EXPECT_EQ(error_of(start_research_run(*db, "p", Json{{"title", " "}})), "title is required");
  const auto id = (*start_research_run(*db, "p", Json{{"title", "Caching"}}))["id"].get<int64_t>();
  // One second later, so that "Later" has the newer stamp and heads the list.
  at("2024-05-10 10:00:01");
  start_research_run(*db, "p", Json{{"title", "Later"}, {"topic_type", "Bug"}});
  // The refused attempts leave the run open, since the valid completion that follows still
  // succeeds.
  EXPECT_EQ(error_of(complete_research_run(*db, "q", id, Json::object())), "run session not found");
  EXPECT_EQ(error_of(complete_research_run(*db, "p", id, Json{{"item_id", "x"}})), "item_id must be an integer");
  ASSERT_TRUE(complete_research_run(*db, "p", id, Json{{"status", "partial"}, {"item_id", 12}}));
  Json runs = list_research_runs(*db, "p", 20, std::nullopt)["runs"];
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["title"], "Later");
  EXPECT_EQ(runs[0]["topic_type"], "Bug");
  // No topic_type was sent for this run, so it holds the default.
  EXPECT_EQ(runs[1]["topic_type"], "Feature");
  EXPECT_EQ(runs[1]["run_status"], "partial");
  EXPECT_EQ(runs[1]["item_id"], 12);
  // The status filter applies before the limit. If the limit of 1 came first, it would pick the
  // newer "Later" run, and the filter would then leave nothing.
  EXPECT_EQ(list_research_runs(*db, "p", 1, "partial")["runs"].size(), 1u);
}

TEST_F(Execution, SummaryAveragesRoundHalfToEven) {
  // The means are 1.5, 2.5, 1.5 and 3.5, which round to 2, 2, 2 and 4. The 2.5 case is the one
  // that tells this from rounding halves up, which would give 3. With no tagged events the average
  // is 0.
  const struct {
    std::vector<int> story_totals;
    int avg;
  } cases[] = {{{1, 2}, 2}, {{2, 3}, 2}, {{1, 1, 2, 2}, 2}, {{3, 4}, 4}, {{}, 0}};
  for (const auto& c : cases) {
    // Each case starts from an empty table, or the totals of the case before would enter its
    // averages.
    db->exec("DELETE FROM token_events");
    // Every total gets its own story and its own session, so the average per story and per run
    // must be equal.
    for (size_t i = 0; i < c.story_totals.size(); ++i)
      event(Json{{"story_id", "S" + std::to_string(i)},
                 {"session_id", "R" + std::to_string(i)},
                 {"total_tokens", c.story_totals[i]}});
    event(Json{{"total_tokens", 1000}});  // untagged: in no average
    Json cards = token_summary(*db, TokenFilter{.project = "p"}, "story")["cards"];
    EXPECT_EQ(cards["avg_per_story"], c.avg) << dump_line(Json(c.story_totals));
    EXPECT_EQ(cards["avg_per_run"], c.avg);
    // No skill is named in the filter, so the count is null, which differs from a count of 0.
    EXPECT_EQ(cards["invocation_count"], nullptr);
  }
}

TEST_F(Execution, SummaryGroupsByScopeAndCountsTheMonth) {
  at("2024-05-20 12:00:00");
  event(Json{{"epic_id", "EPIC-1"},
             {"story_id", "EPIC-1-S01"},
             {"milestone_id", 3},
             {"skill_name", "build"},
             {"input_tokens", 10},
             {"output_tokens", 5},
             {"cache_tokens", 100},
             {"total_tokens", 15}});
  // Without an epic or story this event can be labelled only by its skill, and its April stamp
  // keeps it out of the May total.
  event(Json{{"skill_name", "review"},
             {"input_tokens", 20},
             {"output_tokens", 20},
             {"total_tokens", 40},
             {"recorded_at", "2024-04-30 23:00:00"}});
  // An empty epic_id must be treated like a missing one. The stamp is the first instant of May in
  // the T and Z form.
  event(Json{{"epic_id", ""}, {"total_tokens", 2}, {"recorded_at", "2024-05-01T00:00:00Z"}});
  event(Json{{"project_name", "other"}, {"skill_name", "zeta"}, {"total_tokens", 500}});

  auto rows = [&](const std::string& scope) {
    std::vector<std::pair<std::string, int64_t>> out;
    // The summary is held in a named variable so that the rows stay alive while the loop refers to
    // them.
    const Json summary = token_summary(*db, TokenFilter{.project = "p"}, scope);
    for (auto& r : summary["rows"]) out.emplace_back(r["label"], r["total"]);
    return out;
  };
  using R = std::vector<std::pair<std::string, int64_t>>;
  // Rows run from the largest total down. An event without a story falls back to its skill name,
  // and to "(untagged)" when it has no skill either.
  EXPECT_EQ(rows("story"), (R{{"review", 40}, {"EPIC-1-S01", 15}, {"(untagged)", 2}}));
  EXPECT_EQ(rows("epic"), (R{{"review", 40}, {"EPIC-1", 15}, {"(untagged)", 2}}));
  // Milestones have no fallback to the skill name: 40 + 2 = 42 gather under "(none)".
  EXPECT_EQ(rows("milestone"), (R{{"(none)", 42}, {"3", 15}}));
  Json s = token_summary(*db, TokenFilter{.project = "p"}, "story");
  EXPECT_EQ(s["rows"][1], Json::parse(R"({"group_key": "EPIC-1-S01", "label": "EPIC-1-S01", "input": 10, "output": 5,
                                          "cache": 100, "total": 15})"));
  // The clock says 20 May, so 15 + 2 = 17 count and the 40 from 30 April do not.
  EXPECT_EQ(s["cards"]["total_this_month"], 17);
  EXPECT_EQ(s["skill_names"], Json::parse(R"(["build", "review"])"));
  // The skill list ignores the other filters.
  EXPECT_EQ(token_summary(*db, TokenFilter{.project = "p", .skill_name = "review"}, "story")["skill_names"],
            s["skill_names"]);
}

TEST_F(Execution, DateBoundsTakeInTheWholeLastDayInEveryStampForm) {
  // The totals are powers of two, so a sum shows exactly which events were taken in: 3 can only be
  // 1 + 2.
  event(Json{{"total_tokens", 1}, {"recorded_at", "2024-05-01 23:59:59"}});
  event(Json{{"total_tokens", 2}, {"recorded_at", "2024-05-01T23:30:00Z"}});
  event(Json{{"total_tokens", 4}, {"recorded_at", "2024-05-02T00:00:00Z"}});
  event(Json{{"total_tokens", 8}, {"recorded_at", "2024-04-30T10:00:00Z"}});
  TokenFilter f{.project = "p", .date_from = "2024-05-01", .date_to = "2024-05-01"};
  EXPECT_EQ(token_summary(*db, f, "story")["rows"][0]["total"], 3);
  // Both stamp forms for 1 May fall into a single point on the chart.
  EXPECT_EQ(token_charts(*db, f)["timeseries"], Json::parse(R"([{"date": "2024-05-01", "total": 3}])"));
  // With the lower bound gone, the 8 from 30 April comes in, while the 4 from midnight on 2 May
  // stays out.
  f.date_from.reset();
  EXPECT_EQ(token_charts(*db, f)["timeseries"],
            Json::parse(R"([{"date": "2024-04-30", "total": 8}, {"date": "2024-05-01", "total": 3}])"));
}

TEST_F(Execution, InvocationsPreferRunsThenEventsAndCountDaysWithoutASkill) {
  // At this point the skill has an event but no run, so the list is built from the event and
  // reports it as completed.
  event(Json{{"skill_name", "build"}, {"total_tokens", 9}, {"recorded_at", "2024-05-02 10:00:00"}});
  EXPECT_EQ(token_invocations(*db, "p", "build", 100)["invocations"],
            Json::parse(R"([{"started_at": "2024-05-02 10:00:00", "tokens_total": 9, "status": "completed"}])"));
  exec_sql(
      *db,
      "INSERT INTO skill_runs (project_name, skill_name, started_at, status, tokens_total) VALUES "
      "('p', 'build', '2024-05-03 09:00:00', 'failed', 70), ('p', 'build', '2024-05-01 09:00:00', 'completed', 50), "
      "('p', 'build', '2024-05-03 11:00:00', 'running', NULL)");
  // Once the skill has runs, its event no longer appears. The list goes from oldest to newest and
  // the limit keeps the start of it, so the run of 1 May is returned.
  EXPECT_EQ(token_invocations(*db, "p", "build", 1)["invocations"],
            Json::parse(R"([{"started_at": "2024-05-01 09:00:00", "tokens_total": 50, "status": "completed"}])"));
  // Without a skill the entries are per day, and tokens_total carries the number of runs, not
  // tokens. 3 May counts 2, including the run whose tokens are NULL, and the event of 2 May adds
  // no day.
  EXPECT_EQ(token_invocations(*db, "p", std::nullopt, 100)["invocations"],
            Json::parse(R"([{"started_at": "2024-05-01", "tokens_total": 1, "status": "aggregate"},
                           {"started_at": "2024-05-03", "tokens_total": 2, "status": "aggregate"}])"));
  // With a skill given, the summary counts its runs, or else its events.
  EXPECT_EQ(token_summary(*db, TokenFilter{.project = "p", .skill_name = "build"}, "")["cards"]["invocation_count"], 2);
  // A named skill with neither runs nor events gives 0, not null.
  EXPECT_EQ(token_summary(*db, TokenFilter{.project = "p", .skill_name = "x"}, "")["cards"]["invocation_count"], 0);
}

TEST_F(Execution, InvocationCountsAndListings) {
  for (const char* stamp : {"2024-05-01 10:00:00", "2024-05-02T08:00:00Z", "2024-05-03 10:00:00"})
    ASSERT_TRUE(ingest_token_usage(*db, Json{{"project_name", "p"},
                                             {"skill_name", "build"},
                                             {"input_tokens", 1},
                                             {"output_tokens", 2},
                                             {"invoked_at", stamp},
                                             {"phase_id", "5"}}));
  // The upper date takes in 08:00 on 2 May, so two of the three uploads count, and last_invoked
  // keeps the stamp in the form it was sent.
  EXPECT_EQ(skill_invocation_counts(*db, "p", "2024-05-01", "2024-05-02"),
            Json::parse(R"({"counts": {"build": {"count": 2, "last_invoked": "2024-05-02T08:00:00Z"}}})"));
  // Usage rows are listed oldest first, so a limit of 2 leaves out the upload of 3 May. The event
  // list below runs the other way, newest first.
  Json usage = list_token_usage(*db, "p", "build", 2)["token_usage"];
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_EQ(usage[0]["invoked_at"], "2024-05-01 10:00:00");
  Json events = list_token_events(*db, "p", std::nullopt, "5", 200)["events"];
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["recorded_at"], "2024-05-03 10:00:00");
  EXPECT_TRUE(list_token_events(*db, "p", "1", std::nullopt, 200)["events"].empty());
}

TEST_F(Execution, MetricsOverviewCountsEveryBugNotResolved) {
  // Each project gets 10 + 5 = 15 tokens. The 1000 cache tokens would be obvious in the totals if
  // they were added.
  for (const char* p : {"a", "b"})
    ASSERT_TRUE(ingest_token_usage(*db, Json{{"project_name", p},
                                             {"skill_name", "s"},
                                             {"input_tokens", 10},
                                             {"output_tokens", 5},
                                             {"cache_tokens", 1000}}));
  // One bug per status: "closed" and "wont_fix" count as open along with "open", so 3 of the 4 are
  // reported.
  for (const char* status : {"open", "closed", "wont_fix", "resolved"})
    exec_sql(*db,
             "INSERT INTO code_review_bugs (project_name, title, status, created_at, updated_at) VALUES ('a', 't', ?, "
             "'t', 't')",
             {status});
  exec_sql(*db,
           "INSERT INTO approval_audit_log (project_name, item_id, reviewer_id, action, timestamp) VALUES "
           "('b', 1, 'r', 'approved', 't')");
  EXPECT_EQ(metrics_overview(*db, std::nullopt),
            Json::parse(R"({"total_tokens": 30, "tokens_by_project": {"a": 15, "b": 15}, "open_bug_count": 3,
                            "activity_count": 1})"));
  // A named project without data gets no entry in tokens_by_project. The bugs belong to a and the
  // one approval to b, so activity drops to 0 here.
  EXPECT_EQ(metrics_overview(*db, project_filter("a, ,missing")),
            Json::parse(R"({"total_tokens": 15, "tokens_by_project": {"a": 15}, "open_bug_count": 3,
                            "activity_count": 0})"));
  // A filter made up of blanks is an empty list, which is kept distinct from no filter at all.
  EXPECT_EQ(project_filter(","), std::vector<std::string>{});
  EXPECT_EQ(project_filter(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace kav::execution
