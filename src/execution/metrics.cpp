#include "execution/metrics.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "execution/peers.hpp"
#include "execution/tokens.hpp"

namespace kav::execution {
namespace {

// " AND project_name IN (?, ...)" for the filter, or "".
std::string project_clause(const std::optional<std::vector<std::string>>& projects, Params& params) {
  if (!projects) return "";
  std::string marks;
  for (const auto& p : *projects) {
    marks += marks.empty() ? "?" : ", ?";
    params.push_back(p);
  }
  return " AND project_name IN (" + marks + ")";
}

double number_or_zero(const Json& v) {
  return v.is_number() ? v.get<double>() : 0.0;
}

// The rows that carry a token figure, as `keys`, highest figure first.
Json with_token_usage(const Json& rows, std::initializer_list<const char*> keys) {
  Json out = Json::array();
  if (!rows.is_array()) return out;
  for (const auto& r : rows) {
    if (!r.is_object() || !r.contains("token_usage") || r["token_usage"].is_null()) continue;
    Json item = Json::object();
    for (const char* k : keys) item[k] = r.contains(k) ? r[k] : Json(nullptr);
    out.push_back(std::move(item));
  }
  std::stable_sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
    return number_or_zero(a["token_usage"]) > number_or_zero(b["token_usage"]);
  });
  return out;
}

Json member_or(const Json& obj, const char* key, Json fallback) {
  if (obj.is_object() && obj.contains(key) && !obj[key].is_null()) return obj[key];
  return fallback;
}

}  // namespace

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
  if (projects && projects->empty()) return out;
  Params params;
  const std::string in = project_clause(projects, params);
  int64_t total = 0;
  for (auto& r :
       query_rows(db,
                  "SELECT project_name, COALESCE(SUM(COALESCE(input_tokens, 0) + COALESCE(output_tokens, 0)), "
                  "0) AS tokens FROM token_usage WHERE 1" +
                      in + " GROUP BY project_name ORDER BY project_name",
                  params)) {
    total += r["tokens"].get<int64_t>();
    out["tokens_by_project"][r["project_name"].get<std::string>()] = r["tokens"];
  }
  out["total_tokens"] = total;
  out["open_bug_count"] =
      query_value(db, "SELECT COUNT(*) FROM code_review_bugs WHERE status != 'resolved'" + in, params);
  out["activity_count"] = query_value(db, "SELECT COUNT(*) FROM approval_audit_log WHERE 1" + in, params);
  return out;
}

ApiResult project_metrics(Db& db, const std::string& project) {
  if (!core_project_exists(project)) return api_error(404, "project '" + project + "' not found");
  const Json local = metrics_overview(db, std::vector<std::string>{project});

  Json planning{
      {"stories_by_status", Json::object()}, {"document_count", 0}, {"milestone_count", 0}, {"security_findings", 0}};
  if (auto r = planning_metrics_overview(project); r.ok() && r.data.is_object())
    for (auto& [key, value] : planning.items()) value = member_or(r.data, key.c_str(), value);
  if (!planning["stories_by_status"].is_object()) planning["stories_by_status"] = Json::object();
  int64_t stories = 0;
  for (const auto& [status, count] : planning["stories_by_status"].items())
    if (count.is_number_integer()) stories += count.get<int64_t>();

  Json by_epic = Json::array();
  if (auto r = planning_token_usage_by_epic(project); r.ok())
    if (Json list = member_or(r.data, "token_usage_by_epic", Json::array()); list.is_array()) by_epic = std::move(list);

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

ApiResult tokens_by_story(const std::string& project) {
  auto epics = planning_epics(project);
  if (!epics.ok()) return api_error(500, epics.error);
  auto stories = planning_stories(project);
  if (!stories.ok()) return api_error(500, stories.error);
  return Json{
      {"epics", with_token_usage(member_or(epics.data, "epics", Json::array()), {"epic_id", "name", "token_usage"})},
      {"stories", with_token_usage(member_or(stories.data, "stories", Json::array()),
                                   {"story_id", "epic_id", "title", "token_usage"})}};
}

Json tokens_by_unit(Db& db, const std::string& project) {
  Json out{{"bugs", Json::array()},
           {"security_tickets", Json::array()},
           {"skill_enhancements", Json::array()},
           {"errors", Json::object()}};
  try {
    out["bugs"] = bug_token_usage(db, project);
  } catch (const std::exception& e) {
    out["errors"]["bugs"] = e.what();
  }
  if (auto r = security_ticket_token_usage(project); r.ok())
    out["security_tickets"] = member_or(r.data, "tickets", Json::array());
  else
    out["errors"]["security_tickets"] = r.error;
  if (auto r = skills_enhancement_token_usage(); r.ok())
    out["skill_enhancements"] = member_or(r.data, "enhancements", Json::array());
  else
    out["errors"]["skill_enhancements"] = r.error;
  return out;
}

}  // namespace kav::execution
