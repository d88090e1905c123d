/*
 * Builds the metrics reports as JSON from this service's own tables and from figures fetched from
 * peer services. The overview uses local tables only, and the single-project report reuses it and
 * adds planning figures. Peer failures are treated differently by each report: project_metrics
 * falls back to zeros and empty lists, tokens_by_story fails as a whole, and tokens_by_unit keeps
 * the other sections and records the error.
 */
#include "execution/metrics.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "execution/peers.hpp"
#include "execution/tokens.hpp"
#include "runtime/sql.hpp"

namespace kav::execution {
namespace {

// project_name IN (...) for the filter; no condition without one.
Where project_clause(const std::optional<std::vector<std::string>>& projects) {
  // The list is not empty here, because metrics_overview returns before calling this for an empty
  // one.
  Where w;
  if (projects) w.add_in("project_name", Params(projects->begin(), projects->end()));
  return w;
}

// Keeps the sort below from throwing on a figure that is not a number; such a row ranks as zero.
double number_or_zero(const Json& v) {
  return v.is_number() ? v.get<double>() : 0.0;
}

// The rows that carry a token figure, as `keys`, highest figure first.
Json with_token_usage(const Json& rows, std::initializer_list<const char*> keys) {
  Json out = Json::array();
  if (!rows.is_array()) return out;
  for (const auto& r : rows) {
    // Only a missing or null figure drops the row; a figure of 0 stays in the list.
    if (!r.is_object() || !r.contains("token_usage") || r["token_usage"].is_null()) continue;
    Json item = Json::object();
    // A key the peer left out becomes null, so the items all have the same members.
    for (const char* k : keys) item[k] = r.contains(k) ? r[k] : Json(nullptr);
    out.push_back(std::move(item));
  }
  // Stable, so rows with equal figures keep the order in which the peer sent them.
  std::stable_sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
    return number_or_zero(a["token_usage"]) > number_or_zero(b["token_usage"]);
  });
  return out;
}

// A null member counts as missing, and anything but an object yields the fallback.
Json member_or(const Json& obj, const char* key, Json fallback) {
  if (obj.is_object() && obj.contains(key) && !obj[key].is_null()) return obj[key];
  return fallback;
}

}  // namespace

// The two empty results differ: nullopt means no filter, while an empty list matches no project.
// For example "a, ,b" gives a and b, and "," gives an empty list.
std::optional<std::vector<std::string>> project_filter(const std::optional<std::string>& projects) {
  if (!projects) return std::nullopt;
  std::vector<std::string> names;
  for (auto& part : split(*projects, ','))
    if (auto name = strip(part); !name.empty()) names.push_back(name);
  return names;
}

Json empty_metrics_overview() {
  return Json{{"total_tokens", 0}, {"tokens_by_project", Json::object()}, {"open_bug_count", 0}, {"activity_count", 0}};
}

Json metrics_overview(Db& db, const std::optional<std::vector<std::string>>& projects) {
  Json out = empty_metrics_overview();
  // A filter that names nothing reports zeros rather than the figures of all projects.
  if (projects && projects->empty()) return out;
  const Where in = project_clause(projects);
  int64_t total = 0;
  // The inner COALESCE is needed because NULL plus a number is NULL in SQL: a row with input 10
  // and output NULL counts as 10.
  for (auto& r : select_rows(db,
                             "SELECT project_name, COALESCE(SUM(COALESCE(input_tokens, 0) + COALESCE(output_tokens, "
                             "0)), 0) AS tokens FROM token_usage",
                             in, "GROUP BY project_name ORDER BY project_name")) {
    total += r["tokens"].get<int64_t>();
    out["tokens_by_project"][r["project_name"].get<std::string>()] = r["tokens"];
  }
  out["total_tokens"] = total;
  // Works on a copy, so the status condition does not reach the activity count below.
  Where open = in;
  open.add("status != ?", "resolved");
  out["open_bug_count"] = query_value(db, "SELECT COUNT(*) FROM code_review_bugs" + open.sql(), open.params());
  out["activity_count"] = query_value(db, "SELECT COUNT(*) FROM approval_audit_log" + in.sql(), in.params());
  return out;
}

Result<Json> project_metrics(Db& db, const std::string& project) {
  if (!core_project_exists(project)) return fail(404, "project '" + project + "' not found");
  const Json local = metrics_overview(db, std::vector<std::string>{project});

  // These members are both the defaults and the list of what is taken from the planning reply; one
  // that is absent or null there keeps its default.
  Json planning{
      {"stories_by_status", Json::object()}, {"document_count", 0}, {"milestone_count", 0}, {"security_findings", 0}};
  if (auto r = planning_metrics_overview(project); r && r->is_object())
    for (auto& [key, value] : planning.items()) value = member_or(*r, key.c_str(), value);
  // The reply may hold another type under this key, and the sum below expects status names with
  // counts.
  if (!planning["stories_by_status"].is_object()) planning["stories_by_status"] = Json::object();
  int64_t stories = 0;
  // {"done": 3, "open": 2} gives 5; counts that are not integers are left out of the sum.
  for (const auto& [status, count] : planning["stories_by_status"].items())
    if (count.is_number_integer()) stories += count.get<int64_t>();

  Json by_epic = Json::array();
  if (auto r = planning_token_usage_by_epic(project))
    if (Json list = member_or(*r, "token_usage_by_epic", Json::array()); list.is_array()) by_epic = std::move(list);

  // A project without token rows has no entry in tokens_by_project, hence the fallback of 0.
  return Json{{"project_name", project},
              {"total_tokens", member_or(local["tokens_by_project"], project.c_str(), 0)},
              {"total_stories", stories},
              {"stories_by_status", planning["stories_by_status"]},
              {"document_count", planning["document_count"]},
              {"milestone_count", planning["milestone_count"]},
              {"open_bug_count", local["open_bug_count"]},
              {"security_findings", planning["security_findings"]},
              {"activity_count", local["activity_count"]},
              {"token_usage_by_epic", std::move(by_epic)}};
}

// Needs both replies: the first failure ends the call with a 500, and stories are not requested
// once epics has failed.
Result<Json> tokens_by_story(const std::string& project) {
  auto epics = planning_epics(project);
  if (!epics) return fail(500, error_message(epics.error()));
  auto stories = planning_stories(project);
  if (!stories) return fail(500, error_message(stories.error()));
  return Json{
      {"epics", with_token_usage(member_or(*epics, "epics", Json::array()), {"epic_id", "name", "token_usage"})},
      {"stories", with_token_usage(member_or(*stories, "stories", Json::array()),
                                   {"story_id", "epic_id", "title", "token_usage"})}};
}

Json tokens_by_unit(Db& db, const std::string& project) {
  Json out{{"bugs", Json::array()},
           {"security_tickets", Json::array()},
           {"skill_enhancements", Json::array()},
           {"errors", Json::object()}};
  // The local query reports failure by exception and the peer calls by an error value; both end up
  // in errors under the section's name, whose list stays empty. With no failures, errors is an
  // empty object.
  try {
    out["bugs"] = bug_token_usage(db, project);
  } catch (const std::exception& e) {
    out["errors"]["bugs"] = e.what();
  }
  if (auto r = security_ticket_token_usage(project))
    out["security_tickets"] = member_or(*r, "tickets", Json::array());
  else
    out["errors"]["security_tickets"] = error_message(r.error());
  if (auto r = skills_enhancement_token_usage())
    out["skill_enhancements"] = member_or(*r, "enhancements", Json::array());
  else
    out["errors"]["skill_enhancements"] = error_message(r.error());
  return out;
}

}  // namespace kav::execution
