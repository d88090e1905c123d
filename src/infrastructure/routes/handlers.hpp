#pragma once
// The Infrastructure route handlers, one per row of the route table (routes/table.cpp).
#include "runtime/call.hpp"

namespace kav::infrastructure::handlers {

using http::Call;

// services and their edges
Result<Json> list_services(Call&);
Result<Json> get_service(Call&);
Result<Json> service_exists(Call&);
Result<Json> create_service(Call&);
Result<Json> update_service(Call&);
Result<Json> delete_service(Call&);
Result<Json> list_service_dependencies(Call&);
Result<Json> list_service_dependents(Call&);
Result<Json> add_service_dependency(Call&);
Result<Json> delete_service_dependency(Call&);
Result<Json> list_dependencies(Call&);
Result<Json> add_dependency(Call&);
Result<Json> delete_dependency(Call&);
Result<Json> get_first_service_created(Call&);
std::optional<std::string> service_owner(Call&);
std::optional<std::string> dependency_owner(Call&);

// templates and file trees
Result<Json> list_templates(Call&);
Result<Json> get_validation_report(Call&);
Result<Json> get_template(Call&);
Result<Json> create_template(Call&);
Result<Json> update_template(Call&);
Result<Json> delete_template(Call&);
Result<Json> get_merged_tree(Call&);
Result<Json> merge_trees(Call&);
Result<Json> get_global_tree(Call&);

// static readers of a project's files
Result<Json> get_platform_stack(Call&);
Result<Json> get_platform_environments(Call&);
Result<Json> get_platform_containerization(Call&);
Result<Json> get_platform_cicd(Call&);

}  // namespace kav::infrastructure::handlers
