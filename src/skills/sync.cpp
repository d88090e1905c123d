/*
 * Installs a project's selected skills from the library into a working tree and records per
 * project and skill how that went. The flows read the selection from skills_map, ask Core for the
 * project record, settle on a tree, install and then commit. In a user's own folder two guards
 * apply: skills with uncommitted changes are held back, and nothing is committed off the main
 * branch. Both leave a deferred status in skills_map, which retry_deferred later picks up and
 * hands to reconcile_project. check_drift runs that retry before it compares anything.
 */
#include "skills/sync.hpp"

#include <map>
#include <set>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/url.hpp"
#include "platform/providers/registry.hpp"
#include "runner/git.hpp"
#include "runtime/peers.hpp"
#include "runtime/columns.hpp"
#include "runtime/profile.hpp"
#include "skills/installer.hpp"
#include "skills/library.hpp"
#include "skills/registry.hpp"

namespace kav::skills {
namespace {

constexpr std::string_view LOG = "skills";

// Sorted by bucket and then skill, so repeated calls see the same order. A skill id listed under
// two buckets yields two entries, which defer_conflicts allows for.
std::vector<Selected> selected_of(Db& db, const std::string& project) {
  std::vector<Selected> out;
  for (const auto& r : query_rows(db,
                                  "SELECT bucket_id, skill_id, source FROM skills_map WHERE project_name = ? "
                                  "ORDER BY bucket_id, skill_id",
                                  {project}))
    out.push_back({json_str(r, "bucket_id"), json_str(r, "skill_id"), json_str(r, "source", "system")});
  return out;
}

// The bucket is dropped because a skill's folder in the tree is .claude/skills/ plus the skill id,
// with no bucket in it. Order and duplicates are kept.
std::vector<std::string> ids_of(const std::vector<Selected>& selected) {
  std::vector<std::string> ids;
  for (const auto& s : selected) ids.push_back(s.skill);
  return ids;
}

// The shape shared by the three lists that check_drift returns.
Json entry(const Selected& s) { return Json{{"bucket_id", s.bucket}, {"skill_id", s.skill}}; }

// An empty path stands for "no folder registered" and gives false. The error_code overload turns a
// missing or unreadable path into false instead of an exception.
bool is_folder(const std::string& p) {
  std::error_code ec;
  return !p.empty() && std::filesystem::is_directory(p, ec);
}

// The selected ids a guard holds back get their deferred state.
std::set<std::string> defer_conflicts(Db& db, const std::string& project, const std::vector<Selected>& selected,
                                      const std::set<std::string>& dirty) {
  std::set<std::string> deferred;
  // insert().second is true only the first time an id turns up, so a skill selected from two
  // buckets gets its status written once.
  for (const auto& s : selected)
    if (dirty.contains(s.skill) && deferred.insert(s.skill).second)
      set_sync_status(db, project, s.skill, SYNC_DEFERRED_CONFLICT, std::nullopt, conflict_message(s.skill));
  // reconcile_project passes this set on to mark_all_failed, so that a failed commit does not
  // overwrite the deferred states just written.
  return deferred;
}

// For skills whose files are already in the tree but must not be committed on this branch. The
// status keeps them on the list that retry_deferred works through.
void defer_branch(Db& db, const std::string& project, const std::vector<std::string>& ids, const std::string& branch) {
  for (const auto& id : ids) set_sync_status(db, project, id, SYNC_DEFERRED_BRANCH, std::nullopt, branch_message(branch));
}

// Copied skills are `ok` at their latest version, the ones that could not be
// installed `failed` with the reason.
void record_install(Db& db, const std::string& project, const InstallResult& r) {
  // Skills that are in neither list keep the status they had, among them the deferred states
  // written before the install. Callers that must commit or push first call this afterwards,
  // except sync_to_path.
  for (const auto& id : r.copied) mark_synced(db, project, id);
  for (const auto& [id, why] : r.failed) set_sync_status(db, project, id, SYNC_FAILED, std::nullopt, why);
}

// Used when a commit or push fails, which affects the whole selection at once. Ids in `except`
// keep their deferred state, and skills whose source is "project" are passed over because they do
// not come from the library.
void mark_all_failed(Db& db, const std::string& project, const std::vector<Selected>& selected,
                     const std::set<std::string>& except, const std::string& why) {
  for (const auto& s : selected)
    if (!except.contains(s.skill) && s.source != "project")
      set_sync_status(db, project, s.skill, SYNC_FAILED, std::nullopt, why);
}

// Keeps the members of a successful reply and adds the error, so the caller still sees which
// actions reached the tree before the failure. retry_deferred hands this body on as its "result".
Result<Json> reconcile_failure(const std::string& error, const Json& actions, bool pushed) {
  return std::unexpected(
      Error{400, Json{{"ok", false}, {"error", error}, {"actions", actions}, {"pushed", pushed}}});
}

// The folders a project's runs may work in: its registered folder and the
// clone cache, plus the git worktrees of either.
bool is_project_folder(const std::filesystem::path& target, const std::vector<std::filesystem::path>& roots) {
  // With the error_code overloads a root that cannot be examined counts as no match, and the
  // search moves on to the next one.
  std::error_code ec;
  for (const auto& root : roots) {
    if (root.empty() || !std::filesystem::is_directory(root, ec)) continue;
    // equivalent() compares the file system objects, not the spelling, so a root reached through a
    // symlink still matches.
    if (std::filesystem::equivalent(target, root, ec) || is_worktree_of(target, root)) return true;
  }
  return false;
}

// Status 0 means that no HTTP answer came back: a detail of "timeout" gives "core service
// unavailable: timeout". With a real status and no detail, the reason phrase of the status fills
// in, so the text does not end after the colon.
std::string core_text(int status, const Error& e) {
  const std::string detail = error_message(e);
  if (status == 0) return "core service unavailable: " + detail;
  return "core service: " + (detail.empty() ? std::string(http::reason_phrase(status)) : detail);
}

}  // namespace

// Binds the hooks to the live peers. They turn peer errors into plain values or text, so the flows
// below handle no HTTP status themselves. The lambdas capture nothing, and the peer is looked up
// at the time of each call.
SkillsEnv live_env() {
  SkillsEnv env;
  env.library = library_dir();
  env.local_trees = IS_DESKTOP();
  env.core_project = [](const std::string& project) -> std::expected<ProjectRecord, CoreFailure> {
    auto r = call(peer("core"), {.path = "/projects/" + encode_path_segment(project)}, PEER_CALL);
    if (r) return ProjectRecord{json_str(*r, "path"), json_str(*r, "github_url")};
    const int status = r.error().status;
    // A refused credential is flagged and its reason kept apart, because broadcast_reconcile words
    // its own message from it. A 403 with the message "no access" gives the text "Core service
    // auth error (403): no access" and the reason "no access".
    if (status == 401 || status == 403) {
      std::string reason = error_message(r.error());
      if (reason.empty()) reason = std::string(http::reason_phrase(status));
      return std::unexpected(
          CoreFailure{true, "Core service auth error (" + std::to_string(status) + "): " + reason, reason});
    }
    const std::string text = core_text(status, r.error());
    return std::unexpected(CoreFailure{false, text, text});
  };
  env.workspace = [](const std::string& project, const ProjectRecord& rec) {
    return providers::resolve<providers::WorkspaceProvider>()->get_workspace_path(project, rec.path, rec.github_url);
  };
  env.invocation_counts = [](const std::string& project, const std::optional<std::string>& from,
                             const std::optional<std::string>& to) -> Json {
    auto r = call(peer("execution"),
                  {.path = "/api/projects/" + encode_path_segment(project) + "/skill-invocation-counts",
                   .query = {{"from", from}, {"to", to}}},
                  PEER_CALL);
    // The counts are an extra, so an unreachable peer or an odd reply becomes an empty object, not
    // an error.
    if (!r || !r->is_object()) return Json::object();
    // value() falls back only when the key is absent. A "counts" member that is present but null
    // or of another type is caught by the check on the next line.
    Json counts = r->value("counts", Json::object());
    return counts.is_object() ? counts : Json::object();
  };
  // Update or create: the project's documents are searched for the graph by name, the first match
  // with a usable id is patched, and a new document is posted only when there is none.
  env.save_graph = [](const std::string& project, const std::string& content) -> std::expected<int64_t, std::string> {
    auto planning_error = [](const Error& e) {
      const std::string message = error_message(e);
      if (e.status == 0) return "planning service unavailable: " + message;
      return message.empty() ? http_error_text(e) : message;
    };
    auto docs = call(peer("planning"), {.path = "/custom-docs", .query = {{"project", project}, {"type", "skill_graph"}}},
                     PEER_CALL);
    if (!docs) return std::unexpected(planning_error(docs.error()));
    for (const auto& d : docs->value("custom_docs", Json::array())) {
      if (json_str(d, "name") != "skill-dependency-graph") continue;
      const auto id = json_int(d.value("id", Json(nullptr)));
      // A match without an integer id cannot be addressed by the PATCH path, so the search goes
      // on.
      if (!id) continue;
      auto r = call(peer("planning"),
                    {.method = "PATCH",
                     .path = "/api/projects/" + encode_path_segment(project) + "/custom-docs/" + std::to_string(*id),
                     .body = Json{{"content", content}}},
                    PEER_CALL);
      // A failed update ends here. Falling through to the POST would create a second document of
      // the same name.
      if (!r) return std::unexpected(planning_error(r.error()));
      return *id;
    }
    auto r = call(peer("planning"),
                  {.method = "POST",
                   .path = "/custom-docs",
                   .body = Json{{"project_name", project},
                                {"doc_type", "skill_graph"},
                                {"name", "skill-dependency-graph"},
                                {"content", content},
                                {"content_type", "json"}}},
                  PEER_CALL);
    if (!r) return std::unexpected(planning_error(r.error()));
    // The reply to a POST carries the id as "doc_id", while the listing above calls it "id". A
    // reply without one counts as a failure, because the caller is promised an id.
    const auto id = json_int(r->value("doc_id", Json(nullptr)));
    if (!id) return std::unexpected(std::string("planning service returned no doc_id"));
    return *id;
  };
  env.extra_roots = [](const std::string& project) -> std::vector<std::filesystem::path> {
    // The project name goes into the clone directory's path, so a name that is not a safe single
    // path component gets no clone root at all.
    if (!is_safe_path_component(project)) return {};
    return {project_clone_dir(project)};
  };
  return env;
}

// Installs into a folder named by the request, where the other flows take theirs from the project
// record or the workspace provider. That is why the path is checked against the project's own
// roots before anything is read or written there.
Result<Json> sync_to_path(Db& db, const SkillsEnv& env, const std::string& project, const Json& body) {
  const std::string path = text_member(body, "path");
  if (path.empty()) return fail(400, "path is required");
  auto rec = env.core_project(project);
  if (!rec) return fail(400, rec.error().text);
  // May stay empty when Core knows no path and there is no clone root. is_project_folder then
  // matches nothing and the request is refused.
  std::vector<std::filesystem::path> roots;
  if (!rec->path.empty()) roots.emplace_back(rec->path);
  if (env.extra_roots)
    for (auto& r : env.extra_roots(project)) roots.push_back(std::move(r));
  std::error_code ec;
  // Resolves symlinks and ".." first, so the folder that is checked is the same one that is
  // installed into.
  const std::filesystem::path target = std::filesystem::weakly_canonical(path, ec);
  // is_absolute() looks at the path as it was sent. The resolved target would be absolute even for
  // a relative path, which would have been taken from the service's own working directory.
  if (ec || !std::filesystem::path(path).is_absolute() || !std::filesystem::is_directory(target, ec) ||
      !is_project_folder(target, roots))
    return fail(400, "path is not the registered folder of project '" + project + "' or a git worktree of it");

  const auto selected = selected_of(db, project);
  const auto dirty = uncommitted_skills(target, ids_of(selected));
  // The held-back skills get their status here, and the same `dirty` set goes to sync_project so
  // that their folders are left alone.
  defer_conflicts(db, project, selected, dirty);
  const InstallResult installed = sync_project(env.library, target.string(), selected, dirty);
  if (installed.error) return fail(400, *installed.error);
  // Must come before the branch check: defer_branch then replaces the "ok" of the copied skills.
  // In the reverse order mark_synced would wipe out the deferred state and retry_deferred would
  // not find them.
  record_install(db, project, installed);
  if (!installed.written.empty() && is_git_repo(target)) {
    if (auto branch = off_main_branch(target)) {
      defer_branch(db, project, installed.copied, *branch);
    } else if (auto done = commit_only(target.string(), installed.written, "chore(skills): sync skills to " + project);
               !done) {
      // A failed commit is only logged. The files are in the folder and usable by the run, so the
      // reply stays ok and the recorded statuses stand.
      log_warning(LOG, "[skills sync] commit in " + target.string() + " failed: " + done.error());
    }
  }
  return Json{{"ok", true}, {"actions", installed.actions}};
}

// Compares a content hash of each installed skill with that of its library copy and sorts the
// selection into three lists.
Result<Json> check_drift(Db& db, const SkillsEnv& env, const std::string& project) {
  // Runs first so that skills whose guard has cleared since are installed before they are
  // compared, instead of showing up as drifted.
  retry_deferred(db, env, project);
  Json drifted = Json::array(), up_to_date = Json::array(), missing = Json::array();
  const auto selected = selected_of(db, project);
  // With nothing selected, neither Core nor the workspace is asked and three empty lists come
  // back.
  if (!selected.empty()) {
    auto rec = env.core_project(project);
    if (!rec) return fail(400, rec.error().text);
    if (rec->path.empty() && rec->github_url.empty())
      return fail(400, "project '" + project + "' has no local path or github_url registered -- cannot check drift");
    auto tree = env.workspace(project, *rec);
    if (!tree) return fail(400, tree.error());
    const auto library = library_skills(env.library);
    const std::filesystem::path root(*tree);
    for (const auto& s : selected) {
      // The skill id becomes part of a path, so an id that is not a plain name is not looked up on
      // disk. It counts as missing, just like a folder that yields no hash.
      const auto installed =
          is_plain_name(s.skill) ? content_hash(root / ".claude" / "skills" / s.skill, root) : std::nullopt;
      if (!installed) {
        missing.push_back(entry(s));
        continue;
      }
      if (s.source == "project") {  // nothing in the library to drift from
        up_to_date.push_back(entry(s));
        continue;
      }
      const auto source = is_plain_name(s.skill) ? find_skill(library, s.bucket, s.skill) : std::nullopt;
      // Without a library copy this stays empty. `installed` holds a value at this point, so the
      // two differ and the skill is listed as drifted.
      const auto expected = source ? content_hash(*source, env.library) : std::nullopt;
      (expected == installed ? up_to_date : drifted).push_back(entry(s));
    }
  }
  return Json{{"drifted", drifted}, {"up_to_date", up_to_date}, {"missing", missing}};
}

// Brings one project's tree in line with the library in one of two ways, chosen by
// env.local_trees. It starts no retry itself, so retry_deferred can call it without recursion.
Result<Json> reconcile_project(Db& db, const SkillsEnv& env, const std::string& project) {
  const auto selected = selected_of(db, project);
  // An empty selection is a success with no actions, and no peer is contacted.
  if (selected.empty()) return Json{{"ok", true}, {"actions", Json::array()}, {"pushed", false}};
  auto rec = env.core_project(project);
  if (!rec) return reconcile_failure(rec.error().text, Json::array(), false);
  if (rec->path.empty() && rec->github_url.empty())
    return reconcile_failure("project '" + project + "' has no local path or github_url registered -- cannot reconcile",
                             Json::array(), false);
  auto tree = env.workspace(project, *rec);
  if (!tree) return reconcile_failure(tree.error(), Json::array(), false);
  const std::string message = "chore(skills): sync " + project + " skills with central library";

  if (!env.local_trees) {
    // A disposable clone: everything is installed, committed and pushed.
    const InstallResult installed = sync_project(env.library, *tree, selected);
    if (installed.error) return reconcile_failure(*installed.error, Json::array(), false);
    // Nothing is marked "ok" until the push has gone through: the clone is disposable, so an
    // install that was not pushed reaches nobody.
    if (auto done = commit_and_push(*tree, message); !done) {
      // Gives the stored status and the reply a reason even when the push failed without a
      // message.
      const std::string why = done.error().empty() ? "push failed" : done.error();
      // `except` is empty because no guard runs on a clone, so there are no deferred states to
      // protect.
      mark_all_failed(db, project, selected, {}, why);
      return reconcile_failure(why, installed.actions, false);
    }
    record_install(db, project, installed);
    return Json{{"ok", true}, {"actions", installed.actions}, {"pushed", true}};
  }

  // The user's own tree: local edits are left alone, commits land only on main.
  const auto dirty = uncommitted_skills(*tree, ids_of(selected));
  // Kept for the commit failure below, where these ids must stay deferred and not turn into
  // failed.
  const auto deferred = defer_conflicts(db, project, selected, dirty);
  const InstallResult installed = sync_project(env.library, *tree, selected, dirty);
  if (installed.error) return reconcile_failure(*installed.error, Json::array(), false);
  // When the install wrote nothing there is nothing to commit, so the branch does not matter and
  // the copied skills are recorded straight away.
  if (!installed.written.empty()) {
    if (auto branch = off_main_branch(*tree)) {
      // The files stay in the tree uncommitted. Returning here skips record_install, which would
      // replace the deferred state of the copied skills with "ok".
      defer_branch(db, project, installed.copied, *branch);
      return Json{{"ok", true}, {"actions", installed.actions}, {"pushed", false}};
    }
    if (is_git_repo(*tree))
      if (auto done = commit_only(*tree, installed.written, message); !done) {
        mark_all_failed(db, project, selected, deferred, done.error());
        return reconcile_failure(done.error(), installed.actions, false);
      }
  }
  record_install(db, project, installed);
  return Json{{"ok", true}, {"actions", installed.actions}, {"pushed", false}};
}

// Visits the projects that selected the skill, one after the other. A failure is noted in that
// project's result and the loop goes on, so one broken tree does not stop the rest.
Result<Json> broadcast_reconcile(Db& db, const SkillsEnv& env, const std::string& skill,
                                 const std::function<bool(const std::string&)>& visible) {
  const auto latest = latest_version(db, skill);
  // For a skill "lint" at version 3 the commit message is "chore(skills): sync lint to v3". With
  // no recorded version it ends in "to the library copy".
  const std::string message =
      "chore(skills): sync " + skill + (latest ? " to v" + std::to_string(*latest) : " to the library copy");
  Json results = Json::array();
  // DISTINCT because a project with the skill in two buckets has two rows but should be visited
  // once.
  const Json projects =
      query_rows(db, "SELECT DISTINCT project_name FROM skills_map WHERE skill_id = ? ORDER BY project_name", {skill});
  for (const auto& row : projects) {
    const std::string project = json_str(row, "project_name");
    // An empty `visible` admits all projects. A project it rejects is passed over silently and
    // does not appear in the results.
    if (visible && !visible(project)) continue;
    // Writes the status of the broadcast skill only, not of the project's other skills. `status`
    // changes just the word in the reply; what is stored is SYNC_FAILED either way.
    auto failed = [&](const std::string& why, std::string_view status = "failed") {
      set_sync_status(db, project, skill, SYNC_FAILED, std::nullopt, why);
      results.push_back(Json{{"project", project}, {"status", status}, {"error", why}});
    };
    auto rec = env.core_project(project);
    if (!rec) {
      failed(rec.error().auth ? "core service auth error: " + rec.error().reason : rec.error().text);
      continue;
    }
    // The whole selection is installed, not just the broadcast skill, so the project's other
    // library skills are refreshed in the same commit.
    const auto selected = selected_of(db, project);
    // The way of working follows from whether the registered folder exists here, not from
    // env.local_trees as in reconcile_project.
    if (is_folder(rec->path)) {
      const auto dirty = uncommitted_skills(rec->path, ids_of(selected));
      // If the broadcast skill itself has local changes, the project is left before any install,
      // since its purpose cannot be met. Other skills with changes are merely held back further
      // down.
      if (dirty.contains(skill)) {
        set_sync_status(db, project, skill, SYNC_DEFERRED_CONFLICT, std::nullopt, conflict_message(skill));
        results.push_back(Json{{"project", project},
                               {"status", SYNC_DEFERRED_CONFLICT},
                               {"error", ".claude/skills/" + skill + " has uncommitted local changes"}});
        continue;
      }
      defer_conflicts(db, project, selected, dirty);
      const InstallResult installed = sync_project(env.library, rec->path, selected, dirty);
      if (installed.error) {
        failed(*installed.error);
        continue;
      }
      if (!installed.written.empty() && is_git_repo(rec->path)) {
        // Off main the copied skills stay in the folder uncommitted and wait for retry_deferred.
        // The `continue` keeps record_install from marking them "ok".
        if (auto branch = off_main_branch(rec->path)) {
          defer_branch(db, project, installed.copied, *branch);
          results.push_back(Json{{"project", project},
                                 {"status", SYNC_DEFERRED_BRANCH},
                                 {"actions", installed.actions},
                                 {"pushed", false}});
          continue;
        }
        if (auto done = commit_only(rec->path, installed.written, message); !done) {
          failed(done.error());
          continue;
        }
      }
      record_install(db, project, installed);
      results.push_back(Json{{"project", project}, {"status", SYNC_OK}, {"actions", installed.actions}, {"pushed", false}});
    } else if (!rec->github_url.empty()) {
      // No folder on this machine but a GitHub URL: the provider's tree is used without the
      // guards, and the result is pushed.
      auto tree = env.workspace(project, *rec);
      if (!tree) {
        failed(tree.error());
        continue;
      }
      const InstallResult installed = sync_project(env.library, *tree, selected);
      if (installed.error) {
        failed(*installed.error);
        continue;
      }
      if (auto done = commit_and_push(*tree, message); !done) {
        failed(done.error().empty() ? "push failed" : done.error());
        continue;
      }
      record_install(db, project, installed);
      results.push_back(Json{{"project", project}, {"status", SYNC_OK}, {"actions", installed.actions}, {"pushed", true}});
    } else {
      // Reported as "skipped" in the reply, while the stored status is failed with this text as
      // its reason.
      failed("no accessible local path or github_url configured", "skipped");
    }
  }
  // "ok" tells that the broadcast ran to its end. Whether a project succeeded is found in its own
  // entry in "results".
  return Json{{"ok", true},
              {"skill_id", skill},
              {"latest_version", latest ? Json(*latest) : Json(nullptr)},
              {"results", results}};
}

// Looks for deferred rows, of one project or of all, and reconciles those projects where a guard
// would now let something through. Projects that are not ready are left as they are and get no
// entry in the result.
Json retry_deferred(Db& db, const SkillsEnv& env, const std::optional<std::string>& project) {
  // These literals must spell the same values as SYNC_DEFERRED_CONFLICT and SYNC_DEFERRED_BRANCH,
  // or deferred skills would not be found again.
  std::string sql =
      "SELECT project_name, skill_id FROM skills_map WHERE last_sync_status IN ('deferred_conflict', "
      "'deferred_branch')";
  Params params;
  if (project) {
    sql += " AND project_name = ?";
    params.emplace_back(*project);
  }
  std::map<std::string, std::vector<std::string>> by_project;  // sorted by project
  for (const auto& r : query_rows(db, sql + " ORDER BY project_name, skill_id", params))
    by_project[json_str(r, "project_name")].push_back(json_str(r, "skill_id"));
  Json results = Json::array();
  for (const auto& [name, skills] : by_project) {
    auto rec = env.core_project(name);
    // A project that Core cannot give, or whose folder is not a git repository on this machine,
    // stays deferred for a later attempt.
    if (!rec || !is_folder(rec->path) || !is_git_repo(rec->path)) continue;
    // On another branch reconcile_project would only defer the skills again.
    if (current_branch(rec->path) != DEFAULT_BRANCH) continue;
    const auto dirty = uncommitted_skills(rec->path, skills);
    // One clean skill is enough, because reconcile_project holds back the others itself. With "a"
    // still edited and "b" clean the project is reconciled: "b" is installed and "a" is marked as
    // a conflict again.
    bool eligible = false;
    for (const auto& s : skills) eligible = eligible || !dirty.contains(s);
    if (!eligible) continue;
    auto r = reconcile_project(db, env, name);
    // "result" is the reply body in both cases, and "error" is null on success.
    results.push_back(Json{{"project_name", name},
                           {"result", r ? *r : r.error().body},
                           {"error", r ? Json(nullptr) : Json(error_message(r.error()))}});
  }
  return results;
}

}  // namespace kav::skills
