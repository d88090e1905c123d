// The CLI's HTTP client against a recording peer: credentials, query
// encoding, retries and error texts.
#include <gtest/gtest.h>

#include "cli/client.hpp"
#include "cli/credentials.hpp"
#include "fakes/recording_server.hpp"
#include "runtime/profile.hpp"
#include "support/support.hpp"

namespace kav::cli {
namespace {

std::vector<double> g_waits;
// Takes the place of the real sleep, so retry tests finish at once. It is a free function without
// access to a test object, hence the global list.
void record_wait(double s) { g_waits.push_back(s); }

// The outcome as the commands print it: the data, or the error text.
struct Outcome {
  // send fills exactly one of the two, so a test may read the error whenever data is empty.
  std::optional<Json> data;
  std::optional<std::string> error;
};

Outcome send(const std::string& base, std::string_view method, std::string path,
             const std::optional<Json>& body = std::nullopt, QueryParams query = {}) {
  auto r = request(kav::peer("core"), {.method = method, .path = std::move(path), .query = std::move(query),
                                       .body = body, .base_url = base});
  if (r) return {*r, std::nullopt};
  return {std::nullopt, http_error_text(r.error())};
}

class ClientTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  // Declared after tmp and so destroyed before it: the variables are restored before the folder
  // they point to is removed.
  test::EnvGuard env;
  test::RecordingServer peer;
  void SetUp() override {
    env.set("DEPLOY_PROFILE", "saas");
    env.set("KAV_INSTALL_ROOT", tmp.path().string());
    env.set("KAV_CONTEXT", std::nullopt);
    // Clears a token the developer's shell may have set, which would otherwise change the
    // credential the tests expect.
    env.set("KAV_PAT", std::nullopt);
    env.set("INTERNAL_SERVICE_KEY", "k-env");
    // Must follow the env.set calls, so that the profile is worked out from the values just set.
    reset_profile_for_tests();
    g_waits.clear();
    set_sleep_for_tests(record_wait);
  }
  void TearDown() override {
    set_sleep_for_tests(nullptr);
    reset_profile_for_tests();
  }
};

TEST_F(ClientTest, QueryEncodingAndBody) {
  // The base ends in a slash and the path starts with one, yet the target has a single slash. The
  // %2F that is already encoded must not become %252F, the parameter without a value is dropped,
  // and the repeated id is kept in order.
  auto r = send(peer.url() + "/", "POST", "/stories/A%2FB", Json{{"x", "\xC3\xA9"}},
                {{"project", "a b"}, {"status", std::nullopt}, {"id", "1"}, {"id", "2"}});
  ASSERT_TRUE(r.data) << *r.error;
  auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/stories/A%2FB?project=a+b&id=1&id=2");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("X-Internal-Key"), "k-env");
  // The two UTF-8 bytes C3 A9 are one character, sent as an ASCII escape.
  EXPECT_EQ(seen[0].body, R"({"x": "\u00e9"})");
}

struct RetryCase {
  const char* name;
  std::string method;
  std::vector<int> statuses;  // replies in order
  size_t want_requests;
  // One wait lies between two requests, so three requests give two waits, 2 then 4 seconds, and
  // none after the last failure.
  std::vector<double> want_waits;
  std::optional<std::string> want_error;
};

// A 500 leaves open whether a write took effect, so POST stops after one request where GET goes on
// to three. 503 and 429 are repeated for writes as well.
TEST_F(ClientTest, RetriesOnlyWhatIsSafe) {
  const RetryCase cases[] = {
      {"503 then 200", "GET", {503, 200}, 2, {2.0}, std::nullopt},
      {"404 is final", "GET", {404}, 1, {}, "HTTP 404: no such thing"},
      {"500 three times", "GET", {500, 500, 500}, 3, {2.0, 4.0}, "HTTP 500: no such thing"},
      {"a write is not repeated after 500", "POST", {500}, 1, {}, "HTTP 500: no such thing"},
      {"a write is repeated after 503", "PATCH", {503, 201}, 2, {2.0}, std::nullopt},
      {"a write is repeated after 429", "POST", {429, 200}, 2, {2.0}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Drops the requests of the previous case and any reply it left unused. A client that asks too
    // often gets the fallback 200, and the request count shows it.
    peer.clear();
    g_waits.clear();
    for (int s : c.statuses) peer.push({s, s >= 400 ? R"({"error": "no such thing"})" : "{}"});
    auto r = send(peer.url(), c.method, "/x");
    EXPECT_EQ(peer.requests().size(), c.want_requests) << c.name;
    EXPECT_EQ(g_waits, c.want_waits) << c.name;
    EXPECT_EQ(r.error, c.want_error) << c.name;
  }
}

TEST_F(ClientTest, ErrorDetailFallsBackToDetailThenReason) {
  peer.push({422, R"({"detail": "bad field"})"});
  EXPECT_EQ(send(peer.url(), "GET", "/x").error, "HTTP 422: bad field");
  // The body is not JSON, so the text falls back to the standard reason phrase for 409.
  peer.push({409, "not json"});
  EXPECT_EQ(send(peer.url(), "GET", "/x").error, "HTTP 409: Conflict");
  // An empty body on success counts as an empty object, not as a parse error.
  peer.push({200, ""});
  EXPECT_EQ(send(peer.url(), "GET", "/x").data, Json::object());
}

// A refused connection means the request never arrived, so even a POST can be repeated without
// doing its work twice.
TEST_F(ClientTest, ConnectFailureIsRetriedEvenForWrites) {
  auto r = send("http://127.0.0.1:1", "POST", "/x", Json::object());
  EXPECT_EQ(g_waits, (std::vector<double>{2.0, 4.0}));
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error->find("Connection refused"), std::string::npos) << *r.error;
}

TEST_F(ClientTest, CredentialSources) {
  test::write_text(credential_file_path(), R"({"kav_token": "kav_pat_file", "email": "a@b"})");
  // File and environment both hold a token here; the environment wins, and its surrounding spaces
  // are trimmed.
  env.set("KAV_PAT", " kav_pat_env ");
  EXPECT_EQ(resolve_auth_header(peer.url())->second, "Bearer kav_pat_env");
  env.set("KAV_PAT", std::nullopt);
  EXPECT_EQ(resolve_auth_header(peer.url())->second, "Bearer kav_pat_file");
  // With both tokens gone, the key from SetUp is next, sent under its own header instead of as a
  // bearer token.
  clear_credential();
  EXPECT_EQ(resolve_auth_header(peer.url())->first, "X-Internal-Key");

  // Only in ../docker/.env relative to the working directory, quoted.
  env.set("INTERNAL_SERVICE_KEY", std::nullopt);
  // The spaces around the name and the equals sign and both layers of quotes must go, leaving
  // k-file.
  test::write_text(tmp / "docker/.env", "# comment\nOTHER=1\n INTERNAL_SERVICE_KEY = \"'k-file'\"\n");
  std::filesystem::create_directories(tmp / "work");
  const auto old_cwd = std::filesystem::current_path();
  // From work, the relative path ../docker/.env leads to the file just written. The working
  // directory belongs to the whole process, so it is put back before the test ends.
  std::filesystem::current_path(tmp / "work");
  EXPECT_EQ(resolve_auth_header("http://localhost:7855")->second, "k-file");
  // A key that lives in a file is never sent to another machine.
  EXPECT_FALSE(resolve_auth_header("https://api.example.com/planning").has_value());
  std::filesystem::current_path(old_cwd);
}

TEST_F(ClientTest, NoCredentialSendsNothing) {
  env.set("INTERNAL_SERVICE_KEY", std::nullopt);
  const auto old_cwd = std::filesystem::current_path();
  // Moves away from the source tree, where a real ../docker/.env could supply a key.
  std::filesystem::current_path(tmp.path());
  auto r = send(peer.url(), "GET", "/x");
  std::filesystem::current_path(old_cwd);
  EXPECT_EQ(r.error, std::string(NO_CREDENTIAL));
  // The error must come before any connection is used, so the peer has seen nothing.
  EXPECT_TRUE(peer.requests().empty());
}

}  // namespace
}  // namespace kav::cli
