// kav-gamification end to end: the catalog at start, who may record what,
// concurrent events, the kav badge commands, and a story completed through
// the real kav-planning counting for the user who completed it.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "e2e/harness.hpp"
#include "support/platform_fixture.hpp"

namespace kav::test {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

// Runs kav-gamification as a real process, beside a real kav-core and kav-planning that use the
// same database directory, and checks what it counts and awards for each user. Requests go through
// as() or, by way of the kav command, through kav(); both take a caller's name and look up that
// caller's token. Stored rows are read straight from the badge database with file(). The counts
// last for the whole suite, so the tests use different callers to keep their numbers apart, and
// the test that restarts the service has to stay last.
class Gamification : public ::testing::Test {
 protected:
  static inline std::unique_ptr<ServiceProcess> svc, core, planning;
  static inline std::unique_ptr<PlatformFixture> accounts;
  static inline std::map<std::string, std::string> token;  // caller -> personal access token
  // Filled in during setup and read again by the notification test, which waits for this one to
  // run out.
  static inline int64_t early_notification = 0;

  // The badge service comes first because the others need its directory and its URL. Planning is
  // last, as it needs the addresses of both.
  static void SetUpTestSuite() {
    svc = std::make_unique<ServiceProcess>("kav-gamification");
    // With one KAV_DB_DIR all three processes see the same platform database, so a token made once
    // works everywhere. Without it the planner's token would mean nothing to Planning.
    const Env shared{{"KAV_DB_DIR", svc->db_dir().string()}};
    core = std::make_unique<ServiceProcess>("kav-core", std::vector<std::string>{}, shared);
    Env peers = shared;
    peers["CORE_SERVICE_URL"] = core->base_url();
    // Infrastructure is not started here; loopback port 1 normally has no listener, so calls to it
    // fail quickly.
    peers["INFRASTRUCTURE_SERVICE_URL"] = "http://127.0.0.1:1";
    peers["GAMIFICATION_SERVICE_URL"] = svc->base_url();
    planning = std::make_unique<ServiceProcess>("kav-planning", std::vector<std::string>{}, peers);
    accounts = std::make_unique<PlatformFixture>(svc->db_dir() / "platform/platform.db");
    // viewer and reader share a role but are different users, which lets a test show that one
    // cannot touch the other's notification. guest has a role outside the known ones.
    const std::pair<const char*, const char*> callers[] = {
        {"member", "member"}, {"viewer", "viewer"},  {"reader", "viewer"}, {"crowd", "member"},
        {"cli", "member"},    {"planner", "member"}, {"guest", "guest"}};
    for (const auto& [who, role] : callers)
      token[who] = accounts->add_token(accounts->add_user(std::string(who) + "@x", role));
    // Made first, so its timer has run out by the time the later tests look.
    early_notification = as("reader", "POST", "/api/badges/notifications", Json{{"badge_code", "x"}}).json["id"];
  }
  // Planning goes first, since it holds the addresses of the other two.
  static void TearDownTestSuite() {
    planning.reset();
    core.reset();
    svc.reset();
    accounts.reset();
  }
  static HttpCall as(const std::string& who, const std::string& method, const std::string& target,
                     const std::optional<Json>& body = std::nullopt) {
    // "key" sends the service key and no user; "nobody" turns that key off and sends nothing. Any
    // other name must be in token, or at() throws.
    if (who == "key") return svc->call(method, target, body);
    if (who == "nobody") return svc->call(method, target, body, {}, false);
    return svc->call(method, target, body, {{"Authorization", "Bearer " + token.at(who)}}, false);
  }
  static Json stats(const std::string& who) { return as(who, "GET", "/api/badges/stats").json; }
  static Db file() { return Db((svc->db_dir() / "badges/badges.db").string(), SQLite::OPEN_READWRITE, 10000); }  // waits out the service's writes
  // kav as `who` (a personal access token), or with the service key alone for "key".
  static CmdResult kav(const std::string& who, const std::vector<std::string>& args) {
    // Starts from the service's own environment, so kav gets the same settings, then adds the two
    // addresses it calls.
    Env env = svc->env();
    env["GAMIFICATION_SERVICE_URL"] = svc->base_url();
    env["PLANNING_SERVICE_URL"] = planning->base_url();
    // For "key" no personal token is handed over, which leaves kav without a user identity.
    env["KAV_PAT"] = who == "key" ? std::nullopt : std::optional<std::string>(token.at(who));
    return run_bin("kav", args, env, svc->data_dir().string());
  }
};

TEST_F(Gamification, CallersAndRoutes) {
  // The two refusals differ: no credential at all is 401, while the service key is a valid
  // credential without a user and gets 400.
  const RouteCase cases[] = {
      {"nobody", "GET", "/health", {}, 200, {{"status", "ok"}}},
      {"nobody", "GET", "/api/badges", {}, 401, {{"error", "Authorization header with Bearer token required"}}},
      {"key", "GET", "/api/badges", {}, 400, {{"error", "no user identity for this request"}}},
      {"key",
       "POST",
       "/api/badges/events",
       Json{{"event_type", "x"}},
       400,
       {{"error",
         "no user identity for this request -- a service-to-service (X-Internal-Key) call has nothing to "
         "attribute a badge event to"}}},
      {"key", "GET", "/api/badges/stats", {}, 400, {{"error", "no user identity for this request"}}},
      // A role outside the known four may record and look, but not read the rest.
      {"guest", "POST", "/api/badges/events", Json{{"event_type", "guest_visit"}}, 200, nullptr},
      {"guest", "GET", "/api/badges", {}, 200, nullptr},
      {"guest", "GET", "/api/badges/stats", {}, 403, {{"error", "Role 'viewer' or higher required"}}},
      {"viewer", "POST", "/api/badges/events", Json{{"event_type", "page"}}, 200, nullptr},
      {"viewer", "GET", "/api/onboarding", {}, 200, nullptr},
      {"viewer",
       "POST",
       "/api/badges/events",
       Json::object(),
       400,
       {{"error", "\"event_type\" is required and must be a non-empty string"}}},
      {"viewer", "POST", "/api/badges/notifications/abc/dismiss", {}, 400, {{"error", "invalid notification id"}}},
      {"viewer", "POST", "/api/badges/notifications/999/dismiss", {}, 200, {{"dismissed", false}}},
      {"viewer", "GET", "/api/badges/nothing", {}, 404, {{"error", "not found"}}},
  };
  expect_route_cases(cases, [](const RouteCase& c) { return as(c.who, c.method, c.target, c.body); });
  // The service key counted nothing for anybody.
  auto db = file();
  // The refused service-key event used type x, so a row under that name would mean it had been
  // counted anyway.
  EXPECT_EQ(query_value(db, "SELECT COUNT(*) FROM user_stats WHERE stat_key = 'x'"), 0);

  // A body that is not JSON counts as {}.
  auto garbled = svc->raw("POST", "/api/badges/events", "{not json",
                          {{"Authorization", "Bearer " + token.at("viewer")}, {"Content-Type", "application/json"}});
  EXPECT_EQ(garbled.status, 400);
  EXPECT_EQ(garbled.json["error"], "\"event_type\" is required and must be a non-empty string");

  // Sent with no credential at all, as a browser does for a preflight.
  auto preflight = svc->raw("OPTIONS", "/api/badges", std::nullopt, {});
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.header("Access-Control-Allow-Methods"), "GET,POST,OPTIONS");
  EXPECT_EQ(preflight.header("Access-Control-Allow-Headers"), "Content-Type");
  EXPECT_EQ(as("viewer", "GET", "/api/badges").header("Access-Control-Allow-Origin"), "*");
}

TEST_F(Gamification, FiftyConcurrentEventsCountFiftyAndAwardEachBadgeOnce) {
  // Sized before the threads start; each holds a reference to its own element, which stays valid
  // only because the vector is never resized.
  std::vector<HttpCall> replies(50);
  std::vector<std::thread> threads;
  for (auto& r : replies)
    threads.emplace_back([&r] {
      r = as("crowd", "POST", "/api/badges/events", Json{{"event_type", "learning_center_page_opened"}});
    });
  for (auto& t : threads) t.join();

  // A multiset keeps duplicates, so a badge announced in two replies would show up as an extra
  // entry. The replies are merged because it is not known which request crosses which threshold.
  std::multiset<std::string> announced;
  for (const auto& r : replies) {
    ASSERT_EQ(r.status, 200) << r.body;
    for (const auto& code : r.json["newly_earned"]) announced.insert(code.get<std::string>());
  }
  const std::multiset<std::string> expected{"lc-i-can-read",     "lc-chapter-one", "lc-book-larva",
                                            "lc-page-turner",    "lc-book-worm",   "lc-voracious-reader",
                                            "lc-book-butterfly", "bm-leveling-up", "bm-double-digits"};
  EXPECT_EQ(announced, expected);
  // Fewer than 50 would mean that two requests read the same old count and one update was lost.
  EXPECT_EQ(stats("crowd")["learning_center_page_opened"], 50);
  auto db = file();
  // The self-join finds rows that have the same user and badge but different ids, so 0 means no
  // badge was stored twice for anyone.
  EXPECT_EQ(query_value(db,
                        "SELECT COUNT(*) FROM user_badges_earned e JOIN user_badges_earned f ON "
                        "f.user_id = e.user_id AND f.badge_code = e.badge_code AND f.id <> e.id"),
            0);
  // This badge is not among those earned, and its progress stands at 50. The user is found through
  // the butterfly badge, which only crowd earns in this suite.
  EXPECT_EQ(query_value(db,
                        "SELECT current_count FROM user_badge_progress p WHERE badge_code = 'lc-encyclopedia' AND "
                        "user_id = (SELECT user_id FROM user_badges_earned WHERE badge_code = 'lc-book-butterfly')"),
            50);
}

TEST_F(Gamification, AStoryCompletedThroughPlanningCountsForTheUserWhoCompletedIt) {
  ASSERT_EQ(core->call("POST", "/projects", Json{{"name", "shop"}, {"path", "/srv/shop"}}).status, 201);
  ASSERT_EQ(
      planning
          ->call("POST", "/stories",
                 Json{{"project_name", "shop"}, {"epic_id", "EPIC-1"}, {"story_id", "EPIC-1-S01"}, {"title", "Pay"}})
          .status,
      201);
  // Put in review by an agent run (the service key), completed by the planner.
  ASSERT_EQ(
      planning->call("PATCH", "/stories/EPIC-1-S01", Json{{"project_name", "shop"}, {"status", "in_review"}}).status,
      200);
  // The change is made with the planner's token, so the completion has a user to be credited to;
  // the step to in_review before it had none.
  auto done = kav("planner", {"set-status", "--project=shop", "--story=EPIC-1-S01", "--status=completed"});
  ASSERT_EQ(done.code, 0) << done.err;
  // The event follows Planning's reply.
  Json counted;
  // Polls up to 100 times, 50 ms apart, about five seconds. The condition also stores each reply
  // in counted, so the check below uses the last one seen.
  for (int i = 0; i < 100 && !(counted = stats("planner")).contains("story_completed"); ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(counted["story_completed"], 1);
  // Another user's counts stay untouched.
  EXPECT_FALSE(stats("member").contains("story_completed"));
}

TEST_F(Gamification, KavBadgeCommands) {
  // This caller has done nothing yet, so the command must print an empty array and still exit with
  // 0. The exact badge lists below depend on that clean start.
  auto none = kav("cli", {"list-badges", "--earned-only"});
  ASSERT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(parse_json(none.out), Json::array());

  auto logged = kav("cli", {"log-badge-event", "--event-type=project_created", R"(--metadata={"doc_id": 42})"});
  ASSERT_EQ(logged.code, 0) << logged.err;
  EXPECT_EQ(parse_json(logged.out), Json::array({"proj-getting-started", "bm-leveling-up"}));
  auto again = kav("cli", {"log-badge-event", "--event-type=project_created"});
  // Two of the four Easy Projects badges open its Medium tier.
  EXPECT_EQ(parse_json(again.out), Json::array({"proj-twos-company", "bm-double-digits"}));

  auto earned = kav("cli", {"list-badges", "--earned-only"});
  std::set<std::string> codes;
  // If the output were not JSON, the fallback would leave the loop empty and the comparison of
  // codes would fail.
  const Json earned_list = parse_json(earned.out).value_or(Json());
  for (const auto& b : earned_list) {
    EXPECT_EQ(b["state"], "awarded");
    codes.insert(b["code"].get<std::string>());
  }
  EXPECT_EQ(codes,
            (std::set<std::string>{"proj-getting-started", "proj-twos-company", "bm-leveling-up", "bm-double-digits"}));
  EXPECT_EQ(parse_json(kav("cli", {"list-badges"}).out)->at("categories").size(), 23u);
  EXPECT_EQ((*parse_json(kav("cli", {"get-badge-stats"}).out))["project_created"], 2);
  // Relies on the Projects category being third in the summary; the two obtained are the badges
  // logged above.
  EXPECT_EQ((*parse_json(kav("cli", {"get-badge-category-summary"}).out))["categories"][2]["tiers"]["easy"],
            (Json{{"obtained", 2}, {"total", 4}}));
  EXPECT_EQ(parse_json(kav("cli", {"get-latest-badge-awards", "--limit=1"}).out)->size(), 1u);
  // A limit of 0 means no limit: all four awards come back, not none.
  EXPECT_EQ(parse_json(kav("cli", {"get-latest-badge-awards", "--limit=0"}).out)->size(), 4u);

  const struct {
    const char* who;
    std::vector<std::string> args;
    // Only the start of the message is compared, because the rest of a JSON parse error is the
    // parser's own wording.
    std::string error_starts;
  } refused[] = {
      {"cli", {"log-badge-event"}, "--event-type is required"},
      {"cli", {"log-badge-event", "--event-type=x", "--metadata={x"}, "--metadata must be valid JSON: parse error"},
      {"cli", {"log-badge-event", "--event-type=x", "--metadata=[1]"}, "--metadata must be a JSON object"},
      {"key", {"log-badge-event", "--event-type=x"}, "HTTP 400: no user identity for this request"},
  };
  for (const auto& r : refused) {
    auto out = kav(r.who, r.args);
    // A refused command exits with 1, keeps standard output empty and puts a JSON object on
    // standard error, so scripts can rely on the separation.
    EXPECT_EQ(out.code, 1) << r.args.back();
    EXPECT_EQ(out.out, "");
    auto message = parse_json(out.err).value_or(Json::object()).value("error", "");
    EXPECT_TRUE(message.starts_with(r.error_starts)) << out.err;
  }
  // Still 2: none of the refused commands above added to this count.
  EXPECT_EQ(stats("cli")["project_created"], 2);
}

TEST_F(Gamification, NotificationsAreDismissedByHandOrWhenTheyRunOut) {
  auto made = as("viewer", "POST", "/api/badges/notifications", Json{{"badge_code", "lc-i-can-read"}});
  ASSERT_EQ(made.status, 201);
  const std::string dismiss = "/api/badges/notifications/" + made.json["id"].dump() + "/dismiss";
  EXPECT_EQ(as("reader", "POST", dismiss).json, (Json{{"dismissed", false}}));  // not the reader's
  EXPECT_EQ(as("viewer", "POST", dismiss).json, (Json{{"dismissed", true}}));
  // A second dismissal is no error, but it reports false because nothing was left to dismiss.
  EXPECT_EQ(as("viewer", "POST", dismiss).json, (Json{{"dismissed", false}}));

  // The one made at start runs out twenty seconds later, through the timer thread.
  auto db = file();
  Json dismissed_at;
  // 300 tries at 100 ms give about thirty seconds, more than the twenty the notification lasts
  // even if it had only just been made.
  for (int i = 0; i < 300; ++i) {
    dismissed_at = query_value(db, "SELECT dismissed_at FROM badge_notifications WHERE id = ?", {early_notification});
    if (!dismissed_at.is_null()) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(dismissed_at.is_string());
}

// Last: it restarts the service.
TEST_F(Gamification, AFreshServiceHasTheCatalogAndASecondStartLeavesItAsItIs) {
  // This connection is separate from the service's and stays open across the restart.
  auto db = file();
  EXPECT_EQ(query_value(db, "SELECT COUNT(*) FROM badge_definitions"), 271);
  // Looks for the message of the first start, when the table was still empty.
  EXPECT_NE(svc->output().find("badge catalog: 271 badge(s) added"), std::string::npos);
  EXPECT_NE(svc->output().find("Gamification service listening on 127.0.0.1:" + std::to_string(svc->port())),
            std::string::npos);
  // The edit makes an overwrite visible: a start that wrote the catalog again would put the old
  // title back.
  exec_sql(db, "UPDATE badge_definitions SET title = 'Mine' WHERE code = 'lc-i-can-read'");
  // Takes all columns, ordered by id, so added, removed or changed rows all break the comparison
  // after the restart.
  const Json before = query_rows(db, "SELECT * FROM badge_definitions ORDER BY id");
  svc->stop();
  svc->start();
  EXPECT_EQ(query_rows(db, "SELECT * FROM badge_definitions ORDER BY id"), before);
}

}  // namespace
}  // namespace kav::test
