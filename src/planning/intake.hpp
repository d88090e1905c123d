#pragma once
// Intake: a project's inbox of feature requests, bugs, security findings and
// skill-change requests, waiting to be planned.
#include <optional>
#include <string>

#include "common/json.hpp"
#include "runtime/db.hpp"
#include "runtime/error.hpp"

namespace kav::planning {

struct IntakeFilter {
  std::optional<std::string> type, title;
  std::optional<int64_t> phase_id, service_id;
};
// {"intake": [whole rows]}, newest submission first.
Json list_intake(Db& db, const std::string& project, const IntakeFilter& filter);
// 201 {"ok": true, "id"}; id 0 when an identical item of the same minute exists.
Result<Json> submit_intake(Db& db, const Json& body);
// The allowed fields present, in their fixed order; other keys are ignored.
Result<Json> update_intake(Db& db, int64_t id, const Json& body);
Result<Json> delete_intake(Db& db, const std::string& project, int64_t id);

// The project an entry belongs to.
std::optional<std::string> intake_project(Db& db, int64_t id);

// The type a submission names (`intake_type`, else `type`), for its badge event.
std::string submitted_type(const Json& body);

}  // namespace kav::planning
