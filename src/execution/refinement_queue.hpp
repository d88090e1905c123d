#pragma once
// Requested changes to skill definitions, their comments and diffs, the
// history of refinement passes, and per-project skill health.
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "runtime/db.hpp"
#include "runtime/error.hpp"

namespace kav::execution {

struct QueueFilter {
  std::optional<std::string> skill, status, service_id, phase_id;
};
Json list_queue(Db& db, const QueueFilter& f);
Result<Json> add_queue_item(Db& db, const Json& body);
Json edit_queue_item(Db& db, int64_t id, const Json& body);
// A move along pending -> in_progress -> complete (or a version-only update).
Result<Json> set_queue_status(Db& db, int64_t id, const Json& body);
Result<Json> queue_diff(Db& db, int64_t id);
Result<Json> set_queue_diff(Db& db, int64_t id, const Json& body);
Result<Json> delete_queue_item(Db& db, int64_t id);
Result<Json> list_queue_comments(Db& db, int64_t id);
Result<Json> add_queue_comment(Db& db, int64_t id, const Json& body);

Json list_history(Db& db, const std::optional<std::string>& skill, int64_t limit);
Result<Json> add_history(Db& db, const Json& body);

// The Infrastructure service ids and Core phase ids (as text) that attribute
// queue rows to a project.
struct Scope {
  std::set<std::string> services, phases;
};
// [{"skill_name", "last_refined_at", "open_items_count", "total_completed", "status"}...]:
// a skill needs attention when its oldest pending item is `threshold_days` old or older.
Json skill_health(Db& db, const Scope& scope, int64_t threshold_days);

}  // namespace kav::execution
