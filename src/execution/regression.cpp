/*
 * Records regression runs per project and summarises them. A run holds an outcome, a scope and a
 * list of file objects kept as JSON text: writers serialise the list with files_text or, for a
 * primary run, from the suite registry, and readers parse it back with parse_files.
 * regression_score turns an outcome and its files into a number from 0 to 100. regression_stats
 * makes one pass over the matching runs, newest first, and builds daily counts, rankings and mean
 * scores from them.
 */
#include "execution/regression.hpp"

#include <algorithm>
#include <map>

#include "common/clock.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "execution/filters.hpp"
#include "execution/test_registry.hpp"
#include "runtime/sql.hpp"

namespace kav::execution {
namespace {

// The error messages below spell these choices out again, so a new value needs adding there as
// well.
constexpr std::string_view TRIGGERS = "manual|scheduled|ui|webhook";
constexpr std::string_view OUTCOMES = "error|fail|pass|running";
constexpr std::string_view SORTABLE[] = {"created_at", "id", "outcome", "scope", "trigger_source"};
// A primary run covers every registered suite, stale ones included.
constexpr int64_t PRIMARY_STALE_DAYS = 7;

bool known(const Json& v, std::string_view choices) {
  if (!v.is_string()) return false;
  for (const auto& c : split(choices, '|'))
    if (c == v.get_ref<const std::string&>()) return true;
  return false;
}

// A file object's severity, lower-cased; "info" when it has none.
std::string severity_of(const Json& file) {
  const Json s = file.value("severity", Json());
  if (s.is_null()) return "info";
  return to_lower(s.is_string() ? s.get<std::string>() : dump_line(s));
}

// The stored list as an array of values (unreadable text: empty).
Json parse_files(const Json& stored) {
  if (!stored.is_string()) return Json::array();
  auto j = parse_json(stored.get<std::string>());
  return j && j->is_array() ? *j : Json::array();
}

std::string files_text(const Json& body) {
  const Json files = body.value("reviewed_files", Json());
  return dump_line(files.is_array() ? files : Json::array());
}

// Halves go to the even neighbour: 98 and 95 average 96.5 and give 96, while 100 and 95 average
// 97.5 and give 98. An empty list gives nullopt, which avoids dividing by zero.
std::optional<int64_t> rounded_mean(const std::vector<int64_t>& scores) {
  if (scores.empty()) return std::nullopt;
  double sum = 0;
  for (int64_t s : scores) sum += static_cast<double>(s);
  return static_cast<int64_t>(round_half_even(sum / static_cast<double>(scores.size())));
}

Json or_null(const std::optional<int64_t>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Counts by key that remember the order keys were first met, so ties keep it.
class Tally {
 public:
  void add(const std::string& key) {
    // For a new key the current size is the index its counter is about to take; for a known key
    // try_emplace leaves the stored index alone.
    auto [it, fresh] = index_.try_emplace(key, counts_.size());
    if (fresh) counts_.emplace_back(key, 0);
    ++counts_[it->second].second;
  }
  // Sorts a copy, because index_ holds positions in counts_ and reordering counts_ itself would
  // send later additions to the wrong key.
  Json top(size_t n, const char* key_name) const {
    auto sorted = counts_;
    std::ranges::stable_sort(sorted, std::greater<>{}, &std::pair<std::string, int64_t>::second);
    Json out = Json::array();
    for (size_t i = 0; i < sorted.size() && i < n; ++i)
      out.push_back(Json{{key_name, sorted[i].first}, {"count", sorted[i].second}});
    return out;
  }

 private:
  std::map<std::string, size_t> index_;
  std::vector<std::pair<std::string, int64_t>> counts_;
};

}  // namespace

// A fail starts at 100 and loses points for each file object: critical, medium and one without
// severity give 100 - 40 - 10 - 2 = 48. Three criticals would give -20 and are held at 0. A fail
// without files keeps 100, and a running run has no score, so it stays out of the averages.
std::optional<int64_t> regression_score(const Json& outcome, const Json& files) {
  if (outcome == "pass") return 100;
  if (outcome == "error") return 0;
  if (outcome != "fail") return std::nullopt;
  int64_t score = 100;
  constexpr std::pair<std::string_view, int64_t> PENALTIES[] = {
      {"critical", 40}, {"high", 20}, {"medium", 10}, {"low", 5}, {"info", 2}};
  for (const auto& f : files) {
    if (!f.is_object()) continue;
    const std::string sev = severity_of(f);
    int64_t penalty = 5;
    for (auto [name, p] : PENALTIES)
      if (sev == name) penalty = p;
    score -= penalty;
  }
  return std::max<int64_t>(0, score);
}

Result<Json> create_regression_run(Db& db, const std::string& project, const Json& body, bool from_ui) {
  Json trigger = "ui";
  if (!from_ui) {
    trigger = body.value("trigger_source", Json());
    if (!truthy(trigger)) return fail(400, "trigger_source is required");
    if (!known(trigger, TRIGGERS)) return fail(400, "trigger_source must be one of: manual, scheduled, ui, webhook");
  }
  Json outcome = from_ui ? Json() : body.value("outcome", Json());
  if (outcome.is_null()) outcome = "running";
  if (!known(outcome, OUTCOMES)) return fail(400, "outcome must be one of: error, fail, pass, running");
  auto scope = read_value(body.value("scope", Json()),
                          Column{.name = "scope", .type = ColType::text_any, .trim = Trim::strip_null});
  if (!scope) return std::unexpected(scope.error());
  if (scope->is_null()) *scope = "full";
  auto notes = read_value(body.value("notes", Json()), Column{.name = "notes", .type = ColType::text_any});
  if (!notes) return std::unexpected(notes.error());

  std::string files = files_text(body);
  if (*scope == "primary") {
    // Every registered suite, whatever the body says about outcome and files.
    outcome = "running";
    // These objects carry no severity or file, so until an update replaces the list
    // regression_stats counts each as info and, unless the run passed, under its scope.
    Json suites = Json::array();
    try {
      for (const auto& e : registry_entries(db, project, std::nullopt, PRIMARY_STALE_DAYS))
        suites.push_back(
            Json{{"microservice", e["microservice_id"]}, {"suite", e["suite_name"]}, {"stale", e["stale"]}});
    } catch (const std::exception& e) {
      return fail(400, std::string("failed to fetch suite registry: ") + e.what());
    }
    files = dump_line(suites);
  }
  exec_sql(
      db,
      "INSERT INTO regression_runs (project_name, created_at, trigger_source, scope, outcome, reviewed_files, notes) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      {project, now_local_seconds(), trigger, *scope, outcome, files, *notes});
  return Json{{"ok", true}, {"id", last_insert_id(db)}};
}

// Collects the checked fields before the one write, so a bad outcome or note changes nothing. The
// project is part of the condition, so the id of another project's run reads as not found.
Result<Json> update_regression_run(Db& db, const std::string& project, int64_t id, const Json& body) {
  ColumnValues sets;
  if (body.contains("outcome")) {
    if (!known(body["outcome"], OUTCOMES)) return fail(400, "outcome must be one of: error, fail, pass, running");
    sets.set("outcome", body["outcome"]);
  }
  if (body.contains("reviewed_files")) sets.set("reviewed_files", files_text(body));
  if (body.contains("notes")) {
    auto notes = read_value(body["notes"], Column{.name = "notes", .type = ColType::text_any});
    if (!notes) return std::unexpected(notes.error());
    sets.set("notes", *notes);
  }
  // Notes or files alone may be recorded without restating the outcome.
  if (sets.empty()) return fail(400, "outcome is required");
  if (update_rows(db, "regression_runs", sets, Where().add("id = ?", id).add("project_name = ?", project)) == 0)
    return fail(400, "regression run " + std::to_string(id) + " not found for project '" + project + "'");
  return Json{{"ok", true}};
}

Result<Json> regression_run(Db& db, const std::string& project, int64_t id) {
  auto run = query_row(db, "SELECT * FROM regression_runs WHERE id = ? AND project_name = ?", {id, project});
  if (!run) return fail(404, "run not found");
  (*run)["reviewed_files"] = parse_files((*run)["reviewed_files"]);
  return Json{{"run", std::move(*run)}};
}

Json list_regression_runs(Db& db, const RegressionListQuery& q) {
  Where w;
  w.add("project_name = ?", q.project);
  // Compares as many leading characters as the filter has, so a full day selects that day and a
  // year with a month selects the whole month.
  if (q.date) w.add("substr(created_at, 1, length(?)) = ?", Params{*q.date, *q.date});
  w.add_if("outcome = ?", q.status);
  w.add_if("trigger_source = ?", q.trigger);
  // The sort column only ever comes from the fixed list.
  std::string_view column = "created_at";
  for (auto c : SORTABLE)
    if (q.sort_by == c) column = c;
  const std::string order = q.sort_order == "asc" ? "ASC" : "DESC";
  // Parameters bind by position, so the filters come first and the limit and offset last. The
  // count below uses the filters alone and so covers the full result, not the page.
  Params page = w.params();
  page.push_back(q.page_size);
  page.push_back(page_offset(q.page, q.page_size));
  // The id breaks ties, so runs created in the same second keep one order and do not repeat or
  // vanish between pages.
  Json runs = query_rows(db,
                         "SELECT * FROM regression_runs" + w.sql() + " ORDER BY " + std::string(column) + " " + order +
                             ", id " + order + " LIMIT ? OFFSET ?",
                         page);
  for (auto& r : runs) r["reviewed_files"] = parse_files(r["reviewed_files"]);
  return Json{{"runs", std::move(runs)},
              {"total", query_value(db, "SELECT COUNT(*) FROM regression_runs" + w.sql(), w.params())},
              {"page", q.page},
              {"page_size", q.page_size}};
}

Json regression_stats(Db& db, const std::string& project, const std::optional<std::string>& date_from,
                      const std::optional<std::string>& date_to, int64_t stale_days) {
  Where w;
  w.add("project_name = ?", project);
  w.add_if("created_at >= ?", date_from);
  // created_at carries a time after the day, so a bare day as upper bound would sort before that
  // day's own runs and shut them out.
  if (date_to) w.add("created_at <= ?", through_day(*date_to));

  constexpr std::string_view OUTCOME_KEYS[] = {"pass", "fail", "error", "running"};
  std::map<std::string, std::map<std::string, int64_t>> trend;  // day -> outcome -> count
  std::map<std::string, std::vector<int64_t>> day_scores;
  std::vector<std::string> scope_order;
  std::map<std::string, std::vector<int64_t>> scope_scores;
  std::vector<int64_t> all_scores;
  Tally categories, heatmap;

  // Reading in this order means that where counts or scores tie in the rankings, the key met in
  // the more recent run comes first.
  for (auto& r : select_rows(db, "SELECT created_at, scope, outcome, reviewed_files FROM regression_runs", w,
                             "ORDER BY id DESC")) {
    const std::string day = r["created_at"].is_string() ? cp_slice(r["created_at"].get<std::string>(), 0, 10) : "";
    const Json outcome = r["outcome"].is_null() ? Json("running") : r["outcome"];
    const std::string scope = r["scope"].is_string() ? r["scope"].get<std::string>() : "";
    Json files = Json::array();
    // Entries that are not objects are dropped here, so a run holding nothing else counts as one
    // without files.
    for (auto& f : parse_files(r["reviewed_files"]))
      if (f.is_object()) files.push_back(std::move(f));

    auto& counts = trend[day];
    // An outcome outside the four adds to the total alone, so the total can exceed their sum.
    if (outcome.is_string() && std::ranges::find(OUTCOME_KEYS, outcome.get<std::string>()) != std::end(OUTCOME_KEYS))
      ++counts[outcome.get<std::string>()];
    ++counts["total"];

    for (const auto& f : files) categories.add(severity_of(f));
    // Severities are tallied for passing runs too, but the heatmap leaves those runs out. A file
    // without a name is booked under the run's scope, and a run without files adds one mark there,
    // so it still shows.
    if (outcome != "pass") {
      const std::string fallback = scope.empty() ? "unknown" : scope;
      for (const auto& f : files) {
        const Json file = f.value("file", Json());
        heatmap.add(truthy(file) ? (file.is_string() ? file.get<std::string>() : dump_line(file)) : fallback);
      }
      if (files.empty()) heatmap.add(fallback);
    }
    // Running runs give no score: a day with nothing else appears in the trend but not in the
    // sparkline.
    if (auto score = regression_score(outcome, files)) {
      all_scores.push_back(*score);
      day_scores[day].push_back(*score);
      const std::string key = scope.empty() ? "full" : scope;
      auto [it, fresh] = scope_scores.try_emplace(key);
      if (fresh) scope_order.push_back(key);
      it->second.push_back(*score);
    }
  }

  Json trend_rows = Json::array();
  // Not const, because looking up an outcome the day never had inserts it as 0.
  for (auto& [day, counts] : trend) {
    Json row{{"date", day}};
    for (auto k : OUTCOME_KEYS) row[std::string(k)] = counts[std::string(k)];
    row["total"] = counts["total"];
    trend_rows.push_back(std::move(row));
  }
  Json sparkline = Json::array();
  for (const auto& [day, scores] : day_scores)
    sparkline.push_back(Json{{"date", day}, {"score", or_null(rounded_mean(scores))}});
  // Keeps the latest 30 days that have a score, not the last 30 calendar days: with 45 entries the
  // first 15 go. The map has already put the days in ascending order.
  if (sparkline.size() > 30) sparkline.erase(sparkline.begin(), sparkline.end() - 30);

  std::vector<std::pair<std::string, int64_t>> by_scope;
  for (const auto& key : scope_order) by_scope.emplace_back(key, *rounded_mean(scope_scores[key]));
  std::ranges::stable_sort(by_scope, std::greater<>{}, &std::pair<std::string, int64_t>::second);
  Json scope_rows = Json::array();
  for (size_t i = 0; i < by_scope.size() && i < 10; ++i)
    scope_rows.push_back(Json{{"scope", by_scope[i].first},
                              {"score", by_scope[i].second},
                              {"count", scope_scores[by_scope[i].first].size()}});

  Json stale = Json::array();
  try {
    for (auto& e : registry_entries(db, project, std::nullopt, stale_days))
      if (e["stale"] == true) stale.push_back(std::move(e));
  } catch (const std::exception&) {
    stale = Json::array();  // the registry not answering leaves the rest of the statistics standing
  }
  // Read before stale is moved into the result below.
  const size_t stale_count = stale.size();
  // The overall score averages runs, not days: three runs at 100 on one day and one at 0 on
  // another give 75, not 50.
  return Json{
      {"trend", std::move(trend_rows)},
      {"categories", categories.top(10, "category")},
      {"heatmap", heatmap.top(15, "scope")},
      {"score", or_null(rounded_mean(all_scores))},
      {"score_sparkline", std::move(sparkline)},
      {"score_by_scope", std::move(scope_rows)},
      {"stale_suites", Json{{"stale_days", stale_days}, {"count", stale_count}, {"entries", std::move(stale)}}}};
}

}  // namespace kav::execution
