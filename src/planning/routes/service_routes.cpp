// Routes of the service itself: configuration and the project rename.
#include "common/files.hpp"
#include "planning/project_rename.hpp"
#include "planning/routes/handlers.hpp"
#include "runtime/paths.hpp"
#include "runtime/server.hpp"

namespace kav::planning::handlers {
namespace {

// The installation's version: `version` of its package.json, else "unknown".
Json installed_version() {
  auto text = read_file(install_root() / "package.json");
  if (!text) return "unknown";
  auto doc = parse_json(*text);
  if (!doc || !doc->is_object() || !(*doc)["version"].is_string()) return "unknown";
  return (*doc)["version"];
}

}  // namespace

Result<Json> get_config(Call& c) {
  return Json{{"db_path", c.service().db_path()}, {"version", installed_version()}, {"port", peer("planning").port}};
}

Result<Json> post_project_rename(Call& c) {
  return rename_project(c.db(), c.project(), c.body().value("new_name", Json()));
}

}  // namespace kav::planning::handlers
