#pragma once
// What Planning asks its peers: whether a Core phase or an Infrastructure
// service exists before it is written, which service and working folder a
// story points at, and badge events for the Gamification service.
//
// A validation that cannot get an answer lets the write through with a
// logged warning; a refused credential (401/403) is logged as an error,
// since it means the service key is wrong, not that the id is unknown.
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "runtime/error.hpp"

namespace kav::planning {

inline constexpr std::string_view LOGGER = "planning";

// nullopt when the write may go ahead, else the 400 refusal.
std::optional<Error> check_phase_id(const Json& phase_id);
std::optional<Error> check_service_id(const Json& service_id);

struct ServiceContext {
  Json service = nullptr;       // {"id", "name", "path", "description"} or null
  Json warning = nullptr;       // text when a service_id is set but cannot be used
  Json working_path = nullptr;  // project path joined with the service's path, or null
};

// Never fails: every problem ends up in `warning`.
ServiceContext resolve_service_context(const Json& service_id, std::string_view project);

// POSTs {"event_type", "metadata"} with the caller's own Authorization header
// (the Gamification service credits that user). Failures are printed on
// standard error and otherwise ignored.
void emit_badge_event(const std::string& authorization, std::string_view event_type, const Json& metadata);

}  // namespace kav::planning
