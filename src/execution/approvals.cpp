/*
 * Queues actions for a decision, records the decisions and pages through their history. An item
 * enters approval_queue as pending, and a later decision overwrites its status, notes, reviewer
 * and review time in place. Approving or rejecting also appends a row to approval_audit_log in the
 * same transaction, with the item's description and action type copied in, so the log can be read
 * without the queue. Bad input comes back as a 400 before anything is written.
 */
#include "execution/approvals.hpp"

#include "common/clock.hpp"
#include "execution/filters.hpp"
#include "runtime/sql.hpp"

namespace kav::execution {
namespace {

// The refusal in add_approval spells this list out by hand, so a new type has to be added in both
// places.
constexpr std::string_view ACTION_TYPES[] = {"code_change", "config_update", "deployment", "other", "regression_run"};
constexpr std::string_view DECISIONS[] = {"approved", "rejected", "pending"};

template <size_t N>
bool one_of(const std::string& v, const std::string_view (&options)[N]) {
  for (auto o : options)
    if (v == o) return true;
  return false;
}

// A member as the text it names: strings as they are, other values as JSON text.
std::string text_of(const Json& v) {
  return v.is_string() ? v.get<std::string>() : dump_line(v);
}

// notes and reviewer: text as given (numbers as their text); absent or null clears.
Result<Json> optional_text(const Json& body, std::string_view key) {
  const Column column{.name = key, .type = ColType::text_any};
  // An absent key yields null rather than "leave alone", so a decision sent without notes erases
  // the earlier ones.
  return body.contains(key) ? read_value(body[key], column) : Result<Json>(Json(nullptr));
}

}  // namespace

Json list_approvals(Db& db, const std::string& project, const std::optional<std::string>& status) {
  Where w;
  w.add("project_name = ?", project).add_if("status = ?", status);
  return Json{{"items", select_rows(db, "SELECT * FROM approval_queue", w, "ORDER BY id DESC")}};
}

Result<Json> add_approval(Db& db, const std::string& project, const Json& body) {
  const Json type = body.value("action_type", Json());
  if (!truthy(type) || !required_text(body, "description"))
    return fail(400, "action_type and description are required");
  // Converted before the type check so that the refusal can quote a value that is not a string: 5
  // is reported as '5'.
  const std::string t = text_of(type);
  if (!type.is_string() || !one_of(t, ACTION_TYPES))
    return fail(400, "invalid action_type: '" + t +
                         "'. Must be one of: code_change, config_update, deployment, other, regression_run");
  exec_sql(db,
           "INSERT INTO approval_queue (project_name, action_type, description, status, created_at) "
           "VALUES (?, ?, ?, 'pending', ?)",
           {project, t, body["description"], now_utc_z()});
  return Json{{"id", last_insert_id(db)}};
}

Result<Json> decide_approval(Db& db, const std::string& project, int64_t id, const Json& body) {
  if (!body.contains("status") || body["status"].is_null()) return fail(400, "status is required");
  const std::string status = text_of(body["status"]);
  if (!body["status"].is_string() || !one_of(status, DECISIONS)) return fail(400, "invalid status: '" + status + "'");
  auto notes = optional_text(body, "notes");
  if (!notes) return std::unexpected(notes.error());
  auto reviewer = optional_text(body, "reviewer");
  if (!reviewer) return std::unexpected(reviewer.error());

  // The body is fully checked by now, so a malformed request opens no write transaction.
  WriteTx tx(db);
  auto item = query_row(db, "SELECT description, action_type FROM approval_queue WHERE id = ? AND project_name = ?",
                        {id, project});
  if (!item) return fail(400, "item not found: " + std::to_string(id));
  const std::string stamp = now_utc_z();
  // Going back to pending clears the review time and logs nothing. An approved item sent
  // {"status": "pending"} ends with null notes, reviewer and reviewed_at, while its earlier audit
  // row stays.
  const Json reviewed_at = status == "pending" ? Json(nullptr) : Json(stamp);
  // Matching on id alone is enough here, because the SELECT above has already tied the item to
  // this project.
  exec_sql(db, "UPDATE approval_queue SET status = ?, notes = ?, reviewer = ?, reviewed_at = ? WHERE id = ?",
           {status, *notes, *reviewer, reviewed_at, id});
  if (status != "pending") {
    // The fallback goes to the audit row only; the queue row keeps the reviewer as given.
    const Json who = truthy(*reviewer) ? *reviewer : Json("unknown");
    exec_sql(db,
             "INSERT INTO approval_audit_log (project_name, item_id, reviewer_id, action, timestamp, "
             "item_description, item_action_type) VALUES (?, ?, ?, ?, ?, ?, ?)",
             {project, id, who, status, stamp, (*item)["description"], (*item)["action_type"]});
  }
  tx.commit();
  return Json{{"ok", true}};
}

std::optional<std::string> approval_project(Db& db, int64_t id) {
  return query_text(db, "SELECT project_name FROM approval_queue WHERE id = ?", {id});
}

Json approval_audit_log(Db& db, const AuditQuery& q) {
  Where w;
  w.add("project_name = ?", q.project);
  // LIKE folds ASCII letters only, which is what the reviewer filter promises.
  if (q.reviewer) w.add("reviewer_id LIKE ? ESCAPE '\\'", "%" + like_escape(*q.reviewer) + "%");
  w.add_if("action = ?", q.action);
  // Bounds compare as text. A bare date sorts before a longer stamp that starts with it, so it
  // works as a lower bound but would cut off its own day as an upper one; hence through_day below.
  w.add_if("timestamp >= ?", q.date_from);
  if (q.date_to) w.add("timestamp <= ?", through_day(*q.date_to));
  Params page = w.params();
  page.push_back(q.page_size);
  page.push_back(page_offset(q.page, q.page_size));
  Json entries =
      query_rows(db, "SELECT * FROM approval_audit_log" + w.sql() + " ORDER BY id DESC LIMIT ? OFFSET ?", page);
  // Uses the filter's own parameters, without the limit and offset added to the copy: with 120
  // matches and a page_size of 50, entries holds at most 50 and total is 120.
  Json total = query_value(db, "SELECT COUNT(*) FROM approval_audit_log" + w.sql(), w.params());
  return Json{{"entries", std::move(entries)}, {"total", std::move(total)}};
}

}  // namespace kav::execution
