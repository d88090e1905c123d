#pragma once
// What the Execution service asks other services. Every call carries the
// service key and waits at most 10 seconds; a failure comes back as a 502
// whose message names the peer: "planning service returned 503: down",
// "skills service unavailable: connection refused".
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "runtime/error.hpp"
#include "runtime/peers.hpp"

namespace kav::execution {

// The error text of a failed call to the peer with this key.
std::string peer_error_text(std::string_view key, const Error& e);

// Planning
Result<Json> planning_epics(std::string_view project);
Result<Json> planning_stories(std::string_view project);
Result<Json> planning_metrics_overview(std::string_view project);
Result<Json> planning_token_usage_by_epic(std::string_view project);
// A story's row ({"story": {...}}) and a status change, for the quality routes.
Result<Json> planning_story(std::string_view project, std::string_view story_id);
Result<Json> planning_set_story_status(std::string_view project, std::string_view story_id, const Json& status);
// Planning's intake, for test failures. These keep the peer's own refusal
// (status 0 when no answer came), so an upload can tell an outage from a refusal.
Result<Json> planning_find_bug_intake(std::string_view project, std::string_view title);
Result<Json> planning_update_intake(int64_t id, const Json& body);
Result<Json> planning_create_intake(const Json& body);
// Security and Skills
Result<Json> security_ticket_token_usage(std::string_view project);
Result<Json> skills_enhancement_token_usage();

// Core: whether the project is registered (any failure or empty reply: no).
bool core_project_exists(std::string_view project);

}  // namespace kav::execution
