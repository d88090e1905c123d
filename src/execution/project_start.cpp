/*
 * Builds the onboarding checklist by asking other services about nine of the steps and working out
 * the bug step from the local database. project_start_checklist checks the project with Core,
 * starts one asynchronous call per row of detectors(), gathers the answers into a map by step key
 * and lays that map over start_steps(). A step without an answer reads as pending, and a failed
 * call adds a warning instead of failing the request. Separately, three functions read and write
 * manual states in project_start_state under the same step keys.
 */
#include "execution/project_start.hpp"

#include <future>
#include <map>
#include <vector>

#include "common/clock.hpp"
#include "common/url.hpp"
#include "execution/peers.hpp"
#include "runtime/peers.hpp"

namespace kav::execution {
namespace {

// A detector answers from its own tables; one that has not answered in this
// long counts as failed, so a hanging peer costs one wait, not one per step.
constexpr Policy DETECTOR{.timeout_ms = 3000};
// The GitHub step looks at the calling user's own settings: their credential goes along.
constexpr Policy USER_DETECTOR{.timeout_ms = 3000, .credential = forwarded_credential};

struct Detector {
  std::vector<std::string_view> steps;  // one step, or the pair the stories detector answers
  std::string_view service, path, project_param;
  const Policy* policy;
};

// Built on first use and kept for the life of the program, so the asynchronous calls can hold
// references to its rows. A single step's name must match a key in start_steps(), otherwise its
// answer is gathered but not shown. bugs_fixed has no row because its state comes from the local
// database.
const std::vector<Detector>& detectors() {
  static const std::vector<Detector> d{
      {{"github_cli_auth"}, "platform", "/api/project-start-checks/github-cli-auth", "project_name", &USER_DETECTOR},
      {{"first_phase_active"}, "core", "/project-start-checks/first-phase-active", "project_name", &DETECTOR},
      {{"first_service_created"},
       "infrastructure",
       "/project-start-checks/first-service-created",
       "project_name",
       &DETECTOR},
      {{"skills_activated"}, "skills", "/project-start-checks/skills-activated", "project_name", &DETECTOR},
      {{"milestone_ideas_created"}, "planning", "/project-start-checks/milestone-ideas-created", "project", &DETECTOR},
      {{"milestone_promoted"}, "planning", "/project-start-checks/milestone-promoted", "project", &DETECTOR},
      {{"env_promotion_setup"}, "planning", "/project-start-checks/env-promotion-setup", "project", &DETECTOR},
      {{"stories_approved_worked", "stories_completed_reviewed"},
       "planning",
       "/project-start-checks/stories-progress",
       "project",
       &DETECTOR},
  };
  return d;
}

std::string status_text(const Json& answer) {
  const Json s = answer.is_object() ? answer.value("status", Json("pending")) : Json("pending");
  return s.is_string() ? s.get<std::string>() : "pending";
}

}  // namespace

// The order here is the order of the checklist and of list_start_step_states. A key is also stored
// in project_start_state, so renaming one cuts it off from the rows already saved under the old
// name.
const std::array<StartStep, 10>& start_steps() {
  static const std::array<StartStep, 10> steps{{
      {"github_cli_auth", "Connect GitHub & sign in via the CLI",
       "Link a GitHub token and authenticate the kav CLI so skills can push branches and open PRs on your behalf.",
       "global-settings"},
      {"first_phase_active", "Create and activate your first phase",
       "Phases scope which stories are in play at a given time; every project needs at least one active phase "
       "before work can be approved.",
       "overview"},
      {"first_service_created", "Register your first service(s)",
       "Services map stories to the directories they should be implemented in, so work-task lands code in the right "
       "place.",
       "overview"},
      {"env_promotion_setup", "Set up environment promotion",
       "Define at least one environment and one product mode so work-task can deploy and gate story-level and "
       "epic-level work automatically.",
       "global-settings"},
      {"skills_activated", "Activate the skills you need",
       "Skills are opt-in per project; activate the ones your workflow depends on (planning, execution, security, "
       "etc.).",
       "global-settings"},
      {"milestone_ideas_created", "Create a milestone with ideas",
       "A milestone captures a body of work as a set of ideas before they are broken into epics and stories.",
       "overview"},
      {"milestone_promoted", "Promote the milestone and break out tasks",
       "Promoting a milestone and running break-out-tasks turns its ideas into concrete epics and stories.",
       "overview"},
      {"stories_approved_worked", "Approve and work your first stories",
       "Approve stories to queue them, then run work-task so the first real code lands on a branch.", "overview"},
      {"stories_completed_reviewed", "Complete and review your first stories",
       "Once work-task finishes a story it moves to in_review; review and archive it to close the loop.", "overview"},
      {"bugs_fixed", "Fix your first bug",
       "Run work-bug (or resolve one manually) so the bug-fix path is exercised at least once.", "overview"},
  }};
  return steps;
}

std::string bugs_fixed_status(Db& db, const std::string& project) {
  // An aggregate without GROUP BY gives one row even for a project with no bugs, so the result can
  // be dereferenced. SUM over no rows is NULL, which COALESCE turns into 0. Three bugs with two
  // resolved give total 3 and open 1, hence "pending".
  const Json counts = *query_row(db,
                                 "SELECT COUNT(*) AS total, COALESCE(SUM(status != 'resolved'), 0) AS open "
                                 "FROM code_review_bugs WHERE project_name = ?",
                                 {project});
  // Tested first, since a project without bugs also has zero open ones and would otherwise read as
  // complete.
  if (counts["total"].get<int64_t>() == 0) return "n_a";
  return counts["open"].get<int64_t>() > 0 ? "pending" : "complete";
}

namespace {

// Gives the error text for an unknown key, or nullopt for a known one. The message lists a sorted
// copy of the keys, so the checklist order is left alone.
std::optional<std::string> unknown_step(const std::string& key) {
  for (const auto& s : start_steps())
    if (s.key == key) return std::nullopt;
  std::vector<std::string> keys;
  for (const auto& s : start_steps()) keys.emplace_back(s.key);
  std::sort(keys.begin(), keys.end());
  std::string list;
  for (const auto& k : keys) list += (list.empty() ? "'" : ", '") + k + "'";
  return "unknown step_key '" + key + "'; must be one of [" + list + "]";
}

}  // namespace

Result<std::string> start_step_state(Db& db, const std::string& project, const std::string& step_key) {
  // Without this check a misspelt key would find no row and read as pending.
  if (auto bad = unknown_step(step_key)) return fail(400, *bad);
  return query_text(db, "SELECT status FROM project_start_state WHERE project_name = ? AND step_key = ?",
                    {project, step_key})
      .value_or("pending");
}

Result<Json> set_start_step_state(Db& db, const std::string& project, const std::string& step_key,
                                  const std::string& status) {
  if (auto bad = unknown_step(step_key)) return fail(400, *bad);
  if (status != "pending" && status != "complete")
    return fail(400, "invalid status '" + status + "'; must be one of ['complete', 'pending']");
  // One row is kept per project and step: a repeated call overwrites the status and the time. The
  // ON CONFLICT clause needs a unique index on those two columns.
  exec_sql(db,
           "INSERT INTO project_start_state (project_name, step_key, status, updated_at) VALUES (?, ?, ?, ?) "
           "ON CONFLICT (project_name, step_key) DO UPDATE SET status = excluded.status, "
           "updated_at = excluded.updated_at",
           {project, step_key, status, utc_seconds_space(now())});
  return Json{{"ok", true}};
}

// Walks start_steps() rather than the stored rows, so the reply has all ten steps in order and
// leaves out rows whose key is not a step.
Json list_start_step_states(Db& db, const std::string& project) {
  std::map<std::string, std::string> stored;
  for (const auto& r :
       query_rows(db, "SELECT step_key, status FROM project_start_state WHERE project_name = ?", {project}))
    stored[r["step_key"].get<std::string>()] = r["status"].get<std::string>();
  Json out = Json::array();
  for (const auto& s : start_steps()) {
    auto it = stored.find(std::string(s.key));
    out.push_back(Json{{"step_key", s.key}, {"status", it == stored.end() ? "pending" : it->second}});
  }
  return out;
}

Result<Json> project_start_checklist(Db& db, const std::string& project, const http::HeaderList& credential) {
  // Asked before the detectors so that an unknown project starts no further calls. A failed or
  // timed-out call to Core also ends here as a 404.
  auto known = call(peer("core"), {.path = "/projects/" + encode_path_segment(project)}, DETECTOR);
  if (!known || known->empty() || known->is_null()) return fail(404, "project '" + project + "' not found");

  // Every detector at once; each answer is a (reply, error) pair.
  std::vector<std::future<Result<Json>>> asked;
  // std::launch::async forces a thread per call; the default policy may defer the work until get()
  // and run the calls one by one. The captured references stay valid because a future from
  // std::async waits for its task before it is destroyed.
  for (const auto& d : detectors())
    asked.push_back(std::async(std::launch::async, [&d, &project, &credential] {
      return call(
          peer(d.service),
          {.path = std::string(d.path), .query = {{std::string(d.project_param), project}}, .forward = credential},
          *d.policy);
    }));

  std::map<std::string, std::string, std::less<>> status;
  Json warnings = Json::array();
  // Futures are matched to detectors by position. Waiting in order costs about as long as the
  // slowest call, as the others keep running meanwhile.
  for (size_t i = 0; i < detectors().size(); ++i) {
    const Detector& d = detectors()[i];
    Result<Json> r = asked[i].get();
    if (!r || !r->is_object()) {
      std::string names;
      for (auto s : d.steps) names += (names.empty() ? "" : "/") + std::string(s);
      warnings.push_back(names + " (" + std::string(d.service) +
                         "): " + (r ? std::string("no response") : peer_error_text(d.service, r.error())));
      continue;
    }
    if (d.steps.size() == 1) {
      status[std::string(d.steps[0])] = status_text(*r);
      continue;
    }
    // The stories detector answers with its own step keys, so they are read from the reply, and
    // entries without a text key are skipped.
    for (const auto& s : r->value("steps", Json::array()))
      if (s.is_object() && s.value("step_key", Json()).is_string())
        status[s["step_key"].get<std::string>()] = status_text(s);
  }
  status["bugs_fixed"] = bugs_fixed_status(db, project);

  Json steps = Json::array();
  for (const auto& s : start_steps()) {
    auto it = status.find(s.key);
    steps.push_back(Json{{"step_key", s.key},
                         {"label", s.label},
                         {"explanation", s.explanation},
                         {"tab", s.tab},
                         {"status", it == status.end() ? "pending" : it->second}});
  }
  Json out{{"steps", std::move(steps)}};
  if (!warnings.empty()) out["warnings"] = std::move(warnings);
  return out;
}

}  // namespace kav::execution
