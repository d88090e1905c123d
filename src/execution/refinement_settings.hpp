#pragma once
// What a refinement review looks at: per-project categories of observations,
// the factory defaults and seeding a project with them.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/db.hpp"
#include "runtime/error.hpp"

namespace kav::execution {

struct DefaultCategory {
  std::string_view name, scope_key, description;
  std::vector<std::string_view> observations;
};
// The factory defaults, in their fixed order; each observation's type is its
// category's scope key.
const std::vector<DefaultCategory>& default_categories();
// [{"name", "type", "category_name"}...] in table order.
Json default_observations();

// "invalid type '{type}'; must be one of [...]" unless `type` is an observation type.
std::optional<std::string> observation_type_error(const Json& type);

Json list_categories(Db& db, const std::string& project);
Result<Json> create_category(Db& db, const std::string& project, const Json& body);
std::optional<Json> get_category(Db& db, int64_t id);
Result<Json> update_category(Db& db, int64_t id, const Json& body);
Result<Json> delete_category(Db& db, int64_t id);
std::optional<std::string> category_project(Db& db, int64_t id);

Json list_category_observations(Db& db, int64_t category_id, bool enabled_only);
Result<Json> create_observation(Db& db, int64_t category_id, const Json& body);
// Every observation of the project, in category then observation order,
// each with "category_name".
Json list_project_observations(Db& db, const std::string& project, bool enabled_only);
std::optional<Json> get_observation(Db& db, int64_t id);
Result<Json> update_observation(Db& db, int64_t id, const Json& body);
Result<Json> delete_observation(Db& db, int64_t id);
std::optional<std::string> observation_project(Db& db, int64_t id);

struct SeedCounts {
  int64_t inserted_categories = 0, inserted_observations = 0, skipped_categories = 0;
};
// Inserts the default categories the project lacks (by name) with their
// observations; with `reset` the project's categories go first. The caller
// owns the transaction.
SeedCounts seed_refinement_settings(Db& db, const std::string& project, bool reset);

}  // namespace kav::execution
