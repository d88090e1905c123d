/*
 * Stores and changes the epics and stories of a project. Creation of either kind runs through one
 * shared insert, which reads the optional fields, asks the peer checks about phase and service
 * ids, and then claims the id inside a transaction. Updates pass the body through a table of
 * permitted columns. Archiving depends on the stories having been deactivated, which a story
 * update permits only for completed ones. Renaming an epic carries its new id through stories,
 * comments, summaries and milestone links in a single transaction. Handlers report bad input as
 * 400, unknown items as 404 and conflicts with stored state as 409.
 */
#include "planning/work_items.hpp"

#include <algorithm>
#include <span>

#include "common/clock.hpp"
#include "common/text.hpp"
#include "runtime/sql.hpp"
#include "planning/peers.hpp"

namespace kav::planning {
namespace {


// Priority order: smaller first, no priority as 999, then the id text.
constexpr std::string_view EPIC_ORDER = "ORDER BY COALESCE(priority, 999), epic_id";
// The id is compared as text, so among equal priorities EPIC-10-S01 comes before EPIC-2-S01.
constexpr std::string_view STORY_ORDER = "ORDER BY COALESCE(priority, 999), story_id";

// Returns the first refusal, phase before service. A key that is present with a null value still
// goes to its check, while an absent key or an unset check function is skipped.
std::optional<Error> check_refs(const Json& body, const RefChecks& checks) {
  if (body.contains("phase_id") && checks.phase)
    if (auto bad = checks.phase(body["phase_id"])) return bad;
  if (body.contains("service_id") && checks.service)
    if (auto bad = checks.service(body["service_id"])) return bad;
  return std::nullopt;
}

// The SELECT list does not matter, only whether a row comes back.
bool exists(Db& db, std::string_view sql, const Params& params) {
  return query_row(db, sql, params).has_value();
}

// Names what insert_new works on. These strings are spliced into SQL text, where placeholders
// cannot stand for table or column names, so they must come from literals in the code and not from
// a request.
struct ItemTable {
  std::string_view table, id_column, noun;  // "epics", "epic_id", "epic"
};

// Creation of an epic or story: optional fields read and checked, peer ids
// validated, then the id must be free in the project.
Result<Json> insert_new(Db& db, const ItemTable& t, const std::string& project, const std::string& id,
                        ColumnValues row, const Json& body, std::span<const Column> optional, const RefChecks& checks) {
  // Malformed fields are refused before the peer checks run, and both come before the transaction
  // opens, so a slow lookup does not keep it open.
  auto fields = read_columns(body, optional);
  if (!fields) return std::unexpected(fields.error());
  if (auto bad = check_refs(body, checks)) return std::unexpected(*bad);
  // The test for a free id and the insert belong to one transaction. Moving the test out would let
  // another writer take the id in between.
  WriteTx tx(db);
  const std::string table(t.table), id_column(t.id_column);
  if (exists(db, "SELECT 1 FROM " + table + " WHERE project_name = ? AND " + id_column + " = ?", {project, id}))
    return fail(409, std::string(t.noun) + " '" + id + "' already exists in project '" + project + "'");
  // The required columns come from the caller, the rest from the body. The optional tables passed
  // in name none of the required columns, so a body cannot override the project, the id or a value
  // the caller set.
  ColumnValues all;
  all.set("project_name", project);
  all.set(t.id_column, id);
  for (const auto& [column, value] : row.items()) all.set(column, value);
  for (const auto& [column, value] : fields->items()) all.set(column, value);
  insert_row(db, t.table, all);
  tx.commit();
  // The reply key is the column name, so an epic answers with "epic_id" and a story with
  // "story_id".
  return Json{{"ok", true}, {id_column, id}};
}

// "EPIC-1-S03" starts with "EPIC-1-S": every rename below matches ids by this
// literal prefix, so no character of an id acts as a pattern.
constexpr std::string_view PREFIX_MATCH = "substr(story_id, 1, length(?1)) = ?1";

}  // namespace

// Order matters: the braces fill RefChecks by position, phase first and service second.
RefChecks peer_ref_checks() {
  return {check_phase_id, check_service_id};
}

// A null status matches none of these and counts as unfinished. "archive" is accepted here
// although update_story does not let a request set it. FINISHED_SQL in story_context.cpp repeats
// this list and must be kept equal to it.
bool is_finished_status(const Json& status) {
  return status == "in_review" || status == "completed" || status == "archive";
}

// ---- epics ----

Json list_epics(Db& db, const std::string& project, const EpicFilter& filter) {
  // The project condition is fixed; the filters narrow the list further when they hold a value.
  // The list leaves out the description, which get_epic returns with the full row.
  Where where;
  where.add("project_name = ?", project).add_if("done = ?", filter.done).add_if("phase_id = ?", filter.phase_id);
  return Json{{"epics", select_rows(db,
                                    "SELECT epic_id, name, priority, done, notes, service_id, phase_id, dependencies, "
                                    "token_usage FROM epics",
                                    where, EPIC_ORDER)}};
}

Result<Json> get_epic(Db& db, const std::string& project, const std::string& epic_id) {
  auto row = query_row(db, "SELECT * FROM epics WHERE project_name = ? AND epic_id = ?", {project, epic_id});
  if (!row) return fail(404, "epic not found: " + epic_id);
  return Json{{"epic", *row}};
}

// The name is required but travels in the row and not in the optional table, so insert_new
// receives it already checked for emptiness.
Result<Json> create_epic(Db& db, const std::string& project, const Json& body, const RefChecks& checks) {
  const std::string epic_id = text_member(body, "epic_id"), name = text_member(body, "name");
  if (project.empty() || epic_id.empty() || name.empty())
    return fail(400, "project_name, epic_id, and name are required");
  static constexpr Column OPTIONAL[] = {{.name = "description", .type = ColType::text_any},
                                        {.name = "priority", .type = ColType::integer_any},
                                        {.name = "phase_id", .type = ColType::integer_any},
                                        {.name = "service_id", .type = ColType::text_any},
                                        {.name = "dependencies", .type = ColType::text_any}};
  ColumnValues row;
  row.set("name", name);
  return insert_new(db, {"epics", "epic_id", "epic"}, project, epic_id, std::move(row), body, OPTIONAL, checks);
}

// Writes the columns listed in FIELDS; name and phase_id are not among them, so checks.phase is
// not consulted. A single UPDATE does the work, with no separate read of the epic first.
Result<Json> update_epic(Db& db, const std::string& project, const std::string& epic_id, const Json& body,
                      const RefChecks& checks) {
  if (project.empty()) return fail(400, "project_name is required");
  static constexpr Column FIELDS[] = {{.name = "description", .type = ColType::text_any},
                                      {.name = "service_id", .type = ColType::text_any},
                                      {.name = "dependencies", .type = ColType::text_any},
                                      {.name = "token_usage", .type = ColType::number},
                                      {.name = "priority", .type = ColType::integer_any}};
  auto fields = read_columns(body, FIELDS);
  if (!fields) return std::unexpected(fields.error());
  // A body that holds none of the listed fields would leave the UPDATE with nothing to set, so it
  // is refused.
  if (fields->empty())
    return fail(400, "at least one of description, service_id, dependencies, token_usage, priority is required");
  if (body.contains("service_id") && checks.service)
    if (auto bad = checks.service(body["service_id"])) return std::unexpected(*bad);
  // The row count doubles as the existence test: zero rows touched means that the project has no
  // such epic.
  if (update_rows(db, "epics", *fields, Where().add("project_name = ?", project).add("epic_id = ?", epic_id)) == 0)
    return fail(404, "epic not found: " + epic_id);
  return Json{{"ok", true}, {"epic_id", epic_id}, {"updated", fields->names()}};
}

// A story blocks the archive through its active flag, whatever its status. The usual path is to
// complete each story, deactivate it through update_story, and then archive the epic.
Result<Json> archive_epic(Db& db, const std::string& project, const std::string& epic_id) {
  if (project.empty()) return fail(400, "project_name is required");
  WriteTx tx(db);
  // Counted inside the transaction, so that the count still holds when the epic is updated. This
  // test comes first: an epic id without a row but with active stories gives 409 and not 404.
  const int64_t active =
      query_value(db, "SELECT COUNT(*) FROM stories WHERE project_name = ? AND epic_id = ? AND active = 1",
                  {project, epic_id})
          .get<int64_t>();
  if (active > 0) return fail(409, "epic has " + std::to_string(active) + " active stories — cannot archive");
  // Archiving sets both flags, so an archived epic also shows up under the done filter of
  // list_epics.
  if (exec_sql(db, "UPDATE epics SET active = 0, done = 1 WHERE project_name = ? AND epic_id = ?",
               {project, epic_id}) == 0)
    return fail(404, "epic not found: " + epic_id);
  tx.commit();
  return Json{{"ok", true}, {"epic_id", epic_id}};
}

// Scans the source text once, copying the gap before each hit and then either id. With EPIC-1 ->
// EPIC-7, "EPIC-1, EPIC-12" has hits at 0 and 8; the first is followed by a comma and is replaced,
// the second by "2" and is kept, giving "EPIC-7, EPIC-12". Story ids change as well, since a dash
// follows: EPIC-1-S03 becomes EPIC-7-S03.
std::string replace_id_mentions(const std::string& text, const std::string& old_id, const std::string& new_id) {
  // find() matches an empty string at every position without moving on, so the loop below would
  // not end.
  if (old_id.empty()) return text;
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t hit = text.find(old_id, pos);
    if (hit == std::string::npos) break;
    const size_t end = hit + old_id.size();
    const bool digit_follows = end < text.size() && text[end] >= '0' && text[end] <= '9';
    out.append(text, pos, hit - pos);
    out += digit_follows ? old_id : new_id;
    // Continues behind the hit in the source text. The inserted id is not searched again, so a new
    // id that contains the old one is harmless.
    pos = end;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

// The new id is trimmed but keeps its case. The transaction opens before the first lookup and
// commits after the last text rewrite, so the ids and the texts that mention them change together.
// Renaming an epic to its own id ends in the 409 below, because the id is found in use.
Result<Json> rename_epic(Db& db, const std::string& project, const std::string& old_id, const Json& new_id_value) {
  if (project.empty()) return fail(400, "project_name is required");
  const std::string new_id = new_id_value.is_string() ? strip(new_id_value.get<std::string>()) : "";
  if (new_id.empty()) return fail(400, "new_epic_id is required");
  WriteTx tx(db);
  if (!exists(db, "SELECT 1 FROM epics WHERE project_name = ? AND epic_id = ?", {project, old_id}))
    return fail(404, "epic not found: '" + old_id + "'");
  // The "-S" keeps neighbours apart: for EPIC-1 the prefix is "EPIC-1-S", while the first eight
  // characters of EPIC-12-S01 are "EPIC-12-".
  const std::string old_prefix = old_id + "-S", new_prefix = new_id + "-S";
  // Stories or summaries already under the new prefix would collide with the
  // renamed ones: the id is in use even without an epic row.
  const bool taken = exists(db, "SELECT 1 FROM epics WHERE project_name = ? AND epic_id = ?", {project, new_id}) ||
                     exists(db, "SELECT 1 FROM stories WHERE project_name = ?2 AND " + std::string(PREFIX_MATCH),
                            {new_prefix, project}) ||
                     exists(db, "SELECT 1 FROM task_summaries WHERE project_name = ?2 AND " + std::string(PREFIX_MATCH),
                            {new_prefix, project});
  if (taken) return fail(409, "new epic id already in use: '" + new_id + "'");

  exec_sql(db, "UPDATE epics SET epic_id = ? WHERE project_name = ? AND epic_id = ?", {new_id, project, old_id});
  // Matches on the epic column, so a story whose own id does not follow the prefix pattern still
  // moves to the renamed epic and keeps its story id.
  exec_sql(db, "UPDATE stories SET epic_id = ? WHERE project_name = ? AND epic_id = ?", {new_id, project, old_id});
  exec_sql(db, "UPDATE milestone_epics SET epic_id = ? WHERE project_name = ? AND epic_id = ?",
           {new_id, project, old_id});
  // ?1 old prefix, ?2 new prefix, ?3 project
  const std::string renamed = "?2 || substr(story_id, length(?1) + 1)";
  // Keeps what follows the old prefix: "EPIC-1-S" is 8 long, so substr starts at 9, takes "03"
  // from EPIC-1-S03 and yields EPIC-7-S03. The numbered parameters let both fragments reuse ?1, so
  // the three values must stay in this order.
  exec_sql(db, "UPDATE stories SET story_id = " + renamed + " WHERE project_name = ?3 AND " + std::string(PREFIX_MATCH),
           {old_prefix, new_prefix, project});
  // Comments without a project are renamed too, because story_context finds them by story id alone
  // and would lose them otherwise.
  exec_sql(db,
           "UPDATE story_comments SET story_id = " + renamed +
               " WHERE (project_name = ?3 OR project_name IS NULL) AND " + std::string(PREFIX_MATCH),
           {old_prefix, new_prefix, project});
  // Summaries are unique by project and story id, which is why the test for a taken id looks at
  // this table as well.
  exec_sql(
      db,
      "UPDATE task_summaries SET story_id = " + renamed + " WHERE project_name = ?3 AND " + std::string(PREFIX_MATCH),
      {old_prefix, new_prefix, project});

  // The select must return columns named id and text and take the project, then the old id; the
  // update takes the new text, then the row id. instr() is a coarse filter that also lets EPIC-12
  // through for EPIC-1, so rows left unchanged by the replacement are not written. NULL texts fail
  // the instr test, which makes the string read below valid.
  auto rewrite = [&](std::string_view select, std::string_view update) {
    for (const auto& row : query_rows(db, select, {project, old_id})) {
      const std::string before = row["text"].get<std::string>();
      const std::string after = replace_id_mentions(before, old_id, new_id);
      if (after != before) exec_sql(db, update, {after, row["id"]});
    }
  };
  rewrite("SELECT id, summary AS text FROM stories WHERE project_name = ? AND instr(summary, ?) > 0",
          "UPDATE stories SET summary = ? WHERE id = ?");
  // Covers the same comments as the id rename above, including those without a project.
  rewrite(
      "SELECT id, body AS text FROM story_comments WHERE (project_name = ? OR project_name IS NULL) "
      "AND instr(body, ?) > 0",
      "UPDATE story_comments SET body = ? WHERE id = ?");
  tx.commit();
  return Json{{"ok", true}, {"old_epic_id", old_id}, {"new_epic_id", new_id}};
}

// ---- stories ----

Json list_stories(Db& db, const std::string& project, const StoryFilter& filter) {
  // The epic, status, active and phase filters combine with AND, and an unset one does not
  // restrict the list. Long texts such as the user story are left to get_story.
  Where where;
  where.add("project_name = ?", project)
      .add_if("epic_id = ?", filter.epic)
      .add_if("status = ?", filter.status)
      .add_if("active = ?", filter.active)
      .add_if("phase_id = ?", filter.phase_id);
  return Json{{"stories", select_rows(db,
                                      "SELECT story_id, epic_id, title, status, type, effort, priority, branch, "
                                      "dependencies, active, service_id, phase_id, token_usage FROM stories",
                                      where, STORY_ORDER)}};
}

// With an empty project the lowest row id across projects wins; story_projects tells which
// projects hold the id. Upper-casing depends on any_case alone, and the error names the id as it
// was given.
Result<Json> get_story(Db& db, const std::string& project, const std::string& story_id, bool any_case) {
  const std::string id = any_case ? to_upper(story_id) : story_id;
  auto row = project.empty()
                 ? query_row(db, "SELECT * FROM stories WHERE story_id = ? ORDER BY id LIMIT 1", {id})
                 : query_row(db, "SELECT * FROM stories WHERE project_name = ? AND story_id = ? ORDER BY id LIMIT 1",
                             {project, id});
  if (!row) return fail(404, "story not found: " + story_id);
  return Json{{"story", *row}};
}

// One entry per matching row; rows with a NULL project are skipped.
std::vector<std::string> story_projects(Db& db, const std::string& story_id) {
  std::vector<std::string> out;
  for (const auto& r : query_rows(db, "SELECT project_name FROM stories WHERE story_id = ? ORDER BY id", {to_upper(story_id)}))
    if (r["project_name"].is_string()) out.push_back(r["project_name"].get<std::string>());
  return out;
}

// Four values are required, and the remaining columns come from the optional table through
// insert_new.
Result<Json> create_story(Db& db, const std::string& project, const Json& body, const RefChecks& checks) {
  const std::string epic_id = text_member(body, "epic_id"), story_id = text_member(body, "story_id"),
                    title = text_member(body, "title");
  if (project.empty() || epic_id.empty() || story_id.empty() || title.empty())
    return fail(400, "project_name, epic_id, story_id, and title are required");
  static constexpr Column OPTIONAL[] = {
      {.name = "type", .type = ColType::text_any},         {.name = "effort", .type = ColType::text_any},
      {.name = "priority", .type = ColType::integer_any},  {.name = "dependencies", .type = ColType::text_any},
      {.name = "user_story", .type = ColType::text_any},   {.name = "acceptance_criteria", .type = ColType::text_any},
      {.name = "phase_id", .type = ColType::integer_any},  {.name = "service_id", .type = ColType::text_any}};
  ColumnValues row;
  row.set("epic_id", epic_id);
  row.set("title", title);
  // A new story starts as pending. The optional table does not list status, so a status in the
  // body has no effect.
  row.set("status", "pending");
  return insert_new(db, {"stories", "story_id", "story"}, project, story_id, std::move(row), body, OPTIONAL, checks);
}

// Order of work: peer check, current row, field checks, rule on deactivation, date stamps, one
// UPDATE, commit. The returns before commit() come ahead of any write. Of the two reference checks
// only the service one is used, since phase_id is not an updatable field here.
Result<Json> update_story(Db& db, const std::string& project, const std::string& story_id, const Json& body,
                       const RefChecks& checks, bool* completed_now) {
  if (project.empty()) return fail(400, "project_name is required");
  if (body.contains("service_id") && checks.service)
    if (auto bad = checks.service(body["service_id"])) return std::unexpected(*bad);
  WriteTx tx(db);
  // The old status is needed twice later: for the deactivation rule when the body sets none, and
  // to tell whether the story has just become completed.
  auto row = query_row(db, "SELECT status FROM stories WHERE project_name = ? AND story_id = ?", {project, story_id});
  if (!row) return fail(404, "story not found: " + story_id);

  // Every present field is checked, in the table's order, before anything is
  // written: a request is applied whole or not at all.
  static constexpr Column FIELDS[] = {
      {.name = "service_id", .type = ColType::text_any},
      {.name = "status", .nullable = false, .choices = "approved|completed|in_review|pending"},
      {.name = "branch", .type = ColType::text_any},
      {.name = "title", .type = ColType::text_any},
      {.name = "priority", .type = ColType::integer_any},
      {.name = "active", .type = ColType::flag_any},
      {.name = "summary", .type = ColType::text_any},
      {.name = "user_story", .type = ColType::text_any},
      {.name = "acceptance_criteria", .type = ColType::text_any},
      {.name = "dependencies", .type = ColType::text_any},
      {.name = "token_usage", .type = ColType::number},
  };
  // This test and the title test run ahead of read_columns, so their messages win over its own. A
  // null title is refused here although its column type is the one shared by the optional texts.
  if (body.contains("status") && !body["status"].is_string())
    return fail(400, "status must be one of: approved, completed, in_review, pending");
  if (body.contains("title") && (!body["title"].is_string() || strip(body["title"].get<std::string>()).empty()))
    return fail(400, "title must not be empty");
  auto sets = read_columns(body, FIELDS);
  if (!sets) return std::unexpected(sets.error());
  // Captured before the dates are added, so the reply lists the fields from the request and not
  // the stamps.
  const Json updated = sets->names();
  // The status the story will have after this update. A pending story may therefore be completed
  // and deactivated in one request, while deactivating an in_review story without a status change
  // gives 409.
  const Json status = sets->has("status") ? *sets->find("status") : (*row)["status"];
  if (const Json* active = sets->find("active"); active && *active == 0 && status != "completed")
    return fail(409, "cannot deactivate story with status '" + (status.is_string() ? status.get<std::string>() : "") + "'");
  const std::string today = local_day(now());
  // Stamped whenever the request sets the status, even to its present value: sending "completed"
  // again moves completed_date to today. An update of other fields leaves the dates alone.
  if (sets->has("status") && status == "approved") sets->set("approved_date", today);
  if (sets->has("status") && status == "completed") sets->set("completed_date", today);
  update_rows(db, "stories", *sets, Where().add("project_name = ?", project).add("story_id = ?", story_id));
  tx.commit();
  // Written only after the commit, and true only on a change into completed, so repeating the
  // status does not report it twice. A refused update leaves the caller's variable untouched, so
  // it should be initialised beforehand.
  if (completed_now) *completed_now = status == "completed" && (*row)["status"] != "completed";
  return Json{{"ok", true}, {"story_id", story_id}, {"updated", updated}};
}

// Builds a body with just this field and hands it to update_story, so the same checks, dates and
// completed_now apply. Other members of the request body are dropped.
Result<Json> update_story_field(Db& db, const std::string& project, const std::string& story_id, const std::string& field,
                             const Json& body, const RefChecks& checks, bool* completed_now) {
  if (project.empty()) return fail(400, "project_name is required");
  // contains() must come first, because reading a missing key of a const Json is not allowed.
  if (!body.contains(field) || body[field].is_null()) return fail(400, field + " is required");
  return update_story(db, project, story_id, Json{{"project_name", project}, {field, body[field]}}, checks,
                      completed_now);
}

}  // namespace kav::planning
