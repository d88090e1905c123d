#pragma once
// Ideas under active milestones, and work-in-progress milestones: drafts with
// their own ideas that are promoted into an active milestone, each idea then
// written out as a feature intake item unless the caller says otherwise.
#include <optional>
#include <string>
#include <utility>

#include "common/json.hpp"
#include "planning/work_items.hpp"
#include "runtime/db.hpp"
#include "runtime/error.hpp"

namespace kav::planning {

// ---- ideas of an active milestone ({n} milestone id, {m} idea id) ----
// `project` may be empty where the route makes it optional; a given one must own the milestone.

// {"ideas": [...]}: the milestone's ideas that are not archived (oldest first), or
// the archived ones (latest archived first).
Result<Json> list_milestone_ideas(Db& db, int64_t milestone, const std::string& project, bool archived);
Result<Json> add_milestone_idea(Db& db, int64_t milestone, const std::string& project, const Json& body);
Result<Json> add_milestone_ideas(Db& db, int64_t milestone, const std::string& project, const Json& body);
Result<Json> update_milestone_idea(Db& db, int64_t milestone, int64_t idea, const std::string& project,
                                   const Json& body);
Result<Json> set_idea_archived(Db& db, int64_t milestone, int64_t idea, const std::string& project, bool archived,
                               const Json& body);
Result<Json> delete_milestone_idea(Db& db, int64_t milestone, int64_t idea, const std::string& project);
// One idea written out as a feature intake item (once: a written idea is returned as it is).
Result<Json> write_idea_to_intake(Db& db, int64_t milestone, int64_t idea, const std::string& project);
// {"written", "skipped", "failed"} over `idea_ids`, in the order given.
Result<Json> write_ideas_to_intake(Db& db, int64_t milestone, const std::string& project, const Json& body);

// The intake description of an idea: its description, else "complexity: ..; impact: .."
// when it has either rating, else null.
Json idea_intake_description(const Json& idea);

// ---- work-in-progress milestones ----
Json list_wip_milestones(Db& db, const std::string& project, std::optional<int64_t> phase_id);
Result<Json> get_wip_milestone(Db& db, const std::string& project, int64_t id);
Result<Json> create_wip_milestone(Db& db, const std::string& project, const Json& body, const RefChecks& checks);
Result<Json> update_wip_milestone(Db& db, const std::string& project, int64_t id, const Json& body);
// Removes the draft with its ideas and document bindings.
Result<Json> delete_wip_milestone(Db& db, const std::string& project, int64_t id);
Result<Json> add_wip_idea(Db& db, const std::string& project, int64_t wip, const Json& body);
// 201 with the inserted ideas, or 200 {"ideas": []} when no item had a title.
std::pair<Result<Json>, int> add_wip_ideas(Db& db, const std::string& project, int64_t wip, const Json& body);
Result<Json> update_wip_idea(Db& db, const std::string& project, int64_t wip, int64_t idea, const Json& body);
Result<Json> delete_wip_idea(Db& db, const std::string& project, int64_t wip, int64_t idea);

// Creates the active milestone, its ideas and their intake items, and removes
// the draft, all in one transaction. Body: `phase_id`, `skip_intake`, and the
// `abbreviation` and `category_id` the caller chooses over the draft's own.
Result<Json> promote_wip_milestone(Db& db, const std::string& project, int64_t id, const Json& body);

// The project a draft belongs to.
std::optional<std::string> wip_milestone_project(Db& db, int64_t id);

}  // namespace kav::planning
