#pragma once
// Milestones of a project: their routes and progress statistics, categories,
// the built-in templates, milestone-epic links, the abbreviation check, and
// the phase operations that move milestones, epics and stories between phases.
#include <optional>
#include <string>

#include "common/json.hpp"
#include "planning/work_items.hpp"
#include "runtime/db.hpp"
#include "runtime/error.hpp"

namespace kav::planning {

inline constexpr size_t MAX_ABBREVIATION = 4;

struct MilestoneQuery {
  std::optional<int64_t> phase_id;
  bool include_stats = false;
  bool include_archived = false;
};
Json list_milestones(Db& db, const std::string& project, const MilestoneQuery& q);
Result<Json> get_milestone(Db& db, const std::string& project, int64_t id);
Result<Json> create_milestone(Db& db, const std::string& project, const Json& body, const RefChecks& checks);
Result<Json> update_milestone(Db& db, const std::string& project, int64_t id, const Json& body);
Result<Json> archive_milestone(Db& db, const std::string& project, int64_t id);

Json list_categories(Db& db, const std::string& project);
// {"id", "name", "created"}; the status is 201 for a new category, 200 for an existing one.
// The project a milestone or a category belongs to.
std::optional<std::string> milestone_project(Db& db, int64_t id);
std::optional<std::string> category_project(Db& db, int64_t id);

std::pair<Result<Json>, int> create_category(Db& db, const std::string& project, const Json& body);
Result<Json> rename_category(Db& db, const std::string& project, int64_t id, const Json& body);
Result<Json> delete_category(Db& db, const std::string& project, int64_t id);

Json list_templates(Db& db);
Result<Json> milestone_epics(Db& db, const std::string& project, const std::string& reference);
Result<Json> link_milestone_epic(Db& db, const std::string& project, const Json& body);
Json epic_milestone(Db& db, const std::string& project, const std::string& epic_id);
bool abbreviation_available(Db& db, const std::string& project, const std::string& abbreviation);

Json milestone_ids_on_phase(Db& db, const std::string& project, int64_t phase_id);
Result<Json> set_milestone_phase(Db& db, const std::string& project, const Json& body);
Json phase_report(Db& db, const std::string& project, int64_t phase_id);
Result<Json> cascade_phase(Db& db, const std::string& project, int64_t milestone_id, const Json& body);
Result<Json> activate_carry_forward(Db& db, const std::string& project, const Json& body);
Result<Json> bind_active_items(Db& db, const std::string& project, const Json& body);

// Python-style progress: completed / total * 100, halves to the even neighbour.
int64_t progress_pct(int64_t completed, int64_t total);

}  // namespace kav::planning
