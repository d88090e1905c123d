/*
 * Keeps the project_databases table, where an entry is addressed by its project and name. Adding
 * and patching share one pattern: refusal checks the choice values, a WriteTx covers the duplicate
 * check and the write, and the row is read back by id after the commit for the answer. Import is
 * more lenient: it skips entries without a usable name and stores null for values of the wrong
 * type. Refusals go back as an Error with an HTTP status.
 */
#include "platform/project_databases.hpp"

#include "common/text.hpp"
#include "runtime/sql.hpp"

namespace kav::platform {
namespace {

constexpr const char* SELECT_ENTRY =
    "SELECT id, project_name, name, db_type, origin, path, host, port, db_schema FROM project_databases";

// The members a write may carry, besides the name; null or absent leaves a value as it is.
constexpr std::string_view FIELDS[] = {"db_type", "origin", "path", "host", "port", "db_schema"};
// Choices are separated by '|'. refusal spells the same values out in its messages, so a new
// choice must be added in both places.
constexpr std::string_view DB_TYPES = "local_abs|local_git|mysql|postgres|sqlite";
constexpr std::string_view ORIGINS = "git|hosted|local";

// Compares whole items, so "git" does not match "local_git", and a value that is not a string is
// refused.
bool one_of(std::string_view choices, const Json& v) {
  if (!v.is_string()) return false;
  for (const auto& c : split(choices, '|'))
    if (c == v.get_ref<const std::string&>()) return true;
  return false;
}

// The two choice checks every write shares.
std::optional<Error> refusal(const Json& body) {
  // Null counts as not sent. contains goes first because operator[] on a const Json needs the key
  // to exist.
  auto sent = [&](const char* k) { return body.contains(k) && !body[k].is_null(); };
  if (sent("db_type") && !one_of(DB_TYPES, body["db_type"]))
    return detail_error(400, "db_type must be one of: ['local_abs', 'local_git', 'mysql', 'postgres', 'sqlite']");
  if (sent("origin") && !one_of(ORIGINS, body["origin"]))
    return detail_error(400, "origin must be one of: ['git', 'hosted', 'local']");
  return std::nullopt;
}

std::optional<Json> find_entry(Db& db, const std::string& project, const std::string& name) {
  auto rows = select_rows(db, SELECT_ENTRY, Where().add("project_name = ?", project).add("name = ?", name));
  if (rows.empty()) return std::nullopt;
  return rows[0];
}

Error entry_missing(const std::string& project, const std::string& name) {
  return detail_error(404, "database '" + name + "' not found for project '" + project + "'");
}

// Gives an empty string for a name that is missing, not a string or blank, which the callers treat
// as no name.
std::string name_in(const Json& body) {
  auto it = body.find("name");
  return it != body.end() && it->is_string() ? strip(it->get<std::string>()) : std::string();
}

}  // namespace

Json list_project_databases(Db& db, const std::string& project) {
  return select_rows(db, SELECT_ENTRY, Where().add("project_name = ?", project), "ORDER BY name");
}

Result<Json> add_project_database(Db& db, const std::string& project, const Json& body) {
  const std::string name = name_in(body);
  if (name.empty()) return fail(400, "name is required");
  if (auto why = refusal(body)) return std::unexpected(*why);
  ColumnValues values;
  values.set("project_name", project);
  values.set("name", name);
  // Defaults for a body that sends neither; the loop below sets any sent value after them.
  values.set("db_type", "local_git");
  values.set("origin", "git");
  for (auto field : FIELDS)
    if (auto it = body.find(field); it != body.end() && !it->is_null()) values.set(field, *it);
  // Checked and written under one write lock, so two concurrent registrations
  // of one name cannot both pass the check.
  WriteTx tx(db);
  if (find_entry(db, project, name))
    return fail(409, "database '" + name + "' is already registered for project '" + project + "'");
  insert_row(db, "project_databases", values);
  const int64_t id = last_insert_id(db);
  tx.commit();
  return select_rows(db, SELECT_ENTRY, Where().add("id = ?", id))[0];
}

Result<Json> patch_project_database(Db& db, const std::string& project, const std::string& name, const Json& body) {
  if (auto why = refusal(body)) return std::unexpected(*why);
  WriteTx tx(db);
  auto entry = find_entry(db, project, name);
  if (!entry) return std::unexpected(entry_missing(project, name));
  ColumnValues values;
  if (body.contains("name") && !body["name"].is_null()) {
    const std::string renamed = name_in(body);
    if (renamed.empty()) return fail(400, "name is required");
    // Sending the current name, say " main " for "main", must skip the lookup, which would find
    // this very entry and report a conflict.
    if (renamed != name && find_entry(db, project, renamed))
      return fail(409, "database '" + renamed + "' is already registered");
    values.set("name", renamed);
  }
  for (auto field : FIELDS)
    if (auto it = body.find(field); it != body.end() && !it->is_null()) values.set(field, *it);
  // The update goes by id because the name itself may be changing.
  const int64_t id = (*entry)["id"].get<int64_t>();
  update_rows(db, "project_databases", values, Where().add("id = ?", id));
  tx.commit();
  return select_rows(db, SELECT_ENTRY, Where().add("id = ?", id))[0];
}

Result<void> delete_project_database(Db& db, const std::string& project, const std::string& name) {
  if (exec_sql(db, "DELETE FROM project_databases WHERE project_name = ? AND name = ?", {project, name}) == 0)
    return std::unexpected(entry_missing(project, name));
  return {};
}

Result<Json> import_project_databases(Db& db, const std::string& project, const Json& body) {
  auto entries = body.find("entries");
  if (entries == body.end() || !entries->is_array()) return fail(400, "\"entries\" must be an array");
  int imported = 0, skipped = 0;
  WriteTx tx(db);
  for (const Json& e : *entries) {
    const std::string name = e.is_object() ? name_in(e) : std::string();
    // find_entry also sees rows inserted earlier in this transaction, so a repeated name is
    // imported once: new names "a", "a" and "" give 1 imported and 2 skipped. An entry already
    // registered is left unchanged.
    if (name.empty() || find_entry(db, project, name)) {
      ++skipped;
      continue;
    }
    auto text = [&](const char* k) { return e.contains(k) && e[k].is_string() ? e[k] : Json(nullptr); };
    const Json path = text("path");
    const bool has_path = path.is_string() && !strip(path.get<std::string>()).empty();
    ColumnValues values;
    values.set("project_name", project);
    values.set("name", name);
    // The type follows from the path alone: "/srv/db" gives local_abs, while a missing or blank
    // path gives local_git and a null path. A db_type in the entry is not read.
    values.set("db_type", has_path ? "local_abs" : "local_git");
    values.set("origin", "local");
    values.set("path", has_path ? path : Json(nullptr));
    values.set("host", text("host"));
    values.set("port", e.contains("port")
                           ? json_int(e["port"]).transform([](int64_t p) { return Json(p); }).value_or(Json(nullptr))
                           : Json(nullptr));
    // The entry's key is schema, while the column is db_schema.
    values.set("db_schema", text("schema"));
    insert_row(db, "project_databases", values);
    ++imported;
  }
  tx.commit();
  return Json{{"imported", imported}, {"skipped", skipped}};
}

}  // namespace kav::platform
