#pragma once
// Core's route handlers, one per row of the route table (routes/table.cpp).
#include "runtime/call.hpp"

namespace kav::core::handlers {

using http::Call;

// projects
Result<Json> list_projects(Call&);
Result<Json> get_project(Call&);
Result<Json> create_project(Call&);
Result<Json> update_project(Call&);
Result<Json> delete_project(Call&);
std::optional<std::string> project_owner(Call&);

// phases
Result<Json> list_phases(Call&);
Result<Json> get_active_phase(Call&);
Result<Json> get_phase(Call&);
Result<Json> create_phase(Call&);
Result<Json> update_phase(Call&);
Result<Json> delete_phase(Call&);
Result<Json> get_first_phase_active(Call&);
std::optional<std::string> phase_owner(Call&);

}  // namespace kav::core::handlers
