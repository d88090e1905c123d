// The Security route table. GET rows are tried in this order, so the fixed
// endings come before the id captures. Captures are named the way a bad one
// is reported: /security-tickets/abc answers 400 "invalid ticket id".
//
// Gates: GET needs a valid credential, POST and PATCH `member`, DELETE
// `admin`. Under the hosted profile a user reaches only projects of its own
// tenants; a scan run of another tenant reads as a missing one.
#include "security/db/security_db.hpp"
#include "security/routes/handlers.hpp"
#include "security/service.hpp"

namespace kav::security {
namespace {

using namespace handlers;
using http::Route;

constexpr Route ROUTES[] = {
    {"GET", "/api/projects/{project}/security/metrics", get_metrics},
    {"GET", "/api/projects/{project}/security-tickets-token-usage", get_token_usage},
    {"GET", "/api/projects/{project}/security-tickets", list_tickets},
    {"GET", "/api/projects/{project}/security-tickets/{ticket id:int}", get_ticket},
    {"GET", "/api/projects/{project}/security/scan/{run id:int}/findings", get_scan_findings},
    {"GET", "/api/projects/{project}/security/scan/{run id:int}", get_scan_run},
    Route{"POST", "/api/projects/{project}/security-tickets", create_ticket}.answers(201),
    {"POST", "/api/projects/{project}/security-tickets/bulk-approve", bulk_approve},
    {"POST", "/api/projects/{project}/security-tickets/bulk-skip", bulk_skip},
    Route{"POST", "/api/projects/{project}/security/scan", start_scan}.answers(201),
    {"POST", "/api/projects/{project}/security/push-intake", push_intake},
    {"PATCH", "/api/projects/{project}/security-tickets/{ticket id:int}", update_ticket},
    {"DELETE", "/api/projects/{project}/security-tickets/bulk", bulk_delete},
    Route{"POST", "/api/internal/scan-runs", create_scan_run}.answers(201),
    Route{"POST", "/api/internal/scan-findings", add_scan_findings}.answers(201),
    Route{"PATCH", "/api/internal/scan-runs/{run id:int}", set_scan_run_status}.owned_by(scan_run_owner,
                                                                                        "scan run not found"),
};

std::string_view role_for(std::string_view method) {
  if (method == "DELETE") return "admin";
  if (method == "POST" || method == "PATCH") return "member";
  return "";
}

}  // namespace

std::span<const http::Route> routes() { return ROUTES; }

http::ServiceConfig service_config() {
  auto c = http::ServiceConfig::of("security");
  c.db = &security_schema();
  c.tenant_gate = true;
  c.default_role = role_for;
  c.cors = http::Cors{"*", "GET,POST,PATCH,DELETE,OPTIONS", "Content-Type", true};
  c.startup_line = [](const http::StartInfo& s) {
    return "Security service listening on " + s.host + ":" + std::to_string(s.port);
  };
  c.log_startup = true;
  return c;
}

}  // namespace kav::security
