#pragma once
// The rows of skills.db: per-project skill maps with their sync state,
// improvement notes (enhancements) and the version history of skills. Plain
// functions over a connection; every reply is the route's JSON.
#include <filesystem>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "runtime/db.hpp"
#include "runtime/error.hpp"

namespace kav::skills {

// ---- skill maps ----
Result<Json> list_map(Db& db, const std::string& project);
Result<Json> add_map_row(Db& db, const Json& body);
// Replaces a project's whole map; every row is checked before anything changes.
Result<Json> replace_map(Db& db, const Json& body);
Result<Json> delete_map_row(Db& db, const std::string& project, const std::string& bucket, const std::string& skill);

// Sync states of a map row.
inline constexpr std::string_view SYNC_OK = "ok";
inline constexpr std::string_view SYNC_FAILED = "failed";
inline constexpr std::string_view SYNC_DEFERRED_CONFLICT = "deferred_conflict";
inline constexpr std::string_view SYNC_DEFERRED_BRANCH = "deferred_branch";

// The sync state of a project's rows for one skill id.
void set_sync_status(Db& db, const std::string& project, const std::string& skill_id, std::string_view status,
                     std::optional<int64_t> installed_version, const std::optional<std::string>& error);
// `ok` at the skill's latest version.
void mark_synced(Db& db, const std::string& project, const std::string& skill_id);

// What users see of a row's state: failed, a deferred state, unknown, outdated or ok.
std::string display_status(std::string_view last_sync_status, const Json& installed, const Json& latest);
Json skill_projects(Db& db, const std::string& skill);
Json project_skill_versions(Db& db, const std::string& project);
Result<Json> skills_activated(Db& db, const std::string& project);

// ---- versions ----
std::optional<int64_t> latest_version(Db& db, const std::string& skill);
Result<Json> add_version(Db& db, const Json& body);
Json list_versions(Db& db, const std::string& skill, std::optional<int64_t> limit);
Result<Json> version_content(Db& db, const std::string& skill, int64_t version);
Result<Json> version_diff(Db& db, const std::string& skill, int64_t from, int64_t to);
// Version 1 of every library skill that has none, from `commit`.
Result<Json> seed_versions(Db& db, const std::filesystem::path& library, const std::optional<std::string>& commit);

// ---- enhancements ----
Json list_enhancements(Db& db, const std::string& bucket, const std::string& skill);
Result<Json> add_enhancement(Db& db, const std::string& bucket, const std::string& skill, const Json& body);
// Deletes a note; with bucket and skill given, only a note of that skill.
Result<Json> delete_enhancement(Db& db, int64_t id, const std::optional<std::pair<std::string, std::string>>& of_skill);
Json enhancements_token_usage(Db& db);

}  // namespace kav::skills
