// project_databases: each project's registered databases;
// project_start_checks: the one Project Start detector whose data lives here.
#include "platform/project_databases.hpp"

#include "platform/api_keys.hpp"
#include "platform/caller.hpp"
#include "platform/routes/routers.hpp"
#include "runtime/server.hpp"

namespace kav::platform {
namespace {

using namespace kav::http;

// The capture is named `project` so the tenant gate sees it.
Result<Json> get_list(Call& c) {
  return list_project_databases(c.db(), c.project());
}
Result<Json> post_entry(Call& c) {
  // Whatever ENTRY_BODY lets through goes on whole, so rules that tie several members together
  // belong in add_project_database.
  return add_project_database(c.db(), c.project(), c.body());
}
Result<Json> patch_entry(Call& c) {
  // The entry is addressed by project and name, the name coming from the path; a name in the body
  // is part of the change.
  return patch_project_database(c.db(), c.project(), c.param("db_name"), c.body());
}
Result<Json> delete_entry(Call& c) {
  // The delete yields no value of its own, so only its error is passed on; success becomes a null
  // Json to go with the route's 204 status.
  if (auto done = delete_project_database(c.db(), c.project(), c.param("db_name")); !done)
    return std::unexpected(done.error());
  return Json();
}
Result<Json> post_import(Call& c) {
  return import_project_databases(c.db(), c.project(), c.body());
}

Result<Json> get_github_cli_auth(Call& c) {
  // Looks for a key of the calling user for the named project, so two users can get different
  // answers about the same project. The get is covered by CHECK_QUERY, which makes project_name
  // required.
  const bool done =
      has_github_key(c.db(), current_user(c.req).user_id, c.req.query_values["project_name"].get<std::string>());
  // A missing key is a normal "pending" answer and not an error.
  return Json{{"step_key", "github_cli_auth"}, {"status", done ? "complete" : "pending"}};
}

// Used for both creating and patching, which is why no member is marked as required; a patch may
// send port alone.
constexpr Column ENTRY_BODY[] = {
    {.name = "name"},      {.name = "db_type"}, {.name = "origin"},
    {.name = "path"},      {.name = "host"},    {.name = "port", .type = ColType::integer},
    {.name = "db_schema"},
};
constexpr Column CHECK_QUERY[] = {{.name = "project_name", .required = true, .nullable = false}};

// Even listing needs admin. The import route declares no columns, so the shape of its body is a
// matter for import_project_databases.
constexpr Route PROJECT_DATABASES[] = {
    {"GET", "/projects/{project}/databases", get_list, MinRole::admin},
    Route{"POST", "/projects/{project}/databases/import-from-json", post_import, MinRole::admin},
    Route{"POST", "/projects/{project}/databases", post_entry, MinRole::admin, 201}.declares(ENTRY_BODY),
    Route{"PATCH", "/projects/{project}/databases/{db_name}", patch_entry, MinRole::admin}.declares(ENTRY_BODY),
    {"DELETE", "/projects/{project}/databases/{db_name}", delete_entry, MinRole::admin, 204},
};
// Viewer is enough here, as the reply holds only a status and never the key.
constexpr Route PROJECT_START_CHECKS[] = {
    Route{"GET", "/api/project-start-checks/github-cli-auth", get_github_cli_auth, MinRole::viewer}.declares(
        {}, CHECK_QUERY),
};

}  // namespace

// This file fills two routers, so each table has its own accessor and can be mounted separately.
std::span<const Route> project_databases_routes() {
  return PROJECT_DATABASES;
}
std::span<const Route> project_start_checks_routes() {
  return PROJECT_START_CHECKS;
}

}  // namespace kav::platform
