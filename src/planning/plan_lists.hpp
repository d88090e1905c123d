#pragma once
// The smaller lists a project keeps beside its plan: loose plan items in
// display order, the queue of agent sessions waiting to be launched, the
// refinement prompt template and the review sessions started per milestone;
// and the read models other services and skills query.
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "runtime/db.hpp"
#include "runtime/error.hpp"

namespace kav::planning {

// ---- plan items ----
Json list_plan_items(Db& db, const std::string& project, bool include_hidden);
Result<Json> create_plan_item(Db& db, const std::string& project, const Json& body);
Result<Json> update_plan_item(Db& db, const std::string& project, int64_t id, const Json& body);
// The listed items first, in the order given, then the project's other items
// in their order before: sort_order 0, 1, 2, ... with no gap or repeat.
Result<Json> reorder_plan_items(Db& db, const std::string& project, const Json& body);
Result<Json> delete_plan_item(Db& db, const std::string& project, int64_t id);
std::optional<std::string> plan_item_project(Db& db, int64_t id);

// ---- session queue ----
// One project's queue with 1-based positions; or, with `projects` (nullopt:
// every project), the entries of those projects with their project name.
Json list_session_queue(Db& db, const std::string& project);
Json list_all_session_queues(Db& db, const std::optional<std::vector<std::string>>& projects);
Result<Json> session_queue_position(Db& db, const std::string& project, const std::string& session_id);
// Appends (or moves to the end) a session; `display_name` and `launch_spec` are kept as opaque text.
Result<Json> enqueue_session(Db& db, const std::string& project, const Json& body);
Result<Json> move_queued_session(Db& db, const std::string& project, const Json& body);
Result<Json> dequeue_session(Db& db, const std::string& project, const std::string& session_id);

// ---- refinement prompt and review sessions ----
Json refinement_prompt(Db& db, const std::string& project);
Result<Json> put_refinement_prompt(Db& db, const std::string& project, const Json& body);
Json list_review_sessions(Db& db, const std::string& project, int64_t milestone_id);
Result<Json> add_review_session(Db& db, const std::string& project, const Json& body);

// ---- read models ----
Json start_step(Db& db, const std::string& project, const std::string& step_key);
Json stories_progress_steps(Db& db, const std::string& project);
Json token_usage_by_epic(Db& db, const std::string& project);
// Counts over the given projects (nullopt: every project).
Json metrics_overview(Db& db, const std::optional<std::vector<std::string>>& projects);
Json kanban_active_count(Db& db, const std::string& project);
Result<Json> quality_scan_scope(Db& db, const std::string& project, const std::string& scope,
                                const std::string& scope_id);
Json security_scan_options(Db& db, const std::string& project);

}  // namespace kav::planning
