/*
 * Keeps the registry of colour schemes and flow diagrams: a local row holds the name and metadata,
 * and a document reached through DocStore holds the content. The public functions check the JSON
 * body and split it into local columns and document fields, then hand both to the shared create,
 * get, update or delete step along with a Kind that names the table and its rules. No transaction
 * spans the two stores, so the order of the steps decides what is left behind when one fails. Bad
 * input and expected failures come back as an Error with an HTTP status, while unexpected database
 * errors are thrown.
 */
#include "design/registry.hpp"

#include <algorithm>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/text.hpp"
#include "runtime/sql.hpp"

namespace kav::design {
namespace {

// What differs between the two registries; the create, read, update and
// delete steps are the same for both.
struct Kind {
  // Put straight into SQL text, so it must remain a constant from this file and not come from
  // input.
  std::string_view table;
  // find_row appends its own WHERE clause, so this must end after the table name.
  std::string_view select;     // the columns of one row, project_name included
  // Leaves out project_name, which is the same for all rows of a listing.
  std::string_view list;       // the columns of a listing
  std::string_view not_found;  // 404 text
  // Start of the document's type; unique_doc_type adds a random part to it.
  std::string_view doc_prefix;
  std::string_view content_type;
  // Must agree with the table: the early check in name_taken gives a clean refusal, and the unique
  // index catches what slips past it.
  bool unique_names;  // one name per project (colour schemes)
};

constexpr Kind SCHEMES{
    .table = "color_schemes",
    .select = "SELECT id, project_name, custom_doc_id, name, created_at, updated_at FROM color_schemes",
    .list = "SELECT id, custom_doc_id, name, created_at, updated_at FROM color_schemes",
    .not_found = "color scheme not found",
    .doc_prefix = "design-color-scheme-",
    .content_type = "text",
    .unique_names = true,
};

constexpr Kind DIAGRAMS{
    .table = "flow_diagrams",
    .select =
        "SELECT id, project_name, custom_doc_id, name, diagram_type, format, created_at, updated_at "
        "FROM flow_diagrams",
    .list = "SELECT id, custom_doc_id, name, diagram_type, format, created_at, updated_at FROM flow_diagrams",
    .not_found = "diagram not found",
    .doc_prefix = "design-flow-diagram-",
    .content_type = "markdown",
    .unique_names = false,
};

// Shared by the early name check and the handler for a violated unique index, so both give the
// same 409.
std::unexpected<Error> duplicate_name(const std::string& name) {
  return fail(409, "a color scheme named '" + name + "' already exists in this project");
}

// except_id leaves one row out of the search. Scheme 5 named dark may be sent the name dark again,
// because the update passes 5; a create passes 0, which matches no row since AUTOINCREMENT ids
// start at 1.
bool name_taken(Db& db, const Kind& k, const std::string& project, const std::string& name, int64_t except_id) {
  return !query_value(db, "SELECT id FROM " + std::string(k.table) + " WHERE project_name = ? AND name = ? AND id != ?",
                      {project, name, except_id})
              .is_null();
}

// The project is part of the condition, so an id that belongs to another project is reported as
// not found.
std::optional<Json> find_row(Db& db, const Kind& k, const std::string& project, int64_t id) {
  return query_row(db, std::string(k.select) + " WHERE id = ? AND project_name = ?", {id, project});
}

// A member that may be absent or null (nullopt), or else must be text
// (returned stripped when `strip_it`).
Result<std::optional<std::string>> optional_text(const Json& body, std::string_view key, bool strip_it = true) {
  auto it = body.find(key);
  // The outer Result tells valid from invalid and the inner optional tells given from absent, so
  // callers test the two in turn.
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return fail(400, std::string(key) + " must be a string");
  // A text of blanks is still present after stripping, as an empty string; the callers decide
  // whether that means a default or an error.
  return strip_it ? strip(it->get<std::string>()) : it->get<std::string>();
}

// The list is written out by hand, so a new type has to be added here as well as to DIAGRAM_TYPES
// and the table's CHECK.
std::unexpected<Error> bad_diagram_type() {
  return fail(400, "diagram_type must be one of: flowchart, sequence, state, er, other");
}

bool is_diagram_type(std::string_view v) {
  return std::find(std::begin(DIAGRAM_TYPES), std::end(DIAGRAM_TYPES), v) != std::end(DIAGRAM_TYPES);
}

// Creates the backing document, then the row. The document goes again when
// the row cannot be stored, so Planning keeps no document nobody points at.
Result<Json> create_backed(Db& db, DocStore& docs, const Kind& k, const std::string& project, const std::string& name,
                           const std::string& content, const ColumnValues& extra) {
  // Refused before the document exists, so a duplicate leaves nothing in Planning.
  if (k.unique_names && name_taken(db, k, project, name, 0)) return duplicate_name(name);
  // Sent before any write transaction is opened, so the database is not locked during the remote
  // call.
  auto doc = docs.create(project, Json{{"doc_type", unique_doc_type(k.doc_prefix)},
                                       {"name", name},
                                       {"content", content},
                                       {"content_type", k.content_type}});
  if (!doc) return fail(502, "failed to create backing doc: " + doc.error());
  try {
    // Taken once, so a new row has equal created_at and updated_at values.
    const std::string stamp = local_seconds(now());
    ColumnValues row;
    row.set("project_name", project);
    row.set("custom_doc_id", *doc);
    row.set("name", name);
    // Carries the columns that one kind has and the other lacks: diagram_type and format for
    // diagrams, nothing for colour schemes.
    for (const auto& [column, value] : extra.items()) row.set(column, value);
    row.set("created_at", stamp);
    row.set("updated_at", stamp);
    // A racing create of the same name fails here on the unique index.
    WriteTx tx(db);
    insert_row(db, k.table, row);
    // Read before the commit, right after the insert, so that no later insert on this connection
    // can replace the value.
    const int64_t id = last_insert_id(db);
    tx.commit();
    return Json{{"ok", true}, {"id", id}, {"custom_doc_id", *doc}};
  } catch (const std::exception& e) {
    // The transaction object has been destroyed by now, so this remote call does not run inside
    // it. It comes before the test below because the document has to go whatever the error was.
    docs.discard(project, *doc);
    if (is_unique_violation(e)) return duplicate_name(name);
    // Anything but a name clash goes on to the caller as an exception.
    throw;
  }
}

Result<Json> get_backed(Db& db, DocStore& docs, const Kind& k, const std::string& project, int64_t id) {
  auto row = find_row(db, k, project, id);
  if (!row) return fail(404, k.not_found);
  // The row stands without its content: a document gone from Planning reads as empty.
  auto content = docs.content(project, (*row)["custom_doc_id"].get<int64_t>());
  (*row)["content"] = content ? *content : std::string();
  return std::move(*row);
}

// Sends name and content to the document first and writes the local fields
// only when Planning took them, so a refusal changes nothing.
Result<Json> update_backed(Db& db, DocStore& docs, const Kind& k, const std::string& project, int64_t id,
                           ColumnValues local, const Json& doc_fields) {
  auto row = find_row(db, k, project, id);
  if (!row) return fail(404, k.not_found);
  // The name is looked up only if it is being changed and the kind demands unique names. This
  // happens before Planning is called, so a clash leaves the document's name alone.
  if (const Json* name = local.find("name");
      name && k.unique_names && name_taken(db, k, project, name->get<std::string>(), id))
    return duplicate_name(name->get<std::string>());
  // diagram_type and format exist only in the row, so an update of just those makes no call to
  // Planning.
  if (!doc_fields.empty()) {
    auto sent = docs.update(project, (*row)["custom_doc_id"].get<int64_t>(), doc_fields);
    if (!sent) return fail(502, "failed to update backing doc: " + sent.error());
  }
  // Set even when only the content changed. The column list is therefore never empty, and the row
  // shows when its document was last updated from here.
  local.set("updated_at", local_seconds(now()));
  WriteTx tx(db);
  update_rows(db, k.table, local, Where().add("id = ?", id).add("project_name = ?", project));
  tx.commit();
  return Json{{"ok", true}, {"id", id}};
}

// The row goes first; the reply says whether its document went too.
Result<Json> delete_backed(Db& db, DocStore& docs, const Kind& k, const std::string& project, int64_t id) {
  // Opened before the lookup, so the row that is found is the one that gets deleted. The 404
  // return leaves without a commit.
  WriteTx tx(db);
  auto row = find_row(db, k, project, id);
  if (!row) return fail(404, k.not_found);
  exec_sql(db, "DELETE FROM " + std::string(k.table) + " WHERE id = ?", {id});
  tx.commit();
  // Runs after the commit, so a failing Planning call cannot bring the row back; it only turns
  // doc_deleted to false.
  const bool doc_deleted = docs.remove(project, (*row)["custom_doc_id"].get<int64_t>()).has_value();
  return Json{{"ok", true}, {"deleted", id}, {"doc_deleted", doc_deleted}};
}

// The id settles the order of diagrams that share a name, which keeps the listing stable.
Json list_rows(Db& db, const Kind& k, const std::string& project) {
  return select_rows(db, k.list, Where().add("project_name = ?", project), "ORDER BY name, id");
}

// Colour scheme content may be any JSON value; the document keeps its text.
std::string scheme_text(const Json& v) {
  // A string is stored as it is, without JSON quotes, while an object such as {"bg": "#fff"} is
  // stored as its compact JSON text.
  return v.is_string() ? v.get<std::string>() : dump_compact(v);
}

}  // namespace

// A UUID has 32 hex digits and four dashes. Without the dashes, and after the 20 characters of
// "design-color-scheme-", the result is 52 characters long.
std::string unique_doc_type(std::string_view prefix) {
  std::string hex = random_uuid();
  std::erase(hex, '-');
  return std::string(prefix) + hex;
}

// Compares whole strings, so "runbook" gives "planning" but "runbook-2" gives "unknown". The views
// returned point at literals and stay valid.
std::string_view classify_doc_type(std::string_view doc_type) {
  static constexpr std::string_view DESIGN[] = {"sdlc-stack", "api-design", "database-design", "frontend-flow",
                                                "infra-design"};
  static constexpr std::string_view PLANNING[] = {"runbook", "onboarding",        "contributing",
                                                  "adr-001", "refinement_prompt", "cross_db"};
  if (std::find(std::begin(DESIGN), std::end(DESIGN), doc_type) != std::end(DESIGN)) return "design";
  if (std::find(std::begin(PLANNING), std::end(PLANNING), doc_type) != std::end(PLANNING)) return "planning";
  return "unknown";
}

// ---- colour schemes ----

Json list_color_schemes(Db& db, const std::string& project) {
  return list_rows(db, SCHEMES, project);
}

Result<Json> get_color_scheme(Db& db, DocStore& docs, const std::string& project, int64_t id) {
  return get_backed(db, docs, SCHEMES, project, id);
}

Result<Json> create_color_scheme(Db& db, DocStore& docs, const std::string& project, const Json& body) {
  // Stripped before the test and before storage, so a name of blanks is refused and " dark " is
  // stored as "dark".
  const std::string name = strip(json_str(body, "name"));
  if (name.empty()) return fail(400, "name is required");
  auto content = body.find("content");
  // Only a missing or null content is refused; an empty string or an empty object is accepted.
  if (content == body.end() || content->is_null()) return fail(400, "content is required");
  return create_backed(db, docs, SCHEMES, project, name, scheme_text(*content), {});
}

Result<Json> update_color_scheme(Db& db, DocStore& docs, const std::string& project, int64_t id, const Json& body) {
  auto name = optional_text(body, "name");
  if (!name) return std::unexpected(name.error());
  ColumnValues local;
  Json doc_fields = Json::object();
  // The name goes into both sets because the row and the document each hold a copy of it; the
  // content goes to the document alone.
  if (*name) {
    if ((*name)->empty()) return fail(400, "name must not be empty");
    local.set("name", **name);
    doc_fields["name"] = **name;
  }
  if (auto content = body.find("content"); content != body.end() && !content->is_null())
    doc_fields["content"] = scheme_text(*content);
  // Testing doc_fields is enough here, since each field that can be updated is put into it.
  if (doc_fields.empty()) return fail(400, "no updatable fields provided");
  return update_backed(db, docs, SCHEMES, project, id, std::move(local), doc_fields);
}

Result<Json> delete_color_scheme(Db& db, DocStore& docs, const std::string& project, int64_t id) {
  return delete_backed(db, docs, SCHEMES, project, id);
}

// ---- flow diagrams ----

Json list_flow_diagrams(Db& db, const std::string& project) {
  return list_rows(db, DIAGRAMS, project);
}

Result<Json> get_flow_diagram(Db& db, DocStore& docs, const std::string& project, int64_t id) {
  return get_backed(db, docs, DIAGRAMS, project, id);
}

Result<Json> create_flow_diagram(Db& db, DocStore& docs, const std::string& project, const Json& body) {
  const std::string name = strip(json_str(body, "name"));
  if (name.empty()) return fail(400, "name is required");
  auto type = optional_text(body, "diagram_type");
  // A value that is not text gets the list of allowed types instead of the general "must be a
  // string" message.
  if (!type) return bad_diagram_type();
  // Absent, null and blank all become flowchart here. The update has no such default and refuses a
  // blank type.
  const std::string diagram_type = type->value_or("").empty() ? "flowchart" : **type;
  if (!is_diagram_type(diagram_type)) return bad_diagram_type();
  auto format = optional_text(body, "format");
  if (!format) return std::unexpected(format.error());
  // Not stripped, because leading spaces and line breaks belong to the diagram's text.
  auto content = optional_text(body, "content", false);
  if (!content) return std::unexpected(content.error());
  ColumnValues extra;
  extra.set("diagram_type", diagram_type);
  extra.set("format", format->value_or("").empty() ? "mermaid" : **format);
  return create_backed(db, docs, DIAGRAMS, project, name, content->value_or(""), extra);
}

Result<Json> update_flow_diagram(Db& db, DocStore& docs, const std::string& project, int64_t id, const Json& body) {
  ColumnValues local;
  Json doc_fields = Json::object();
  auto name = optional_text(body, "name");
  if (!name) return std::unexpected(name.error());
  if (*name) {
    if ((*name)->empty()) return fail(400, "name must not be empty");
    local.set("name", **name);
    doc_fields["name"] = **name;
  }
  auto type = optional_text(body, "diagram_type");
  if (!type) return bad_diagram_type();
  if (*type) {
    // An empty type fails this test too, as it is not among the allowed ones.
    if (!is_diagram_type(**type)) return bad_diagram_type();
    local.set("diagram_type", **type);
  }
  auto format = optional_text(body, "format");
  if (!format) return std::unexpected(format.error());
  if (*format) {
    // A blank format is an error rather than a request for the default, unlike in
    // create_flow_diagram.
    if ((*format)->empty()) return fail(400, "format must not be empty");
    local.set("format", **format);
  }
  auto content = optional_text(body, "content", false);
  if (!content) return std::unexpected(content.error());
  // Present but empty content is sent, so a diagram can be emptied; null counts as absent and
  // leaves it as it was.
  if (*content) doc_fields["content"] = **content;
  // Both sets have to be tested: a new type or format appears only in local, new content only in
  // doc_fields.
  if (local.empty() && doc_fields.empty()) return fail(400, "no updatable fields provided");
  return update_backed(db, docs, DIAGRAMS, project, id, std::move(local), doc_fields);
}

Result<Json> delete_flow_diagram(Db& db, DocStore& docs, const std::string& project, int64_t id) {
  return delete_backed(db, docs, DIAGRAMS, project, id);
}

}  // namespace kav::design
