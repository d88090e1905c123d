/*
 * Changes core.db files in place or fills them from a legacy database, and returns the report as
 * lines of text. The two schema changes that SQLite's ALTER TABLE is not used for here go through
 * rebuild_table: a new table is created from edited schema text, filled, counted and renamed over
 * the old one. Both first test whether the change is already there, so a second run does not
 * rebuild again. Foreign keys are off during a rebuild, so the callers look for broken references
 * afterwards and report them without repairing them.
 */
#include "core/tools/maintenance.hpp"

#include <stdexcept>

#include "common/text.hpp"
#include "core/db/core_db.hpp"

namespace kav::core {
namespace {

// Gives the CREATE statement as SQLite stored it, or an empty string when there is no such table.
std::string table_sql(Db& db, const char* table) {
  auto v = query_value(db, "SELECT sql FROM sqlite_master WHERE type='table' AND name=?", {table});
  return v.is_string() ? v.get<std::string>() : "";
}

// Rebuilds `table` from `create_sql` (which creates "<table>_rebuild"), copying
// the listed columns. Foreign keys are off for the rebuild, so no dependent row
// is cascaded away; the caller checks them afterwards.
void rebuild_table(Db& db, const std::string& table, const std::string& create_sql, const std::string& columns) {
  db.exec("PRAGMA foreign_keys=OFF");  // must be outside the transaction to take effect
  try {
    WriteTx tx(db);
    // Counted inside the write transaction, so no other connection can change the number between
    // this count and the one after the copy.
    const int64_t before = query_value(db, "SELECT COUNT(*) FROM \"" + table + "\"").get<int64_t>();
    db.exec(create_sql);
    db.exec("INSERT INTO \"" + table + "_rebuild\" (" + columns + ") SELECT " + columns + " FROM \"" + table + "\"");
    const int64_t after = query_value(db, "SELECT COUNT(*) FROM \"" + table + "_rebuild\"").get<int64_t>();
    if (before != after)
      throw std::runtime_error("row count mismatch after migration: before=" + std::to_string(before) +
                               " after=" + std::to_string(after));
    // The old table is dropped only once the counts agree; a throw before the commit leaves by way
    // of the handler below.
    db.exec("DROP TABLE \"" + table + "\"");
    db.exec("ALTER TABLE \"" + table + "_rebuild\" RENAME TO \"" + table + "\"");
    tx.commit();
  } catch (...) {
    db.exec("PRAGMA foreign_keys=ON");
    throw;
  }
  db.exec("PRAGMA foreign_keys=ON");
}

// Works on the text of the schema constant, so the constant must contain exactly "CREATE TABLE IF
// NOT EXISTS phases (" for table phases, spacing included. Without a match the "_rebuild" table
// would not be created and the copy into it would fail.
std::string rebuild_sql(const char* create_sql, const std::string& table) {
  return replace_all(create_sql, "CREATE TABLE IF NOT EXISTS " + table + " (",
                     "CREATE TABLE \"" + table + "_rebuild\" (");
}

// Quotes and joins the live table's columns: id, name and tenant_id with tenant_id skipped give
// "id", "name". The list serves both sides of the copy, so each column in it must also exist in
// the new table.
std::string joined_columns(Db& db, const std::string& table, const std::string& skip = "") {
  std::string out;
  for (const auto& c : column_names(db, table))
    if (c != skip) out += (out.empty() ? "\"" : ", \"") + c + "\"";
  return out;
}

}  // namespace

std::vector<std::string> copy_from_legacy(const std::filesystem::path& src, const std::filesystem::path& dest) {
  auto from = open_readonly_db(src, 10000);
  if (!from) throw std::runtime_error("legacy database not found: " + src.string());
  auto to = get_core_connection(dest);
  int total = 0;
  // Projects come before phases because phases refer to projects by name. Ids are kept, so
  // references by id still hold in the destination.
  for (const char* t : {"projects", "phases", "phase_sequence_counters"}) total += copy_rows_keep_ids(*from, *to, t);
  return {"copied " + std::to_string(total) + " rows from " + src.string() + " into " + dest.string()};
}

std::vector<std::string> add_phase_update_cascade(const std::filesystem::path& db_path) {
  auto db = get_core_connection(db_path);
  std::vector<std::string> out;
  // The stored SQL is upper-cased first, so the clause is found however it was written.
  if (to_upper(table_sql(*db, "phases")).find("ON UPDATE CASCADE") != std::string::npos) {
    out.push_back("phases already cascades project renames; nothing to do");
  } else {
    rebuild_table(*db, "phases", rebuild_sql(PHASES_TABLE_SQL, "phases"), joined_columns(*db, "phases"));
    out.push_back("phases rebuilt with ON UPDATE CASCADE");
  }
  // Runs whether or not the table was rebuilt, so a repeat run still lists phases whose project is
  // missing.
  auto orphans = query_rows(*db,
                            "SELECT id, project_name FROM phases WHERE project_name NOT IN (SELECT name FROM projects) "
                            "ORDER BY id");
  for (const auto& o : orphans)
    out.push_back("orphan phase " + std::to_string(o["id"].get<int64_t>()) + ": project '" +
                  o["project_name"].get<std::string>() + "' does not exist");
  return out;
}

std::vector<std::string> add_tenant_column(const std::filesystem::path& db_path) {
  auto db = get_core_connection(db_path);  // the connection itself adds the column when missing
  const int64_t with_tenant = query_value(*db, "SELECT COUNT(*) FROM projects WHERE tenant_id IS NOT NULL").get<int64_t>();
  return {"projects.tenant_id and ix_projects_tenant are present",
          with_tenant ? std::to_string(with_tenant) + " project(s) already have a tenant" : "no project has a tenant yet"};
}

std::vector<std::string> remove_tenant_column(const std::filesystem::path& db_path) {
  // Tried before get_core_connection because that one adds the tenant column when it is missing,
  // which would defeat the test below.
  auto db = open_existing_db(db_path, 10000);
  if (!db) db = get_core_connection(db_path);
  if (!has_column(*db, "projects", "tenant_id")) return {"projects has no tenant_id column; nothing to do"};
  std::string create = rebuild_sql(PROJECTS_TABLE_SQL, "projects");
  // The match includes the line break, the four spaces and the closing bracket, so tenant_id has
  // to stay the last column in PROJECTS_TABLE_SQL, written just like this.
  create = replace_all(create, ",\n    tenant_id INTEGER)", ")");
  db->exec("DROP INDEX IF EXISTS ix_projects_tenant");
  rebuild_table(*db, "projects", create, joined_columns(*db, "projects", "tenant_id"));
  // Checks the whole database, since other tables refer to projects and enforcement was off during
  // the rebuild. Each row returned is one violation.
  auto broken = query_rows(*db, "PRAGMA foreign_key_check");
  std::vector<std::string> out{"projects rebuilt without tenant_id; tenant assignments dropped"};
  out.push_back(broken.empty() ? "foreign keys intact"
                               : std::to_string(broken.size()) + " row(s) fail the foreign-key check");
  return out;
}

}  // namespace kav::core
