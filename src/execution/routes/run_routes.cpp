// Skill runs and research run sessions.
#include "common/numbers.hpp"
#include "execution/routes/handlers.hpp"
#include "execution/skill_runs.hpp"

namespace kav::execution::handlers {

// A doubled slash is still visible on the raw path, so that is what gets tested: GET
// /api/projects//skill-runs is answered with 400, a POST to the same path with 404. nullopt means
// the request may go on, which both in_project in the route table and unmatched_project_get rely
// on.
std::optional<Error> empty_project(const Call& c) {
  if (!c.req.raw_path.starts_with("/api/projects//")) return std::nullopt;
  return c.req.method == "GET" ? error_of(400, "project name required") : error_of(404, "not found");
}

// Only an absent parameter takes the fallback; text that does not parse is a 400, not a silent
// default. The sign test is for less than zero, so page_size=0 is accepted and page_size=-1
// refused unless allow_negative is set.
Result<int64_t> int_query(const Call& c, std::string_view name, int64_t fallback, bool allow_negative) {
  auto v = c.req.query_param(name);
  if (!v) return fallback;
  auto n = parse_int(*v);
  if (!n || (!allow_negative && *n < 0)) return fail(400, "invalid " + std::string(name));
  return *n;
}

Result<IdFilters> id_filters(const Call& c) {
  IdFilters out;
  // Pairs each query name with the field it fills, so both ids share one parse and one error text.
  // The pointers refer to the local out, which outlives the loop.
  for (auto [name, slot] : {std::pair{"service_id", &out.service_id}, std::pair{"phase_id", &out.phase_id}}) {
    auto v = c.query(name);
    if (!v) continue;
    auto n = parse_int(*v);
    if (!n) return fail(400, "invalid " + std::string(name) + ": '" + *v + "' (must be a whole number)");
    *slot = std::to_string(*n);
  }
  return out;
}

Result<Json> unmatched_project_get(Call& c) {
  if (auto refusal = empty_project(c)) return std::unexpected(*refusal);
  return fail(404, "not found");
}

// ---- skill runs ----

Result<Json> start_run(Call& c) {
  // The project and the body are read inside the lambda, so a failure there falls under the same
  // 400 rule as the write itself.
  return answer_failures_with(400, [&] { return start_skill_run(c.db(), c.project(), c.body()); });
}

Result<Json> update_run(Call& c) {
  return answer_failures_with(400, [&] { return update_skill_run(c.db(), c.project(), c.int_param("id"), c.body()); });
}

Result<Json> list_runs(Call& c) {
  RunListQuery q{.project = c.project(),
                 .skill_name = c.query("skill_name"),
                 .date_from = c.query("date_from"),
                 .date_to = c.query("date_to"),
                 .status = c.query("status")};
  // Negative numbers are allowed for page but not for page_size; list_skill_runs hands both to
  // page_offset to work out where the page begins.
  auto page = int_query(c, "page", 1, true);
  if (!page) return std::unexpected(page.error());
  auto size = int_query(c, "page_size", 20);
  if (!size) return std::unexpected(size.error());
  q.page = *page;
  q.page_size = *size;
  auto ids = id_filters(c);
  if (!ids) return std::unexpected(ids.error());
  q.service_id = ids->service_id;
  q.phase_id = ids->phase_id;
  return list_skill_runs(c.db(), q);
}

Result<Json> list_run_names(Call& c) { return skill_run_names(c.db(), c.project()); }

Result<Json> get_session_run(Call& c) {
  // An exception during the lookup is answered with 404 and its own text, the same status
  // session_run gives when no row matches.
  try {
    return session_run(c.db(), c.param("session_id"));
  } catch (const std::exception& e) {
    return fail(404, e.what());
  }
}

std::optional<std::string> session_run_owner(Call& c) { return session_run_project(c.db(), c.param("session_id")); }

// Finds the project by run id alone, ignoring the one in the path, because the route table uses it
// through owned_by to learn whose run the id really is.
std::optional<std::string> run_owner(Call& c) {
  return query_text(c.db(), "SELECT project_name FROM skill_runs WHERE id = ?", {c.int_param("id")});
}

std::optional<std::string> research_owner(Call& c) {
  return query_text(c.db(), "SELECT project_name FROM research_run_log WHERE id = ?", {c.int_param("id")});
}

// ---- research run sessions ----

Result<Json> start_research(Call& c) {
  return answer_failures_with(400, [&] { return start_research_run(c.db(), c.project(), c.body()); });
}

Result<Json> complete_research(Call& c) {
  return answer_failures_with(400,
                              [&] { return complete_research_run(c.db(), c.project(), c.int_param("id"), c.body()); });
}

Result<Json> list_research(Call& c) {
  auto limit = int_query(c, "limit", 20);
  if (!limit) return std::unexpected(limit.error());
  return list_research_runs(c.db(), c.project(), *limit, c.query("status"));
}

}  // namespace kav::execution::handlers
