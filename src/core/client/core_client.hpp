#pragma once
// What other services ask Core: does a project or phase exist.
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "runtime/references.hpp"

namespace kav::core {

PeerLookup lookup_project(std::string_view name, const Policy& policy = VALIDATION);

// nullopt when the write may go ahead; otherwise the refusal text
// ("phase_id {id} does not exist in Core registry", or a non-integer id).
std::optional<std::string> validate_phase_id(const Json& phase_id, std::string_view logger);
// nullopt when the write may go ahead; "project '{name}' does not exist in Core registry" when Core says so.
std::optional<std::string> validate_project_name(std::string_view project, std::string_view logger);

}  // namespace kav::core
