#pragma once
// What other services ask Core: does a project or phase exist. A validation
// that cannot reach Core lets the write through with a logged warning; a
// 401/403 from Core is an authorisation failure, logged as such, never "not found".
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace kav::core {

std::string core_service_url();  // CORE_SERVICE_URL, else the context's core URL

enum class Lookup { found, not_found, unauthorized, unavailable };

struct CoreLookup {
  Lookup outcome = Lookup::unavailable;
  Json data;          // the row when found
  std::string error;  // what went wrong otherwise
};

inline constexpr int VALIDATION_TIMEOUT_MS = 3000;

CoreLookup lookup_project(std::string_view name, int timeout_ms = VALIDATION_TIMEOUT_MS);
CoreLookup lookup_phase(int64_t id, int timeout_ms = VALIDATION_TIMEOUT_MS);

// nullopt when the write may go ahead; otherwise the refusal text
// ("phase_id {id} does not exist in Core registry", or a non-integer id).
std::optional<std::string> validate_phase_id(const Json& phase_id, std::string_view logger);
// nullopt when the write may go ahead; "project '{name}' does not exist in Core registry" when Core says so.
std::optional<std::string> validate_project_name(std::string_view project, std::string_view logger);

}  // namespace kav::core
