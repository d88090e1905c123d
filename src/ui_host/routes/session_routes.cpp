// Starting, polling, answering, cancelling and reading agent sessions.
#include "common/crypto.hpp"
#include "common/url.hpp"
#include "runner/provider.hpp"
#include "runner/session.hpp"
#include "runtime/columns.hpp"
#include "runtime/references.hpp"
#include "ui_host/routes/handlers.hpp"

namespace kav::ui_host::handlers {
namespace {

using runner::SessionTable;

constexpr Column START[] = {
    {.name = "project", .required = true, .nullable = false, .trim = Trim::strip},
    {.name = "skill_name", .required = true, .nullable = false, .trim = Trim::strip},
    {.name = "prompt", .required = true, .nullable = false},
    {.name = "story_id", .type = ColType::text_any, .trim = Trim::strip_null},
    {.name = "epic_id", .type = ColType::text_any, .trim = Trim::strip_null},
    {.name = "milestone_id", .type = ColType::text_any, .trim = Trim::strip_null},
    {.name = "model", .trim = Trim::strip_null},
};

// Folds a missing column, a JSON null and a non-string value into "", so callers need only test
// for empty.
std::string text_of(const ColumnValues& v, std::string_view name) {
  const Json* j = v.find(name);
  return j && j->is_string() ? j->get<std::string>() : "";
}

// The session the path names, when the caller may see its project; a session
// of another tenant's project reads as unknown.
std::shared_ptr<runner::Session> visible_session(Call& c) {
  // The handlers pass a null result on together with the id, so the runner gives the same answer
  // for an unknown id and for a hidden project.
  auto s = SessionTable::instance().find(c.param("id"));
  if (s && !s->ctx.project.empty() && !c.can_see_project(s->ctx.project)) return nullptr;
  return s;
}

}  // namespace

Result<Json> start_session(Call& c) {
  auto v = read_columns(c.body(), START, Absent::fallback);
  if (!v) return std::unexpected(v.error());
  const std::string project = text_of(*v, "project");
  // Core is asked before anything is recorded or started. Only a definite not_found becomes 404;
  // any other failed lookup says nothing about the project, so it becomes 502. The row found here
  // also supplies the working directory below.
  const PeerLookup row = lookup_row(peer("core"), "/projects/" + encode_path_segment(project), PEER_CALL);
  if (row.outcome == Lookup::not_found) return fail(404, "project not found: " + project);
  if (row.outcome != Lookup::found) return fail(502, "core service unavailable: " + row.error);

  runner::StartRequest r;
  r.session_id = random_uuid();
  r.prompt = text_of(*v, "prompt");
  r.project_name = project;
  r.skill_name = text_of(*v, "skill_name");
  r.story_id = text_of(*v, "story_id");
  r.epic_id = text_of(*v, "epic_id");
  r.milestone_id = text_of(*v, "milestone_id");
  // Left unset when empty, so the request keeps its own default instead of an empty model name.
  if (auto model = text_of(*v, "model"); !model.empty()) r.model = model;
  r.cwd = json_str(row.data, "path");
  r.triggering_user_id = resolve_triggering_user_id(c.req);

  // The run's row comes first: the session fills it in when it ends.
  const std::string runs = "/api/projects/" + encode_path_segment(project) + "/skill-runs";
  Json run_body{{"skill_name", r.skill_name}, {"session_id", r.session_id}, {"prompt", r.prompt}};
  // Empty ids are left out of the row rather than sent as "". The milestone goes to the runner
  // only.
  if (!r.epic_id.empty()) run_body["epic_id"] = r.epic_id;
  if (!r.story_id.empty()) run_body["story_id"] = r.story_id;
  auto run = call(peer("execution"), {.method = "POST", .path = runs, .body = run_body});
  // An answer without an id reads as null here and fails the integer test. Nothing has been
  // started yet, so returning at this point leaves no session running without a row.
  if (!run || !(*run)["id"].is_number_integer())
    return fail(502, "cannot record the skill run in Execution: " + (run ? std::string("no id returned")
                                                                          : http_error_text(run.error())));
  r.run_id = (*run)["id"].get<int64_t>();

  Json started = runner::claude_provider().execute_prompt(r);
  Json reply{{"session_id", r.session_id}, {"run_id", *r.run_id}, {"status", started["status"]}};
  // A failed start is not an HTTP failure: the caller still gets session_id and run_id, with
  // status "error" and the reason. The run's row already exists, and no session will end to fill
  // it in, so it is marked failed here with the same reason as its notes.
  if (started["status"] == "error") {
    reply["error"] = started.value("error", Json("the session could not start"));
    call(peer("execution"), {.method = "PATCH",
                             .path = runs + "/" + std::to_string(*r.run_id),
                             .body = Json{{"status", "failed"}, {"notes", reply["error"]}}});
  }
  return reply;
}

Result<Json> get_session(Call& c) { return runner::session_status(c.param("id"), visible_session(c)); }

Result<Json> reply_to_session(Call& c) {
  // Because the column is required and not nullable, find("text") below can be dereferenced
  // without a test.
  constexpr Column TEXT{.name = "text", .required = true, .nullable = false};
  auto text = read_columns(c.body(), std::span(&TEXT, 1), Absent::fallback);
  if (!text) return std::unexpected(text.error());
  return runner::session_reply(c.param("id"), visible_session(c), text->find("text")->get<std::string>());
}

Result<Json> cancel_session(Call& c) { return runner::session_cancel(c.param("id"), visible_session(c)); }

Result<Json> get_session_raw(Call& c) {
  Json out = runner::session_raw_events(c.param("id"), visible_session(c));
  // Rows are added beside the events, which stay in the reply. Without available events the
  // runner's answer goes out unchanged, with no "rows" key.
  if (out.value("available", false)) {
    Json rows = Json::array();
    for (auto& row : runner::format_raw_event_rows(out["events"])) rows.push_back(std::move(row));
    out["rows"] = std::move(rows);
  }
  return out;
}

}  // namespace kav::ui_host::handlers
