#pragma once
// Opening our SQLite databases the same way everywhere: rollback journal,
// busy time-out and foreign keys per database, and the schema created or
// brought up to date on connection, so no service needs a separate migration.
#include <SQLiteCpp/SQLiteCpp.h>

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace kav {

namespace fs = std::filesystem;
using Db = SQLite::Database;
using DbPtr = std::unique_ptr<SQLite::Database>;

// The nine database files, each owned by one service. Every tool that needs
// a database's path or identity (services, backups, whole-data export) reads
// it from here.
struct DatabaseFile {
  std::string_view service;       // folder name under KAV_DB_DIR / db/
  std::string_view file;          // file name
  std::string_view override_env;  // variable that names the file outright, or ""
  int busy_timeout_ms;
  bool foreign_keys;
  // A table whose presence proves a file is this database; "" leaves the file
  // out of the desktop whole-data export and restore.
  std::string_view marker_table;
};

inline constexpr std::array<DatabaseFile, 9> DATABASE_FILES{{
    {"core", "core.db", "", 10000, true, "projects"},
    {"planning", "planning.db", "PLANNING_DB", 10000, false, "stories"},
    {"execution", "execution.db", "", 10000, true, "skill_runs"},
    {"platform", "platform.db", "PLATFORM_DB", 10000, true, "global_settings"},
    {"security", "security.db", "", 5000, true, "security_tickets"},
    {"skills", "skills.db", "", 5000, true, "skills_map"},
    {"design", "design.db", "", 5000, true, "color_schemes"},
    {"infrastructure", "infrastructure.db", "", 10000, true, "services"},
    {"badges", "badges.db", "", 10000, true, ""},
}};

const DatabaseFile& database_file(std::string_view service);
// The entry whose file name is exactly `file` ("planning.db"), or nullptr.
const DatabaseFile* database_file_named(std::string_view file);
// The path a service uses when no --db is given: the override variable when
// set, else resolve_db_path(). With create_folder false nothing is created
// (for tools that only look for existing files).
fs::path default_db_path(std::string_view service, bool create_folder = true);
// The path a service process uses: its --db option when given, else the default.
fs::path service_db_path(std::string_view service, const std::optional<fs::path>& cli_db);

struct DatabaseInitError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Runs a database's create-or-upgrade step; any failure becomes a
// DatabaseInitError that names the database and says what to check.
template <typename F>
auto run_db_init(std::string_view db_name, F&& init) -> decltype(init());
std::string db_init_message(std::string_view db_name, std::string_view original);

enum class UpgradeWhen { never, once_per_process, every_connection };

struct DbSchema {
  const DatabaseFile* file;
  // Creates the full schema (statements are idempotent).
  std::function<void(Db&)> create;
  // Brings an existing file up to date (idempotent); may be empty.
  std::function<void(Db&)> upgrade;
  UpgradeWhen upgrade_when = UpgradeWhen::never;
  bool create_when_empty = false;     // a zero-byte file counts as missing
  bool through_run_db_init = true;    // creation failures become DatabaseInitError
};

// Makes a locked database wait up to `timeout_ms`, retrying every millisecond
// (every opener here uses it instead of SQLite's backing-off time-out).
void set_busy_wait(Db& db, int timeout_ms);

// Opens (creating or upgrading as the schema says) a connection to `path`.
DbPtr open_db(const DbSchema& schema, const fs::path& path);

// Opens an existing file read-write without ever creating it; nullopt when the
// file is missing or cannot be opened.
DbPtr open_existing_db(const fs::path& path, int busy_timeout_ms);
// Opens an existing file read-only (for consistent copies).
DbPtr open_readonly_db(const fs::path& path, int busy_timeout_ms);

// A connection borrowed from a small per-process pool of read-write
// connections to an existing file (never created). Reusing connections spares
// the schema parse that a fresh connection pays on its first statement; a
// connection is dropped when the file at the path is no longer the same file
// (deleted, restored or replaced), so every use still reads the live file.
class PooledDb {
 public:
  static PooledDb acquire(const fs::path& path, int busy_timeout_ms);
  // The same for a service's own database: a fresh connection comes from
  // open_db (creating or upgrading the file as the schema says). A connection
  // goes back to the pool only when no transaction is open on it, so an
  // uncommitted write is still discarded when its user lets go.
  static PooledDb acquire(const DbSchema& schema, const fs::path& path);
  PooledDb(PooledDb&& other) noexcept = default;
  PooledDb& operator=(PooledDb&&) = delete;
  ~PooledDb();
  explicit operator bool() const { return conn_ && conn_->db; }
  Db& operator*() { return *conn_->db; }
  Db* operator->() { return conn_->db.get(); }
  void discard() { conn_.reset(); }  // after an error: do not return it to the pool
  // A statement kept with this connection for as long as it lives: prepared
  // on first use, reset with its bindings cleared on every later one. For the
  // hot reads (a token check on every request) that would otherwise pay a
  // parse each time.
  SQLite::Statement& prepared(const std::string& sql);

  struct Conn {
    DbPtr db;
    // Declared after the connection, so they are finalized before it closes.
    std::map<std::string, std::unique_ptr<SQLite::Statement>, std::less<>> statements;
  };

 private:
  PooledDb() = default;
  std::string key_;
  std::string path_;
  std::unique_ptr<Conn> conn_;
  unsigned long long dev_ = 0, ino_ = 0;  // the file the connection was opened on
};

// Forgets which files were upgraded in this process (tests only).
void reset_upgrade_flags_for_tests();

// ---- statement helpers: every value is bound, never spliced into SQL ----
using Params = std::vector<Json>;

void bind_params(SQLite::Statement& st, const Params& params);
Json row_to_json(SQLite::Statement& st);
Json query_rows(Db& db, std::string_view sql, const Params& params = {});
std::optional<Json> query_row(Db& db, std::string_view sql, const Params& params = {});
// The same with a statement prepared beforehand (PooledDb::prepared); it is reset afterwards.
std::optional<Json> query_row(SQLite::Statement& st, const Params& params = {});
// First column of the first row, or null.
Json query_value(Db& db, std::string_view sql, const Params& params = {});
// The same when it is text; nullopt otherwise (no row, null, a number).
std::optional<std::string> query_text(Db& db, std::string_view sql, const Params& params = {});
// Runs a statement; returns the number of rows changed.
int exec_sql(Db& db, std::string_view sql, const Params& params = {});
int64_t last_insert_id(Db& db);

std::vector<std::string> table_names(Db& db);  // sorted, without sqlite_ internals
std::vector<std::string> column_names(Db& db, std::string_view table);
bool has_column(Db& db, std::string_view table, std::string_view column);
// ALTER TABLE ... ADD COLUMN unless present; a racing connection that added
// it first ("duplicate column name") counts as done.
void add_column_if_missing(Db& db, std::string_view table, std::string_view column, std::string_view decl);

// Copies every row of `table` from src into dest, keeping primary keys and
// leaving rows that already exist untouched; only columns both sides have are
// copied. Returns the number of rows inserted (0 when src lacks the table).
int copy_rows_keep_ids(Db& src, Db& dest, std::string_view table);

// A table or column name as an SQL identifier: in double quotes, with any
// double quote inside doubled. For names from our own fixed lists or from the
// destination's own schema; never for text a request sent.
std::string quoted_name(std::string_view name);

struct TableCopy {
  std::string table;
  std::vector<std::string> columns;  // copied: the destination's columns the source also has
  bool skipped_missing = false;  // src has no such table
  int64_t source_rows = 0;
  int64_t inserted = 0;
  int64_t updated = 0;
  std::vector<std::string> warnings;  // "row skipped: {error}"
};
// Copies one table as copy_rows_keep_ids does, in one transaction on dest.
// The column list is the destination table's own, kept where the source has
// a column of that name: no SQL is ever built from the source file's names.
// With `upsert` (tables with an `id` column) a row whose id exists overwrites
// the other columns. A row the destination refuses is skipped with a warning.
// A dry run counts every source row as inserted and writes nothing.
TableCopy copy_table(Db& src, Db& dest, std::string_view table, bool upsert = false, bool dry_run = false);
// Copies the tables in order with foreign keys off on dest for the copy, so
// children may arrive before their parents.
std::vector<TableCopy> copy_tables(Db& src, Db& dest, const std::vector<std::string>& tables, bool upsert = false,
                                   bool dry_run = false);

// A write transaction. It takes the write lock at BEGIN (IMMEDIATE), so a
// writer waits its turn through the busy handler instead of failing with
// "database is locked" when it upgrades from reading to writing.
class WriteTx {
 public:
  explicit WriteTx(Db& db) : tx_(db, SQLite::TransactionBehavior::IMMEDIATE) {}
  void commit() { tx_.commit(); }

 private:
  SQLite::Transaction tx_;
};

// A statement that failed on a UNIQUE or PRIMARY KEY constraint, told by
// SQLite's extended result code.
bool is_unique_violation(const std::exception& e);
// The "table.column, ..." a UNIQUE failure names, or "".
std::string unique_violation_columns(const std::exception& e);

// Escapes % and _ (and the escape character) for LIKE ... ESCAPE '\'.
std::string like_escape(std::string_view s);

// ---- template implementation ----
template <typename F>
auto run_db_init(std::string_view db_name, F&& init) -> decltype(init()) {
  try {
    return init();
  } catch (const DatabaseInitError&) {
    throw;
  } catch (const std::exception& e) {
    throw DatabaseInitError(db_init_message(db_name, e.what()));
  }
}

}  // namespace kav
