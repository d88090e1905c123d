#pragma once
// The Skills service's work on project trees: syncing skills into a run's
// working folder, drift checks, reconciliation of one project or of every
// project using a skill, and the retry of syncs a guard deferred.
//
// Everything outside skills.db (Core's project records, the working tree,
// invocation counts, the Planning document of the graph) is reached through
// SkillsEnv, so the flows run the same against live peers and in tests.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "runtime/db.hpp"
#include "runtime/error.hpp"

namespace kav::skills {

// Core's record of a project.
struct ProjectRecord {
  std::string path;        // registered local folder ("" when none)
  std::string github_url;  // "" when none
};
struct CoreFailure {
  bool auth = false;   // Core refused our credential (401/403)
  std::string text;    // the whole message
  std::string reason;  // the refusal's own words
};

struct SkillsEnv {
  std::filesystem::path library;
  // The working tree is the user's own folder (desktop): guarded, committed
  // without pushing. Otherwise it is a disposable clone: committed and pushed.
  bool local_trees = false;
  std::function<std::expected<ProjectRecord, CoreFailure>(const std::string& project)> core_project;
  std::function<std::expected<std::string, std::string>(const std::string& project, const ProjectRecord&)> workspace;
  // {skill: {"count", "last_invoked"}}; {} when the counts cannot be had.
  std::function<Json(const std::string& project, const std::optional<std::string>& from,
                     const std::optional<std::string>& to)>
      invocation_counts;
  // Stores the graph document; its id, or why it failed.
  std::function<std::expected<int64_t, std::string>(const std::string& project, const std::string& content)> save_graph;
  // The git repositories a project's runs may work in besides its registered folder (the clone cache).
  std::function<std::vector<std::filesystem::path>(const std::string& project)> extra_roots;
};

// The live service's environment: the installation's library, Core, the
// profile's workspace provider, Execution and Planning.
SkillsEnv live_env();

// POST /api/projects/{project}/sync-skills-to-path (the caller is trusted to
// be the service; the folder must be the project's own).
Result<Json> sync_to_path(Db& db, const SkillsEnv& env, const std::string& project, const Json& body);
// GET /api/projects/{project}/skills-drift
Result<Json> check_drift(Db& db, const SkillsEnv& env, const std::string& project);
// POST /api/projects/{project}/skills-drift/reconcile
Result<Json> reconcile_project(Db& db, const SkillsEnv& env, const std::string& project);
// POST /api/skills/{skill}/broadcast-reconcile, over the projects `visible` admits.
Result<Json> broadcast_reconcile(Db& db, const SkillsEnv& env, const std::string& skill,
                                 const std::function<bool(const std::string&)>& visible);
// Re-runs the syncs guards deferred, where the tree is clean and on main again.
Json retry_deferred(Db& db, const SkillsEnv& env, const std::optional<std::string>& project = std::nullopt);

}  // namespace kav::skills
