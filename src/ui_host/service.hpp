/*
 * Declares the settings and routes that main hands to run_service_main.
 */
#pragma once
#include <span>

#include "runtime/server.hpp"

namespace kav::ui_host {
http::ServiceConfig service_config();
std::span<const http::Route> routes();
}  // namespace kav::ui_host
