/*
 * Starts the tool for a prompt as a background session and answers status, reply, cancel and
 * raw-event requests about it. execute_prompt prepares the environment and working folder, spawns
 * the child, puts the session in SessionTable and hands it to a detached reader thread. That
 * thread feeds output lines to the session, records the end, runs the bookkeeping and marks the
 * session finished. Request methods look the session up by id and pass it, possibly null, to the
 * free session_ functions. Session is shared between the reader and these calls.
 */
#include "runner/provider.hpp"

#include <filesystem>
#include <thread>

#include "common/crypto.hpp"
#include "common/log.hpp"
#include "runner/bookkeeping.hpp"
#include "runner/claude.hpp"
#include "runner/git.hpp"
#include "runner/run_setup.hpp"
#include "runner/session.hpp"

extern char** environ;

namespace kav::runner {
namespace {

constexpr std::string_view LOG = "runner";
constexpr auto CANCEL_GRACE = std::chrono::milliseconds(2000);
// How long a cancel waits for the run's bookkeeping, so its row is final when the cancel answers.
constexpr auto CANCEL_BOOKKEEPING = std::chrono::milliseconds(5000);

Json failed_start(const std::string& id, const std::string& error) {
  return Json{{"session_id", id}, {"output", ""}, {"status", "error"}, {"error", error}};
}

// Accepts a flag stored as a boolean or as a number, so true and 1 both count. Null, which the
// caller passes for a missing key, is false.
bool truthy(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  return false;
}

// Reads the tool's output until it ends, then does the run's bookkeeping.
void read_session(std::shared_ptr<Session> s) {
  std::optional<std::string> read_error;
  // Stays -1 when reading or waiting throws; the error text then goes to on_end with it.
  int code = -1;
  try {
    while (auto line = s->child->read_line()) s->on_line(*line);
    code = s->child->wait();
  } catch (const std::exception& e) {
    read_error = e.what();
  }
  // This order is relied upon: the end is recorded before finish_session works on the session, and
  // mark_finished comes last because session_cancel waits for it to know the bookkeeping is done.
  s->on_end(code, read_error);
  finish_session(*s);
  s->mark_finished();
}

}  // namespace

Json LLMProvider::parse_token_output(const std::vector<std::string>&) const { return TokenCounts{}.to_json(); }

ClaudeProvider& claude_provider() {
  static ClaudeProvider provider;
  return provider;
}

Json ClaudeProvider::parse_token_output(const std::vector<std::string>& lines) const {
  return runner::parse_token_output(lines).to_json();
}

Json ClaudeProvider::execute_prompt(const StartRequest& r) {
  const std::string id = r.session_id.empty() ? random_uuid() : r.session_id;
  // A caller may choose the id, so it is validated before anything is created under it. Both early
  // returns come before a token or worktree exists and have nothing to undo.
  if (!is_valid_session_id(id))
    return failed_start(id, "invalid session id: use letters, digits, '.', '_' and '-' only");
  if (SessionTable::instance().find(id)) return failed_start(id, "session already exists: " + id);

  SessionContext ctx{id, r.run_id, r.project_name, r.skill_name, r.epic_id, r.story_id, r.milestone_id,
                     r.refinement_queue_id, r.unit_id};
  auto session = std::make_shared<Session>(ctx);
  const ClaudeInvocation inv = claude_invocation(r.prompt, r.model);
  ProcessOptions o;
  o.argv = inv.argv;
  o.stdin_text = inv.stdin_text;
  // Error messages of the tool arrive in the same line stream as its output, so one reader sees
  // both.
  o.merge_stderr = true;
  if (r.run_id) o.env["KAV_RUN_ID"] = std::to_string(*r.run_id);
  std::optional<RunToken> token;
  // Without a triggering user no token is minted, and later steps must treat token and token_id as
  // optional.
  if (r.triggering_user_id) token = mint_run_token(*r.triggering_user_id, id);
  if (token) {
    o.env["KAV_PAT"] = token->token;
    session->token_id = token->id;
    session->secrets.push_back(token->token);
  }
  if (const char* gh = std::getenv("GH_TOKEN"); gh && *gh) session->secrets.emplace_back(gh);
  // Each entry has the form NAME=value. Names are copied out and tested one by one, and those to
  // withhold are marked with nullopt in the child's environment.
  for (char** e = environ; e && *e; ++e) {
    const std::string_view kv(*e);
    const std::string name(kv.substr(0, kv.find('=')));
    if (withheld_from_tool(name, token.has_value())) o.env[name] = std::nullopt;
  }
  // From here on, a start that fails gives its token back.
  auto abandon = [&](const std::string& error) {
    if (session->worktree) cleanup_session_worktree(session->worktree->path, session->worktree->branch,
                                                    session->worktree_source, false);
    if (session->token_id) revoke_run_token(*session->token_id);
    return failed_start(id, error);
  };

  const Json project = r.project_name.empty() ? Json(nullptr) : core_project(r.project_name);
  const WorkDir wd = resolve_work_dir(r.cwd, r.project_name, project);
  std::error_code ec;
  // A warning ends the start only if the folder does not exist. With a usable folder it is logged
  // and the run goes on there.
  if (wd.warning) {
    if (!std::filesystem::is_directory(wd.path, ec)) return abandon(*wd.warning);
    log_warning(LOG, "[project work dir] " + *wd.warning);
  }
  std::string run_dir = wd.path;
  const bool repo = is_git_repo(wd.path);
  if (!r.project_name.empty() && project.is_object() && truthy(project.value("worktree_isolation", Json()))) {
    if (!repo) {
      log_warning(LOG, "[worktree] project '" + r.project_name + "' is not a git repo \xE2\x80\x94 skipping worktree creation");
    } else {
      // A fresh worktree branch has no upstream to pull from: bring the source up to date first.
      run_git({.args = {"-C", wd.path, "pull", "--ff-only"}, .network = true});
      // If no worktree can be made, run_dir keeps its value and the run takes place in the project
      // folder itself.
      if (auto wt = create_session_worktree(wd.path, id)) {
        session->worktree = *wt;
        session->worktree_source = wd.path;
        run_dir = wt->path;
      }
    }
  }
  // Comes after the worktree decision, so the skills go to the folder the tool will run in.
  if (!r.project_name.empty()) sync_skills(r.project_name, run_dir);
  // Skipped for a worktree, whose source was already pulled and whose own branch has no upstream.
  if (repo && !session->worktree) run_git({.args = {"-C", run_dir, "pull", "--ff-only"}, .network = true});
  trust_work_dir(run_dir);

  o.cwd = run_dir;
  auto child = ChildProcess::spawn(o);
  if (!child) {
    // Checked only after a failed spawn, to choose the clearer message when the executable is not
    // there.
    const bool missing = !std::filesystem::exists(inv.argv[0], ec);
    return abandon(missing ? "claude CLI not found (tried: " + inv.argv[0] +
                                 ") \xE2\x80\x94 ensure it is installed and on PATH"
                           : child.error());
  }
  // The session is filled in completely before it enters the table, since other threads can find
  // it from then on. The insert also precedes the thread start, so even a very short run is listed
  // before its reader finishes.
  session->child = std::make_unique<ChildProcess>(std::move(*child));
  session->prompt_on_stdin = inv.stdin_text.has_value();
  session->reader_started = true;
  SessionTable::instance().insert(session);
  // The thread holds its own shared_ptr, so the session outlives its removal from the table for as
  // long as reading and bookkeeping go on.
  std::thread(read_session, session).detach();
  return Json{{"session_id", id}, {"output", ""}, {"status", "running"}};
}

Json ClaudeProvider::get_session_status(const std::string& id) {
  return session_status(id, SessionTable::instance().find(id));
}

Json ClaudeProvider::send_reply(const std::string& id, const std::string& text) {
  return session_reply(id, SessionTable::instance().find(id), text);
}

Json ClaudeProvider::cancel_session(const std::string& id) {
  return session_cancel(id, SessionTable::instance().find(id));
}

Json ClaudeProvider::get_session_raw_events(const std::string& id) {
  return session_raw_events(id, SessionTable::instance().find(id));
}

Json session_status(const std::string& id, const std::shared_ptr<Session>& s) {
  if (!s) return Json{{"session_id", id}, {"status", "error"}, {"output", ""}, {"tokens_total", nullptr}, {"turns", Json::array()}};
  const SessionStatus status = s->observed_status();
  const auto tokens = s->tokens();
  return Json{{"session_id", id},
              {"status", status_text(status)},
              {"output", s->output()},
              {"tokens_total", tokens.total ? Json(*tokens.total) : Json(nullptr)},
              {"turns", s->turns()}};
}

Json session_reply(const std::string& id, const std::shared_ptr<Session>& s, const std::string& text) {
  if (!s) return Json{{"session_id", id}, {"output", ""}, {"status", "error"}, {"turns", Json::array()}};
  // The text is recorded as a turn even though it cannot reach the tool; while the child runs, the
  // answer says why in "error".
  s->add_user_turn(text);
  Json out{{"session_id", id}};
  if (s->child && s->child->running()) {
    // The tool reads its prompt once: its input is the null device, or was
    // closed after the prompt was written.
    out["error"] = s->prompt_on_stdin
                       ? "send_reply failed: the tool's standard input was closed after the prompt was written"
                       : "send_reply unavailable: process stdin is closed (prompt was passed as a CLI argument with "
                         "DEVNULL stdin)";
  }
  out["output"] = s->output();
  out["status"] = status_text(s->observed_status());
  out["turns"] = s->turns();
  return out;
}

Json session_cancel(const std::string& id, const std::shared_ptr<Session>& s) {
  if (!s) return Json{{"session_id", id}, {"cancelled", false}};
  bool cancelled = false;
  if (s->child && s->child->running()) {
    // Marked before the kill, because the reader can reach on_end as soon as the child dies.
    s->mark_cancelled();
    s->child->cancel(CANCEL_GRACE);  // the whole group, reaped
    cancelled = !s->child->running();
    // The wait is bounded, so slow bookkeeping delays the answer by at most five seconds and then
    // continues on the reader thread.
    if (s->reader_started) s->wait_finished(CANCEL_BOOKKEEPING);
  }
  // With no reader, finish_session will not run for this session, so its worktree is discarded
  // here.
  if (!s->reader_started && s->worktree)
    cleanup_session_worktree(s->worktree->path, s->worktree->branch, s->worktree_source, false);
  // Runs for ended sessions too: cancelling one answers false for "cancelled" but still drops it
  // from the table, after which its id is unknown to the other requests.
  SessionTable::instance().remove(id);
  return Json{{"session_id", id}, {"cancelled", cancelled}};
}

Json session_raw_events(const std::string& id, const std::shared_ptr<Session>& s) {
  if (!s) return Json{{"session_id", id}, {"available", false}};
  // Works on the lines collected so far, so a running session can be inspected as well.
  Json events = raw_events(s->lines());
  return Json{{"session_id", id},
              {"available", true},
              {"events", std::move(events["events"])},
              {"total_lines", events["total_lines"]},
              {"truncated", events["truncated"]}};
}

}  // namespace kav::runner
