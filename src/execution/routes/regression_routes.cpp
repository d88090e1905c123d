// Regression review runs and their statistics.
#include "common/url.hpp"
#include "execution/regression.hpp"
#include "execution/routes/handlers.hpp"

namespace kav::execution::handlers {

Result<Json> list_regression(Call& c) {
  return answer_failures_with(400, [&]() -> Result<Json> {
    // Negative page numbers are let through to the listing, but a negative page_size is refused.
    // Those errors are returned, not thrown, so they keep the status int_query gave them.
    auto page = int_query(c, "page", 1, true);
    if (!page) return std::unexpected(page.error());
    auto size = int_query(c, "page_size", 50);
    if (!size) return std::unexpected(size.error());
    // Sort values are handed on as received. With neither given, the newest runs come first.
    return list_regression_runs(c.db(), RegressionListQuery{.project = c.project(),
                                                            .date = c.query("date"),
                                                            .status = c.query("status"),
                                                            .trigger = c.query("trigger"),
                                                            .page = *page,
                                                            .page_size = *size,
                                                            .sort_by = c.query("sort_by").value_or("created_at"),
                                                            .sort_order = c.query("sort_order").value_or("desc")});
  });
}

Result<Json> create_regression(Call& c) {
  return answer_failures_with(400, [&] { return create_regression_run(c.db(), c.project(), c.body(), false); });
}

Result<Json> create_ui_regression(Call& c) {
  auto r = answer_failures_with(400, [&] { return create_regression_run(c.db(), c.project(), c.body(), true); });
  // Added on success alone, since a failed result has no id to read. The reply of
  // create_regression_run must keep "id" an integer for get to work. The project is encoded so
  // that a slash in it cannot split the path: run 42 of "a/b" gets
  // /api/projects/a%2Fb/quality/regression-runs/42.
  if (r)
    (*r)["poll_url"] = "/api/projects/" + encode_path_segment(c.project()) + "/quality/regression-runs/" +
                       std::to_string((*r)["id"].get<int64_t>());
  return r;
}

Result<Json> get_regression(Call& c) {
  // Not wrapped, so a throw goes on to the caller instead of becoming a 400.
  return regression_run(c.db(), c.project(), c.int_param("id"));
}

Result<Json> update_regression(Call& c) {
  return answer_failures_with(400,
                              [&] { return update_regression_run(c.db(), c.project(), c.int_param("id"), c.body()); });
}

Result<Json> get_regression_stats(Call& c) {
  return answer_failures_with(400, [&]() -> Result<Json> {
    // Checked before the statistics are computed; a missing value means 30 days and a negative one
    // is refused.
    auto days = int_query(c, "stale_days", 30);
    if (!days) return std::unexpected(days.error());
    return regression_stats(c.db(), c.project(), c.query("date_from"), c.query("date_to"), *days);
  });
}

}  // namespace kav::execution::handlers
