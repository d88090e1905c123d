// The error texts of calls to other services.
#include "execution/peers.hpp"

#include <gtest/gtest.h>

#include "common/net.hpp"
#include "support/support.hpp"

namespace kav::execution {
namespace {

TEST(PeerErrors, NameThePeerAndWhatWentWrong) {
  const struct {
    PeerReply reply;
    std::string text;
  } cases[] = {
      {{503, Json{{"error", "down"}}, "HTTP 503: down"}, "planning service returned 503: down"},
      {{404, Json{{"detail", "gone"}}, "HTTP 404: gone"}, "planning service returned 404: Not Found"},
      {{500, Json(), "HTTP 500: Internal Server Error"}, "planning service returned 500: Internal Server Error"},
      {{0, Json(), "connection refused"}, "planning service unavailable: connection refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(peer_error_text("planning", c.reply), c.text);
}

TEST(PeerErrors, UnreachablePeerIsAnErrorValue) {
  test::EnvGuard env({{"SKILLS_SERVICE_URL", "http://127.0.0.1:" + std::to_string(find_free_port())}});
  auto r = skills_enhancement_token_usage();
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.error.starts_with("skills service unavailable: ")) << r.error;
}

}  // namespace
}  // namespace kav::execution
