/*
 * Carries ideas through three stages: drafts and their ideas in the wip tables, milestones with
 * theirs in milestone_ideas, and feature rows in intake_entries. Promotion turns a draft into a
 * milestone, copies its ideas and deletes the draft; the intake functions send a milestone's ideas
 * on and set written_to_intake, so a repeated call adds no second intake row. A mutating function
 * generally checks the body first, opens a WriteTx, looks up the parent row, writes and commits.
 * Replies are built from rows read back from the database, not from the request.
 */
#include "planning/ideas.hpp"

#include <set>

#include "common/clock.hpp"
#include "common/text.hpp"
#include "planning/fields.hpp"
#include "planning/milestones.hpp"
#include "runtime/sql.hpp"

namespace kav::planning {
namespace {

// Sent by the single add and the update; the bulk add drops a bad priority instead.
constexpr std::string_view PRIORITY_MESSAGE = "priority must be 'High', 'Medium', or 'Low'";
// These names serve both as body keys and as column names. Adding one here reaches the inserts
// into milestone_ideas and both idea updates, but insert_wip_idea and promote_wip_milestone spell
// out their columns and need the same change by hand.
constexpr std::string_view IDEA_TEXT_FIELDS[] = {"description", "complexity", "impact"};

std::unexpected<Error> milestone_missing() {
  return fail(404, "milestone not found");
}
std::unexpected<Error> idea_missing() {
  return fail(404, "idea not found");
}
std::unexpected<Error> wip_missing() {
  return fail(404, "wip milestone not found");
}

// The milestone, in the given project when one is named.
std::optional<Json> find_milestone(Db& db, int64_t id, const std::string& project) {
  Where where;
  where.add("id = ?", id);
  // With an empty project the id alone decides. Listing, updating, archiving and deleting ideas
  // can arrive here that way, while the adding and intake functions refuse an empty project
  // beforehand.
  if (!project.empty()) where.add("project_name = ?", project);
  // active is selected for the archived check in update and delete, phase_id for the intake row
  // that write_one builds.
  auto rows = select_rows(db, "SELECT id, project_name, active, phase_id FROM milestones", where);
  if (rows.empty()) return std::nullopt;
  return rows[0];
}

// Both ids must match, so an idea of another milestone reads as absent. The bind list runs idea
// first, the reverse of the parameters.
std::optional<Json> idea_row(Db& db, int64_t milestone, int64_t idea) {
  return query_row(db, "SELECT * FROM milestone_ideas WHERE id = ? AND milestone_id = ?", {idea, milestone});
}

// A priority as given: nullopt when it is none of the three (null and blank clear it).
std::optional<Json> read_priority(const Json& v) {
  // Wrapped in Json on purpose: an optional holding null means "store NULL", while a bare nullopt
  // would turn clearing the priority into a refusal.
  if (v.is_null()) return Json(nullptr);
  if (!v.is_string()) return std::nullopt;
  const std::string p = strip(v.get<std::string>());
  if (p.empty()) return Json(nullptr);
  // Surrounding space is forgiven but case is not: " High " is stored as High, and "high" is
  // refused.
  if (p == "High" || p == "Medium" || p == "Low") return Json(p);
  return std::nullopt;
}

// Title of a bulk item or WiP idea: `title`, else `text`, trimmed.
std::string title_or_text(const Json& item) {
  // A blank title also falls through, so a title of spaces with the text "Dark mode" gives Dark
  // mode. An empty result means neither held anything: the bulk adds skip such an item and
  // add_wip_idea refuses it.
  std::string t = strip(json_str(item, "title"));
  return t.empty() ? strip(json_str(item, "text")) : t;
}

// Sets each field, the absent ones to null, which is right for an insert only. Updates test
// contains() first so that columns the caller did not mention keep their values.
void set_idea_texts(ColumnValues& row, const Json& body) {
  for (auto field : IDEA_TEXT_FIELDS) row.set(field, trimmed_or_null(body, field));
}

// The caller must hold the transaction and have checked the milestone, title and priority.
// Priority is a separate argument because the callers treat a bad one differently. The archive and
// intake columns are not set, so the table's defaults apply.
int64_t insert_milestone_idea(Db& db, int64_t milestone, const std::string& project, const std::string& title,
                              const Json& body, const Json& priority, const std::string& stamp) {
  ColumnValues row;
  row.set("milestone_id", milestone);
  row.set("project_name", project);
  row.set("title", title);
  set_idea_texts(row, body);
  row.set("created_at", stamp);
  row.set("priority", priority);
  insert_row(db, "milestone_ideas", row);
  // Has to be read before another insert on this connection, which would replace the value.
  return last_insert_id(db);
}

// A feature intake item for an idea of a milestone; phase_id is kept as text there.
void insert_idea_intake(Db& db, const std::string& project, const std::string& submitted_at, const std::string& title,
                        const Json& description, const Json& milestone_id, const Json& phase_id) {
  ColumnValues row;
  row.set("project_name", project);
  row.set("intake_type", "feature");
  row.set("submitted_at", submitted_at);
  row.set("title", title);
  row.set("description", description);
  row.set("milestone_id", milestone_id);
  // dump() turns the number 7 into the text "7". Null is handled apart, since dumping it would
  // store the word null as text.
  row.set("phase_id", phase_id.is_null() ? Json(nullptr) : Json(phase_id.dump()));
  insert_row(db, "intake_entries", row);
}

// Writes one idea out; the idea and milestone rows are already loaded.
void write_one(Db& db, const Json& idea, const Json& milestone, const std::string& project) {
  // The intake insert and the flag update belong together, so the caller's transaction or
  // savepoint must cover both. If only the insert survived, the idea would still look unwritten
  // and a retry would add a second intake row.
  const std::string stamp = local_seconds(now());
  insert_idea_intake(db, project, stamp, idea["title"].get<std::string>(), idea_intake_description(idea),
                     milestone["id"], milestone["phase_id"]);
  exec_sql(db, "UPDATE milestone_ideas SET written_to_intake = 1, written_to_intake_at = ? WHERE id = ?",
           {stamp, idea["id"]});
}

// Runs `fn` under a savepoint: what it wrote stays only when it returns normally.
template <class F>
void in_savepoint(Db& db, F fn) {
  // Nests inside the WriteTx that is already open, so one item can be undone without losing those
  // before it.
  exec_sql(db, "SAVEPOINT one_item");
  try {
    fn();
  } catch (...) {
    // ROLLBACK TO undoes the writes but leaves the savepoint on SQLite's stack, so the RELEASE
    // after it is needed to remove it. The rethrow then lets the caller report the item.
    exec_sql(db, "ROLLBACK TO one_item");
    exec_sql(db, "RELEASE one_item");
    throw;
  }
  exec_sql(db, "RELEASE one_item");
}

// ---- WiP helpers ----

std::optional<Json> wip_row(Db& db, const std::string& project, int64_t id) {
  auto row = query_row(db, "SELECT * FROM wip_milestones WHERE id = ? AND project_name = ?", {id, project});
  // From here on tags is a list and no longer the stored text. Code that writes the row to a table
  // again has to encode it, as promotion does with dump_compact.
  if (row) (*row)["tags"] = decode_tags((*row)["tags"]);
  return row;
}

Json wip_ideas(Db& db, int64_t wip) {
  // The id breaks ties between ideas with the same created_at. Promotion copies the ideas in this
  // order.
  return query_rows(db, "SELECT * FROM wip_milestone_ideas WHERE wip_milestone_id = ? ORDER BY created_at, id", {wip});
}

std::optional<Json> wip_idea_row(Db& db, int64_t wip, int64_t idea) {
  return query_row(db, "SELECT * FROM wip_milestone_ideas WHERE id = ? AND wip_milestone_id = ?", {idea, wip});
}

// An integer member where 0 and null mean none.
Json id_or_null(const Json& body, std::string_view key) {
  // int_member already gives null for absent or unreadable input, so category_id as "abc", as 0 or
  // left out all end up null.
  Json v = int_member(body, key);
  return v.is_number_integer() && v.get<int64_t>() != 0 ? v : Json(nullptr);
}

Json abbreviation_or_null(const Json& body) {
  // The length is not checked on a draft; promote_wip_milestone tests it when the abbreviation is
  // put to use.
  Json v = trimmed_or_null(body, "abbreviation");
  return v.is_null() ? v : Json(to_upper(v.get<std::string>()));
}

// Writes the form that decode_tags reads back. Anything but an array, such as the string "a,b", is
// stored as an empty list, so an update that sends one clears the tags.
Json tags_text(const Json& body) {
  auto it = body.find("tags");
  return dump_compact(it != body.end() && it->is_array() ? *it : Json::array());
}

// The caller resolves the title, which goes into both title and text; update_wip_idea keeps the
// two columns equal as well.
int64_t insert_wip_idea(Db& db, int64_t wip, const std::string& title, const Json& item) {
  ColumnValues row;
  row.set("wip_milestone_id", wip);
  row.set("title", title);
  row.set("description", trimmed_or_null(item, "description"));
  row.set("text", title);
  row.set("complexity", trimmed_or_null(item, "complexity"));
  row.set("impact", trimmed_or_null(item, "impact"));
  row.set("ai_generated", truthy(item.value("ai_generated", Json(false))) ? 1 : 0);
  row.set("created_at", local_seconds(now()));
  insert_row(db, "wip_milestone_ideas", row);
  return last_insert_id(db);
}

// A cased letter (Latin, Greek, Cyrillic, ...): what an abbreviation is made of.
bool is_letter(char32_t c) {
  // ASCII is settled by range. Beyond it, a letter is whatever differs between its upper and lower
  // case, so É counts, while characters of caseless scripts such as Chinese do not.
  if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  const std::string s = u32_to_utf8(std::u32string(1, c));
  return to_upper(s) != to_lower(s);
}

// The first four letters of the upper-cased name, or WIP when it has none.
std::string derived_abbreviation(const std::string& name) {
  // Works on code points, so a letter of several bytes counts once. "v2 Auth flow" skips the digit
  // and the space and gives VAUT; "2024" has no letters and gives WIP.
  std::u32string letters;
  for (char32_t c : utf8_to_u32(to_upper(name)))
    if (is_letter(c) && letters.size() < MAX_ABBREVIATION) letters.push_back(c);
  return letters.empty() ? "WIP" : u32_to_utf8(letters);
}

// `base`, or base cut to three characters with a suffix 2..99 (cut to four),
// whichever no milestone of the project holds yet. Archived milestones keep
// their abbreviations (the table's constraint covers them), so they count.
std::optional<std::string> free_abbreviation(Db& db, const std::string& project, const std::string& base) {
  // base must arrive in upper case, because the stored abbreviations are upper-cased before the
  // comparison.
  std::set<std::string> taken;
  for (const auto& r : query_rows(db, "SELECT abbreviation FROM milestones WHERE project_name = ?", {project}))
    taken.insert(to_upper(r["abbreviation"].get<std::string>()));
  if (!taken.contains(base)) return base;
  for (int i = 2; i <= 99; ++i) {
    // If AUTH is taken, the first candidate is AUT2, then AUT3. A short base keeps all its
    // letters: QA leads to QA2, and even QA99 fits in four characters.
    const std::string candidate = cp_slice(cp_slice(base, 0, 3) + std::to_string(i), 0, MAX_ABBREVIATION);
    if (!taken.contains(candidate)) return candidate;
  }
  // promote_wip_milestone answers this with a 409 that asks for a rename.
  return std::nullopt;
}

}  // namespace

// Takes a row of either ideas table. The idea's own description wins; without one the text is
// built from the two ratings, so complexity "High" and no impact gives "complexity: High; impact:
// unknown". Null means there was nothing to describe.
Json idea_intake_description(const Json& idea) {
  const std::string description = json_str(idea, "description");
  if (!description.empty()) return description;
  const std::string complexity = json_str(idea, "complexity"), impact = json_str(idea, "impact");
  if (complexity.empty() && impact.empty()) return nullptr;
  return "complexity: " + (complexity.empty() ? std::string("unknown") : complexity) +
         "; impact: " + (impact.empty() ? std::string("unknown") : impact);
}

// ---- ideas of active milestones ----

Result<Json> list_milestone_ideas(Db& db, int64_t milestone, const std::string& project, bool archived) {
  // Checked first so that an unknown milestone answers 404 and not an empty list.
  if (!find_milestone(db, milestone, project)) return milestone_missing();
  // Archived ideas come latest archived first, live ones oldest first, with the id settling ties
  // in both.
  const char* sql = archived ? "SELECT * FROM milestone_ideas WHERE milestone_id = ? AND archived = 1 "
                               "ORDER BY archived_at DESC, id DESC"
                             : "SELECT * FROM milestone_ideas WHERE milestone_id = ? AND archived = 0 "
                               "ORDER BY created_at, id";
  return Json{{"ideas", query_rows(db, sql, {milestone})}};
}

Result<Json> add_milestone_idea(Db& db, int64_t milestone, const std::string& project, const Json& body) {
  // Everything that needs no database is checked before the WriteTx, so a bad request is turned
  // away without opening a transaction.
  const std::string title = strip(json_str(body, "title"));
  if (project.empty() || title.empty()) return fail(400, "project_name and title are required");
  const auto priority = read_priority(body.value("priority", Json(nullptr)));
  if (!priority) return fail(400, PRIORITY_MESSAGE);
  WriteTx tx(db);
  if (!find_milestone(db, milestone, project)) return fail(404, "milestone not found: " + std::to_string(milestone));
  const int64_t id = insert_milestone_idea(db, milestone, project, title, body, *priority, local_seconds(now()));
  tx.commit();
  // The row is read back so that the reply also holds the id and the columns the insert left to
  // defaults.
  return Json{{"idea", *idea_row(db, milestone, id)}};
}

Result<Json> add_milestone_ideas(Db& db, int64_t milestone, const std::string& project, const Json& body) {
  if (project.empty()) return fail(400, "project_name is required");
  const Json items = body.value("ideas", Json(nullptr));
  if (!items.is_array() || items.empty()) return fail(400, "ideas must be a non-empty list");
  WriteTx tx(db);
  if (!find_milestone(db, milestone, project)) return milestone_missing();
  // One stamp serves the whole batch, so among these ideas the id decides the order in which they
  // are listed.
  const std::string stamp = local_seconds(now());
  Json inserted = Json::array();
  for (const auto& item : items) {
    // Items that are not objects, or have no title, are passed over without an error. The reply
    // lists what was inserted and may be empty.
    if (!item.is_object()) continue;
    const std::string title = title_or_text(item);
    if (title.empty()) continue;
    // A priority outside the three is dropped here rather than refusing the whole batch.
    const Json priority = read_priority(item.value("priority", Json(nullptr))).value_or(Json(nullptr));
    inserted.push_back(
        *idea_row(db, milestone, insert_milestone_idea(db, milestone, project, title, item, priority, stamp)));
  }
  tx.commit();
  return Json{{"ideas", inserted}};
}

Result<Json> update_milestone_idea(Db& db, int64_t milestone, int64_t idea, const std::string& project,
                                   const Json& body) {
  // Collects only the members present in the body: a missing description keeps its column, while a
  // null or blank one clears it.
  ColumnValues sets;
  if (body.contains("title")) {
    const std::string title = strip(json_str(body, "title"));
    if (title.empty()) return fail(400, "title cannot be empty");
    sets.set("title", title);
  }
  for (auto field : IDEA_TEXT_FIELDS)
    if (body.contains(field)) sets.set(field, trimmed_or_null(body, field));
  if (body.contains("priority")) {
    auto priority = read_priority(body["priority"]);
    if (!priority) return fail(400, PRIORITY_MESSAGE);
    sets.set("priority", *priority);
  }
  WriteTx tx(db);
  auto m = find_milestone(db, milestone, project);
  if (!m) return milestone_missing();
  // Tested after the milestone is found and before the idea is looked up, so an unknown idea of an
  // archived milestone answers 409, not 404.
  if ((*m)["active"] != 1) return fail(409, "milestone is archived — cannot modify its ideas");
  if (!idea_row(db, milestone, idea)) return idea_missing();
  update_rows(db, "milestone_ideas", sets, Where().add("id = ?", idea));
  tx.commit();
  return Json{{"idea", *idea_row(db, milestone, idea)}};
}

Result<Json> set_idea_archived(Db& db, int64_t milestone, int64_t idea, const std::string& project, bool archived,
                               const Json& body) {
  WriteTx tx(db);
  // Only the milestone's existence matters here, not its active flag, unlike in update and delete.
  if (!find_milestone(db, milestone, project)) return milestone_missing();
  auto row = idea_row(db, milestone, idea);
  if (!row) return idea_missing();
  // Already in the requested state, so nothing is written. Archiving twice therefore keeps the
  // first time and reason.
  if ((*row)["archived"] == (archived ? 1 : 0)) return Json{{"idea", *row}};
  if (archived)
    exec_sql(db, "UPDATE milestone_ideas SET archived = 1, archived_at = ?, archive_reason = ? WHERE id = ?",
             {local_seconds(now()), trimmed_or_null(body, "reason"), idea});
  else
    exec_sql(db, "UPDATE milestone_ideas SET archived = 0, archived_at = NULL, archive_reason = NULL WHERE id = ?",
             {idea});
  tx.commit();
  return Json{{"idea", *idea_row(db, milestone, idea)}};
}

Result<Json> delete_milestone_idea(Db& db, int64_t milestone, int64_t idea, const std::string& project) {
  WriteTx tx(db);
  auto m = find_milestone(db, milestone, project);
  if (!m) return milestone_missing();
  if ((*m)["active"] != 1) return fail(409, "milestone is archived — cannot modify its ideas");
  // The DELETE doubles as the existence check: zero affected rows means the idea is unknown or
  // belongs to another milestone.
  if (exec_sql(db, "DELETE FROM milestone_ideas WHERE id = ? AND milestone_id = ?", {idea, milestone}) == 0)
    return idea_missing();
  tx.commit();
  return Json{{"ok", true}};
}

Result<Json> write_idea_to_intake(Db& db, int64_t milestone, int64_t idea, const std::string& project) {
  if (project.empty()) return fail(400, "project_name is required");
  WriteTx tx(db);
  auto m = find_milestone(db, milestone, project);
  // A missing milestone leaves row empty too, so both cases answer "idea not found". The idea's
  // own project_name must match as well.
  auto row = m ? idea_row(db, milestone, idea) : std::nullopt;
  if (!row || (*row)["project_name"] != project) return idea_missing();
  // A repeated call returns the idea unchanged and adds no second intake row.
  if ((*row)["written_to_intake"] == 1) return Json{{"idea", *row}};
  write_one(db, *row, *m, project);
  tx.commit();
  return Json{{"idea", *idea_row(db, milestone, idea)}};
}

Result<Json> write_ideas_to_intake(Db& db, int64_t milestone, const std::string& project, const Json& body) {
  if (project.empty()) return fail(400, "project_name is required");
  const Json ids = body.value("idea_ids", Json(nullptr));
  if (!ids.is_array() || ids.empty()) return fail(400, "idea_ids must be a non-empty list");
  WriteTx tx(db);
  auto m = find_milestone(db, milestone, project);
  if (!m) return milestone_missing();
  // Each requested id ends in one of these three lists, so a bad id does not stop the others.
  Json written = Json::array(), skipped = Json::array(), failed = Json::array();
  for (const auto& id_value : ids) {
    const auto id = json_int(id_value);
    auto row = id ? idea_row(db, milestone, *id) : std::nullopt;
    if (!row || (*row)["project_name"] != project) {
      // Echoes the id as it was sent, because a value that json_int could not read has no number
      // to report.
      failed.push_back(Json{{"id", id_value}, {"error", "not found"}});
      continue;
    }
    // The row is read afresh on each pass, so a repeated id is caught here: idea_ids [5, 5] puts 5
    // in written and then in skipped.
    if ((*row)["written_to_intake"] == 1) {
      skipped.push_back(*id);
      continue;
    }
    try {
      in_savepoint(db, [&] { write_one(db, *row, *m, project); });
      written.push_back(*id);
    } catch (const SQLite::Exception& e) {
      failed.push_back(Json{{"id", *id}, {"error", e.what()}});
    }
  }
  // Runs even when some ids failed, which keeps the items that succeeded.
  tx.commit();
  return Json{{"written", written}, {"skipped", skipped}, {"failed", failed}};
}

// ---- work-in-progress milestones ----

std::optional<std::string> wip_milestone_project(Db& db, int64_t id) {
  // Filters by id alone, unlike wip_row, which needs the project as well.
  return query_text(db, "SELECT project_name FROM wip_milestones WHERE id = ?", {id});
}

Json list_wip_milestones(Db& db, const std::string& project, std::optional<int64_t> phase_id) {
  Where where;
  where.add("w.project_name = ?", project).add_if("w.phase_id = ?", phase_id);
  // The LEFT JOIN keeps drafts whose category is null or no longer exists; their category_name is
  // null. Counting in a subquery keeps one row per draft.
  Json rows = select_rows(db,
                          "SELECT w.*, c.name AS category_name, "
                          "(SELECT COUNT(*) FROM wip_milestone_ideas i WHERE i.wip_milestone_id = w.id) AS idea_count "
                          "FROM wip_milestones w LEFT JOIN milestone_categories c ON c.id = w.category_id",
                          where, "ORDER BY w.created_at DESC, w.id DESC");
  // These rows do not come through wip_row, so their tags are decoded here.
  for (auto& r : rows) r["tags"] = decode_tags(r["tags"]);
  return Json{{"items", rows}};
}

Result<Json> get_wip_milestone(Db& db, const std::string& project, int64_t id) {
  auto row = wip_row(db, project, id);
  if (!row) return wip_missing();
  (*row)["ideas"] = wip_ideas(db, id);
  return Json{{"item", *row}};
}

Result<Json> create_wip_milestone(Db& db, const std::string& project, const Json& body, const RefChecks& checks) {
  const std::string name = strip(json_str(body, "name"));
  if (project.empty() || name.empty()) return fail(400, "project_name and name are required");
  const Json phase = id_or_null(body, "phase_id");
  // The check runs only when a phase was given and the caller supplied a callback. Its error is
  // passed on unchanged, before the transaction opens.
  if (!phase.is_null() && checks.phase)
    if (auto bad = checks.phase(phase)) return std::unexpected(*bad);
  WriteTx tx(db);
  // Looked up inside the transaction, so that the check and the insert belong to the same unit of
  // work.
  if (query_row(db, "SELECT 1 FROM wip_milestones WHERE project_name = ? AND name = ?", {project, name}))
    return fail(409, "wip milestone '" + name + "' already exists in this project");
  ColumnValues row;
  row.set("project_name", project);
  row.set("name", name);
  row.set("abbreviation", abbreviation_or_null(body));
  row.set("description", trimmed_or_null(body, "description"));
  row.set("category_id", id_or_null(body, "category_id"));
  row.set("tags", tags_text(body));
  row.set("created_at", local_seconds(now()));
  row.set("phase_id", phase);
  insert_row(db, "wip_milestones", row);
  const int64_t id = last_insert_id(db);
  tx.commit();
  return Json{{"item", *wip_row(db, project, id)}};
}

Result<Json> update_wip_milestone(Db& db, const std::string& project, int64_t id, const Json& body) {
  if (project.empty()) return fail(400, "project_name is required");
  ColumnValues sets;
  if (body.contains("name")) {
    const std::string name = strip(json_str(body, "name"));
    if (name.empty()) return fail(400, "name cannot be empty");
    sets.set("name", name);
  }
  if (body.contains("abbreviation")) sets.set("abbreviation", abbreviation_or_null(body));
  if (body.contains("description")) sets.set("description", trimmed_or_null(body, "description"));
  if (body.contains("category_id")) sets.set("category_id", id_or_null(body, "category_id"));
  if (body.contains("phase_id")) sets.set("phase_id", id_or_null(body, "phase_id"));
  if (body.contains("tags")) sets.set("tags", tags_text(body));
  WriteTx tx(db);
  if (!wip_row(db, project, id)) return wip_missing();
  // Comes after the lookup, so an unknown draft answers 404 even when the body names no field.
  if (sets.empty()) return fail(400, "no fields to update");
  // Queried only when the name is being set. The condition id <> ? lets a draft be saved again
  // under its own name.
  if (const Json* name = sets.find("name");
      name && query_row(db, "SELECT 1 FROM wip_milestones WHERE project_name = ? AND name = ? AND id <> ?",
                        {project, *name, id}))
    return fail(409, "wip milestone name already exists in this project");
  update_rows(db, "wip_milestones", sets, Where().add("id = ?", id));
  tx.commit();
  return Json{{"item", *wip_row(db, project, id)}};
}

namespace {
// A draft and everything hanging off it; foreign keys are off in this file,
// so nothing else would remove its ideas and bindings.
void remove_wip(Db& db, int64_t id) {
  // The caller's transaction must cover all three deletes, or a failure between them would leave a
  // draft without its ideas.
  exec_sql(db, "DELETE FROM wip_milestone_ideas WHERE wip_milestone_id = ?", {id});
  // The type has to be part of the condition, since bindings of another milestone_type may carry
  // the same number in milestone_id.
  exec_sql(db, "DELETE FROM milestone_doc_bindings WHERE milestone_type = 'wip' AND milestone_id = ?", {id});
  exec_sql(db, "DELETE FROM wip_milestones WHERE id = ?", {id});
}
}  // namespace

Result<Json> delete_wip_milestone(Db& db, const std::string& project, int64_t id) {
  if (project.empty()) return fail(400, "project query param required");
  WriteTx tx(db);
  if (!wip_row(db, project, id)) return wip_missing();
  remove_wip(db, id);
  tx.commit();
  return Json{{"ok", true}};
}

Result<Json> add_wip_idea(Db& db, const std::string& project, int64_t wip, const Json& body) {
  const std::string title = title_or_text(body);
  if (project.empty() || title.empty()) return fail(400, "project_name and title are required");
  WriteTx tx(db);
  if (!wip_row(db, project, wip)) return wip_missing();
  const int64_t id = insert_wip_idea(db, wip, title, body);
  tx.commit();
  return Json{{"idea", *wip_idea_row(db, wip, id)}};
}

// The HTTP status travels beside the result because success has two codes, depending on whether
// anything was inserted. The error branches repeat their own code there.
std::pair<Result<Json>, int> add_wip_ideas(Db& db, const std::string& project, int64_t wip, const Json& body) {
  if (project.empty()) return {fail(400, "project_name is required"), 400};
  const Json items = body.value("ideas", Json(nullptr));
  if (!items.is_array() || items.empty()) return {fail(400, "ideas must be a non-empty list"), 400};
  WriteTx tx(db);
  if (!wip_row(db, project, wip)) return {wip_missing(), 404};
  Json inserted = Json::array();
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    const std::string title = title_or_text(item);
    if (title.empty()) continue;
    inserted.push_back(*wip_idea_row(db, wip, insert_wip_idea(db, wip, title, item)));
  }
  tx.commit();
  // A list such as [{}] passes the non-empty check, yet its item has no title and is skipped, so
  // the answer is 200 with no ideas.
  const int status = inserted.empty() ? 200 : 201;
  return {Json{{"ideas", inserted}}, status};
}

Result<Json> update_wip_idea(Db& db, const std::string& project, int64_t wip, int64_t idea, const Json& body) {
  if (project.empty()) return fail(400, "project_name is required");
  ColumnValues sets;
  // The first key present decides, and title is tried before text: title "A" with text "B" stores
  // A in both columns. A blank title is refused even when text is filled.
  for (const char* key : {"title", "text"}) {
    if (!body.contains(key)) continue;
    const std::string value = strip(json_str(body, key));
    if (value.empty()) return fail(400, std::string(key) + " cannot be empty");
    sets.set("title", value);
    sets.set("text", value);
    break;
  }
  for (auto field : IDEA_TEXT_FIELDS)
    if (body.contains(field)) sets.set(field, trimmed_or_null(body, field));
  WriteTx tx(db);
  if (!wip_row(db, project, wip)) return wip_missing();
  // Both lookups come before the empty check, so a wrong draft or idea answers 404 ahead of 400.
  if (!wip_idea_row(db, wip, idea)) return idea_missing();
  if (sets.empty()) return fail(400, "no fields to update");
  update_rows(db, "wip_milestone_ideas", sets, Where().add("id = ?", idea));
  tx.commit();
  return Json{{"idea", *wip_idea_row(db, wip, idea)}};
}

Result<Json> delete_wip_idea(Db& db, const std::string& project, int64_t wip, int64_t idea) {
  if (project.empty()) return fail(400, "project query param required");
  WriteTx tx(db);
  if (!wip_row(db, project, wip)) return wip_missing();
  if (exec_sql(db, "DELETE FROM wip_milestone_ideas WHERE id = ? AND wip_milestone_id = ?", {idea, wip}) == 0)
    return idea_missing();
  tx.commit();
  return Json{{"ok", true}};
}

Result<Json> promote_wip_milestone(Db& db, const std::string& project, int64_t id, const Json& body) {
  if (project.empty()) return fail(400, "project_name is required");
  // Leaves the intake out of this promotion; the milestone and its ideas are created either way.
  const bool skip_intake = truthy(body.value("skip_intake", Json(false)));
  WriteTx tx(db);
  auto wip = wip_row(db, project, id);
  if (!wip) return wip_missing();
  const std::string name = (*wip)["name"].get<std::string>();

  // The abbreviation comes from the request, else from the draft, else from the name. Each is
  // upper-cased, as free_abbreviation expects.
  std::string base = to_upper(strip(json_str(body, "abbreviation")));
  if (base.empty()) base = to_upper(strip(json_str(*wip, "abbreviation")));
  if (base.empty()) base = derived_abbreviation(name);
  // A choice that is too long is refused, not cut. A derived one cannot fail here, as it has at
  // most four letters.
  if (cp_length(base) > MAX_ABBREVIATION) return fail(400, "abbreviation must be 4 characters or fewer");
  const auto abbreviation = free_abbreviation(db, project, base);
  if (!abbreviation)
    return fail(409, "could not generate a unique abbreviation for '" + name +
                         "'; all numeric suffixes (2-99) are already taken -- please rename the milestone or free up "
                         "an abbreviation slot");
  if (query_row(db, "SELECT 1 FROM milestones WHERE project_name = ? AND name = ?", {project, name}))
    return fail(409,
                "a milestone named '" + name + "' already exists in this project (archived ones keep their names)");

  // Without a phase in the request the draft's own phase is kept.
  const Json phase = body.contains("phase_id") ? int_member(body, "phase_id") : (*wip)["phase_id"];
  // Leaving category_id out keeps the draft's category, while sending null clears it; phase_id
  // follows the same rule.
  const Json category = body.contains("category_id") ? int_member(body, "category_id") : (*wip)["category_id"];
  // Shared by the milestone, its ideas and their intake rows.
  const std::string stamp = local_seconds(now());
  ColumnValues m;
  m.set("project_name", project);
  m.set("name", name);
  m.set("abbreviation", *abbreviation);
  m.set("description", (*wip)["description"]);
  m.set("category_id", category);
  // wip_row decoded the tags to a list, so they are turned into text again for storage.
  m.set("tags", dump_compact((*wip)["tags"]));
  m.set("active", 1);
  m.set("created_at", stamp);
  m.set("phase_id", phase);
  insert_row(db, "milestones", m);
  // Taken before the loop, whose inserts would replace the last id.
  const int64_t milestone_id = last_insert_id(db);

  int written = 0, skipped = 0;
  for (const auto& idea : wip_ideas(db, id)) {
    const std::string title = title_or_text(idea);
    const Json description = idea_intake_description(idea);
    ColumnValues row;
    row.set("milestone_id", milestone_id);
    row.set("project_name", project);
    row.set("title", title);
    // The idea keeps its own description, null included; the text composed from the ratings goes
    // only to the intake row.
    row.set("description", idea["description"]);
    row.set("complexity", idea["complexity"]);
    row.set("impact", idea["impact"]);
    row.set("created_at", stamp);
    // No idea is marked as written in this case, so write_ideas_to_intake can still send them
    // later.
    if (skip_intake) {
      ++skipped;
    } else if (idea["written_to_intake"] == 1) {
      // The draft's idea is already marked as written, so the mark is carried over without another
      // intake row. Its time becomes that of the promotion.
      row.set("written_to_intake", 1);
      row.set("written_to_intake_at", stamp);
      ++skipped;
    } else {
      // Items after the first get .001, .002, ... so equal titles stay distinct.
      char suffix[16] = "";
      // The first item keeps the bare stamp, the second gets .001 and the twelfth .011. Skipped
      // ideas do not advance the number.
      if (written > 0) std::snprintf(suffix, sizeof suffix, ".%03d", written);
      insert_idea_intake(db, project, stamp + suffix, title, description, milestone_id, phase);
      row.set("written_to_intake", 1);
      row.set("written_to_intake_at", stamp);
      ++written;
    }
    insert_row(db, "milestone_ideas", row);
  }
  // Runs once the ideas are copied and in the same transaction, so the draft disappears only
  // together with the new milestone's arrival. Its document bindings are deleted, not carried
  // over.
  remove_wip(db, id);
  tx.commit();
  return Json{{"milestone_id", milestone_id},  {"name", name},
              {"abbreviation", *abbreviation}, {"intake_written", written},
              {"intake_skipped", skipped},     {"skip_intake", skip_intake}};
}

}  // namespace kav::planning
