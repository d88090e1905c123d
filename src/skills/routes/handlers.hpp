/*
 * Declares request handlers that share one signature, so that the route table can name them
 * directly: each takes the request as a Call and returns either the JSON to send or an error. They
 * are grouped by the data they work on, and the definitions are split among several source files
 * along similar lines.
 */
#pragma once
// The Skills service's route handlers, one per row of the route table (routes/table.cpp).
#include "runtime/call.hpp"

namespace kav::skills::handlers {

using http::Call;

// skill maps
Result<Json> get_map(Call&);
Result<Json> post_map(Call&);
Result<Json> post_map_bulk(Call&);
Result<Json> delete_map(Call&);
Result<Json> get_skill_projects(Call&);
Result<Json> get_project_skill_versions(Call&);
Result<Json> get_skills_activated(Call&);

// enhancements
Result<Json> get_enhancements_token_usage(Call&);
Result<Json> get_enhancements(Call&);
Result<Json> post_enhancement(Call&);
// Shares its name with the registry function in the enclosing namespace and hides it here, so
// handlers must call that one as skills::delete_enhancement.
Result<Json> delete_enhancement(Call&);
Result<Json> get_skill_enhancements(Call&);
Result<Json> post_skill_enhancement(Call&);
Result<Json> delete_skill_enhancement(Call&);

// versions
Result<Json> get_versions(Call&);
Result<Json> post_version(Call&);
Result<Json> post_seed_versions(Call&);
Result<Json> get_version(Call&);
Result<Json> get_skill_version(Call&);
Result<Json> get_skill_versions(Call&);
Result<Json> get_skill_version_diff(Call&);

// the library
Result<Json> get_catalogue(Call&);
Result<Json> get_skill(Call&);
Result<Json> get_permissions(Call&);
Result<Json> patch_permissions(Call&);

// project trees
Result<Json> post_broadcast_reconcile(Call&);
Result<Json> get_drift(Call&);
Result<Json> post_reconcile(Call&);
Result<Json> post_sync_to_path(Call&);
Result<Json> get_graph(Call&);
Result<Json> post_generate_graph(Call&);

}  // namespace kav::skills::handlers
