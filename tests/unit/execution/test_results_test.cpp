// Test-result uploads over a real execution.db, with Planning's intake
// replaced by an in-memory stand-in: JUnit reading, totals, stability and
// flakiness, fix recommendations and the intake entries they file.
#include "execution/test_results.hpp"

#include <gtest/gtest.h>

#include "execution/db/execution_db.hpp"
#include "execution/junit.hpp"
#include "execution/test_intake.hpp"
#include "execution/test_registry.hpp"
#include "execution_fixture.hpp"

namespace kav::execution {
namespace {

// Planning's intake as a list of entries found by title.
struct FakeIntake {
  // The body starts as the one sent on creation and takes in later updates, so it shows the
  // entry's latest state. The title is kept apart for lookups and does not change with an update.
  struct Entry {
    int64_t id;
    std::string title;
    Json body;
  };
  // Entries are appended and not removed, which keeps the ids, handed out by position, unique.
  std::vector<Entry> entries;
  std::vector<std::string> calls;  // "find T", "update N", "create T"
  // Only the find call looks at this flag; update and create succeed regardless.
  bool down = false;

  // The callbacks hold a pointer to this object, so it has to outlive the client and stay in
  // place.
  IntakeClient client() {
    auto unreachable = [this]() -> std::optional<Error> {
      // An error with status 0 stands for a connection that gave no HTTP response.
      if (down) return Error{0, Json{{"error", "connection refused"}}};
      return std::nullopt;
    };
    return IntakeClient{
        .find = [this, unreachable](const std::string&, const std::string& title) -> Result<Json> {
          // The call is recorded before the connection check, so a lookup that fails still shows
          // in the log.
          calls.push_back("find " + title);
          if (auto e = unreachable()) return std::unexpected(*e);
          // Lookup is by the exact title, and no match gives an empty list, not an error.
          Json found = Json::array();
          for (const auto& e : entries)
            if (e.title == title) found.push_back(Json{{"id", e.id}, {"title", e.title}});
          return Json{{"intake", found}};
        },
        .update = [this](int64_t id, const Json& body) -> Result<Json> {
          calls.push_back("update " + std::to_string(id));
          // The new body is merged key by key, so fields that an update leaves out keep their
          // values. An unknown id changes nothing but still gets an ok answer.
          for (auto& e : entries)
            if (e.id == id) e.body.update(body);
          return Json{{"ok", true}, {"id", id}};
        },
        .create = [this](const Json& body) -> Result<Json> {
          calls.push_back("create " + body["title"].get<std::string>());
          // The id is one more than the number of entries already held, so the first entry is 1.
          entries.push_back({static_cast<int64_t>(entries.size()) + 1, body["title"], body});
          return Json{{"ok", true}, {"id", entries.back().id}};
        },
    };
  }
  // Returns the first match in filing order, or null. The pointer refers into the vector, so it
  // must not be used after another entry has been created.
  const Entry* titled(std::string_view prefix) const {
    for (const auto& e : entries)
      if (e.title.starts_with(prefix)) return &e;
    return nullptr;
  }
};

// The cases are passed through unchecked, which lets a test send null or plain text in place of a
// list.
Json upload_with(const Json& cases, const Json& extra = Json::object()) {
  Json body{{"project_name", "p"},
            {"suite_name", "unit"},
            {"story_id", "EPIC-1-S01"},
            {"microservice_id", "api"},
            {"timestamp", "2024-05-01T10:00:00Z"},
            {"test_cases", cases}};
  // Keys are replaced whole: an extra microservice_id overrides "api", and junit_xml is simply
  // added.
  body.update(extra);
  return body;
}

Json upload(std::initializer_list<Json> cases, const Json& extra = Json::object()) {
  // The explicit array type keeps a single case as a list of one, instead of leaving the JSON
  // library to interpret the braces.
  return upload_with(Json(Json::array_t(cases)), extra);
}

// The defaults form a complete case, so a test can break one field through extra and know that it
// caused the refusal.
Json tc(const std::string& name, const std::string& status, const Json& extra = Json::object()) {
  Json c{{"name", name}, {"status", status}, {"goal", "adds numbers"}, {"success_criteria", "2 + 2 is 4"}};
  c.update(extra);
  return c;
}

class TestResults : public ExecutionDbTest {
 protected:
  // Each upload gets a new client, but they all share the fixture's planning object, so its calls
  // and entries build up over a test.
  Result<Json> ingest(const Json& body) { return ingest_test_result(*db, body, planning.client()); }
  int64_t ingest_ok(const Json& body) {
    auto r = ingest(body);
    EXPECT_TRUE(r) << dump_line(r.error().body);
    // A refused upload is recorded as a test failure and gives 0, so the error is not dereferenced
    // as a result.
    return r ? (*r)["result_id"].get<int64_t>() : 0;
  }
  Json run_row(int64_t id) { return *query_row(*db, "SELECT * FROM test_runs WHERE id = ?", {id}); }
  // Ordering by id gives the cases in the order they were stored, which lets tests refer to them
  // by their place in the upload.
  Json cases_of(int64_t run) {
    return query_rows(*db,
                      "SELECT name, status, duration_ms, failure_message, goal, success_criteria, stability_score, "
                      "is_flaky, bug_intake_id FROM test_cases WHERE run_id = ? ORDER BY id",
                      {run});
  }
  int64_t count(const char* table) {
    // A table name cannot be bound as a parameter, so it is joined into the statement; callers
    // pass fixed names.
    return query_value(*db, std::string("SELECT COUNT(*) FROM ") + table).get<int64_t>();
  }

  // GoogleTest builds a new fixture object for every test, so each one starts with no entries and
  // no recorded calls.
  FakeIntake planning;
};

TEST(JUnit, ReadsCasesAsTheReportStatesThem) {
  // The report covers a time with a fraction of a millisecond, a time that is not a number,
  // messages held in an attribute or in text, and missing class or case names.
  auto cases = parse_junit(R"(<?xml version="1.0" encoding="UTF-8"?>
<testsuites>
  <testsuite name="s">
    <testcase classname="pkg.Calc" name="adds" time="1.2345"/>
    <testcase name="bare" time="abc"/>
    <testcase classname="pkg." name="fails" time="0.5"><failure message="expected 4 but was 5">trace</failure></testcase>
    <testcase classname="pkg" name="fails_text"><failure>
        boom &amp; more
    </failure></testcase>
    <testcase classname="pkg" name="errs"><error message="">  KeyError: x  </error></testcase>
    <testcase classname="pkg" name="skips"><skipped/></testcase>
    <testcase classname="pkg"/>
  </testsuite>
</testsuites>)");
  ASSERT_TRUE(cases) << cases.error();
  // 1.2345 seconds is 1234.5 ms and is stored as 1234, and "abc" gives no duration instead of an
  // error. A message attribute wins over the element's text, but an empty one falls back to that
  // text, trimmed. A case without a name becomes "unknown" after its class name.
  const struct {
    std::string name, status;
    std::optional<int64_t> ms;
    std::optional<std::string> message;
  } expected[] = {
      {"pkg.Calc.adds", "pass", 1234, std::nullopt},
      {"bare", "pass", std::nullopt, std::nullopt},
      {"pkg..fails", "fail", 500, "expected 4 but was 5"} /* only outer dots go */,
      {"pkg.fails_text", "fail", std::nullopt, "boom & more"},
      {"pkg.errs", "error", std::nullopt, "KeyError: x"},
      {"pkg.skips", "skip", std::nullopt, std::nullopt},
      {"pkg.unknown", "pass", std::nullopt, std::nullopt},
  };
  // This must stop the test on a mismatch, because the loop below uses the same index in both
  // lists.
  ASSERT_EQ(cases->size(), std::size(expected));
  for (size_t i = 0; i < cases->size(); ++i) {
    const auto& c = (*cases)[i];
    EXPECT_EQ(c.name, expected[i].name) << i;
    EXPECT_EQ(c.status, expected[i].status) << i;
    EXPECT_EQ(c.duration_ms, expected[i].ms) << i;
    EXPECT_EQ(c.failure_message, expected[i].message) << i;
    // These reports state no goal, so the reader puts this placeholder in its place.
    EXPECT_EQ(c.goal, "(not recorded)");
  }
  // A lone testcase is the document's only case.
  auto single = parse_junit(R"(<testcase classname="a" name="b"><testcase name="inner"/></testcase>)");
  ASSERT_TRUE(single);
  ASSERT_EQ(single->size(), 1u);
  EXPECT_EQ((*single)[0].name, "a.b");
}

TEST(JUnit, RefusesDeclarationsBrokenAndOverlyDeepDocuments) {
  test::TempDir tmp;
  // The file has content that would be recognizable if the external entity below were ever read.
  // The exact error text that is expected leaves no room for it.
  test::write_text(tmp / "secret.txt", "TOP-SECRET");
  std::string deep;
  // The loop includes its upper bound, so it opens MAX_JUNIT_DEPTH + 1 elements and goes one past
  // the limit.
  for (size_t i = 0; i <= MAX_JUNIT_DEPTH; ++i) deep += "<s>";
  deep += "<testcase name=\"x\"/>";
  for (size_t i = 0; i <= MAX_JUNIT_DEPTH; ++i) deep += "</s>";
  std::string sections = "<!DOCTYPE r [";  // nested conditional sections: no stack is spent on them
  for (int i = 0; i < 100000; ++i) sections += "<![";
  // A declaration that parses is refused with the reader's own message, whereas broken markup
  // gives the parser's message and an offset. The first input is 13 + 300000 + 14 = 300027
  // characters long, so offset 300026 is its last one. In the mismatch case the opening tags take
  // 11 + 19 = 30 characters, and offset 32 is the name after "</".
  const std::pair<std::string, std::string> cases[] = {
      {sections + "]><testsuite/>", "Error parsing document type declaration at offset 300026"},
      {"<!DOCTYPE r [<!ENTITY e SYSTEM \"file://" + (tmp / "secret.txt").string() +
           "\">]><testsuite><testcase name=\"t\"><failure>&e;</failure></testcase></testsuite>",
       "document type declarations are not accepted"},
      {"<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;\">]><testsuite>&b;</testsuite>",
       "document type declarations are not accepted"},
      {"<testsuite><testcase name=\"t\"></testsuite>", "Start-end tags mismatch at offset 32"},
      {"", "No document element found at offset 0"},
      {deep, "elements nested deeper than 256 levels"},
  };
  for (const auto& [xml, message] : cases) {
    auto r = parse_junit(xml);
    ASSERT_FALSE(r) << xml.substr(0, 60);
    EXPECT_EQ(r.error(), message);
  }
}

TEST(Remediation, AdviceFollowsTheFirstMatchingRule) {
  // Each message is paired with the opening of the advice it should produce. The last two match no
  // specific rule and get the general advice, which mentions the observed result only when there
  // was one.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"AssertionError: 4 != 5", "The assertion gap suggests"},
      {"Connection refused by db:5432", "A connectivity failure occurred."},
      {"KeyError: 'id'", "A Python/data-type error occurred."},
      {"GET /users returned 404", "A 404 Not Found response was returned."},
      {"Traceback (most recent call last)", "A server-side exception was raised."},
      {"timeout after expected 5s", "The assertion gap suggests"},  // the earlier rule wins
      {"wrong colour", "Review the gap between the expected outcome (2 + 2 is 4) and the observed result."},
      {std::nullopt, "Review the gap between the expected outcome (2 + 2 is 4)"},
  };
  for (const auto& [observed, advice] : cases) {
    const std::string text = remediation_text({"calc.adds", "adds numbers", "2 + 2 is 4", observed});
    // The blank line is part of the search, so the advice has to begin its own paragraph; the same
    // words inside another one would not do.
    EXPECT_NE(text.find("\n\n" + advice), std::string::npos) << text;
  }
  // Empty name, goal and criteria are replaced by placeholders, so the text keeps its full layout
  // even with nothing to report.
  EXPECT_TRUE(remediation_text({"", "", "", std::nullopt})
                  .starts_with("Remediation for: Unknown test\n\nGoal: (not recorded)\nExpected: (not recorded)\n"
                               "Observed: No failure message captured.\n\nReview the gap"));
}

TEST_F(TestResults, TotalsFollowTheCasesOrTheStatedCounts) {
  // A skip counts in the total but as neither passed nor failed, which gives 3, 2, 0 in the first
  // case. An error counts as failed. Without cases the stated numbers are used and the failures
  // derived, as in 5 - 3 = 2. An upload with no tests at all is a failure, and a stated status
  // takes precedence over the derived one.
  const struct {
    Json body;
    int64_t total, passed, failed;
    std::string status;
  } cases[] = {
      {upload({tc("a", "pass"), tc("b", "pass"), tc("c", "skip")}), 3, 2, 0, "pass"},
      {upload({tc("a", "pass"), tc("b", "error"), tc("c", "skip")}), 3, 1, 1, "fail"},
      {upload_with(Json::array(), {{"total_tests", 5}, {"passed", 3}}), 5, 3, 2, "fail"},
      {upload_with(Json::array(), {{"total_tests", 5}, {"passed", 5}}), 5, 5, 0, "pass"},
      {upload_with(Json::array()), 0, 0, 0, "fail"},
      {upload_with(Json::array(), {{"total_tests", 4}, {"passed", 1}, {"status", "error"}}), 4, 1, 3, "error"},
  };
  for (const auto& c : cases) {
    const Json row = run_row(ingest_ok(c.body));
    EXPECT_EQ(row["total_tests"], c.total) << c.body;
    EXPECT_EQ(row["passed"], c.passed) << c.body;
    EXPECT_EQ(row["failed"], c.failed) << c.body;
    EXPECT_EQ(row["status"], c.status) << c.body;
    // The stored payload is the whole request in one-line JSON, extra keys included.
    EXPECT_EQ(row["raw_payload"], dump_line(c.body));
  }
}

TEST_F(TestResults, BadUploadsWriteNothingAnywhere) {
  Json missing = upload_with(Json::array());
  // One field is removed and the other left blank; both must be reported as required, and in the
  // same reply.
  missing.erase("story_id");
  missing["timestamp"] = "  ";
  // Only the first bad case is named: in the fourth upload the case at index 2 has no name either,
  // but the error stops at index 1. Goals and criteria are required for each case, passing or not.
  // "skip" is a valid status for a case but not for a run.
  const std::pair<Json, Json> cases[] = {
      {missing, {{"story_id", "required"}, {"timestamp", "required"}}},
      {upload_with(nullptr), {{"test_cases", "required (or provide junit_xml)"}}},
      {upload_with("x"), {{"test_cases", "must be a list"}}},
      {upload({tc("a", "pass"), tc("b", "passed"), tc("", "pass")}),
       {{"test_cases[1]", "name required and status must be one of ['error', 'fail', 'pass', 'skip']"}}},
      {upload({tc("a", "fail"), tc("b", "pass", {{"goal", " "}})}),
       {{"test_cases[1].goal", "required and must be non-empty"}}},
      {upload({tc("a", "fail", {{"success_criteria", nullptr}})}),
       {{"test_cases[0].success_criteria", "required and must be non-empty"}}},
      {upload_with(Json::array(), {{"total_tests", 5}, {"passed", 6}}),
       {{"passed", "passed cannot exceed total_tests"}}},
      {upload_with(Json::array(), {{"status", "flaky"}}), {{"status", "must be one of: error, fail, pass"}}},
  };
  for (const auto& [body, fields] : cases) {
    auto r = ingest(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().body, Json({{"error", "validation failed"}, {"details", {{"fields", fields}}}})) << body;
  }
  // The case element is not closed before the suite ends. Unlike the field errors above, this is
  // answered with 500 and a single message.
  auto malformed =
      ingest(upload_with(nullptr, {{"junit_xml", "<testsuite><testcase name=\"a\"><failure/></testsuite>"}}));
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().status, 500);
  EXPECT_TRUE(error_message(malformed.error()).starts_with("malformed JUnit XML: "))
      << error_message(malformed.error());
  // The suite registry and Planning are checked along with the result tables, since a refused
  // upload must leave no trace in any of them.
  EXPECT_EQ(count("test_runs"), 0);
  EXPECT_EQ(count("test_cases"), 0);
  EXPECT_EQ(count("suite_registry"), 0);
  EXPECT_TRUE(planning.calls.empty());
}

TEST_F(TestResults, JsonAndJUnitUploadsStoreTheSameCases) {
  // The two uploads use different microservices, so neither one's results enter the stability
  // history of the other.
  const int64_t from_json = ingest_ok(
      upload({tc("pkg.Calc.adds", "pass", {{"duration_ms", 1234}}),
              tc("pkg.Calc.divides", "fail", {{"failure_message", "expected 2 but was 3"}}),
              tc("pkg.Calc.rounds", "error", {{"failure_message", "TypeError"}}), tc("pkg.Calc.slow", "skip")},
             {{"microservice_id", "json"}}));
  const int64_t from_xml = ingest_ok(upload_with(nullptr, {{"microservice_id", "xml"}, {"junit_xml", R"(<testsuite>
    <testcase classname="pkg.Calc" name="adds" time="1.2345"/>
    <testcase classname="pkg.Calc" name="divides"><failure message="expected 2 but was 3"/></testcase>
    <testcase classname="pkg.Calc" name="rounds"><error>TypeError</error></testcase>
    <testcase classname="pkg.Calc" name="slow"><skipped/></testcase>
  </testsuite>)"}}));
  // Goals and criteria are absent from the XML, and the intake id depends on the entry each upload
  // files, so these keys cannot be compared. The rows are taken by value, which leaves the
  // caller's copy whole.
  auto strip_goals = [](Json rows) {
    for (auto& r : rows)
      for (const char* k : {"goal", "success_criteria", "bug_intake_id"}) r.erase(k);
    return rows;
  };
  EXPECT_EQ(strip_goals(cases_of(from_xml)), strip_goals(cases_of(from_json)));
  EXPECT_EQ(cases_of(from_xml)[0]["goal"], "(not recorded)");
  Json a = run_row(from_json), b = run_row(from_xml);
  for (const char* k : {"status", "total_tests", "passed", "failed"}) EXPECT_EQ(a[k], b[k]) << k;
  // For a JUnit upload the raw payload is the XML text itself, not the JSON request that carried
  // it.
  EXPECT_EQ(b["raw_payload"].get<std::string>().substr(0, 11), "<testsuite>");
}

TEST_F(TestResults, FailingTestFilesOneEntryAndLaterFailuresRefreshIt) {
  const int64_t first = ingest_ok(upload({tc("calc.adds", "fail", {{"failure_message", "expected 4 but was 5"}})}));
  // The test has to stop here if nothing was filed, because the next line takes a reference to the
  // first entry.
  ASSERT_EQ(planning.entries.size(), 1u);
  const auto& entry = planning.entries[0];
  // The title combines the test name and its goal. Entries are found again by title, so a later
  // failure with the same name and goal reaches this one.
  EXPECT_EQ(entry.title, "[test-failure] calc.adds: adds numbers");
  EXPECT_EQ(entry.body["intake_type"], "bug");
  EXPECT_EQ(entry.body["severity"], "medium");
  EXPECT_EQ(entry.body["expected"], "2 + 2 is 4");
  EXPECT_EQ(entry.body["actual"], "expected 4 but was 5");
  const std::string description = entry.body["description"];
  EXPECT_TRUE(description.starts_with(
      "Automated test failure detected in story EPIC-1-S01 on microservice 'api'.\n\nTest: calc.adds\nGoal: adds "
      "numbers\nExpected (success criteria): 2 + 2 is 4\nObserved: expected 4 but was 5\n\n---\nRemediation for: "
      "calc.adds\n"))
      << description;
  // The recommended fix is the same text that ends the description, from "Remediation for: "
  // onwards.
  EXPECT_EQ(entry.body["recommended_fix"], description.substr(description.find("Remediation for: ")));
  // The id that Planning returned is written back to the stored case, which ties it to its entry.
  EXPECT_EQ(cases_of(first)[0]["bug_intake_id"], 1);

  // The second failure carries no message, so the refreshed entry must replace the old observation
  // with the default sentence.
  const int64_t second = ingest_ok(upload({tc("calc.adds", "fail")}, {{"timestamp", "2024-05-02T10:00:00Z"}}));
  EXPECT_EQ(planning.entries.size(), 1u);
  // The last call is an update, so the entry was found and changed, not created again.
  EXPECT_EQ(planning.calls.back(), "update 1");
  EXPECT_EQ(planning.entries[0].body["actual"], "Test did not produce the expected outcome.");
  EXPECT_EQ(cases_of(second)[0]["bug_intake_id"], 1);
}

// The score is passes divided by outcomes among the newest ten, with skips left out. Six passes
// and four failures give 0.6, and a failure share of 0.4 exceeds the threshold of 0.3.
TEST_F(TestResults, StabilityOverTheWindowAndFlakinessAboveTheThreshold) {
  // Ten uploads of one test, oldest first; the last is rated over all ten.
  const struct {
    std::string outcomes;  // p = pass, f = fail, e = error, s = skip
    double score;
    bool flaky;
  } cases[] = {
      {"ppppppp fff", 0.7, false},  // 3 of 10 is not above 0.3
      {"pppppp ffff", 0.6, true},       {"pppppppppp", 1.0, false},
      {"ffffffffff", 0.0, false},                               // never passes: failing, not flaky
      {"ppppp eeeee", 0.5, true},       {"sssss", 1.0, false},  // skips are not outcomes
      {"fffff ppppp ss", 0.5, true},                            // skips ignored; the ten others decide
      {"fffff pppppppppp", 1.0, false},                         // only the ten newest count
  };
  int suite = 0;
  for (const auto& c : cases) {
    // Every case uses the same test name, so a component of its own is what keeps its history
    // apart from the others.
    const std::string component = "svc" + std::to_string(suite++);
    int64_t last = 0;
    int day = 0;
    for (char o : c.outcomes) {
      // Spaces only make the patterns easier to read and produce no upload.
      if (o == ' ') continue;
      const std::string status = o == 'p' ? "pass" : o == 'f' ? "fail" : o == 'e' ? "error" : "skip";
      char stamp[32];
      // Each outcome falls on the next day, starting with the 1st, so the order by time matches
      // the string from left to right. The longest pattern has 15 outcomes and stays within May.
      std::snprintf(stamp, sizeof stamp, "2024-05-%02dT10:00:00Z", ++day);
      // Only the id of the newest upload is kept, because that is the one rated over the full
      // history.
      last = ingest_ok(upload({tc("t", status)}, {{"microservice_id", component}, {"timestamp", stamp}}));
    }
    const Json rated = cases_of(last)[0];
    EXPECT_DOUBLE_EQ(rated["stability_score"].get<double>(), c.score) << c.outcomes;
    EXPECT_EQ(rated["is_flaky"], c.flaky ? 1 : 0) << c.outcomes;
  }
}

TEST_F(TestResults, PersistentlyFlakyTestFilesOneEntryRefreshedLater) {
  // window 4, threshold 0.2, consecutive 3: pass/fail alternation turns flaky at
  // the second upload and stays so; the third flaky result in a row files the entry.
  ASSERT_TRUE(update_settings(*db, "p", Json{{"flakiness_window", 4}, {"flakiness_threshold", 0.2}}));
  // Failure shares run 0, 1/2, 1/3, 2/4, 2/4 and 2/4. Uploads two, three and four are the first
  // three above 0.2, so the fourth files the entry.
  const std::string outcomes[] = {"pass", "fail", "pass", "fail", "pass", "fail"};
  int day = 0;
  std::vector<size_t> flaky_entries;
  for (const auto& status : outcomes) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "2024-06-%02dT08:00:00Z", ++day);
    ingest_ok(upload({tc("net.retry", status, {{"failure_message", "Connection reset"}})}, {{"timestamp", stamp}}));
    // The presence of an entry is noted after each upload, which shows when it appears and not
    // just that it does.
    flaky_entries.push_back(planning.titled("[flaky-test]") ? 1 : 0);
  }
  EXPECT_EQ(flaky_entries, (std::vector<size_t>{0, 0, 0, 1, 1, 1}));
  // Looked up after the last upload, because a new entry could have moved the vector and left an
  // earlier pointer dangling.
  const auto* flaky = planning.titled("[flaky-test]");
  ASSERT_NE(flaky, nullptr);
  EXPECT_EQ(flaky->title, "[flaky-test] net.retry in api");
  EXPECT_EQ(flaky->body["severity"], "low");
  EXPECT_TRUE(flaky->body["description"].get<std::string>().starts_with(
      "Persistently flaky test detected.\n\nTest: net.retry\nMicroservice: api\nSuite: unit\nStory: EPIC-1-S01\n\n"));
  size_t flaky_created = 0, flaky_updated = 0;
  for (const auto& call : planning.calls) {
    // A true comparison adds 1. The updates are matched by id because the failing uploads also
    // file and refresh a separate test-failure entry.
    flaky_created += call == "create [flaky-test] net.retry in api";
    flaky_updated += call == "update " + std::to_string(flaky->id);
  }
  EXPECT_EQ(flaky_created, 1u);
  // The fifth and sixth uploads each refresh the entry that the fourth one created.
  EXPECT_EQ(flaky_updated, 2u);
}

TEST_F(TestResults, DuplicateResultIdIsRefusedBeforePlanningHearsOfIt) {
  ingest_ok(upload({tc("a", "pass")}, {{"result_id", "ci-77"}}));
  // The repeated id comes with a failing case, which would normally lead to a lookup in Planning.
  // The empty call list below therefore shows that the duplicate was caught first.
  auto again = ingest(upload({tc("a", "fail")}, {{"result_id", "ci-77"}}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().status, 409);
  EXPECT_EQ(again.error().body, Json({{"error", "duplicate result_id"}}));
  EXPECT_TRUE(planning.calls.empty());
  EXPECT_EQ(count("test_runs"), 1);
  EXPECT_EQ(count("test_cases"), 1);
  // Blank keys are no keys.
  ingest_ok(upload({tc("a", "pass")}, {{"result_id", ""}}));
  // The second blank id is accepted although the first was already stored, so blank ids do not
  // collide.
  ingest_ok(upload({tc("a", "pass")}, {{"result_id", ""}}));
}

TEST_F(TestResults, PlanningDownLeavesIntakeIdsEmptyAndIsAskedOnce) {
  planning.down = true;
  // The upload itself must succeed while Planning is unreachable.
  const int64_t run = ingest_ok(upload({tc("a", "fail"), tc("b", "fail"), tc("c", "error")}));
  for (const auto& c : cases_of(run)) EXPECT_EQ(c["bug_intake_id"], nullptr);
  // Three cases need an entry, but the first failed lookup ends the attempts for the rest of the
  // upload.
  EXPECT_EQ(planning.calls.size(), 1u);
  // The advice is stored even for the last case, for which Planning was not asked at all.
  EXPECT_TRUE(query_value(*db, "SELECT remediation FROM test_cases WHERE name = 'c'").is_string());
}

TEST_F(TestResults, RunDetailNamesEachTestsPreviousResult) {
  const int64_t older = ingest_ok(upload({tc("a", "fail"), tc("b", "pass")}, {{"timestamp", "2024-05-01T00:00:00Z"}}));
  ingest_ok(upload({tc("a", "pass")}, {{"timestamp", "2024-05-03T00:00:00Z"}}));  // later: not prior
  ingest_ok(upload({tc("a", "pass")}, {{"timestamp", "2024-04-01T00:00:00Z"}, {"microservice_id", "other"}}));
  // Uploaded last but dated 2 May, so the previous result has to be chosen by timestamp and not by
  // upload order: for a that is the failure of 1 May.
  const int64_t run = ingest_ok(upload({tc("a", "pass"), tc("c", "pass")}, {{"timestamp", "2024-05-02T00:00:00Z"}}));
  auto detail = test_run_detail(*db, "p", run);
  ASSERT_TRUE(detail);
  const Json& cases = (*detail)["run"]["test_cases"];
  ASSERT_EQ(cases.size(), 2u);
  // The cases are nested inside their run, so run_id is left out of each one.
  EXPECT_FALSE(cases[0].contains("run_id"));
  EXPECT_EQ(cases[0]["prior_run"],
            Json({{"name", "a"},
                  {"case_id", query_value(*db, "SELECT id FROM test_cases WHERE run_id = ? AND name = 'a'", {older})},
                  {"status", "fail"},
                  {"run_id", older},
                  {"timestamp", "2024-05-01T00:00:00Z"}}));
  // Test c has no earlier result, so the key is present with a null value.
  EXPECT_EQ(cases[1]["prior_run"], nullptr);
  // A run requested under another project gives the same "not found" as one that does not exist.
  EXPECT_EQ(test_run_detail(*db, "other-project", run).error().body, Json({{"error", "not found"}}));
}

TEST_F(TestResults, ListingFiltersAndPages) {
  // Odd days pass and even days fail, giving two failures. Days 1 and 2 belong to S1 and days 3 to
  // 5 to S2.
  for (int i = 1; i <= 5; ++i)
    ingest_ok(upload({tc("a", i % 2 ? "pass" : "fail")}, {{"timestamp", "2024-05-0" + std::to_string(i) + "T00:00:00Z"},
                                                          {"story_id", i < 3 ? "S1" : "S2"}}));
  auto list = [&](TestRunQuery q) {
    q.project = "p";
    return list_test_runs(*db, q);
  };
  // Newest first, the pages hold days 5 and 4, then 3 and 2, then 1. Page 2 therefore starts with
  // 3 May, and five runs at two to a page make three pages.
  Json page = list({.page = 2, .per_page = 2});
  EXPECT_EQ(page["total"], 5);
  EXPECT_EQ(page["pages"], 3);
  ASSERT_EQ(page["items"].size(), 2u);
  EXPECT_EQ(page["items"][0]["timestamp"], "2024-05-03T00:00:00Z");
  EXPECT_EQ(list({.status = "fail"})["total"], 2);
  EXPECT_EQ(list({.status = "bogus"})["total"], 5);                                   // not a run status: no filter
  // The stamp for midnight on 4 May is longer than the bare date and so sorts after it. That
  // leaves 2 and 3 May, unlike the skill run list, which covers the whole last day.
  EXPECT_EQ(list({.date_from = "2024-05-02", .date_to = "2024-05-04"})["total"], 2);  // no end-of-day stretch
  EXPECT_EQ(list({.story_id = "S1"})["total"], 2);
  // A listing without matches still reports one page, not zero.
  EXPECT_EQ(list({.microservice = "none"})["pages"], 1);
  EXPECT_EQ(story_test_run_count(*db, "p", "S2"), Json({{"count", 3}}));
}

}  // namespace
}  // namespace kav::execution
