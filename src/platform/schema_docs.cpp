/*
 * Parses entity blocks out of schema documents, compares two parses, and keeps documents, numbered
 * snapshots and a diff history in three tables. A sync replaces the cross-database document, adds
 * a snapshot if the text changed, and logs a diff if the entities changed. A restore copies a
 * snapshot's text back into the document and records that as a further snapshot, so existing
 * versions are not rewritten. Sync and restore each do their reads and writes in one write
 * transaction, committed last, and turn exceptions into a 400.
 */
#include "platform/schema_docs.hpp"

#include "common/clock.hpp"
#include "common/text.hpp"

namespace kav::platform {
namespace {

// The doc_type of the project-wide document. Its rows carry a NULL db_name, so lookups for it pass
// null.
constexpr const char* CROSS_DB = "cross_db";

// Bytes from 0x80 up count as word characters, which keeps UTF-8 names whole: an é is the two
// bytes C3 A9. The parameter is unsigned because std::isalnum is undefined for negative values.
bool word_char(unsigned char c) {
  return std::isalnum(c) || c == '_' || c >= 0x80;
}
// A fixed set, so the result does not depend on the locale as std::isspace does.
bool space_char(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Local time, to the second, in the ISO form these tables keep.
std::string local_iso_seconds() {
  // Index 10 is the separator after the ten characters of the date: "2024-05-01 09:30:00" becomes
  // "2024-05-01T09:30:00".
  std::string s = now_local_seconds();
  s[10] = 'T';
  return s;
}

// Linear search over a vector of pairs, which keeps fields in document order where a map would
// sort them. The pointer is good only until the vector grows.
template <class T>
T* find_named(std::vector<T>& items, std::string_view name) {
  for (auto& i : items)
    if (i.first == name) return &i;
  return nullptr;
}

const SchemaEntity* find_entity(const std::vector<SchemaEntity>& entities, std::string_view name) {
  for (const auto& e : entities)
    if (e.name == name) return &e;
  return nullptr;
}

// Field names are dropped, since each definition already contains its name.
Json definitions(const SchemaEntity& e) {
  Json out = Json::array();
  for (const auto& [name, def] : e.fields) out.push_back(def);
  return out;
}

// The document of (project, type, database); a null database is one key.
std::optional<Json> find_doc(Db& db, const std::string& project, const std::string& doc_type, const Json& db_name) {
  // Uses IS because = against NULL is never true in SQL, and the cross-database row would not be
  // found.
  return query_row(db,
                   "SELECT id, content, generated_at, databases_json FROM db_schema_docs "
                   "WHERE project_name = ? AND doc_type = ? AND db_name IS ?",
                   {project, doc_type, db_name});
}

// Call it inside a write transaction: it reads the highest version and then inserts the next, and
// two writers interleaving there could pick the same number.
int64_t add_snapshot(Db& db, const std::string& project, const std::string& doc_type, const Json& db_name,
                     const std::string& content, const char* run_type, const std::string& stamp) {
  const Json top = query_value(db,
                               "SELECT MAX(version_num) FROM db_schema_snapshots "
                               "WHERE project_name = ? AND doc_type = ? AND db_name IS ?",
                               {project, doc_type, db_name});
  // MAX over no rows is NULL, so the first snapshot gets version 1; after version 4 comes 5. Each
  // project, type and database counts separately.
  const int64_t version = (top.is_null() ? 0 : top.get<int64_t>()) + 1;
  exec_sql(
      db,
      "INSERT INTO db_schema_snapshots (project_name, doc_type, db_name, version_num, content, run_type, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      {project, doc_type, db_name, version, content, run_type, stamp});
  return version;
}

Error snapshot_missing(int64_t id) {
  return detail_error(404, "snapshot " + std::to_string(id) + " not found");
}

}  // namespace

// Scans for brace pairs and takes the word before each as the entity name. "USER {", "int id PK",
// "string email", "}" on four lines give USER with the fields id -> "int id PK" and email ->
// "string email". Text outside the blocks is passed over.
std::vector<SchemaEntity> parse_schema_entities(std::string_view text) {
  std::vector<SchemaEntity> out;
  size_t from = 0;
  while (from < text.size()) {
    const size_t open = text.find('{', from);
    if (open == std::string_view::npos) break;
    const size_t close = text.find('}', open);
    // With no closing brace left, no later block can be complete either, so the scan ends and the
    // open block is dropped.
    if (close == std::string_view::npos) break;
    // The word right before the brace (white space allowed between them).
    size_t end = open;
    while (end > from && space_char(text[end - 1])) --end;
    // Walks back over the name but not past from, so it cannot reach into the block read before.
    size_t start = end;
    while (start > from && word_char(text[start - 1])) --start;
    // A brace without a name is skipped alone, not up to its closing brace, so that a named block
    // inside is still found: in "{ A { int x } }" the second brace yields A.
    if (start == end) {
      from = open + 1;
      continue;
    }
    SchemaEntity entity{std::string(text.substr(start, end - start)), {}};
    for (const auto& line : split(text.substr(open + 1, close - open - 1), '\n')) {
      const auto tokens = split_whitespace(line);
      // A field needs at least a type and a name, so blank lines and single words are left out.
      if (tokens.size() < 2) continue;
      // Joining with single spaces makes spacing irrelevant to the diff: "int   id  PK" and "int
      // id PK" are equal.
      const std::string def = join(tokens, " ");
      // The second token is the field's name. A repeated name keeps its first position but takes
      // the later definition.
      if (auto* f = find_named(entity.fields, tokens[1]))
        f->second = def;
      else
        entity.fields.emplace_back(tokens[1], def);
    }
    // A later block of the same name replaces the earlier one in its place.
    auto same = std::find_if(out.begin(), out.end(), [&](const SchemaEntity& e) { return e.name == entity.name; });
    if (same != out.end())
      *same = std::move(entity);
    else
      out.push_back(std::move(entity));
    from = close + 1;
  }
  return out;
}

// Entities and fields are matched by name, so a rename shows up as one removed and one added, and
// a change of order does not show at all.
Json structural_diff(const std::vector<SchemaEntity>& before, const std::vector<SchemaEntity>& after) {
  Json added = Json::array(), removed = Json::array(), modified = Json::array();
  for (const auto& e : after) {
    const SchemaEntity* old = find_entity(before, e.name);
    // A new entity is reported whole and has no old fields to compare, hence the continue.
    if (!old) {
      added.push_back(Json{{"name", e.name}, {"fields", definitions(e)}});
      continue;
    }
    Json f_added = Json::array(), f_removed = Json::array(), f_modified = Json::array();
    for (const auto& [name, def] : e.fields) {
      // Same name with another definition counts as modified: "int id" turned into "bigint id" is
      // reported with both texts.
      auto it = std::find_if(old->fields.begin(), old->fields.end(), [&](const auto& f) { return f.first == name; });
      if (it == old->fields.end())
        f_added.push_back(def);
      else if (it->second != def)
        f_modified.push_back(Json{{"old", it->second}, {"new", def}});
    }
    for (const auto& [name, def] : old->fields)
      if (std::none_of(e.fields.begin(), e.fields.end(), [&](const auto& f) { return f.first == name; }))
        f_removed.push_back(def);
    // Entities without a field change are left out, so empty arrays in the result mean nothing
    // structural changed.
    if (!f_added.empty() || !f_removed.empty() || !f_modified.empty())
      modified.push_back(Json{{"name", e.name}, {"added", f_added}, {"removed", f_removed}, {"modified", f_modified}});
  }
  for (const auto& e : before)
    if (!find_entity(after, e.name)) removed.push_back(Json{{"name", e.name}, {"fields", definitions(e)}});
  return Json{{"added", added}, {"removed", removed}, {"modified", modified}};
}

std::string diff_summary(const Json& diff) {
  std::vector<std::string> parts;
  const Json& added = diff["added"];
  if (!added.empty()) {
    std::vector<std::string> names;
    // Names at most three: five new tables A to E give "5 added (A, B, C...)". Removed and
    // modified tables are only counted.
    for (size_t i = 0; i < added.size() && i < 3; ++i) names.push_back(added[i]["name"].get<std::string>());
    parts.push_back(std::to_string(added.size()) + " added (" + join(names, ", ") + (added.size() > 3 ? "..." : "") +
                    ")");
  }
  if (!diff["removed"].empty()) parts.push_back(std::to_string(diff["removed"].size()) + " removed");
  if (!diff["modified"].empty()) parts.push_back(std::to_string(diff["modified"].size()) + " modified");
  if (parts.empty()) return "No structural changes";
  return "Tables: " + join(parts, "; ");
}

Result<Json> sync_cross_db_doc(Db& db, const std::string& project, const std::string& content, const Json& databases) {
  try {
    const std::string stamp = local_iso_seconds();
    // Read, compare and write under one write lock: two syncs at once cannot
    // both create the project's one cross-database document.
    WriteTx tx(db);
    auto doc = find_doc(db, project, CROSS_DB, nullptr);
    // Without a stored document the old text is empty, so the diff lists each parsed entity as
    // added.
    const std::string old_content = doc ? (*doc)["content"].get<std::string>() : std::string();
    // Updates even when the text is the same, so generated_at and the database list stay current.
    if (doc)
      exec_sql(db, "UPDATE db_schema_docs SET content = ?, generated_at = ?, databases_json = ? WHERE id = ?",
               {content, stamp, dump_line(databases), (*doc)["id"]});
    else
      exec_sql(db,
               "INSERT INTO db_schema_docs (project_name, doc_type, db_name, content, generated_at, databases_json) "
               "VALUES (?, ?, NULL, ?, ?, ?)",
               {project, CROSS_DB, content, stamp, dump_line(databases)});
    // The !doc test matters for a first sync with empty content: the texts would compare equal and
    // version 1 would be missing.
    if (!doc || old_content != content)
      add_snapshot(db, project, CROSS_DB, nullptr, content, doc ? "update" : "initial", stamp);
    // Compares entities, not text: an edit to the surrounding prose yields a snapshot but no
    // history entry.
    const Json diff = structural_diff(parse_schema_entities(old_content), parse_schema_entities(content));
    const std::string summary = diff_summary(diff);
    // Stays null in the reply when no history row is written.
    Json history_id = nullptr;
    if (!diff["added"].empty() || !diff["removed"].empty() || !diff["modified"].empty()) {
      exec_sql(db,
               "INSERT INTO schema_diff_history (project_name, accepted_at, summary, diff_json) VALUES (?, ?, ?, ?)",
               {project, stamp, summary, dump_line(diff)});
      history_id = last_insert_id(db);
    }
    tx.commit();
    return Json{{"ok", true},   {"generated_at", stamp}, {"databases", databases},
                {"diff", diff}, {"summary", summary},    {"diff_history_id", history_id}};
  } catch (const std::exception& e) {
    // An exception before the commit skips it, so the document, snapshot and history are stored
    // together or not at all.
    return fail(400, e.what());
  }
}

Result<Json> get_cross_db_doc(Db& db, const std::string& project) {
  auto doc = find_doc(db, project, CROSS_DB, nullptr);
  if (!doc) return fail(404, "not found");
  // A NULL, unreadable or non-array list is answered as [] instead of failing the read. A document
  // inserted by a restore has NULL here.
  Json databases = Json::array();
  if (const Json& stored = (*doc)["databases_json"]; stored.is_string())
    if (auto parsed = parse_json(stored.get<std::string>()); parsed && parsed->is_array()) databases = *parsed;
  return Json{{"content", (*doc)["content"]}, {"generated_at", (*doc)["generated_at"]}, {"databases", databases}};
}

Json list_schema_snapshots(Db& db, const std::string& project, const std::string& doc_type,
                           const std::optional<std::string>& db_name) {
  // A missing db_name must be bound as NULL for IS to select the rows without a database.
  return Json{{"snapshots", query_rows(db,
                                       "SELECT id, version_num, run_type, created_at FROM db_schema_snapshots "
                                       "WHERE project_name = ? AND doc_type = ? AND db_name IS ? "
                                       "ORDER BY version_num DESC, id DESC",
                                       {project, doc_type, db_name ? Json(*db_name) : Json(nullptr)})}};
}

Result<Json> get_schema_snapshot(Db& db, const std::string& project, int64_t snapshot_id) {
  // The project is part of the condition, so another project's snapshot id answers 404.
  auto row = query_row(db,
                       "SELECT id, doc_type, db_name, version_num, content, run_type, created_at "
                       "FROM db_schema_snapshots WHERE id = ? AND project_name = ?",
                       {snapshot_id, project});
  if (!row) return std::unexpected(snapshot_missing(snapshot_id));
  return *row;
}

Result<Json> restore_schema_snapshot(Db& db, const std::string& project, int64_t snapshot_id) {
  try {
    const std::string stamp = local_iso_seconds();
    WriteTx tx(db);
    auto snap =
        query_row(db, "SELECT doc_type, db_name, content FROM db_schema_snapshots WHERE id = ? AND project_name = ?",
                  {snapshot_id, project});
    if (!snap) return std::unexpected(snapshot_missing(snapshot_id));
    const std::string doc_type = (*snap)["doc_type"].get<std::string>();
    const Json& db_name = (*snap)["db_name"];
    const Json& content = (*snap)["content"];
    // Snapshots hold no database list: an existing document keeps its own, and a new row starts
    // with NULL. No diff history entry is written on this path.
    if (auto doc = find_doc(db, project, doc_type, db_name))
      exec_sql(db, "UPDATE db_schema_docs SET content = ?, generated_at = ? WHERE id = ?",
               {content, stamp, (*doc)["id"]});
    else
      exec_sql(db,
               "INSERT INTO db_schema_docs (project_name, doc_type, db_name, content, generated_at, databases_json) "
               "VALUES (?, ?, ?, ?, ?, NULL)",
               {project, doc_type, db_name, content, stamp});
    // Restoring version 2 when 5 is the latest adds version 6 with the text of version 2.
    const int64_t version = add_snapshot(db, project, doc_type, db_name, content.get<std::string>(), "restore", stamp);
    tx.commit();
    return Json{{"ok", true}, {"version_num", version}, {"restored_at", stamp}};
  } catch (const std::exception& e) {
    return fail(400, e.what());
  }
}

Json list_schema_diffs(Db& db, const std::string& project) {
  // The list leaves out diff_json; get_schema_diff reads it for a single entry.
  return Json{{"entries", query_rows(db,
                                     "SELECT id, accepted_at, summary FROM schema_diff_history "
                                     "WHERE project_name = ? ORDER BY id DESC",
                                     {project})}};
}

Result<Json> get_schema_diff(Db& db, const std::string& project, int64_t entry_id) {
  auto row = query_row(db,
                       "SELECT id, accepted_at, summary, diff_json FROM schema_diff_history "
                       "WHERE id = ? AND project_name = ?",
                       {entry_id, project});
  if (!row) return fail(404, "diff history entry " + std::to_string(entry_id) + " not found");
  Json diff = nullptr;
  // A stored diff that cannot be parsed becomes null, and the rest of the entry is still returned.
  if ((*row)["diff_json"].is_string())
    diff = parse_json((*row)["diff_json"].get<std::string>()).value_or(Json(nullptr));
  return Json{
      {"id", (*row)["id"]}, {"accepted_at", (*row)["accepted_at"]}, {"summary", (*row)["summary"]}, {"diff", diff}};
}

}  // namespace kav::platform
