/*
 * Moves the platform's data tables out to one JSON document and back in. Export reads each table
 * whole, while import first checks every table name in the body and only then opens a transaction
 * and feeds the rows, one at a time, to a writer made for that table entry. Rows the table cannot
 * take are counted rather than fatal, and the counts go back as the report. Stored credentials are
 * sealed in a separate step after the commit.
 */
#include "platform/transfer.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <set>

#include "common/clock.hpp"
#include "platform/settings.hpp"
#include "runtime/sql.hpp"

namespace kav::platform {
namespace {

bool exported(std::string_view name) {
  return std::find(EXPORTED_TABLES.begin(), EXPORTED_TABLES.end(), name) != EXPORTED_TABLES.end();
}

std::string sql_identifier(std::string_view identifier) {
  std::string out = "\"";
  // An embedded double quote is doubled, as SQL requires inside a quoted name, so a"b comes out as
  // "a""b".
  for (char ch : identifier) out += ch == '"' ? std::string("\"\"") : std::string(1, ch);
  return out + "\"";
}

// One table's rows written back; statements are kept per column list, as an
// export repeats the same keys on every row.
class TableWriter {
 public:
  TableWriter(Db& db, std::string_view table) : db_(db), table_(table) {
    for (auto& c : column_names(db, table)) columns_.insert(std::move(c));
  }

  enum class Outcome { inserted, skipped, ignored };

  // Anything but an object is skipped, and so is a row with a key that is not a column. An empty
  // object is ignored and counts nowhere, since there would be no columns to insert.
  Outcome write(const Json& row) {
    if (!row.is_object()) return Outcome::skipped;
    if (row.empty()) return Outcome::ignored;
    std::string key;
    Params values;
    for (const auto& [k, v] : row.items()) {
      if (!columns_.contains(k)) return Outcome::skipped;
      // The newline ends each name, so the columns ab, c and a, bc get different cache keys.
      // Values are collected in the same walk order that statement() uses for its column list,
      // which is what pairs each value with its column.
      key += k + '\n';
      values.push_back(v);
    }
    SQLite::Statement& st = statement(key, row);
    try {
      // The statement may still hold the previous row's state and values; SQLite accepts new
      // bindings only after a reset.
      st.tryReset();
      st.clearBindings();
      bind_params(st, values);
      st.exec();
      return Outcome::inserted;
    } catch (const SQLite::Exception& e) {
      st.tryReset();
      // A row the table refuses (a constraint, a text id) is skipped; any
      // other failure ends the import.
      const int primary = e.getErrorCode() & 0xff;
      // The low byte is the primary code, so an extended one such as 2067 (unique constraint) is
      // read as 19, SQLITE_CONSTRAINT.
      if (primary != SQLITE_CONSTRAINT && primary != SQLITE_MISMATCH) throw;
      return Outcome::skipped;
    }
  }

 private:
  SQLite::Statement& statement(const std::string& key, const Json& row) {
    auto& slot = statements_[key];
    if (!slot) {
      std::string cols;
      for (const auto& [k, v] : row.items()) cols += (cols.empty() ? "" : ", ") + sql_identifier(k);
      slot = std::make_unique<SQLite::Statement>(db_, "INSERT OR REPLACE INTO " + sql_identifier(table_) + " (" + cols +
                                                          ") VALUES (" + placeholders(row.size()) + ")");
    }
    return *slot;
  }

  Db& db_;
  std::string table_;
  std::set<std::string, std::less<>> columns_;
  std::map<std::string, std::unique_ptr<SQLite::Statement>> statements_;
};

}  // namespace

Json export_platform_tables(Db& db) {
  Json tables = Json::array();
  for (auto table : EXPORTED_TABLES)
    tables.push_back(
        Json{{"name", table}, {"rows", query_rows(db, "SELECT * FROM " + sql_identifier(table) + " ORDER BY rowid")}});
  return Json{{"service", "platform"}, {"schema_version", "1.0"}, {"exported_at", now_utc_z()}, {"tables", tables}};
}

Result<Json> import_platform_tables(Db& db, const Json& body) {
  auto tables = body.find("tables");
  if (tables == body.end() || !tables->is_array()) return fail(400, "\"tables\" must be an array");
  // A missing or null name gives nothing, and that entry is later passed over without a report
  // line. A name of another type is kept as its JSON text, so 5 becomes "5" and is refused as
  // unknown.
  auto name_of = [](const Json& entry) -> std::optional<std::string> {
    if (!entry.is_object() || !entry.contains("name") || entry["name"].is_null()) return std::nullopt;
    return entry["name"].is_string() ? entry["name"].get<std::string>() : entry["name"].dump();
  };
  for (const Json& entry : *tables)
    if (auto name = name_of(entry); name && !exported(*name)) return fail(400, "Unknown table: '" + *name + "'");
  Json report = Json::array();
  bool settings = false;
  {
    WriteTx tx(db);
    for (const Json& entry : *tables) {
      auto name = name_of(entry);
      if (!name) continue;
      settings = settings || *name == "global_settings";
      TableWriter writer(db, *name);
      int inserted = 0, skipped = 0;
      const auto rows = entry.find("rows");
      if (rows != entry.end() && rows->is_array())
        for (const Json& row : *rows) {
          switch (writer.write(row)) {
            case TableWriter::Outcome::inserted: ++inserted; break;
            case TableWriter::Outcome::skipped: ++skipped; break;
            case TableWriter::Outcome::ignored: break;
          }
        }
      report.push_back(Json{{"name", *name}, {"inserted", inserted}, {"skipped", skipped}});
    }
    tx.commit();
  }
  // Credentials that arrived in clear are sealed before anyone reads them.
  if (settings) seal_stored_credentials(db);
  return Json{{"service", "platform"}, {"imported_at", now_utc_z()}, {"tables", report}};
}

}  // namespace kav::platform
