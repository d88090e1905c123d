/*
 * Keeps refinement requests, their comments and their history in three SQL tables and answers in
 * JSON, with 400 for unusable input and 404 for an unknown item. An item is inserted as pending
 * and advances only along the ALLOWED pairs. Comments and history rows point back to it by id, and
 * the health report joins history to the queue to learn which project a pass belongs to. The
 * functions share no state but the database handle.
 */
#include "execution/refinement_queue.hpp"

#include <algorithm>
#include <map>

#include "common/clock.hpp"
#include "common/text.hpp"
#include "runtime/sql.hpp"

namespace kav::execution {
namespace {

std::string not_found(int64_t id) {
  return "refinement queue item " + std::to_string(id) + " not found";
}

bool exists(Db& db, int64_t id) {
  return query_row(db, "SELECT 1 FROM refinement_queue WHERE id = ?", {id}).has_value();
}

// A member as stored text: strings as given, numbers as their text; absent or null is null.
Json text_or_null(const Json& body, std::string_view key) {
  // Ids may arrive as numbers or text; storing 42 as "42" gives the column one form to compare
  // against. An object or array is stored as its JSON text.
  if (!body.contains(key) || body[key].is_null()) return nullptr;
  const Json& v = body[std::string(key)];
  return v.is_string() ? v : Json(dump_line(v));
}

// JSON null means "not given", whether the key is absent or null. The error side is kept for a
// value that read_value refuses, so callers must test for the error first and for null second.
Result<Json> version_of(const Json& body, std::string_view key) {
  if (!body.contains(key) || body[key].is_null()) return Json(nullptr);
  return read_value(body[std::string(key)], Column{.name = key, .type = ColType::integer_any});
}

// Each pair is {from, to}. No pair starts at complete, so that state is final, and no pair leads
// backwards or to itself.
constexpr const char* ALLOWED[][2] = {{"pending", "in_progress"}, {"in_progress", "complete"}};

// Returns the first match only, which is enough while each status has one successor. A second pair
// with the same source would be accepted by allowed() but missing from this message.
std::string allowed_from(const std::string& from) {
  for (auto& a : ALLOWED)
    if (from == a[0]) return std::string("['") + a[1] + "']";
  return "['none']";
}

bool allowed(const std::string& from, const std::string& to) {
  for (auto& a : ALLOWED)
    if (from == a[0] && to == a[1]) return true;
  return false;
}

}  // namespace

Json list_queue(Db& db, const QueueFilter& f) {
  Where w;
  w.add_if("skill_name = ?", f.skill).add_if("status = ?", f.status);
  w.add_if("service_id = ?", f.service_id).add_if("phase_id = ?", f.phase_id);
  return Json{{"items", select_rows(db, "SELECT * FROM refinement_queue", w, "ORDER BY id DESC")}};
}

Result<Json> add_queue_item(Db& db, const Json& body) {
  // Stripping serves only the blank check; the insert below stores the caller's text with its
  // surrounding spaces.
  const std::string skill = strip(text_member(body, "skill_name"));
  const std::string description = strip(text_member(body, "description"));
  if (skill.empty() || description.empty()) return fail(400, "skill_name and description required");
  auto before = version_of(body, "version_before");
  if (!before) return std::unexpected(before.error());
  // One stamp fills both created_at and updated_at, so the two are equal on a new row.
  const std::string stamp = now_local_seconds();
  exec_sql(db,
           "INSERT INTO refinement_queue (skill_name, description, source_story, status, created_at, updated_at, "
           "version_before, service_id, phase_id) VALUES (?, ?, ?, 'pending', ?, ?, ?, ?, ?)",
           {body["skill_name"], body["description"], text_or_null(body, "source_story"), stamp, stamp, *before,
            text_or_null(body, "service_id"), text_or_null(body, "phase_id")});
  return Json{{"id", last_insert_id(db)}};
}

Json edit_queue_item(Db& db, int64_t id, const Json& body) {
  ColumnValues v;
  v.set("updated_at", now_local_seconds());
  // A blank or non-string value is skipped rather than refused, so the stored text stays as it was
  // while updated_at still moves.
  for (auto key : {"skill_name", "description"})
    if (body.contains(key) && body[key].is_string() && !strip(body[key].get<std::string>()).empty())
      v.set(key, body[key]);
  update_rows(db, "refinement_queue", v, Where().add("id = ?", id));
  return Json{{"ok", true}};
}

Result<Json> set_queue_status(Db& db, int64_t id, const Json& body) {
  // Opened before the status is read, so that the check and the update belong to one transaction.
  // The early returns below all come before any write.
  WriteTx tx(db);
  auto current = query_text(db, "SELECT status FROM refinement_queue WHERE id = ?", {id});
  if (!current) return fail(404, not_found(id));
  const Json status = body.value("status", Json());
  // A missing or non-string status becomes empty text, which the next check turns into a 400.
  const std::string to = status.is_string() ? status.get<std::string>() : "";
  if (to != "pending" && to != "in_progress" && to != "complete")
    return fail(400, "status must be one of: pending, in_progress, complete");
  auto before = version_of(body, "version_before");
  if (!before) return std::unexpected(before.error());
  auto after = version_of(body, "version_after");
  if (!after) return std::unexpected(after.error());
  const bool versions = !before->is_null() || !after->is_null();
  // Staying in the same status is accepted only when a version comes with it: complete -> complete
  // with version_after passes, without one it gets 400. A version does not excuse a skipped step,
  // so pending -> complete is refused either way.
  if (!(to == *current && versions) && !allowed(*current, to))
    return fail(400, "invalid transition: " + *current + " -> " + to + "; allowed from '" + *current +
                         "': " + allowed_from(*current));
  ColumnValues v;
  v.set("status", to);
  v.set("updated_at", now_local_seconds());
  // Null versions are left out of the update, so a call that gives only one keeps the other as
  // stored.
  if (!before->is_null()) v.set("version_before", *before);
  if (!after->is_null()) v.set("version_after", *after);
  update_rows(db, "refinement_queue", v, Where().add("id = ?", id));
  tx.commit();
  return Json{{"ok", true}};
}

Result<Json> queue_diff(Db& db, int64_t id) {
  auto item = query_row(db, "SELECT * FROM refinement_queue WHERE id = ?", {id});
  if (!item) return fail(404, "not found");
  return Json{{"diff", (*item)["diff_content"]}, {"item", *item}};
}

Result<Json> set_queue_diff(Db& db, int64_t id, const Json& body) {
  // Absent and null both become empty text, so sending null blanks a stored diff.
  const Json diff = body.contains("diff_content") && !body["diff_content"].is_null() ? body["diff_content"] : Json("");
  if (!diff.is_string()) return fail(400, "diff_content must be text");
  // The count of changed rows doubles as the existence check: zero means that no item has this id.
  if (exec_sql(db, "UPDATE refinement_queue SET diff_content = ?, updated_at = ? WHERE id = ?",
               {diff, now_local_seconds(), id}) == 0)
    return fail(404, not_found(id));
  return Json{{"ok", true}};
}

Result<Json> delete_queue_item(Db& db, int64_t id) {
  // Comments go by cascade, history rows keep themselves without the link.
  if (exec_sql(db, "DELETE FROM refinement_queue WHERE id = ?", {id}) == 0) return fail(404, not_found(id));
  return Json{{"ok", true}};
}

Result<Json> list_queue_comments(Db& db, int64_t id) {
  // Without this check an unknown item would look like one that has no comments.
  if (!exists(db, id)) return fail(404, not_found(id));
  return Json{
      {"comments", query_rows(db, "SELECT * FROM refinement_comments WHERE refinement_item_id = ? ORDER BY id", {id})}};
}

Result<Json> add_queue_comment(Db& db, int64_t id, const Json& body) {
  if (strip(text_member(body, "body")).empty()) return fail(400, "body required");
  if (!exists(db, id)) return fail(404, not_found(id));
  // An absent, empty or non-string author becomes "user"; one made only of spaces is kept, as it
  // is not stripped here.
  const Json author =
      body.contains("author") && body["author"].is_string() && !body["author"].get<std::string>().empty()
          ? body["author"]
          : Json("user");
  exec_sql(db, "INSERT INTO refinement_comments (refinement_item_id, author, body, created_at) VALUES (?, ?, ?, ?)",
           {id, author, body["body"], now_local_seconds()});
  return Json{{"id", last_insert_id(db)}};
}

Json list_history(Db& db, const std::optional<std::string>& skill, int64_t limit) {
  Where w;
  w.add_if("skill_name = ?", skill);
  Params p = w.params();
  // The limit must be pushed last because its placeholder follows those of the filter in the SQL.
  p.push_back(limit);
  return Json{
      {"history", query_rows(db, "SELECT * FROM refinement_history" + w.sql() + " ORDER BY id DESC LIMIT ?", p)}};
}

Result<Json> add_history(Db& db, const Json& body) {
  if (strip(text_member(body, "skill_name")).empty() || !body.contains("started_at") || !truthy(body["started_at"]))
    return fail(400, "skill_name and started_at required");
  // A pass sent without an outcome is recorded as a success, and so can count towards
  // last_refined_at in skill_health.
  const Json outcome = body.contains("outcome") && !body["outcome"].is_null() ? body["outcome"] : Json("success");
  if (outcome != "success" && outcome != "failure") return fail(400, "outcome must be 'success' or 'failure'");
  Json queue_item = nullptr;
  // The link is optional, but a given id must match an existing item. A pass stored without it is
  // dropped by the join in skill_health.
  if (body.contains("queue_item_id") && !body["queue_item_id"].is_null()) {
    auto id = json_int(body["queue_item_id"]);
    if (!id) return fail(400, "queue_item_id must be an integer");
    if (!exists(db, *id)) return fail(404, not_found(*id));
    queue_item = *id;
  }
  exec_sql(db,
           "INSERT INTO refinement_history (skill_name, queued_by, description, started_at, finished_at, outcome, "
           "diff_ref, commit_sha, queue_item_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
           {body["skill_name"], text_or_null(body, "queued_by"), text_or_null(body, "description"),
            text_or_null(body, "started_at"), text_or_null(body, "finished_at"), outcome,
            text_or_null(body, "diff_ref"), text_or_null(body, "commit_sha"), queue_item});
  return Json{{"id", last_insert_id(db)}};
}

Json skill_health(Db& db, const Scope& scope, int64_t threshold_days) {
  struct Stat {
    int64_t open = 0, done = 0;
    std::optional<std::string> oldest_pending;
    Json last_refined = nullptr;
  };
  auto in_scope = [&](const Json& row) {
    auto id_text = [](const Json& v) { return v.is_string() ? v.get<std::string>() : v.is_null() ? "" : dump_line(v); };
    // One matching id, service or phase, is enough. id_text turns a numeric 7 into "7" because the
    // scope sets hold text.
    return scope.services.contains(id_text(row["service_id"])) || scope.phases.contains(id_text(row["phase_id"]));
  };
  std::map<std::string, Stat> stats;
  for (const auto& row : query_rows(db,
                                    "SELECT id, skill_name, status, created_at, service_id, phase_id "
                                    "FROM refinement_queue")) {
    if (!in_scope(row)) continue;
    // The lookup creates the entry, so a skill whose items are all complete is still reported,
    // with zero open.
    Stat& s = stats[row["skill_name"].get<std::string>()];
    const std::string status = json_str(row, "status");
    if (status == "pending" || status == "in_progress") ++s.open;
    if (status == "complete") ++s.done;
    // Only pending items age; one in progress counts as open but cannot make the skill need
    // attention.
    if (status == "pending") {
      const std::string created = json_str(row, "created_at");
      if (!s.oldest_pending || created < *s.oldest_pending) s.oldest_pending = created;
    }
  }
  // The latest successful pass of each skill whose queue item is in scope.
  for (const auto& row : query_rows(db,
                                    "SELECT h.skill_name, h.finished_at, q.service_id, q.phase_id "
                                    "FROM refinement_history h JOIN refinement_queue q ON q.id = h.queue_item_id "
                                    "WHERE h.outcome = 'success'")) {
    auto it = stats.find(json_str(row, "skill_name"));
    // Using find instead of operator[] keeps history from adding skills that have no queue row in
    // scope.
    if (it == stats.end() || !in_scope(row) || row["finished_at"].is_null()) continue;
    Json& last = it->second.last_refined;
    if (last.is_null() || json_str(row, "finished_at") > last.get<std::string>()) last = row["finished_at"];
  }
  const SysTime now_t = now();
  Json out = Json::array();
  for (const auto& [skill, s] : stats) {
    // Age stays 0 when nothing is pending or the stamp is not a parseable 19-character one.
    // Partial days are floored: 6 days 23 hours counts as 6 and stays under a threshold of 7. With
    // a threshold of 0, even a skill with nothing pending needs attention.
    int64_t age = 0;
    if (s.oldest_pending)
      if (auto t = parse_timestamp(*s.oldest_pending, false); t && s.oldest_pending->size() == 19)
        age = std::chrono::floor<std::chrono::days>(now_t - *t).count();
    out.push_back(Json{{"skill_name", skill},
                       {"last_refined_at", s.last_refined},
                       {"open_items_count", s.open},
                       {"total_completed", s.done},
                       {"status", age >= threshold_days ? "needs_attention" : "healthy"}});
  }
  // Comparing the booleans with > puts true first, and the stable sort keeps the map's name order
  // within both groups.
  std::stable_sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
    return (a["status"] == "needs_attention") > (b["status"] == "needs_attention");
  });
  return out;
}

}  // namespace kav::execution
