/*
 * Keeps a project's milestones, their epic links, categories and phases in the database, and works
 * out progress from the stories of the linked epics. Functions that test stored rows before
 * changing them open the write transaction first and commit after the last write, so a refused
 * request commits nothing. The milestone_epics table ties the parts together: creating, updating
 * and linking write it, while the listing and the phase cascade read it. Archiving sets active to
 * 0 and keeps the row, so it matters for each query whether archived milestones count.
 */
#include "planning/milestones.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "common/clock.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "planning/fields.hpp"
#include "runtime/sql.hpp"

namespace kav::planning {
namespace {

// A value that is not a string becomes empty, which create_milestone then rejects as missing. Text
// is trimmed and put in capitals, so " ab " is stored and compared as "AB".
std::string clean_abbreviation(const Json& v) { return v.is_string() ? to_upper(strip(v.get<std::string>())) : ""; }

Result<Json> not_found() { return fail(404, "milestone not found"); }

// A milestone write that ran into the project's unique names or abbreviations.
std::unexpected<Error> milestone_conflict(const std::exception& e, const std::string& abbr) {
  // The columns named in the violation tell the two unique rules apart. A violation that does not
  // mention the abbreviation is reported as a name clash.
  if (unique_violation_columns(e).find("abbreviation") != std::string::npos)
    return fail(409, "abbreviation '" + abbr + "' is held by another milestone of this project (archived ones keep theirs)");
  return fail(409, "a milestone with that name already exists for this project");
}

// Matching on the project as well makes a milestone of another project look the same as a missing
// one.
std::optional<Json> milestone_row(Db& db, const std::string& project, int64_t id) {
  return query_row(db, "SELECT * FROM milestones WHERE id = ? AND project_name = ?", {id, project});
}

// Another active milestone of the project using this abbreviation, when there is one.
bool abbreviation_taken(Db& db, const std::string& project, const std::string& abbr, int64_t except_id) {
  // Only active milestones are looked at. An abbreviation held by an archived one gets past this
  // test and is stopped by the unique constraint during the write, where milestone_conflict words
  // the answer.
  return query_row(db, "SELECT id FROM milestones WHERE project_name = ? AND active = 1 AND abbreviation = ? AND id <> ?",
                   {project, abbr, except_id})
      .has_value();
}

// Null gives an empty list. Ids are trimmed, and blanks and repeats are dropped while the first
// order is kept: [" EPIC-1", "EPIC-1", ""] becomes ["EPIC-1"]. One entry of another type rejects
// the whole list.
std::expected<std::vector<std::string>, Error> epic_id_list(const Json& v) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return std::unexpected(Error{400, Json{{"error", "epic_ids must be a list"}}});
  for (const auto& e : v) {
    if (!e.is_string()) return std::unexpected(Error{400, Json{{"error", "epic_ids must be a list of epic ids"}}});
    const std::string id = strip(e.get<std::string>());
    if (!id.empty() && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  return out;
}

// "EPIC-4 (in 'Auth'), ..." for epics linked to another active milestone.
std::optional<std::string> epics_taken(Db& db, const std::string& project, const std::vector<std::string>& epics,
                                       int64_t except_id) {
  std::vector<std::string> taken;
  for (const auto& epic : epics) {
    // Joining on active milestones means an archived one no longer holds its epics, so they can be
    // linked elsewhere. At most one holder is named per epic, the one linked first.
    auto row = query_row(db,
                         "SELECT m.name FROM milestone_epics me JOIN milestones m ON m.id = me.milestone_id "
                         "WHERE me.project_name = ? AND me.epic_id = ? AND m.project_name = ? AND m.active = 1 "
                         "AND m.id <> ? ORDER BY me.id LIMIT 1",
                         {project, epic, project, except_id});
    if (row) taken.push_back(epic + " (in '" + (*row)["name"].get<std::string>() + "')");
  }
  if (taken.empty()) return std::nullopt;
  return join(taken, ", ");
}

// A link that exists already is left as it is. Callers run this inside their own transaction, so
// the links are committed together with the milestone.
void link_epics(Db& db, const std::string& project, int64_t milestone, const std::vector<std::string>& epics) {
  for (const auto& epic : epics)
    exec_sql(db, "INSERT OR IGNORE INTO milestone_epics (milestone_id, epic_id, project_name) VALUES (?, ?, ?)",
             {milestone, epic, project});
}

// Tags are stored as JSON text, so they have to be decoded before the row goes into a reply.
Json milestone_reply(Json row) {
  row["tags"] = decode_tags(row["tags"]);
  return row;
}

// Optional typed members of a milestone body.
constexpr Column MILESTONE_MEMBERS[] = {
    {.name = "name"},        {.name = "abbreviation"},
    {.name = "abbr"},        {.name = "description"},
    {.name = "dependencies"}, {.name = "category_id", .type = ColType::integer_any},
    {.name = "phase_id", .type = ColType::integer_any},
};

// Only the verdict is kept and the values read are dropped; callers take the members from the body
// again afterwards. Running this first lets them do so without testing the types a second time.
std::optional<Error> check_types(const Json& body) {
  if (auto v = read_columns(body, MILESTONE_MEMBERS); !v) return v.error();
  return std::nullopt;
}

}  // namespace

// Without stories the result is 0, which also avoids dividing by zero. Exact halves go to the even
// number: 1 of 8 is 12.5 and gives 12, while 3 of 8 is 37.5 and gives 38.
int64_t progress_pct(int64_t completed, int64_t total) {
  if (total <= 0) return 0;
  return static_cast<int64_t>(round_half_even(static_cast<double>(completed) / static_cast<double>(total) * 100.0));
}

// ---- milestones ----

Json list_milestones(Db& db, const std::string& project, const MilestoneQuery& q) {
  Where where;
  where.add("m.project_name = ?", project);
  if (!q.include_archived) where.add("m.active = ?", 1);
  where.add_if("m.phase_id = ?", q.phase_id);
  // The light form skips the story counts altogether, sorts by name and passes the tags on as they
  // are stored.
  if (!q.include_stats) {
    return Json{{"milestones", select_rows(db,
                                           "SELECT m.id, m.name, m.abbreviation, m.description, m.tags, m.active, "
                                           "m.phase_id, m.dependencies FROM milestones m",
                                           where, "ORDER BY m.name")}};
  }
  // The counts are subqueries because joining links and documents would multiply the milestone
  // rows. The left join keeps milestones that have no category. Active milestones come first, then
  // the newest, with id settling equal times.
  Json rows = select_rows(
      db,
      "SELECT m.id, m.name, m.abbreviation, m.description, m.category_id, c.name AS category_name, m.tags, m.active, "
      "m.created_at, m.phase_id, "
      "(SELECT COUNT(*) FROM milestone_epics me WHERE me.milestone_id = m.id) AS epic_count, "
      "(SELECT COUNT(*) FROM milestone_doc_bindings b WHERE b.milestone_id = m.id AND b.milestone_type = 'active') "
      "AS doc_count FROM milestones m LEFT JOIN milestone_categories c ON c.id = m.category_id",
      where, "ORDER BY m.active DESC, m.created_at DESC, m.id DESC");

  // Story counts per epic of the project; an archived epic counts as fully done.
  struct Counts {
    int64_t total = 0, completed = 0;
    bool archived = false;
  };
  // Loaded once for the whole project, so an epic linked to several milestones is not counted
  // again for each of them.
  std::map<std::string, Counts> per_epic;
  for (const auto& e : query_rows(
           db,
           "SELECT e.epic_id, e.active, "
           "(SELECT COUNT(*) FROM stories s WHERE s.project_name = e.project_name AND s.epic_id = e.epic_id) AS all_n, "
           "(SELECT COUNT(*) FROM stories s WHERE s.project_name = e.project_name AND s.epic_id = e.epic_id AND "
           "s.active = 1) AS active_n, "
           "(SELECT COUNT(*) FROM stories s WHERE s.project_name = e.project_name AND s.epic_id = e.epic_id AND "
           "s.active = 1 AND s.status = 'completed') AS done_n FROM epics e WHERE e.project_name = ?",
           {project})) {
    Counts c;
    c.archived = e["active"] == 0;
    // For an archived epic all stories stand in both numbers: 4 stories with 1 completed count as
    // 4 of 4. For an active epic archived stories drop out: of 5 stories with 1 archived and 2 of
    // the others completed, 2 of 4 count.
    c.total = c.archived ? e["all_n"].get<int64_t>() : e["active_n"].get<int64_t>();
    c.completed = c.archived ? e["all_n"].get<int64_t>() : e["done_n"].get<int64_t>();
    per_epic[e["epic_id"].get<std::string>()] = c;
  }
  for (auto& m : rows) {
    Json epic_ids = Json::array(), archived = Json::array();
    int64_t total = 0, completed = 0;
    for (const auto& link :
         query_rows(db, "SELECT epic_id FROM milestone_epics WHERE milestone_id = ? ORDER BY id", {m["id"]})) {
      const std::string id = link["epic_id"].get<std::string>();
      epic_ids.push_back(id);
      // A link whose epic has no row in this project still appears in epic_ids but adds nothing to
      // the progress.
      if (auto it = per_epic.find(id); it != per_epic.end()) {
        if (it->second.archived) archived.push_back(id);
        total += it->second.total;
        completed += it->second.completed;
      }
    }
    m["tags"] = decode_tags(m["tags"]);
    m["epic_ids"] = epic_ids;
    m["archived_epic_ids"] = archived;
    // Progress weighs stories, not epics: one epic at 1 of 1 and another at 0 of 9 give 1 of 10,
    // so 10 percent rather than 50.
    m["progress_pct"] = progress_pct(completed, total);
  }
  return Json{{"milestones", rows}};
}

Result<Json> get_milestone(Db& db, const std::string& project, int64_t id) {
  auto row = query_row(db,
                       "SELECT id, project_name, name, abbreviation, description, category_id, tags, active, created_at, "
                       "phase_id, dependencies FROM milestones WHERE id = ? AND project_name = ?",
                       {id, project});
  if (!row) return not_found();
  return Json{{"milestone", milestone_reply(*row)}};
}

// Everything that can be judged from the body is tested before the transaction opens, which keeps
// the write lock short. The tests against stored rows follow inside it, so no other writer can
// take the abbreviation or an epic between test and insert.
Result<Json> create_milestone(Db& db, const std::string& project, const Json& body, const RefChecks& checks) {
  const std::string name = strip(text_member(body, "name"));
  // The key "abbreviation" wins whenever it is present, even with a null value; "abbr" is read
  // only when that key is absent.
  Json abbr_in = body.contains("abbreviation") ? body["abbreviation"] : body.value("abbr", Json(nullptr));
  const std::string abbr = clean_abbreviation(abbr_in);
  if (project.empty() || name.empty() || abbr.empty())
    return fail(400, "project_name, name, and abbreviation are required");
  if (auto bad = check_types(body)) return std::unexpected(*bad);
  if (cp_length(abbr) > MAX_ABBREVIATION) return fail(400, "abbreviation must be 4 characters or fewer");
  auto epics = epic_id_list(body.value("epic_ids", Json(nullptr)));
  if (!epics) return std::unexpected(epics.error());
  // The phase check is supplied by the caller and may be unset. It runs only when the body names a
  // phase, and its error is passed on unchanged.
  if (body.contains("phase_id") && checks.phase)
    if (auto bad = checks.phase(body["phase_id"])) return std::unexpected(*bad);
  // Anything other than an array is treated as no tags.
  const Json tags = body.contains("tags") && body["tags"].is_array() ? body["tags"] : Json::array();

  WriteTx tx(db);
  // The new milestone has no row to leave out yet, so -1 stands in for its id here and in the epic
  // test below.
  if (abbreviation_taken(db, project, abbr, -1))
    return fail(409, "abbreviation '" + abbr + "' is already used by another milestone in this project");
  if (auto taken = epics_taken(db, project, *epics, -1))
    return fail(409, "epic(s) already assigned to another milestone: " + *taken);
  try {
    // The insert can still hit a unique rule that the tests above do not cover, such as a repeated
    // name or an abbreviation of an archived milestone. Only those violations turn into a 409;
    // other database errors travel on to the caller.
    exec_sql(db,
             "INSERT INTO milestones (project_name, name, abbreviation, description, category_id, tags, active, "
             "created_at, phase_id, dependencies) VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?, ?)",
             {project, name, abbr, body.value("description", Json(nullptr)), int_member(body, "category_id"),
              dump_compact(tags), local_minute(now()), int_member(body, "phase_id"),
              body.value("dependencies", Json(nullptr))});
  } catch (const SQLite::Exception& e) {
    if (is_unique_violation(e)) return milestone_conflict(e, abbr);
    throw;
  }
  // The id has to be taken before link_epics runs, since its inserts would replace the last insert
  // id with that of a link.
  const int64_t id = last_insert_id(db);
  link_epics(db, project, id, *epics);
  tx.commit();
  return Json{{"ok", true}, {"milestone_id", id}};
}

// Members missing from the body keep their stored values, so each column is first settled from
// body or row and then all are written in one statement.
Result<Json> update_milestone(Db& db, const std::string& project, int64_t id, const Json& body) {
  if (project.empty()) return fail(400, "project_name is required");
  if (auto bad = check_types(body)) return std::unexpected(*bad);
  // Unset and empty mean different things here: without epic_ids the links stay untouched, while
  // an empty or null list removes them all.
  std::optional<std::vector<std::string>> epics;
  if (body.contains("epic_ids")) {
    auto list = epic_id_list(body["epic_ids"]);
    if (!list) return std::unexpected(list.error());
    epics = std::move(*list);
  }
  WriteTx tx(db);
  auto row = milestone_row(db, project, id);
  if (!row) return not_found();
  const Json& cur = *row;
  // Name and abbreviation cannot be cleared: a blank or null value counts as not given and the
  // stored one stays.
  auto given_text = [&](const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_string() && !strip(it->get<std::string>()).empty();
  };
  const std::string name = strip(given_text("name") ? body["name"].get<std::string>() : cur["name"].get<std::string>());
  std::string abbr = cur["abbreviation"].get<std::string>();
  if (given_text("abbreviation")) abbr = body["abbreviation"].get<std::string>();
  abbr = to_upper(strip(abbr));
  // Unlike the name, a description that is present is taken as it is, so an explicit null clears
  // it. Dependencies below work the same way.
  const Json description = body.contains("description") ? body["description"] : cur["description"];
  const Json category = body.contains("category_id") ? int_member(body, "category_id") : cur["category_id"];
  // An array is encoded to match the stored text, whereas the current value is already encoded and
  // must not be encoded again. A value that is no array leaves the tags alone.
  const Json tags = body.contains("tags") && body["tags"].is_array() ? Json(dump_compact(body["tags"])) : cur["tags"];
  const Json phase = body.contains("phase_id") ? int_member(body, "phase_id") : cur["phase_id"];
  const Json deps = body.contains("dependencies") ? body["dependencies"] : cur["dependencies"];
  if (cp_length(abbr) > MAX_ABBREVIATION) return fail(400, "abbreviation must be 4 characters or fewer");
  // Passing its own id lets a milestone keep the abbreviation it already has.
  if (abbreviation_taken(db, project, abbr, id))
    return fail(409, "abbreviation '" + abbr + "' is already used by another milestone in this project");
  try {
    exec_sql(db,
             "UPDATE milestones SET name = ?, abbreviation = ?, description = ?, category_id = ?, tags = ?, "
             "phase_id = ?, dependencies = ? WHERE id = ?",
             {name, abbr, description, category, tags, phase, deps, id});
  } catch (const SQLite::Exception& e) {
    if (is_unique_violation(e)) return milestone_conflict(e, abbr);
    throw;
  }
  if (epics) {
    // These refusals come after the row was updated, but they return before the commit, so the new
    // column values are not committed either. All missing epics are gathered first, so the caller
    // learns of them in one answer.
    if (!epics->empty()) {
      if (auto taken = epics_taken(db, project, *epics, id))
        return fail(409, "epic(s) already assigned to another milestone: " + *taken);
      std::vector<std::string> missing;
      for (const auto& e : *epics)
        if (!query_row(db, "SELECT 1 FROM epics WHERE project_name = ? AND epic_id = ?", {project, e}))
          missing.push_back(e);
      if (!missing.empty()) return fail(400, "epic(s) not found: " + join(missing, ", "));
    }
    // Links are rebuilt rather than merged. The new rows then follow the order of the given list,
    // which shows later because list_milestones and linked_epics read links by id.
    exec_sql(db, "DELETE FROM milestone_epics WHERE milestone_id = ?", {id});
    link_epics(db, project, id, *epics);
  }
  tx.commit();
  // The row is read again so the reply carries what was stored, not what was sent.
  return Json{{"milestone", milestone_reply(*milestone_row(db, project, id))}};
}

// Only the flag changes; links and abbreviation stay with the row. The epics still become free for
// other milestones, since epics_taken skips archived holders. Archiving twice succeeds, because
// the match does not ask whether the row is active.
Result<Json> archive_milestone(Db& db, const std::string& project, int64_t id) {
  if (project.empty()) return fail(400, "project query param required");
  if (exec_sql(db, "UPDATE milestones SET active = 0 WHERE id = ? AND project_name = ?", {id, project}) == 0)
    return not_found();
  return Json{{"ok", true}};
}

// ---- categories ----

Json list_categories(Db& db, const std::string& project) {
  // in_use follows the same rule as category_in_use, so it tells a caller in advance whether
  // renaming or deleting would be refused.
  return Json{{"categories",
               query_rows(db,
                          "SELECT c.id, c.name, CASE WHEN EXISTS (SELECT 1 FROM milestones m WHERE m.category_id = c.id "
                          "AND m.active = 1) THEN 1 ELSE 0 END AS in_use FROM milestone_categories c "
                          "WHERE c.project_name = ? ORDER BY c.name",
                          {project})}};
}

std::optional<std::string> milestone_project(Db& db, int64_t id) {
  return query_text(db, "SELECT project_name FROM milestones WHERE id = ?", {id});
}

std::optional<std::string> category_project(Db& db, int64_t id) {
  return query_text(db, "SELECT project_name FROM milestone_categories WHERE id = ?", {id});
}

// Asking for an existing name is not an error: its id comes back with created set to false. The
// status travels beside the result because both 200 and 201 are successes. Lookup and insert share
// a transaction, so two requests cannot both find the name free.
std::pair<Result<Json>, int> create_category(Db& db, const std::string& project, const Json& body) {
  const std::string name = strip(text_member(body, "name"));
  if (project.empty() || name.empty()) return {fail(400, "project_name and name are required"), 400};
  WriteTx tx(db);
  if (auto row = query_row(db, "SELECT id FROM milestone_categories WHERE project_name = ? AND name = ?", {project, name}))
    return {Json{{"id", (*row)["id"]}, {"name", name}, {"created", false}}, 200};
  exec_sql(db, "INSERT INTO milestone_categories (project_name, name) VALUES (?, ?)", {project, name});
  const int64_t id = last_insert_id(db);
  tx.commit();
  return {Json{{"id", id}, {"name", name}, {"created", true}}, 201};
}

namespace {
// Archived milestones do not count, so a category used by nothing else can still be renamed or
// deleted.
bool category_in_use(Db& db, int64_t id) {
  return query_row(db, "SELECT 1 FROM milestones WHERE category_id = ? AND active = 1", {id}).has_value();
}
}  // namespace

Result<Json> rename_category(Db& db, const std::string& project, int64_t id, const Json& body) {
  if (project.empty()) return fail(400, "project_name is required");
  const std::string name = strip(text_member(body, "name"));
  if (name.empty()) return fail(400, "name is required");
  WriteTx tx(db);
  if (!query_row(db, "SELECT 1 FROM milestone_categories WHERE id = ? AND project_name = ?", {id, project}))
    return fail(404, "category not found");
  if (category_in_use(db, id)) return fail(409, "category is in use and cannot be renamed");
  // Leaving out the category's own id lets a rename to its present name succeed.
  if (query_row(db, "SELECT 1 FROM milestone_categories WHERE project_name = ? AND name = ? AND id <> ?",
                {project, name, id}))
    return fail(409, "category '" + name + "' already exists");
  exec_sql(db, "UPDATE milestone_categories SET name = ? WHERE id = ?", {name, id});
  tx.commit();
  return Json{{"ok", true}};
}

Result<Json> delete_category(Db& db, const std::string& project, int64_t id) {
  if (project.empty()) return fail(400, "project query param required");
  WriteTx tx(db);
  if (!query_row(db, "SELECT 1 FROM milestone_categories WHERE id = ? AND project_name = ?", {id, project}))
    return fail(404, "category not found");
  if (category_in_use(db, id)) return fail(409, "category is in use");
  exec_sql(db, "DELETE FROM milestone_categories WHERE id = ?", {id});
  tx.commit();
  return Json{{"ok", true}};
}

// ---- templates, links, abbreviations ----

Json list_templates(Db& db) {
  Json rows = query_rows(db, "SELECT id, slug, title, description, tags, difficulty FROM milestone_templates ORDER BY title");
  for (auto& r : rows) r["tags"] = decode_tags(r["tags"]);
  return Json{{"milestone_templates", rows}};
}

// The reference may be an abbreviation, an id written as text or a full name, and archived
// milestones match too. When it fits several milestones, such as "12" being the id of one and the
// name of another, the lowest id wins.
Result<Json> milestone_epics(Db& db, const std::string& project, const std::string& reference) {
  if (project.empty() || reference.empty()) return fail(400, "project and milestone query params required");
  auto m = query_row(db,
                     "SELECT id FROM milestones WHERE project_name = ? AND (abbreviation = ? OR CAST(id AS TEXT) = ? "
                     "OR name = ?) ORDER BY id LIMIT 1",
                     {project, reference, reference, reference});
  if (!m) return fail(404, "milestone not found: " + reference);
  // The left join keeps links whose epic row is absent, with null for the epic's fields. Epics
  // without a priority sort as 999, behind those with a smaller number.
  return Json{{"epics", query_rows(db,
                                   "SELECT me.epic_id, e.name, e.priority, e.done FROM milestone_epics me "
                                   "LEFT JOIN epics e ON e.project_name = me.project_name AND e.epic_id = me.epic_id "
                                   "WHERE me.milestone_id = ? ORDER BY COALESCE(e.priority, 999), me.epic_id",
                                   {(*m)["id"]})}};
}

Result<Json> link_milestone_epic(Db& db, const std::string& project, const Json& body) {
  auto milestone = int_member(body, "milestone_id");
  const std::string epic = text_member(body, "epic_id");
  if (project.empty() || milestone.is_null() || epic.empty())
    return fail(400, "project_name, milestone_id, and epic_id are required");
  // The insert ignores a link that exists already, so zero changed rows is how a duplicate is
  // recognised.
  if (exec_sql(db, "INSERT OR IGNORE INTO milestone_epics (milestone_id, epic_id, project_name) VALUES (?, ?, ?)",
               {milestone, epic, project}) == 0)
    return fail(409, "link already exists: milestone " + std::to_string(milestone.get<int64_t>()) +
                              " \xE2\x86\x92 epic " + epic);
  return Json{{"ok", true}};
}

Json epic_milestone(Db& db, const std::string& project, const std::string& epic_id) {
  // Several links are possible after an archive: the active milestone wins, then the first link.
  auto row = query_row(db,
                       "SELECT m.id AS milestone_id, m.name, m.abbreviation FROM milestone_epics me "
                       "JOIN milestones m ON m.id = me.milestone_id WHERE me.project_name = ? AND me.epic_id = ? "
                       "ORDER BY m.active DESC, me.id LIMIT 1",
                       {project, epic_id});
  return Json{{"milestone", row ? *row : Json(nullptr)}};
}

// Broader than abbreviation_taken: archived milestones and work-in-progress drafts also make an
// abbreviation unavailable. The input is put in capitals first, to match the stored form.
bool abbreviation_available(Db& db, const std::string& project, const std::string& abbreviation) {
  const std::string abbr = to_upper(abbreviation);
  return !query_row(db,
                    "SELECT 1 FROM milestones WHERE project_name = ? AND abbreviation = ? UNION ALL "
                    "SELECT 1 FROM wip_milestones WHERE project_name = ? AND abbreviation = ?",
                    {project, abbr, project, abbr});
}

// ---- phase operations ----

Json milestone_ids_on_phase(Db& db, const std::string& project, int64_t phase_id) {
  // Archived milestones are included, after the active ones.
  Json ids = Json::array();
  for (const auto& r : query_rows(db,
                                  "SELECT id FROM milestones WHERE project_name = ? AND phase_id = ? "
                                  "ORDER BY active DESC, id",
                                  {project, phase_id}))
    ids.push_back(r["id"]);
  return Json{{"milestone_ids", ids}};
}

// The list is the full set of milestones the phase should have, not an addition. If phase 7 holds
// 1 and 2 and the list is [2, 3], then 1 loses its phase, 2 keeps it and 3 gains it. An empty list
// therefore takes the phase away from all its milestones.
Result<Json> set_milestone_phase(Db& db, const std::string& project, const Json& body) {
  const Json phase = int_member(body, "phase_id");
  if (project.empty() || phase.is_null()) return fail(400, "project_name and phase_id are required");
  const Json list = body.value("milestone_ids", Json(nullptr));
  if (!list.is_array()) return fail(400, "milestone_ids must be an array");
  std::vector<int64_t> ids;
  for (const auto& v : list) {
    std::optional<int64_t> id;
    // Ids may come as numbers or as text of digits. Comparing them after conversion means 5 and
    // "5" count once.
    if (v.is_number_integer()) id = v.get<int64_t>();  // booleans are not integers here
    else if (v.is_string())
      id = parse_digits(v.get<std::string>());
    if (!id) return fail(400, "milestone_ids must be an array of integers");
    if (std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
  }
  WriteTx tx(db);
  // Each id is looked up before the first write, so one unknown id stops the whole change, and the
  // error names all of them.
  std::vector<std::string> unknown;
  for (int64_t id : ids)
    if (!query_row(db, "SELECT 1 FROM milestones WHERE id = ? AND project_name = ?", {id, project}))
      unknown.push_back(std::to_string(id));
  if (!unknown.empty()) return fail(404, "milestone not found: " + join(unknown, ", "));
  // Milestones on the phase that are not in the list lose it; the listed ones gain it.
  for (const auto& r : query_rows(db, "SELECT id FROM milestones WHERE project_name = ? AND phase_id = ?", {project, phase}))
    if (std::find(ids.begin(), ids.end(), r["id"].get<int64_t>()) == ids.end())
      exec_sql(db, "UPDATE milestones SET phase_id = NULL WHERE id = ?", {r["id"]});
  for (int64_t id : ids) exec_sql(db, "UPDATE milestones SET phase_id = ? WHERE id = ?", {phase, id});
  tx.commit();
  // The reply lists active milestones only. An archived one from the list has received the phase
  // but does not appear here.
  Json now_on = Json::array();
  for (const auto& r : query_rows(db,
                                  "SELECT id FROM milestones WHERE project_name = ? AND phase_id = ? AND active = 1 "
                                  "ORDER BY id",
                                  {project, phase}))
    now_on.push_back(r["id"]);
  return Json{{"milestone_ids", now_on}};
}

// An idea counts as completed once it has been written to intake: 5 ideas with 2 written give 3
// incomplete. Archived milestones are reported too and add to the totals.
Json phase_report(Db& db, const std::string& project, int64_t phase_id) {
  Json list = Json::array();
  int64_t ideas_total = 0, ideas_completed = 0;
  for (const auto& m : query_rows(
           db,
           "SELECT m.id, m.name, m.abbreviation, m.active, "
           "(SELECT COUNT(*) FROM milestone_ideas i WHERE i.milestone_id = m.id) AS total, "
           "(SELECT COUNT(*) FROM milestone_ideas i WHERE i.milestone_id = m.id AND i.written_to_intake = 1) AS done "
           "FROM milestones m WHERE m.project_name = ? AND m.phase_id = ? ORDER BY m.name",
           {project, phase_id})) {
    const int64_t total = m["total"].get<int64_t>(), done = m["done"].get<int64_t>();
    ideas_total += total;
    ideas_completed += done;
    list.push_back(Json{{"id", m["id"]},
                        {"name", m["name"]},
                        {"abbreviation", m["abbreviation"]},
                        {"status", m["active"] == 1 ? "active" : "archived"},
                        {"ideas_total", total},
                        {"ideas_completed", done},
                        {"ideas_incomplete", total - done}});
  }
  // The size must be read before the list is moved into the reply, since a moved-from list can no
  // longer be relied on for it.
  const size_t count = list.size();
  return Json{{"milestones", std::move(list)},
              {"totals", Json{{"milestones_count", count},
                              {"ideas_total", ideas_total},
                              {"ideas_completed", ideas_completed},
                              {"ideas_incomplete", ideas_total - ideas_completed}}}};
}

namespace {
// Sets the phase on the listed epics of the project and on their stories, sparing
// rows marked phase_override. Returns (epics, stories) counted or changed.
std::pair<int64_t, int64_t> move_epics(Db& db, const std::string& project, const std::vector<std::string>& epics,
                                       const Json& phase, bool write) {
  // Both numbers count the rows open to the change, including those that already have the phase,
  // and they come out the same whether or not anything is written.
  int64_t epic_n = 0, story_n = 0;
  for (const auto& e : epics) {
    // An epic with phase_override is skipped together with its stories. In an epic that does move,
    // a story with its own override still stays where it is.
    if (!query_row(db, "SELECT 1 FROM epics WHERE project_name = ? AND epic_id = ? AND phase_override = 0", {project, e}))
      continue;
    ++epic_n;
    story_n += query_value(db,
                           "SELECT COUNT(*) FROM stories WHERE project_name = ? AND epic_id = ? AND phase_override = 0",
                           {project, e})
                   .get<int64_t>();
    if (!write) continue;
    exec_sql(db, "UPDATE epics SET phase_id = ? WHERE project_name = ? AND epic_id = ? AND phase_override = 0",
             {phase, project, e});
    exec_sql(db, "UPDATE stories SET phase_id = ? WHERE project_name = ? AND epic_id = ? AND phase_override = 0",
             {phase, project, e});
  }
  return {epic_n, story_n};
}

// Returns each epic once, in the order of linking, so move_epics does not count an epic twice.
std::vector<std::string> linked_epics(Db& db, int64_t milestone) {
  std::vector<std::string> out;
  for (const auto& r : query_rows(db, "SELECT epic_id FROM milestone_epics WHERE milestone_id = ? ORDER BY id", {milestone}))
    if (std::find(out.begin(), out.end(), r["epic_id"].get<std::string>()) == out.end())
      out.push_back(r["epic_id"].get<std::string>());
  return out;
}
}  // namespace

// Gives the epics linked to a milestone, and their stories, the phase from the body; the
// milestone's own phase is not touched.
Result<Json> cascade_phase(Db& db, const std::string& project, int64_t milestone_id, const Json& body) {
  if (project.empty()) return fail(400, "project_name is required");
  // A missing or null phase is valid and clears the phase. The test below separates that from a
  // value that could not be read as an integer, which would otherwise clear it by mistake.
  const Json phase = int_member(body, "phase_id");
  if (body.contains("phase_id") && !body["phase_id"].is_null() && phase.is_null())
    return fail(400, "phase_id must be an integer");
  // A dry run takes the same path through move_epics with writing turned off, so its numbers match
  // what a real run on the same rows would report.
  const bool dry_run = truthy(body.value("dry_run", Json(false)));
  WriteTx tx(db);
  if (!milestone_row(db, project, milestone_id)) return not_found();
  const auto epics = linked_epics(db, milestone_id);
  auto [epic_n, story_n] = move_epics(db, project, epics, phase, !dry_run);
  if (!dry_run) tx.commit();
  return Json{{"epic_count", epic_n}, {"story_count", story_n}};
}

// Works in a fixed order: milestones and drafts move to the target phase first, and their epics
// and stories follow. All of it is committed at once, so a milestone is not left ahead of its
// epics.
Result<Json> activate_carry_forward(Db& db, const std::string& project, const Json& body) {
  const Json target = int_member(body, "target_phase_id");
  if (project.empty() || target.is_null()) return fail(400, "project_name and target_phase_id are required");
  const Json completed = int_member(body, "completed_phase_id");
  std::vector<int64_t> carry;
  // Entries that cannot be read as integers are passed over rather than refused, unlike in
  // set_milestone_phase. Wrapping each value in an object lets int_member apply its usual reading.
  if (auto it = body.find("carry_forward_milestone_ids"); it != body.end() && it->is_array())
    for (const auto& v : *it)
      if (const Json id = int_member(Json{{"id", v}}, "id"); id.is_number_integer()) carry.push_back(id.get<int64_t>());
  WriteTx tx(db);
  int64_t milestones_carried = 0, wip_carried = 0;
  // Without a completed phase nothing moves in bulk, and only the milestones listed by id are
  // carried.
  if (!completed.is_null()) {
    milestones_carried += exec_sql(
        db, "UPDATE milestones SET phase_id = ? WHERE project_name = ? AND active = 1 AND phase_id = ?",
        {target, project, completed});
    wip_carried += exec_sql(db, "UPDATE wip_milestones SET phase_id = ? WHERE project_name = ? AND phase_id = ?",
                            {target, project, completed});
  }
  // Milestones named by id move whatever phase they were on, and archived ones move as well. An id
  // outside the project changes nothing.
  for (int64_t id : carry)
    milestones_carried +=
        exec_sql(db, "UPDATE milestones SET phase_id = ? WHERE id = ? AND project_name = ?", {target, id, project});
  // Read after the updates above, so it covers milestones just carried as well as those already on
  // the target phase. Epics shared by several of them are collected once.
  std::vector<std::string> epics;
  for (const auto& m : query_rows(db, "SELECT id FROM milestones WHERE project_name = ? AND active = 1 AND phase_id = ?",
                                  {project, target}))
    for (const auto& e : linked_epics(db, m["id"].get<int64_t>()))
      if (std::find(epics.begin(), epics.end(), e) == epics.end()) epics.push_back(e);
  move_epics(db, project, epics, target, true);
  tx.commit();
  return Json{{"milestones_carried", milestones_carried}, {"wip_milestones_carried", wip_carried}};
}

// Puts all active milestones, epics and stories of the project on one phase. There is no
// phase_override test here, unlike in move_epics, so marked rows take the phase too. The numbers
// include rows that were on that phase already, because SQLite counts the rows an update matches.
Result<Json> bind_active_items(Db& db, const std::string& project, const Json& body) {
  const Json phase = int_member(body, "phase_id");
  if (project.empty() || phase.is_null()) return fail(400, "project_name and phase_id are required");
  WriteTx tx(db);
  const int m = exec_sql(db, "UPDATE milestones SET phase_id = ? WHERE project_name = ? AND active = 1", {phase, project});
  const int e = exec_sql(db, "UPDATE epics SET phase_id = ? WHERE project_name = ? AND active = 1", {phase, project});
  const int s = exec_sql(db, "UPDATE stories SET phase_id = ? WHERE project_name = ? AND active = 1", {phase, project});
  tx.commit();
  return Json{{"milestones", m}, {"epics", e}, {"stories", s}};
}

}  // namespace kav::planning
