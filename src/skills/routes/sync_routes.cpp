// Work on project trees: drift, reconciliation, syncing into a run's folder,
// and the skills graph.
#include "skills/graph.hpp"
#include "skills/routes/handlers.hpp"
#include "skills/sync.hpp"

namespace kav::skills::handlers {

Result<Json> post_broadcast_reconcile(Call& c) {
  try {
    return broadcast_reconcile(c.db(), live_env(), c.param("skill"),
                               [&](const std::string& project) { return c.can_see_project(project); });
  } catch (const std::exception& e) {
    return std::unexpected(Error{500, Json{{"ok", false}, {"error", e.what()}}});
  }
}

Result<Json> get_drift(Call& c) { return check_drift(c.db(), live_env(), c.project()); }

Result<Json> post_reconcile(Call& c) { return reconcile_project(c.db(), live_env(), c.project()); }

Result<Json> post_sync_to_path(Call& c) {
  // It writes into whatever folder it is given: only our own services may ask.
  if (!c.is_service_key()) return fail(403, "sync-skills-to-path needs the service key");
  return sync_to_path(c.db(), live_env(), c.project(), c.body());
}

Result<Json> get_graph(Call& c) { return skills_graph(c.db(), live_env(), c.project(), c.query("from"), c.query("to")); }

Result<Json> post_generate_graph(Call& c) { return generate_skills_graph(c.db(), live_env(), c.project()); }

}  // namespace kav::skills::handlers
