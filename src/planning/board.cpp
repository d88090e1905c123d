/*
 * Reads and changes the planning board straight in SQL, handing back JSON shaped for the client.
 * The main read loads the filtered epics and stories once, groups the stories by status in memory
 * and derives each epic's column and progress from those groups. The side views run their own
 * queries. Each action looks its card up by project and text id inside a write transaction,
 * updates by row id or by project and id, and commits last, so an early return leaves before the
 * commit. Actions that complete a story then let one shared statement decide whether its epic is
 * done.
 */
#include "planning/board.hpp"

#include <map>
#include <set>

#include "common/clock.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "planning/fields.hpp"
#include "runtime/sql.hpp"

namespace kav::planning {
namespace {

// A missing priority counts as 999, so such rows follow priorities 1 to 998 and mix with an
// explicit 999 by id. The id as second key keeps the order the same from one read to the next.
constexpr std::string_view EPIC_ORDER = "ORDER BY COALESCE(priority, 999), epic_id";
constexpr std::string_view STORY_ORDER = "ORDER BY COALESCE(priority, 999), story_id";
// Both the keys of the board's answer and the column names move_card accepts. A new column also
// needs a status in status_of_column and a branch in the epic column choice of board().
constexpr const char* COLUMNS[] = {"backlog", "approved", "review", "completed"};
constexpr std::string_view EM_DASH = "\xE2\x80\x94";

// What a column writes to a story, and what it shows.
std::string status_of_column(const std::string& column) {
  if (column == "backlog") return "pending";
  if (column == "review") return "in_review";
  return column;  // approved, completed
}
// Folds two further spellings into the statuses the columns use, so a story stored as 'done' lands
// in the completed column and one stored as 'backlog' in the backlog column. Other values pass
// through unchanged.
std::string normalised_status(const std::string& s) {
  if (s == "done") return "completed";
  if (s == "backlog") return "pending";
  return s;
}

// Turns a priority into display text: 3 becomes "3" and null becomes a dash. Sorting has to happen
// in SQL before this, since text would put "10" ahead of "2".
std::string priority_text(const Json& p) {
  return p.is_null() ? std::string(EM_DASH) : p.dump();
}
// Replaces just null, so a 0 or an empty string from the row stays as it is.
Json text_or_empty(const Json& v) {
  return v.is_null() ? Json("") : v;
}

// Phase and service filters of the board's reads (service ids are kept as text).
void add_filters(Where& where, const BoardFilter& f) {
  where.add_if("phase_id = ?", f.phase_id);
  // include_unassigned matters just when a service is chosen. The OR is in brackets because it is
  // joined with the other conditions, and without them rows of other projects without a service
  // could slip in.
  if (f.service_id) {
    if (f.include_unassigned)
      where.add("(service_id = ? OR service_id IS NULL)", std::to_string(*f.service_id));
    else
      where.add("service_id = ?", std::to_string(*f.service_id));
  }
}

// Creates each column up front, so the client finds an empty list for a column without cards
// instead of a missing key.
Json empty_columns() {
  Json out = Json::object();
  for (const char* c : COLUMNS) out[c] = Json::array();
  return out;
}

// An epic with at least one story, every one of them completed, is done.
void apply_epic_completion(Db& db, const std::string& project, const std::string& epic_id) {
  // The EXISTS test is needed because an epic without stories would pass NOT EXISTS and be marked
  // done. Archived stories count too, as active is not tested. With two of three stories completed
  // nothing changes. The statement can set done but not clear it, and it must run after the
  // story's own update to see the new status. ?1 and ?2 are numbered so that two parameters serve
  // all six places.
  exec_sql(db,
           "UPDATE epics SET done = 1 WHERE project_name = ?1 AND epic_id = ?2 AND "
           "EXISTS (SELECT 1 FROM stories WHERE project_name = ?1 AND epic_id = ?2) AND "
           "NOT EXISTS (SELECT 1 FROM stories WHERE project_name = ?1 AND epic_id = ?2 AND status <> 'completed')",
           {project, epic_id});
}

// Finds a story by its text id within the project. The row also carries the table's own id, which
// the actions use for their updates.
std::optional<Json> story_row(Db& db, const std::string& project, const std::string& id) {
  return query_row(db, "SELECT * FROM stories WHERE project_name = ? AND story_id = ?", {project, id});
}
std::optional<Json> epic_row(Db& db, const std::string& project, const std::string& id) {
  return query_row(db, "SELECT * FROM epics WHERE project_name = ? AND epic_id = ?", {project, id});
}

// For answers whose error body has its own shape; the caller builds the whole body and it goes out
// as given.
std::unexpected<Error> refusal(int status, Json body) {
  return std::unexpected(Error{status, std::move(body), 0});
}
std::unexpected<Error> ok_false(int status, const std::string& message) {
  return refusal(status, Json{{"ok", false}, {"error", message}});
}

// Opens no transaction of its own, so the comment is stored or dropped together with the caller's
// status change.
void add_reviewer_comment(Db& db, const std::string& project, const Json& story_id, const std::string& text) {
  exec_sql(
      db,
      "INSERT INTO story_comments (story_id, author, body, created_at, project_name) VALUES (?, 'reviewer', ?, ?, ?)",
      {story_id, text, local_seconds(now()), project});
}

// The epics the board may show, when a milestone, category or tag filter applies.
std::optional<std::set<std::string>> allowed_epics(Db& db, const std::string& project, const BoardFilter& f) {
  // One filter applies at most: a milestone wins over a category, and a category over tags. An
  // empty set means the filter matched nothing, while nullopt means no such filter was given, and
  // board() depends on that difference.
  std::set<std::string> out;
  auto collect = [&](const Json& rows) {
    for (const auto& r : rows) out.insert(r["epic_id"].get<std::string>());
  };
  // The project is tested on the milestone and on the link, which is why both queries built from
  // this pass it twice.
  constexpr std::string_view LINKS =
      "SELECT me.epic_id FROM milestone_epics me JOIN milestones m ON m.id = me.milestone_id WHERE m.project_name = ? "
      "AND me.project_name = ?";
  // A milestone asked for by id is used even when it is inactive; the category and tag filters
  // look at active milestones alone.
  if (f.milestone_id) {
    collect(query_rows(db, std::string(LINKS) + " AND m.id = ?", {project, project, *f.milestone_id}));
    return out;
  }
  if (f.category_id) {
    collect(query_rows(db, std::string(LINKS) + " AND m.active = 1 AND m.category_id = ?",
                       {project, project, *f.category_id}));
    return out;
  }
  if (f.tags) {
    // "ui, ,api" gives the two tags ui and api. Text with nothing but commas and blanks gives no
    // tags, so no milestone matches and the result is an empty set, not an unfiltered board.
    std::set<std::string> wanted;
    for (const auto& t : split(*f.tags, ','))
      if (!strip(t).empty()) wanted.insert(strip(t));
    for (const auto& m :
         query_rows(db, "SELECT id, tags FROM milestones WHERE project_name = ? AND active = 1", {project})) {
      // One shared tag is enough, and the comparison is exact, including upper and lower case.
      // Entries that are not strings are passed over.
      bool match = false;
      for (const auto& tag : decode_tags(m["tags"]))
        if (tag.is_string() && wanted.contains(tag.get<std::string>())) match = true;
      if (match)
        collect(query_rows(db, "SELECT epic_id FROM milestone_epics WHERE milestone_id = ? AND project_name = ?",
                           {m["id"], project}));
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace

// The zeros come first because GROUP BY returns no row for a status without stories. The counts
// cover active stories, while the intake count takes every entry of the project.
Json board_preflight(Db& db, const std::string& project) {
  Json out{{"approved", 0}, {"completed", 0}, {"pending", 0}};
  for (const auto& r : query_rows(db,
                                  "SELECT status, COUNT(*) AS n FROM stories WHERE project_name = ? AND active = 1 AND "
                                  "status IN ('approved', 'completed', 'pending') GROUP BY status",
                                  {project}))
    out[r["status"].get<std::string>()] = r["n"];
  out["intake"] = query_value(db, "SELECT COUNT(*) FROM intake_entries WHERE project_name = ?", {project});
  return out;
}

Json board(Db& db, const std::string& project, const BoardFilter& f) {
  Where epic_where, story_where;
  epic_where.add("project_name = ?", project).add("active = ?", 1);
  story_where.add("project_name = ?", project).add("active = ?", 1);
  add_filters(epic_where, f);
  add_filters(story_where, f);
  // A milestone, category or tag filter narrows the reads themselves.
  const auto allowed = allowed_epics(db, project, f);
  // Tests whether a filter was given, not whether it found anything: an empty set is still passed
  // on as a condition. Leaving it out would show the whole project for a filter that matches
  // nothing.
  if (allowed) {
    const Params ids(allowed->begin(), allowed->end());
    epic_where.add_in("epic_id", ids);
    story_where.add_in("epic_id", ids);
  }
  const Json epics = select_rows(db,
                                 "SELECT epic_id, name, priority, done, description, notes, flagged, phase_id, "
                                 "service_id FROM epics",
                                 epic_where, EPIC_ORDER);
  // The maps below keep pointers into epics and stories, so both stay const and must outlive every
  // card built from them.
  const Json stories = select_rows(db,
                                   "SELECT story_id, epic_id, title, status, effort, type, notes, user_story, "
                                   "acceptance_criteria, flagged, phase_id, service_id FROM stories",
                                   story_where, STORY_ORDER);

  // The milestone of an epic: its first link among the active milestones, oldest milestone first.
  std::map<std::string, Json> milestone_of;
  // emplace ignores a second row for the same epic, so the ORDER BY is what picks the milestone.
  for (const auto& l : query_rows(db,
                                  "SELECT me.epic_id, m.id, m.abbreviation FROM milestone_epics me JOIN milestones m "
                                  "ON m.id = me.milestone_id WHERE m.project_name = ? AND m.active = 1 "
                                  "ORDER BY m.created_at, m.id, me.id",
                                  {project}))
    milestone_of.emplace(l["epic_id"].get<std::string>(), l);

  // Counted from the filtered active stories. An epic with five stories, two of them in the chosen
  // phase, shows a total of 2.
  std::map<std::string, std::pair<int64_t, int64_t>> counts;  // epic -> (completed, total)
  std::map<std::string, std::vector<const Json*>> by_status;
  // Stories are visited in priority order and appended, so each status group keeps that order and
  // the columns need no sorting of their own.
  for (const auto& s : stories) {
    const std::string status = normalised_status(json_str(s, "status"));
    auto& [done, total] = counts[s["epic_id"].get<std::string>()];
    ++total;
    if (status == "completed") ++done;
    by_status[status].push_back(&s);
  }
  // Holds just the epics that passed the filters; a story may point to an epic that is not in
  // here.
  std::map<std::string, const Json*> epic_by_id;
  for (const auto& e : epics) epic_by_id[e["epic_id"].get<std::string>()] = &e;

  auto milestone_fields = [&](Json& card, const std::string& epic_id) {
    auto it = milestone_of.find(epic_id);
    card["milestone_abbr"] = it == milestone_of.end() ? Json(nullptr) : it->second["abbreviation"];
    card["milestone_id"] = it == milestone_of.end() ? Json(nullptr) : it->second["id"];
  };
  auto epic_card = [&](const std::string& epic_id, const Json* e, bool placeholder) {
    // Looks before indexing, since operator[] would add an entry for an epic without stories.
    const auto [done, total] = counts.count(epic_id) ? counts[epic_id] : std::pair<int64_t, int64_t>{0, 0};
    Json card{{"id", epic_id},
              {"title", e ? (*e)["name"] : Json(epic_id)},
              {"type", "epic"},
              {"priority", placeholder || !e ? std::string(EM_DASH) : priority_text((*e)["priority"])},
              {"completedStories", done},
              {"totalStories", total},
              {"description", e ? text_or_empty((*e)["description"]) : Json("")},
              {"notes", e ? text_or_empty((*e)["notes"]) : Json("")},
              {"flagged", e && (*e)["flagged"] != 0}};
    milestone_fields(card, epic_id);
    card["phase_id"] = e ? (*e)["phase_id"] : Json(nullptr);
    card["service_id"] = e ? (*e)["service_id"] : Json(nullptr);
    return card;
  };
  // The column type becomes workType because type already tells epic cards from story cards.
  // Columns read here must stay in the story SELECT above.
  auto story_card = [&](const Json& s) {
    Json card{{"id", s["story_id"]},
              {"title", s["title"]},
              {"type", "story"},
              {"epicId", s["epic_id"]},
              {"effort", text_or_empty(s["effort"])},
              {"workType", text_or_empty(s["type"])},
              {"notes", text_or_empty(s["notes"])},
              {"userStory", text_or_empty(s["user_story"])},
              {"acceptanceCriteria", text_or_empty(s["acceptance_criteria"])},
              {"flagged", s["flagged"] != 0}};
    milestone_fields(card, s["epic_id"].get<std::string>());
    card["phase_id"] = s["phase_id"];
    card["service_id"] = s["service_id"];
    return card;
  };
  // A story whose id is its epic's id stands for that epic: one placeholder card per epic and group.
  auto placeholders = [&](const std::string& status) {
    Json cards = Json::array();
    std::set<std::string> seen;
    for (const Json* s : by_status[status]) {
      const std::string epic_id = (*s)["epic_id"].get<std::string>();
      if ((*s)["story_id"] != epic_id || !seen.insert(epic_id).second) continue;
      auto it = epic_by_id.find(epic_id);
      cards.push_back(epic_card(epic_id, it == epic_by_id.end() ? nullptr : it->second, true));
    }
    return cards;
  };
  std::set<std::string> approved_epics, review_epics;
  for (const Json* s : by_status["approved"]) approved_epics.insert((*s)["epic_id"].get<std::string>());
  for (const Json* s : by_status["in_review"]) review_epics.insert((*s)["epic_id"].get<std::string>());

  Json epic_columns = empty_columns();
  for (const auto& e : epics) {
    const std::string id = e["epic_id"].get<std::string>();
    // The first match wins. An open epic with one approved and one in_review story goes to
    // approved, and an epic marked done stays in completed whatever its stories say.
    const char* column = e["done"] == 1                ? "completed"
                         : approved_epics.contains(id) ? "approved"
                         : review_epics.contains(id)   ? "review"
                                                       : "backlog";
    epic_columns[column].push_back(epic_card(id, &e, false));
  }
  // Added after the loop over the epics, so placeholders sit below the real cards of the column.
  for (auto& card : placeholders("approved")) epic_columns["approved"].push_back(std::move(card));
  for (auto& card : placeholders("in_review")) epic_columns["review"].push_back(std::move(card));

  Json story_columns = empty_columns();
  // A story with a status outside the four columns gets no card here, yet it was counted in its
  // epic's total above.
  for (const char* column : COLUMNS)
    for (const Json* s : by_status[status_of_column(column)]) story_columns[column].push_back(story_card(*s));
  return Json{{"epics", epic_columns}, {"stories", story_columns}};
}

Json board_quality(Db& db, const std::string& project, const std::string& story_id) {
  // The story's own summary comes first; a missing row, a null and an empty text all lead on to
  // task_summaries, and then to an empty string. The screenshots list is always empty but keeps
  // the answer's shape.
  std::string summary =
      query_text(db, "SELECT summary FROM stories WHERE project_name = ? AND story_id = ?", {project, story_id})
          .value_or("");
  if (summary.empty())
    summary = query_text(db, "SELECT content FROM task_summaries WHERE project_name = ? AND story_id = ?",
                         {project, story_id})
                  .value_or("");
  return Json{{"taskSummary", summary}, {"screenshots", Json::array()}};
}

// Neither query tests active, so archived rows are listed too. Epics carry their priority as
// display text, stories as the stored value.
Json board_backlog(Db& db, const std::string& project) {
  Json epics = query_rows(
      db, "SELECT epic_id, name, priority FROM epics WHERE project_name = ? " + std::string(EPIC_ORDER), {project});
  for (auto& e : epics) e["priority"] = priority_text(e["priority"]);
  Json stories =
      query_rows(db,
                 "SELECT story_id, title, epic_id, priority, effort, type FROM stories WHERE project_name = ? "
                 "AND status = 'pending' " +
                     std::string(STORY_ORDER),
                 {project});
  return Json{{"epics", epics}, {"stories", stories}};
}

Json board_completed(Db& db, const std::string& project) {
  Json stories = Json::array(), epics = Json::array();
  // Maps an epic to its position in the epics array. A position stays valid when push_back moves
  // the elements, which a pointer would not.
  std::map<std::string, size_t> index;
  for (const auto& s : query_rows(db,
                                  "SELECT story_id, title, epic_id, completed_date, branch FROM stories WHERE "
                                  "project_name = ? AND active = 1 AND status = 'completed' "
                                  "ORDER BY completed_date DESC, story_id",
                                  {project})) {
    const std::string date = json_str(s, "completed_date");
    stories.push_back(Json{{"story_id", s["story_id"]},
                           {"title", s["title"]},
                           {"epic_id", s["epic_id"]},
                           {"completed", date},
                           {"branch", json_str(s, "branch")}});
    const std::string epic = s["epic_id"].get<std::string>();
    // Rows for E2, E1, E2 put E2 at position 0 with a count of 2 and E1 at position 1 with a count
    // of 1. epics.size() is the index the new entry is about to get.
    auto [it, added] = index.emplace(epic, epics.size());
    if (added) epics.push_back(Json{{"epic_id", epic}, {"story_count", 0}, {"latest", date}});
    Json& e = epics[it->second];
    e["story_count"] = e["story_count"].get<int64_t>() + 1;
    // Compares the dates as text, which matches time order as long as they are written year first.
    if (date > e["latest"].get<std::string>()) e["latest"] = date;
  }
  return Json{{"epics", epics}, {"stories", stories}};
}

// Applies the phase and service filters alone; milestone, category and tags in the filter have no
// effect. Inactive epics are included, with active and done in each row to tell them apart.
Json board_epics(Db& db, const std::string& project, const BoardFilter& f) {
  Where where;
  where.add("project_name = ?", project);
  add_filters(where, f);
  return select_rows(db, "SELECT epic_id, name, active, done FROM epics", where, EPIC_ORDER);
}

// An archived card must be both completed and inactive, which is why the archive actions below set
// the two together.
Json board_archive(Db& db, const std::string& project, std::optional<int64_t> phase_id) {
  Where where;
  where.add("project_name = ?", project)
      .add("status = ?", "completed")
      .add("active = ?", 0)
      .add_if("phase_id = ?", phase_id);
  Json stories = Json::array();
  std::map<std::string, Json> epics;  // epic -> entry
  for (const auto& s :
       select_rows(db, "SELECT * FROM stories", where, "ORDER BY epic_id, completed_date DESC, story_id")) {
    Json card{{"story_id", s["story_id"]}, {"title", s["title"]}, {"epic_id", s["epic_id"]}};
    for (const char* key : {"type", "effort", "status"}) card[key] = json_str(s, key);
    card["completed"] = json_str(s, "completed_date");
    for (const char* key : {"branch", "user_story", "acceptance_criteria", "notes"}) card[key] = json_str(s, key);
    card["flagged"] = s["flagged"] != 0;
    card["phase_id"] = s["phase_id"];
    card["service_id"] = s["service_id"];
    card["summary"] = json_str(s, "summary");
    // Runs once per story. Comments stored without a project are accepted as well, matched by
    // story id alone.
    card["comments"] = query_rows(db,
                                  "SELECT author, body, created_at FROM story_comments WHERE story_id = ? AND "
                                  "(project_name = ? OR project_name IS NULL) ORDER BY created_at, id",
                                  {s["story_id"], project});
    stories.push_back(std::move(card));
    const std::string epic = s["epic_id"].get<std::string>();
    // The epic and its milestone are read just when added is true, so an epic with ten archived
    // stories costs one pair of lookups.
    auto [it, added] = epics.emplace(epic, Json::object());
    if (added) {
      auto e = epic_row(db, project, epic);
      // Takes the earliest link, whether or not that milestone is still active, unlike the board
      // itself.
      auto m = query_row(db,
                         "SELECT m.id, m.name FROM milestone_epics me JOIN milestones m ON m.id = me.milestone_id "
                         "WHERE me.project_name = ? AND me.epic_id = ? ORDER BY me.id LIMIT 1",
                         {project, epic});
      it->second = Json{{"epic_id", epic},
                        {"name", e ? (*e)["name"] : Json(epic)},
                        {"story_count", 0},
                        {"latest", json_str(s, "completed_date")},
                        {"milestone_id", m ? (*m)["id"] : Json(nullptr)},
                        {"milestone_name", m ? (*m)["name"] : Json(nullptr)}};
    }
    Json& e = it->second;
    e["story_count"] = e["story_count"].get<int64_t>() + 1;
    if (json_str(s, "completed_date") > e["latest"].get<std::string>()) e["latest"] = json_str(s, "completed_date");
  }
  // The map yields epics by id, and the stable sort keeps that order for epics with the same
  // latest date. The entries are moved out, so the map must not be read afterwards.
  std::vector<Json> list;
  for (auto& [id, e] : epics) list.push_back(std::move(e));
  std::stable_sort(list.begin(), list.end(), [](const Json& a, const Json& b) {
    return a["latest"].get<std::string>() > b["latest"].get<std::string>();
  });
  return Json{{"epics", list}, {"stories", stories}};
}

Json board_schedule(Db& db, const std::string& project) {
  // "end" is quoted because END is an SQL keyword. Items lacking either date are left out, as they
  // span no period.
  return Json{{"items", query_rows(db,
                                   "SELECT label, start_date AS start, end_date AS \"end\" FROM schedule_items WHERE "
                                   "project_name = ? AND start_date IS NOT NULL AND end_date IS NOT NULL "
                                   "ORDER BY start_date, label",
                                   {project})}};
}

// ---- actions ----

Result<Json> move_card(Db& db, const std::string& project, const Json& body) {
  // fromColumn is checked as a name and compared with the target, but not with the card's stored
  // status.
  const std::string id = json_str(body, "id"), from = json_str(body, "fromColumn"), to = json_str(body, "toColumn");
  if (id.empty() || from.empty() || to.empty()) return fail(400, "id, fromColumn, and toColumn are required");
  auto valid = [](const std::string& c) {
    return std::find(std::begin(COLUMNS), std::end(COLUMNS), c) != std::end(COLUMNS);
  };
  if (!valid(from) || !valid(to))
    return refusal(400, Json{{"success", false},
                             {"error", "invalid column; must be one of: approved, backlog, completed, review"}});
  // Answers before any lookup, so dropping a card where it came from writes nothing and does not
  // check the id.
  if (from == to) return Json{{"success", true}};
  const std::string today = local_day(now());
  WriteTx tx(db);
  // Stories are tried first, so an id shared by a story and an epic moves the story. flag_card and
  // rework_card try the epic first.
  if (auto story = story_row(db, project, id)) {
    ColumnValues sets;
    sets.set("status", status_of_column(to));
    // Dates are written on entering approved or completed; a move to another column leaves the
    // earlier dates in place.
    if (to == "approved") sets.set("approved_date", today);
    if (to == "completed") sets.set("completed_date", today);
    update_rows(db, "stories", sets, Where().add("id = ?", (*story)["id"]));
    if (to == "completed") apply_epic_completion(db, project, (*story)["epic_id"].get<std::string>());
  } else if (epic_row(db, project, id)) {
    // Any target but completed clears done. The other columns of an epic follow from its stories,
    // which is why a move to approved or backlog changes those as well.
    exec_sql(db, "UPDATE epics SET done = ? WHERE project_name = ? AND epic_id = ?",
             {to == "completed" ? 1 : 0, project, id});
    // With stories pending, in_review and completed, just the pending one becomes approved; work
    // already further along keeps its status.
    if (to == "approved")
      exec_sql(db,
               "UPDATE stories SET status = 'approved', approved_date = ? WHERE project_name = ? AND epic_id = ? AND "
               "status IN ('pending', 'backlog')",
               {today, project, id});
    // Completed and archived stories keep their status; the approval date goes because the work is
    // no longer approved.
    if (to == "backlog")
      exec_sql(db,
               "UPDATE stories SET status = 'pending', approved_date = NULL WHERE project_name = ? AND epic_id = ? AND "
               "active = 1 AND status IN ('approved', 'in_review')",
               {project, id});
  } else {
    return refusal(404, Json{{"success", false}, {"error", "card '" + id + "' not found"}});
  }
  tx.commit();
  return Json{{"success", true}};
}

// Hides rows instead of deleting them: the stories then show up in board_archive, and
// reactivate_story can bring them back. An epic goes by its own done flag, not by its stories.
Json clear_completed(Db& db, const std::string& project) {
  WriteTx tx(db);
  exec_sql(db, "UPDATE stories SET active = 0 WHERE project_name = ? AND active = 1 AND status = 'completed'",
           {project});
  exec_sql(db, "UPDATE epics SET active = 0 WHERE project_name = ? AND active = 1 AND done = 1", {project});
  tx.commit();
  return Json{{"success", true}};
}

Result<Json> reactivate_story(Db& db, const std::string& project, const std::string& story_id) {
  WriteTx tx(db);
  auto story = story_row(db, project, story_id);
  if (!story) return ok_false(404, "story not found: '" + story_id + "'");
  exec_sql(db, "UPDATE stories SET active = 1, status = 'pending' WHERE id = ?", {(*story)["id"]});
  // Reopens the epic just when it was archived, so that the returning story has a visible parent;
  // an active epic is left untouched.
  exec_sql(db, "UPDATE epics SET active = 1, done = 0 WHERE project_name = ? AND epic_id = ? AND active = 0",
           {project, (*story)["epic_id"]});
  tx.commit();
  return Json{{"ok", true}};
}

Result<Json> archive_board_story(Db& db, const std::string& project, const std::string& story_id) {
  WriteTx tx(db);
  auto story = story_row(db, project, story_id);
  if (!story) return ok_false(404, "story not found: '" + story_id + "'");
  // Sets the status as well, since board_archive lists completed stories alone. This may finish
  // the epic, so the check follows, but the epic itself stays active.
  exec_sql(db, "UPDATE stories SET active = 0, status = 'completed' WHERE id = ?", {(*story)["id"]});
  apply_epic_completion(db, project, (*story)["epic_id"].get<std::string>());
  tx.commit();
  return Json{{"ok", true}};
}

Result<Json> archive_board_epic(Db& db, const std::string& project, const std::string& epic_id) {
  WriteTx tx(db);
  if (!epic_row(db, project, epic_id)) return ok_false(404, "epic not found: '" + epic_id + "'");
  // The result counts the stories changed here; those archived earlier are not included.
  const int archived = exec_sql(db,
                                "UPDATE stories SET active = 0, status = 'completed' WHERE project_name = ? AND "
                                "epic_id = ? AND active = 1",
                                {project, epic_id});
  exec_sql(db, "UPDATE epics SET active = 0, done = 1 WHERE project_name = ? AND epic_id = ?", {project, epic_id});
  tx.commit();
  return Json{{"ok", true}, {"archived_stories", archived}};
}

Result<Json> flag_card(Db& db, const std::string& project, const std::string& id) {
  WriteTx tx(db);
  const char* table = nullptr;
  Json row;
  if (auto e = epic_row(db, project, id)) {
    table = "epics";
    row = *e;
  } else if (auto s = story_row(db, project, id)) {
    table = "stories";
    row = *s;
  } else {
    return ok_false(404, "card not found: '" + id + "'");
  }
  // Flips the stored value, so calling twice restores the first state. It is read and written in
  // one transaction.
  const bool flagged = row["flagged"] == 0;
  // A table name cannot be a bound parameter; it is joined into the text and comes from the two
  // literals above, not from the request.
  exec_sql(db, "UPDATE " + std::string(table) + " SET flagged = ? WHERE id = ?", {flagged ? 1 : 0, row["id"]});
  tx.commit();
  return Json{{"ok", true}, {"flagged", flagged}};
}

Result<Json> rework_card(Db& db, const std::string& project, const std::string& id, const Json& body) {
  const std::string feedback = strip(json_str(body, "feedback"));
  if (feedback.empty()) return ok_false(400, "feedback is required");
  WriteTx tx(db);
  if (auto e = epic_row(db, project, id)) {
    // Adds to the notes and keeps what was there: "Old" with feedback "fix" becomes "Old", a blank
    // line, then "[Rework] fix".
    const std::string notes = strip(json_str(*e, "notes"));
    const std::string line = "[Rework] " + feedback;
    exec_sql(db, "UPDATE epics SET notes = ?, flagged = 0, done = 0 WHERE id = ?",
             {notes.empty() ? line : notes + "\n\n" + line, (*e)["id"]});
    // Completed stories return to approved too, as long as they are active. The epic loses its
    // flag while each story gains one and receives the feedback as a comment.
    for (const auto& s :
         query_rows(db, "SELECT id, story_id FROM stories WHERE project_name = ? AND epic_id = ? AND active = 1",
                    {project, id})) {
      exec_sql(db, "UPDATE stories SET status = 'approved', flagged = 1 WHERE id = ?", {s["id"]});
      add_reviewer_comment(db, project, s["story_id"], feedback);
    }
  } else if (auto s = story_row(db, project, id)) {
    // A story sent back by itself has its flag cleared, unlike stories sent back through their
    // epic.
    exec_sql(db, "UPDATE stories SET status = 'approved', flagged = 0 WHERE id = ?", {(*s)["id"]});
    add_reviewer_comment(db, project, (*s)["story_id"], feedback);
  } else {
    return ok_false(404, "card not found: '" + id + "'");
  }
  tx.commit();
  return Json{{"ok", true}};
}

Result<Json> update_card(Db& db, const std::string& project, const Json& body) {
  const std::string id = json_str(body, "id");
  if (id.empty()) return fail(400, "id is required");
  // A priority as an integer (or integer text); anything else is left alone.
  auto priority_of = [&]() -> std::optional<int64_t> {
    // Accepts 3 or the text " 3 "; 2.5 and null give no value, and the stored priority then stays.
    auto it = body.find("priority");
    if (it == body.end()) return std::nullopt;
    if (it->is_number_integer()) return it->get<int64_t>();
    return it->is_string() ? parse_int(strip(it->get<std::string>())) : std::nullopt;
  };
  // Callers first check that the key is there, so null here means a blank value that clears the
  // column, not a missing one.
  auto present_text = [&](const char* key) { return body.contains(key) ? trimmed_or_null(body, key) : Json(); };
  Json card{{"id", id}};
  WriteTx tx(db);
  if (auto s = story_row(db, project, id)) {
    ColumnValues sets;
    // A blank title or effort is ignored, whereas blank notes below clear the column.
    for (const char* key : {"title", "effort"})
      if (const Json v = trimmed_or_null(body, key); !v.is_null()) {
        sets.set(key, v);
        card[key] = v;
      }
    if (auto p = priority_of()) sets.set("priority", *p);
    if (body.contains("notes")) {
      sets.set("notes", present_text("notes"));
      // Echoes blank notes as an empty string although the column receives null. A changed
      // priority is not echoed.
      card["notes"] = strip(json_str(body, "notes"));
    }
    update_rows(db, "stories", sets, Where().add("id = ?", (*s)["id"]));
  } else if (auto e = epic_row(db, project, id)) {
    ColumnValues sets;
    if (const Json title = trimmed_or_null(body, "title"); !title.is_null()) {
      sets.set("name", title);
      card["title"] = title;
    }
    // For an epic the word done, in any case, marks it finished and leaves its number as it was;
    // for a story the same word goes through the number parser instead.
    if (body.contains("priority") && iequals(strip(json_str(body, "priority")), "done"))
      sets.set("done", 1);
    else if (auto p = priority_of())
      sets.set("priority", *p);
    for (const char* key : {"notes", "description"})
      if (body.contains(key)) {
        sets.set(key, present_text(key));
        card[key] = strip(json_str(body, key));
      }
    update_rows(db, "epics", sets, Where().add("id = ?", (*e)["id"]));
  } else {
    return fail(404, "card '" + id + "' not found");
  }
  tx.commit();
  return Json{{"success", true}, {"updatedCard", card}};
}

Result<Json> bulk_approve(Db& db, const std::string& project, const Json& body) {
  // A missing member becomes null and so fails the list test, with the same answer as a wrong
  // type.
  const Json ids = body.value("story_ids", Json(nullptr));
  if (!ids.is_array()) return fail(400, "story_ids must be a list");
  if (ids.empty()) return ok_false(400, "story_ids must be a non-empty list");
  const std::string today = local_day(now());
  int approved = 0;
  WriteTx tx(db);
  // Counts rows actually changed. With "S1", 7 and "S2", where S1 is pending and S2 completed, the
  // count is 1 and the call still succeeds. A repeated id adds nothing the second time, because
  // the story is approved by then.
  for (const auto& id : ids) {
    if (!id.is_string()) continue;
    approved += exec_sql(db,
                         "UPDATE stories SET status = 'approved', approved_date = ? WHERE project_name = ? AND "
                         "story_id = ? AND status IN ('pending', 'backlog')",
                         {today, project, id});
  }
  tx.commit();
  return Json{{"ok", true}, {"approved_count", approved}};
}

}  // namespace kav::planning
