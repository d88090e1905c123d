#pragma once
// Epics and stories of a project: listing, creation, the story update applied
// field by field in a fixed order (all or nothing), epic archive and rename.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "runtime/db.hpp"
#include "runtime/error.hpp"

namespace kav::planning {

// The peer lookups a write needs before it stores a phase or service id;
// nullopt lets the write go ahead. The service passes real lookups.
struct RefChecks {
  std::function<std::optional<Error>(const Json&)> phase;
  std::function<std::optional<Error>(const Json&)> service;
};
RefChecks peer_ref_checks();

// Statuses a write may set, and those that satisfy a dependency.
inline const std::vector<std::string> STORY_STATUSES{"approved", "completed", "in_review", "pending"};
bool is_finished_status(const Json& status);

struct EpicFilter {
  std::optional<int64_t> done, phase_id;
};
Json list_epics(Db& db, const std::string& project, const EpicFilter& filter);
Result<Json> get_epic(Db& db, const std::string& project, const std::string& epic_id);
Result<Json> create_epic(Db& db, const std::string& project, const Json& body, const RefChecks& checks);
Result<Json> update_epic(Db& db, const std::string& project, const std::string& epic_id, const Json& body,
                      const RefChecks& checks);
Result<Json> archive_epic(Db& db, const std::string& project, const std::string& epic_id);
Result<Json> rename_epic(Db& db, const std::string& project, const std::string& old_id, const Json& new_id);

struct StoryFilter {
  std::optional<std::string> epic, status;
  std::optional<int64_t> active, phase_id;
};
Json list_stories(Db& db, const std::string& project, const StoryFilter& filter);
// Without a project the id is upper-cased and looked up in every project;
// `any_case` upper-cases it within a project too.
Result<Json> get_story(Db& db, const std::string& project, const std::string& story_id, bool any_case = false);
// The projects holding a story of that id (upper-cased), oldest row first.
std::vector<std::string> story_projects(Db& db, const std::string& story_id);
Result<Json> create_story(Db& db, const std::string& project, const Json& body, const RefChecks& checks);
// `completed_now`, when given, tells whether this update moved the story to
// `completed` from another status.
Result<Json> update_story(Db& db, const std::string& project, const std::string& story_id, const Json& body,
                       const RefChecks& checks, bool* completed_now = nullptr);
// PATCH /stories/{story}/{field}: the named field must be given and not null.
Result<Json> update_story_field(Db& db, const std::string& project, const std::string& story_id, const std::string& field,
                             const Json& body, const RefChecks& checks, bool* completed_now = nullptr);

// Mentions of `old_id` not followed by another digit, replaced by `new_id`
// (EPIC-1 -> EPIC-7 leaves EPIC-12 alone).
std::string replace_id_mentions(const std::string& text, const std::string& old_id, const std::string& new_id);

}  // namespace kav::planning
