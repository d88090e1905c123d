/*
 * Reads and writes the skills_map, skill_versions and skill_enhancements tables and shapes their
 * rows into the JSON the routes answer with. Refused input comes back as an error in the Result,
 * with a status and a body. The map and the version history meet by skill name: mark_synced stores
 * the result of latest_version as a map row's installed version, and the status queries later
 * compare that stored number with the highest one on record. replace_map, add_version and
 * seed_versions each hold a WriteTx across their statements and take effect at commit.
 */
#include "skills/registry.hpp"

#include <set>

#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "common/unified_diff.hpp"
#include "runtime/columns.hpp"
#include "runtime/sql.hpp"
#include "skills/library.hpp"

namespace kav::skills {
namespace {

constexpr std::string_view NAMES_REQUIRED = "bucket_id and skill_id are required";
constexpr std::string_view NAMES_PLAIN = "bucket_id and skill_id must be plain names (no '/', '\\' or '..')";
constexpr std::string_view BAD_SOURCE = "source must be 'system' or 'project'";

// A key that is absent and one whose value is not a string both give "", so callers report a
// numeric bucket_id as missing.
std::string trimmed(const Json& body, std::string_view key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? strip(it->get<std::string>()) : "";
}

// `source` as stored: blank or absent is `system`.
std::optional<std::string> source_of(const Json& row) {
  // A source that is not a string also reads as empty here and so becomes `system`; only a string
  // with other text is refused.
  std::string s = trimmed(row, "source");
  if (s.empty()) s = "system";
  if (s != "system" && s != "project") return std::nullopt;
  return s;
}

// Lets an error entry in replace_map show a missing name as null instead of an empty string.
Json null_if_empty(const std::string& s) { return s.empty() ? Json(nullptr) : Json(s); }

}  // namespace

// ---- skill maps ----

Result<Json> list_map(Db& db, const std::string& project) {
  if (project.empty()) return fail(400, "project query param required");
  return query_rows(db,
                    "SELECT id, project_name, bucket_id, skill_id, source, installed_version, last_sync_status, "
                    "last_sync_error FROM skills_map WHERE project_name = ? ORDER BY bucket_id, skill_id",
                    {project});
}

Result<Json> add_map_row(Db& db, const Json& body) {
  const std::string project = trimmed(body, "project_name");
  const std::string bucket = trimmed(body, "bucket_id"), skill = trimmed(body, "skill_id");
  if (project.empty()) return fail(400, "project_name is required");
  if (bucket.empty() || skill.empty()) return fail(400, NAMES_REQUIRED);
  // Runs after the empty check, so a missing name and a malformed one get different messages.
  if (!is_plain_name(bucket) || !is_plain_name(skill)) return fail(400, NAMES_PLAIN);
  const auto source = source_of(body);
  if (!source) return fail(400, BAD_SOURCE);
  // A row that would break a constraint of the table is skipped without an error. `inserted` is
  // then false, and a stored row keeps its source and sync state.
  const int inserted = exec_sql(
      db, "INSERT OR IGNORE INTO skills_map (project_name, bucket_id, skill_id, source) VALUES (?, ?, ?, ?)",
      {project, bucket, skill, *source});
  return Json{{"ok", true}, {"project_name", project}, {"bucket_id", bucket}, {"skill_id", skill},
              {"inserted", inserted > 0}};
}

Result<Json> replace_map(Db& db, const Json& body) {
  const std::string project = trimmed(body, "project_name");
  if (project.empty()) return fail(400, "project_name is required");
  const auto mappings = body.find("mappings");
  if (mappings == body.end() || !mappings->is_array()) return fail(400, "mappings must be an array");
  struct Row {
    std::string bucket, skill, source;
  };
  std::vector<Row> rows;
  // Errors are collected over the whole payload, so one reply names each refused row by its
  // position. If row 0 is not an object and row 2 repeats row 1, the entries carry index 0 and
  // index 2.
  Json errors = Json::array();
  // The key leaves out the source, so the same pair with `system` and then `project` is a
  // duplicate. Only rows that passed the earlier checks get in here.
  std::set<std::pair<std::string, std::string>> seen;
  for (size_t i = 0; i < mappings->size(); ++i) {
    const Json& m = (*mappings)[i];
    if (!m.is_object()) {
      errors.push_back(Json{{"index", i}, {"error", "row must be an object"}});
      continue;
    }
    const std::string bucket = trimmed(m, "bucket_id"), skill = trimmed(m, "skill_id");
    auto refuse = [&](std::string_view message) {
      errors.push_back(Json{{"index", i}, {"bucket_id", null_if_empty(bucket)}, {"skill_id", null_if_empty(skill)},
                            {"error", message}});
    };
    if (bucket.empty() || skill.empty()) {
      refuse(NAMES_REQUIRED);
      continue;
    }
    if (!is_plain_name(bucket) || !is_plain_name(skill)) {
      refuse(NAMES_PLAIN);
      continue;
    }
    const auto source = source_of(m);
    if (!source) {
      refuse(BAD_SOURCE);
      continue;
    }
    if (!seen.insert({bucket, skill}).second) {
      refuse("duplicate bucket_id/skill_id in payload");
      continue;
    }
    rows.push_back({bucket, skill, *source});
  }
  // The error is built by hand because its body carries the list of refused rows beside the
  // message.
  if (!errors.empty()) return std::unexpected(Error{400, Json{{"error", "validation failed"}, {"errors", errors}}});
  WriteTx tx(db);
  // An empty `mappings` array gets this far and clears the project's map. The rows inserted below
  // set no sync columns, so a skill that stays in the map still loses its recorded state.
  exec_sql(db, "DELETE FROM skills_map WHERE project_name = ?", {project});
  int written = 0;
  // A plain INSERT will do, unlike in add_map_row: the project's old rows are gone and `seen` has
  // kept repeated pairs out.
  for (const auto& r : rows)
    written += exec_sql(db, "INSERT INTO skills_map (project_name, bucket_id, skill_id, source) VALUES (?, ?, ?, ?)",
                        {project, r.bucket, r.skill, r.source});
  tx.commit();
  return Json{{"ok", true}, {"project_name", project}, {"written", written}, {"errors", Json::array()}};
}

Result<Json> delete_map_row(Db& db, const std::string& project, const std::string& bucket, const std::string& skill) {
  if (project.empty()) return fail(400, "project query param required");
  if (bucket.empty() || skill.empty()) return fail(400, "bucket and skill query params required");
  // The names are only compared, so they need no plain-name check. A row that does not exist is no
  // error; the reply then says `deleted` false.
  const int deleted = exec_sql(db, "DELETE FROM skills_map WHERE project_name = ? AND bucket_id = ? AND skill_id = ?",
                               {project, bucket, skill});
  return Json{{"ok", true}, {"project_name", project}, {"bucket_id", bucket}, {"skill_id", skill},
              {"deleted", deleted > 0}};
}

void set_sync_status(Db& db, const std::string& project, const std::string& skill_id, std::string_view status,
                     std::optional<int64_t> installed_version, const std::optional<std::string>& error) {
  // There is no bucket in the condition, so a skill id mapped from two buckets has both rows
  // updated. All three columns are overwritten: passing nullopt clears the stored version or
  // error, so a caller that wants to keep the old version must pass it again.
  exec_sql(db,
           "UPDATE skills_map SET last_sync_status = ?, installed_version = ?, last_sync_error = ? "
           "WHERE project_name = ? AND skill_id = ?",
           {std::string(status), installed_version ? Json(*installed_version) : Json(nullptr),
            error ? Json(*error) : Json(nullptr), project, skill_id});
}

void mark_synced(Db& db, const std::string& project, const std::string& skill_id) {
  // A skill without versions is stored as `ok` with a null installed version, which display_status
  // shows as "unknown".
  set_sync_status(db, project, skill_id, SYNC_OK, latest_version(db, skill_id), std::nullopt);
}

// A failed or deferred state wins over the version numbers: installed 2 with latest 3 gives
// "failed" after a failed sync, but "outdated" after a good one. Other states, such as `never`,
// are judged by the numbers alone, and an installed version above the latest counts as "ok".
std::string display_status(std::string_view last_sync_status, const Json& installed, const Json& latest) {
  if (last_sync_status == SYNC_FAILED) return "failed";
  if (last_sync_status == SYNC_DEFERRED_CONFLICT || last_sync_status == SYNC_DEFERRED_BRANCH)
    return std::string(last_sync_status);
  if (!installed.is_number_integer() || !latest.is_number_integer()) return "unknown";
  if (installed.get<int64_t>() < latest.get<int64_t>()) return "outdated";
  return "ok";
}

namespace {
// MAX over no rows is NULL, so a mapped skill without versions still appears, with a null
// latest_version. The query that embeds this must name skills_map `m`.
constexpr std::string_view LATEST_SQL =
    "(SELECT MAX(v.version) FROM skill_versions v WHERE v.skill_name = m.skill_id) AS latest_version";

// Expects rows that select installed_version, latest_version, last_sync_status and
// last_sync_error; the raw status is replaced by the displayed one.
Json with_status(Json rows) {
  for (auto& r : rows) {
    r["status"] = display_status(json_str(r, "last_sync_status"), r["installed_version"], r["latest_version"]);
    r.erase("last_sync_status");
    // The value has to be copied before the erase destroys it. Adding the key again puts it behind
    // `status` where Json keeps insertion order.
    const Json error = r["last_sync_error"];
    r.erase("last_sync_error");
    r["last_sync_error"] = error;
  }
  return rows;
}
}  // namespace

// Returns the rows of every project; narrowing them to what the caller may see is left to the
// get_skill_projects handler.
Json skill_projects(Db& db, const std::string& skill) {
  return with_status(query_rows(db,
                                "SELECT m.project_name, m.bucket_id, m.installed_version, " + std::string(LATEST_SQL) +
                                    ", m.last_sync_status, m.last_sync_error FROM skills_map m WHERE m.skill_id = ? "
                                    "ORDER BY m.project_name, m.bucket_id",
                                {skill}));
}

Json project_skill_versions(Db& db, const std::string& project) {
  return with_status(query_rows(db,
                                "SELECT m.bucket_id, m.skill_id, m.installed_version, " + std::string(LATEST_SQL) +
                                    ", m.last_sync_status, m.last_sync_error FROM skills_map m WHERE m.project_name = ? "
                                    "ORDER BY m.bucket_id, m.skill_id",
                                {project}));
}

Result<Json> skills_activated(Db& db, const std::string& project) {
  if (project.empty()) return fail(400, "project_name query parameter is required");
  // A failed or deferred sync counts as activated too, since only `never` is excluded. A NULL
  // status does not match, because comparing NULL with != is not true in SQL.
  const bool any = query_row(db, "SELECT 1 FROM skills_map WHERE project_name = ? AND last_sync_status != 'never' LIMIT 1",
                             {project})
                       .has_value();
  return Json{{"step_key", "skills_activated"}, {"status", any ? "complete" : "pending"}};
}

// ---- versions ----

std::optional<int64_t> latest_version(Db& db, const std::string& skill) {
  // The aggregate returns one NULL row for an unknown skill; callers take nullopt to mean that it
  // has no version yet.
  return json_int(query_value(db, "SELECT MAX(version) FROM skill_versions WHERE skill_name = ?", {skill}));
}

Result<Json> add_version(Db& db, const Json& body) {
  const std::string skill = trimmed(body, "skill_name");
  // Posted content is stored trimmed, while seed_versions stores the file as read, so a diff
  // between the two can show changed whitespace at the ends.
  const std::string content = trimmed(body, "content");
  if (skill.empty()) return fail(400, "skill_name is required");
  if (content.empty()) return fail(400, "content is required");
  auto optional_text = [&](std::string_view key) -> Json {
    auto it = body.find(key);
    return it != body.end() && it->is_string() && !it->get<std::string>().empty() ? *it : Json(nullptr);
  };
  // The next number is read and taken under one write lock, so concurrent
  // additions get distinct, consecutive numbers.
  WriteTx tx(db);
  // Without versions this gives 0 + 1 = 1; with a highest version of 4 it gives 5.
  const int64_t version = latest_version(db, skill).value_or(0) + 1;
  exec_sql(db,
           "INSERT INTO skill_versions (skill_name, version, content, summary, git_commit, created_at) "
           "VALUES (?, ?, ?, ?, ?, ?)",
           {skill, version, content, optional_text("summary"), optional_text("git_commit"), now_utc_z()});
  tx.commit();
  return Json{{"ok", true}, {"skill_name", skill}, {"version", version}};
}

Json list_versions(Db& db, const std::string& skill, std::optional<int64_t> limit) {
  Params params{skill};
  std::string sql =
      "SELECT version, summary, git_commit, created_at FROM skill_versions WHERE skill_name = ? ORDER BY version DESC";
  // Rows come newest first, so a limit of 2 on versions 1 to 5 keeps 5 and 4. The value is bound
  // after the skill to match the order of the placeholders.
  if (limit) {
    sql += " LIMIT ?";
    params.emplace_back(*limit);
  }
  return query_rows(db, sql, params);
}

Result<Json> version_content(Db& db, const std::string& skill, int64_t version) {
  auto content = query_text(db, "SELECT content FROM skill_versions WHERE skill_name = ? AND version = ?", {skill, version});
  if (!content) return fail(404, "version not found");
  return Json{{"content", *content}};
}

// `from` may be the higher number; the diff then runs backwards. For a skill `lint`, 2 and 3 are
// labelled `lint@v2` and `lint@v3`.
Result<Json> version_diff(Db& db, const std::string& skill, int64_t from, int64_t to) {
  const std::string sql = "SELECT content FROM skill_versions WHERE skill_name = ? AND version = ?";
  auto a = query_text(db, sql, {skill, from});
  auto b = query_text(db, sql, {skill, to});
  if (!a || !b) return fail(404, "one or both versions not found");
  const std::string label = skill + "@v";
  return Json{{"diff", unified_diff(*a, *b, label + std::to_string(from), label + std::to_string(to))},
              {"from_version", from},
              {"to_version", to}};
}

Result<Json> seed_versions(Db& db, const std::filesystem::path& library, const std::optional<std::string>& commit) {
  std::error_code ec;
  if (!std::filesystem::is_directory(library, ec)) return fail(500, "skills directory not found: " + library.string());
  const auto skills = library_skills(library);
  Json seeded = Json::array();
  int skipped = 0;
  WriteTx tx(db);
  for (const auto& s : skills) {
    const auto content = read_file(s.dir / "SKILL.md");
    // Running the seed again adds nothing for skills that already have a version. The check sees
    // this transaction's own inserts, so an id listed twice is seeded once. `skipped` also counts
    // skills whose SKILL.md could not be read.
    if (!content || latest_version(db, s.id)) {
      ++skipped;
      continue;
    }
    exec_sql(db,
             "INSERT INTO skill_versions (skill_name, version, content, summary, git_commit, created_at) "
             "VALUES (?, 1, ?, 'Initial version', ?, ?)",
             {s.id, *content, commit ? Json(*commit) : Json(nullptr), now_utc_z()});
    seeded.push_back(s.id);
  }
  tx.commit();
  return Json{{"ok", true}, {"seeded", seeded.size()}, {"skipped", skipped}, {"skills", seeded}};
}

// ---- enhancements ----

Json list_enhancements(Db& db, const std::string& bucket, const std::string& skill) {
  return query_rows(db,
                    "SELECT id, bucket_id, skill_id, body, severity, created_at FROM skill_enhancements "
                    "WHERE bucket_id = ? AND skill_id = ? ORDER BY id",
                    {bucket, skill});
}

Result<Json> add_enhancement(Db& db, const std::string& bucket, const std::string& skill, const Json& body) {
  if (bucket.empty() || skill.empty()) return fail(400, "bucket_id and skill_id are required");
  const std::string text = trimmed(body, "body");
  if (text.empty()) return fail(400, "body is required");
  std::string severity = trimmed(body, "severity");
  if (severity.empty()) severity = "needs-review";
  exec_sql(db, "INSERT INTO skill_enhancements (bucket_id, skill_id, body, severity, created_at) VALUES (?, ?, ?, ?, ?)",
           {bucket, skill, text, severity, now_local_seconds()});
  // The id belongs to the connection's latest insert, so it must be read before anything else is
  // inserted on it.
  return Json{{"ok", true}, {"id", last_insert_id(db)}, {"bucket_id", bucket}, {"skill_id", skill}};
}

Result<Json> delete_enhancement(Db& db, int64_t id, const std::optional<std::pair<std::string, std::string>>& of_skill) {
  const int deleted =
      of_skill ? exec_sql(db, "DELETE FROM skill_enhancements WHERE id = ? AND bucket_id = ? AND skill_id = ?",
                          {id, of_skill->first, of_skill->second})
               : exec_sql(db, "DELETE FROM skill_enhancements WHERE id = ?", {id});
  // No deleted row means either an unknown id or, with of_skill given, a note that belongs to
  // another skill; the reply does not tell them apart.
  if (deleted == 0) return std::unexpected(Error{404, Json{{"ok", false}, {"error", "enhancement not found"}}});
  if (of_skill) return Json{{"ok", true}};
  return Json{{"ok", true}, {"id", id}};
}

Json enhancements_token_usage(Db& db) {
  // Ties in token_usage are broken by id, which keeps the order stable. add_enhancement does not
  // fill that column.
  return Json{{"enhancements",
               query_rows(db,
                          "SELECT id, bucket_id, skill_id, body, token_usage FROM skill_enhancements "
                          "WHERE token_usage IS NOT NULL ORDER BY token_usage DESC, id")}};
}

}  // namespace kav::skills
