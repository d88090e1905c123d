// Refinement settings, review blocks with their suggestions and
// enhancements, the skill refinement queue and history, skill health, and the
// Project Start checklist.
#include "common/text.hpp"
#include "common/url.hpp"
#include "execution/peers.hpp"
#include "execution/project_start.hpp"
#include "execution/refinement_blocks.hpp"
#include "execution/refinement_queue.hpp"
#include "execution/refinement_settings.hpp"
#include "execution/routes/handlers.hpp"
#include "runtime/columns.hpp"

namespace kav::execution::handlers {
namespace {

// Returns the error to send, or nullopt to carry on. The name is stripped for the test alone, so a
// handler that wants it without surrounding blanks must strip it again.
std::optional<Error> needs_project(const Call& c, std::string_view message = "project query param required") {
  if (strip(c.project()).empty()) return error_of(400, message);
  return std::nullopt;
}

bool flag_query(const Call& c, std::string_view name) {
  // Exactly "1" switches the flag on; "true", "01" or a missing parameter leave it off.
  return c.query(name) == "1";
}

template <typename T>
Result<Json> or_not_found(const std::optional<T>& row, std::string_view message) {
  // Turns an empty lookup into a 404 with the caller's message, and converts a found row to JSON
  // otherwise.
  if (!row) return fail(404, message);
  return Json(*row);
}

// Digits only; anything else takes the fallback.
int64_t digits_or(const std::optional<std::string>& v, int64_t fallback) {
  // The limit of nine characters keeps std::stoll within range: "999999999" is read, "1000000000"
  // takes the fallback. Signs are not digits, so "-5" takes the fallback too, while "0" is
  // accepted as 0.
  if (!v || v->empty() || v->size() > 9) return fallback;
  for (char ch : *v)
    if (ch < '0' || ch > '9') return fallback;
  return std::stoll(*v);
}

}  // namespace

// ---- owners ----

std::optional<std::string> category_owner(Call& c) {
  // Like the other owner lookups here, this goes by the row's id, since the request for a single
  // row need not name its project.
  return category_project(c.db(), c.int_param("id"));
}
std::optional<std::string> observation_owner(Call& c) {
  return observation_project(c.db(), c.int_param("id"));
}
std::optional<std::string> block_owner(Call& c) {
  return block_project(c.db(), c.int_param("id"));
}
std::optional<std::string> suggestion_owner(Call& c) {
  return suggestion_project(c.db(), c.int_param("id"));
}
std::optional<std::string> enhancement_owner(Call& c) {
  return enhancement_project(c.db(), c.int_param("id"));
}

// ---- settings ----

Result<Json> list_refinement_categories(Call& c) {
  if (auto e = needs_project(c)) return std::unexpected(*e);
  return Json{{"categories", list_categories(c.db(), c.project())}};
}

Result<Json> create_refinement_category(Call& c) {
  if (auto e = needs_project(c)) return std::unexpected(*e);
  // The name is stripped on the way in, so " web " reaches create_category as "web".
  return create_category(c.db(), strip(c.project()), c.body());
}

Result<Json> get_refinement_category(Call& c) {
  return or_not_found(get_category(c.db(), c.int_param("id")), "category not found");
}

Result<Json> update_refinement_category(Call& c) {
  return update_category(c.db(), c.int_param("id"), c.body());
}
Result<Json> delete_refinement_category(Call& c) {
  return delete_category(c.db(), c.int_param("id"));
}

Result<Json> list_refinement_category_observations(Call& c) {
  const int64_t id = c.int_param("id");
  // The owner lookup doubles as the existence test. Without it an unknown category could not be
  // told from one that has no observations.
  if (!category_project(c.db(), id)) return fail(404, "category " + std::to_string(id) + " not found");
  return Json{{"observations", list_category_observations(c.db(), id, flag_query(c, "enabled_only"))}};
}

Result<Json> create_refinement_observation(Call& c) {
  return create_observation(c.db(), c.int_param("id"), c.body());
}

Result<Json> list_refinement_observations(Call& c) {
  if (auto e = needs_project(c)) return std::unexpected(*e);
  Json rows = list_project_observations(c.db(), c.project(), flag_query(c, "enabled_only"));
  // The rows are taken by reference so that the erase changes what is sent. Erasing a key that a
  // row lacks does nothing.
  for (auto& r : rows) r.erase("category_name");
  return Json{{"observations", std::move(rows)}};
}

Result<Json> get_refinement_observation(Call& c) {
  return or_not_found(get_observation(c.db(), c.int_param("id")), "observation not found");
}

Result<Json> update_refinement_observation(Call& c) {
  return update_observation(c.db(), c.int_param("id"), c.body());
}
Result<Json> delete_refinement_observation(Call& c) {
  return delete_observation(c.db(), c.int_param("id"));
}

Result<Json> get_refinement_defaults(Call&) {
  return Json{{"observations", default_observations()}};
}

Result<Json> seed_refinement(Call& c) {
  const std::string project = strip(text_member(c.body(), "project_name"));
  // This check stays outside the wrapper below, so a blank name is answered with 400 rather than
  // 500.
  if (project.empty()) return fail(400, "project_name is required");
  // Unlike the bug routes, which answer a throw with 400, seeding reports it as 500.
  return answer_failures_with(500, [&]() -> Result<Json> {
    // The transaction spans the whole seeding. A throw from the seeding skips the commit, and the
    // reply with its counts is built after the commit, so it does not report rows whose commit
    // threw.
    WriteTx tx(c.db());
    const SeedCounts n = seed_refinement_settings(c.db(), project, truthy(c.body().value("reset", Json(false))));
    tx.commit();
    return Json{{"ok", true},
                {"inserted_categories", n.inserted_categories},
                {"inserted_observations", n.inserted_observations},
                {"skipped_categories", n.skipped_categories}};
  });
}

// ---- blocks, suggestions, enhancements ----

Result<Json> create_refinement_block(Call& c) {
  // The reviewed run's project decides who may review it.
  if (auto run = json_int(c.body().value("execution_id", Json())))
    if (auto project = query_text(c.db(), "SELECT project_name FROM skill_runs WHERE id = ?", {*run});
        project && !c.can_see_project(*project))
      return fail(404, "skill run " + std::to_string(*run) + " not found");
  // Also reached when execution_id is no integer or the query finds no project for it;
  // create_block then judges the body. For a run whose project the caller can't see, the 404 above
  // reads as if the run did not exist.
  return create_block(c.db(), c.body());
}

Result<Json> set_refinement_block_status(Call& c) {
  return set_block_status(c.db(), c.int_param("id"), c.body());
}
Result<Json> add_refinement_block_event(Call& c) {
  return add_block_event(c.db(), c.int_param("id"), c.body());
}

Result<Json> list_refinement_suggestions(Call& c) {
  // Dismissed rows are included unless the value is exactly "0", so leaving the parameter out
  // includes them. This is the reverse of flag_query, where absence means off.
  return list_suggestions(c.db(), c.int_param("id"), c.query("include_dismissed") != "0");
}

Result<Json> create_refinement_suggestion(Call& c) {
  return create_suggestion(c.db(), c.int_param("id"), c.body());
}
Result<Json> dismiss_refinement_suggestion(Call& c) {
  return dismiss_suggestion(c.db(), c.int_param("id"));
}

Result<Json> list_refinement_enhancements(Call& c) {
  // Same opt-out as for suggestions: a missing include_dismissed counts as yes.
  return list_enhancements(c.db(), c.int_param("id"), c.query("include_dismissed") != "0");
}

Result<Json> create_refinement_enhancement(Call& c) {
  return create_enhancement(c.db(), c.int_param("id"), c.body());
}

Result<Json> dismiss_all_refinement_enhancements(Call& c) {
  return dismiss_all_enhancements(c.db(), c.int_param("id"));
}

Result<Json> submit_refinement_enhancement(Call& c) {
  return mark_enhancement_submitted(c.db(), c.int_param("id"), c.body());
}

Result<Json> dismiss_refinement_enhancement(Call& c) {
  return dismiss_enhancement(c.db(), c.int_param("id"));
}

Result<Json> get_refinement_count(Call& c) {
  if (auto e = needs_project(c)) return std::unexpected(*e);
  return pending_block_count(c.db(), c.project());
}

Result<Json> list_refinement_blocks(Call& c) {
  BlockQuery q{.project = c.project(),
               .skill_name = c.query("skill_name"),
               .date_from = c.query("date_from"),
               .date_to = c.query("date_to"),
               .show_archived = flag_query(c, "show_archived")};
  // Both numbers are checked before they are put in q, so a bad page or page_size returns its
  // error without running the query.
  auto page = int_query(c, "page", 1);
  if (!page) return std::unexpected(page.error());
  auto size = int_query(c, "page_size", 20);
  if (!size) return std::unexpected(size.error());
  q.page = *page;
  // Raises a page_size of 0 to 1, so the listing is not asked for empty pages. There is no upper
  // limit at this point.
  q.page_size = std::max<int64_t>(1, *size);
  return list_project_blocks(c.db(), q);
}

Result<Json> delete_refinement_block(Call& c) {
  return delete_project_block(c.db(), c.project(), c.int_param("id"));
}
Result<Json> list_refinement_block_skills(Call& c) {
  return block_skill_names(c.db(), c.project());
}

Result<Json> get_refinement_suggestion_ownership(Call& c) {
  return suggestion_ownership(c.db(), c.project(), c.int_param("id"));
}

Result<Json> get_pending_feedback_count(Call& c) {
  return pending_feedback_count(c.db(), c.project());
}

// ---- the refinement queue, comments and history ----

Result<Json> list_refinement_queue(Call& c) {
  // The two id filters go on as the text received, without the whole-number check of id_filters. A
  // missing parameter stays an empty optional.
  return list_queue(c.db(), QueueFilter{.skill = c.query("skill"),
                                        .status = c.query("status"),
                                        .service_id = c.query("service_id"),
                                        .phase_id = c.query("phase_id")});
}

Result<Json> add_refinement_queue_item(Call& c) {
  return add_queue_item(c.db(), c.body());
}
Result<Json> edit_refinement_queue_item(Call& c) {
  return edit_queue_item(c.db(), c.int_param("id"), c.body());
}
Result<Json> set_refinement_queue_status(Call& c) {
  return set_queue_status(c.db(), c.int_param("id"), c.body());
}
Result<Json> get_refinement_queue_diff(Call& c) {
  return queue_diff(c.db(), c.int_param("id"));
}
Result<Json> set_refinement_queue_diff(Call& c) {
  return set_queue_diff(c.db(), c.int_param("id"), c.body());
}
Result<Json> delete_refinement_queue_item(Call& c) {
  return delete_queue_item(c.db(), c.int_param("id"));
}
Result<Json> list_refinement_queue_comments(Call& c) {
  return list_queue_comments(c.db(), c.int_param("id"));
}
Result<Json> add_refinement_queue_comment(Call& c) {
  return add_queue_comment(c.db(), c.int_param("id"), c.body());
}

Result<Json> list_refinement_history(Call& c) {
  // A malformed limit is not an error here: "abc" or "-1" quietly becomes 50, where int_query
  // would have failed the request.
  return list_history(c.db(), c.query("skill"), digits_or(c.query("limit"), 50));
}

Result<Json> add_refinement_history(Call& c) {
  return add_history(c.db(), c.body());
}

Result<Json> get_skill_health(Call& c) {
  if (auto e = needs_project(c, "project query param required")) return std::unexpected(*e);
  const std::string project = c.project();
  int64_t threshold = 7;
  // The value is parsed as JSON and cut to a whole number, so 2.9 becomes 2. Text that does not
  // parse, such as abc, or a quoted "5", leaves the default of 7.
  if (auto t = c.query("threshold_days"))
    if (auto n = parse_json(*t); n && n->is_number()) threshold = static_cast<int64_t>(n->get<double>());

  // The scope gathers the project's service and phase ids from two peers, and notes keeps the
  // reason for each lookup that failed.
  Scope scope;
  std::vector<std::string> notes;
  // Ids are stored as text, so a numeric 12 and a string "12" fall together in the set. Rows
  // without an id or with a null one are skipped, and a reply whose list is missing adds nothing.
  auto collect = [](const Json& rows, std::set<std::string>& into) {
    if (!rows.is_array()) return;
    for (const auto& r : rows)
      if (r.is_object() && r.contains("id") && !r["id"].is_null())
        into.insert(r["id"].is_string() ? r["id"].get<std::string>() : dump_line(r["id"]));
  };
  // A failure here is noted rather than returned, so the phases are still looked up and may be
  // enough by themselves.
  if (auto s = call(peer("infrastructure"), {.path = "/services", .query = {{"project_name", project}}}))
    collect(s->value("services", Json()), scope.services);
  else
    notes.push_back("service_id scoping skipped: " + peer_error_text("infrastructure", s.error()));
  // The project goes under the key "project" here but "project_name" for the services; each must
  // match what its peer reads.
  if (auto p = call(peer("core"), {.path = "/phases", .query = {{"project", project}}}))
    collect(p->value("phases", Json()), scope.phases);
  else
    notes.push_back("phase_id scoping skipped: " + peer_error_text("core", p.error()));
  // With no ids at all, a failed lookup means the emptiness proves nothing, hence the 500 with the
  // reasons joined by "; ". If both lookups succeeded, the project simply has nothing to report
  // and gets an empty array. When infrastructure fails but core returns phases 3 and 4, the notes
  // are dropped and health is worked out over those phases alone.
  if (scope.services.empty() && scope.phases.empty()) {
    if (!notes.empty()) return fail(500, join(notes, "; "));
    return Json::array();
  }
  return skill_health(c.db(), scope, threshold);
}

// ---- Project Start ----

Result<Json> get_project_start_checklist(Call& c) {
  // Passes its own message, as this route words the missing project differently from the default.
  if (auto e = needs_project(c, "project query parameter is required")) return std::unexpected(*e);
  return project_start_checklist(c.db(), c.project(), c.credential());
}

Result<Json> get_bugs_fixed_check(Call& c) {
  // Reads project_name directly instead of going through c.project(), and refuses the request when
  // the parameter is absent.
  const auto project = c.query("project_name");
  if (!project) return fail(400, "project_name query parameter is required");
  return Json{{"step_key", "bugs_fixed"}, {"status", bugs_fixed_status(c.db(), *project)}};
}

}  // namespace kav::execution::handlers
