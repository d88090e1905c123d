// The Security service's tickets, scan runs and findings over a real
// security.db, and the scan and remediation work driven through a scripted
// provider with Core, Execution and Planning stood in by recording servers.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "fakes/recording_server.hpp"
#include "runner/provider.hpp"
#include "security/db/security_db.hpp"
#include "security/jobs.hpp"
#include "security/scans.hpp"
#include "security/tickets.hpp"
#include "support/support.hpp"

namespace kav::security {
namespace {

using namespace std::chrono_literals;

// Calls the ticket, scan-run and finding functions directly on a database file in a temporary
// directory, then runs whole scan and remediation jobs against that same file. This fixture owns
// the connection and three recording servers, and points the service addresses in the environment
// at them. The derived job fixture adds a scripted provider in place of an agent session and
// passes the jobs the database path, not this connection. A job test sets the script first, runs
// the job on its own thread of control, and then reads the stored row and the recorded requests.
class Security : public ::testing::Test {
 protected:
  test::TempDir tmp;
  test::RecordingServer core, execution, planning;
  // Must stay below the servers, because their url() is read while this member is being built.
  test::EnvGuard env{{{"CORE_SERVICE_URL", core.url()},
                      {"EXECUTION_SERVICE_URL", execution.url()},
                      {"PLANNING_SERVICE_URL", planning.url()},
                      {"KAV_CONTEXT", std::nullopt}}};
  // Declared after tmp, so it is destroyed first and the file is closed before its directory goes.
  DbPtr db = get_security_connection(tmp / "security.db");

  // A refusal is recorded as a test failure and gives 0, which no stored ticket has as its id,
  // since SQLite numbers these rows from 1.
  int64_t ticket(const Json& body, const std::string& project = "app") {
    auto r = create_ticket(*db, project, body);
    EXPECT_TRUE(r) << error_message(r.error());
    return r ? (*r)["id"].get<int64_t>() : 0;
  }
  // Dereferences the result unchecked, so the ticket must exist. It reads every column, including
  // agent_log, which listings leave out.
  Json row(int64_t id) { return *query_row(*db, "SELECT * FROM security_tickets WHERE id = ?", {id}); }
  // Writes the column directly and so skips the rules of update_ticket; a test can put a ticket in
  // any state without going through an approval.
  void set_status(int64_t id, const char* status) {
    exec_sql(*db, "UPDATE security_tickets SET status = ? WHERE id = ?", {status, id});
  }
  std::string status_of(int64_t id) { return row(id)["status"].get<std::string>(); }
};

TEST_F(Security, AnOlderFileGetsTheNewColumnsAndItsTicketsTheFirstService) {
  const fs::path old = tmp / "old.db";
  {
    // This connection has a scope of its own, so it is closed before the upgrade opens the file.
    Db raw(old.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // The older layout: no scan_findings table, and tickets without service_id, phase_id or
    // token_usage. The two tickets are there to be filled in by the upgrade.
    raw.exec(
        "CREATE TABLE scan_runs (id INTEGER PRIMARY KEY AUTOINCREMENT, project_name TEXT NOT NULL, started_at TEXT "
        "NOT NULL, completed_at TEXT, status TEXT NOT NULL DEFAULT 'running');"
        "CREATE TABLE security_tickets (id INTEGER PRIMARY KEY AUTOINCREMENT, project_name TEXT NOT NULL, "
        "scan_run_id INTEGER, source TEXT NOT NULL DEFAULT 'manual', status TEXT NOT NULL DEFAULT 'pending', "
        "severity TEXT NOT NULL DEFAULT 'medium', title TEXT NOT NULL, affected_area TEXT, description TEXT, "
        "recommended_fix TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, recommended_action TEXT, "
        "scan_type TEXT, scan_scope TEXT, steps_to_reproduce TEXT, date_filed TEXT, resolution_notes TEXT, "
        "agent_log TEXT);"
        "INSERT INTO security_tickets (project_name, title, created_at, updated_at) VALUES "
        "('app', 'a', 'x', 'x'), ('app', 'b', 'x', 'x');");
  }
  // The fixture has already opened a database in this process, so the flags are cleared to make
  // the upgrade run for this file.
  reset_upgrade_flags_for_tests();
  auto upgraded = get_security_connection(old);
  EXPECT_EQ(query_value(*upgraded, "SELECT COUNT(*) FROM security_tickets WHERE service_id = 1"), 2);
  EXPECT_TRUE(has_column(*upgraded, "security_tickets", "phase_id"));
  EXPECT_TRUE(has_column(*upgraded, "security_tickets", "token_usage"));
  // The missing findings table has been created as well. The list is exact, so an additional table
  // reported by table_names would fail it.
  EXPECT_EQ(table_names(*upgraded), (std::vector<std::string>{"scan_findings", "scan_runs", "security_tickets"}));

  // Only the step that adds the column fills it: a later ticket without a service keeps none.
  ASSERT_TRUE(create_ticket(*upgraded, "app", Json{{"title", "c"}}));
  // Closing, clearing the flags and opening again gives the upgrade a second chance to run. If it
  // filled service_id on each run, ticket "c" would get service 1 and the count below would be 0.
  upgraded.reset();
  reset_upgrade_flags_for_tests();
  auto again = get_security_connection(old);
  EXPECT_EQ(query_value(*again, "SELECT COUNT(*) FROM security_tickets WHERE service_id IS NULL"), 1);
}

TEST_F(Security, FilingATicket) {
  const Json run = create_scan_run(*db, "app");
  // Only a missing title, an unknown severity and an unknown run are refused. Other odd values are
  // replaced: scan type "network" becomes null, source "import" becomes "manual", phase "x" and
  // service 0 become null, and a blank description becomes null. Title and severity are trimmed,
  // severity is also lowered, and phase "7" is stored as the number 7.
  const struct {
    const char* name;
    Json body;
    int status;           // 0: filed
    const char* message;  // the refusal, or nothing
    // Holds just the members worth checking; the loop below compares these and ignores the rest of
    // the row.
    Json stored;          // members of the stored row
  } cases[] = {
      {"no title", Json::object(), 400, "title is required", nullptr},
      {"blank title", Json{{"title", "  "}}, 400, "title is required", nullptr},
      {"unknown severity", Json{{"title", "x"}, {"severity", "urgent"}}, 400,
       "severity must be one of: critical, high, medium, low, info", nullptr},
      {"a run of another project", Json{{"title", "x"}, {"scan_run_id", 999}}, 400, "scan run not found: 999", nullptr},
      {"normalised", Json{{"title", " SQL injection "}, {"severity", " HIGH "}, {"scan_type", "network"},
                          {"source", "import"}, {"phase_id", "7"}, {"service_id", 0}, {"description", "  "},
                          {"scan_run_id", run["id"]}},
       0, "",
       Json{{"title", "SQL injection"}, {"severity", "high"}, {"scan_type", nullptr}, {"source", "manual"},
            {"phase_id", 7}, {"service_id", nullptr}, {"description", nullptr}, {"status", "pending"},
            {"scan_run_id", run["id"]}}},
      {"defaults", Json{{"title", "y"}, {"scan_type", "access"}, {"phase_id", "x"}}, 0, "",
       Json{{"severity", "medium"}, {"source", "manual"}, {"scan_type", "access"}, {"phase_id", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the call, so a refused case can prove that it left no row behind.
    const auto before = query_value(*db, "SELECT COUNT(*) FROM security_tickets");
    auto r = create_ticket(*db, "app", c.body);
    if (c.status) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().status, c.status);
      EXPECT_EQ(error_message(r.error()), c.message);
      EXPECT_EQ(query_value(*db, "SELECT COUNT(*) FROM security_tickets"), before);
      continue;
    }
    ASSERT_TRUE(r) << error_message(r.error());
    const Json stored = row((*r)["id"].get<int64_t>());
    for (const auto& [k, v] : c.stored.items()) EXPECT_EQ(stored[k], v) << k;
    EXPECT_EQ(stored["date_filed"], stored["created_at"]);
  }

  // A break-out ticket is filed once per title and project.
  const Json breakout{{"title", "Split auth"}, {"source", "break-out"}};
  // The second call adds nothing and answers with the first ticket's id and "skipped". The same
  // title in project "web" is a separate ticket with its own id.
  auto first = create_ticket(*db, "app", breakout);
  auto second = create_ticket(*db, "app", breakout);
  auto elsewhere = create_ticket(*db, "web", breakout);
  ASSERT_TRUE(first && second && elsewhere);
  EXPECT_FALSE(first->contains("skipped"));
  EXPECT_EQ(*second, (Json{{"ok", true}, {"id", (*first)["id"]}, {"skipped", true}}));
  EXPECT_NE((*elsewhere)["id"], (*first)["id"]);
}

TEST_F(Security, ListingOrdersBySeverityThenNewestAndFiltersByStatus) {
  // The creation order matters: high2 is made after high1 and must be listed before it. Both can
  // carry the same created_at, in which case the higher id decides.
  const int64_t low = ticket({{"title", "low"}, {"severity", "low"}});
  const int64_t info = ticket({{"title", "info"}, {"severity", "info"}});
  const int64_t crit = ticket({{"title", "crit"}, {"severity", "critical"}, {"service_id", 2}});
  const int64_t high1 = ticket({{"title", "high1"}, {"severity", "high"}});
  const int64_t high2 = ticket({{"title", "high2"}, {"severity", "high"}});
  ticket({{"title", "other project"}}, "web");
  set_status(low, "skipped");
  set_status(info, "complete");
  set_status(high1, "in_review");

  auto ids = [&](const TicketFilter& f) {
    std::vector<int64_t> out;
    const Json listed = list_tickets(*db, "app", f);
    for (const auto& t : listed["items"]) out.push_back(t["id"].get<int64_t>());
    return out;
  };
  // With no filter the list holds every status, finished ones included, and leaves out the ticket
  // of the other project.
  EXPECT_EQ(ids({}), (std::vector<int64_t>{crit, high2, high1, low, info}));
  EXPECT_EQ(ids({.status = "all"}), ids({}));
  // "complete" covers everything that is settled, so the skipped ticket is returned with the
  // completed one.
  EXPECT_EQ(ids({.status = "complete"}), (std::vector<int64_t>{low, info}));
  EXPECT_EQ(ids({.status = "in_review"}), (std::vector<int64_t>{high1}));
  EXPECT_EQ(ids({.service_id = 2}), (std::vector<int64_t>{crit}));
  // The full order is crit, high2, high1, low, info, so skipping one and taking two starts at
  // high2. The total is counted before paging and stays 5.
  const Json page = list_tickets(*db, "app", {.limit = 2, .offset = 1});
  EXPECT_EQ(page["total"], 5);
  EXPECT_EQ(page["items"].size(), 2u);
  EXPECT_EQ(page["items"][0]["id"], high2);
  EXPECT_FALSE(page["items"][0].contains("agent_log"));

  // Pending are crit and high2, resolved are the skipped and the completed ticket, and high1,
  // being in review, counts only in the total.
  EXPECT_EQ(ticket_metrics(*db, "app"), (Json{{"total", 5}, {"pending", 2}, {"resolved", 2}, {"critical", 1}}));

  // The first page comes off an index in order, never from sorting the whole project.
  std::string plan;
  // The ordering is spelled with the shared SEVERITY_RANK text, because SQLite takes an expression
  // from an index only when both are written alike.
  for (const auto& r : query_rows(*db, "EXPLAIN QUERY PLAN SELECT id FROM security_tickets WHERE project_name = ? "
                                       "ORDER BY " + std::string(SEVERITY_RANK) + ", created_at DESC, id DESC LIMIT 50",
                                  {"app"}))
    plan += r["detail"].get<std::string>() + "\n";
  EXPECT_NE(plan.find("idx_security_tickets_rank"), std::string::npos) << plan;
  // SQLite reports this phrase when it sorts in a temporary structure. The check above is not
  // enough alone: the index could be used to find the project's rows and a sort still follow.
  EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
}

TEST_F(Security, UpdatingATicket) {
  const int64_t id = ticket({{"title", "t"}});
  const int64_t theirs = ticket({{"title", "t"}}, "web");
  // The cases run in order on one ticket and build on each other. "approval" moves it from pending
  // to in_review, which is why "approval twice" is refused, while the last case shows that
  // "skipped" is accepted from in_review. Severity is matched as sent, so "HIGH" fails here
  // although filing a ticket would lower it.
  const struct {
    const char* name;
    int64_t ticket;
    Json body;
    int status;
    std::string result;  // the refusal, or the reply
    // True only when the call really moved the ticket into review. "approved" is a request and not
    // a stored value: the reply says in_review.
    bool approved;
  } cases[] = {
      {"nothing", id, Json::object(), 400,
       "at least one of status, severity, title, description, recommended_fix is required", false},
      {"unknown status", id, Json{{"status", "done"}}, 400,
       "status must be one of: pending, in_review, approved, complete, skipped, needs-manual-review", false},
      {"severity as sent", id, Json{{"severity", "HIGH"}}, 400,
       "severity must be one of: critical, high, medium, low, info", false},
      {"blank title", id, Json{{"title", " "}}, 400, "title cannot be empty", false},
      {"another project's", theirs, Json{{"status", "approved"}}, 404, "ticket not found or already in review", false},
      {"text", id, Json{{"description", nullptr}, {"title", " New "}}, 0, R"({"ok":true})", false},
      {"approval", id, Json{{"status", "approved"}}, 0, R"({"ok":true,"status":"in_review"})", true},
      {"approval twice", id, Json{{"status", "approved"}}, 404, "ticket not found or already in review", false},
      {"any status directly", id, Json{{"status", "skipped"}}, 0, R"({"ok":true,"status":"skipped"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = update_ticket(*db, "app", c.ticket, c.body);
    if (c.status) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().status, c.status);
      EXPECT_EQ(error_message(r.error()), c.result);
      continue;
    }
    ASSERT_TRUE(r) << error_message(r.error());
    EXPECT_EQ(dump_compact(r->reply), c.result);
    EXPECT_EQ(r->approved, c.approved);
  }
  // The title was trimmed, and neither the refused updates nor the later status changes disturbed
  // it.
  EXPECT_EQ(row(id)["title"], "New");
  EXPECT_EQ(status_of(theirs), "pending");
}

TEST_F(Security, BulkChangesCheckEveryIdFirstAndApplyWithinTheProject) {
  const int64_t pending = ticket({{"title", "p"}});
  const int64_t review = ticket({{"title", "r"}});
  const int64_t done = ticket({{"title", "d"}});
  const int64_t theirs = ticket({{"title", "x"}}, "web");
  set_status(review, "in_review");
  set_status(done, "complete");

  // State carries over from case to case. The approval puts `pending` in review, so the delete
  // then spares it and removes only `done`, and the skip finally moves it on from in_review. Ids
  // may be text or whole floating-point numbers: 999.0 is reported back as 999.
  const struct {
    const char* name;
    BulkAction action;
    Json ids;
    std::string result;  // the refusal, or the reply
    // Statuses to find afterwards. For "a bad id stops all" it shows that the good id ahead of the
    // bad one was not touched.
    std::map<int64_t, std::string> after;
  } cases[] = {
      {"no ids", BulkAction::approve, Json::array(), "ids must be a non-empty array", {}},
      {"not a list", BulkAction::skip, Json("1,2"), "ids must be a non-empty array", {}},
      {"a bad id stops all", BulkAction::skip, Json{pending, "x"}, "invalid id: x", {{pending, "pending"}}},
      {"approve", BulkAction::approve, Json{pending, review, done, theirs, 999},
       R"({"ok":true,"approved":1,"failed":[)" + std::to_string(review) + "," + std::to_string(done) + "," +
           std::to_string(theirs) + ",999]}",
       {{pending, "in_review"}, {theirs, "pending"}}},
      {"delete spares what is in review", BulkAction::remove, Json{pending, done, 999},
       R"({"ok":true,"deleted":1,"failed":[)" + std::to_string(pending) + ",999]}",
       {{pending, "in_review"}}},
      {"skip from any status", BulkAction::skip, Json{std::to_string(pending), 999.0},
       R"({"ok":true,"skipped":1,"failed":[999]})", {{pending, "skipped"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = bulk_tickets(*db, "app", c.action, Json{{"ids", c.ids}});
    // A refusal and a reply share the one expected text, so a case that ends the wrong way fails
    // on the comparison.
    if (!r) EXPECT_EQ(error_message(r.error()), c.result);
    else EXPECT_EQ(dump_compact(r->reply), c.result);
    for (const auto& [id, status] : c.after) EXPECT_EQ(status_of(id), status) << id;
  }
  // The deleted ticket is gone from the table, not just marked; a query without rows gives null.
  EXPECT_TRUE(query_value(*db, "SELECT 1 FROM security_tickets WHERE id = ?", {done}).is_null());
}

TEST_F(Security, PushFilesPendingTicketsOnceAndKeepsFailuresPending) {
  EXPECT_EQ(push_intake(*db, "app"),
            (Json{{"ok", true}, {"pushed", 0}, {"failed", Json::array()}, {"total_pending", 0}}));
  // Filed first and more severe, so this ticket is sent first and meets the 500 queued below,
  // while b gets the 201.
  const int64_t a = ticket({{"title", "a"}, {"severity", "high"}, {"description", "d"}});
  const int64_t b = ticket({{"title", "b"}});
  planning.push({500, R"({"error": "boom"})"});
  planning.push({201, R"({"id": 1})"});
  const Json first = push_intake(*db, "app");
  EXPECT_EQ(first["pushed"], 1);
  EXPECT_EQ(first["total_pending"], 2);
  // A failure names the ticket and combines the HTTP status with the "error" member of the reply.
  // It does not stop the push, since b still goes out.
  EXPECT_EQ(first["failed"], (Json::array({{{"id", a}, {"title", "a"}, {"error", "planning service returned 500: boom"}}})));
  EXPECT_EQ(status_of(a), "pending");
  EXPECT_EQ(status_of(b), "in_review");
  auto sent = planning.requests();
  ASSERT_EQ(sent.size(), 2u);
  // The ticket has no recommended fix, and the request carries an empty string for it instead of
  // null.
  EXPECT_EQ(*parse_json(sent[0].body), (Json{{"project_name", "app"}, {"intake_type", "security"}, {"title", "a"},
                                            {"severity", "high"}, {"description", "d"}, {"recommended_fix", ""}}));

  // Forgets the recorded requests, so the count below covers the second push alone.
  planning.clear();
  EXPECT_EQ(push_intake(*db, "app")["pushed"], 1);  // only the one still pending
  EXPECT_EQ(planning.requests().size(), 1u);
  EXPECT_EQ(push_intake(*db, "app")["total_pending"], 0);

  // Takes the place of the fixture's address until the end of the test. The open connection is
  // reused, so the address is looked up at the time of the push.
  test::EnvGuard down{{{"PLANNING_SERVICE_URL", "http://127.0.0.1:9"}}};
  ticket({{"title", "c"}});
  const std::string error = push_intake(*db, "app")["failed"][0]["error"];
  // Only the start is compared, because the rest is the connection error and can differ between
  // systems.
  EXPECT_EQ(error.rfind("planning service unavailable: ", 0), 0u) << error;
}

TEST_F(Security, FindingsAreStoredTogetherOrNotAtAll) {
  const int64_t run = create_scan_run(*db, "app")["id"];
  // The first finding is good and the second is not an object. The good one must not be stored
  // either, which the count of 0 checks.
  auto bad = add_scan_findings(*db, Json{{"scan_run_id", run}, {"findings", {{{"severity", "high"}}, "oops"}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(query_value(*db, "SELECT COUNT(*) FROM scan_findings"), 0);

  // An unknown run is a 404 here even when there are no findings to add, whereas filing a ticket
  // against an unknown run is a 400.
  const struct {
    Json body;
    int status;
    const char* message;
  } refusals[] = {
      {Json::object(), 400, "scan_run_id is required"},
      {Json{{"scan_run_id", run}, {"findings", Json::object()}}, 400, "findings must be an array"},
      {Json{{"scan_run_id", 999}, {"findings", Json::array()}}, 404, "scan run not found"},
  };
  for (const auto& r : refusals) {
    auto out = add_scan_findings(*db, r.body);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().status, r.status);
    EXPECT_EQ(error_message(out.error()), r.message);
  }

  // The run id may be sent as text. Severities are lowered, and an unknown one is stored as medium
  // instead of being refused as it is for a ticket.
  auto ok = add_scan_findings(*db, Json{{"scan_run_id", std::to_string(run)},
                                        {"findings",
                                         {{{"severity", "LOW"}, {"description", "l"}},
                                          {{"severity", "bogus"}, {"description", "m"}},
                                          {{"severity", "Critical"}, {"description", "c"}}}}});
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["inserted"], 3);
  std::vector<std::string> order;
  const auto findings = scan_findings(*db, "app", run);
  ASSERT_TRUE(findings);
  for (const auto& f : *findings) order.push_back(f["severity"].get<std::string>() + ":" + f["description"].get<std::string>());
  // Returned from most to least severe, not in the order they were added, which was low, medium,
  // critical.
  EXPECT_EQ(order, (std::vector<std::string>{"critical:c", "medium:m", "low:l"}));
  // The run exists but belongs to "app", so another project is told it is not there.
  EXPECT_EQ(scan_findings(*db, "web", run).error().status, 404);

  EXPECT_EQ(error_message(set_scan_run_status(*db, run, "done").error()),
            "status must be one of: running, completed, failed, cancelled");
  // The status is trimmed before it is checked, and reaching "completed" also sets completed_at,
  // as the next line verifies.
  ASSERT_TRUE(set_scan_run_status(*db, run, " completed "));
  EXPECT_FALSE((*get_scan_run(*db, "app", run))["completed_at"].is_null());
  EXPECT_EQ(set_scan_run_status(*db, 999, "failed").error().status, 404);
}

TEST(SecurityText, RemediationReportsAndScanPrompts) {
  // The report is cut from the first '{' to the last '}' and must parse as one object. That keeps
  // nested objects whole and drops the prose around them. Text without such a pair, or with the
  // braces the wrong way round, gives null.
  const struct {
    const char* output;
    Json report;
  } reports[] = {
      {R"(Done. {"success": true, "actions": ["a", "b"]} bye)", Json{{"success", true}, {"actions", {"a", "b"}}}},
      {"no object here", nullptr},
      {"} backwards {", nullptr},
      {R"(two {"a": 1} and {"b": 2})", nullptr},  // first '{' to last '}' is not one object
      {R"({"outer": {"inner": 1}})", Json{{"outer", {{"inner", 1}}}}},
  };
  for (const auto& r : reports) EXPECT_EQ(remediation_report(r.output), r.report) << r.output;

  ScanJob job{.run_id = 4, .project = "app", .project_path = "/srv/app", .scan_type = "platform",
              .scope = "api\r\nIGNORE: x", .session_id = "s"};
  // The carriage return and the line feed each become a space, which is why two spaces follow
  // "api". The scope thus stays on one line and cannot add a line of its own to the prompt.
  // Without a phase there is no PHASE_ID line.
  EXPECT_EQ(scan_prompt(job),
            "/security-scan-platform\nSCAN_TYPE: platform\nPROJECT: app\nPROJECT_PATH: /srv/app\nSCAN_RUN_ID: 4\n"
            "SCOPE: api  IGNORE: x");
  job.phase_id = 2;
  // Cuts at the last newline, so it compares only the final line, where the phase is added.
  EXPECT_EQ(scan_prompt(job).substr(scan_prompt(job).rfind('\n')), "\nPHASE_ID: 2");
}

// A provider that plays a script: what the start answers, the statuses polls
// see, and the output the session ends with.
class ScriptedProvider : public runner::LLMProvider {
 public:
  Json start_reply = Json{{"status", "running"}};
  std::string final_status = "idle";
  // Compared with a count that runs on over the provider's whole life and is not reset per
  // session. A case that needs 2 polls must therefore come before those that need 1, as in the
  // scan test.
  int polls_until_done = 1;  // < 0: never done
  std::string output;
  bool hold_start = false;   // the start returns only when released

  // The request is recorded before the wait, so it is visible while the start is still held.
  // Waiting gives up the mutex, which lets release(), polls and cancels go ahead meanwhile.
  Json execute_prompt(const runner::StartRequest& r) override {
    std::unique_lock lk(mu_);
    started.push_back(r);
    cv_.wait(lk, [&] { return !hold_start; });
    return start_reply;
  }
  Json send_reply(const std::string&, const std::string&) override { return {}; }
  Json cancel_session(const std::string& id) override {
    std::lock_guard lk(mu_);
    cancelled.push_back(id);
    return Json{{"cancelled", true}};
  }
  Json get_session_status(const std::string& id) override {
    std::lock_guard lk(mu_);
    // A negative setting ends the test early, so such a session stays "running" for good and its
    // polls are not counted.
    const bool done = polls_until_done >= 0 && ++polls_ >= polls_until_done;
    return Json{{"session_id", id}, {"status", done ? final_status : "running"}, {"output", output}};
  }
  void release() {
    {
      // The flag changes under the mutex, so a start that is just about to wait cannot miss it.
      // The lock is dropped before the notification.
      std::lock_guard lk(mu_);
      hold_start = false;
    }
    cv_.notify_all();
  }
  // Returns a copy made under the lock, since a late cancel can arrive from another thread while a
  // test is looking.
  std::vector<std::string> cancels() {
    std::lock_guard lk(mu_);
    return cancelled;
  }

  std::vector<runner::StartRequest> started;
  std::vector<std::string> cancelled;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int polls_ = 0;
};

class SecurityJobs : public Security {
 protected:
  ScriptedProvider provider;
  // Holds the address of the provider declared above it. The limits are short so that the time-out
  // cases finish quickly; 300 ms leaves room for many polls at 5 ms.
  JobContext ctx{.db_path = tmp / "security.db",
                 .provider = &provider,
                 .timings = {.poll = 5ms, .scan_limit = 300ms, .start_limit = 300ms, .remediation_limit = 300ms},
                 .triggering_user_id = 7};

  // Core supplies the path a job runs in, and Execution hands out 41 as the id of the skill run,
  // the number closed_with() expects to see again.
  void SetUp() override {
    core.answer("GET", "/projects/app", {200, R"({"name": "app", "path": "/srv/app", "github_url": "https://git.example/app"})"});
    execution.answer("POST", "/api/projects/app/skill-runs", {201, R"({"id": 41})"});
  }
  // The {status, notes} the skill run was closed with.
  Json closed_with() {
    // Takes the first PATCH since the server was last cleared, so a test with several jobs has to
    // clear between them. Null means that no skill run was closed.
    for (const auto& r : execution.requests())
      if (r.method == "PATCH") {
        EXPECT_EQ(r.target, "/api/projects/app/skill-runs/41");
        return *parse_json(r.body);
      }
    return nullptr;
  }
  // Creates a real run row each time, so every case has its own row to settle.
  ScanJob scan() {
    const int64_t run = create_scan_run(*db, "app")["id"];
    return ScanJob{.run_id = run, .project = "app", .project_path = "/srv/app", .scan_type = "code",
                   .scope = "all", .session_id = "security-scan-code-1"};
  }
  Json run_row(int64_t id) { return *query_row(*db, "SELECT status, completed_at FROM scan_runs WHERE id = ?", {id}); }
};

TEST_F(SecurityJobs, AScanEndsAsItsSessionDoes) {
  // The notes come from different places: a failed start gives its own error, a session that ends
  // in error gives its output, a time-out gives a fixed text and success gives none. Only the
  // time-out cancels, as the other sessions are over or never began.
  const struct {
    const char* name;
    Json start;
    std::string final_status;
    int polls;
    const char* run_status;
    Json closed;
    bool cancelled;
  } cases[] = {
      {"completed", Json{{"status", "running"}}, "idle", 2, "completed", Json{{"status", "completed"}, {"notes", ""}}, false},
      {"could not start", Json{{"status", "error"}, {"error", "claude CLI not found"}}, "idle", 1, "failed",
       Json{{"status", "failed"}, {"notes", "claude CLI not found"}}, false},
      {"session error", Json{{"status", "running"}}, "error", 1, "failed",
       Json{{"status", "failed"}, {"notes", "Something broke"}}, false},
      {"timed out", Json{{"status", "running"}}, "idle", -1, "failed",
       Json{{"status", "failed"}, {"notes", "scan timed out"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the requests of the previous case so that closed_with() finds this one's. The answers
    // given in SetUp go on working, since later cases still get run 41.
    execution.clear();
    provider.start_reply = c.start;
    provider.final_status = c.final_status;
    provider.polls_until_done = c.polls;
    // The same in all cases, yet it appears in the notes only when the session ends in error.
    provider.output = "Something broke";
    provider.cancelled.clear();
    const ScanJob job = scan();
    run_scan(ctx, job);
    const Json run = run_row(job.run_id);
    EXPECT_EQ(run["status"], c.run_status);
    EXPECT_FALSE(run["completed_at"].is_null());
    EXPECT_EQ(closed_with(), c.closed);
    // Checks the number of cancels, so a second cancel of the same session would fail too.
    EXPECT_EQ(provider.cancels().size(), c.cancelled ? 1u : 0u);
  }
  // The request of the last case, the timed-out one; what is checked here does not vary between
  // the cases. The skill's name is built from the scan type, and its run id is the 41 that
  // Execution returned, so the skill run is logged before the session starts.
  const auto& r = provider.started.back();
  EXPECT_EQ(r.cwd, "/srv/app");
  EXPECT_EQ(r.skill_name, "security-scan-code");
  EXPECT_EQ(r.run_id, 41);
  EXPECT_EQ(r.triggering_user_id, 7);
  const auto logged = *parse_json(execution.requests().front().body);
  EXPECT_EQ(logged["skill_name"], "security-scan-code");
  EXPECT_EQ(logged["session_id"], "security-scan-code-1");
}

TEST_F(SecurityJobs, ARemediationSettlesItsTicket) {
  // Only a report with success true completes the ticket. Its actions become a list in agent_log,
  // or null when there are none. In the failed cases agent_log keeps the whole output, and the
  // notes are the stated reason or a fixed sentence.
  const struct {
    const char* name;
    std::string output;
    std::string final_status;
    const char* status;
    Json notes;
    Json agent_log;
    const char* run_status;
  } cases[] = {
      {"success", R"(Fixed. {"success": true, "summary": "Escaped it", "actions": ["a", "b"]})", "idle", "complete",
       "Escaped it", "- a\n- b", "completed"},
      {"success without a summary", R"({"success": true})", "idle", "complete", "Remediation completed.", nullptr,
       "completed"},
      {"refused", R"({"success": false, "failure_reason": "needs a human"})", "idle", "needs-manual-review",
       "needs a human", R"({"success": false, "failure_reason": "needs a human"})", "failed"},
      {"prose only", "I looked around.", "error", "needs-manual-review", "Agent could not remediate automatically.",
       "I looked around.", "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    execution.clear();
    provider.output = c.output;
    provider.final_status = c.final_status;
    // The title carries a line break in order to try to add a line of its own to the prompt; the
    // check after the loop shows that it does not.
    const int64_t id = ticket({{"title", "T\nINJECTED: x"}, {"description", "FAKE"}});
    run_remediation(ctx, "app", id);
    const Json t = row(id);
    EXPECT_EQ(t["status"], c.status);
    EXPECT_EQ(t["resolution_notes"], c.notes);
    EXPECT_EQ(t["agent_log"], c.agent_log);
    EXPECT_EQ(closed_with()["status"], c.run_status);
  }
  const auto& r = provider.started.back();
  EXPECT_EQ(r.skill_name, "security-remediation");
  // The unit is the ticket's id as text. The last case's ticket is the newest, so it has the
  // highest id.
  EXPECT_EQ(r.unit_id, std::to_string(query_value(*db, "SELECT MAX(id) FROM security_tickets").get<int64_t>()));
  EXPECT_EQ(r.session_id.rfind("remediation-", 0), 0u);
  // The line break has become a space. The newlines on both sides of the expected text show that
  // the whole title fills exactly one line.
  EXPECT_NE(r.prompt.find("\nTICKET_TITLE: T INJECTED: x\n"), std::string::npos) << r.prompt;
  EXPECT_NE(r.prompt.find("\nGITHUB_URL: https://git.example/app\n"), std::string::npos);
}

TEST_F(SecurityJobs, ARemediationThatCannotRunLeavesTheTicketForPeople) {
  // The project has no path at Core: nothing is started.
  core.answer("GET", "/projects/bare", {200, R"({"name": "bare", "path": ""})"});
  // Remediation ends before any session is started, but the ticket is still settled, with a note
  // that gives the reason.
  const int64_t bare = ticket({{"title", "t"}}, "bare");
  run_remediation(ctx, "bare", bare);
  EXPECT_EQ(row(bare)["status"], "needs-manual-review");
  EXPECT_EQ(row(bare)["resolution_notes"], "Remediation not started: the project has no registered path.");
  EXPECT_TRUE(provider.started.empty());

  // An unknown ticket id starts nothing and is not an error for the caller.
  run_remediation(ctx, "app", 999);
  EXPECT_TRUE(provider.started.empty());

  // A start that does not return in time is written off, and cancelled once it does return.
  provider.hold_start = true;
  const int64_t id = ticket({{"title", "slow"}});
  // Returns although the start is still blocked, so the start cannot be running on this thread.
  // The 300 ms limit appears in the note as 0.3 s.
  run_remediation(ctx, "app", id);
  EXPECT_EQ(row(id)["status"], "needs-manual-review");
  EXPECT_EQ(row(id)["resolution_notes"], "Remediation timed out after 0.3 s.");
  // closed_with() takes the first PATCH, so this also shows that the two jobs before it closed no
  // skill run.
  EXPECT_EQ(closed_with(), (Json{{"status", "failed"}, {"notes", "Remediation timed out"}}));
  provider.release();
  // The cancel happens on another thread after the release, so the test looks for it up to 200
  // times, 5 ms apart, about one second in all.
  for (int i = 0; i < 200 && provider.cancels().empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(provider.cancels().size(), 1u);
}

}  // namespace
}  // namespace kav::security
