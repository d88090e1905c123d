#pragma once
// The service kit: a service is its configuration (the few points where
// services differ), its route table and a few lines of main().
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/call.hpp"
#include "runtime/db.hpp"
#include "runtime/http_types.hpp"
#include "runtime/peers.hpp"
#include "runtime/router.hpp"
#include "runtime/tenant_gate.hpp"

namespace kav::http {

struct Cors {
  std::string origin = "*";
  std::string methods;
  std::string headers;
  bool answer_preflight = true;
};

// The web front end's origin: ALLOWED_CORS_ORIGIN, else its default URL in the peer table.
std::string web_app_origin();

struct StartInfo {
  std::string host;  // as bound; "" shown as 0.0.0.0
  int port = 0;
  std::string db_path;  // absolute, "" without a database
};

class Service;

struct ServiceConfig {
  // A service of the peer table: its key as the name and logger, its port.
  static ServiceConfig of(std::string_view key);

  std::string name;                  // "planning"; public routes and log names
  std::string logger;                // logger name in log lines
  int default_port = 0;
  std::string default_host = "0.0.0.0";
  const DbSchema* db = nullptr;      // nullptr: the service has no database
  // Extra start-up options beyond --port/--host/--db, with defaults ("--content-dir").
  std::map<std::string, std::string> extra_options;

  // /health reply; the default is {"status": "ok"}.
  std::function<Response(Service&)> health;
  std::optional<Cors> cors;
  bool reject_bad_json = false;      // 400 {"error": "invalid JSON"} instead of treating it as {}
  bool not_found_with_target = false;  // 404 "Not found: {target}" instead of "not found"
  bool method_not_allowed = false;     // 405 for a known path under another method
  std::string error_key = "error";     // member carrying refusal messages
  // Unknown paths and methods are answered (404/405) before any credential
  // check, as a routing framework does; by default the credential comes first.
  bool route_before_auth = false;
  // A path capture of the wrong type answers 422 with a detail list instead
  // of 400 "invalid {name}".
  bool path_errors_as_detail = false;
  size_t max_body_bytes = 16u << 20;
  // Under the hosted profile, requests of user credentials reach only projects
  // of their own tenants (tenant_gate.hpp).
  bool tenant_gate = false;
  // Where the gate learns a project's tenant; by default Core, cached briefly.
  std::function<ProjectTenant(Call& call, const std::string& project)> project_tenant;

  // One information line per request ("{method} {target} {status}") on the logger.
  bool access_log = false;
  // Start-up line: printed on stdout, or logged when log_startup.
  std::function<std::string(const StartInfo&)> startup_line;
  bool log_startup = false;

  // Work to do after the database exists and before the port opens.
  std::function<void(Service&)> on_start;
  // Background work that must not start when the port cannot be bound:
  // on_listening runs once the port is bound, on_stop once serving has ended
  // (run() only; a service started in the background runs neither).
  std::function<void(Service&)> on_listening;
  std::function<void(Service&)> on_stop;
  // Replaces the credential check (the Platform service resolves callers its own way).
  // Returns a refusal, or nullopt with req.claims set.
  std::function<std::optional<Response>(Request&)> authenticate;
  // Minimum role by method when a route does not name one.
  std::function<std::string_view(std::string_view method)> default_role;
};

class Service {
 public:
  Service(ServiceConfig config, std::span<const Route> routes);
  const ServiceConfig& config() const { return config_; }
  const std::string& db_path() const { return db_path_; }
  const std::string& option(const std::string& name) const;  // extra option value
  DbPtr open_db() const;
  // A connection from the pool the requests use (health checks, start-up work).
  PooledDb pooled_db() const;

  // Parses --port/--host/--db and the extra options. Returns an error text.
  std::optional<std::string> parse_args(int argc, char** argv);
  void set_db_path(std::string path) { db_path_ = std::move(path); }

  // The whole request pipeline, without any network: tests call it directly.
  Response handle(Request& req);

  // Binds, runs on_start, prints the start-up line and serves until stopped.
  int run();
  // Binds to host:port (port 0 picks one) and serves on a background thread.
  int start_background(const std::string& host, int port);
  void stop();

 private:
  Response dispatch(Request& req);
  std::optional<Response> tenant_refusal(Call& call, const Route& route);
  Response refuse(std::string_view message, int status) const;
  Response refuse_credential(std::string_view message, int status) const;
  Response unrouted(const RouteMatch& m, const Request& req) const;
  void decorate(Response& res) const;
  void prepare();

  ServiceConfig config_;
  Router router_;
  std::string host_;
  int port_ = 0;
  std::string db_path_;
  std::map<std::string, std::string> options_;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// main() of a service: profile check, options, start-up, serve.
int run_service_main(ServiceConfig config, std::span<const Route> routes, int argc, char** argv);

// {"status": "ok", "db_path": <absolute path>, "tables": [<sorted names>]}:
// the health reply of the services that show their database.
Response health_with_tables(Service& service);

}  // namespace kav::http
