/*
 * Maps the HTTP routes for projects and phases onto registry functions and describes the core
 * service to the code that runs it. A handler pulls path, query or JSON values out of the request,
 * passes them with the context's database to one registry function, and turns the result into a
 * response. ROUTES pairs a method and path with its handler, and the two functions at the end hand
 * out that table and the service's settings.
 */
#include "core/service.hpp"

#include "common/log.hpp"
#include "core/db/core_db.hpp"
#include "core/registry.hpp"

namespace kav::core {
namespace {

using namespace kav::http;

// A missing parameter becomes an empty string, so the registry functions called with it have to
// deal with an empty project name.
std::string query(const Request& req, const char* name) { return req.query_param(name).value_or(""); }

Response r_list_projects(Request&, RequestContext& ctx) { return json_reply(Json{{"projects", list_projects(ctx.db())}}); }
Response r_get_project(Request& req, RequestContext& ctx) { return to_response(get_project(ctx.db(), req.param("name"))); }
// A successful create answers 201; handlers that pass no status leave it to the default of
// to_response.
Response r_create_project(Request& req, RequestContext& ctx) { return to_response(create_project(ctx.db(), req.json), 201); }
Response r_update_project(Request& req, RequestContext& ctx) {
  return to_response(update_project(ctx.db(), req.param("name"), req.json));
}
Response r_delete_project(Request& req, RequestContext& ctx) {
  return to_response(delete_project(ctx.db(), req.param("name")));
}
Response r_list_phases(Request& req, RequestContext& ctx) { return to_response(list_phases(ctx.db(), query(req, "project"))); }
Response r_active_phase(Request& req, RequestContext& ctx) {
  return to_response(active_phase(ctx.db(), query(req, "project")));
}
Response r_get_phase(Request& req, RequestContext& ctx) { return to_response(get_phase(ctx.db(), req.int_param("id"))); }
Response r_create_phase(Request& req, RequestContext& ctx) { return to_response(create_phase(ctx.db(), req.json), 201); }
Response r_update_phase(Request& req, RequestContext& ctx) {
  return to_response(update_phase(ctx.db(), req.int_param("id"), req.json));
}
Response r_delete_phase(Request& req, RequestContext& ctx) {
  return to_response(delete_phase(ctx.db(), req.int_param("id")));
}
Response r_first_phase_active(Request& req, RequestContext& ctx) {
  return to_response(first_phase_active(ctx.db(), query(req, "project_name")));
}

// The name in braces has to match the key its handler reads: {id:int} goes with int_param("id"),
// {name} with param("name").
constexpr Route ROUTES[] = {
    {"GET", "/projects", r_list_projects},
    {"POST", "/projects", r_create_project},
    {"GET", "/projects/{name}", r_get_project},
    {"PATCH", "/projects/{name}", r_update_project},
    {"DELETE", "/projects/{name}", r_delete_project},
    {"GET", "/phases", r_list_phases},
    {"POST", "/phases", r_create_phase},
    {"GET", "/phases/active", r_active_phase},
    {"GET", "/phases/{id:int}", r_get_phase},
    {"PATCH", "/phases/{id:int}", r_update_phase},
    {"DELETE", "/phases/{id:int}", r_delete_phase},
    {"GET", "/project-start-checks/first-phase-active", r_first_phase_active},
};

}  // namespace

// The span points into a constant with static storage, so it stays valid after the call.
std::span<const http::Route> routes() { return ROUTES; }

http::ServiceConfig service_config() {
  http::ServiceConfig c;
  c.name = "core";
  c.logger = "core";
  c.default_port = 7848;
  // Only the address is kept, so core_schema() has to return an object that outlives the config.
  c.db = &core_schema();
  c.reject_bad_json = true;
  c.health = health_with_tables;
  c.startup_line = [](const StartInfo& s) {
    return "Core service listening on " + s.host + ":" + std::to_string(s.port) + " (db: " + s.db_path + ")";
  };
  c.log_startup = true;
  return c;
}

}  // namespace kav::core
