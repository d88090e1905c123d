#include "execution/skill_runs.hpp"

#include <array>
#include <cctype>
#include <cmath>

#include "common/clock.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "execution/filters.hpp"

namespace kav::execution {
namespace {

constexpr std::array<std::string_view, 4> CALLER_STATUSES{"running", "completed", "failed", "cancelled"};

// Text fields of a run update: trimmed, an empty result stored as null.
constexpr std::array<std::string_view, 4> TEXT_FIELDS{"notes", "full_report", "epic_ids_worked", "unit_ids_worked"};

// The optional fields a run starts with, stored as given ("" as null).
constexpr std::array<std::string_view, 7> START_FIELDS{"session_id",          "epic_id",  "story_id",  "prompt",
                                                       "refinement_queue_id", "phase_id", "service_id"};

// A required name from a body: trimmed; nullopt when missing or blank.
std::optional<std::string> required_text(const Json& body, const char* key) {
  if (!body.contains(key) || !body[key].is_string()) return std::nullopt;
  std::string v = strip(body[key].get<std::string>());
  if (v.empty()) return std::nullopt;
  return v;
}

bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<int64_t>() != 0;
    case Json::value_t::number_unsigned: return v.get<uint64_t>() != 0;
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    default: return !v.empty();
  }
}

// Stored form of a text field: trimmed text, null when nothing is left.
std::expected<Json, std::string> trimmed_text(const Json& v, std::string_view field) {
  if (v.is_null()) return Json(nullptr);
  std::string text;
  if (v.is_string())
    text = strip(v.get<std::string>());
  else if (v.is_number())
    text = v.dump();
  else
    return std::unexpected(std::string(field) + " must be a string");
  return text.empty() ? Json(nullptr) : Json(text);
}

// Seconds from a stored local stamp to `end`, to one decimal; nullopt when
// the stamp is not YYYY-MM-DD HH:MM:SS.
std::optional<double> seconds_since(const std::string& started_at, SysTime end) {
  static constexpr std::string_view shape = "dddd-dd-dd dd:dd:dd";
  if (started_at.size() != shape.size()) return std::nullopt;
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(started_at[i]));
    if (shape[i] == 'd' ? !digit : started_at[i] != shape[i]) return std::nullopt;
  }
  auto start = parse_timestamp(started_at, false);
  if (!start) return std::nullopt;
  const double secs = std::chrono::duration<double>(end - *start).count();
  return round_half_even(secs, 1);
}

// Paging offset without overflow: a page past any real table reads nothing.
int64_t page_offset(int64_t page, int64_t page_size) {
  int64_t offset = 0;
  if (__builtin_mul_overflow(std::max<int64_t>(1, page) - 1, page_size, &offset)) return INT64_MAX;
  return offset;
}

}  // namespace

std::optional<int64_t> whole_number(const Json& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return v.get<int64_t>();
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
    return std::nullopt;
  }
  if (v.is_string()) return parse_int(v.get<std::string>());
  return std::nullopt;
}

ApiResult start_skill_run(Db& db, const std::string& project, const Json& body) {
  auto skill = required_text(body, "skill_name");
  if (!skill) return api_error(400, "skill_name is required");
  std::string cols = "project_name, skill_name, status, started_at";
  std::string marks = "?, ?, 'running', ?";
  Params params{project, *skill, now_local_seconds()};
  for (auto field : START_FIELDS) {
    const std::string key(field);
    if (!body.contains(key)) continue;
    const Json& v = body[key];
    cols += ", " + key;  // a name from the fixed list above
    marks += ", ?";
    params.push_back(v.is_string() && v.get_ref<const std::string&>().empty() ? Json(nullptr) : v);
  }
  exec_sql(db, "INSERT INTO skill_runs (" + cols + ") VALUES (" + marks + ")", params);
  return Json{{"id", last_insert_id(db)}};
}

ApiResult update_skill_run(Db& db, const std::string& project, int64_t id, const Json& body) {
  std::vector<std::string> sets;
  Params params;
  std::optional<std::string> status;
  if (body.contains("status")) {
    const Json& s = body["status"];
    const bool known = s.is_string() && std::find(CALLER_STATUSES.begin(), CALLER_STATUSES.end(),
                                                  s.get_ref<const std::string&>()) != CALLER_STATUSES.end();
    if (!known) return api_error(400, "invalid status; must be one of: cancelled, completed, failed, running");
    status = s.get<std::string>();
  }
  auto run = query_row(db, "SELECT started_at FROM skill_runs WHERE id = ? AND project_name = ?", {id, project});
  if (!run) return api_error(400, "run not found");

  if (status) {
    sets.push_back("status = ?");
    params.push_back(*status);
    if (*status != "running") {
      const SysTime end = now();
      sets.push_back("completed_at = ?");
      params.push_back(local_seconds(end));
      sets.push_back("duration_seconds = ?");
      const Json& started = (*run)["started_at"];
      auto secs = started.is_string() ? seconds_since(started.get<std::string>(), end) : std::nullopt;
      params.push_back(secs ? Json(*secs) : Json(nullptr));
    }
  }
  if (body.contains("tokens_total")) {
    auto n = whole_number(body["tokens_total"]);
    if (!n) return api_error(400, "tokens_total must be an integer");
    if (*n < 0) return api_error(400, "tokens_total must be >= 0");
    sets.push_back("tokens_total = ?");
    params.push_back(*n);
  }
  for (auto field : TEXT_FIELDS) {
    const std::string key(field);
    if (!body.contains(key)) continue;
    auto v = trimmed_text(body[key], field);
    if (!v) return api_error(400, v.error());
    sets.push_back(key + " = ?");  // a name from the fixed list above
    params.push_back(std::move(*v));
  }
  if (body.contains("refinement_enabled")) {
    sets.push_back("refinement_enabled_at_run = ?");
    params.push_back(truthy(body["refinement_enabled"]) ? 1 : 0);
  }
  if (sets.empty()) return api_error(400, "no fields to update");
  params.push_back(id);
  exec_sql(db, "UPDATE skill_runs SET " + join(sets, ", ") + " WHERE id = ?", params);
  return Json{{"ok", true}};
}

Json list_skill_runs(Db& db, const RunListQuery& q) {
  Conditions c;
  c.add("project_name = ?", q.project);
  c.add_if("skill_name = ?", q.skill_name);
  c.add_if("started_at >= ?", q.date_from);
  if (q.date_to) c.add("started_at <= ?", through_day(*q.date_to));
  c.add_if("status = ?", q.status);
  c.add_if("service_id = ?", q.service_id);
  c.add_if("phase_id = ?", q.phase_id);
  Params page = c.params();
  page.push_back(q.page_size);
  page.push_back(page_offset(q.page, q.page_size));
  Json runs = query_rows(
      db, "SELECT * FROM skill_runs" + c.where() + " ORDER BY started_at DESC, id DESC LIMIT ? OFFSET ?", page);
  Json total = query_value(db, "SELECT COUNT(*) FROM skill_runs" + c.where(), c.params());
  return Json{{"runs", std::move(runs)}, {"total", std::move(total)}};
}

Json skill_run_names(Db& db, const std::string& project) {
  Json names = Json::array();
  for (auto& r : query_rows(db, "SELECT DISTINCT skill_name FROM skill_runs WHERE project_name = ? ORDER BY skill_name",
                            {project}))
    names.push_back(r["skill_name"]);
  return Json{{"skill_names", std::move(names)}};
}

ApiResult session_run(Db& db, const std::string& session_id) {
  auto run = query_row(db, "SELECT * FROM skill_runs WHERE session_id = ? ORDER BY id DESC LIMIT 1", {session_id});
  if (!run) return api_error(404, "session not found");
  return Json{{"run", std::move(*run)}};
}

ApiResult start_research_run(Db& db, const std::string& project, const Json& body) {
  auto title = required_text(body, "title");
  if (!title) return api_error(400, "title is required");
  Json topic = "Feature";
  if (body.contains("topic_type") && !body["topic_type"].is_null()) {
    if (!body["topic_type"].is_string()) return api_error(400, "topic_type must be a string");
    if (auto t = strip(body["topic_type"].get<std::string>()); !t.empty()) topic = t;
  }
  exec_sql(db,
           "INSERT INTO research_run_log (project_name, title, topic_type, run_status, started_at) "
           "VALUES (?, ?, ?, 'running', ?)",
           {project, *title, topic, now_local_seconds()});
  return Json{{"id", last_insert_id(db)}};
}

ApiResult complete_research_run(Db& db, const std::string& project, int64_t id, const Json& body) {
  Json status = "completed";
  if (body.contains("status") && !body["status"].is_null()) {
    if (!body["status"].is_string()) return api_error(400, "status must be a string");
    if (!strip(body["status"].get<std::string>()).empty()) status = body["status"];
  }
  std::string sql = "UPDATE research_run_log SET run_status = ?, completed_at = ?";
  Params params{status, now_local_seconds()};
  if (body.contains("item_id")) {
    // Only a given item replaces the recorded one.
    const Json& item = body["item_id"];
    auto n = item.is_null() ? std::nullopt : whole_number(item);
    if (!item.is_null() && !n) return api_error(400, "item_id must be an integer");
    sql += ", item_id = ?";
    params.push_back(n ? Json(*n) : Json(nullptr));
  }
  sql += " WHERE id = ? AND project_name = ?";
  params.push_back(id);
  params.push_back(project);
  if (exec_sql(db, sql, params) == 0) return api_error(400, "run session not found");
  return Json{{"ok", true}};
}

Json list_research_runs(Db& db, const std::string& project, int64_t limit, const std::optional<std::string>& status) {
  Conditions c;
  c.add("project_name = ?", project);
  c.add_if("run_status = ?", status);
  Params params = c.params();
  params.push_back(limit);
  return Json{
      {"runs",
       query_rows(db, "SELECT * FROM research_run_log" + c.where() + " ORDER BY started_at DESC, id DESC LIMIT ?",
                  params)}};
}

InterruptedRuns mark_interrupted_runs(Db& db) {
  const std::string stamp = now_local_seconds();
  SQLite::Transaction tx(db);
  InterruptedRuns out;
  out.research_runs = exec_sql(
      db, "UPDATE research_run_log SET run_status = 'interrupted', completed_at = ? WHERE run_status = 'running'",
      {stamp});
  out.skill_runs =
      exec_sql(db, "UPDATE skill_runs SET status = 'interrupted', completed_at = ? WHERE status = 'running'", {stamp});
  tx.commit();
  return out;
}

}  // namespace kav::execution
