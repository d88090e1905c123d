/*
 * Files, lists, changes and counts security tickets, and hands pending ones to the planning
 * service. A ticket starts as `pending`; approving it, alone or in bulk, or pushing it to planning
 * stores `in_review`, and a remediation's result is written later by set_ticket_outcome. Input is
 * checked before a write transaction opens, except for checks that need the database, which run
 * inside it. Functions that change tickets on request report which ones really changed, and the
 * route handlers start remediation from that. Requests are tied to a project in the SQL, so
 * another project's ticket looks like a missing one.
 */
#include "security/tickets.hpp"

#include <cmath>
#include <mutex>

#include "common/clock.hpp"
#include "common/text.hpp"
#include "runtime/columns.hpp"
#include "runtime/peers.hpp"
#include "runtime/sql.hpp"
#include "security/db/security_db.hpp"

namespace kav::security {
namespace {

// The error messages take their list from SEVERITY_CHOICES, a separate text, so a new severity has
// to be added in both places.
constexpr std::string_view SEVERITIES[] = {"critical", "high", "medium", "low", "info"};
// `approved` is a valid request value, but update_ticket stores `in_review` in its place. Its
// error message spells these values out again and must be kept in step.
constexpr std::string_view STATUSES[] = {"pending", "in_review", "approved", "complete", "skipped",
                                         "needs-manual-review"};
constexpr std::string_view SCAN_TYPES[] = {"code", "platform", "access"};
constexpr std::string_view SOURCES[] = {"manual", "scan", "break-out"};

// The comparison is exact, so case and surrounding blanks matter; a caller that wants to be
// lenient has to normalize the value first.
template <size_t N>
bool one_of(const std::string_view (&set)[N], std::string_view v) {
  for (auto s : set)
    if (s == v) return true;
  return false;
}

// Text members of a new ticket: trimmed, nothing left stored as null.
constexpr Column TEXTS[] = {
    {.name = "title", .type = ColType::text_any, .trim = Trim::strip_null},
    {.name = "severity", .type = ColType::text_any, .trim = Trim::strip_null},
    {.name = "affected_area", .type = ColType::text_any, .trim = Trim::strip_null},
    {.name = "description", .type = ColType::text_any, .trim = Trim::strip_null},
    {.name = "steps_to_reproduce", .type = ColType::text_any, .trim = Trim::strip_null},
    {.name = "recommended_fix", .type = ColType::text_any, .trim = Trim::strip_null},
    {.name = "recommended_action", .type = ColType::text_any, .trim = Trim::strip_null},
    {.name = "scan_type", .type = ColType::text_any, .trim = Trim::strip_null},
    {.name = "scan_scope", .type = ColType::text_any, .trim = Trim::strip_null},
    {.name = "source", .type = ColType::text_any, .trim = Trim::strip_null},
};

// A missing, null or non-text column reads as empty text, so callers need a single empty() test
// for all of these.
std::string text_of(const ColumnValues& v, std::string_view name) {
  const Json* j = v.find(name);
  return j && j->is_string() ? j->get<std::string>() : "";
}

// An id in a bulk list: a whole number, a float (its whole part) or integer text.
std::optional<int64_t> bulk_id(const Json& v) {
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Converting a double outside the int64_t range is undefined behaviour, so the limit of 9e18
    // stays just below the maximum of about 9.22e18. Within it the fraction is cut off: 7.9
    // becomes 7.
    if (!std::isfinite(d) || std::fabs(d) > 9e18) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  // Booleans are turned away here, so `true` cannot pass as an id.
  if (v.is_boolean()) return std::nullopt;
  return json_int(v);
}

// Text is shown without JSON quotes, so a bad id "abc" reads as: invalid id: abc.
std::string shown(const Json& v) { return v.is_string() ? v.get<std::string>() : dump_compact(v); }

}  // namespace

bool is_severity(std::string_view s) { return one_of(SEVERITIES, s); }

// Follows the bulk id rules, then drops zero. The fraction goes first, so 0.5 becomes 0 and is
// also treated as no id.
std::optional<int64_t> optional_id(const Json& v) {
  auto id = bulk_id(v);
  if (!id || *id == 0) return std::nullopt;
  return id;
}

// Title and severity can refuse the ticket, while an unknown scan type or source is replaced
// without an error. The normalized values are put back into the column set, which is then inserted
// as one row.
Result<Json> create_ticket(Db& db, const std::string& project, const Json& body) {
  auto v = read_columns(body, TEXTS);
  if (!v) return std::unexpected(v.error());
  const std::string title = text_of(*v, "title");
  if (title.empty()) return fail(400, "title is required");
  // Case is forgiven here, so "HIGH" is stored as `high`. A missing severity becomes `medium`, but
  // an unknown one answers 400.
  std::string severity = to_lower(text_of(*v, "severity"));
  if (severity.empty()) severity = "medium";
  if (!is_severity(severity))
    return fail(400, "severity must be one of: " + std::string(SEVERITY_CHOICES));
  // An unknown scan type is stored as null, and below an unknown source becomes `manual`.
  if (!one_of(SCAN_TYPES, text_of(*v, "scan_type"))) v->set("scan_type", nullptr);
  std::string source = text_of(*v, "source");
  if (!one_of(SOURCES, source)) source = "manual";
  v->set("title", title);
  v->set("severity", severity);
  v->set("source", source);
  for (std::string_view id : {"scan_run_id", "phase_id", "service_id"}) {
    // An unusable id is stored as null and not reported, so "abc" or 0 as phase_id still files the
    // ticket.
    const auto n = body.is_object() && body.contains(id) ? optional_id(body[std::string(id)]) : std::nullopt;
    v->set(id, n ? Json(*n) : Json(nullptr));
  }
  const std::string stamp = now_local_seconds();
  v->set("project_name", project);
  v->set("status", "pending");
  v->set("date_filed", stamp);
  v->set("created_at", stamp);
  v->set("updated_at", stamp);

  // The duplicate lookup, the run check and the insert share one transaction, so they belong to a
  // single unit of work. The early returns below leave without a commit, having written nothing.
  WriteTx tx(db);
  if (source == "break-out")
    if (auto existing = query_value(db,
                                    "SELECT id FROM security_tickets WHERE project_name = ? AND source = 'break-out' "
                                    "AND title = ? ORDER BY id LIMIT 1",
                                    {project, title});
        !existing.is_null())
      return Json{{"ok", true}, {"id", existing}, {"skipped", true}};
  // A given run must exist in this same project, or a ticket could point at another project's
  // scan. Phase and service ids are stored without such a lookup.
  if (const Json* run = v->find("scan_run_id"); run && !run->is_null() &&
      query_value(db, "SELECT 1 FROM scan_runs WHERE id = ? AND project_name = ?", {*run, project}).is_null())
    return fail(400, "scan run not found: " + dump_compact(*run));
  insert_row(db, "security_tickets", *v);
  const int64_t id = last_insert_id(db);
  tx.commit();
  return Json{{"ok", true}, {"id", id}};
}

Json list_tickets(Db& db, const std::string& project, const TicketFilter& f) {
  Where where;
  where.add("project_name = ?", project);
  // The filter `complete` means closed in a wide sense and also returns approved and skipped
  // tickets. Other values match the stored status exactly, and an unknown one gives an empty list.
  if (f.status && *f.status == "complete")
    where.add("status IN ('approved', 'complete', 'skipped')", Params{});
  else if (f.status && *f.status != "all")
    where.add("status = ?", *f.status);
  where.add_if("service_id = ?", f.service_id);
  where.add_if("phase_id = ?", f.phase_id);
  // A project's tickets come off the rank index already in order. One
  // service's are few: read them through the scope index and sorted, rather
  // than walking the whole project in rank order looking for them (the "+"
  // keeps the rank index out of it).
  const std::string rank = f.service_id ? "+(" + std::string(SEVERITY_RANK) + ")" : std::string(SEVERITY_RANK);
  // Limit and offset go last because their placeholders follow those of the WHERE clause. They are
  // added to a copy, since the count below reuses the plain filter parameters and covers the
  // tickets beyond this page too.
  Params page = where.params();
  page.push_back(f.limit);
  page.push_back(f.offset);
  Json items = query_rows(db,
                          "SELECT id, title, severity, source, status, affected_area, description, "
                          "steps_to_reproduce, recommended_fix, recommended_action, scan_type, scan_scope, "
                          "resolution_notes, date_filed, created_at, updated_at FROM security_tickets" +
                              where.sql() + " ORDER BY " + rank + ", created_at DESC, id DESC LIMIT ? OFFSET ?",
                          page);
  const Json total = query_value(db, "SELECT COUNT(*) FROM security_tickets" + where.sql(), where.params());
  return Json{{"items", std::move(items)}, {"total", total}, {"limit", f.limit}, {"offset", f.offset}};
}

Result<Json> get_ticket(Db& db, const std::string& project, int64_t id) {
  auto row = query_row(db,
                       "SELECT id, title, severity, source, status, affected_area, description, recommended_fix, "
                       "recommended_action, scan_type, scan_scope, resolution_notes, agent_log, date_filed, "
                       "created_at, updated_at, phase_id, service_id FROM security_tickets "
                       "WHERE id = ? AND project_name = ?",
                       {id, project});
  if (!row) return fail(404, "ticket not found");
  return *row;
}

// Builds the column set from the members present in the body and leaves the other columns alone.
// The checks come before the transaction, so one bad member stops the whole update.
Result<TicketUpdate> update_ticket(Db& db, const std::string& project, int64_t id, const Json& body) {
  // A body that is not an object is treated as an empty one and ends in the "at least one of"
  // error.
  const Json& b = body.is_object() ? body : Json::object();
  ColumnValues set;
  bool approving = false;
  std::optional<std::string> stored_status;
  if (b.contains("status")) {
    const Json& s = b["status"];
    if (!s.is_string() || !one_of(STATUSES, s.get<std::string>()))
      return fail(400, "status must be one of: pending, in_review, approved, complete, skipped, needs-manual-review");
    // Approval is a request to start work, so the ticket is stored as `in_review`, and the reply
    // names that stored status.
    approving = s == "approved";
    stored_status = approving ? "in_review" : s.get<std::string>();
    set.set("status", *stored_status);
  }
  if (b.contains("severity")) {
    const Json& s = b["severity"];
    // No trimming or lower-casing happens here: "HIGH" is accepted for a new ticket but answers
    // 400 in an update.
    if (!s.is_string() || !is_severity(s.get<std::string>()))
      return fail(400, "severity must be one of: " + std::string(SEVERITY_CHOICES));
    set.set("severity", s);
  }
  if (b.contains("title")) {
    const Json& t = b["title"];
    const std::string title = t.is_string() ? strip(t.get<std::string>()) : "";
    if (title.empty()) return fail(400, "title cannot be empty");
    set.set("title", title);
  }
  for (std::string_view name : {"description", "recommended_fix"})
    if (b.contains(name)) {
      const Json& t = b[std::string(name)];
      // Null is allowed and passed on as the new value, unlike for the title, which must keep some
      // text.
      if (!t.is_null() && !t.is_string()) return fail(400, std::string(name) + " must be a string");
      set.set(name, t);
    }
  // This test has to come before updated_at is added, or the set would never be empty.
  if (set.empty())
    return fail(400, "at least one of status, severity, title, description, recommended_fix is required");
  set.set("updated_at", now_local_seconds());

  Where where;
  where.add("id = ?", id).add("project_name = ?", project);
  // Approval applies to pending tickets alone. A second approval of the same ticket matches no
  // row, so its remediation is not started twice.
  if (approving) where.add("status = 'pending'", Params{});
  WriteTx tx(db);
  // A zero count can mean a missing ticket, another project's ticket or, when approving, one that
  // is no longer pending; the single message covers these cases.
  if (update_rows(db, "security_tickets", set, where) == 0) return fail(404, "ticket not found or already in review");
  tx.commit();
  TicketUpdate out{Json{{"ok", true}}, approving};
  if (stored_status) out.reply["status"] = *stored_status;
  return out;
}

// Applies one action id by id and sorts the ids into changed and failed. An id that matches no row
// does not stop the others, and the call still succeeds.
Result<BulkOutcome> bulk_tickets(Db& db, const std::string& project, BulkAction action, const Json& body) {
  const Json ids = body.is_object() ? body.value("ids", Json()) : Json();
  if (!ids.is_array() || ids.empty()) return fail(400, "ids must be a non-empty array");
  std::vector<int64_t> wanted;
  // The whole list is converted first, so [4, "x"] answers 400 with ticket 4 untouched.
  for (const Json& v : ids) {
    auto id = bulk_id(v);
    if (!id) return fail(400, "invalid id: " + shown(v));
    wanted.push_back(*id);
  }
  const std::string stamp = now_local_seconds();
  BulkOutcome out;
  Json failed = Json::array();
  WriteTx tx(db);
  // Repeated ids are not merged. Approving [5, 5] with ticket 5 pending changes it the first time;
  // the second time it is already in review, so 5 appears in both lists.
  for (int64_t id : wanted) {
    int changed = 0;
    switch (action) {
      case BulkAction::approve:
        // Wider than a single approval, which demands `pending`: a skipped ticket or one needing
        // manual review can be sent to review again from here.
        changed = exec_sql(db,
                           "UPDATE security_tickets SET status = 'in_review', updated_at = ? WHERE id = ? AND "
                           "project_name = ? AND status NOT IN ('complete', 'in_review')",
                           {stamp, id, project});
        break;
      case BulkAction::skip:
        // There is no status condition, so a ticket in review or complete can be skipped as well.
        changed = exec_sql(db,
                           "UPDATE security_tickets SET status = 'skipped', updated_at = ? WHERE id = ? AND "
                           "project_name = ?",
                           {stamp, id, project});
        break;
      case BulkAction::remove:
        // A ticket in review is kept and reported as failed, so its row stays in place for the
        // outcome.
        changed = exec_sql(db,
                           "DELETE FROM security_tickets WHERE id = ? AND project_name = ? AND status != 'in_review'",
                           {id, project});
        break;
    }
    if (changed) out.changed.push_back(id);
    else failed.push_back(id);
  }
  tx.commit();
  // The action also picks the reply's member name: approving two tickets gives "approved": 2.
  const char* count = action == BulkAction::approve ? "approved" : action == BulkAction::skip ? "skipped" : "deleted";
  out.reply = Json{{"ok", true}, {count, out.changed.size()}, {"failed", std::move(failed)}};
  return out;
}

Json ticket_metrics(Db& db, const std::string& project) {
  // A comparison yields 1 or 0 in SQLite, so SUM counts the rows that match. Over no rows SUM is
  // null, which COALESCE turns into 0 for a project without tickets. `resolved` leaves out
  // `approved`, unlike the `complete` filter of the list.
  auto row = query_row(db,
                       "SELECT COUNT(*) AS total, "
                       "COALESCE(SUM(status = 'pending'), 0) AS pending, "
                       "COALESCE(SUM(status IN ('complete', 'skipped')), 0) AS resolved, "
                       "COALESCE(SUM(severity = 'critical'), 0) AS critical "
                       "FROM security_tickets WHERE project_name = ?",
                       {project});
  return row.value_or(Json{{"total", 0}, {"pending", 0}, {"resolved", 0}, {"critical", 0}});
}

Json ticket_token_usage(Db& db, const std::string& project) {
  // Tickets with no recorded usage are left out and not shown as zero. The highest usage comes
  // first, with ties in id order.
  return Json{{"tickets", query_rows(db,
                                     "SELECT id, title, severity, token_usage FROM security_tickets "
                                     "WHERE project_name = ? AND token_usage IS NOT NULL ORDER BY token_usage DESC, id",
                                     {project})}};
}

std::optional<Json> ticket_brief(Db& db, const std::string& project, int64_t id) {
  return query_row(db,
                   "SELECT title, severity, affected_area, description, recommended_fix FROM security_tickets "
                   "WHERE id = ? AND project_name = ?",
                   {id, project});
}

void set_ticket_outcome(Db& db, int64_t id, std::string_view status, const Json& resolution_notes,
                        const Json& agent_log) {
  WriteTx tx(db);
  // Status, notes and log are replaced together, so a reader does not see a new status beside the
  // old notes.
  exec_sql(db,
           "UPDATE security_tickets SET status = ?, resolution_notes = ?, agent_log = ?, updated_at = ? WHERE id = ?",
           {std::string(status), resolution_notes, agent_log, now_local_seconds(), id});
  tx.commit();
}

Json push_intake(Db& db, const std::string& project) {
  // One push at a time: two pushes racing over the same pending tickets would
  // file each of them twice.
  static std::mutex pushing;
  // The lock is held from reading the pending tickets until their new status is committed.
  // Released earlier, it would let a second push read tickets that are filed but still marked
  // pending. It is shared by all projects in this process.
  std::lock_guard lock(pushing);
  const Json pending = query_rows(db,
                                  "SELECT id, title, severity, description, recommended_fix FROM security_tickets "
                                  "WHERE project_name = ? AND status = 'pending' ORDER BY id",
                                  {project});
  const auto total = pending.size();
  if (total == 0) return Json{{"ok", true}, {"pushed", 0}, {"failed", Json::array()}, {"total_pending", 0}};

  // Planning is called with no transaction open here; the filed tickets move
  // to review together at the end.
  std::vector<int64_t> pushed;
  Json failed = Json::array();
  // One refused ticket does not end the push. It stays `pending`, so a later push picks it up
  // again.
  for (const Json& t : pending) {
    const std::string severity = json_str(t, "severity");
    auto r = call(peer("planning"), {.method = "POST",
                                     .path = "/intake",
                                     .body = Json{{"project_name", project},
                                                  {"intake_type", "security"},
                                                  {"title", t["title"]},
                                                  {"severity", severity.empty() ? "medium" : severity},
                                                  {"description", json_str(t, "description")},
                                                  {"recommended_fix", json_str(t, "recommended_fix")}}});
    if (r) {
      // The id is only noted here; the status changes after the last call, in the transaction
      // below.
      pushed.push_back(t["id"].get<int64_t>());
      continue;
    }
    const std::string error =
        r.error().status == 0
            ? "planning service unavailable: " + error_message(r.error())
            : "planning service returned " + std::to_string(r.error().status) + ": " + error_message(r.error());
    failed.push_back(Json{{"id", t["id"]}, {"title", t["title"]}, {"error", error}});
  }
  // With nothing filed, no transaction is opened. If two of three tickets were filed, the reply
  // has pushed 2, one failed entry and total_pending 3, which is the count from before the push.
  if (!pushed.empty()) {
    const std::string stamp = now_local_seconds();
    WriteTx tx(db);
    for (int64_t id : pushed)
      exec_sql(db, "UPDATE security_tickets SET status = 'in_review', updated_at = ? WHERE id = ?", {stamp, id});
    tx.commit();
  }
  return Json{{"ok", true}, {"pushed", pushed.size()}, {"failed", std::move(failed)}, {"total_pending", total}};
}

}  // namespace kav::security
