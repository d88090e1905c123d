/*
 * Stores a project's custom documents, their numbered version history and their categories, all as
 * rows in the database. Two sets of routes, bare and project, share the row, version and revert
 * helpers but differ in defaults, time stamps and error texts. A route that changes a document
 * opens a write transaction, loads the row by id and project, works from that row and commits
 * last, so an early error return leaves before the commit. Version numbering, lookup and deletion
 * all depend on whether the document is the sole one of its type in the project, because older
 * version rows name a type instead of a document.
 */
#include "planning/documents.hpp"

#include <algorithm>
#include <set>

#include "common/clock.hpp"
#include "common/text.hpp"
#include "planning/fields.hpp"
#include "runtime/profile.hpp"
#include "runtime/sql.hpp"

namespace kav::planning {
namespace {

// Leaves out the content column, so listings stay small; the full text comes from
// doc_with_content.
constexpr std::string_view LIST_COLUMNS =
    "id, doc_type, name, description, content_type, category, library_category, source_skill, update_signal, "
    "update_signal_enabled, content_structure";
constexpr std::string_view DOC_ORDER = "ORDER BY category, name, id";

std::unexpected<Error> doc_missing() {
  return fail(404, "custom doc not found");
}

bool is_library_category(std::string_view v) {
  return std::find(std::begin(LIBRARY_CATEGORIES), std::end(LIBRARY_CATEGORIES), v) != std::end(LIBRARY_CATEGORIES);
}
// A reserved type overrides the library category a caller sends: both create routes and update_doc
// force it to platform.
bool is_reserved_type(std::string_view v) {
  return std::find(std::begin(RESERVED_PLATFORM_DOC_TYPES), std::end(RESERVED_PLATFORM_DOC_TYPES), v) !=
         std::end(RESERVED_PLATFORM_DOC_TYPES);
}
std::unexpected<Error> bad_library() {
  return fail(400, "library_category must be one of managed, custom, platform, artifacts");
}

// html is a desktop-only content type: a hosted browser must not render a
// tenant's markup. Decided at each call, as the profile may be switched in tests.
std::vector<std::string> allowed_content_types() {
  std::vector<std::string> out{"markdown", "text", "image"};
  if (IS_DESKTOP()) out.push_back("html");
  return out;
}
bool content_type_allowed(const std::string& type) {
  const auto allowed = allowed_content_types();
  return std::find(allowed.begin(), allowed.end(), type) != allowed.end();
}
std::unexpected<Error> bad_content_type() {
  return fail(400, "content_type must be one of " + join(allowed_content_types(), ", "));
}

// `content` as text: absent and null read as the fallback, anything else but text is refused.
Result<std::string> content_member(const Json& body, const std::string& fallback) {
  // Callers choose what a missing text means through the fallback: the create routes pass "",
  // while save_version passes the stored content so that a call without text snapshots the
  // document as it stands.
  auto it = body.find("content");
  if (it == body.end() || it->is_null()) return fallback;
  if (!it->is_string()) return fail(400, "content must be a string");
  return it->get<std::string>();
}

// A member as text when it is text or a number (ids arrive both ways), else "".
std::string loose_text(const Json& body, std::string_view key) {
  // For example, " 7 " and the integer 7 both give "7", while 7.5, true and null give "", which
  // text_or_null then turns into NULL.
  auto it = body.find(key);
  if (it == body.end()) return "";
  if (it->is_string()) return strip(it->get<std::string>());
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  return "";
}
Json text_or_null(std::string v) {
  return v.empty() ? Json(nullptr) : Json(std::move(v));
}

// The columns both create routes fill the same way; the caller adds the rest.
ColumnValues new_doc_row(const std::string& project, const std::string& doc_type, const std::string& name,
                         const Json& body, const std::string& content_type, const std::string& content,
                         const std::string& category, const std::string& library, const std::string& stamp) {
  // Expects values the caller has already checked and defaulted, since nothing is refused here.
  // Both time columns get the same stamp, so a fresh row has equal created_at and updated_at. The
  // phase is left to the caller because the two routes read it differently, and template_id is set
  // by create_doc alone.
  ColumnValues row;
  row.set("project_name", project);
  row.set("doc_type", doc_type);
  row.set("name", name);
  row.set("description", trimmed_or_null(body, "description"));
  row.set("content_type", content_type);
  row.set("content", content);
  row.set("created_at", stamp);
  row.set("updated_at", stamp);
  row.set("category", text_or_null(category));
  row.set("service_id", text_or_null(loose_text(body, "service_id")));
  row.set("library_category", library);
  for (const char* key : {"source_skill", "update_signal", "content_structure"})
    row.set(key, trimmed_or_null(body, key));
  return row;
}

// The project in the condition makes a document of another project read as missing. Later
// statements that filter by id alone rely on this lookup having succeeded first.
std::optional<Json> doc_row(Db& db, const std::string& project, int64_t id) {
  return query_row(db, "SELECT * FROM custom_docs WHERE id = ? AND project_name = ?", {id, project});
}

// Must run in the transaction that inserts the document, so that a document never appears without
// its default checklist. OR IGNORE lets a row that already exists stand instead of failing the
// whole creation.
void seed_checklist(Db& db, int64_t doc_id, const std::string& project, const std::string& stamp) {
  for (auto skill : DEFAULT_SKILL_CATEGORIES)
    exec_sql(db,
             "INSERT OR IGNORE INTO custom_doc_skill_categories (custom_doc_id, skill_category, project_name, "
             "created_at) VALUES (?, ?, ?, ?)",
             {doc_id, std::string(skill), project, stamp});
}

// ---- versions ----
// Legacy version rows carry no doc_id and are addressed by (project, filename =
// doc_type). They belong to a document only while it is the one document of its
// project with that type; otherwise they could be a sibling's history.

bool single_owner(Db& db, const Json& doc) {
  // The count includes the document itself, so 1 means it has no sibling. Two documents of type
  // "spec" with different names give 2, and neither may then claim the legacy rows.
  return query_value(db, "SELECT COUNT(*) FROM custom_docs WHERE project_name = ? AND doc_type = ?",
                     {doc["project_name"], doc["doc_type"]}) == 1;
}

// Has two placeholders, bound in the order project, document type; a further condition such as the
// version key is appended after them and bound last.
constexpr std::string_view LEGACY = "doc_id IS NULL AND project_name = ? AND filename = ?";

// Numbers continue above both the document's own rows and the legacy rows it may claim. With own
// versions up to 2 and legacy versions up to 5, the result is 6 for a sole owner but 3 when a
// sibling shares the type. With no rows at all COALESCE gives 0, so the first version is 1.
int64_t next_version_num(Db& db, const Json& doc) {
  int64_t top = query_value(db, "SELECT COALESCE(MAX(version_num), 0) FROM doc_versions WHERE doc_id = ?", {doc["id"]})
                    .get<int64_t>();
  if (single_owner(db, doc))
    top = std::max(
        top, query_value(db, "SELECT COALESCE(MAX(version_num), 0) FROM doc_versions WHERE " + std::string(LEGACY),
                         {doc["project_name"], doc["doc_type"]})
                 .get<int64_t>());
  return top + 1;
}

// Inserts the next version of the document: {"id", "version_num"}. Callers
// hold a write transaction, so two writers never compute the same number.
Json insert_version(Db& db, const Json& doc, const std::string& content, const std::string& stamp) {
  // The number must be computed before the insert, as the new row would otherwise count towards
  // its own maximum.
  const int64_t num = next_version_num(db, doc);
  exec_sql(db,
           "INSERT INTO doc_versions (project_name, filename, version_num, content, uploaded_at, doc_id) "
           "VALUES (?, ?, ?, ?, ?, ?)",
           {doc["project_name"], doc["doc_type"], num, content, stamp, doc["id"]});
  return Json{{"id", last_insert_id(db)}, {"version_num", num}};
}

// Legacy rows are listed only while the document has no version of its own; the two kinds are not
// merged. A number missing from the list can still be found by find_version, which tries the
// legacy rows whenever its own-row lookup fails.
Json version_list(Db& db, const Json& doc) {
  Json own = query_rows(db,
                        "SELECT id, version_num, uploaded_at FROM doc_versions WHERE doc_id = ? "
                        "ORDER BY version_num DESC, id DESC",
                        {doc["id"]});
  if (!own.empty() || !single_owner(db, doc)) return own;
  return query_rows(db,
                    "SELECT id, version_num, uploaded_at FROM doc_versions WHERE " + std::string(LEGACY) +
                        " ORDER BY version_num DESC, id DESC",
                    {doc["project_name"], doc["doc_type"]});
}

constexpr std::string_view VERSION_COLUMNS = "SELECT id, version_num, content, uploaded_at FROM doc_versions WHERE ";

// One version of the document, by number or by row id: its own row first, else a legacy row.
std::optional<Json> find_version(Db& db, const Json& doc, std::string_view key_column, int64_t key) {
  // The column name becomes part of the SQL text, so it has to be a fixed name from the code; the
  // callers here pass "version_num" or "id", and the key itself is bound. If several rows share a
  // number, the one with the highest id wins.
  const std::string key_clause = " AND " + std::string(key_column) + " = ? ORDER BY id DESC LIMIT 1";
  if (auto own = query_row(db, std::string(VERSION_COLUMNS) + "doc_id = ?" + key_clause, {doc["id"], key})) return own;
  if (!single_owner(db, doc)) return std::nullopt;
  return query_row(db, std::string(VERSION_COLUMNS) + std::string(LEGACY) + key_clause,
                   {doc["project_name"], doc["doc_type"], key});
}

// Shared by both revert routes, which pass their own stamp format and error texts. With versions 1
// to 3 stored, reverting to 1 saves the live text as version 4 and then copies the text of version
// 1 into the document, so reverted_to is 1 and new_version_num is 4. The highest version therefore
// holds the text that was replaced, not the live one.
Result<Json> revert_to(Db& db, const std::string& project, int64_t id, int64_t version_num, const std::string& stamp,
                       const std::string& missing_doc, const std::string& missing_version) {
  WriteTx tx(db);
  auto doc = doc_row(db, project, id);
  if (!doc) return fail(404, missing_doc);
  // Looked up before the insert below, so an unknown number ends the call without adding a history
  // row.
  auto version = find_version(db, *doc, "version_num", version_num);
  if (!version) return fail(404, missing_version);
  // What the revert overwrites stays in the history as the newest version.
  const Json saved = insert_version(db, *doc, json_str(*doc, "content"), stamp);
  exec_sql(db, "UPDATE custom_docs SET content = ?, updated_at = ? WHERE id = ?", {(*version)["content"], stamp, id});
  tx.commit();
  return Json{{"ok", true}, {"doc_id", id}, {"reverted_to", version_num}, {"new_version_num", saved["version_num"]}};
}

// Dereferences the result without a check and filters by id alone, so callers must already have
// confirmed through doc_row that the document exists in their project.
Json doc_with_content(Db& db, int64_t id) {
  return *query_row(db,
                    "SELECT id, doc_type, name, description, content_type, content, category, library_category, "
                    "source_skill, update_signal, update_signal_enabled, content_structure, template_id, created_at, "
                    "updated_at FROM custom_docs WHERE id = ?",
                    {id});
}

}  // namespace

// Turns the category, or the name when the category is blank, into a lowercase slug. "API & Design
// Notes" gives "api-design-notes": the space, the ampersand and the next space set one gap, which
// becomes a single hyphen before the "d". Text with no ASCII letter or digit, such as "!!!", gives
// "document".
std::string derive_doc_type(const std::string& category, const std::string& name) {
  const std::string source = to_lower(strip(strip(category).empty() ? name : category));
  std::string out;
  bool gap = false;
  for (char ch : source) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) {
      // The hyphen is written only when another kept character follows, so a trailing gap adds
      // nothing, and the test on out drops a leading one.
      if (gap && !out.empty()) out += '-';
      out += ch;
      gap = false;
    } else {
      gap = true;
    }
  }
  return out.empty() ? "document" : out;
}

std::optional<std::string> doc_project(Db& db, int64_t id) {
  return query_text(db, "SELECT project_name FROM custom_docs WHERE id = ?", {id});
}

std::optional<std::string> doc_category_project(Db& db, int64_t id) {
  return query_text(db, "SELECT project_name FROM custom_doc_categories WHERE id = ?", {id});
}

// ---- bare routes ----

Json list_docs_bare(Db& db, const std::string& project, const std::optional<std::string>& type,
                    const std::optional<std::string>& category) {
  Where where;
  where.add("project_name = ?", project).add_if("doc_type = ?", type).add_if("category = ?", category);
  return Json{{"custom_docs",
               select_rows(db, "SELECT " + std::string(LIST_COLUMNS) + ", created_at, updated_at FROM custom_docs",
                           where, DOC_ORDER)}};
}

// Unlike create_doc, it does not look for an existing document, so a repeated call inserts another
// row. It also defaults the library to managed and stores the initial content as a first version.
Result<Json> create_doc_bare(Db& db, const std::string& project, const Json& body) {
  const std::string name = strip(json_str(body, "name"));
  if (project.empty() || name.empty()) return fail(400, "project_name and name are required");
  const std::string category = strip(json_str(body, "category"));
  std::string doc_type = strip(json_str(body, "doc_type"));
  if (doc_type.empty()) doc_type = derive_doc_type(category, name);
  std::string library = strip(json_str(body, "library_category"));
  if (library.empty()) library = "managed";
  // Applied after the default and before the check, so a reserved type ends up as platform even if
  // the caller sent another or an unknown library.
  if (is_reserved_type(doc_type)) library = "platform";
  if (!is_library_category(library)) return bad_library();
  std::string content_type = strip(json_str(body, "content_type"));
  if (content_type.empty()) content_type = "markdown";
  // Other types (the skills graph is stored as json) are kept as given; only html is profile-bound.
  if (content_type == "html" && !IS_DESKTOP()) return bad_content_type();
  auto content = content_member(body, "");
  if (!content) return std::unexpected(content.error());

  const std::string stamp = local_minute(now());
  ColumnValues row = new_doc_row(project, doc_type, name, body, content_type, *content, category, library, stamp);
  row.set("phase_id", text_or_null(loose_text(body, "phase_id")));
  WriteTx tx(db);
  insert_row(db, "custom_docs", row);
  // Has to be read before insert_version adds a row of its own, which would change the last
  // inserted id.
  const int64_t id = last_insert_id(db);
  // The row is read back because numbering needs its id, project and type. The first version is
  // normally 1, but if this is the sole document of its type and legacy rows reach 3, it gets 4.
  insert_version(db, *doc_row(db, project, id), *content, stamp);
  seed_checklist(db, id, project, stamp);
  tx.commit();
  return Json{{"ok", true}, {"doc_id", id}, {"doc_type", doc_type}};
}

Result<Json> list_versions_bare(Db& db, const std::string& project, int64_t doc_id) {
  if (project.empty()) return fail(400, "project query param required");
  auto doc = doc_row(db, project, doc_id);
  if (!doc) return fail(404, "custom doc not found: " + std::to_string(doc_id));
  return Json{{"versions", version_list(db, *doc)}};
}

Result<Json> revert_doc_bare(Db& db, const std::string& project, int64_t doc_id, const Json& body) {
  // A version that does not come out as an integer is answered with 400, before the database is
  // touched.
  const Json version = int_member(body, "version");
  if (project.empty() || !version.is_number_integer()) return fail(400, "project_name and version are required");
  const std::string n = std::to_string(doc_id);
  return revert_to(db, project, doc_id, version.get<int64_t>(), local_minute(now()), "custom doc not found: " + n,
                   "version " + std::to_string(version.get<int64_t>()) + " not found for doc " + n);
}

// ---- project routes ----

Result<Json> list_docs(Db& db, const std::string& project, const DocFilter& f) {
  if (f.library_category && !is_library_category(*f.library_category)) return bad_library();
  Where where;
  where.add("project_name = ?", project);
  // Service and phase ids are kept as text; unassigned rows join in on request.
  const auto by_id = [&](const char* column, const std::optional<int64_t>& id) {
    // Without an id there is no condition at all, so include_unassigned has an effect only
    // alongside a service or phase id.
    if (!id) return;
    const std::string c(column);
    // For service 3 the wider form matches "3", NULL and the empty string. The parentheses keep
    // the OR inside this one condition; without them it could escape the project filter.
    if (f.include_unassigned)
      where.add("(" + c + " = ? OR " + c + " IS NULL OR " + c + " = '')", std::to_string(*id));
    else
      where.add(c + " = ?", std::to_string(*id));
  };
  by_id("service_id", f.service_id);
  by_id("phase_id", f.phase_id);
  where.add_if("library_category = ?", f.library_category).add_if("source_skill = ?", f.source_skill);
  return select_rows(db,
                     "SELECT " + std::string(LIST_COLUMNS) + ", template_id, created_at, updated_at FROM custom_docs",
                     where, DOC_ORDER);
}

Result<Json> get_doc(Db& db, const std::string& project, int64_t id) {
  if (!doc_row(db, project, id)) return doc_missing();
  return doc_with_content(db, id);
}

// Validation comes before the search for an existing document, so a bad body is refused even when
// the document is already there. No version row is written here; the history begins with the first
// save_version or revert.
Result<CreatedDoc> create_doc(Db& db, const std::string& project, const Json& body) {
  const std::string name = strip(json_str(body, "name"));
  if (name.empty()) return fail(400, "name is required");
  const std::string category = strip(json_str(body, "category"));
  std::string doc_type = strip(json_str(body, "doc_type"));
  if (doc_type.empty()) doc_type = derive_doc_type(category, name);
  std::string content_type = to_lower(strip(json_str(body, "content_type")));
  if (content_type.empty()) content_type = "markdown";
  if (!content_type_allowed(content_type)) return bad_content_type();
  std::string library = strip(json_str(body, "library_category"));
  // Comes before the empty check, so a reserved type may omit library_category while other types
  // must supply it.
  if (is_reserved_type(doc_type)) library = "platform";
  if (library.empty()) return fail(400, "library_category is required");
  if (!is_library_category(library)) return bad_library();
  auto content = content_member(body, "");
  if (!content) return std::unexpected(content.error());
  const std::string template_id = strip(json_str(body, "template_id"));
  const Json phase = int_member(body, "phase_id");

  WriteTx tx(db);
  // The same type and name (or template and name) is the same document: answer it, write nothing.
  constexpr std::string_view EXISTING =
      "SELECT id, doc_type, name, description, content_type, content, category, template_id, created_at, updated_at "
      "FROM custom_docs WHERE project_name = ? AND name = ? AND ";
  // The search runs inside the write transaction, so two equal requests cannot both find nothing
  // and both insert. A match on type and name is preferred over one on template and name, and the
  // lowest id wins within each.
  auto existing = query_row(db, std::string(EXISTING) + "doc_type = ? ORDER BY id LIMIT 1", {project, name, doc_type});
  if (!existing && !template_id.empty())
    existing =
        query_row(db, std::string(EXISTING) + "template_id = ? ORDER BY id LIMIT 1", {project, name, template_id});
  // The flag tells the caller whether a row was created. For an existing document the rest of the
  // body, content included, is ignored.
  if (existing) return CreatedDoc{*existing, false};

  const std::string stamp = utc_iso_micro_tz(now());
  ColumnValues row = new_doc_row(project, doc_type, name, body, content_type, *content, category, library, stamp);
  row.set("template_id", text_or_null(template_id));
  // Stored as text, so 12 becomes "12", which is the form list_docs compares against.
  row.set("phase_id", phase.is_null() ? Json(nullptr) : Json(phase.dump()));
  insert_row(db, "custom_docs", row);
  const int64_t id = last_insert_id(db);
  seed_checklist(db, id, project, stamp);
  tx.commit();
  return CreatedDoc{*query_row(db,
                               "SELECT id, project_name, doc_type, name, description, content_type, content, category, "
                               "library_category, source_skill, template_id, service_id, phase_id, update_signal, "
                               "content_structure, update_signal_enabled, created_at, updated_at FROM custom_docs "
                               "WHERE id = ?",
                               {id}),
                    true};
}

// Collects the changes first and writes them with one update, so a refused field means none of the
// others are stored. A key absent from the body leaves its column alone. Changing the content here
// adds no version row.
Result<Json> update_doc(Db& db, const std::string& project, int64_t id, const Json& body) {
  WriteTx tx(db);
  auto doc = doc_row(db, project, id);
  if (!doc) return doc_missing();
  const std::string library_now = json_str(*doc, "library_category");
  // Managed and platform documents belong to the skills and generators that write them.
  const bool locked = library_now == "managed" || library_now == "platform";
  ColumnValues sets;
  for (const char* key : {"update_signal", "update_signal_enabled", "content_structure"}) {
    if (!body.contains(key)) continue;
    // Handled ahead of the lock test, so the switch can be flipped on managed and platform
    // documents even though the signal text itself cannot be changed there.
    if (std::string_view(key) == "update_signal_enabled") {
      sets.set(key, truthy(body[key]) ? 1 : 0);
      continue;
    }
    if (locked) return fail(400, std::string(key) + " cannot be set on a " + library_now + " document");
    sets.set(key, trimmed_or_null(body, key));
  }
  for (const char* key : {"category", "source_skill"})
    if (body.contains(key)) sets.set(key, trimmed_or_null(body, key));
  if (body.contains("library_category")) {
    Json library = trimmed_or_null(body, "library_category");
    // A reserved type stays platform whatever the body says, null included. For other types null
    // passes the check below and clears the column, and list_doc_categories then counts the
    // document as custom.
    if (is_reserved_type(json_str(*doc, "doc_type"))) library = "platform";
    if (!library.is_null() && !is_library_category(library.get<std::string>())) return bad_library();
    sets.set("library_category", library);
  }
  // A name cannot be cleared: one that trims to null is skipped, and if it was the only field
  // sent, the call ends in the 400 below.
  if (const Json name = trimmed_or_null(body, "name"); !name.is_null()) sets.set("name", name);
  if (body.contains("description")) {
    // The description is kept untrimmed here, unlike at creation; empty text or a value that is
    // not text clears it to NULL.
    const Json& d = body["description"];
    sets.set("description", d.is_string() && !d.get<std::string>().empty() ? d : Json(nullptr));
  }
  if (body.contains("content")) {
    // An explicit null empties the document, because the fallback is ""; leaving the key out is
    // what keeps the text.
    auto content = content_member(body, "");
    if (!content) return std::unexpected(content.error());
    sets.set("content", *content);
  }
  if (body.contains("content_type")) {
    // There is no markdown default on an update: a blank type is not among the allowed ones and is
    // refused.
    const std::string type = to_lower(strip(json_str(body, "content_type")));
    if (!content_type_allowed(type)) return bad_content_type();
    sets.set("content_type", type);
  }
  // Must come before updated_at is added, since the stamp would make the set non-empty and a body
  // without known fields would pass as a change.
  if (sets.empty()) return fail(400, "no fields to update");
  sets.set("updated_at", utc_iso_micro_tz(now()));
  update_rows(db, "custom_docs", sets, Where().add("id = ?", id));
  tx.commit();
  return doc_with_content(db, id);
}

// The document row goes last, after everything that refers to it, and one transaction covers all
// the deletes. Success is reported as a null value.
Result<Json> delete_doc(Db& db, const std::string& project, int64_t id) {
  WriteTx tx(db);
  auto doc = doc_row(db, project, id);
  if (!doc) return std::unexpected(Error{404, Json{{"ok", false}, {"error", "custom doc not found"}}, 0});
  // Decided while the document still exists: legacy rows go only with their one owner.
  if (single_owner(db, *doc))
    exec_sql(db, "DELETE FROM doc_versions WHERE " + std::string(LEGACY), {project, (*doc)["doc_type"]});
  exec_sql(db, "DELETE FROM doc_versions WHERE doc_id = ?", {id});
  // Foreign keys are off in this file: the document's bindings and checklist go by hand.
  exec_sql(db, "DELETE FROM milestone_doc_bindings WHERE custom_doc_id = ? AND project_name = ?", {id, project});
  exec_sql(db, "DELETE FROM epic_doc_bindings WHERE custom_doc_id = ? AND project_name = ?", {id, project});
  exec_sql(db, "DELETE FROM custom_doc_skill_categories WHERE custom_doc_id = ? AND project_name = ?", {id, project});
  exec_sql(db, "DELETE FROM custom_docs WHERE id = ?", {id});
  tx.commit();
  return Json(nullptr);
}

Result<Json> list_versions(Db& db, const std::string& project, int64_t id) {
  auto doc = doc_row(db, project, id);
  if (!doc) return doc_missing();
  return version_list(db, *doc);
}

// Here version_row is the row id from the version list, not the version number that revert_doc
// takes. The id of another document's version does not match and gives 404.
Result<Json> get_version(Db& db, const std::string& project, int64_t id, int64_t version_row) {
  auto doc = doc_row(db, project, id);
  if (!doc) return doc_missing();
  auto version = find_version(db, *doc, "id", version_row);
  if (!version) return fail(404, "version not found");
  return *version;
}

// With text in the body, that text becomes both the new version and the live content. Without it,
// or with null, the stored content is saved as a version and the document row, updated_at
// included, stays unchanged.
Result<Json> save_version(Db& db, const std::string& project, int64_t id, const Json& body) {
  WriteTx tx(db);
  auto doc = doc_row(db, project, id);
  if (!doc) return doc_missing();
  const bool given = body.contains("content") && !body["content"].is_null();
  auto content = content_member(body, json_str(*doc, "content"));
  if (!content) return std::unexpected(content.error());
  const std::string stamp = utc_iso_micro_tz(now());
  Json saved = insert_version(db, *doc, *content, stamp);
  if (given) exec_sql(db, "UPDATE custom_docs SET content = ?, updated_at = ? WHERE id = ?", {*content, stamp, id});
  tx.commit();
  // The reply calls the stamp created_at, while the table keeps it in uploaded_at.
  saved["created_at"] = stamp;
  return saved;
}

Result<Json> revert_doc(Db& db, const std::string& project, int64_t id, int64_t version_num) {
  return revert_to(db, project, id, version_num, utc_iso_micro_tz(now()), "custom doc not found",
                   "version " + std::to_string(version_num) + " not found");
}

// ---- document categories ----

Json list_doc_categories(Db& db, const std::string& project) {
  Json rows = query_rows(db,
                         "SELECT id, name, active, library_category, update_signal, content_structure "
                         "FROM custom_doc_categories WHERE project_name = ? ORDER BY name, id",
                         {project});
  // Keyed by name and library together: a stored "API" under custom does not hide documents filed
  // as "API" under managed, so both appear. Inactive rows are in the set too and also prevent a
  // second entry.
  std::set<std::pair<std::string, std::string>> present;
  for (const auto& r : rows) present.insert({json_str(r, "name"), json_str(r, "library_category")});
  // Categories that exist only as document text show up too, so every folder is listed.
  for (const auto& d : query_rows(db,
                                  "SELECT DISTINCT category, COALESCE(library_category, 'custom') AS library_category "
                                  "FROM custom_docs WHERE project_name = ? AND TRIM(COALESCE(category, '')) <> '' "
                                  "ORDER BY category, library_category",
                                  {project})) {
    // The insert doubles as the duplicate test, as second is false when the pair was already
    // there. Entries added below have a null id, which marks them as having no category row to
    // update.
    if (!present.insert({json_str(d, "category"), json_str(d, "library_category")}).second) continue;
    rows.push_back(Json{{"id", nullptr},
                        {"name", d["category"]},
                        {"active", 1},
                        {"library_category", d["library_category"]},
                        {"update_signal", nullptr},
                        {"content_structure", nullptr}});
  }
  // Puts the appended entries in name order among the stored ones. Stability matters for equal
  // names, where stored rows stay ahead of those derived from documents.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Json& a, const Json& b) { return json_str(a, "name") < json_str(b, "name"); });
  return rows;
}

// Asking for a category that exists returns it, reactivated if needed, instead of adding a second
// one. Its checklist is left as it is; the defaults are seeded only for a new row.
Result<Json> create_doc_category(Db& db, const std::string& project, const Json& body) {
  const std::string name = strip(json_str(body, "name"));
  if (name.empty()) return fail(400, "name is required");
  std::string library = strip(json_str(body, "library_category"));
  if (library.empty()) library = "custom";
  constexpr std::string_view FIND =
      "SELECT id, name, active, library_category FROM custom_doc_categories WHERE project_name = ? AND name = ? AND "
      "library_category = ?";
  WriteTx tx(db);
  if (auto row = query_row(db, FIND, {project, name, library})) {
    if ((*row)["active"] != 1) {
      exec_sql(db, "UPDATE custom_doc_categories SET active = 1 WHERE id = ?", {(*row)["id"]});
      (*row)["active"] = 1;
      tx.commit();
    }
    return *row;
  }
  exec_sql(db, "INSERT INTO custom_doc_categories (project_name, name, library_category) VALUES (?, ?, ?)",
           {project, name, library});
  // Taken before the checklist inserts below, which would move the last inserted id.
  const int64_t id = last_insert_id(db);
  const std::string stamp = utc_iso_micro_tz(now());
  for (auto skill : DEFAULT_SKILL_CATEGORIES)
    exec_sql(db,
             "INSERT OR IGNORE INTO custom_doc_category_skill_categories (category_id, skill_category, project_name, "
             "created_at) VALUES (?, ?, ?, ?)",
             {id, std::string(skill), project, stamp});
  tx.commit();
  return *query_row(db, FIND, {project, name, library});
}

// Changes only the signal and the structure; name, library and active state are not read from the
// body. A key sent as null clears its column.
Result<Json> update_doc_category(Db& db, const std::string& project, int64_t id, const Json& body) {
  ColumnValues sets;
  for (const char* key : {"update_signal", "content_structure"})
    if (body.contains(key)) sets.set(key, trimmed_or_null(body, key));
  WriteTx tx(db);
  constexpr std::string_view ROW =
      "SELECT id, name, library_category, update_signal, content_structure FROM custom_doc_categories "
      "WHERE id = ? AND project_name = ?";
  // Confirms that the category belongs to the project, which the update below does not test
  // because it filters by id alone.
  if (!query_row(db, ROW, {id, project})) return fail(404, "category not found");
  update_rows(db, "custom_doc_categories", sets, Where().add("id = ?", id));
  tx.commit();
  return *query_row(db, ROW, {id, project});
}

}  // namespace kav::planning
