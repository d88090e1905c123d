#pragma once
// kav-platform: the router table mounted by profile, the service's
// configuration on the kit, and its start-up.
#include <span>
#include <string_view>
#include <vector>

#include "runtime/server.hpp"

namespace kav::platform {

struct Router {
  std::string_view name;
  std::span<const http::Route> routes;
};

// Hosted-only routers announce themselves here when they are linked into the
// program (see saas/); they are mounted under saas only.
bool register_saas_router(std::string_view name, std::span<const http::Route> routes);

// The routers of the process's profile, in mounting order.
std::vector<Router> mounted_routers();
// Their routes, flattened; the Service keeps pointers into this vector.
std::vector<http::Route> platform_routes();

http::ServiceConfig service_config();

// Boot guard, providers, then the service until it is stopped.
int run_platform_main(int argc, char** argv);

}  // namespace kav::platform
