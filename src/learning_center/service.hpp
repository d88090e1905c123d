/*
 * Gives the HTTP runtime this service's configuration and route table.
 */
#pragma once
#include <span>

#include "runtime/server.hpp"

namespace kav::learning_center {
http::ServiceConfig service_config();
std::span<const http::Route> routes();
}  // namespace kav::learning_center
