// The Learning Center route table: read-only documents.
#include "learning_center/docs.hpp"
#include "learning_center/routes/handlers.hpp"
#include "learning_center/service.hpp"
#include "runtime/peers.hpp"

namespace kav::learning_center {
namespace {

using namespace handlers;
using http::Route;

// The bare address and /docs share one handler, so both list the documents without their bodies.
constexpr Route ROUTES[] = {
    {"GET", "/", list_docs},
    {"GET", "/docs", list_docs},
    {"GET", "/docs/search", search_docs},
    {"GET", "/docs/{id:path}", get_doc},
};

}  // namespace

std::span<const http::Route> routes() { return ROUTES; }

http::ServiceConfig service_config() {
  auto c = http::ServiceConfig::of("learning-center");
  c.logger = "learning_center";
  c.default_host = "0.0.0.0";
  c.cors = http::Cors{http::web_app_origin(), "GET, OPTIONS", "Authorization, Content-Type, X-Internal-Key", true};
  // The default folder is worked out while the config is built. The document handlers read the
  // option back under this same key, so the two spellings must stay equal.
  c.extra_options = {{"content-dir", default_content_dir().string()}};
  // The port comes from the start information, so the line follows the port given at startup.
  c.startup_line = [](const http::StartInfo& s) { return "Learning Center -> http://localhost:" + std::to_string(s.port); };
  return c;
}

}  // namespace kav::learning_center
