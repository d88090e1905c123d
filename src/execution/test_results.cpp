/*
 * Takes in uploaded test results and answers queries about stored runs. An upload is validated,
 * its totals are computed, its result id is claimed, and its failures are filed as bug entries;
 * only then are the run and its cases written in one transaction. Stability is rated inside that
 * transaction, from a history that already includes the new cases, and tests that stayed flaky are
 * filed after the commit. No transaction of this code is open while the intake client is called,
 * so a slow answer there does not hold the write lock.
 */
#include "execution/test_results.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>

#include "common/text.hpp"
#include "execution/filters.hpp"
#include "execution/junit.hpp"
#include "execution/test_registry.hpp"
#include "runtime/sql.hpp"

namespace kav::execution {
namespace {

// Same order as the slots in read_upload, which pairs them by index. The project must stay first,
// because index 0 is the one with a fallback.
constexpr const char* TOP_LEVEL[] = {"project_name", "suite_name", "story_id", "microservice_id", "timestamp"};
constexpr std::string_view CASE_STATUSES[] = {"pass", "fail", "skip", "error"};
// A single case may be skipped, a whole run may not.
constexpr std::string_view RUN_STATUSES[] = {"pass", "fail", "error"};

// The type check comes first because taking a string reference from another JSON type throws.
bool one_of(const Json& v, std::span<const std::string_view> options) {
  return v.is_string() && std::ranges::find(options, v.get_ref<const std::string&>()) != options.end();
}

// An "error" counts as a failure too; "skip" is neither passed nor failed.
bool failed(const std::string& status) {
  return status == "fail" || status == "error";
}

// Accepts a float that holds a whole value: 3.0 gives 3, while 3.5 gives nothing.
std::optional<int64_t> whole_number(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
    return static_cast<int64_t>(v.get<uint64_t>());
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The bound lies just under the largest int64_t, about 9.22e18, so the cast stays defined.
    // Infinities and NaN are refused before it.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// The 400 body for field errors: a general message, with the fields and their own messages under
// details.
Error validation_failed(Json fields) {
  return Error{400, Json{{"error", "validation failed"}, {"details", Json{{"fields", std::move(fields)}}}}};
}

// The cases come from the JSON list in read_upload, or later from the JUnit document in
// ingest_test_result, never from both.
struct Upload {
  UploadContext ctx;
  std::string timestamp;
  std::optional<std::string> junit_xml;
  std::vector<TestCaseInput> cases;
  std::optional<int64_t> duration_ms;
  std::optional<std::string> result_id;
};

// The JSON cases, checked up to the first bad one.
void read_json_cases(const Json& list, std::vector<TestCaseInput>& out, Json& fields) {
  for (size_t i = 0; i < list.size(); ++i) {
    const Json& tc = list[i];
    const std::string at = "test_cases[" + std::to_string(i) + "]";
    auto name = required_text(tc, "name");
    // The object check stands before value(), which throws on anything that is not an object.
    if (!name || !tc.is_object() || !one_of(tc.value("status", Json()), CASE_STATUSES)) {
      fields[at] = "name required and status must be one of ['error', 'fail', 'pass', 'skip']";
      return;
    }
    TestCaseInput c{.name = *name, .status = tc["status"].get<std::string>()};
    // Faults of one case are gathered before the reading stops. A third case without a goal and
    // with a text as duration reports both "test_cases[2].goal" and "test_cases[2].duration_ms".
    bool bad = false;
    for (auto [key, slot] : {std::pair{"goal", &c.goal}, std::pair{"success_criteria", &c.success_criteria}}) {
      if (auto v = required_text(tc, key)) {
        *slot = *v;
      } else {
        fields[at + "." + key] = "required and must be non-empty";
        bad = true;
      }
    }
    // An explicit null is treated like a missing member, here and for the failure message.
    if (const Json d = tc.value("duration_ms", Json()); !d.is_null()) {
      c.duration_ms = whole_number(d);
      if (!c.duration_ms) {
        fields[at + ".duration_ms"] = "must be an integer";
        bad = true;
      }
    }
    if (const Json m = tc.value("failure_message", Json()); !m.is_null()) {
      if (m.is_string()) {
        c.failure_message = m.get<std::string>();
      } else {
        fields[at + ".failure_message"] = "must be a string";
        bad = true;
      }
    }
    if (bad) return;
    out.push_back(std::move(c));
  }
}

// Everything but the JUnit document itself.
Result<Upload> read_upload(const Json& body, const std::string& default_project) {
  Upload u;
  Json fields = Json::object();
  // Each entry receives the text of the TOP_LEVEL name at the same index.
  std::string* slots[] = {&u.ctx.project, &u.ctx.suite_name, &u.ctx.story_id, &u.ctx.microservice_id, &u.timestamp};
  for (size_t i = 0; i < std::size(TOP_LEVEL); ++i) {
    if (auto v = required_text(body, TOP_LEVEL[i]))
      *slots[i] = *v;
    else if (i == 0 && !default_project.empty())
      u.ctx.project = default_project;
    else
      fields[TOP_LEVEL[i]] = "required";
  }
  // An empty document counts as not given, so test_cases is required then.
  if (const Json x = body.value("junit_xml", Json()); !x.is_null()) {
    if (!x.is_string())
      fields["junit_xml"] = "must be a string";
    else if (!x.get_ref<const std::string&>().empty())
      u.junit_xml = x.get<std::string>();
  }
  // With a JUnit document the test_cases member is not looked at. A junit_xml of the wrong type is
  // reported by itself, without a second complaint about missing cases.
  if (!u.junit_xml && !fields.contains("junit_xml")) {
    const Json list = body.value("test_cases", Json());
    if (list.is_null())
      fields["test_cases"] = "required (or provide junit_xml)";
    else if (!list.is_array())
      fields["test_cases"] = "must be a list";
    else
      read_json_cases(list, u.cases, fields);
  }
  if (const Json d = body.value("duration_ms", Json()); !d.is_null()) {
    if (auto n = whole_number(d))
      u.duration_ms = n;
    else
      fields["duration_ms"] = "must be an integer";
  }
  if (const Json r = body.value("result_id", Json()); !r.is_null()) {
    auto id = read_value(r, Column{.name = "result_id", .type = ColType::text_any, .trim = Trim::strip_null});
    if (!id)
      fields["result_id"] = "must be a string";
    else if (!id->is_null())
      u.result_id = id->get<std::string>();  // blank: no key
  }
  // Errors of all members are answered together, so an uploader can correct them in one go.
  if (!fields.empty()) return std::unexpected(validation_failed(std::move(fields)));
  return u;
}

// Counted from cases, total can exceed passed plus failed by the skipped ones; from stated counts,
// failed is whatever did not pass.
struct Totals {
  int64_t total = 0, passed = 0, failed = 0;
  std::string status;
};

Result<Totals> totals_of(const Upload& u, const Json& body) {
  Totals t;
  // Cases outrank the counts and status stated in the body. Three passes, one failure and one skip
  // give total 5, passed 3, failed 1 and "fail"; a run of nothing but skips is "pass".
  if (!u.cases.empty()) {
    t.total = static_cast<int64_t>(u.cases.size());
    for (const auto& c : u.cases) {
      if (c.status == "pass") ++t.passed;
      if (failed(c.status)) ++t.failed;
    }
    t.status = t.failed == 0 ? "pass" : "fail";
    return t;
  }
  // No cases: the counts the uploader states.
  Json fields = Json::object();
  for (auto [key, slot] : {std::pair{"total_tests", &t.total}, std::pair{"passed", &t.passed}}) {
    const Json v = body.value(key, Json());
    // A count that is left out stays 0.
    if (v.is_null()) continue;
    auto n = whole_number(v);
    if (!n || *n < 0)
      fields[key] = "must be a non-negative integer";
    else
      *slot = *n;
  }
  // Compared only when both counts were readable, so a bad count does not bring a misleading
  // second message.
  if (fields.empty() && t.passed > t.total) fields["passed"] = "passed cannot exceed total_tests";
  const Json status = body.value("status", Json());
  if (!status.is_null() && !one_of(status, RUN_STATUSES)) fields["status"] = "must be one of: error, fail, pass";
  if (!fields.empty()) return std::unexpected(validation_failed(std::move(fields)));
  t.failed = t.total - t.passed;
  // A stated status wins over the counts. Without one, 10 tests with 8 passed give failed 2 and
  // "fail", and a total of 0 is "fail" too.
  t.status = !status.is_null() ? status.get<std::string>() : (t.total > 0 && t.failed == 0 ? "pass" : "fail");
  return t;
}

// Result ids of uploads under way in this process: the same id sent twice at
// once is answered 409 before either touches Planning.
class ResultIdClaim {
 public:
  explicit ResultIdClaim(std::optional<std::string> id) {
    if (!id) return;
    std::lock_guard lk(mu());
    // The id is kept only if it was new to the set. A refused claim therefore holds nothing, and
    // its destructor cannot release the id of the upload that got there first.
    if (taken().insert(*id).second) id_ = std::move(id);
  }
  // Runs on every way out of the upload, including exceptions, so a failed upload can be sent
  // again under the same id.
  ~ResultIdClaim() {
    if (!id_) return;
    std::lock_guard lk(mu());
    taken().erase(*id_);
  }
  // A copy would release the id while the original still relies on it.
  ResultIdClaim(const ResultIdClaim&) = delete;
  // Tells an upload that has no id, which is fine, from one whose id is already taken.
  bool refused(const std::optional<std::string>& wanted) const { return wanted && !id_; }

 private:
  // The lock and the set are function-local statics, shared by all claims in the process. Touch
  // the set only with the lock held.
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::set<std::string>& taken() {
    static std::set<std::string> s;
    return s;
  }
  std::optional<std::string> id_;
};

Error duplicate_result_id() {
  return error_of(409, "duplicate result_id");
}

// Recent results of one test in one project and component, newest run first.
// The unary "+" keeps SQLite from walking the project's runs by time and
// every case of each: a test's history is found by its name.
constexpr const char* HISTORY_SQL =
    "SELECT c.status, c.is_flaky FROM test_cases c JOIN test_runs r ON r.id = c.run_id "
    "WHERE c.name = ? AND +r.project_name = ? AND +r.microservice_id = ? ";

// The defaults apply to a test without any counted result: full score, not flaky.
struct Stability {
  double score = 1.0;
  bool flaky = false;
};

// Rates the tests of one upload with three statements prepared once and rebound for each name.
// Project and microservice are held by reference, so those strings must outlive the rater.
class StabilityRater {
 public:
  // The window filters out skips before its limit, so they use up no place in it. The recent
  // results are taken with any status.
  StabilityRater(Db& db, const std::string& project, const std::string& microservice, const FlakinessSettings& s)
      : project_(project),
        microservice_(microservice),
        s_(s),
        window_(db, std::string(HISTORY_SQL) +
                        "AND c.status IN ('pass', 'fail', 'error') ORDER BY r.timestamp DESC, c.id DESC LIMIT ?"),
        recent_(db, std::string(HISTORY_SQL) + "ORDER BY r.timestamp DESC, c.id DESC LIMIT ?"),
        write_(db, "UPDATE test_cases SET stability_score = ?, is_flaky = ? WHERE id = ?") {}

  // The new cases must be inserted before this runs, since they count as the newest results. With
  // a threshold of 0.3, six passes and four failures score 0.6 and are flaky, as the minority
  // share is 0.4; seven and three give exactly 0.3, which is not above the threshold.
  Stability rate(const std::string& name) {
    bind(window_, name, s_.window);
    int64_t passes = 0, total = 0;
    while (window_.executeStep()) {
      ++total;
      if (window_.getColumn(0).getString() == "pass") ++passes;
    }
    if (total == 0) return {};
    const int64_t failures = total - passes;
    const double minority = static_cast<double>(std::min(passes, failures)) / static_cast<double>(total);
    return {static_cast<double>(passes) / static_cast<double>(total),
            passes > 0 && failures > 0 && minority > s_.threshold};
  }

  // A name can occur several times in one run; each of its rows gets the same rating.
  void write(const std::vector<int64_t>& case_ids, const Stability& st) {
    for (int64_t id : case_ids) {
      write_.reset();
      write_.bind(1, st.score);
      write_.bind(2, st.flaky ? 1 : 0);
      write_.bind(3, static_cast<int64_t>(id));
      write_.exec();
    }
  }

  // The test's last `consecutive` results (any status) all exist and are all flaky.
  bool persistently_flaky(const std::string& name) {
    // Call this after write: the newest rows belong to the current run and need their flag set to
    // be counted.
    bind(recent_, name, s_.consecutive);
    int64_t flaky = 0;
    while (recent_.executeStep())
      if (recent_.getColumn(1).getInt64() == 1) ++flaky;
    // The limit caps the rows at this number, so equality fails both for one row that is not flaky
    // and for a history that is too short.
    return flaky == s_.consecutive;
  }

 private:
  // The order follows the placeholders of HISTORY_SQL, with the limit last. SQLite refuses to bind
  // a statement that was stepped and not reset.
  void bind(SQLite::Statement& st, const std::string& name, int64_t limit) {
    st.reset();
    st.bind(1, name);
    st.bind(2, project_);
    st.bind(3, microservice_);
    st.bind(4, static_cast<int64_t>(limit));
  }
  const std::string& project_;
  const std::string& microservice_;
  FlakinessSettings s_;
  SQLite::Statement window_, recent_, write_;
};

// Uses the extended code because the plain constraint code also covers unique and foreign key
// violations.
bool is_check_violation(const std::exception& e) {
  auto* se = dynamic_cast<const SQLite::Exception*>(&e);
  return se && se->getExtendedErrorCode() == SQLITE_CONSTRAINT_CHECK;
}

// Points into the cases of the Upload, so that vector must not change until the run is stored.
struct StoredCase {
  const TestCaseInput* input;
  std::optional<int64_t> intake_id;
  std::optional<std::string> remediation;
};

// Steps 5 to 7 of an upload, in one transaction: the run, its cases, their
// stability, the suite's registration. Returns the run id and the tests that
// stayed flaky long enough to be filed.
Result<std::pair<int64_t, std::vector<std::string>>> store_run(Db& db, const Upload& u, const Totals& t,
                                                               const std::string& raw_payload,
                                                               const std::vector<StoredCase>& cases) {
  WriteTx tx(db);
  try {
    exec_sql(
        db,
        "INSERT INTO test_runs (project_name, suite_name, story_id, microservice_id, timestamp, status, "
        "total_tests, passed, failed, duration_ms, result_id, raw_payload) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {u.ctx.project, u.ctx.suite_name, u.ctx.story_id, u.ctx.microservice_id, u.timestamp, t.status, t.total,
         t.passed, t.failed, u.duration_ms ? Json(*u.duration_ms) : Json(), u.result_id ? Json(*u.result_id) : Json(),
         raw_payload});
  } catch (const std::exception& e) {
    // Catches an id that was stored after the earlier check, for instance by another process,
    // which the in-process claim cannot see.
    if (is_unique_violation(e)) return std::unexpected(duplicate_result_id());
    throw;
  }
  // Read before the cases are inserted, because each of those inserts changes the last id.
  const int64_t run_id = last_insert_id(db);

  SQLite::Statement insert(db,
                           "INSERT INTO test_cases (run_id, name, status, duration_ms, failure_message, goal, "
                           "success_criteria, bug_intake_id, remediation) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  std::vector<std::string> names;  // distinct, in first-occurrence order
  std::unordered_map<std::string, std::vector<int64_t>> ids_by_name;
  for (const auto& sc : cases) {
    const TestCaseInput& c = *sc.input;
    insert.reset();
    // A reset keeps the old values. Without clearing them, a case with no message, duration or
    // intake id would inherit those of the case before it, where it should store NULL.
    insert.clearBindings();
    insert.bind(1, static_cast<int64_t>(run_id));
    insert.bind(2, c.name);
    insert.bind(3, c.status);
    if (c.duration_ms) insert.bind(4, static_cast<int64_t>(*c.duration_ms));
    if (c.failure_message) insert.bind(5, *c.failure_message);
    insert.bind(6, c.goal);
    insert.bind(7, c.success_criteria);
    if (sc.intake_id) insert.bind(8, static_cast<int64_t>(*sc.intake_id));
    if (sc.remediation) insert.bind(9, *sc.remediation);
    insert.exec();
    // Groups the row ids by name; a name is listed once, when it is first seen.
    auto [it, fresh] = ids_by_name.try_emplace(c.name);
    if (fresh) names.push_back(c.name);
    it->second.push_back(last_insert_id(db));
  }

  StabilityRater rater(db, u.ctx.project, u.ctx.microservice_id, flakiness_settings(db, u.ctx.project));
  std::vector<std::string> persistent;
  // A separate pass after all inserts, so a name that occurs twice is rated once, with both
  // results in its history.
  for (const auto& name : names) {
    const Stability st = rater.rate(name);
    rater.write(ids_by_name[name], st);
    if (st.flaky && rater.persistently_flaky(name)) persistent.push_back(name);
  }
  // Part of the same transaction, so a run is not stored without its registration or the other way
  // round.
  register_uploaded_suite(db, u.ctx.project, u.ctx.microservice_id, u.ctx.suite_name, u.timestamp);
  tx.commit();
  return std::pair{run_id, std::move(persistent)};
}

}  // namespace

Result<Json> ingest_test_result(Db& db, const Json& body, const IntakeClient& intake,
                                const std::string& default_project) {
  auto upload = read_upload(body, default_project);
  if (!upload) return std::unexpected(upload.error());
  Upload& u = *upload;
  // The document is parsed before the totals, which then count its cases like those from JSON. If
  // it holds none, the stated counts apply.
  if (u.junit_xml) {
    auto parsed = parse_junit(*u.junit_xml);
    if (!parsed) return fail(500, "malformed JUnit XML: " + parsed.error());
    u.cases = std::move(*parsed);
  }
  auto totals = totals_of(u, body);
  if (!totals) return std::unexpected(totals.error());

  // A used or in-flight result id is refused before Planning hears of the upload.
  ResultIdClaim claim(u.result_id);
  // The claim covers uploads still under way, the query those already stored. The claim is taken
  // first and held until the function returns, so the id stays reserved from the check to the
  // commit.
  if (claim.refused(u.result_id) ||
      (u.result_id && query_value(db, "SELECT 1 FROM test_runs WHERE result_id = ?", {*u.result_id}) == 1))
    return std::unexpected(duplicate_result_id());

  // Fix recommendations and intake entries for the failures, before anything is stored.
  std::vector<StoredCase> cases;
  cases.reserve(u.cases.size());
  bool planning_down = false;
  for (const auto& c : u.cases) {
    // Keeps the address of the case in the upload, so the loop must go over references and not
    // copies.
    StoredCase sc{&c, std::nullopt, std::nullopt};
    if (failed(c.status)) {
      const FailedCase f{c.name, c.goal, c.success_criteria, c.failure_message};
      // Set for every failure, even when Planning cannot be reached; such a case only lacks its
      // intake id.
      sc.remediation = remediation_text(f);
      // Once Planning gave no answer, the rest of the upload does not wait for it again.
      if (!planning_down) {
        const Filing filed = file_failure_intake(intake, u.ctx, f, *sc.remediation);
        sc.intake_id = filed.id;
        // A refusal leaves this false, so the next failure is still filed; only a missing answer
        // stops the filing.
        planning_down = filed.unreachable;
      }
    }
    cases.push_back(sc);
  }

  // Keeps what was sent: the XML text itself, or the whole body as JSON.
  const std::string raw_payload = u.junit_xml ? *u.junit_xml : dump_line(body);
  Result<std::pair<int64_t, std::vector<std::string>>> stored;
  try {
    stored = store_run(db, u, *totals, raw_payload, cases);
  } catch (const std::exception& e) {
    // Everything is checked before it is written; should a value still break
    // a table's rule, the uploader hears it as its own mistake.
    if (is_check_violation(e)) return fail(400, std::string("value refused by the database: ") + e.what());
    throw;
  }
  if (!stored) return std::unexpected(stored.error());
  // Runs after the commit. The ids are not stored, and a failed filing changes neither the run nor
  // the answer.
  if (!planning_down)
    for (const auto& name : stored->second)
      if (file_flaky_intake(intake, u.ctx, name).unreachable) break;
  // Despite the member's name this is the row id of the new run, not the result id the uploader
  // sent.
  return Json{{"result_id", stored->first}};
}

Json list_test_runs(Db& db, const TestRunQuery& q) {
  Where w;
  w.add("project_name = ?", q.project);
  w.add_if("story_id = ?", q.story_id);
  w.add_if("microservice_id = ?", q.microservice);
  w.add_if("timestamp >= ?", q.date_from);
  w.add_if("timestamp <= ?", q.date_to);
  // An unknown status is ignored and filters nothing, where adding it would give an empty list.
  if (q.status && one_of(Json(*q.status), RUN_STATUSES)) w.add("status = ?", *q.status);
  // A separate list, because the count below uses the filter's parameters without limit and
  // offset.
  Params page = w.params();
  page.push_back(q.per_page);
  page.push_back(page_offset(q.page, q.per_page));
  Json items = query_rows(db,
                          "SELECT id, suite_name, story_id, microservice_id, timestamp, status, total_tests, passed, "
                          "failed, duration_ms FROM test_runs" +
                              w.sql() + " ORDER BY timestamp DESC, id DESC LIMIT ? OFFSET ?",
                          page);
  const int64_t total = query_value(db, "SELECT COUNT(*) FROM test_runs" + w.sql(), w.params()).get<int64_t>();
  // Rounds up: 41 runs at 20 per page give 3 pages, and no runs still give 1. The page size must
  // be at least 1, as it is the divisor.
  const int64_t pages = std::max<int64_t>(1, (total + q.per_page - 1) / q.per_page);
  return Json{
      {"items", std::move(items)}, {"total", total}, {"page", q.page}, {"per_page", q.per_page}, {"pages", pages}};
}

Result<Json> test_run_detail(Db& db, const std::string& project, int64_t id) {
  auto run =
      query_row(db,
                "SELECT id, project_name, suite_name, story_id, microservice_id, timestamp, status, total_tests, "
                "passed, failed, duration_ms, result_id FROM test_runs WHERE id = ? AND project_name = ?",
                {id, project});
  if (!run) return fail(404, "not found");
  Json cases =
      query_rows(db,
                 "SELECT id, name, status, duration_ms, failure_message, goal, success_criteria, bug_intake_id, "
                 "remediation, stability_score, is_flaky FROM test_cases WHERE run_id = ? ORDER BY id",
                 {id});
  // Every case's previous result in one pass, each test's history found by
  // its name (see HISTORY_SQL for the "+").
  std::unordered_map<int64_t, Json> prior;
  // Row number 1 is the latest earlier result for each case. The strict time comparison leaves out
  // this run itself and any other run with the same timestamp.
  for (auto& p :
       query_rows(db,
                  "SELECT cur_id, name, case_id, status, run_id, timestamp FROM (SELECT cur.id AS cur_id, "
                  "p.name, p.id AS case_id, p.status, p.run_id, r.timestamp, ROW_NUMBER() OVER (PARTITION BY "
                  "cur.id ORDER BY r.timestamp DESC, p.id DESC) AS n FROM test_cases cur JOIN test_cases p ON "
                  "p.name = cur.name JOIN test_runs r ON r.id = p.run_id WHERE cur.run_id = ? AND "
                  "+r.project_name = ? AND +r.microservice_id = ? AND +r.timestamp < ?) WHERE n = 1",
                  {id, (*run)["project_name"], (*run)["microservice_id"], (*run)["timestamp"]})) {
    const int64_t for_case = p["cur_id"].get<int64_t>();
    // Needed only to match the row to its case, so it is dropped before the row goes into the
    // answer.
    p.erase("cur_id");
    prior.emplace(for_case, std::move(p));
  }
  for (auto& c : cases) {
    auto it = prior.find(c["id"].get<int64_t>());
    // Null when the test has no earlier result. Moving is fine because case ids are unique and
    // each entry is used once.
    c["prior_run"] = it == prior.end() ? Json(nullptr) : std::move(it->second);
  }
  (*run)["test_cases"] = std::move(cases);
  return Json{{"run", std::move(*run)}};
}

// A story without runs, or one that is not known, gives a count of 0 and no error.
Json story_test_run_count(Db& db, const std::string& project, const std::string& story_id) {
  return Json{{"count", query_value(db, "SELECT COUNT(*) FROM test_runs WHERE project_name = ? AND story_id = ?",
                                    {project, story_id})}};
}

}  // namespace kav::execution
