/*
 * Stores code-review bugs, moves them through a status workflow and summarises them per project.
 * New bugs start open; updates check a requested status against the transition table inside the
 * transaction that writes it. Listing filters in SQL but orders in memory, because severity sorts
 * by rank and not alphabetically. The same ranks order the severity breakdown in the metrics.
 * Input is read through column tables, which decide what a request may set.
 */
#include "execution/bugs.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

#include "common/clock.hpp"
#include "common/text.hpp"
#include "runtime/sql.hpp"

namespace kav::execution {
namespace {

constexpr std::string_view SEVERITIES = "critical|high|low|medium";
constexpr std::string_view STATUSES = "closed|in_progress|open|resolved|wont_fix";
// These statuses are hidden from the default listing and stamp resolved_at when a bug enters them.
// The listing's SQL has one placeholder per entry, so a change in length must be made there too.
constexpr std::string_view TERMINAL[] = {"resolved", "wont_fix", "closed"};

bool is_terminal(std::string_view status) {
  return std::ranges::find(TERMINAL, status) != std::end(TERMINAL);
}

// Where a bug may go from each status, sorted as the refusal lists them.
const std::map<std::string, std::vector<std::string>, std::less<>>& transitions() {
  // No status lists itself, so resending the current one is refused: open to open fails with
  // "Allowed: closed, in_progress, resolved, wont_fix". A bug in progress cannot go straight to
  // closed, and a terminal one can only be reopened.
  static const std::map<std::string, std::vector<std::string>, std::less<>> table{
      {"open", {"closed", "in_progress", "resolved", "wont_fix"}},
      {"in_progress", {"open", "resolved", "wont_fix"}},
      {"resolved", {"open"}},
      {"wont_fix", {"open"}},
      {"closed", {"open"}},
  };
  return table;
}

// Texts a new bug may carry; empty ones are stored as null.
constexpr Column CREATE_TEXTS[] = {
    {.name = "steps_to_reproduce", .type = ColType::text_any, .trim = Trim::empty_null},
    {.name = "expected", .type = ColType::text_any, .trim = Trim::empty_null},
    {.name = "actual", .type = ColType::text_any, .trim = Trim::empty_null},
    {.name = "commit_sha", .type = ColType::text_any, .trim = Trim::empty_null},
    {.name = "service_id", .type = ColType::text_any},
    {.name = "phase_id", .type = ColType::text_any},
};

// What an update may change, in the order it is written.
constexpr Column UPDATE_COLUMNS[] = {
    {.name = "title", .type = ColType::text_any},      {.name = "steps_to_reproduce", .type = ColType::text_any},
    {.name = "expected", .type = ColType::text_any},   {.name = "actual", .type = ColType::text_any},
    {.name = "severity", .choices = SEVERITIES},       {.name = "status", .choices = STATUSES},
    {.name = "commit_sha", .type = ColType::text_any},
};

std::string text(const Json& v) {
  // Null or another non-string becomes empty text, so such a severity ranks 99 and such a creation
  // time sorts as the smallest.
  return v.is_string() ? v.get<std::string>() : "";
}

}  // namespace

int severity_rank(std::string_view severity) {
  constexpr std::pair<std::string_view, int> RANKS[] = {{"critical", 1}, {"high", 2}, {"medium", 3}, {"low", 4}};
  for (auto [name, rank] : RANKS)
    if (severity == name) return rank;
  return 99;
}

Json list_bugs(Db& db, const BugQuery& q) {
  Where w;
  w.add("project_name = ?", q.project);
  // Named statuses override show_resolved: asking for closed returns closed bugs even when the
  // flag is false.
  if (!q.statuses.empty()) {
    w.add_in("status", Params(q.statuses.begin(), q.statuses.end()));
  } else if (!q.show_resolved) {
    w.add("status NOT IN (?, ?, ?)", Params(std::begin(TERMINAL), std::end(TERMINAL)));
  }
  if (!q.severities.empty()) w.add_in("severity", Params(q.severities.begin(), q.severities.end()));
  w.add_if("service_id = ?", q.service_id);
  w.add_if("phase_id = ?", q.phase_id);
  Json rows = select_rows(db, "SELECT * FROM code_review_bugs", w, "ORDER BY created_at DESC, id DESC");
  // The rows arrive newest first, with id breaking ties; the stable sorts below rely on that order
  // for equal keys.
  std::vector<Json> bugs(rows.begin(), rows.end());
  // Stable in both directions: bugs with equal keys stay newest first.
  const bool desc = q.direction != "asc";
  if (q.sort == "severity") {
    // Ranks compare as numbers: asc runs from critical (1) to low (4) and then unknown (99), desc
    // the other way.
    auto rank = [](const Json& b) { return severity_rank(text(b["severity"])); };
    std::ranges::stable_sort(
        bugs, [&](const Json& a, const Json& b) { return desc ? rank(a) > rank(b) : rank(a) < rank(b); });
  } else {
    auto stamp = [](const Json& b) { return text(b["created_at"]); };
    std::ranges::stable_sort(
        bugs, [&](const Json& a, const Json& b) { return desc ? stamp(a) > stamp(b) : stamp(a) < stamp(b); });
  }
  return Json{{"bugs", Json(std::move(bugs))}};
}

Result<Json> create_bug(Db& db, const std::string& project, const Json& body) {
  const Json title = body.value("title", Json());
  if (!title.is_string() || strip(title.get<std::string>()).empty()) return fail(400, "title is required");
  // Used when severity is missing or null; any other value must be one of SEVERITIES or the
  // request fails.
  Json severity = "medium";
  if (body.contains("severity") && !body["severity"].is_null()) {
    auto s = read_value(body["severity"], Column{.name = "severity", .choices = SEVERITIES});
    if (!s) return std::unexpected(s.error());
    severity = *s;
  }
  // A status in the body has no effect, as CREATE_TEXTS does not list it.
  auto given = read_columns(body, CREATE_TEXTS);
  if (!given) return std::unexpected(given.error());
  // Taken once so that a new bug has equal created_at and updated_at.
  const std::string stamp = now_local_seconds();
  ColumnValues row;
  row.set("project_name", project);
  row.set("title", title);
  row.set("severity", severity);
  row.set("status", "open");
  row.set("created_at", stamp);
  row.set("updated_at", stamp);
  for (const auto& [column, value] : given->items()) row.set(column, value);
  insert_row(db, "code_review_bugs", row);
  return Json{{"id", last_insert_id(db)}};
}

Result<Json> update_bug(Db& db, const std::string& project, int64_t id, const Json& body) {
  // Null counts as not given, so it cannot clear a column, and {"severity": null} alone is refused
  // as having no updatable fields.
  Json present = Json::object();
  for (const Column& c : UPDATE_COLUMNS)
    if (body.contains(c.name) && !body[c.name].is_null()) present[std::string(c.name)] = body[c.name];
  if (present.empty()) return fail(400, "no updatable fields provided");
  auto sets = read_columns(present, UPDATE_COLUMNS);
  if (!sets) return std::unexpected(sets.error());
  if (const Json* t = sets->find("title"); t && strip(t->get<std::string>()).empty())
    return fail(400, "title is required");

  WriteTx tx(db);
  const std::string stamp = now_local_seconds();
  if (const Json* status = sets->find("status")) {
    const std::string to = status->get<std::string>();
    // Read inside the transaction so that the transition is judged against the status this update
    // replaces.
    auto current =
        query_text(db, "SELECT status FROM code_review_bugs WHERE id = ? AND project_name = ?", {id, project});
    // A status outside the workflow (older data) may be left for any known one.
    if (current && transitions().contains(*current)) {
      const auto& allowed = transitions().find(*current)->second;
      if (std::ranges::find(allowed, to) == allowed.end())
        return fail(400, "invalid transition: '" + *current + "' -> '" + to + "'. Allowed: " + join(allowed, ", "));
    }
    // Shares its stamp with updated_at below, so both columns agree on when the bug was settled.
    if (is_terminal(to)) sets->set("resolved_at", stamp);
  }
  sets->set("updated_at", stamp);
  update_rows(db, "code_review_bugs", *sets, Where().add("id = ?", id).add("project_name = ?", project));
  tx.commit();
  return Json{{"ok", true}};
}

Json delete_bug(Db& db, const std::string& project, int64_t id) {
  // Answers ok whether or not a row matched, so repeating a delete gives the same reply.
  exec_sql(db, "DELETE FROM code_review_bugs WHERE id = ? AND project_name = ?", {id, project});
  return Json{{"ok", true}};
}

Json bug_metrics(Db& db, const std::string& project) {
  int64_t total = 0, open = 0, recent = 0;
  Json by_severity = Json::object();
  std::vector<std::pair<int, std::string>> seen;  // severities of open bugs, by rank then first sight
  std::map<std::string, int64_t> counts;
  const SysTime now_t = now();
  for (auto& b : query_rows(db,
                            "SELECT severity, status, created_at FROM code_review_bugs WHERE project_name = ? "
                            "ORDER BY id",
                            {project})) {
    ++total;
    // Only the exact status open goes further; a bug in progress counts in total alone. The
    // seven-day figure therefore covers bugs that are still open, not every bug opened in that
    // time.
    if (b["status"] != "open") continue;
    ++open;
    const std::string severity =
        b["severity"].is_string() ? b["severity"].get<std::string>() : dump_line(b["severity"]);
    // The old count is zero only at first sight, so each severity enters seen once. One low bug
    // followed by two high ones gives (4, low), (2, high), which the sort below turns into high 2,
    // low 1.
    if (counts[severity]++ == 0) seen.emplace_back(severity_rank(severity), severity);
    // A bug without a readable creation time is left out of the recent count only; it is already
    // in the open and severity counts.
    if (!b["created_at"].is_string()) continue;
    auto created = parse_timestamp(cp_slice(b["created_at"].get<std::string>(), 0, 19), false);
    if (!created) continue;
    // Whole days, rounded down, so the window reaches just short of eight days: 691,199 seconds
    // gives 7 and counts, 691,200 gives 8 and does not.
    const double days = std::floor(std::chrono::duration<double>(now_t - *created).count() / 86400.0);
    if (days <= 7) ++recent;
  }
  // Unknown severities share rank 99, so stability keeps them in the order they were first seen by
  // id.
  std::ranges::stable_sort(seen, {}, &std::pair<int, std::string>::first);
  for (const auto& [rank, severity] : seen) by_severity[severity] = counts[severity];
  return Json{
      {"total_open", open}, {"by_severity", std::move(by_severity)}, {"opened_last_7_days", recent}, {"total", total}};
}

Json pending_bug_count(Db& db, const std::string& project) {
  // Tests the same status as total_open in bug_metrics, so the two figures agree for the same
  // data.
  return Json{
      {"count",
       query_value(db, "SELECT COUNT(*) FROM code_review_bugs WHERE project_name = ? AND status = 'open'", {project})}};
}

}  // namespace kav::execution
