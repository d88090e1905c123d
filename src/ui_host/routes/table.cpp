// The session host's route table. Starting a session names its project, so
// the tenant gate admits only callers of that project's tenant; a session of
// a project the caller may not see reads as an unknown one.
#include "runner/provider.hpp"
#include "runtime/peers.hpp"
#include "ui_host/routes/handlers.hpp"
#include "ui_host/service.hpp"

namespace kav::ui_host {
namespace {

using namespace handlers;
using http::Route;

constexpr Route ROUTES[] = {
    Route{"POST", "/api/session/start", start_session}.answers(201),
    {"GET", "/api/session/{id}", get_session},
    Route{"POST", "/api/session/{id}/reply", reply_to_session},
    Route{"POST", "/api/session/{id}/cancel", cancel_session},
    {"GET", "/api/session/{id}/raw", get_session_raw},
};

}  // namespace

std::span<const http::Route> routes() { return ROUTES; }

http::ServiceConfig service_config() {
  auto c = http::ServiceConfig::of("tavrel-ui");
  c.name = "ui-host";
  c.tenant_gate = true;
  c.reject_bad_json = true;
  c.startup_line = [](const http::StartInfo& s) {
    return "Session host listening on " + s.host + ":" + std::to_string(s.port);
  };
  c.log_startup = true;
  c.on_stop = [](http::Service&) { runner::cancel_all_sessions(); };
  return c;
}

}  // namespace kav::ui_host
