/*
 * Validates token reports sent as JSON, stores them and answers read queries over the stored rows.
 * Ingestion gathers all field errors into one object before it writes, then adds one row to
 * token_usage and one to token_events in a single transaction. The summary and the charts read
 * token_events through the WHERE clause built by a TokenFilter and share the label expressions, so
 * a row falls under the same epic or milestone label in both. Figures for a single skill come from
 * skill_runs first and from token_events when skill_runs has none. Nothing is kept between calls;
 * all state lives in the database.
 */
#include "execution/tokens.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "common/clock.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"

namespace kav::execution {
namespace {

// Decimal text as Python's str(int) writes it: no sign but "-", no leading zeros, no "-0".
bool is_canonical_integer_text(std::string_view s) {
  // Once the sign is removed, a lone "-" leaves nothing and fails, "0" passes, and "007" and "-0"
  // are both caught by the leading zero test.
  const bool negative = !s.empty() && s.front() == '-';
  if (negative) s.remove_prefix(1);
  if (s.empty() || (s.front() == '0' && (s.size() > 1 || negative))) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Both ends are inclusive: 0 and MAX_TOKEN_COUNT pass. Returns the message for the field, or
// nullopt when the value is fine.
std::optional<std::string> range_error(int64_t n) {
  if (n < 0) return "must be >= 0";
  if (n > MAX_TOKEN_COUNT) return "must be <= " + std::to_string(MAX_TOKEN_COUNT);
  return std::nullopt;
}

// project_name and skill_name: trimmed, required.
std::optional<std::string> name_field(const Json& body, const char* key, Json& fields) {
  // An explicit null counts as missing. contains() has to come first, because operator[] on a
  // const object must not be given an absent key.
  if (!body.contains(key) || body[key].is_null()) {
    fields[key] = "required";
    return std::nullopt;
  }
  if (!body[key].is_string()) {
    fields[key] = "must be a string";
    return std::nullopt;
  }
  std::string v = strip(body[key].get<std::string>());
  // Text made only of blanks gets the same message as a missing field.
  if (v.empty()) fields[key] = "required";
  return v.empty() ? std::nullopt : std::optional(v);
}

// nullopt means either "not sent" or "sent but bad"; only an entry in fields tells them apart. The
// caller must therefore check fields before treating an empty optional count as simply absent.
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

// Text-keyed sums looked up without building a string for every row.
struct TextHash {
  using is_transparent = void;
  // is_transparent here, together with std::equal_to<> in TextMap, lets find() take a string_view.
  // This works because the standard guarantees that a string and a string_view of the same
  // characters hash alike.
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <typename V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// Finds the slot for a column's text, adding a value-initialised one (0, false or empty sums) on
// first sight. The view points into SQLite's own buffer, which the next step may overwrite, so a
// new key is copied into a std::string. The returned reference survives later inserts, since
// unordered_map does not move its elements when it rehashes.
template <typename V>
V& entry(TextMap<V>& map, const SQLite::Column& key) {
  const std::string_view k(key.getText(), static_cast<size_t>(key.getBytes()));
  auto it = map.find(k);
  if (it == map.end()) it = map.emplace(std::string(k), V{}).first;
  return it->second;
}

// Mean of per-key totals, rounded half to even; 0 when there are none.
template <typename Map>
int64_t rounded_mean(const Map& totals) {
  // Without this check an empty map would divide zero by zero and cast NaN to an integer.
  // Otherwise, story totals of 30 and 15 give 22.5, which becomes 22, while 30 and 5 give 17.5,
  // which becomes 18.
  if (totals.empty()) return 0;
  int64_t sum = 0;
  for (const auto& [key, total] : totals) sum += total;
  return static_cast<int64_t>(round_half_even(static_cast<double>(sum) / static_cast<double>(totals.size())));
}

// A NULL token column adds nothing to a sum, as with SUM in SQL.
int64_t int_or_zero(const SQLite::Column& c) {
  return c.isNull() ? 0 : c.getInt64();
}

// Grouping labels of the reports.
constexpr const char* EPIC_KEY = "COALESCE(NULLIF(epic_id, ''), NULLIF(skill_name, ''), '(untagged)')";
// NULLIF turns an empty string into NULL so that COALESCE moves on: an empty story_id with
// skill_name "x" is labelled "x", and with both empty the label is "(untagged)".
constexpr const char* STORY_KEY = "COALESCE(NULLIF(story_id, ''), NULLIF(skill_name, ''), '(untagged)')";
// The cast makes the label text in both cases, whether it is an id or "(none)".
constexpr const char* MILESTONE_KEY = "COALESCE(CAST(milestone_id AS TEXT), '(none)')";

// key is pasted into the SQL as an expression, so it must be one of the constants above and never
// request text; filter values travel as bound parameters. A group whose totals are all NULL
// reports 0, and equal totals are ordered by label to keep the output stable.
Json totals_by(Db& db, const char* key, const Where& c) {
  return query_rows(db,
                    std::string("SELECT ") + key +
                        " AS label, COALESCE(SUM(total_tokens), 0) AS total FROM token_events" + c.sql() +
                        " GROUP BY label ORDER BY total DESC, label",
                    c.params());
}

}  // namespace

// Each branch either returns an error or sets n, so the range check at the end can dereference it.
// The unsigned test comes first because is_number_integer() is also true for unsigned values.
std::expected<int64_t, std::string> parse_token_count(const Json& v) {
  std::optional<int64_t> n;
  if (v.is_number_unsigned()) {
    // Compared as uint64_t before the cast: a value above the int64_t maximum would otherwise turn
    // negative and get the wrong message.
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

// Every field is checked before the function returns, so one 400 reply lists all the problems.
// Nothing is written unless the whole body is valid.
Result<Json> ingest_token_usage(Db& db, const Json& body) {
  Json fields = Json::object();
  auto project = name_field(body, "project_name", fields);
  auto skill = name_field(body, "skill_name", fields);
  auto input = count_field(body, "input_tokens", true, fields);
  auto output = count_field(body, "output_tokens", true, fields);
  auto cache = count_field(body, "cache_tokens", false, fields);
  std::string invoked_at;
  // A missing or null time means now. A value that is not a string leaves invoked_at empty, so it
  // meets the same error as blank text.
  if (body.contains("invoked_at") && !body["invoked_at"].is_null()) {
    const Json& v = body["invoked_at"];
    if (v.is_string()) invoked_at = strip(v.get<std::string>());
    if (invoked_at.empty()) fields["invoked_at"] = "must be a non-empty string if provided";
  } else {
    invoked_at = now_local_seconds();
  }
  // Past this point project, skill, input and output are known to hold values, which the
  // dereferences below rely on. An empty cache now means it was not sent.
  if (!fields.empty())
    return std::unexpected(
        Error{400, Json{{"error", "validation failed"}, {"details", Json{{"fields", std::move(fields)}}}}});

  const int64_t total = *input + *output;
  // Passes the JSON value on as it came, or null when the key is absent, so phase_id and
  // service_id are not validated.
  auto opt = [&](const char* key) { return body.contains(key) ? body[key] : Json(nullptr); };
  // Both inserts share this transaction and are committed together, so the two tables do not drift
  // apart.
  WriteTx tx(db);
  exec_sql(db,
           "INSERT INTO token_usage (project_name, skill_name, invoked_at, input_tokens, output_tokens) "
           "VALUES (?, ?, ?, ?, ?)",
           {*project, *skill, invoked_at, *input, *output});
  // Must be read before the second insert, which replaces the last inserted id.
  const int64_t usage_id = last_insert_id(db);
  // The event takes invoked_at as its recorded_at. A cache count that was not sent is stored as
  // NULL rather than 0.
  exec_sql(db,
           "INSERT INTO token_events (project_name, skill_name, input_tokens, output_tokens, cache_tokens, "
           "total_tokens, recorded_at, phase_id, service_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
           {*project, *skill, *input, *output, cache ? Json(*cache) : Json(nullptr), total, invoked_at, opt("phase_id"),
            opt("service_id")});
  const int64_t event_id = last_insert_id(db);
  tx.commit();
  return Json{{"token_usage_id", usage_id}, {"token_event_id", event_id}, {"total_tokens", total}};
}

// Builds the cards, the grouped rows and the skill list. The filter applies to the rows and to the
// month and average cards, but invocation_count and skill_names look at the whole project.
Json token_summary(Db& db, const TokenFilter& f, const std::string& scope) {
  const Where c = f.where();
  // Any scope other than "epic" or "milestone" falls back to grouping by story.
  const char* key = scope == "epic" ? EPIC_KEY : scope == "milestone" ? MILESTONE_KEY : STORY_KEY;
  // One pass over the events, added up here: grouping in SQL would sort every
  // row once per figure, and the cards need three different groupings.
  SQLite::Statement st(db,
                       std::string("SELECT story_id, session_id, ") + key +
                           ", input_tokens, output_tokens, cache_tokens, total_tokens, recorded_at >= ?, skill_name "
                           "FROM token_events" +
                           c.sql());
  // The skill list covers all the project's events: this pass sees them all
  // when nothing but the project filters it.
  const bool whole_project = !f.date_from && !f.date_to && !f.skill_name && !f.service_id && !f.phase_id;
  // Used as a set: only the keys matter, and the bool is never read.
  TextMap<bool> skills;
  // The month start must be the first parameter, since its placeholder stands in the select list,
  // ahead of those in the WHERE clause. The first eight characters of the day hold year, month and
  // both hyphens, so adding "01" gives the first of the current month.
  Params params{local_day(now()).substr(0, 8) + "01"};
  params.insert(params.end(), c.params().begin(), c.params().end());
  bind_params(st, params);
  struct Sums {
    int64_t input = 0, output = 0, cache = 0, total = 0;
  };
  TextMap<Sums> groups;
  TextMap<int64_t> per_story, per_session;
  int64_t this_month = 0;
  while (st.executeStep()) {
    // Column 2 is never NULL, because each label expression ends in a literal fallback.
    Sums& g = entry(groups, st.getColumn(2));
    const int64_t total = int_or_zero(st.getColumn(6));
    g.input += int_or_zero(st.getColumn(3));
    g.output += int_or_zero(st.getColumn(4));
    g.cache += int_or_zero(st.getColumn(5));
    g.total += total;
    if (st.getColumn(7).getInt() == 1) this_month += total;
    // Rows without a story or session still count in the groups and the month total, but stay out
    // of the matching average.
    if (!st.getColumn(0).isNull()) entry(per_story, st.getColumn(0)) += total;
    if (!st.getColumn(1).isNull()) entry(per_session, st.getColumn(1)) += total;
    if (whole_project && !st.getColumn(8).isNull()) entry(skills, st.getColumn(8)) = true;
  }

  Json cards{{"total_this_month", this_month},
             {"avg_per_story", rounded_mean(per_story)},
             {"avg_per_run", rounded_mean(per_session)},
             {"invocation_count", nullptr}};
  // Without a skill filter the count stays null, which differs from a count of 0. Dates, service
  // and phase do not narrow it.
  if (f.skill_name) {
    Json runs =
        query_value(db,
                    "SELECT COUNT(*) FROM skill_runs WHERE project_name = ? AND skill_name = ? AND tokens_total "
                    "IS NOT NULL",
                    {f.project, *f.skill_name});
    // With no skill_runs row that has a token figure, the skill's events are counted instead.
    if (runs == 0)
      runs = query_value(db,
                         "SELECT COUNT(*) FROM token_events WHERE project_name = ? AND skill_name = ? AND total_tokens "
                         "IS NOT NULL",
                         {f.project, *f.skill_name});
    cards["invocation_count"] = runs;
  }
  // The hash map has no useful order, so the groups are copied out and sorted by total, largest
  // first, then by label.
  std::vector<std::pair<std::string, Sums>> ordered(groups.begin(), groups.end());
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    return a.second.total != b.second.total ? a.second.total > b.second.total : a.first < b.first;
  });
  Json rows = Json::array();
  for (const auto& [label, g] : ordered)
    rows.push_back(Json{{"group_key", label},
                        {"label", label},
                        {"input", g.input},
                        {"output", g.output},
                        {"cache", g.cache},
                        {"total", g.total}});
  std::vector<std::string> names;
  if (whole_project) {
    for (const auto& [name, seen] : skills) names.push_back(name);
    std::sort(names.begin(), names.end());
  } else {
    // A filtered pass may have missed some skills, so the full list needs its own query. A value
    // that does not come back as text is written in its JSON form, so 42 becomes "42".
    for (auto& r : query_rows(db,
                              "SELECT DISTINCT skill_name FROM token_events WHERE project_name = ? AND skill_name IS "
                              "NOT NULL ORDER BY skill_name",
                              {f.project}))
      names.push_back(r["skill_name"].is_string() ? r["skill_name"].get<std::string>() : r["skill_name"].dump());
  }
  return Json{{"cards", std::move(cards)}, {"rows", std::move(rows)}, {"skill_names", std::move(names)}};
}

// The day is the first ten characters of recorded_at, and a day without events gets no point in
// the series. All three charts use the same filter.
Json token_charts(Db& db, const TokenFilter& f) {
  const Where c = f.where();
  Json series = query_rows(db,
                           "SELECT substr(recorded_at, 1, 10) AS date, COALESCE(SUM(total_tokens), 0) AS total FROM "
                           "token_events" +
                               c.sql() + " GROUP BY date ORDER BY date",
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

// Returns two kinds of entry under one shape: a count of runs per day when no skill is given, or
// single runs for a named skill. limit applies only to the second kind.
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
    // Here tokens_total carries the number of runs that day, not tokens; the status "aggregate"
    // marks such entries.
    for (auto& r : rows)
      out.push_back(Json{{"started_at", r["day"]}, {"tokens_total", r["runs"]}, {"status", "aggregate"}});
    return Json{{"invocations", std::move(out)}};
  }
  // Oldest first, so limit keeps the earliest runs.
  rows = query_rows(db,
                    "SELECT started_at, tokens_total, status FROM skill_runs WHERE project_name = ? AND skill_name = ? "
                    "AND tokens_total IS NOT NULL ORDER BY started_at, id LIMIT ?",
                    {project, *skill_name, limit});
  // Events have no status of their own, so the fallback reports each one as "completed".
  if (rows.empty())
    rows = query_rows(db,
                      "SELECT recorded_at AS started_at, total_tokens AS tokens_total, 'completed' AS status FROM "
                      "token_events WHERE project_name = ? AND skill_name = ? ORDER BY recorded_at, id LIMIT ?",
                      {project, *skill_name, limit});
  return Json{{"invocations", std::move(rows)}};
}

Json skill_invocation_counts(Db& db, const std::string& project, const std::optional<std::string>& from,
                             const std::optional<std::string>& to) {
  Where c;
  c.add("project_name = ?", project);
  c.add_if("invoked_at >= ?", from);
  // The times are compared as text, where a bare day sorts before every timestamp that begins with
  // it. Using the day unchanged as the upper bound would drop that day's rows.
  if (to) c.add("invoked_at <= ?", through_day(*to));
  // Starts as an object so that a project without usage yields {} rather than null.
  Json counts = Json::object();
  for (auto& r : query_rows(db,
                            "SELECT skill_name, COUNT(*) AS count, MAX(invoked_at) AS last_invoked FROM token_usage" +
                                c.sql() + " GROUP BY skill_name ORDER BY skill_name",
                            c.params()))
    counts[r["skill_name"].get<std::string>()] = Json{{"count", r["count"]}, {"last_invoked", r["last_invoked"]}};
  return Json{{"counts", std::move(counts)}};
}

Json list_token_usage(Db& db, const std::string& project, const std::optional<std::string>& skill_name, int64_t limit) {
  Where c;
  c.add("project_name = ?", project);
  c.add_if("skill_name = ?", skill_name);
  Params params = c.params();
  // The limit goes last to match its placeholder after the WHERE clause. Rows come oldest first,
  // so it keeps the earliest ones.
  params.push_back(limit);
  return Json{{"token_usage",
               query_rows(db, "SELECT * FROM token_usage" + c.sql() + " ORDER BY invoked_at, id LIMIT ?", params)}};
}

// Unlike list_token_usage, this sorts newest first, so limit keeps the latest events; id settles
// equal times.
Json list_token_events(Db& db, const std::string& project, const std::optional<std::string>& service_id,
                       const std::optional<std::string>& phase_id, int64_t limit) {
  Where c;
  c.add("project_name = ?", project);
  c.add_if("service_id = ?", service_id);
  c.add_if("phase_id = ?", phase_id);
  Params params = c.params();
  params.push_back(limit);
  return Json{{"events",
               query_rows(db, "SELECT * FROM token_events" + c.sql() + " ORDER BY recorded_at DESC, id DESC LIMIT ?",
                          params)}};
}

}  // namespace kav::execution
