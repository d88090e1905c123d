#pragma once
// The Platform's routers: each a route table of thin handlers over the
// domain functions. Mounting order and profile rules live in service.cpp.
#include <span>

#include "platform/failure.hpp"
#include "runtime/call.hpp"
#include "runtime/router.hpp"

namespace kav::platform {

std::span<const http::Route> settings_routes();
std::span<const http::Route> wizard_drafts_routes();
std::span<const http::Route> scheduled_jobs_routes();
std::span<const http::Route> admin_routes();
std::span<const http::Route> project_databases_routes();
std::span<const http::Route> users_me_routes();
std::span<const http::Route> api_keys_routes();
std::span<const http::Route> project_api_keys_routes();
std::span<const http::Route> password_routes();
std::span<const http::Route> personal_access_tokens_routes();
std::span<const http::Route> notes_routes();
std::span<const http::Route> db_schema_routes();
std::span<const http::Route> project_start_checks_routes();

}  // namespace kav::platform
