// The Design route table.
//
// Gates: GET needs a valid credential, POST and PATCH `member`, DELETE
// `admin`. Under the hosted profile a user reaches only projects of its own
// tenants; the backing documents are reached with the caller's credential,
// so Planning applies the same checks to them.
#include "design/db/design_db.hpp"
#include "design/routes/handlers.hpp"
#include "design/service.hpp"

namespace kav::design {
namespace {

using namespace handlers;
using http::Route;

constexpr Route ROUTES[] = {
    {"GET", "/api/projects/{project}/design/color-schemes", list_color_schemes},
    {"GET", "/api/projects/{project}/design/color-schemes/{id:int}", get_color_scheme},
    Route{"POST", "/api/projects/{project}/design/color-schemes", create_color_scheme}.answers(201),
    {"PATCH", "/api/projects/{project}/design/color-schemes/{id:int}", update_color_scheme},
    {"DELETE", "/api/projects/{project}/design/color-schemes/{id:int}", delete_color_scheme},
    {"GET", "/api/projects/{project}/design/flow-diagrams", list_flow_diagrams},
    {"GET", "/api/projects/{project}/design/flow-diagrams/{id:int}", get_flow_diagram},
    Route{"POST", "/api/projects/{project}/design/flow-diagrams", create_flow_diagram}.answers(201),
    {"PATCH", "/api/projects/{project}/design/flow-diagrams/{id:int}", update_flow_diagram},
    {"DELETE", "/api/projects/{project}/design/flow-diagrams/{id:int}", delete_flow_diagram},
};

std::string_view role_for(std::string_view method) {
  if (method == "DELETE") return "admin";
  if (method == "POST" || method == "PATCH") return "member";
  return "";
}

}  // namespace

std::span<const http::Route> routes() {
  return ROUTES;
}

http::ServiceConfig service_config() {
  auto c = http::ServiceConfig::of("design");
  c.db = &design_schema();
  c.tenant_gate = true;
  c.default_role = role_for;
  c.cors = http::Cors{"*", "GET,POST,PATCH,DELETE,OPTIONS", "Content-Type", true};
  c.startup_line = [](const http::StartInfo& s) {
    return "Design service listening on " + s.host + ":" + std::to_string(s.port);
  };
  c.log_startup = true;
  return c;
}

}  // namespace kav::design
