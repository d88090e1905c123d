/*
 * Assembles the platform service from its routers, configuration and start-up steps. Hosted-only
 * routers put themselves into a shared, mutex-guarded map through register_saas_router, and
 * mounted_routers picks them up under the saas profile. run_platform_main then sets the order:
 * profile check, boot guard, provider bootstrap, route list, server. The scheduler engine is
 * created and started by on_listening and stopped by on_stop.
 */
#include "platform/service.hpp"

#include <cstdio>
#include <map>
#include <mutex>

#include "common/log.hpp"
#include "common/numbers.hpp"
#include "platform/caller.hpp"
#include "platform/db/platform_db.hpp"
#include "platform/providers/registry.hpp"
#include "platform/routes/routers.hpp"
#include "platform/settings.hpp"
#include "runtime/auth.hpp"
#include "runtime/boot_guard.hpp"
#include "runtime/profile.hpp"

namespace kav::platform {
namespace {

// A function-local static, built on first use: routers register from static initialisers in other
// source files, whose order against this one is not defined.
std::mutex& saas_mu() {
  static std::mutex mu;
  return mu;
}
// Neither names nor routes are copied, so both must live as long as the program, as string
// literals and static arrays do.
std::map<std::string_view, std::span<const http::Route>>& saas_routers() {
  static std::map<std::string_view, std::span<const http::Route>> routers;
  return routers;
}

}  // namespace

bool register_saas_router(std::string_view name, std::span<const http::Route> routes) {
  std::lock_guard lk(saas_mu());
  // Registering a name again replaces its routes.
  saas_routers()[name] = routes;
  return register_loadable_module(name);
}

std::vector<Router> mounted_routers() {
  std::vector<Router> routers{
      {"settings", settings_routes()},
      {"wizard_drafts", wizard_drafts_routes()},
      {"scheduled_jobs", scheduled_jobs_routes()},
      {"admin", admin_routes()},
      {"project_databases", project_databases_routes()},
      {"users_me", users_me_routes()},
      {"api_keys", api_keys_routes()},
      {"project_api_keys", project_api_keys_routes()},
      {"password", password_routes()},
      {"personal_access_tokens", personal_access_tokens_routes()},
      {"notes", notes_routes()},
      {"db_schema", db_schema_routes()},
      {"project_start_checks", project_start_checks_routes()},
  };
  if (IS_SAAS()) {
    std::lock_guard lk(saas_mu());
    // Walks the fixed list rather than the map, so the mounting order follows the list, a
    // registered name outside it is not mounted, and a listed module that is not linked in is
    // skipped.
    for (auto name : SAAS_ONLY_MODULES)
      if (auto it = saas_routers().find(name); it != saas_routers().end()) {
        assert_saas_only(name);
        routers.push_back({name, it->second});
      }
  }
  return routers;
}

std::vector<http::Route> platform_routes() {
  std::vector<http::Route> routes;
  for (const auto& r : mounted_routers()) routes.insert(routes.end(), r.routes.begin(), r.routes.end());
  return routes;
}

http::ServiceConfig service_config() {
  auto c = http::ServiceConfig::of("platform");
  c.db = &platform_schema();
  // Browsers refuse cross-origin calls whose method or custom header is not listed here, so a
  // route that needs a new one must add it.
  c.cors = http::Cors{http::web_app_origin(), "GET, POST, PUT, PATCH, DELETE, OPTIONS",
                      "Authorization, Content-Type, X-Internal-Key", true};
  c.error_key = "detail";
  c.method_not_allowed = true;
  c.route_before_auth = true;
  c.path_errors_as_detail = true;
  c.authenticate = get_current_user;
  // Notes, project databases and schema documents belong to projects.
  c.tenant_gate = true;
  // Seconds between two polls of the hosted scheduler.
  c.extra_options = {{"scheduler-tick", "60"}};
  c.on_start = [](http::Service& svc) {
    // Credentials an older release kept in clear are sealed before anyone reads them.
    if (auto db = svc.pooled_db()) seal_stored_credentials(*db);
    if (IS_SAAS() && jwt_secret().empty())
      log_warning("platform", "JWT_SECRET is not configured: sign-in, refresh and registration are refused until it is set");
  };
  // The scheduler engine of the profile, on this service's database, once the
  // port is open; its start-up sweeps run on its own thread.
  c.on_listening = [](http::Service& svc) {
    if (IS_SAAS()) {
      // Seconds to milliseconds: "60" gives 60000. Text that does not parse counts as 60, and zero
      // or negative values are raised to 0.01, a tick of 10 ms, so the loop cannot spin without a
      // pause.
      const auto tick = std::chrono::milliseconds(
          static_cast<int64_t>(1000 * std::max(0.01, parse_float(svc.option("scheduler-tick")).value_or(60))));
      providers::register_provider<providers::SchedulerEngine>(
          std::make_shared<providers::InProcessScheduler>(svc.db_path(), tick));
    } else {
      providers::register_provider<providers::SchedulerEngine>(
          std::make_shared<providers::OSTriggerScheduler>(svc.db_path()));
    }
    // Resolves the engine registered just above, so registration has to come first; on_stop finds
    // it the same way.
    providers::resolve<providers::SchedulerEngine>()->start();
  };
  c.on_stop = [](http::Service&) { providers::resolve<providers::SchedulerEngine>()->stop(); };
  c.startup_line = [](const http::StartInfo& s) {
    return "Platform Service -> http://localhost:" + std::to_string(s.port) + " (" + profile_name(PROFILE()) + ")";
  };
  return c;
}

int run_platform_main(int argc, char** argv) {
  require_valid_profile();
  try {
    // A guard failure ends the program with its message and code 1, before providers or routes are
    // set up.
    run_desktop_boot_guard();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  providers::bootstrap();
  // Static, so the routes outlive this call and references to them stay good.
  static const std::vector<http::Route> routes = platform_routes();
  return http::run_service_main(service_config(), routes, argc, argv);
}

}  // namespace kav::platform
