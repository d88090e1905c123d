// The error texts of calls to other services.
#include "execution/peers.hpp"

#include <gtest/gtest.h>

#include "common/net.hpp"
#include "support/support.hpp"

namespace kav::execution {
namespace {

// Checks the texts built from a peer's status and error body, then makes one real call to a port
// where nothing listens.
TEST(PeerErrors, NameThePeerAndWhatWentWrong) {
  // Only an "error" key is quoted; a body with "detail" or nothing falls back to the standard
  // reason phrase. Status 0 means no answer arrived.
  const struct {
    Error error;
    std::string text;
  } cases[] = {
      {{503, Json{{"error", "down"}}}, "planning service returned 503: down"},
      {{404, Json{{"detail", "gone"}}}, "planning service returned 404: Not Found"},
      {{500, Json::object()}, "planning service returned 500: Internal Server Error"},
      {{0, Json{{"error", "connection refused"}}}, "planning service unavailable: connection refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(peer_error_text("planning", c.error), c.text);
}

TEST(PeerErrors, UnreachablePeerIsAnErrorValue) {
  test::EnvGuard env({{"SKILLS_SERVICE_URL", "http://127.0.0.1:" + std::to_string(find_free_port())}});
  auto r = skills_enhancement_token_usage();
  ASSERT_FALSE(r);
  // Callers see 502, not the internal 0.
  EXPECT_EQ(r.error().status, 502);
  EXPECT_TRUE(error_message(r.error()).starts_with("skills service unavailable: ")) << error_message(r.error());
}

}  // namespace
}  // namespace kav::execution
