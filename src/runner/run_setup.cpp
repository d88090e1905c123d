/*
 * Prepares the ground for a run and withdraws its token afterwards. The row that core_project
 * fetches feeds resolve_work_dir, which settles on a folder of the kind that trust_work_dir and
 * sync_skills take. The id that comes with a minted token must be kept, since revoke_run_token
 * finds the row by it. Trouble with a service, the settings file or the database ends in a log
 * line and an empty result or none.
 */
#include "runner/run_setup.hpp"

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/url.hpp"
#include "platform/db/platform_db.hpp"
#include "platform/providers/registry.hpp"
#include "platform/tokens.hpp"
#include "runner/git.hpp"
#include "runtime/paths.hpp"
#include "runtime/peers.hpp"
#include "runtime/profile.hpp"

namespace kav::runner {
namespace {

constexpr std::string_view LOG = "runner";
// The Skills service copies a whole skill library: it gets longer than a lookup.
constexpr Policy SKILLS_SYNC{.timeout_ms = 30000};

void log_line(const std::string& text) { log_warning(LOG, text); }

}  // namespace

// A null result can go straight to resolve_work_dir, which then takes the GitHub address as empty.
Json core_project(const std::string& project_name) {
  const std::string path = "/projects/" + encode_path_segment(project_name);
  auto r = call(peer("core"), {.path = path});
  if (r) return *r;
  const int status = r.error().status;
  if (status == 401 || status == 403)
    log_line("core service auth error (" + std::to_string(status) + ") for GET " + path +
             " \xE2\x80\x94 project settings unavailable, worktree isolation disabled");
  else
    log_line("[core service error] GET " + path + ": " + http_error_text(r.error()));
  return nullptr;
}

// Tries the places in order and stops at the first that fits. An empty project name gives `cwd`,
// or the process's current folder when that is empty too, with no warning. A warning still comes
// with a path to use.
WorkDir resolve_work_dir(const std::string& cwd, const std::string& project_name, const Json& project) {
  const std::string fallback = cwd.empty() ? std::filesystem::current_path().string() : cwd;
  if (project_name.empty()) return {fallback, std::nullopt};
  const char* self = std::getenv("SELF_PROJECT_NAME");
  const bool is_self = self && project_name == self;
  if (is_self && is_git_repo("/host-repo")) {
    trust_git_dir("/host-repo");
    return {"/host-repo", std::nullopt};
  }
  const std::string github = project.is_object() ? json_str(project, "github_url") : "";
  auto path = providers::resolve<providers::WorkspaceProvider>()->get_workspace_path(project_name, cwd, github);
  if (path) return {*path, std::nullopt};
  std::error_code ec;
  // Reached only after the workspace was refused, so path.error() holds the reason. With `ec`, a
  // file system error counts as "not there" instead of throwing.
  if (IS_SAAS() && is_self && std::filesystem::exists("/app", ec))
    return {"/app", path.error() +
                        " -- falling back to the read-only in-image checkout; git commands (commit/push/merge) will fail "
                        "against it"};
  return {fallback, path.error()};
}

void trust_work_dir(const std::string& path) {
  // Sessions start side by side: one read-modify-write of the file at a time.
  static std::mutex mu;
  std::lock_guard lk(mu);
  const std::filesystem::path file = home_dir() / ".claude.json";
  auto fail = [&](const std::string& why) { log_line("[claude trust] failed to trust '" + path + "': " + why); };
  auto text = read_file(file);
  // A file that cannot be read or parsed is left untouched, and a missing one is not created.
  if (!text) return fail("cannot read " + file.string());
  auto doc = parse_json(*text);
  if (!doc || !doc->is_object()) return fail(file.string() + " is not a JSON object");
  // operator[] adds a null member for a missing key, so the is_object test covers missing and
  // wrongly typed values alike. Both references point into `doc`, so writing `doc` keeps the
  // file's other settings.
  Json& projects = (*doc)["projects"];
  if (!projects.is_object()) projects = Json::object();
  Json& entry = projects[path];
  if (!entry.is_object()) entry = Json::object();
  if (entry.value("hasTrustDialogAccepted", false) == true) return;
  entry["hasTrustDialogAccepted"] = true;
  if (auto err = write_file_atomic(file, dump_compact(*doc), 0600)) fail(*err);
}

void sync_skills(const std::string& project_name, const std::string& path) {
  auto r = call(peer("skills"),
                {.method = "POST",
                 .path = "/api/projects/" + encode_path_segment(project_name) + "/sync-skills-to-path",
                 .body = Json{{"path", path}}},
                SKILLS_SYNC);
  if (!r) log_line("[skills sync error for '" + project_name + "'] " + http_error_text(r.error()));
}

std::optional<RunToken> mint_run_token(int64_t user_id, const std::string& session_id) {
  try {
    auto db = platform::get_platform_connection();
    WriteTx tx(*db);
    auto minted = platform::mint_run_token(*db, user_id, session_id);
    // Committed before the token is handed out, so other connections can find its row when the
    // tool first uses it.
    tx.commit();
    return RunToken{minted.token, minted.id};
  } catch (const std::exception& e) {
    log_line(std::string("[triggering-user PAT mint error] ") + e.what());
    return std::nullopt;
  }
}

void revoke_run_token(int64_t token_id) {
  try {
    auto db = platform::get_platform_connection();
    // The revoked_at IS NULL test lets a repeated call keep the time of the first revocation.
    exec_sql(*db, "UPDATE personal_access_tokens SET revoked_at = ? WHERE id = ? AND revoked_at IS NULL",
             {now_utc_z(), token_id});
  } catch (const std::exception& e) {
    log_line(std::string("[triggering-user PAT revoke error] ") + e.what());
  }
}

bool withheld_from_tool(std::string_view name, bool has_run_token) {
  if (name == "JWT_SECRET" || name == "API_KEYS_SECRET") return true;
  return has_run_token && name == "INTERNAL_SERVICE_KEY";
}

}  // namespace kav::runner
