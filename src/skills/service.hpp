/*
 * Declares what an HTTP server needs to run the skills service: its configuration and a non-owning
 * view of its routes.
 */
#pragma once
#include <span>

#include "runtime/server.hpp"

namespace kav::skills {
http::ServiceConfig service_config();
std::span<const http::Route> routes();
}  // namespace kav::skills
