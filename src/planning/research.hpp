#pragma once
// Research sessions a skill held for a project (question, answers, structured
// output), their follow-ups and groups, and research items: sessions whose
// query is "[{topic type}] {title}".
#include <optional>
#include <string>

#include "common/json.hpp"
#include "runtime/db.hpp"
#include "runtime/error.hpp"

namespace kav::planning {

// ---- the orchestration's routes ----
Result<Json> create_research_session(Db& db, const std::string& project, const Json& body);
struct SessionLookup {
  bool require_topic = false, require_active = false;
};
Result<Json> get_research_session(Db& db, const std::string& project, int64_t id, const SessionLookup& lookup);
Result<Json> set_research_output(Db& db, const std::string& project, int64_t id, const Json& body);
Result<Json> deactivate_research_session(Db& db, const std::string& project, int64_t id);

// ---- the project routes ----
Json list_research_sessions(Db& db, const std::string& project, int64_t limit);
// Also clears the parent link of its follow-ups.
Result<Json> delete_research_session(Db& db, const std::string& project, int64_t id);
Result<Json> assign_research_group(Db& db, const std::string& project, int64_t id, const Json& body);
Json list_research_groups(Db& db, const std::string& project);
Result<Json> create_research_group(Db& db, const std::string& project, const Json& body);
Result<Json> rename_research_group(Db& db, const std::string& project, int64_t id, const Json& body);
// Ungroups its sessions first.
Result<Json> delete_research_group(Db& db, const std::string& project, int64_t id);
// `active`: "all", or an integer (anything else reads as 1).
Json list_research_items(Db& db, const std::string& project, const std::optional<std::string>& active,
                         const std::optional<std::string>& status);
Result<Json> toggle_research_item(Db& db, const std::string& project, int64_t id);
Result<Json> save_research_answers(Db& db, const std::string& project, int64_t id, const Json& body);

std::optional<std::string> research_session_project(Db& db, int64_t id);
std::optional<std::string> research_group_project(Db& db, int64_t id);

}  // namespace kav::planning
