// The request view through a real listening Planning server: project
// resolution, request reading, the ETag, and badge events sent after the
// reply without ever holding it up.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/crypto.hpp"
#include "fakes/recording_server.hpp"
#include "planning/routes/handlers.hpp"
#include "planning/service.hpp"
#include "runtime/http_client.hpp"
#include "support/support.hpp"

namespace kav::planning {
namespace {

using http::Call;
using http::Route;

// Set as INTERNAL_SERVICE_KEY for the server and sent by call() as X-Internal-Key, so the two
// sides agree.
constexpr const char* KEY = "dispatch-test-key";

// Returns what the server resolved from the request, so tests can read it from the reply. An
// absent n gives -1; a malformed one is expected to end in a 400 instead.
Result<Json> echo(Call& c) { return Json{{"project", c.project()}, {"n", c.query_int("n").value_or(-1)}}; }
// Asks for the badge before the reply is built. The event itself goes out after the reply, and
// only if the request succeeded.
Result<Json> add_thing(Call& c) {
  handlers::send_badge_after_reply(c, "thing_added", Json{{"kind", c.body().value("kind", "")}});
  return echo(c);
}
// Asks for a badge and then fails, to show that the event is dropped along with the refused
// request.
Result<Json> refuse(Call& c) {
  handlers::send_badge_after_reply(c, "thing_added", Json::object());
  return fail(409, "no");
}
// Keys out of alphabetical order and a non-ASCII letter make the body as sent differ from the
// sorted form the ETag is computed over.
Result<Json> tagged(Call& c) { return handlers::with_etag(c, Json{{"b", "é"}, {"a", {1, 2.5}}}); }

constexpr Route ROUTES[] = {
    Route{"POST", "/things", add_thing}.answers(201),
    {"POST", "/refused", refuse},
    Route{"GET", "/things", echo}.answers(201),
    {"GET", "/tagged", tagged},
    Route{"PATCH", "/api/projects/{project}/things", echo}.answers(201),
    Route{"GET", "/items/{n:digits}", echo}.answers(201),
};

// One service, one recording server and one temporary directory serve the whole suite. Recorded
// badge requests therefore carry over from test to test, and a test that counts them has to clear
// the recorder first.
class Dispatch : public ::testing::Test {
 protected:
  static inline std::unique_ptr<test::TempDir> tmp;
  static inline std::unique_ptr<test::RecordingServer> gamification;
  static inline std::unique_ptr<test::EnvGuard> env;
  static inline std::unique_ptr<http::Service> service;
  static inline int port = 0;

  // Order matters: the recording server must be running before its URL can go into the
  // environment, and the environment is set before the service is built.
  static void SetUpTestSuite() {
    tmp = std::make_unique<test::TempDir>();
    gamification = std::make_unique<test::RecordingServer>();
    env = std::make_unique<test::EnvGuard>(
        std::map<std::string, std::optional<std::string>>{{"INTERNAL_SERVICE_KEY", KEY},
                                                          {"GAMIFICATION_SERVICE_URL", gamification->url()},
                                                          {"KAV_CONTEXT", std::nullopt}});
    service = std::make_unique<http::Service>(service_config(), ROUTES);
    service->set_db_path((*tmp / "planning.db").string());
    // Port 0 lets the system pick a free port; the number returned is the one call() connects to.
    port = service->start_background("127.0.0.1", 0);
  }
  // Takes things down in reverse: the service stops first, while its database directory,
  // environment and badge receiver still exist.
  static void TearDownTestSuite() {
    service->stop();
    service.reset();
    env.reset();
    gamification.reset();
    tmp.reset();
  }
  // A transport failure is recorded as a test failure and an empty result is returned, so the
  // caller's own checks still run. Leaving out the Authorization header also keeps a request from
  // sending a badge.
  static HttpResult call(const std::string& method, const std::string& target, const std::optional<std::string>& body,
                         bool with_authorization = true, int timeout_ms = 10000) {
    http::HeaderList h{{"X-Internal-Key", KEY}};
    if (with_authorization) h.emplace_back("Authorization", "Bearer user-token");
    auto r = http_request(method, "http://127.0.0.1:" + std::to_string(port) + target, h, body, timeout_ms);
    if (!r) ADD_FAILURE() << r.error().message;
    return r.value_or(HttpResult{});
  }
  // Badges arrive after the reply, so this polls for up to 200 times 10 ms, about two seconds. It
  // returns whatever has been recorded by then, which may be fewer or more than n, so callers must
  // check the size.
  static std::vector<test::Recorded> wait_for_events(size_t n) {
    for (int i = 0; i < 200 && gamification->requests().size() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return gamification->requests();
  }
};

TEST_F(Dispatch, ProjectComesFromPathQueryOrBody) {
  // The source depends on the route and method. A path capture wins over the body and is
  // percent-decoded; GET uses the first query value and ignores a body; POST ignores the query and
  // falls back from an empty project_name to project. A body that is not JSON counts as empty,
  // giving project "" and no error.
  const struct {
    const char* method;
    const char* target;
    std::optional<std::string> body;
    std::string project;
  } cases[] = {
      {"GET", "/things?project=a&project=b", std::nullopt, "a"},
      {"GET", "/things?project=", std::nullopt, ""},
      {"GET", "/things/?project=q", R"({"project_name": "ignored on GET"})", "q"},
      {"POST", "/things?project=ignored", R"({"project_name": "", "project": "fallback"})", "fallback"},
      {"POST", "/things", R"({"project_name": "named"})", "named"},
      {"POST", "/things", "{not json", ""},
      {"PATCH", "/api/projects/my%20app%2Fv2/things", R"({"project_name": "body"})", "my app/v2"},
  };
  for (const auto& c : cases) {
    // Sent without Authorization, so the POST cases leave no badge events behind for later tests.
    auto r = call(c.method, c.target, c.body, false);
    EXPECT_EQ(r.status, 201) << c.target << " " << r.body;
    EXPECT_EQ(parse_json(r.body).value_or(Json())["project"], c.project) << c.method << " " << c.target;
  }
}

TEST_F(Dispatch, UnusableInputIsRefusedWith400) {
  // A fraction is refused, not rounded. Valid JSON of the wrong type is an error here, even null,
  // whereas text that does not parse at all was accepted as an empty body in the test above.
  const struct {
    const char* method;
    const char* target;
    std::optional<std::string> body;
    std::string error;
  } cases[] = {
      {"GET", "/things?n=x", std::nullopt, "n must be an integer"},
      {"GET", "/things?n=1.5", std::nullopt, "n must be an integer"},
      {"POST", "/things", "[1, 2]", "request body must be a JSON object"},
      {"POST", "/things", "null", "request body must be a JSON object"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body, false);
    EXPECT_EQ(r.status, 400) << c.target;
    EXPECT_EQ(r.body, dump_line(Json{{"error", c.error}})) << c.target;
  }
  EXPECT_EQ(parse_json(call("GET", "/things?n=7", std::nullopt).body).value()["n"], 7);
}

TEST_F(Dispatch, RowIdCapturesAreDigitsOrNoMatch) {
  // Leading zeros are fine, but a sign or a trailing letter means the route does not match, so the
  // answer is 404 and not a 400 about a bad number.
  EXPECT_EQ(call("GET", "/items/012", std::nullopt).status, 201);
  for (const char* target : {"/items/abc", "/items/-1", "/items/+1", "/items/1x"}) {
    auto r = call("GET", target, std::nullopt);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, dump_line(Json{{"error", std::string("Not found: ") + target}})) << target;
  }
}

TEST_F(Dispatch, EtagIsTheQuotedMd5OfTheSortedBody) {
  auto r = call("GET", "/tagged", std::nullopt);
  // The hash covers the body with its keys sorted, while the reply keeps the handler's order, b
  // before a. Two replies that differ only in key order thus share an ETag.
  EXPECT_EQ(r.header("ETag"), "\"" + md5_hex(R"({"a": [1, 2.5], "b": "\u00e9"})") + "\"");
  EXPECT_EQ(r.body, R"({"b": "\u00e9", "a": [1, 2.5]})");
}

TEST_F(Dispatch, BadgeGoesOutAfterASuccessfulReplyWithTheCallersCredential) {
  gamification->clear();
  ASSERT_EQ(call("POST", "/things", R"({"kind": "bug"})").status, 201);
  auto seen = wait_for_events(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/badges/events");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer user-token");
  // The service's internal key came in with the request but must not be passed on; the caller's
  // Authorization is.
  EXPECT_EQ(seen[0].header("X-Internal-Key"), std::nullopt);
  EXPECT_EQ(parse_json(seen[0].body), Json({{"event_type", "thing_added"}, {"metadata", {{"kind", "bug"}}}}));

  // No event for a refused request, nor for a caller without Authorization.
  gamification->clear();
  EXPECT_EQ(call("POST", "/refused", "{}").status, 409);
  EXPECT_EQ(call("POST", "/things", "{}", false).status, 201);
  ASSERT_EQ(call("POST", "/things", R"({"kind": "last"})").status, 201);  // a marker that events still flow
  // An event that is not sent cannot be waited for, so the marker request stands in. Had either
  // earlier request sent one, the size or the kind "last" would not match.
  seen = wait_for_events(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(parse_json(seen[0].body).value()["metadata"]["kind"], "last");
}

TEST_F(Dispatch, AFailedBadgeIsOneLineOnStandardErrorAndNothingElse) {
  // Standard error goes to a file for the while, read until the line shows.
  const fs::path log = *tmp / "stderr.log";
  // Flushed before the switch so that text already buffered does not land in the log file.
  std::fflush(stderr);
  // Keeps a copy of the real standard error to restore afterwards. An ASSERT between here and the
  // restore would return early and leave the rest of the run writing to the file.
  const int saved = ::dup(2);
  FILE* f = std::fopen(log.c_str(), "w");
  ::dup2(::fileno(f), 2);
  // Scripts the reply to the badge request: the status and the error text must both show up in the
  // logged line.
  gamification->push({500, R"({"error": "boom"})"});
  const auto r = call("POST", "/things", "{}");
  std::string text;
  // Waits up to 500 times 10 ms for the line, because the badge is sent after the reply has
  // already come back.
  for (int i = 0; i < 500 && text.find("[badges]") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    text = test::read_text(log);
  }
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::fclose(f);
  EXPECT_EQ(r.status, 201);
  // The whole file is compared, so any extra output during the request fails the test too.
  EXPECT_EQ(text, "[badges] thing_added emission failed (non-blocking): HTTP 500: boom\n");
}

TEST_F(Dispatch, AGamificationServiceThatNeverAnswersDoesNotHoldTheReply) {
  // A socket that accepts connections into its backlog and never answers:
  // the badge call waits its full time-out there.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind picks a free one, and getsockname reads it back for the URL
  // below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Replaces the suite's badge URL until the end of this test, when the guard goes out of scope.
  test::EnvGuard silent({{"GAMIFICATION_SERVICE_URL", "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port))}});

  // Were the event sent before the reply, this call would outlast its own
  // time-out, which is shorter than the badge's.
  auto r = call("POST", "/things", "{}", true, 2000);
  EXPECT_EQ(r.status, 201);
  ::close(fd);
}

}  // namespace
}  // namespace kav::planning
