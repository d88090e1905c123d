#pragma once
// kav-planning: configuration and the ordered route table.
#include <span>

#include "runtime/server.hpp"

namespace kav::planning {
http::ServiceConfig service_config();
std::span<const http::Route> routes();
}  // namespace kav::planning
