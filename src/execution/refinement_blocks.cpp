/*
 * Keeps the review trail of skill runs: a run has blocks, a block has suggestions and events, and
 * a suggestion has enhancements whose type-specific fields sit in a detail table chosen through
 * TYPED. Create and change functions validate the request body before they write, and several
 * multi-step changes share one WriteTx that is committed at the end. A block does not store its
 * project; the owner is found by joining up to skill_runs. list_project_blocks puts the tree back
 * together and derives the status it shows from the enhancements.
 */
#include "execution/refinement_blocks.hpp"

#include <array>

#include "common/clock.hpp"
#include "common/text.hpp"
#include "runtime/sql.hpp"

namespace kav::execution {
namespace {

// set_block_status spells this list out again in its error text, so a new status has to be added
// in both places.
constexpr std::string_view BLOCK_STATUSES[] = {"approved", "pending_review", "rejected"};

// The detail table of each enhancement type, its own fields, and the field
// whose column default stands when the detail leaves it out.
struct TypedTable {
  std::string_view type, table;
  std::array<std::string_view, 5> fields;  // empty names pad the shorter lists
  std::string_view default_field, default_value;
};
// These names go into SQL as table and column names, so they must match the schema. The empty
// default of the skill row means that no field is filled in. enhancement_type_error lists the
// types by hand and must follow this table.
constexpr TypedTable TYPED[] = {
    {"bug",
     "refinement_enhancement_bugs",
     {"severity", "steps_to_reproduce", "expected", "actual", "component"},
     "severity",
     "medium"},
    {"feature",
     "refinement_enhancement_features",
     {"priority", "acceptance_criteria", "affected_area"},
     "priority",
     "medium"},
    {"security",
     "refinement_enhancement_securities",
     {"severity", "recommended_fix", "endpoint", "owasp_category"},
     "severity",
     "high"},
    {"skill", "refinement_enhancement_skills", {"skill_name", "current_behavior", "suggested_improvement"}, "", ""},
};

const TypedTable* typed_table(std::string_view type) {
  for (const auto& t : TYPED)
    if (t.type == type) return &t;
  return nullptr;
}

// The text form matters beyond display: list_project_blocks compares it as a string with its date
// limits.
std::string now_u() {
  return utc_seconds_space(now());
}

// A stored JSON object text as an object; anything unreadable as {}.
Json parsed_object(const Json& text) {
  if (!text.is_string()) return Json::object();
  auto v = parse_json(text.get<std::string>());
  return v && v->is_object() ? *v : Json::object();
}

// A detail value as stored: text as given, other scalars as their JSON text;
// missing, null or empty is null.
Json detail_value(const Json& detail, std::string_view field) {
  if (!detail.is_object() || !detail.contains(field)) return nullptr;
  const Json& v = detail[std::string(field)];
  if (v.is_null()) return nullptr;
  // For example 3 is stored as "3" and false as "false", while "" becomes null, so that
  // create_enhancement can apply a default.
  std::string s = v.is_string() ? v.get<std::string>() : dump_line(v);
  return s.empty() ? Json(nullptr) : Json(s);
}

// {"title", "description"} from the typed row, plus that type's fields.
Json enhancement_detail(Db& db, const std::string& type, int64_t id) {
  Json detail{{"title", ""}, {"description", ""}};
  const TypedTable* t = typed_table(type);
  // An unknown type still gets a blank title and description, so readers find those two members on
  // each enhancement.
  if (!t) return detail;
  // The table name can be concatenated because it comes from TYPED and not from the caller; the id
  // is bound.
  auto row = query_row(db, "SELECT * FROM " + std::string(t->table) + " WHERE enhancement_id = ?", {id});
  for (auto f : t->fields)
    if (!f.empty()) detail[std::string(f)] = row ? (*row)[std::string(f)] : Json(nullptr);
  if (row) {
    detail["title"] = (*row)["title"].is_string() ? (*row)["title"] : Json("");
    detail["description"] = (*row)["description"].is_string() ? (*row)["description"] : Json("");
  }
  return detail;
}

// Shared by list_enhancements and list_project_blocks. Each row costs one more query for its
// detail, and the nested listing drops suggestion_id because the parent already carries it.
Json enhancement_rows(Db& db, int64_t suggestion_id, bool include_dismissed, bool with_suggestion_id) {
  Where w;
  w.add("suggestion_id = ?", suggestion_id);
  if (!include_dismissed) w.add("status != ?", "dismissed");
  Json rows = select_rows(db,
                          "SELECT id, suggestion_id, type, title, body, status, intake_entry_id, created_at "
                          "FROM refinement_enhancements",
                          w, "ORDER BY id");
  for (auto& r : rows) {
    r["detail"] = enhancement_detail(db, r["type"].get<std::string>(), r["id"].get<int64_t>());
    if (!with_suggestion_id) r.erase("suggestion_id");
  }
  return rows;
}

std::optional<Json> block_row(Db& db, int64_t id) {
  return query_row(db, "SELECT id, execution_id, status, created_at FROM refinement_blocks WHERE id = ?", {id});
}

}  // namespace

// nullopt means the type is valid. Other JSON is shown as its text, so 5 gives "invalid type '5'"
// rather than an exception.
std::optional<std::string> enhancement_type_error(const Json& type) {
  if (type.is_string() && typed_table(type.get<std::string>())) return std::nullopt;
  const std::string t = type.is_string() ? type.get<std::string>() : dump_line(type);
  return "invalid type '" + t + "'; must be one of ['bug', 'feature', 'security', 'skill']";
}

// ---- blocks ----

Result<Json> create_block(Db& db, const Json& body) {
  const Json id = body.value("execution_id", Json());
  if (!truthy(id)) return fail(400, "execution_id is required");
  auto run = json_int(id);
  if (!run) return fail(400, "execution_id must be an integer");
  // The run has to exist because it is the block's link to a project; a block without one would
  // drop out of the joins that list and count blocks.
  if (!query_row(db, "SELECT 1 FROM skill_runs WHERE id = ?", {*run}))
    return fail(404, "skill run " + std::to_string(*run) + " not found");
  exec_sql(db, "INSERT INTO refinement_blocks (execution_id, status, created_at) VALUES (?, 'pending_review', ?)",
           {*run, now_u()});
  return Json{{"id", last_insert_id(db)}};
}

// Moves a block out of pending_review once and records who did it. Approved and rejected are
// final.
Result<Json> set_block_status(Db& db, int64_t id, const Json& body) {
  const Json status = body.value("status", Json());
  bool known = false;
  for (auto s : BLOCK_STATUSES) known = known || (status.is_string() && status.get<std::string>() == s);
  if (!known)
    return fail(400, "invalid status '" + (status.is_string() ? status.get<std::string>() : dump_line(status)) +
                         "'; must be one of ['approved', 'pending_review', 'rejected']");
  const std::string actor =
      body.contains("actor") && body["actor"].is_string() ? body["actor"].get<std::string>() : "system";
  // Opened before the read so that the status tested is the one replaced, and so that the new
  // status and its event are saved together or not at all.
  WriteTx tx(db);
  auto block = block_row(db, id);
  if (!block) return fail(400, "block " + std::to_string(id) + " not found");
  const std::string current = (*block)["status"].get<std::string>();
  if (current == "approved" || current == "rejected")
    return fail(
        400, "block " + std::to_string(id) + " is already in terminal status '" + current + "' and cannot be changed");
  // After the terminal test, the one case left here is pending_review set to itself; it succeeds
  // without writing an event.
  if (current == status.get<std::string>()) return Json{{"ok", true}};
  exec_sql(db, "UPDATE refinement_blocks SET status = ? WHERE id = ?", {status, id});
  exec_sql(db,
           "INSERT INTO refinement_block_events (block_id, event_type, old_status, new_status, actor, metadata, "
           "created_at) VALUES (?, 'status_changed', ?, ?, ?, '{}', ?)",
           {id, current, status, actor, now_u()});
  tx.commit();
  return Json{{"ok", true}};
}

// Appends to the log alone: old_status and new_status are recorded as given, and the block's own
// status does not change.
Result<Json> add_block_event(Db& db, int64_t id, const Json& body) {
  const std::string type = strip(text_member(body, "event_type"));
  if (type.empty()) return fail(400, "event_type is required");
  if (!block_row(db, id)) return fail(404, "block " + std::to_string(id) + " not found");
  const Json metadata = body.contains("metadata") && body["metadata"].is_object() ? body["metadata"] : Json::object();
  // Values that are not text become null rather than an error; a missing actor is then stored as
  // "system".
  auto text = [&](std::string_view k) { return body.contains(k) && body[k].is_string() ? body[k] : Json(nullptr); };
  exec_sql(db,
           "INSERT INTO refinement_block_events (block_id, event_type, old_status, new_status, actor, metadata, "
           "created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
           {id, type, text("old_status"), text("new_status"), truthy(text("actor")) ? text("actor") : Json("system"),
            dump_compact(metadata), now_u()});
  return Json{{"id", last_insert_id(db)}};
}

Json list_block_events(Db& db, int64_t id) {
  Json rows = query_rows(db, "SELECT * FROM refinement_block_events WHERE block_id = ? ORDER BY id", {id});
  for (auto& r : rows) r["metadata"] = parsed_object(r["metadata"]);
  return rows;
}

// ---- suggestions ----

Json list_suggestions(Db& db, int64_t block_id, bool include_dismissed) {
  Where w;
  w.add("block_id = ?", block_id);
  if (!include_dismissed) w.add("dismissed = ?", 0);
  Json rows = select_rows(
      db, "SELECT id, block_id, type, body, data, dismissed, created_at FROM refinement_suggestions", w, "ORDER BY id");
  for (auto& r : rows) r["data"] = parsed_object(r["data"]);
  return Json{{"suggestions", std::move(rows)}};
}

// Checks the type before the block, so a request wrong in both ways gets the 400. A data member
// that is not an object is stored as {}.
Result<Json> create_suggestion(Db& db, int64_t block_id, const Json& body) {
  const Json type = body.value("type", Json());
  if (auto bad = enhancement_type_error(type)) return fail(400, *bad);
  if (!block_row(db, block_id)) return fail(404, "block " + std::to_string(block_id) + " not found");
  const Json data = body.contains("data") && body["data"].is_object() ? body["data"] : Json::object();
  auto text = [&](std::string_view k) { return body.contains(k) && body[k].is_string() ? body[k] : Json(nullptr); };
  exec_sql(db,
           "INSERT INTO refinement_suggestions (block_id, type, body, data, dismissed, category, created_at) "
           "VALUES (?, ?, ?, ?, 0, ?, ?)",
           {block_id, type, text("body"), dump_compact(data), text("category"), now_u()});
  return Json{{"id", last_insert_id(db)}};
}

Result<Json> dismiss_suggestion(Db& db, int64_t id) {
  WriteTx tx(db);
  auto row = query_row(db,
                       "SELECT s.dismissed, b.status FROM refinement_suggestions s "
                       "JOIN refinement_blocks b ON b.id = s.block_id WHERE s.id = ?",
                       {id});
  if (!row) return fail(400, "suggestion " + std::to_string(id) + " not found");
  // Tested before the block's status, so repeating a dismissal succeeds even after the block was
  // approved or rejected.
  if (truthy((*row)["dismissed"])) return Json{{"ok", true}};
  const std::string status = (*row)["status"].get<std::string>();
  if (status != "pending_review")
    return fail(400, "cannot dismiss suggestion: parent block is in terminal status '" + status + "'");
  exec_sql(db, "UPDATE refinement_suggestions SET dismissed = 1 WHERE id = ?", {id});
  tx.commit();
  return Json{{"ok", true}};
}

// ---- enhancements ----

Json list_enhancements(Db& db, int64_t suggestion_id, bool include_dismissed) {
  return Json{{"enhancements", enhancement_rows(db, suggestion_id, include_dismissed, true)}};
}

// Writes two rows under one id: the common one in refinement_enhancements and a typed one in the
// table that TYPED names. Both are in one transaction, so no enhancement is saved here without its
// typed row.
Result<Json> create_enhancement(Db& db, int64_t suggestion_id, const Json& body) {
  const Json type = body.value("type", Json());
  if (auto bad = enhancement_type_error(type)) return fail(400, *bad);
  const std::string title = strip(text_member(body, "title"));
  if (title.empty()) return fail(400, "title is required");
  const Json text_body = body.contains("body") && body["body"].is_string() ? body["body"] : Json(nullptr);
  const Json detail = body.contains("detail") && body["detail"].is_object() ? body["detail"] : Json::object();
  const TypedTable& t = *typed_table(type.get<std::string>());

  WriteTx tx(db);
  if (!query_row(db, "SELECT 1 FROM refinement_suggestions WHERE id = ?", {suggestion_id}))
    return fail(404, "suggestion " + std::to_string(suggestion_id) + " not found");
  exec_sql(db,
           "INSERT INTO refinement_enhancements (suggestion_id, type, title, body, data, status, created_at) "
           "VALUES (?, ?, ?, ?, '{}', 'pending', ?)",
           {suggestion_id, type, title, text_body, now_u()});
  // Read before insert_row below, which may change the last insert id.
  const int64_t id = last_insert_id(db);
  // The detail's description wins; an absent or empty one falls back to the request's body text,
  // and null is stored when both are blank.
  Json description = detail_value(detail, "description");
  if (description.is_null() && text_body.is_string() && !text_body.get<std::string>().empty()) description = text_body;
  ColumnValues values;
  values.set("enhancement_id", id);
  values.set("title", title);
  values.set("description", description);
  // The default is written out because an explicit null would keep the column default from
  // applying. A bug with detail {"severity": "", "component": "api"} stores severity "medium" and
  // component "api", and null for the other three fields.
  for (auto f : t.fields) {
    if (f.empty()) continue;
    Json v = detail_value(detail, f);
    if (v.is_null() && f == t.default_field) v = std::string(t.default_value);
    values.set(f, v);
  }
  insert_row(db, t.table, values, "INSERT OR REPLACE");
  tx.commit();
  return Json{{"id", id}};
}

// Submitted enhancements keep their status. The count is the number of rows changed, so a second
// call, or an unknown suggestion, gives 0.
Json dismiss_all_enhancements(Db& db, int64_t suggestion_id) {
  const int n = exec_sql(db,
                         "UPDATE refinement_enhancements SET status = 'dismissed' "
                         "WHERE suggestion_id = ? AND status = 'pending'",
                         {suggestion_id});
  return Json{{"dismissed", n}};
}

Result<Json> mark_enhancement_submitted(Db& db, int64_t id, const Json& body) {
  const Json entry = body.value("intake_entry_id", Json());
  if (!truthy(entry)) return fail(400, "intake_entry_id is required");
  auto intake = json_int(entry);
  if (!intake) return fail(400, "intake_entry_id must be an integer");
  // The count of updated rows doubles as the existence check: 0 means there is no such id.
  if (exec_sql(db, "UPDATE refinement_enhancements SET status = 'submitted', intake_entry_id = ? WHERE id = ?",
               {*intake, id}) == 0)
    return fail(404, "enhancement " + std::to_string(id) + " not found");
  return Json{{"ok", true}};
}

Result<Json> dismiss_enhancement(Db& db, int64_t id) {
  if (exec_sql(db, "UPDATE refinement_enhancements SET status = 'dismissed' WHERE id = ?", {id}) == 0)
    return fail(404, "enhancement " + std::to_string(id) + " not found");
  return Json{{"ok", true}};
}

// ---- owners and counts ----

std::optional<std::string> block_project(Db& db, int64_t id) {
  return query_text(db,
                    "SELECT r.project_name FROM refinement_blocks b JOIN skill_runs r ON r.id = b.execution_id "
                    "WHERE b.id = ?",
                    {id});
}

std::optional<std::string> suggestion_project(Db& db, int64_t id) {
  return query_text(db,
                    "SELECT r.project_name FROM refinement_suggestions s JOIN refinement_blocks b ON b.id = s.block_id "
                    "JOIN skill_runs r ON r.id = b.execution_id WHERE s.id = ?",
                    {id});
}

std::optional<std::string> enhancement_project(Db& db, int64_t id) {
  return query_text(db,
                    "SELECT r.project_name FROM refinement_enhancements e "
                    "JOIN refinement_suggestions s ON s.id = e.suggestion_id "
                    "JOIN refinement_blocks b ON b.id = s.block_id JOIN skill_runs r ON r.id = b.execution_id "
                    "WHERE e.id = ?",
                    {id});
}

Json pending_block_count(Db& db, const std::string& project) {
  // A failing query is reported as 0 here, whereas pending_feedback_count lets the exception
  // through.
  try {
    return Json{{"count", query_value(db,
                                      "SELECT COUNT(*) FROM refinement_blocks b JOIN skill_runs r ON r.id = "
                                      "b.execution_id WHERE r.project_name = ? AND b.status = 'pending_review'",
                                      {project})}};
  } catch (const std::exception&) {
    return Json{{"count", 0}};
  }
}

// Counts suggestions, not blocks: three open suggestions in one waiting block give 3 here and 1 in
// pending_block_count.
Json pending_feedback_count(Db& db, const std::string& project) {
  return Json{{"count", query_value(db,
                                    "SELECT COUNT(*) FROM refinement_suggestions s "
                                    "JOIN refinement_blocks b ON b.id = s.block_id "
                                    "JOIN skill_runs r ON r.id = b.execution_id "
                                    "WHERE r.project_name = ? AND b.status = 'pending_review' AND s.dismissed = 0",
                                    {project})}};
}

// Lists a page of a project's blocks, newest first, each with its suggestions and their
// enhancements. The archive filter works on the stored status, while the status in the reply is
// worked out below.
Json list_project_blocks(Db& db, const BlockQuery& q) {
  Where w;
  w.add("r.project_name = ?", q.project).add_if("r.skill_name = ?", q.skill_name);
  if (q.show_archived)
    w.add("b.status IN (?, ?)", Params{"approved", "rejected"});
  else
    w.add("b.status = ?", "pending_review");
  w.add_if("b.created_at >= ?", q.date_from);
  // created_at carries a time, so a bare day as the upper limit would leave out rows from later
  // that day; the suffix takes in the whole day.
  if (q.date_to) w.add("b.created_at <= ?", *q.date_to + " 23:59:59");
  const std::string from = " FROM refinement_blocks b JOIN skill_runs r ON r.id = b.execution_id" + w.sql();
  // A copy, because the count query at the end takes w.params() without the limit and offset.
  Params page = w.params();
  page.push_back(q.page_size);
  // Page 3 of size 20 skips 40 rows; a page below 1 counts as page 1 and skips none.
  page.push_back((std::max<int64_t>(1, q.page) - 1) * q.page_size);
  Json blocks = query_rows(db,
                           "SELECT b.id, b.execution_id, b.status, b.created_at, r.skill_name, r.project_name" + from +
                               " ORDER BY b.id DESC LIMIT ? OFFSET ?",
                           page);
  for (auto& b : blocks) {
    Json suggestions = query_rows(db,
                                  "SELECT id, category, body, data, dismissed, created_at FROM refinement_suggestions "
                                  "WHERE block_id = ? ORDER BY id",
                                  {b["id"]});
    bool pending = false;
    for (auto& s : suggestions) {
      s["data"] = parsed_object(s["data"]);
      s["enhancements"] = enhancement_rows(db, s["id"].get<int64_t>(), true, false);
      // Pending enhancements of a dismissed suggestion do not hold the block open.
      if (!truthy(s["dismissed"]))
        for (const auto& e : s["enhancements"]) pending = pending || e["status"] == "pending";
    }
    // Rejected stands. Otherwise a pending enhancement, or having no suggestions at all, gives
    // pending_review, and the rest give approved: a block whose two enhancements are submitted and
    // dismissed is shown as approved. This changes the reply and not the stored row.
    if (b["status"] != "rejected")
      b["status"] = pending ? "pending_review" : suggestions.empty() ? "pending_review" : "approved";
    b["suggestions"] = std::move(suggestions);
  }
  return Json{{"blocks", std::move(blocks)}, {"total", query_value(db, "SELECT COUNT(*)" + from, w.params())}};
}

Result<Json> delete_project_block(Db& db, const std::string& project, int64_t id) {
  WriteTx tx(db);
  // block_project gives nullopt for an unknown id, which differs from any project name, so a
  // missing block and another project's block get the same answer.
  if (block_project(db, id) != project) return fail(400, "refinement block not found");
  exec_sql(db, "DELETE FROM refinement_suggestions WHERE block_id = ?", {id});
  exec_sql(db, "DELETE FROM refinement_block_events WHERE block_id = ?", {id});
  exec_sql(db, "DELETE FROM refinement_blocks WHERE id = ?", {id});
  tx.commit();
  return Json{{"ok", true}};
}

Json block_skill_names(Db& db, const std::string& project) {
  Json names = Json::array();
  for (auto& r : query_rows(db,
                            "SELECT DISTINCT r.skill_name FROM refinement_blocks b JOIN skill_runs r "
                            "ON r.id = b.execution_id WHERE r.project_name = ? ORDER BY r.skill_name",
                            {project}))
    names.push_back(r["skill_name"]);
  return Json{{"skill_names", std::move(names)}};
}

Result<Json> suggestion_ownership(Db& db, const std::string& project, int64_t id) {
  auto row = query_row(db,
                       "SELECT s.id, s.block_id, s.type, s.category, s.body, s.data, s.dismissed, s.created_at, "
                       "r.project_name FROM refinement_suggestions s JOIN refinement_blocks b ON b.id = s.block_id "
                       "JOIN skill_runs r ON r.id = b.execution_id WHERE s.id = ?",
                       {id});
  if (!row) return fail(404, "refinement suggestion not found");
  // A suggestion of another project is answered with ownership false and none of its content.
  if ((*row)["project_name"] != project) return Json{{"ownership", false}};
  row->erase("project_name");
  (*row)["data"] = parsed_object((*row)["data"]);
  return Json{{"ownership", true}, {"suggestion", std::move(*row)}};
}

}  // namespace kav::execution
