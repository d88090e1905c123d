#include "execution/tokens.hpp"

#include "common/clock.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"

namespace kav::execution {
namespace {

// Decimal text as Python's str(int) writes it: no sign but "-", no leading zeros, no "-0".
bool is_canonical_integer_text(std::string_view s) {
  const bool negative = !s.empty() && s.front() == '-';
  if (negative) s.remove_prefix(1);
  if (s.empty() || (s.front() == '0' && (s.size() > 1 || negative))) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::string> range_error(int64_t n) {
  if (n < 0) return "must be >= 0";
  if (n > MAX_TOKEN_COUNT) return "must be <= " + std::to_string(MAX_TOKEN_COUNT);
  return std::nullopt;
}

// project_name and skill_name: trimmed, required.
std::optional<std::string> name_field(const Json& body, const char* key, Json& fields) {
  if (!body.contains(key) || body[key].is_null()) {
    fields[key] = "required";
    return std::nullopt;
  }
  if (!body[key].is_string()) {
    fields[key] = "must be a string";
    return std::nullopt;
  }
  std::string v = strip(body[key].get<std::string>());
  if (v.empty()) fields[key] = "required";
  return v.empty() ? std::nullopt : std::optional(v);
}

std::optional<int64_t> count_field(const Json& body, const char* key, bool required, Json& fields) {
  if (!body.contains(key) || body[key].is_null()) {
    if (required) fields[key] = "required";
    return std::nullopt;
  }
  auto n = parse_token_count(body[key]);
  if (!n) {
    fields[key] = n.error();
    return std::nullopt;
  }
  return *n;
}

// Mean of the per-key totals over the distinct non-null values of `key`,
// rounded half to even.
int64_t mean_per(Db& db, const char* key, const Conditions& c) {
  const std::string k(key);  // a column name of ours
  auto row =
      query_row(db,
                "SELECT COUNT(*) AS n, COALESCE(SUM(t), 0) AS s FROM (SELECT COALESCE(SUM(total_tokens), 0) AS t "
                "FROM token_events" +
                    c.where() + " AND " + k + " IS NOT NULL GROUP BY " + k + ")",
                c.params());
  const int64_t n = (*row)["n"].get<int64_t>();
  if (n == 0) return 0;
  const double sum = (*row)["s"].get<double>();
  return static_cast<int64_t>(round_half_even(sum / static_cast<double>(n)));
}

// Grouping labels of the reports.
constexpr const char* EPIC_KEY = "COALESCE(NULLIF(epic_id, ''), NULLIF(skill_name, ''), '(untagged)')";
constexpr const char* STORY_KEY = "COALESCE(NULLIF(story_id, ''), NULLIF(skill_name, ''), '(untagged)')";
constexpr const char* MILESTONE_KEY = "COALESCE(CAST(milestone_id AS TEXT), '(none)')";

Json totals_by(Db& db, const char* key, const Conditions& c) {
  return query_rows(db,
                    std::string("SELECT ") + key +
                        " AS label, COALESCE(SUM(total_tokens), 0) AS total FROM token_events" + c.where() +
                        " GROUP BY label ORDER BY total DESC, label",
                    c.params());
}

}  // namespace

std::expected<int64_t, std::string> parse_token_count(const Json& v) {
  std::optional<int64_t> n;
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(MAX_TOKEN_COUNT))
      return std::unexpected("must be <= " + std::to_string(MAX_TOKEN_COUNT));
    n = static_cast<int64_t>(v.get<uint64_t>());
  } else if (v.is_number_integer()) {
    n = v.get<int64_t>();
  } else if (v.is_string()) {
    const std::string s = strip(v.get<std::string>());
    if (!is_canonical_integer_text(s)) return std::unexpected("must be an integer");
    n = parse_int(s);
    // Digits beyond int64 are still a whole number, just far out of range.
    if (!n) return std::unexpected(s.front() == '-' ? "must be >= 0" : "must be <= " + std::to_string(MAX_TOKEN_COUNT));
  } else {
    return std::unexpected("must be an integer");  // booleans, fractions, arrays, objects
  }
  if (auto e = range_error(*n)) return std::unexpected(*e);
  return *n;
}

ApiResult ingest_token_usage(Db& db, const Json& body) {
  Json fields = Json::object();
  auto project = name_field(body, "project_name", fields);
  auto skill = name_field(body, "skill_name", fields);
  auto input = count_field(body, "input_tokens", true, fields);
  auto output = count_field(body, "output_tokens", true, fields);
  auto cache = count_field(body, "cache_tokens", false, fields);
  std::string invoked_at;
  if (body.contains("invoked_at") && !body["invoked_at"].is_null()) {
    const Json& v = body["invoked_at"];
    if (v.is_string()) invoked_at = strip(v.get<std::string>());
    if (invoked_at.empty()) fields["invoked_at"] = "must be a non-empty string if provided";
  } else {
    invoked_at = now_local_seconds();
  }
  if (!fields.empty())
    return std::unexpected(
        ApiError{400, Json{{"error", "validation failed"}, {"details", Json{{"fields", std::move(fields)}}}}});

  const int64_t total = *input + *output;
  auto opt = [&](const char* key) { return body.contains(key) ? body[key] : Json(nullptr); };
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  exec_sql(db,
           "INSERT INTO token_usage (project_name, skill_name, invoked_at, input_tokens, output_tokens) "
           "VALUES (?, ?, ?, ?, ?)",
           {*project, *skill, invoked_at, *input, *output});
  const int64_t usage_id = last_insert_id(db);
  exec_sql(db,
           "INSERT INTO token_events (project_name, skill_name, input_tokens, output_tokens, cache_tokens, "
           "total_tokens, recorded_at, phase_id, service_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
           {*project, *skill, *input, *output, cache ? Json(*cache) : Json(nullptr), total, invoked_at, opt("phase_id"),
            opt("service_id")});
  const int64_t event_id = last_insert_id(db);
  tx.commit();
  return Json{{"token_usage_id", usage_id}, {"token_event_id", event_id}, {"total_tokens", total}};
}

Json token_summary(Db& db, const TokenFilter& f, const std::string& scope) {
  const Conditions c = f.conditions();
  Conditions month = c;
  month.add("recorded_at >= ?", local_day(now()).substr(0, 8) + "01");
  Json cards = Json::object();
  cards["total_this_month"] =
      query_value(db, "SELECT COALESCE(SUM(total_tokens), 0) FROM token_events" + month.where(), month.params());
  cards["avg_per_story"] = mean_per(db, "story_id", c);
  cards["avg_per_run"] = mean_per(db, "session_id", c);
  cards["invocation_count"] = nullptr;
  if (f.skill_name) {
    Json runs =
        query_value(db,
                    "SELECT COUNT(*) FROM skill_runs WHERE project_name = ? AND skill_name = ? AND tokens_total "
                    "IS NOT NULL",
                    {f.project, *f.skill_name});
    if (runs == 0)
      runs = query_value(db,
                         "SELECT COUNT(*) FROM token_events WHERE project_name = ? AND skill_name = ? AND total_tokens "
                         "IS NOT NULL",
                         {f.project, *f.skill_name});
    cards["invocation_count"] = runs;
  }
  const char* key = scope == "epic" ? EPIC_KEY : scope == "milestone" ? MILESTONE_KEY : STORY_KEY;
  Json rows = Json::array();
  for (auto& r : query_rows(db,
                            std::string("SELECT ") + key +
                                " AS group_key, COALESCE(SUM(input_tokens), 0) AS input, COALESCE(SUM(output_tokens), "
                                "0) AS output, COALESCE(SUM(cache_tokens), 0) AS cache, COALESCE(SUM(total_tokens), 0) "
                                "AS total FROM token_events" +
                                c.where() + " GROUP BY group_key ORDER BY total DESC, group_key",
                            c.params()))
    rows.push_back(Json{{"group_key", r["group_key"]},
                        {"label", r["group_key"]},
                        {"input", r["input"]},
                        {"output", r["output"]},
                        {"cache", r["cache"]},
                        {"total", r["total"]}});
  Json names = Json::array();
  for (auto& r : query_rows(db,
                            "SELECT DISTINCT skill_name FROM token_events WHERE project_name = ? AND skill_name IS NOT "
                            "NULL ORDER BY skill_name",
                            {f.project}))
    names.push_back(r["skill_name"]);
  return Json{{"cards", std::move(cards)}, {"rows", std::move(rows)}, {"skill_names", std::move(names)}};
}

Json token_charts(Db& db, const TokenFilter& f) {
  const Conditions c = f.conditions();
  Json series = query_rows(db,
                           "SELECT substr(recorded_at, 1, 10) AS date, COALESCE(SUM(total_tokens), 0) AS total FROM "
                           "token_events" +
                               c.where() + " GROUP BY date ORDER BY date",
                           c.params());
  return Json{{"timeseries", std::move(series)},
              {"by_epic", totals_by(db, EPIC_KEY, c)},
              {"by_milestone", totals_by(db, MILESTONE_KEY, c)}};
}

Json bug_token_usage(Db& db, const std::string& project) {
  return query_rows(db,
                    "SELECT id, title, severity, token_usage FROM code_review_bugs WHERE project_name = ? AND "
                    "token_usage IS NOT NULL ORDER BY token_usage DESC, id",
                    {project});
}

Json token_invocations(Db& db, const std::string& project, const std::optional<std::string>& skill_name,
                       int64_t limit) {
  Json rows;
  if (!skill_name) {
    rows =
        query_rows(db,
                   "SELECT substr(started_at, 1, 10) AS day, COUNT(*) AS runs FROM skill_runs WHERE project_name = ? "
                   "GROUP BY day ORDER BY day",
                   {project});
    Json out = Json::array();
    for (auto& r : rows)
      out.push_back(Json{{"started_at", r["day"]}, {"tokens_total", r["runs"]}, {"status", "aggregate"}});
    return Json{{"invocations", std::move(out)}};
  }
  rows = query_rows(db,
                    "SELECT started_at, tokens_total, status FROM skill_runs WHERE project_name = ? AND skill_name = ? "
                    "AND tokens_total IS NOT NULL ORDER BY started_at, id LIMIT ?",
                    {project, *skill_name, limit});
  if (rows.empty())
    rows = query_rows(db,
                      "SELECT recorded_at AS started_at, total_tokens AS tokens_total, 'completed' AS status FROM "
                      "token_events WHERE project_name = ? AND skill_name = ? ORDER BY recorded_at, id LIMIT ?",
                      {project, *skill_name, limit});
  return Json{{"invocations", std::move(rows)}};
}

Json skill_invocation_counts(Db& db, const std::string& project, const std::optional<std::string>& from,
                             const std::optional<std::string>& to) {
  Conditions c;
  c.add("project_name = ?", project);
  c.add_if("invoked_at >= ?", from);
  if (to) c.add("invoked_at <= ?", through_day(*to));
  Json counts = Json::object();
  for (auto& r : query_rows(db,
                            "SELECT skill_name, COUNT(*) AS count, MAX(invoked_at) AS last_invoked FROM token_usage" +
                                c.where() + " GROUP BY skill_name ORDER BY skill_name",
                            c.params()))
    counts[r["skill_name"].get<std::string>()] = Json{{"count", r["count"]}, {"last_invoked", r["last_invoked"]}};
  return Json{{"counts", std::move(counts)}};
}

Json list_token_usage(Db& db, const std::string& project, const std::optional<std::string>& skill_name, int64_t limit) {
  Conditions c;
  c.add("project_name = ?", project);
  c.add_if("skill_name = ?", skill_name);
  Params params = c.params();
  params.push_back(limit);
  return Json{{"token_usage",
               query_rows(db, "SELECT * FROM token_usage" + c.where() + " ORDER BY invoked_at, id LIMIT ?", params)}};
}

Json list_token_events(Db& db, const std::string& project, const std::optional<std::string>& service_id,
                       const std::optional<std::string>& phase_id, int64_t limit) {
  Conditions c;
  c.add("project_name = ?", project);
  c.add_if("service_id = ?", service_id);
  c.add_if("phase_id = ?", phase_id);
  Params params = c.params();
  params.push_back(limit);
  return Json{{"events",
               query_rows(db, "SELECT * FROM token_events" + c.where() + " ORDER BY recorded_at DESC, id DESC LIMIT ?",
                          params)}};
}

}  // namespace kav::execution
