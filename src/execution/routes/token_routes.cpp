// Token ingestion, token reports and metrics.
#include "execution/metrics.hpp"
#include "execution/routes/handlers.hpp"
#include "execution/tokens.hpp"

namespace kav::execution::handlers {
namespace {

// Collects the filters that the summary and the charts have in common. Only the ids can make it
// fail; the dates and the skill name are passed on without a check here.
Result<TokenFilter> token_filter(const Call& c) {
  TokenFilter f{.project = c.project(),
                .date_from = c.query("date_from"),
                .date_to = c.query("date_to"),
                .skill_name = c.query("skill_name")};
  auto ids = id_filters(c);
  if (!ids) return std::unexpected(ids.error());
  f.service_id = ids->service_id;
  f.phase_id = ids->phase_id;
  return f;
}

}  // namespace

Result<Json> ingest_tokens(Call& c) { return ingest_token_usage(c.db(), c.body()); }

Result<Json> get_token_summary(Call& c) {
  auto f = token_filter(c);
  if (!f) return std::unexpected(f.error());
  // The scope is passed on as given, and only an absent one becomes "story".
  return token_summary(c.db(), *f, c.req.query_param("scope").value_or("story"));
}

Result<Json> get_token_charts(Call& c) {
  auto f = token_filter(c);
  if (!f) return std::unexpected(f.error());
  return token_charts(c.db(), *f);
}

// Unlike the by-unit report next to it, this one is given the project name alone and no database
// handle.
Result<Json> get_tokens_by_story(Call& c) { return tokens_by_story(c.project()); }

Result<Json> get_tokens_by_unit(Call& c) { return tokens_by_unit(c.db(), c.project()); }

Result<Json> get_invocations(Call& c) {
  auto limit = int_query(c, "limit", 100);
  if (!limit) return std::unexpected(limit.error());
  return token_invocations(c.db(), c.project(), c.query("skill_name"), *limit);
}

Result<Json> get_invocation_counts(Call& c) {
  return skill_invocation_counts(c.db(), c.project(), c.query("from"), c.query("to"));
}

Result<Json> list_token_usage(Call& c) {
  auto limit = int_query(c, "limit", 200);
  if (!limit) return std::unexpected(limit.error());
  // The qualification is needed because the handler has the same name: inside this namespace the
  // plain name would find the handler first.
  return execution::list_token_usage(c.db(), c.project(), c.query("skill_name"), *limit);
}

Result<Json> list_token_events(Call& c) {
  auto limit = int_query(c, "limit", 200);
  if (!limit) return std::unexpected(limit.error());
  auto ids = id_filters(c);
  if (!ids) return std::unexpected(ids.error());
  return execution::list_token_events(c.db(), c.project(), ids->service_id, ids->phase_id, *limit);
}

Result<Json> get_metrics_overview(Call& c) {
  // nullopt and an empty list mean different things from here on: nullopt sets no limit on
  // projects, while an empty list selects none and is answered without reading the database.
  auto projects = project_filter(c.req.query_param("projects"));
  // A caller of the hosted profile sees only its tenants' projects.
  auto visible = c.visible_projects();
  if (!visible) return std::unexpected(visible.error());
  // Narrows the request to the visible projects. Asking for a, b and c when b, c and d are visible
  // keeps b and c; naming no projects keeps b, c and d. Without a visible set the filter stays as
  // asked.
  if (*visible) {
    std::vector<std::string> kept;
    // The loop may be reading projects itself, so the result is gathered in kept and moved over
    // only afterwards.
    for (const auto& p : projects ? *projects : **visible)
      if (std::find((*visible)->begin(), (*visible)->end(), p) != (*visible)->end()) kept.push_back(p);
    projects = std::move(kept);
  }
  // An empty list names no project: nothing to read.
  if (projects && projects->empty()) return empty_metrics_overview();
  return metrics_overview(c.db(), projects);
}

Result<Json> get_project_metrics(Call& c) { return project_metrics(c.db(), c.project()); }

}  // namespace kav::execution::handlers
