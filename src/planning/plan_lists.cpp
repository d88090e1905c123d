/*
 * Keeps a project's plan items, session queue, refinement prompt and review sessions in SQL
 * tables, and computes small read-only summaries from stories, epics and milestones. Input is
 * checked before the database is written, and bad fields come back as 400 errors. Operations that
 * must read before they write hold one WriteTx from the read to the commit, so the order or row
 * they saw is still true when they write. Plan items and queued sessions are both ordered by an
 * integer column per project; the positions shown for the queue are counted from the sorted rows,
 * because the stored numbers may have gaps.
 */
#include "planning/plan_lists.hpp"

#include <algorithm>
#include <set>

#include "common/clock.hpp"
#include "common/text.hpp"
#include "planning/fields.hpp"
#include "runtime/sql.hpp"

namespace kav::planning {
namespace {

std::unexpected<Error> not_found_code() {
  return fail(404, "not_found");
}

// The project is part of the lookup, so an id from another project reads as absent. Create and
// update dereference the result without a test after their commit, which relies on the row having
// just been written under the same project.
std::optional<Json> plan_item(Db& db, const std::string& project, int64_t id) {
  return query_row(db, "SELECT * FROM plan_items WHERE id = ? AND project_name = ?", {id, project});
}

// Opaque text a caller hands over: text as it came, anything else as its JSON.
Json opaque_text(const Json& body, const char* key) {
  // A missing key and an explicit null both give null. A string is stored without added quotes,
  // while an object such as {"a": 1} becomes its compact JSON text.
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return nullptr;
  return it->is_string() ? *it : Json(dump_compact(*it));
}

// The id breaks ties between equal queue_order values. Listing, position lookup and moving all
// count rows from this one query, so they agree on who stands where.
Json queue_rows(Db& db, const std::string& project) {
  return query_rows(db,
                    "SELECT id, session_id, display_name, launch_spec, queue_order, created_at FROM session_queue "
                    "WHERE project_name = ? ORDER BY queue_order, id",
                    {project});
}

Json step(std::string_view key, bool complete) {
  return Json{{"step_key", key}, {"status", complete ? "complete" : "pending"}};
}

bool exists(Db& db, std::string_view sql, const Params& params) {
  return query_row(db, sql, params).has_value();
}

}  // namespace

// ---- plan items ----

std::optional<std::string> plan_item_project(Db& db, int64_t id) {
  return query_text(db, "SELECT project_name FROM plan_items WHERE id = ?", {id});
}

Json list_plan_items(Db& db, const std::string& project, bool include_hidden) {
  Where where;
  where.add("project_name = ?", project);
  // Hidden items are those with a status other than active, which covers both promoted and
  // archived ones.
  if (!include_hidden) where.add("status = ?", "active");
  return Json{
      {"items", select_rows(db, "SELECT * FROM plan_items", where, "ORDER BY sort_order, created_at DESC, id DESC")}};
}

// New items go to the end of the project's list. The maximum is taken over items of every status,
// so an archived item with sort_order 6 still pushes the next one to 7.
Result<Json> create_plan_item(Db& db, const std::string& project, const Json& body) {
  const std::string title = strip(json_str(body, "title"));
  if (project.empty() || title.empty()) return fail(400, "project_name and title are required");
  const std::string stamp = local_seconds(now());
  // Opened before the maximum is read, so another writer cannot take the same sort_order between
  // the read and the insert.
  WriteTx tx(db);
  // On a project without items MAX is NULL, NULL + 1 stays NULL, and COALESCE turns it into 0;
  // with a highest value of 4 the result is 5.
  const Json next =
      query_value(db, "SELECT COALESCE(MAX(sort_order) + 1, 0) FROM plan_items WHERE project_name = ?", {project});
  exec_sql(db,
           "INSERT INTO plan_items (project_name, title, description, status, sort_order, created_at, updated_at) "
           "VALUES (?, ?, ?, 'active', ?, ?, ?)",
           {project, title, trimmed_or_null(body, "description"), next, stamp, stamp});
  // Read before anything else is inserted on this connection, as a later insert would change the
  // value.
  const int64_t id = last_insert_id(db);
  tx.commit();
  return Json{{"item", *plan_item(db, project, id)}};
}

// Only keys present in the body reach the update, so a missing title leaves the old one alone
// while an empty title is refused. Field errors are reported before the item is looked up.
Result<Json> update_plan_item(Db& db, const std::string& project, int64_t id, const Json& body) {
  if (project.empty()) return fail(400, "project_name is required");
  ColumnValues sets;
  if (body.contains("title")) {
    const std::string title = strip(json_str(body, "title"));
    if (title.empty()) return fail(400, "title cannot be empty");
    sets.set("title", title);
  }
  if (body.contains("description")) sets.set("description", trimmed_or_null(body, "description"));
  if (body.contains("status")) {
    const std::string status = json_str(body, "status");
    if (status != "active" && status != "promoted" && status != "archived") return fail(400, "invalid status");
    sets.set("status", status);
  }
  if (body.contains("sort_order")) {
    auto order = json_int(body["sort_order"]);
    if (!order) return fail(400, "sort_order must be an integer");
    // Written as given, without shifting other items. Two items may then share a value, and the
    // listing puts the newer one first.
    sets.set("sort_order", *order);
  }
  WriteTx tx(db);
  // Tested before the empty update, so an unknown id gets 404 even when the body names no field.
  if (!plan_item(db, project, id)) return fail(404, "plan item not found");
  if (sets.empty()) return fail(400, "no fields to update");
  // Must come after the emptiness test above; set any earlier, the timestamp alone would make a
  // body without fields look like a change.
  sets.set("updated_at", local_seconds(now()));
  // The id alone is enough here, because the lookup above has confirmed the project inside the
  // same transaction.
  update_rows(db, "plan_items", sets, Where().add("id = ?", id));
  tx.commit();
  return Json{{"item", *plan_item(db, project, id)}};
}

Result<Json> reorder_plan_items(Db& db, const std::string& project, const Json& body) {
  if (project.empty()) return fail(400, "project_name is required");
  const Json list = body.value("ordered_ids", Json::array());
  if (!list.is_array()) return fail(400, "ordered_ids must be a list of integer ids");
  std::vector<int64_t> ordered;
  for (const auto& v : list) {
    auto id = json_int(v);
    if (!id) return fail(400, "ordered_ids must be a list of integer ids");
    // A repeated id keeps its first place, so [3, 1, 3] is read as [3, 1]. Without this an item
    // would be given two places below.
    if (std::find(ordered.begin(), ordered.end(), *id) == ordered.end()) ordered.push_back(*id);
  }
  // An empty list asks for no change and succeeds without opening a write transaction.
  if (ordered.empty()) return Json{{"ok", true}};
  WriteTx tx(db);
  // Read inside the transaction and without a status filter, so hidden items are renumbered along
  // with the active ones.
  std::vector<int64_t> current;
  for (const auto& r :
       query_rows(db, "SELECT id FROM plan_items WHERE project_name = ? ORDER BY sort_order, id", {project}))
    current.push_back(r["id"].get<int64_t>());
  // All unknown ids are collected before refusing, so the message names each of them, and no row
  // has been updated by then.
  std::vector<std::string> foreign;
  for (int64_t id : ordered)
    if (std::find(current.begin(), current.end(), id) == current.end()) foreign.push_back(std::to_string(id));
  if (!foreign.empty()) return fail(400, "plan item IDs do not belong to project: [" + join(foreign, ", ") + "]");
  // Items left out of the list follow it, in their order before, so the order has no gap or repeat.
  std::vector<int64_t> order = ordered;
  // With current items 1, 2, 3, 4 and a request of [3, 1], the order becomes 3, 1, 2, 4, stored as
  // 0, 1, 2, 3.
  for (int64_t id : current)
    if (std::find(ordered.begin(), ordered.end(), id) == ordered.end()) order.push_back(id);
  const std::string stamp = local_seconds(now());
  // Rows already in the right place are skipped and keep their updated_at. IS NOT also matches a
  // NULL sort_order, which a plain <> would pass over.
  for (size_t k = 0; k < order.size(); ++k)
    exec_sql(db, "UPDATE plan_items SET sort_order = ?, updated_at = ? WHERE id = ? AND sort_order IS NOT ?",
             {static_cast<int64_t>(k), stamp, order[k], static_cast<int64_t>(k)});
  tx.commit();
  return Json{{"ok", true}};
}

Result<Json> delete_plan_item(Db& db, const std::string& project, int64_t id) {
  if (project.empty()) return fail(400, "project query param required");
  // The count of deleted rows answers whether the item existed, so no read is needed first. The
  // project condition makes an item of another project count as not found.
  if (exec_sql(db, "DELETE FROM plan_items WHERE id = ? AND project_name = ?", {id, project}) == 0)
    return fail(404, "plan item not found");
  return Json{{"ok", true}};
}

// ---- session queue ----

Json list_session_queue(Db& db, const std::string& project) {
  Json rows = queue_rows(db, project);
  // Positions start at 1 and follow the row order, so entries with queue_order 2 and 5 are shown
  // as 1 and 2.
  for (size_t i = 0; i < rows.size(); ++i) rows[i]["position"] = i + 1;
  return Json{{"queue", rows}};
}

Json list_all_session_queues(Db& db, const std::optional<std::vector<std::string>>& projects) {
  Where where;
  // Without a list the query runs over every project. Sorting by project first keeps each queue
  // together, since queue_order is counted per project and its values repeat between them.
  if (projects) where.add_in("project_name", Params(projects->begin(), projects->end()));
  return Json{{"queue", select_rows(db,
                                    "SELECT id, project_name, session_id, display_name, launch_spec, queue_order, "
                                    "created_at FROM session_queue",
                                    where, "ORDER BY project_name, queue_order, id")}};
}

Result<Json> session_queue_position(Db& db, const std::string& project, const std::string& session_id) {
  if (project.empty() || session_id.empty()) return fail(400, "project and session_id query params are required");
  // The position is not stored anywhere, so the whole queue is loaded and the rows up to the
  // session are counted.
  const Json rows = queue_rows(db, project);
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i]["session_id"] == session_id)
      return Json{{"session_id", session_id},
                  {"display_name", rows[i]["display_name"]},
                  {"launch_spec", rows[i]["launch_spec"]},
                  {"position", i + 1},
                  {"queue_order", rows[i]["queue_order"]}};
  return not_found_code();
}

Result<Json> enqueue_session(Db& db, const std::string& project, const Json& body) {
  const std::string session = strip(json_str(body, "session_id"));
  if (project.empty() || session.empty()) return fail(400, "project_name and session_id are required");
  // The next place and the insert share one write transaction, so two adds never take the same place.
  WriteTx tx(db);
  // An empty queue starts at 1, because COALESCE is applied before the addition; plan items, where
  // it is applied after, start at 0.
  const Json order =
      query_value(db, "SELECT COALESCE(MAX(queue_order), 0) + 1 FROM session_queue WHERE project_name = ?", {project});
  // If the insert collides with a unique key, SQLite removes the old row and writes this one, so
  // the entry takes the new launch data and moves to the end.
  exec_sql(db,
           "INSERT OR REPLACE INTO session_queue (project_name, session_id, display_name, launch_spec, queue_order, "
           "created_at) VALUES (?, ?, ?, ?, ?, ?)",
           {project, session, opaque_text(body, "display_name"), opaque_text(body, "launch_spec"), order,
            utc_iso_micro(now())});
  tx.commit();
  return Json{{"ok", true}, {"position", order}};
}

// A move swaps queue_order with the direct neighbour and leaves other entries alone. With orders
// 1, 4, 9, moving the third session up gives it 4 and its neighbour 9, and the new position is 2.
Result<Json> move_queued_session(Db& db, const std::string& project, const Json& body) {
  const std::string session = strip(json_str(body, "session_id")), direction = json_str(body, "direction");
  if (project.empty() || session.empty() || (direction != "up" && direction != "down"))
    return fail(400, "project_name, session_id, and direction ('up'/'down') are required");
  WriteTx tx(db);
  Json rows = queue_rows(db, project);
  // Places shared by two entries (older data) are spread out first, so a swap always moves.
  std::set<int64_t> orders;
  for (const auto& r : rows) orders.insert(r["queue_order"].get<int64_t>());
  // The set drops repeats, so it is smaller than the row count exactly when two entries share a
  // place. Orders 1, 1, 2 are rewritten as 1, 2, 3.
  if (orders.size() < rows.size())
    for (size_t i = 0; i < rows.size(); ++i) {
      // The row in memory is changed too, because the swap below takes its values from there and
      // not from the database.
      rows[i]["queue_order"] = static_cast<int64_t>(i + 1);
      exec_sql(db, "UPDATE session_queue SET queue_order = ? WHERE id = ?", {rows[i]["queue_order"], rows[i]["id"]});
    }
  // One past the last index means the session was not found.
  size_t at = rows.size();
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i]["session_id"] == session) at = i;
  if (at == rows.size()) return not_found_code();
  // Both ends are refused before the neighbour is worked out; at is unsigned, so at - 1 on the
  // first entry would wrap round to a huge index.
  if (direction == "up" && at == 0) return fail(400, "already_first");
  if (direction == "down" && at + 1 == rows.size()) return fail(400, "already_last");
  const size_t other = direction == "up" ? at - 1 : at + 1;
  // Both updates use values read before either write, so the swap needs no temporary place.
  exec_sql(db, "UPDATE session_queue SET queue_order = ? WHERE id = ?", {rows[other]["queue_order"], rows[at]["id"]});
  exec_sql(db, "UPDATE session_queue SET queue_order = ? WHERE id = ?", {rows[at]["queue_order"], rows[other]["id"]});
  tx.commit();
  return Json{{"ok", true}, {"new_position", other + 1}};
}

Result<Json> dequeue_session(Db& db, const std::string& project, const std::string& session_id) {
  if (project.empty() || session_id.empty()) return fail(400, "project and session_id query params are required");
  // The entries behind keep their queue_order. The gap does no harm, as positions are counted from
  // the sorted rows and a move swaps with whichever entry is next.
  if (exec_sql(db, "DELETE FROM session_queue WHERE project_name = ? AND session_id = ?", {project, session_id}) == 0)
    return not_found_code();
  return Json{{"ok", true}};
}

// ---- refinement prompt and review sessions ----

namespace {
// Reading and saving share this query, so if a project has several such rows both work on the one
// with the lowest id.
constexpr std::string_view PROMPT_ROW =
    "SELECT id, content FROM custom_docs WHERE project_name = ? AND doc_type = 'refinement_prompt' AND name = "
    "'default' "
    "ORDER BY id LIMIT 1";
}  // namespace

Json refinement_prompt(Db& db, const std::string& project) {
  auto row = query_row(db, PROMPT_ROW, {project});
  // Null means no prompt row exists, which differs from a saved empty text, returned as "".
  return Json{{"template", row ? (*row)["content"] : Json(nullptr)}};
}

Result<Json> put_refinement_prompt(Db& db, const std::string& project, const Json& body) {
  if (project.empty()) return fail(400, "project_name is required");
  const Json given = body.value("template", Json(nullptr));
  if (!given.is_null() && !given.is_string()) return fail(400, "template must be a string");
  // A missing or null template is saved as empty text and the row is kept, so the next read
  // returns "" and not null.
  const std::string text = given.is_null() ? "" : given.get<std::string>();
  const std::string stamp = local_seconds(now());
  WriteTx tx(db);
  // The lookup and the write share the transaction; otherwise two first saves could both find no
  // row and both insert one.
  if (auto row = query_row(db, PROMPT_ROW, {project}))
    exec_sql(db, "UPDATE custom_docs SET content = ?, updated_at = ? WHERE id = ?", {text, stamp, (*row)["id"]});
  else
    exec_sql(db,
             "INSERT INTO custom_docs (project_name, doc_type, name, content_type, content, created_at, updated_at) "
             "VALUES (?, 'refinement_prompt', 'default', 'markdown', ?, ?, ?)",
             {project, text, stamp, stamp});
  tx.commit();
  return Json{{"ok", true}, {"template", text}};
}

Json list_review_sessions(Db& db, const std::string& project, int64_t milestone_id) {
  return Json{{"sessions", query_rows(db,
                                      "SELECT id, milestone_id, milestone_name, review_type, session_id, triggered_by, "
                                      "created_at FROM milestone_review_sessions WHERE project_name = ? AND "
                                      "milestone_id = ? ORDER BY id",
                                      {project, milestone_id})}};
}

Result<Json> add_review_session(Db& db, const std::string& project, const Json& body) {
  const std::string name = strip(json_str(body, "milestone_name")), session = strip(json_str(body, "session_id"));
  // Trimmed and lowercased before the comparison, so " Security " is accepted and stored as
  // security.
  const std::string type = to_lower(strip(json_str(body, "review_type")));
  const Json milestone = body.value("milestone_id", Json(nullptr));
  // Null is caught here as a missing field, so the integer message further down is left for ids
  // that are present but malformed.
  if (project.empty() || milestone.is_null() || name.empty() || session.empty() || type.empty())
    return fail(400, "project_name, milestone_id, milestone_name, session_id and review_type are required");
  if (type != "code" && type != "security") return fail(400, "review_type must be 'code' or 'security'");
  const auto milestone_id = json_int(milestone);
  if (!milestone_id) return fail(400, "milestone_id must be an integer");
  // A missing or blank value is replaced by "user" in the insert.
  std::string by = strip(json_str(body, "triggered_by"));
  // A row that would break a uniqueness rule is skipped without an error, and the answer is ok
  // either way. The milestone id is stored as given, without looking it up in the milestones
  // table.
  exec_sql(db,
           "INSERT OR IGNORE INTO milestone_review_sessions (project_name, milestone_id, milestone_name, review_type, "
           "session_id, triggered_by, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
           {project, *milestone_id, name, type, session, by.empty() ? "user" : by, utc_seconds_space(now())});
  return Json{{"ok", true}};
}

// ---- read models ----

Json start_step(Db& db, const std::string& project, const std::string& key) {
  // A key that matches no branch stays pending and is not an error. An idea counts under a
  // work-in-progress milestone or an active milestone, one epic is enough for the promotion step,
  // and the environment step needs both an environment and a product mode.
  bool complete = false;
  if (key == "milestone_ideas_created")
    complete = exists(db,
                      "SELECT 1 FROM wip_milestone_ideas i JOIN wip_milestones w ON w.id = i.wip_milestone_id "
                      "WHERE w.project_name = ? UNION ALL SELECT 1 FROM milestone_ideas i JOIN milestones m ON "
                      "m.id = i.milestone_id WHERE m.project_name = ? AND m.active = 1",
                      {project, project});
  else if (key == "milestone_promoted")
    complete = exists(db, "SELECT 1 FROM epics WHERE project_name = ?", {project});
  else if (key == "env_promotion_setup")
    complete = exists(db, "SELECT 1 FROM environments WHERE project_name = ?", {project}) &&
               exists(db, "SELECT 1 FROM product_modes WHERE project_name = ?", {project});
  return step(key, complete);
}

Json stories_progress_steps(Db& db, const std::string& project) {
  // The two steps build on each other: a story in review or completed satisfies both, so the
  // second is not complete without the first. A project with only approved stories has the first
  // complete and the second pending.
  const bool worked = exists(db,
                             "SELECT 1 FROM stories WHERE project_name = ? AND status IN ('approved', 'in_review', "
                             "'completed')",
                             {project});
  const bool reviewed =
      exists(db, "SELECT 1 FROM stories WHERE project_name = ? AND status IN ('in_review', 'completed')", {project});
  // The inner braces become a JSON array, since their elements are objects and not key and value
  // pairs.
  return Json{{"steps", {step("stories_approved_worked", worked), step("stories_completed_reviewed", reviewed)}}};
}

// COUNT over the column skips nulls: stories with null and null count 0 and drop the epic, while
// null and 0 count 1 and list it with a total of 0. The inner join also leaves out epics without
// stories.
Json token_usage_by_epic(Db& db, const std::string& project) {
  // An epic whose stories recorded nothing at all is left out; one that recorded zero is listed.
  return Json{{"token_usage_by_epic",
               query_rows(db,
                          "SELECT e.epic_id, e.name AS epic_name, SUM(s.token_usage) AS total_tokens FROM epics e "
                          "JOIN stories s ON s.project_name = e.project_name AND s.epic_id = e.epic_id "
                          "WHERE e.project_name = ? GROUP BY e.id HAVING COUNT(s.token_usage) > 0 "
                          "ORDER BY total_tokens DESC, e.epic_id",
                          {project})}};
}

Json metrics_overview(Db& db, const std::optional<std::vector<std::string>>& projects) {
  // Takes the condition by value, so the project filter is added to a copy that belongs to one
  // query.
  auto scoped = [&](Where where) {
    if (projects) where.add_in("project_name", Params(projects->begin(), projects->end()));
    return where;
  };
  // Filled from the groups the query returns, so a status no story has is absent from the object
  // and not listed as 0.
  Json by_status = Json::object();
  for (const auto& r :
       select_rows(db, "SELECT status, COUNT(*) AS n FROM stories", scoped(Where()), "GROUP BY status ORDER BY status"))
    by_status[r["status"].get<std::string>()] = r["n"];
  // A table name cannot be a bound parameter, so it is joined into the SQL text. Keep passing
  // literals, as the calls below do, and never request data.
  auto count = [&](const char* table, Where where) {
    const Where w = scoped(std::move(where));
    return query_value(db, "SELECT COUNT(*) FROM " + std::string(table) + w.sql(), w.params());
  };
  return Json{{"stories_by_status", by_status},
              {"document_count", count("custom_docs", Where())},
              {"milestone_count", count("milestones", Where())},
              {"security_findings", count("intake_entries", Where().add("intake_type = ?", "security"))}};
}

Json kanban_active_count(Db& db, const std::string& project) {
  // Narrower than the approved figure in the status overview, because inactive stories are left
  // out here.
  return Json{{"count", query_value(db,
                                    "SELECT COUNT(*) FROM stories WHERE project_name = ? AND active = 1 AND "
                                    "status = 'approved'",
                                    {project})}};
}

// For an epic or a story this only confirms that the target exists and returns an empty list with
// a null phase. Only the milestone scope expands into epic ids and a phase.
Result<Json> quality_scan_scope(Db& db, const std::string& project, const std::string& scope,
                                const std::string& scope_id) {
  if (project.empty() || (scope != "epic" && scope != "story" && scope != "milestone"))
    return fail(400, "project and scope ('epic'/'story'/'milestone') are required");
  if (strip(scope_id).empty()) return fail(400, "scope_id is required");
  std::vector<std::string> refs;
  // Blank parts are dropped and the rest trimmed, so "M1, ,M2" gives M1 and M2.
  for (const auto& part : split(scope_id, ','))
    if (!strip(part).empty()) refs.push_back(strip(part));
  if (scope == "epic") {
    for (const auto& id : refs)
      if (!exists(db, "SELECT 1 FROM epics WHERE project_name = ? AND epic_id = ?", {project, id}))
        return fail(404, "epic not found: '" + id + "'");
    return Json{{"epic_ids", Json::array()}, {"phase_id", nullptr}};
  }
  if (scope == "story") {
    if (!exists(db, "SELECT 1 FROM stories WHERE project_name = ? AND story_id = ?", {project, scope_id}))
      return fail(404, "story not found: '" + scope_id + "'");
    return Json{{"epic_ids", Json::array()}, {"phase_id", nullptr}};
  }
  Json epic_ids = Json::array(), phase = nullptr;
  for (const auto& ref : refs) {
    // A reference may be a name or an abbreviation. If several milestones match, an active one
    // wins over an inactive one, and then the lowest id.
    auto m = query_row(db,
                       "SELECT id, phase_id FROM milestones WHERE project_name = ? AND (name = ? OR abbreviation = ?) "
                       "ORDER BY active DESC, id LIMIT 1",
                       {project, ref, ref});
    if (!m) return fail(404, "milestone not found: '" + ref + "'");
    // The first milestone that has a phase decides, in the order the references were given: phases
    // null, 4 and 7 give 4.
    if (phase.is_null()) phase = (*m)["phase_id"];
    // Epics keep the order in which they are first met and appear once. Links E1, E2 and then E2,
    // E3 give E1, E2, E3.
    for (const auto& l :
         query_rows(db, "SELECT epic_id FROM milestone_epics WHERE milestone_id = ? ORDER BY id", {(*m)["id"]}))
      if (std::find(epic_ids.begin(), epic_ids.end(), l["epic_id"]) == epic_ids.end()) epic_ids.push_back(l["epic_id"]);
  }
  // Refused only when none of the milestones has an epic; one without links among others is passed
  // over.
  if (epic_ids.empty()) return fail(400, "milestone '" + scope_id + "' has no epics to review");
  return Json{{"epic_ids", epic_ids}, {"phase_id", phase}};
}

Json security_scan_options(Db& db, const std::string& project) {
  // Stories are offered only if their branch holds more than spaces, while milestones and epics
  // just need to be active. Epics without a priority sort as if it were 999, behind those with a
  // lower number.
  return Json{
      {"milestones", query_rows(db,
                                "SELECT id, name, abbreviation FROM milestones WHERE project_name = ? AND "
                                "active = 1 ORDER BY name, id",
                                {project})},
      {"epics", query_rows(db,
                           "SELECT epic_id, name FROM epics WHERE project_name = ? AND active = 1 "
                           "ORDER BY COALESCE(priority, 999), epic_id",
                           {project})},
      {"stories", query_rows(db,
                             "SELECT story_id, epic_id, title FROM stories WHERE project_name = ? AND active = 1 "
                             "AND TRIM(COALESCE(branch, '')) <> '' ORDER BY epic_id, story_id",
                             {project})}};
}

}  // namespace kav::planning
