#pragma once
// Where a project's software is deployed and tested: environments in
// promotion order, product modes, the platform catalog, which product modes
// run in which environment (pairings) with their deploy/test/promote
// instructions and promotion gates, and the per-epic record of promotion
// steps. Deleting a parent removes its children here: foreign keys are off in
// planning.db.
#include <functional>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "planning/access.hpp"
#include "runtime/db.hpp"
#include "runtime/error.hpp"

namespace kav::planning {

// ---- environments and product modes (project-scoped) ----
Json list_environments(Db& db, const std::string& project, std::optional<int64_t> active);
Result<Json> get_environment(Db& db, int64_t id);
Result<Json> create_environment(Db& db, const std::string& project, const Json& body);
Result<Json> update_environment(Db& db, int64_t id, const Json& body);
Result<Json> delete_environment(Db& db, int64_t id);
Json list_product_modes(Db& db, const std::string& project, std::optional<int64_t> active);
Result<Json> get_product_mode(Db& db, int64_t id);
Result<Json> create_product_mode(Db& db, const std::string& project, const Json& body);
Result<Json> update_product_mode(Db& db, int64_t id, const Json& body);
Result<Json> delete_product_mode(Db& db, int64_t id);

// ---- platforms (global, or one tenant's) ----
Result<Json> list_platforms(Db& db, const Access& caller, const std::optional<std::string>& tenant_id,
                            std::optional<int64_t> active);
Result<Json> get_platform(Db& db, const Access& caller, int64_t id);
Result<Json> create_platform(Db& db, const Access& caller, const Json& body);
Result<Json> update_platform(Db& db, const Access& caller, int64_t id, const Json& body);
Result<Json> delete_platform(Db& db, const Access& caller, int64_t id);

// ---- pairings, their actions and gates ----
Json list_env_product_modes(Db& db, int64_t environment_id, std::optional<int64_t> active);
Result<Json> create_env_product_mode(Db& db, const Access& caller, const Json& body);
Result<Json> update_env_product_mode(Db& db, const Access& caller, int64_t id, const Json& body);
Result<Json> delete_env_product_mode(Db& db, int64_t id);
Json list_env_actions(Db& db, int64_t pairing, const std::optional<std::string>& action_type);
Result<Json> create_env_action(Db& db, const Json& body);
Result<Json> update_env_action(Db& db, int64_t id, const Json& body);
Result<Json> delete_env_action(Db& db, int64_t id);
Json list_env_gates(Db& db, int64_t pairing);
Result<Json> create_env_gate(Db& db, const Json& body);
Result<Json> update_env_gate(Db& db, int64_t id, const Json& body);
Result<Json> delete_env_gate(Db& db, int64_t id);

// The project owning a row of this area (through its environment for
// pairings, actions and gates); nullopt when there is no such row.
std::optional<std::string> environment_project(Db& db, int64_t id);
std::optional<std::string> product_mode_project(Db& db, int64_t id);
std::optional<std::string> pairing_project(Db& db, int64_t id);
std::optional<std::string> action_project(Db& db, int64_t id);
std::optional<std::string> gate_project(Db& db, int64_t id);

// ---- reading and recording promotion ----
// The environment named by `environment_id`, or by project and name.
struct EnvRef {
  std::optional<std::string> environment_id, project, name;
};
Result<Json> environment_context(Db& db, const Access& caller, const EnvRef& ref,
                                 const std::optional<std::string>& product_mode,
                                 const std::optional<std::string>& action_type);
Result<Json> promotion_status(Db& db, const Access& caller, const EnvRef& ref,
                              const std::optional<std::string>& checks);
// Records (or updates) one step. A `promote` recorded as `passed` with the
// `checks` it rests on is refused (409) while a required gate fails.
Result<Json> record_promotion_step(Db& db, const Json& body);
Result<Json> epic_promotion_status(Db& db, const std::string& project, const std::string& epic);

}  // namespace kav::planning
