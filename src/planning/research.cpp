/*
 * Keeps research sessions and their groups in two tables, with nearly every query bound to a
 * project. Research items are not stored apart: they are the sessions whose query matches the
 * topic pattern, so both sets of functions work on the same rows. Answers and output are stored as
 * text; the listing functions decode them to objects, while the single-session lookup returns the
 * text as stored. Functions that check one row before writing another do both inside a write
 * transaction and commit last.
 */
#include "planning/research.hpp"

#include "common/clock.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "planning/fields.hpp"
#include "runtime/sql.hpp"

namespace kav::planning {
namespace {

// A topic item's query is "[type] title" (a fixed pattern: LIKE gives `[` no meaning).
constexpr std::string_view TOPIC = "query LIKE '[%] %'";

std::unexpected<Error> item_missing() {
  return fail(404, "research item not found");
}
// Same status as item_missing, but the body carries "ok": false, the shape the session and group
// functions of the project routes answer with.
std::unexpected<Error> not_found_ok_false(std::string_view what) {
  return std::unexpected(Error{404, Json{{"ok", false}, {"error", std::string(what) + " not found"}}, 0});
}

// Stored JSON object text: decoded, with NULL, empty or unreadable text as {}.
Json decoded_object(const Json& stored) {
  // Valid JSON that is not an object, such as [1,2], also becomes {}, so callers can look up
  // members without testing the type.
  if (stored.is_string())
    if (auto j = parse_json(stored.get<std::string>()); j && j->is_object()) return *j;
  return Json::object();
}

// A JSON member as stored text: text as given, anything else as its JSON.
Json json_text(const Json& v) {
  // Text is not encoded a second time: a caller that sends already serialized JSON gets the same
  // characters stored, without added quotes. A null stays null and becomes an SQL NULL.
  return v.is_null() ? Json(nullptr) : Json(v.is_string() ? v.get<std::string>() : dump_compact(v));
}

std::string whole_second_local_iso() {
  return local_iso(std::chrono::floor<std::chrono::seconds>(now()));
}

// Finds nothing for an ordinary session or another project's item. Callers rely on this check,
// because their later UPDATE filters on the id alone.
std::optional<Json> topic_item(Db& db, const std::string& project, int64_t id) {
  return query_row(db, "SELECT * FROM research_sessions WHERE id = ? AND project_name = ? AND " + std::string(TOPIC),
                   {id, project});
}

// A group of the project, for a session to join: 404 when there is none, 400 when it is another project's.
std::optional<Error> group_refusal(Db& db, const std::string& project, const Json& group) {
  // The group must already be known to be non-null, since its integer is read without a test; both
  // callers check that first.
  auto owner = research_group_project(db, group.get<int64_t>());
  if (!owner) return Error{404, Json{{"ok", false}, {"error", "group not found"}}, 0};
  if (*owner != project) return Error{400, Json{{"ok", false}, {"error", "group does not belong to this project"}}, 0};
  return std::nullopt;
}

}  // namespace

std::optional<std::string> research_session_project(Db& db, int64_t id) {
  return query_text(db, "SELECT project_name FROM research_sessions WHERE id = ?", {id});
}

std::optional<std::string> research_group_project(Db& db, int64_t id) {
  return query_text(db, "SELECT project_name FROM session_groups WHERE id = ?", {id});
}

// ---- the orchestration's routes ----

Result<Json> create_research_session(Db& db, const std::string& project, const Json& body) {
  const std::string query = json_str(body, "query");
  // Stripping serves only this emptiness test; the query is stored as sent. That matters for
  // topics, since the pattern needs "[" as the very first character.
  if (project.empty() || strip(query).empty()) return fail(400, "project_name and query are required");
  const Json parent = int_member(body, "parent_id"), group = int_member(body, "group_id");
  // The table needs a creation time; a caller that sends none gets now.
  const std::string created =
      json_str(body, "created_at").empty() ? whole_second_local_iso() : json_str(body, "created_at");
  // The parent and group checks share the transaction with the insert, so neither can be deleted
  // in between. A parent that does not exist yields nullopt, which differs from any project name,
  // so missing and foreign parents get the same 404.
  WriteTx tx(db);
  // A follow-up and its group stay within the session's own project.
  if (!parent.is_null() && research_session_project(db, parent.get<int64_t>()) != project)
    return fail(404, "parent session not found: " + parent.dump());
  if (!group.is_null())
    if (auto refusal = group_refusal(db, project, group)) return std::unexpected(*refusal);
  ColumnValues row;
  row.set("project_name", project);
  row.set("query", query);
  row.set("answers", json_text(body.value("answers", Json(nullptr))));
  row.set("output", json_text(body.value("output", Json(nullptr))));
  row.set("created_at", created);
  row.set("parent_id", parent);
  row.set("group_id", group);
  insert_row(db, "research_sessions", row);
  // Must be read before any other insert on this connection, which would replace the value.
  const int64_t id = last_insert_id(db);
  tx.commit();
  return Json{{"id", id}};
}

// The two lookup flags only narrow the search. A wrong id, a foreign project, an ordinary session
// when a topic is required and an inactive one when an active one is required all end in the same
// 404.
Result<Json> get_research_session(Db& db, const std::string& project, int64_t id, const SessionLookup& lookup) {
  if (project.empty()) return fail(400, "project query param required");
  Where where;
  where.add("id = ?", id).add("project_name = ?", project);
  if (lookup.require_topic) where.add(std::string(TOPIC), Params{});
  if (lookup.require_active) where.add("active = ?", 1);
  auto rows = select_rows(db,
                          "SELECT id, project_name, query, answers, output, created_at, parent_id, group_id, active "
                          "FROM research_sessions",
                          where);
  if (rows.empty()) return item_missing();
  return rows[0];
}

Result<Json> set_research_output(Db& db, const std::string& project, int64_t id, const Json& body) {
  // A null is refused, so this call can replace an output but not reset it to NULL.
  if (project.empty() || !body.contains("output") || body["output"].is_null())
    return fail(400, "project_name and output are required");
  // The project filter sits in the UPDATE itself, so zero changed rows means the session is
  // missing or belongs elsewhere, and no prior lookup is needed.
  if (exec_sql(db, "UPDATE research_sessions SET output = ? WHERE id = ? AND project_name = ?",
               {json_text(body["output"]), id, project}) == 0)
    return item_missing();
  return Json{{"ok", true}};
}

Result<Json> deactivate_research_session(Db& db, const std::string& project, int64_t id) {
  if (project.empty()) return fail(400, "project_name is required");
  // A missing session is no error here, only "updated": false. The WHERE does not test active, so
  // repeating the call on an inactive session still reports true.
  const int changed =
      exec_sql(db, "UPDATE research_sessions SET active = 0 WHERE id = ? AND project_name = ?", {id, project});
  return Json{{"ok", true}, {"updated", changed > 0}};
}

// ---- the project routes ----

Json list_research_sessions(Db& db, const std::string& project, int64_t limit) {
  // Creation times default to whole seconds, so several sessions can share one; the id breaks the
  // tie, newest first.
  Json rows = query_rows(db,
                         "SELECT id, query, answers, output, created_at, parent_id, group_id FROM research_sessions "
                         "WHERE project_name = ? ORDER BY created_at DESC, id DESC LIMIT ?",
                         {project, limit});
  for (auto& r : rows) {
    r["answers"] = decoded_object(r["answers"]);
    r["output"] = decoded_object(r["output"]);
  }
  return Json{{"sessions", rows}};
}

Result<Json> delete_research_session(Db& db, const std::string& project, int64_t id) {
  WriteTx tx(db);
  // Deleting first doubles as the ownership check: a refused id returns before the follow-ups are
  // touched by the next UPDATE, which has no project filter.
  if (exec_sql(db, "DELETE FROM research_sessions WHERE id = ? AND project_name = ?", {id, project}) == 0)
    return not_found_ok_false("session");
  // Follow-ups keep their content but no longer point at a session that is gone.
  exec_sql(db, "UPDATE research_sessions SET parent_id = NULL WHERE parent_id = ?", {id});
  tx.commit();
  return Json{{"ok", true}};
}

Result<Json> assign_research_group(Db& db, const std::string& project, int64_t id, const Json& body) {
  // A null group skips the ownership check and is written as NULL, which takes the session out of
  // its group.
  const Json group = int_member(body, "group_id");
  WriteTx tx(db);
  if (!group.is_null())
    if (auto refusal = group_refusal(db, project, group)) return std::unexpected(*refusal);
  if (exec_sql(db, "UPDATE research_sessions SET group_id = ? WHERE id = ? AND project_name = ?",
               {group, id, project}) == 0)
    return not_found_ok_false("session");
  tx.commit();
  return Json{{"ok", true}};
}

Json list_research_groups(Db& db, const std::string& project) {
  return Json{{"groups", query_rows(db,
                                    "SELECT id, name, created_at FROM session_groups WHERE project_name = ? "
                                    "ORDER BY created_at, id",
                                    {project})}};
}

Result<Json> create_research_group(Db& db, const std::string& project, const Json& body) {
  const std::string name = strip(json_str(body, "name"));
  if (name.empty()) return fail(400, "name is required");
  exec_sql(db, "INSERT INTO session_groups (project_name, name, created_at) VALUES (?, ?, ?)",
           {project, name, whole_second_local_iso()});
  // The row is read back so the reply shows what was stored, including the trimmed name. The
  // dereference relies on the insert just made.
  return Json{{"ok", true},
              {"group", *query_row(db, "SELECT id, project_name, name, created_at FROM session_groups WHERE id = ?",
                                   {last_insert_id(db)})}};
}

Result<Json> rename_research_group(Db& db, const std::string& project, int64_t id, const Json& body) {
  const std::string name = strip(json_str(body, "name"));
  if (name.empty()) return std::unexpected(Error{400, Json{{"ok", false}, {"error", "name is required"}}, 0});
  if (exec_sql(db, "UPDATE session_groups SET name = ? WHERE id = ? AND project_name = ?", {name, id, project}) == 0)
    return not_found_ok_false("group");
  return Json{{"ok", true}};
}

Result<Json> delete_research_group(Db& db, const std::string& project, int64_t id) {
  WriteTx tx(db);
  // The two statements below filter on the group id alone, so ownership has to be settled here.
  // The sessions themselves survive with no group.
  if (!query_row(db, "SELECT 1 FROM session_groups WHERE id = ? AND project_name = ?", {id, project}))
    return not_found_ok_false("group");
  exec_sql(db, "UPDATE research_sessions SET group_id = NULL WHERE group_id = ?", {id});
  exec_sql(db, "DELETE FROM session_groups WHERE id = ?", {id});
  tx.commit();
  return Json{{"ok", true}};
}

Json list_research_items(Db& db, const std::string& project, const std::optional<std::string>& active,
                         const std::optional<std::string>& status) {
  Where where;
  where.add("project_name = ?", project).add(std::string(TOPIC), Params{});
  // No value gives active = 1, "0" gives active = 0, "yes" does not parse and gives 1, and "all"
  // adds no condition.
  if (!active || *active != "all") where.add("active = ?", active ? parse_int(*active).value_or(1) : 1);
  Json items = Json::array();
  for (const auto& r : select_rows(db, "SELECT * FROM research_sessions", where, "ORDER BY created_at DESC, id DESC")) {
    const Json output = decoded_object(r["output"]);
    // The status lives inside the output JSON, so it is filtered here and not in SQL. An item
    // without one holds null, which equals no requested text, and drops out whenever a status is
    // asked for.
    if (status && output.value("status", Json(nullptr)) != *status) continue;
    // The defaults apply only to absent members. A session with query "[api] Caching" and no
    // output yet is listed with an empty topic_type and the whole query as its title.
    items.push_back(Json{{"id", r["id"]},
                         {"query", r["query"]},
                         {"topic_type", output.value("topic_type", Json(""))},
                         {"title", output.value("title", r["query"])},
                         {"status", output.value("status", Json(nullptr))},
                         {"questions", output.value("questions", Json::array())},
                         {"plan", output.value("plan", Json(nullptr))},
                         {"round", output.value("round", Json(nullptr))},
                         {"summary", output.value("summary", Json(nullptr))},
                         {"answers", decoded_object(r["answers"])},
                         {"created_at", r["created_at"]},
                         {"active", r["active"]}});
  }
  return items;
}

Result<Json> toggle_research_item(Db& db, const std::string& project, int64_t id) {
  WriteTx tx(db);
  auto item = topic_item(db, project, id);
  if (!item) return item_missing();
  // Any stored value other than 1, NULL included, switches to 1. Reading and writing in one
  // transaction keeps two toggles from acting on the same old value.
  const int active = (*item)["active"] == 1 ? 0 : 1;
  exec_sql(db, "UPDATE research_sessions SET active = ? WHERE id = ?", {active, id});
  tx.commit();
  return Json{{"ok", true}, {"id", id}, {"active", active}};
}

Result<Json> save_research_answers(Db& db, const std::string& project, int64_t id, const Json& body) {
  // A missing "answers" counts as an empty object and changes no answer, while an explicit null is
  // not an object and is refused.
  const Json given = body.value("answers", Json::object());
  if (!given.is_object()) return fail(400, "answers must be an object");
  WriteTx tx(db);
  auto item = topic_item(db, project, id);
  if (!item) return item_missing();
  // New answers are merged over the stored ones. With q1 stored, sending {"q1": null, "q2": 5}
  // keeps q1 as it was and adds q2 with text "5". Answers sent together share one time stamp.
  Json answers = decoded_object((*item)["answers"]);
  const std::string stamp = local_seconds(now());
  for (const auto& [question, value] : given.items()) {
    if (value.is_null()) continue;  // a null keeps the earlier answer
    answers[question] =
        Json{{"text", value.is_string() ? value.get<std::string>() : dump_compact(value)}, {"submitted_at", stamp}};
  }
  // The whole merged object is written back, so the read above has to be in the same transaction
  // or a concurrent save could be lost.
  exec_sql(db, "UPDATE research_sessions SET answers = ? WHERE id = ?", {dump_compact(answers), id});
  tx.commit();
  return Json{{"ok", true}, {"id", id}, {"answers", answers}};
}

}  // namespace kav::planning
