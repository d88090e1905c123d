// Code-review bugs, approvals, regression runs, the suite registry and the
// flakiness settings over a real execution.db.
#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "execution/approvals.hpp"
#include "execution/bugs.hpp"
#include "execution/db/execution_db.hpp"
#include "execution/regression.hpp"
#include "execution/test_registry.hpp"
#include "execution_fixture.hpp"

namespace kav::execution {
namespace {

// Drives bugs, approvals, regression runs, the suite registry and flakiness settings through their
// functions on a fresh execution.db, and checks the returned JSON, the refusal texts and the
// stored rows. The fixture's helpers create a bug or an approval and reduce results to titles or
// error strings, so that tables of cases can be compared in a loop. In the tables named steps, the
// rows act on one stored item in turn, so their order matters. The clock is shared state: once a
// helper freezes it, it stays frozen until it is set again or the test ends.
class Quality : public ExecutionDbTest {
 protected:
  // Creates the bug through create_bug, so validation applies, then writes the status directly.
  // That skips the workflow and lets a test start from any state. The clock is left at the
  // creation time, so a test that depends on age must set it again afterwards.
  int64_t bug(const std::string& title, const std::string& severity, const std::string& created,
              const std::string& status = "open") {
    at(created);
    auto r = create_bug(*db, "p", Json{{"title", title}, {"severity", severity}});
    // The streamed message is evaluated only when the check fails, so error() is not read on a
    // success.
    EXPECT_TRUE(r) << dump_line(r.error().body);
    const int64_t id = (*r)["id"].get<int64_t>();
    exec_sql(*db, "UPDATE code_review_bugs SET status = ? WHERE id = ?", {status, id});
    return id;
  }
  std::vector<std::string> titles(const BugQuery& q) {
    std::vector<std::string> out;
    // The listing needs a name: looping directly over a member of the returned temporary would,
    // before C++23, read it after it was destroyed.
    const Json listed = list_bugs(*db, q);
    for (auto& b : listed["bugs"]) out.push_back(b["title"]);
    return out;
  }
  // Success becomes an empty string, which is how the step tables mark an accepted call.
  static std::string error_of(const Result<Json>& r) {
    return r ? "" : r.error().body.value("error", Json("")).get<std::string>();
  }
  // The type and description given here reappear in the audit check, because an audit row carries
  // its item's details.
  int64_t approval(const std::string& project = "p") {
    auto r = add_approval(*db, project, Json{{"action_type", "deployment"}, {"description", "ship 1.2"}});
    EXPECT_TRUE(r);
    return (*r)["id"].get<int64_t>();
  }
};

TEST_F(Quality, BugListHidesFinishedBugsAndSortsStably) {
  bug("c-old", "critical", "2024-05-01 09:00:00");
  bug("low", "low", "2024-05-02 09:00:00");
  bug("c-new", "critical", "2024-05-03 09:00:00");
  bug("med", "medium", "2024-05-04 09:00:00");
  // create_bug refuses an unknown severity, so the bug is made as low and changed by SQL. The
  // inner call finishes first and supplies the id.
  exec_sql(*db, "UPDATE code_review_bugs SET severity = 'cosmetic' WHERE id = ?",
           {bug("weird", "low", "2024-05-05 09:00:00")});  // older data may hold any severity
  bug("closed", "high", "2024-05-06 09:00:00", "closed");
  bug("fixed", "high", "2024-05-07 09:00:00", "resolved");
  using V = std::vector<std::string>;
  // The default sort is by severity rank, descending, where critical ranks first and an unknown
  // value last; so "asc" starts with critical and the default starts with weird. Equal severities
  // stay newest first in both directions: c-new precedes c-old each time. Naming a status
  // overrides the hiding of finished bugs, but naming severities does not: critical and high leave
  // out the closed and resolved high ones.
  const struct {
    BugQuery q;
    V expected;
  } cases[] = {
      {{.project = "p"}, V{"weird", "low", "med", "c-new", "c-old"}},
      {{.project = "p", .direction = "asc"}, V{"c-new", "c-old", "med", "low", "weird"}},
      {{.project = "p", .sort = "created_at"}, V{"weird", "med", "c-new", "low", "c-old"}},
      {{.project = "p", .sort = "created_at", .direction = "asc"}, V{"c-old", "low", "c-new", "med", "weird"}},
      {{.project = "p", .direction = "asc", .show_resolved = true},
       V{"c-new", "c-old", "fixed", "closed", "med", "low", "weird"}},
      {{.project = "p", .statuses = {"closed"}}, V{"closed"}},
      {{.project = "p", .severities = {"critical", "high"}, .direction = "asc"}, V{"c-new", "c-old"}},
      {{.project = "other"}, V{}},
  };
  for (const auto& c : cases) EXPECT_EQ(titles(c.q), c.expected) << dump_line(Json(c.expected));
}

TEST_F(Quality, BugStatusFollowsTheWorkflow) {
  const int64_t id = bug("b", "high", "2024-05-01 09:00:00");
  // Only accepted steps move the bug: open, resolved, open, in_progress. Each refusal text
  // therefore depends on the steps before it. When severity and status are both wrong, severity is
  // reported. Null values and project_name do not count as updates.
  const struct {
    Json body;
    std::string error;
  } steps[] = {
      {{{"status", "open"}}, "invalid transition: 'open' -> 'open'. Allowed: closed, in_progress, resolved, wont_fix"},
      {{{"status", "done"}}, "status must be one of: closed, in_progress, open, resolved, wont_fix"},
      {{{"severity", "urgent"}, {"status", "done"}}, "severity must be one of: critical, high, low, medium"},
      {{{"title", nullptr}, {"status", nullptr}}, "no updatable fields provided"},
      {{{"project_name", "p"}}, "no updatable fields provided"},
      {{{"status", "resolved"}}, ""},
      {{{"status", "wont_fix"}}, "invalid transition: 'resolved' -> 'wont_fix'. Allowed: open"},
      {{{"status", "open"}, {"commit_sha", "abc123"}}, ""},
      {{{"status", "in_progress"}}, ""},
      {{{"status", "closed"}}, "invalid transition: 'in_progress' -> 'closed'. Allowed: open, resolved, wont_fix"},
  };
  for (const auto& s : steps) EXPECT_EQ(error_of(update_bug(*db, "p", id, s.body)), s.error) << s.body;
  Json row = *query_row(*db, "SELECT status, resolved_at, commit_sha FROM code_review_bugs WHERE id = ?", {id});
  // The last step was refused, so the bug stays where the step before it left it.
  EXPECT_EQ(row["status"], "in_progress");
  EXPECT_TRUE(row["resolved_at"].is_string());  // reopening keeps when it was last resolved
  EXPECT_EQ(row["commit_sha"], "abc123");
  // Another project's bug is neither checked nor changed.
  EXPECT_EQ(update_bug(*db, "other", id, Json{{"status", "open"}}), Json({{"ok", true}}));
  // The call for the other project answered ok, so only reading the row shows that nothing was
  // written.
  EXPECT_EQ(query_value(*db, "SELECT status FROM code_review_bugs WHERE id = ?", {id}), "in_progress");
  // A title made of spaces counts as missing. The next check shows that severities are matched
  // with their case.
  EXPECT_EQ(error_of(create_bug(*db, "p", Json{{"title", " "}})), "title is required");
  EXPECT_EQ(error_of(create_bug(*db, "p", Json{{"title", "t"}, {"severity", "HIGH"}})),
            "severity must be one of: critical, high, low, medium");
}

TEST_F(Quality, BugMetricsCountOpenBugsOfTheLastSevenDays) {
  bug("a", "high", "2024-05-02 13:00:00");  // 7 days 23 hours before the clock below
  bug("b", "high", "2024-05-02 11:00:00");  // 8 days
  bug("c", "critical", "2024-05-09 12:00:00");
  bug("d", "low", "2024-05-09 12:00:00", "in_progress");  // counted in total only
  bug("e", "medium", "2024-05-09 12:00:00", "closed");
  // Set last, because each bug() call moves the clock to its own creation time.
  at("2024-05-10 12:00:00");
  // Open bugs are a, b and c. Of these, a and c are recent: age counts in whole days, so 7 days 23
  // hours is still 7, while b has reached 8. The total of 5 ignores status.
  EXPECT_EQ(bug_metrics(*db, "p"), Json::parse(R"({"total_open": 3, "by_severity": {"critical": 1, "high": 2},
                                                   "opened_last_7_days": 2, "total": 5})"));
  EXPECT_EQ(pending_bug_count(*db, "p"), Json({{"count", 3}}));
}

TEST_F(Quality, ApprovalDecisionsAreAuditedWithTheirItem) {
  const int64_t id = approval();
  // audit_rows is the running count after each step. Approving and rejecting add a row, even when
  // repeated; going back to pending and refused requests add none.
  const struct {
    Json body;
    std::string error;
    size_t audit_rows;
  } steps[] = {
      {{{"status", "approved"}, {"notes", "fine"}, {"reviewer", "ann"}}, "", 1},
      {{{"status", "approved"}}, "", 2},  // twice: two rows; no notes clears them
      {{{"status", "pending"}, {"reviewer", "bob"}}, "", 2},
      {{{"status", "maybe"}}, "invalid status: 'maybe'", 2},
      {{{"notes", "x"}}, "status is required", 2},
      {{{"status", "rejected"}, {"reviewer", "Bob"}}, "", 3},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(error_of(decide_approval(*db, "p", id, s.body)), s.error) << s.body;
    EXPECT_EQ(query_value(*db, "SELECT COUNT(*) FROM approval_audit_log"), s.audit_rows) << s.body;
  }
  // The item shows only the latest decision: the rejection came without notes, so the earlier
  // "fine" is gone. The history is kept in the audit rows.
  Json item = list_approvals(*db, "p", std::nullopt)["items"][0];
  EXPECT_EQ(item["status"], "rejected");
  EXPECT_EQ(item["notes"], nullptr);
  EXPECT_EQ(item["reviewer"], "Bob");
  Json audit = query_rows(
      *db, "SELECT reviewer_id, action, item_description, item_action_type FROM approval_audit_log ORDER BY id");
  // The second approval named no reviewer, and the log records that as "unknown" instead of null.
  EXPECT_EQ(audit[1], Json({{"reviewer_id", "unknown"},
                            {"action", "approved"},
                            {"item_description", "ship 1.2"},
                            {"item_action_type", "deployment"}}));
  // An id that exists in another project gets the same answer as one that does not exist.
  EXPECT_EQ(error_of(decide_approval(*db, "other", id, Json{{"status", "approved"}})),
            "item not found: " + std::to_string(id));

  // Returning to pending must also clear the review time, or an undecided item would look
  // reviewed.
  decide_approval(*db, "p", id, Json{{"status", "pending"}});
  EXPECT_EQ(list_approvals(*db, "p", "pending")["items"][0]["reviewed_at"], nullptr);
  EXPECT_EQ(error_of(add_approval(*db, "p", Json{{"action_type", "deployment"}})),
            "action_type and description are required");
  EXPECT_EQ(error_of(add_approval(*db, "p", Json{{"action_type", "launch"}, {"description", "d"}})),
            "invalid action_type: 'launch'. Must be one of: code_change, config_update, deployment, other, "
            "regression_run");
}

TEST_F(Quality, ADecisionWhoseAuditRowFailsChangesNothing) {
  const int64_t id = approval();
  // RAISE(FAIL) stops the insert but does not undo earlier statements or end the transaction. The
  // status change can only disappear if decide_approval writes both in one transaction and rolls
  // it back itself.
  db->exec("CREATE TRIGGER no_audit BEFORE INSERT ON approval_audit_log BEGIN SELECT RAISE(FAIL, 'audit full'); END");
  EXPECT_THROW(decide_approval(*db, "p", id, Json{{"status", "approved"}, {"reviewer", "ann"}}), SQLite::Exception);
  Json item = list_approvals(*db, "p", std::nullopt)["items"][0];
  // Both fields are checked, because a partial write could leave either one changed.
  EXPECT_EQ(item["status"], "pending");
  EXPECT_EQ(item["reviewer"], nullptr);
}

TEST_F(Quality, AuditLogFiltersAndPages) {
  const int64_t id = approval();
  // Three decisions on one approval, a day apart, give three audit rows with a known order.
  const std::pair<std::string, std::string> decisions[] = {
      {"2024-05-01 10:00:00", "Ann_Lee"}, {"2024-05-02 10:00:00", "annalise"}, {"2024-05-03 10:00:00", "bob"}};
  for (const auto& [when, who] : decisions) {
    // The time is copied into the function because the clock outlives this turn of the loop.
    set_clock_for_tests([t = *parse_timestamp(when)] { return t; });
    decide_approval(*db, "p", id, Json{{"status", who == "bob" ? "rejected" : "approved"}, {"reviewer", who}});
  }
  // The query is taken by value so that the project can be filled in here and the cases name only
  // what they test.
  auto reviewers = [&](AuditQuery q) {
    q.project = "p";
    std::vector<std::string> out;
    const Json log = approval_audit_log(*db, q);
    for (auto& e : log["entries"]) out.push_back(e["reviewer_id"]);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(reviewers({}), (V{"bob", "annalise", "Ann_Lee"}));
  // The reviewer filter matches part of the name and ignores case.
  EXPECT_EQ(reviewers({.reviewer = "ANN"}), (V{"annalise", "Ann_Lee"}));
  // As a wildcard, "n_l" would also match the "nal" in annalise.
  EXPECT_EQ(reviewers({.reviewer = "n_l"}), (V{"Ann_Lee"}));  // "_" is a letter here, not a wildcard
  EXPECT_EQ(reviewers({.action = "rejected"}), (V{"bob"}));
  // Both dates are inclusive, and an end date without a time covers that whole day; otherwise the
  // 10:00 entry would be missed.
  EXPECT_EQ(reviewers({.date_from = "2024-05-02", .date_to = "2024-05-02"}), (V{"annalise"}));
  // Three entries, newest first, in pages of two leave the oldest alone on page 2.
  EXPECT_EQ(reviewers({.page = 2, .page_size = 2}), (V{"Ann_Lee"}));
  // The total counts the matches before paging, so it is 3 with a page size of 1. Page 0 is
  // accepted as well.
  EXPECT_EQ(approval_audit_log(*db, {.project = "p", .page = 0, .page_size = 1})["total"], 3);
}

TEST(RegressionScore, PenaltiesBySeverity) {
  // A null pointer stands for an entry without a severity, which is scored as info.
  auto files = [](std::initializer_list<const char*> severities) {
    Json out = Json::array();
    for (auto s : severities) out.push_back(s ? Json{{"severity", s}} : Json::object());
    return out;
  };
  // Only a failed run is scored by its files; pass is 100 and error 0 whatever they hold, and a
  // running or missing outcome has no score. Penalties are 40 for critical, 20 for high, 10 for
  // medium, 5 for low or an unknown value and 2 for info, ignoring case. So critical, high, high
  // gives 100 - 80 = 20, and four criticals stop at 0 instead of -60.
  const struct {
    Json outcome, files;
    std::optional<int64_t> score;
  } cases[] = {
      {"pass", files({"critical"}), 100},
      {"error", Json::array(), 0},
      {"running", Json::array(), std::nullopt},
      {nullptr, Json::array(), std::nullopt},
      {"fail", files({"critical", "high", "high"}), 20},
      {"fail", files({"critical", "critical", "critical", "critical"}), 0},
      {"fail", files({"MEDIUM", "low", nullptr, "bogus"}), 78},  // 10 + 5 + 2 (info) + 5
      {"fail", Json::array(), 100},
  };
  for (const auto& c : cases) EXPECT_EQ(regression_score(c.outcome, c.files), c.score) << c.outcome << c.files;
}

TEST_F(Quality, RegressionRunsAreCreatedCheckedAndUpdated) {
  const struct {
    Json body;
    std::string error;
  } refusals[] = {
      {Json::object(), "trigger_source is required"},
      {{{"trigger_source", "cron"}}, "trigger_source must be one of: manual, scheduled, ui, webhook"},
      {{{"trigger_source", "manual"}, {"outcome", "done"}}, "outcome must be one of: error, fail, pass, running"},
  };
  // The final argument is false for an ordinary request; true marks a run started from the UI.
  for (const auto& r : refusals) EXPECT_EQ(error_of(create_regression_run(*db, "p", r.body, false)), r.error);

  // Unusable optional values are replaced, not refused: a blank scope becomes "full",
  // reviewed_files that is not a list becomes an empty one, and a missing outcome becomes
  // "running".
  auto made = create_regression_run(*db, "p",
                                    Json{{"trigger_source", "manual"}, {"scope", " "}, {"reviewed_files", "x"}}, false);
  ASSERT_TRUE(made);
  const int64_t id = (*made)["id"].get<int64_t>();
  Json run = (*regression_run(*db, "p", id))["run"];
  EXPECT_EQ(run["scope"], "full");
  EXPECT_EQ(run["outcome"], "running");
  EXPECT_EQ(run["reviewed_files"], Json::array());

  const Json files = Json::parse(R"([{"file": "a.py", "severity": "high"}])");
  EXPECT_EQ(error_of(update_regression_run(*db, "p", id, Json{{"outcome", "meh"}})),
            "outcome must be one of: error, fail, pass, running");
  EXPECT_EQ(error_of(update_regression_run(*db, "p", id, Json::object())), "outcome is required");
  // The refusal names the project asked for, and the run under "p" must stay as it was.
  EXPECT_EQ(error_of(update_regression_run(*db, "q", id, Json{{"outcome", "pass"}})),
            "regression run " + std::to_string(id) + " not found for project 'q'");
  ASSERT_TRUE(update_regression_run(*db, "p", id, Json{{"outcome", "fail"}, {"reviewed_files", files}}));
  ASSERT_TRUE(update_regression_run(*db, "p", id, Json{{"notes", "looked again"}}));  // outcome kept
  run = (*regression_run(*db, "p", id))["run"];
  EXPECT_EQ(run["outcome"], "fail");
  // The notes-only update must also leave the files from the earlier update in place.
  EXPECT_EQ(run["reviewed_files"], files);
  EXPECT_EQ(run["notes"], "looked again");
  EXPECT_EQ(regression_run(*db, "q", id).error().body, Json({{"error", "run not found"}}));

  // The UI's run and a primary run over the registry, whatever the body says.
  auto ui = create_regression_run(*db, "p", Json{{"trigger_source", "webhook"}, {"outcome", "pass"}}, true);
  // The UI flag wins over the body, which claimed "webhook".
  EXPECT_EQ((*regression_run(*db, "p", (*ui)["id"].get<int64_t>()))["run"]["trigger_source"], "ui");
  // One suite registered long ago and one registered now give a stale and a fresh entry.
  register_uploaded_suite(*db, "p", "api", "unit", "2000-01-01T00:00:00Z");
  // The stamp is written with its Z because times without a zone never count as stale.
  register_uploaded_suite(*db, "p", "web", "e2e", utc_seconds_z(now()));
  // The body claims a pass and brings its own files, but a primary run starts as running and takes
  // its list from the registry.
  auto primary = create_regression_run(
      *db, "p",
      Json{{"trigger_source", "scheduled"}, {"scope", "primary"}, {"outcome", "pass"}, {"reviewed_files", files}},
      false);
  run = (*regression_run(*db, "p", (*primary)["id"].get<int64_t>()))["run"];
  EXPECT_EQ(run["outcome"], "running");
  EXPECT_EQ(run["reviewed_files"], Json::parse(R"([{"microservice": "api", "suite": "unit", "stale": true},
                                                   {"microservice": "web", "suite": "e2e", "stale": false}])"));
}

TEST_F(Quality, RegressionListingSortsOnlyByKnownColumns) {
  // Created out of alphabetical order, so that sorting by scope and sorting by time give different
  // results.
  for (const char* scope : {"b", "a", "c"})
    create_regression_run(*db, "p", Json{{"trigger_source", "manual"}, {"scope", scope}}, false);
  auto scopes = [&](RegressionListQuery q) {
    q.project = "p";
    std::vector<std::string> out;
    const Json listed = list_regression_runs(*db, q);
    for (auto& r : listed["runs"]) out.push_back(r["scope"]);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(scopes({.sort_by = "scope", .sort_order = "asc"}), (V{"a", "b", "c"}));
  // A column name cannot be bound as a parameter, so an unknown sort_by must fall back and never
  // reach the SQL. The runs are made moments apart and their times may be equal; the later one
  // still has to come first.
  EXPECT_EQ(scopes({.sort_by = "scope; DROP TABLE regression_runs"}), (V{"c", "a", "b"}));  // created_at, newest first
  // Newest first is c, a, b, so the second page of two holds b.
  EXPECT_EQ(scopes({.page = 2, .page_size = 2}), (V{"b"}));
  // The first ten characters are the local date, and run times are stored in local time too.
  EXPECT_EQ(scopes({.date = now_local_seconds().substr(0, 10)}).size(), 3u);
  EXPECT_EQ(scopes({.date = "1999"}).size(), 0u);
}

TEST_F(Quality, RegressionStatisticsOverAProjectsRuns) {
  // Inserts by SQL because the test needs chosen creation times and file lists that are malformed.
  auto run = [&](const std::string& created, const std::string& scope, const std::string& outcome, const char* files) {
    exec_sql(*db,
             "INSERT INTO regression_runs (project_name, created_at, trigger_source, scope, outcome, reviewed_files) "
             "VALUES ('p', ?, 'manual', ?, ?, ?)",
             {created, scope, outcome, files});
  };
  run("2024-05-01 09:00:00", "full", "pass", "[]");                                                          // 100
  // "High" costs 20 whatever its case, and the entry without a severity costs 2.
  run("2024-05-01 10:00:00", "api", "fail", R"([{"file": "a.py", "severity": "High"}, {"file": "b.py"}])");  // 78
  // Text that cannot be parsed must not break the statistics; the error outcome alone sets the
  // score.
  run("2024-05-02 09:00:00", "", "error", "not json");                                                       // 0
  // The 7 is not an object and costs nothing, so only the low entry is deducted.
  run("2024-05-02 10:00:00", "api", "fail", R"([{"severity": "low"}, 7])");                                  // 95
  // A running run has no score, yet its file still counts in the categories and the heatmap.
  run("2024-05-03 09:00:00", "web", "running", R"([{"file": "b.py", "severity": "critical"}])");
  run("2024-06-01 09:00:00", "web", "pass", "[]");  // outside the dates
  register_uploaded_suite(*db, "p", "api", "unit", "2000-01-01T00:00:00Z");

  // The end date is inclusive: the run at 09:00 on 3 May is in the trend.
  const Json stats = regression_stats(*db, "p", "2024-05-01", "2024-05-03", 30);
  EXPECT_EQ(stats["trend"], Json::parse(R"([
      {"date": "2024-05-01", "pass": 1, "fail": 1, "error": 0, "running": 0, "total": 2},
      {"date": "2024-05-02", "pass": 0, "fail": 1, "error": 1, "running": 0, "total": 2},
      {"date": "2024-05-03", "pass": 0, "fail": 0, "error": 0, "running": 1, "total": 1}])"));
  // Ties keep the order keys were first met, reading newest run first.
  EXPECT_EQ(stats["categories"], Json::parse(R"([{"category": "critical", "count": 1}, {"category": "low", "count": 1},
      {"category": "high", "count": 1}, {"category": "info", "count": 1}])"));
  // b.py is counted twice, once in the running run of 3 May and once in the failed run of 1 May.
  EXPECT_EQ(stats["heatmap"], Json::parse(R"([{"scope": "b.py", "count": 2}, {"scope": "api", "count": 1},
      {"scope": "unknown", "count": 1}, {"scope": "a.py", "count": 1}])"));
  EXPECT_EQ(stats["score"], 68);                 // (100 + 78 + 0 + 95) / 4 = 68.25
  // 3 May has no point because its only run has no score yet. A zero there would look like a
  // failure.
  EXPECT_EQ(stats["score_sparkline"], Json::parse(R"([{"date": "2024-05-01", "score": 89},
      {"date": "2024-05-02", "score": 48}])"));  // 89 and 47.5 -> 48 (halves to even)
  // api: 86.5 -> 86; an empty scope counts as full.
  EXPECT_EQ(stats["score_by_scope"], Json::parse(R"([{"scope": "api", "score": 86, "count": 2},
      {"scope": "full", "score": 50, "count": 2}])"));
  // The stale list comes from the registry, not from the runs, so the date range does not limit
  // it.
  EXPECT_EQ(stats["stale_suites"]["count"], 1);
  EXPECT_EQ(stats["stale_suites"]["entries"][0]["suite_name"], "unit");
  // With no scored runs there is nothing to average, and the score is null instead of 0.
  EXPECT_EQ(regression_stats(*db, "none", std::nullopt, std::nullopt, 30)["score"], nullptr);
}

TEST(SuiteRegistry, OnlyZonedTimesAge) {
  // With a limit of 7 days the border is 2024-05-03T12:00:00Z, and only times before it are stale:
  // one second earlier is, the exact moment is not. Offsets are converted first, so 13:59:59+02:00
  // is 11:59:59Z and stale, while 11:00:00-01:00 is exactly the border. The times without a zone
  // are over a week old but cannot be placed exactly, so they do not age. The last text has a plus
  // sign like an offset but does not parse.
  const SysTime now_t = *parse_timestamp("2024-05-10T12:00:00Z");
  const std::pair<std::string, bool> cases[] = {
      {"2024-05-03T11:59:59Z", true},
      {"2024-05-03T12:00:00Z", false},
      {"2024-05-03T13:59:59+02:00", true},
      {"2024-05-03 11:00:00-01:00", false},
      {"2024-05-01 00:00:00", false},
      {"2024-05-01", false},
      {"not a time+1", false},
  };
  for (const auto& [stamp, stale] : cases) EXPECT_EQ(is_stale(stamp, 7, now_t), stale) << stamp;
}

TEST_F(Quality, RegistrationByHandAndByUpload) {
  register_uploaded_suite(*db, "p", "api", "unit", "2024-05-01T00:00:00Z");
  // The spaces around the id are trimmed, so this finds the uploaded row instead of adding a
  // second one.
  auto manual = register_suite(*db, "p", Json{{"microservice_id", " api "}, {"suite_name", "unit"}});
  ASSERT_TRUE(manual);
  const int64_t id = (*manual)["id"].get<int64_t>();
  // Reads the row again on every call, so each check sees the current state.
  auto entry = [&] { return (*registry_entry(*db, "p", id))["entry"]; };
  EXPECT_EQ(entry()["auto_registered"], 1);  // refreshed, not replaced
  EXPECT_NE(entry()["last_registered_at"], "2024-05-01T00:00:00Z");

  // With the flag set, a later upload must leave the row alone, which the unchanged time proves.
  exec_sql(*db, "UPDATE suite_registry SET auto_register_disabled = 1 WHERE id = ?", {id});
  register_uploaded_suite(*db, "p", "api", "unit", "2030-01-01T00:00:00Z");
  EXPECT_NE(entry()["last_registered_at"], "2030-01-01T00:00:00Z");
  EXPECT_EQ(error_of(register_suite(*db, "p", Json{{"microservice_id", "api"}})),
            "microservice_id and suite_name required");
  EXPECT_EQ(registry_entry(*db, "other", id).error().status, 404);
  // The refused delete must leave the entry in place; the delete after it, under the right
  // project, still finds it.
  EXPECT_EQ(delete_registry_entry(*db, "other", id).error().status, 404);
  EXPECT_TRUE(delete_registry_entry(*db, "p", id));
}

TEST_F(Quality, FlakinessSettingsAreCheckedTogether) {
  // With nothing stored, the defaults are returned and marked with _defaults, so a caller can tell
  // them from saved values.
  EXPECT_EQ(settings_json(*db, "p"), Json::parse(R"({"project_name": "p", "flakiness_window": 10,
      "flakiness_threshold": 0.3, "flakiness_consecutive": 3, "_defaults": true})"));
  // Values are checked for type without conversion: "0.5" is not a number and true is not an
  // integer. The threshold allows 1 but not 0. Several faults come back in one message, joined by
  // semicolons, so a caller can correct them together.
  const std::pair<Json, std::string> refusals[] = {
      {Json::object(), "no valid fields provided"},
      {{{"other", 1}}, "no valid fields provided"},
      {{{"flakiness_threshold", 0}}, "flakiness_threshold must be between 0 (exclusive) and 1 (inclusive)"},
      {{{"flakiness_threshold", "0.5"}}, "flakiness_threshold must be a number"},
      {{{"flakiness_window", 2.5}, {"flakiness_consecutive", 0}},
       "flakiness_window must be an integer; flakiness_consecutive must be >= 1"},
      {{{"flakiness_window", true}}, "flakiness_window must be an integer"},
  };
  for (const auto& [body, error] : refusals) EXPECT_EQ(error_of(update_settings(*db, "p", body)), error) << body;
  // The whole number 1 is a valid threshold, at the top of the range. The two settings not given
  // take their defaults.
  EXPECT_EQ(update_settings(*db, "p", Json{{"flakiness_threshold", 1}}).value(),
            Json::parse(R"({"project_name": "p", "flakiness_window": 10, "flakiness_threshold": 1.0,
                            "flakiness_consecutive": 3})"));
  // Changing one setting keeps the others: the threshold from the previous call must not fall back
  // to 0.3.
  EXPECT_EQ(update_settings(*db, "p", Json{{"flakiness_window", 5}}).value()["flakiness_threshold"], 1.0);
  // The project now has stored settings, so the marker is gone.
  EXPECT_FALSE(settings_json(*db, "p").contains("_defaults"));
}

}  // namespace
}  // namespace kav::execution
