#pragma once
// The Project Start checklist: ten onboarding steps in a fixed order, each
// detected live by the service that owns its data.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/db.hpp"
#include "runtime/error.hpp"
#include "runtime/http_types.hpp"

namespace kav::execution {

struct StartStep {
  std::string_view key, label, explanation, tab;
};
const std::array<StartStep, 10>& start_steps();

// "n_a" when the project never had a code-review bug, "complete" when every
// one is `resolved`, else "pending".
std::string bugs_fixed_status(Db& db, const std::string& project);

// Manual state kept per project and step (not consulted by the checklist).
Result<std::string> start_step_state(Db& db, const std::string& project, const std::string& step_key);
Result<Json> set_start_step_state(Db& db, const std::string& project, const std::string& step_key,
                                  const std::string& status);
Json list_start_step_states(Db& db, const std::string& project);

// {"steps": [...], "warnings"?}: every detector asked at once, each with a
// short time-out; 404 when Core does not know the project. `credential` is
// the caller's own header, which the GitHub detector needs.
Result<Json> project_start_checklist(Db& db, const std::string& project, const http::HeaderList& credential);

}  // namespace kav::execution
