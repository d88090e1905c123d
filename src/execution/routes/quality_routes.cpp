// Code-review bugs, the approval queue and its audit log, and a story's task
// summary and status, which live in Planning.
#include "common/text.hpp"
#include "execution/approvals.hpp"
#include "execution/bugs.hpp"
#include "execution/filters.hpp"
#include "execution/peers.hpp"
#include "execution/routes/handlers.hpp"

namespace kav::execution::handlers {
namespace {

// Every value of a repeatable query parameter, blanks dropped.
std::vector<std::string> all_values(const Call& c, std::string_view name) {
  // A value is tested stripped but stored as received, so " open" keeps its space while "  " is
  // dropped. If nothing survives, the list is empty.
  std::vector<std::string> out;
  for (auto& v : c.query_all(name))
    if (!strip(v).empty()) out.push_back(v);
  return out;
}

}  // namespace

// ---- bugs ----

Result<Json> list_quality_bugs(Call& c) {
  // The whole read sits in a lambda so that a throw anywhere in it, from parsing the query to
  // list_bugs, reaches answer_failures_with and becomes a 400.
  auto listed = [&]() -> Result<Json> {
    // Bad ids leave here with the status id_filters gave them, before list_bugs runs.
    auto ids = id_filters(c);
    if (!ids) return std::unexpected(ids.error());
    BugQuery q{.project = c.project(),
               .statuses = all_values(c, "status"),
               .severities = all_values(c, "severity"),
               .sort = c.query("sort").value_or("severity"),
               .direction = c.query("direction").value_or("desc"),
               .show_resolved = c.query("show_resolved") == "1",
               .service_id = ids->service_id,
               .phase_id = ids->phase_id};
    return list_bugs(c.db(), q);
  };
  auto r = answer_failures_with(400, listed);
  // The wrapper changes thrown failures, while returned errors keep their own status. This line
  // then goes by the text: a throw saying "service 7 not found" is made a 400 first and turned
  // into a 404 here. The wording of those messages therefore decides the status, so rewording one
  // can change what the client gets.
  if (!r && error_message(r.error()).find("not found") != std::string::npos) r.error().status = 404;
  return r;
}

Result<Json> add_quality_bug(Call& c) {
  // The arguments are read inside the lambda too, so a throw from c.body() is answered with 400
  // just like one from create_bug. An error that create_bug returns keeps its status.
  return answer_failures_with(400, [&] { return create_bug(c.db(), c.project(), c.body()); });
}

Result<Json> update_quality_bug(Call& c) {
  return answer_failures_with(400, [&] { return update_bug(c.db(), c.project(), c.int_param("id"), c.body()); });
}

Result<Json> delete_quality_bug(Call& c) {
  return answer_failures_with(400,
                              [&]() -> Result<Json> { return delete_bug(c.db(), c.project(), c.int_param("id")); });
}

Result<Json> get_bug_metrics(Call& c) {
  return bug_metrics(c.db(), c.project());
}

Result<Json> get_pending_bug_count(Call& c) {
  // Tests for a zero-length name, without stripping, before the count is asked for.
  if (c.project().empty()) return fail(400, "project query param required");
  return pending_bug_count(c.db(), c.project());
}

// ---- approvals ----

Result<Json> list_approval_queue(Call& c) {
  return list_approvals(c.db(), c.project(), c.query("status"));
}

Result<Json> add_approval_item(Call& c) {
  return answer_failures_with(400, [&] { return add_approval(c.db(), c.project(), c.body()); });
}

Result<Json> decide_approval_item(Call& c) {
  return answer_failures_with(400, [&] { return decide_approval(c.db(), c.project(), c.int_param("id"), c.body()); });
}

std::optional<std::string> approval_owner(Call& c) {
  // The project is found from the approval's id, not from a project named in the request.
  return approval_project(c.db(), c.int_param("id"));
}

Result<Json> get_approval_audit_log(Call& c) {
  // page is read with negative numbers allowed and page_size without, so page=-1 is passed on to
  // approval_audit_log while page_size=-1 is refused.
  auto page = int_query(c, "page", 1, true);
  if (!page) return std::unexpected(page.error());
  auto size = int_query(c, "page_size", 50);
  if (!size) return std::unexpected(size.error());
  return approval_audit_log(c.db(), AuditQuery{.project = c.project(),
                                               .reviewer = c.query("reviewer"),
                                               .action = c.query("action"),
                                               .date_from = c.query("date_from"),
                                               .date_to = c.query("date_to"),
                                               .page = *page,
                                               .page_size = *size});
}

// ---- stories at Planning ----

Result<Json> get_story_summary(Call& c) {
  auto r = planning_story(c.project(), c.param("story_id"));
  // Whatever status Planning's failure carried, the client gets 500 with its text.
  if (!r) return fail(500, error_message(r.error()));
  const Json story = r->value("story", Json::object());
  // The object test comes first because value() throws on anything but an object. A reply of
  // {"story": null} thus yields {"summary": null}, as does one with no story at all.
  const Json summary = story.is_object() ? story.value("summary", Json()) : Json();
  return Json{{"summary", summary}};
}

Result<Json> set_story_status(Call& c) {
  // A body without a status sends null to Planning, which leaves the verdict to that side.
  auto r = planning_set_story_status(c.project(), c.param("story_id"), c.body().value("status", Json()));
  if (!r) return fail(400, error_message(r.error()));
  // Planning can also refuse inside a successful reply. The presence of the "error" key decides,
  // not its value; a string is passed on as it is and other JSON is written out as text.
  if (r->is_object() && r->contains("error")) {
    const Json& e = (*r)["error"];
    return fail(400, e.is_string() ? e.get<std::string>() : dump_line(e));
  }
  return Json{{"ok", truthy(r->value("ok", Json()))}};
}

}  // namespace kav::execution::handlers
