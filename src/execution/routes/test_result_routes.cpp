// Test-result uploads and reads, the suite registry and flakiness settings.
#include <cstdlib>

#include "common/crypto.hpp"
#include "common/numbers.hpp"
#include "execution/routes/handlers.hpp"
#include "execution/test_registry.hpp"
#include "execution/test_results.hpp"

namespace kav::execution::handlers {
namespace {

// With TEST_RESULTS_API_KEY set, uploads must also carry it as X-Api-Key.
std::optional<Error> upload_key_refusal(const Call& c) {
  // The environment is read on each upload rather than once at start. An unset variable and an
  // empty one count alike: no key is asked for.
  const char* key = std::getenv("TEST_RESULTS_API_KEY");
  if (!key || !*key) return std::nullopt;
  // A missing header is compared as an empty string, which cannot equal the key because an empty
  // key has already returned above. The comparison takes constant time so that the response time
  // does not tell how much of a key matched.
  if (constant_time_equals(c.req.header("X-Api-Key").value_or(""), key)) return std::nullopt;
  return error_of(401, "Unauthorized");
}

}  // namespace

// Serves both upload rows of the route table, with and without {project} in the path. The key is
// checked first, so a refused upload is not ingested.
Result<Json> upload_test_result(Call& c) {
  if (auto refusal = upload_key_refusal(c)) return std::unexpected(*refusal);
  // Under a project's path the project is the path's unless the body names one.
  return ingest_test_result(c.db(), c.body(), planning_intake_client(), c.param("project"));
}

Result<Json> list_test_results(Call& c) {
  // Parsed here and not through int_query because zero has to be refused as well: per_page=0 and
  // per_page=-5 both give 400, and leaving it out gives 20.
  int64_t per_page = 20;
  if (auto v = c.req.query_param("per_page")) {
    auto n = parse_int(*v);
    if (!n || *n < 1) return fail(400, "per_page must be a positive integer");
    per_page = *n;
  }
  // Text that is not a number is refused, but zero and negative pages are passed on to
  // list_test_runs.
  auto page = int_query(c, "page", 1, true);
  if (!page) return std::unexpected(page.error());
  return list_test_runs(c.db(), TestRunQuery{.project = c.project(),
                                             .story_id = c.query("story_id"),
                                             .microservice = c.query("microservice"),
                                             .date_from = c.query("date_from"),
                                             .date_to = c.query("date_to"),
                                             .status = c.query("status"),
                                             .page = *page,
                                             .per_page = per_page});
}

Result<Json> get_test_result(Call& c) {
  return test_run_detail(c.db(), c.project(), c.int_param("id"));
}

Result<Json> get_story_test_run_count(Call& c) {
  return story_test_run_count(c.db(), c.project(), c.param("story_id"));
}

Result<Json> list_test_registry(Call& c) {
  // Zero days is a valid value; a negative one is answered with 400 before the registry is read.
  auto days = int_query(c, "stale_days", 7);
  if (!days) return std::unexpected(days.error());
  return list_registry(c.db(), c.project(), c.query("microservice"), *days);
}

Result<Json> get_test_registry_entry(Call& c) {
  return registry_entry(c.db(), c.project(), c.int_param("id"));
}

Result<Json> add_test_registry_entry(Call& c) {
  return register_suite(c.db(), c.project(), c.body());
}

Result<Json> delete_test_registry_entry(Call& c) {
  return delete_registry_entry(c.db(), c.project(), c.int_param("id"));
}

Result<Json> get_ut_settings(Call& c) {
  return settings_json(c.db(), c.project());
}

Result<Json> patch_ut_settings(Call& c) {
  return update_settings(c.db(), c.project(), c.body());
}

}  // namespace kav::execution::handlers
