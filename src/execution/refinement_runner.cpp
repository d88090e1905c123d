/*
 * Turns a finished skill run into stored suggestions. The installed trigger looks the project up
 * and, when refinement is on, starts a detached thread that marks the run, obtains an answer and
 * stores it. The answer comes from a second session, recorded as a run of its own: it is started
 * through a provider, polled until it settles or times out, and its output read back. When that
 * fails, a stub answer goes through the same parsing and storing. The RefinementHost callbacks
 * used along the way are implemented over HTTP in the lower half.
 */
#include "execution/refinement_runner.hpp"

#include <thread>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "execution/peers.hpp"
#include "runner/bookkeeping.hpp"
#include "runner/session.hpp"
#include "runtime/paths.hpp"
#include "runtime/peers.hpp"
#include "runtime/references.hpp"

namespace kav::execution {
namespace {

constexpr std::string_view LOG = "refinement";

// The states that end the poll loop in review_answer. A status outside these three, an empty one
// included, keeps it polling until the deadline.
bool settled(const std::string& status) {
  return status == "idle" || status == "error" || status == "cancelled";
}

// The installed SKILL.md wins and the built-in text steps in when it cannot be read. The file is
// read for each review, so an edit applies from the next one without a restart.
std::string instructions() {
  if (auto text = read_file(install_root() / "skills/orchestrate-execution/refinement/SKILL.md")) return *text;
  return builtin_reviewer_instructions();
}

// The first path that can be read wins, so the order given by skill_definition_paths decides. An
// empty path list ends in nullopt without touching the disk.
std::optional<std::string> skill_definition(const std::string& project_path, const std::string& skill) {
  for (const auto& p : skill_definition_paths(project_path, skill))
    if (auto text = read_file(p)) return text;
  return std::nullopt;
}

ObservationSet observations(const RefinementHost& host, const std::string& project) {
  try {
    auto [categories, all] = host.settings(project);
    return observation_set(categories, all);
  } catch (const std::exception& e) {
    log_warning(LOG, "settings of " + project + " unreadable, reviewing with the defaults: " + e.what());
    return default_observation_set();
  }
}

// Waits until the session's own bookkeeping has written its run, so the
// verdict written afterwards is the last word; false when this session has
// no bookkeeping in this process (another provider).
bool wait_for_bookkeeping(const std::string& session_id, std::chrono::milliseconds limit) {
  auto s = runner::SessionTable::instance().find(session_id);
  return s && s->wait_finished(limit);
}

// Runs the review and gives the reviewing skill's answer; throws on any failure.
std::string review_answer(const RefinementHost& host, const RefinementTimings& t, const std::string& project,
                          const Json& row, const std::string& skill, const Json& context) {
  // The prompt's parts and the provider check below come before start_run, so a failure up to
  // there leaves no refinement run behind.
  ReviewInput in{.instructions = instructions(),
                 .project = project,
                 .skill = skill,
                 .context = context,
                 .observations = observations(host, project),
                 .skill_definition = skill_definition(json_str(row, "path"), skill)};
  const std::string prompt = build_review_prompt(in);

  const std::string provider_name = json_str(row, "provider_name", "claude-cli");
  runner::LLMProvider* provider = host.provider(provider_name.empty() ? "claude-cli" : provider_name);
  if (!provider) throw std::runtime_error("unknown provider '" + provider_name + "'");
  const std::string session_id = "refinement-" + random_uuid();
  auto [run_id, error] = host.start_run(project, "refinement", session_id);
  if (!run_id) throw std::runtime_error("could not start refinement run: " + error);

  runner::StartRequest r;
  r.prompt = prompt;
  r.session_id = session_id;
  r.run_id = run_id;
  r.cwd = json_str(row, "path");
  r.project_name = project;
  r.skill_name = "refinement";
  const Json started = provider->execute_prompt(r);
  // The run row exists by now, so it is closed as failed before throwing; the caller knows only
  // the reviewed run's id and could not do it.
  if (json_str(started, "status") == "error") {
    const std::string why = json_str(started, "error", "the review session could not start");
    host.update_run(project, *run_id, "failed", why);
    throw std::runtime_error(why);
  }

  // The steady clock keeps the limit independent of changes to the system time. With the default
  // timings, 300000 ms polled at 2000 ms gives about 150 polls, and the last sleep may end a
  // little past the deadline.
  const auto deadline = std::chrono::steady_clock::now() + t.limit;
  Json status = provider->get_session_status(session_id);
  while (!settled(json_str(status, "status")) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(t.poll);
    status = provider->get_session_status(session_id);
  }
  // Tests the status and not the clock, because the last poll may find the session settled after
  // the deadline has passed; such a review still counts.
  if (!settled(json_str(status, "status"))) {
    // A review that outlives its limit is stopped, never left running.
    provider->cancel_session(session_id);
    wait_for_bookkeeping(session_id, t.bookkeeping);
    const std::string why = "refinement timed out after " + std::to_string(t.limit.count() / 1000) + "s";
    host.update_run(project, *run_id, "failed", why);
    throw std::runtime_error(why);
  }
  const bool booked = wait_for_bookkeeping(session_id, t.bookkeeping);
  // Read again once bookkeeping is done or has been waited for, so the checks below see the
  // session's latest status and output.
  status = provider->get_session_status(session_id);
  const std::string output = json_str(status, "output");
  // A cancelled session with output passes here; an error status or an output of nothing but
  // whitespace does not.
  if (json_str(status, "status") == "error" || strip(output).empty()) {
    host.update_run(project, *run_id, "failed", "refinement returned no output");
    throw std::runtime_error("refinement returned no output");
  }
  // The bookkeeping already stored this run completed with its output and tokens.
  if (!booked) host.update_run(project, *run_id, "completed", "");
  return output;
}

}  // namespace

// Each step has its own consequence on failure: a failed mark is logged and the review goes on, a
// failed review is replaced by the stub, and a failed lookup or store is logged as an error.
// Nothing may escape, since an exception leaving the thread function would terminate the process.
void run_refinement_review(const RefinementHost& host, const RefinementTimings& timings, const std::string& project,
                           int64_t run_id, const std::string& skill, const Json& context) {
  try {
    auto row = host.project(project);
    if (!row) return;
    try {
      // Marked before the review begins, so a run whose review later fails carries the mark too.
      host.stamp_reviewed(project, run_id);
    } catch (const std::exception& e) {
      log_warning(LOG, std::string("could not mark run ") + std::to_string(run_id) + " reviewed: " + e.what());
    }
    std::string answer;
    try {
      answer = review_answer(host, timings, project, *row, skill, context);
    } catch (const std::exception& e) {
      log_warning(LOG, "review of run " + std::to_string(run_id) + " (" + skill + ") failed: " + e.what());
      answer = stub_answer(skill);
    }
    host.store_review(project, run_id, parse_review_answer(answer));
  } catch (const std::exception& e) {
    log_error(LOG, "review of run " + std::to_string(run_id) + " not stored: " + e.what());
  }
}

void trigger_execution_refinement(const RefinementHost& host, const std::string& project, int64_t run_id,
                                  const std::string& skill, const Json& context) {
  try {
    auto row = host.project(project);
    if (!row || !truthy(row->value("refinement_enabled", Json(0)))) return;
    // Captured by value: the thread is detached and outlives this call, so references to the
    // arguments would dangle.
    std::thread([host, project, run_id, skill, context] {
      run_refinement_review(host, RefinementTimings{}, project, run_id, skill, context);
    }).detach();
  } catch (const std::exception& e) {
    log_warning(LOG, std::string("refinement trigger failed: ") + e.what());
  }
}

// ---- the host over HTTP ----

namespace {

std::string runs_path(const std::string& project) {
  return "/api/projects/" + encode_path_segment(project) + "/skill-runs";
}

Result<Json> execution_call(PeerRequest request) {
  auto r = call(peer("execution"), request);
  if (!r) return std::unexpected(error_of(502, peer_error_text("execution", r.error())));
  return r;
}

// Logs why there is no id, and leaves the consequence to the caller: store_review throws for a
// block, skips a suggestion and ignores it for an enhancement.
std::optional<int64_t> new_id(const Result<Json>& r, const std::string& what) {
  if (r && (*r)["id"].is_number_integer()) return (*r)["id"].get<int64_t>();
  log_warning(LOG, what + " not stored: " + (r ? std::string("no id returned") : error_message(r.error())));
  return std::nullopt;
}

// Rows are created from the top down because each level's path needs the id of the one above.
// There is no rollback, so rows stored before a failure stay.
void store_review(const std::string& project, int64_t run_id, const ParsedReview& review) {
  (void)project;
  auto block = new_id(
      execution_call({.method = "POST", .path = "/api/refinement/blocks", .body = Json{{"execution_id", run_id}}}),
      "refinement block of run " + std::to_string(run_id));
  if (!block) throw std::runtime_error("the block could not be created");
  for (const auto& s : review.suggestions) {
    // The row's type is that of its first enhancement: the answer types enhancements only.
    const std::string type = s.enhancements.empty() ? "skill" : s.enhancements.front().type;
    auto suggestion = new_id(
        execution_call(
            {.method = "POST",
             .path = "/api/refinement/blocks/" + std::to_string(*block) + "/suggestions",
             .body = Json{{"type", type}, {"body", s.body}, {"category", s.category}, {"data", Json::object()}}}),
        "suggestion");
    // Without an id its enhancements would have no parent, so they are dropped with it and the
    // next suggestion is tried.
    if (!suggestion) continue;
    for (const auto& e : s.enhancements) {
      Json detail = e.data;
      // Replaces a description already present in the answer's data, so the detail and the body
      // agree.
      detail["description"] = e.body;
      new_id(execution_call({.method = "POST",
                             .path = "/api/refinement/suggestions/" + std::to_string(*suggestion) + "/enhancements",
                             .body = Json{{"type", e.type}, {"title", e.title}, {"body", e.body}, {"detail", detail}}}),
             "enhancement");
    }
  }
}

}  // namespace

RefinementHost service_refinement_host() {
  RefinementHost h;
  h.project = [](const std::string& name) -> std::optional<Json> {
    const PeerLookup row = lookup_row(peer("core"), "/projects/" + encode_path_segment(name), PEER_CALL);
    if (row.outcome != Lookup::found) return std::nullopt;
    return row.data;
  };
  h.provider = [](const std::string& name) -> runner::LLMProvider* {
    return name == "claude-cli" ? &runner::claude_provider() : nullptr;
  };
  h.start_run = [](const std::string& project, const std::string& skill,
                   const std::string& session_id) -> std::pair<std::optional<int64_t>, std::string> {
    auto r = execution_call({.method = "POST",
                             .path = runs_path(project),
                             .body = Json{{"skill_name", skill}, {"session_id", session_id}}});
    if (!r) return {std::nullopt, error_message(r.error())};
    if (!(*r)["id"].is_number_integer()) return {std::nullopt, "no id returned"};
    return {(*r)["id"].get<int64_t>(), ""};
  };
  // A failed update is logged and not thrown, so in review_answer it neither hides the reason
  // about to be thrown nor discards a finished answer.
  h.update_run = [](const std::string& project, int64_t run_id, const std::string& status, const std::string& notes) {
    Json body{{"status", status}};
    if (!notes.empty()) body["notes"] = notes;
    if (auto r = execution_call(
            {.method = "PATCH", .path = runs_path(project) + "/" + std::to_string(run_id), .body = body});
        !r)
      log_warning(LOG, "run " + std::to_string(run_id) + " not updated: " + error_message(r.error()));
  };
  h.stamp_reviewed = [](const std::string& project, int64_t run_id) {
    auto r = execution_call({.method = "PATCH",
                             .path = runs_path(project) + "/" + std::to_string(run_id),
                             .body = Json{{"refinement_enabled", 1}}});
    if (!r) throw std::runtime_error(error_message(r.error()));
  };
  // Both lists must arrive: one failed call throws, and observations() then takes the defaults
  // instead of working from half the settings.
  h.settings = [](const std::string& project) -> std::pair<Json, Json> {
    auto categories = execution_call({.path = "/api/refinement/categories", .query = {{"project", project}}});
    if (!categories) throw std::runtime_error(error_message(categories.error()));
    auto all = execution_call({.path = "/api/refinement/observations", .query = {{"project", project}}});
    if (!all) throw std::runtime_error(error_message(all.error()));
    return {categories->value("categories", Json::array()), all->value("observations", Json::array())};
  };
  h.store_review = store_review;
  return h;
}

void install_refinement_trigger() {
  runner::set_refinement_trigger([host = service_refinement_host()](const std::string& project, int64_t run_id,
                                                                    const std::string& skill, const Json& run) {
    trigger_execution_refinement(host, project, run_id, skill, run);
  });
}

}  // namespace kav::execution
