/*
 * Opens SQLite files, brings their schema up to date, pools connections and moves rows between SQL
 * and JSON or from one database to another. open_db decides between creating and upgrading;
 * PooledDb::acquire takes a free connection or opens one, and its destructor hands the connection
 * back if it is still fit for use. The query helpers share bind_params and row_to_json. Two pieces
 * of state are shared by the threads of a process, the set of upgraded files and the pool, each
 * with its own mutex.
 */
#include "runtime/db.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "runtime/paths.hpp"

namespace kav {
namespace {

// SQLite counts every allocation under one process-wide mutex unless told not
// to; with a thread per connection that mutex was a third of a token check.
[[maybe_unused]] const bool g_sqlite_configured = [] {
  // SQLite accepts this setting only before the library is initialised, hence a static initialiser
  // instead of a call from open_db.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  return true;
}();

std::mutex g_upgrade_mu;
std::set<std::string> g_upgraded;  // "<db name>|<path>" upgraded in this process

// A busy wait that retries every millisecond until `timeout_ms` has passed.
// SQLite's own busy time-out backs off to 100 ms sleeps, so a writer queued
// behind others sleeps through the moments the lock is free: with eight
// concurrent writers, throughput halved and the slowest waits reached seconds.
thread_local std::chrono::steady_clock::time_point t_busy_since;

// SQLite calls this while a lock is taken, with `tries` at 0 for each new wait; returning 0 gives
// up with a busy error and 1 tries again. With a time-out of 0 the first call already gives up.
int busy_wait(void* arg, int tries) {
  const auto now = std::chrono::steady_clock::now();
  if (tries == 0) t_busy_since = now;  // a connection is used by one thread at a time
  const auto limit = std::chrono::milliseconds(reinterpret_cast<intptr_t>(arg));
  if (now - t_busy_since >= limit) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 1;
}

void configure(Db& db, const DatabaseFile& f) {
  set_busy_wait(db, f.busy_timeout_ms);
  db.exec("PRAGMA journal_mode=DELETE");
  db.exec(f.foreign_keys ? "PRAGMA foreign_keys=ON" : "PRAGMA foreign_keys=OFF");
}

// SQLite treats a zero-byte file as an empty database, so a schema can ask for such a file to be
// created afresh. A path whose state cannot be read counts as missing.
bool file_missing_or_empty(const fs::path& p, bool empty_counts) {
  std::error_code ec;
  if (!fs::exists(p, ec)) return true;
  return empty_counts && fs::file_size(p, ec) == 0 && !ec;
}

}  // namespace

void set_busy_wait(Db& db, int timeout_ms) {
  // The time-out travels in the handler's argument itself.
  sqlite3_busy_handler(db.getHandle(), busy_wait, reinterpret_cast<void*>(static_cast<intptr_t>(timeout_ms)));
}

// Throws on an unknown service, unlike database_file_named below, which returns nullptr.
const DatabaseFile& database_file(std::string_view service) {
  for (const auto& f : DATABASE_FILES)
    if (f.service == service) return f;
  throw std::invalid_argument("unknown database: " + std::string(service));
}

const DatabaseFile* database_file_named(std::string_view file) {
  for (const auto& f : DATABASE_FILES)
    if (f.file == file) return &f;
  return nullptr;
}

fs::path default_db_path(std::string_view service, bool create_folder) {
  const auto& f = database_file(service);
  if (!f.override_env.empty()) {
    // A variable that is set but empty is ignored. The string copy supplies the terminating zero
    // getenv needs, which a string_view does not promise.
    if (const char* v = std::getenv(std::string(f.override_env).c_str()); v && *v) return v;
  }
  return resolve_db_path(f.service, f.file, create_folder);
}

fs::path service_db_path(std::string_view service, const std::optional<fs::path>& cli_db) {
  if (cli_db && !cli_db->empty()) return *cli_db;
  return default_db_path(service);
}

std::string db_init_message(std::string_view db_name, std::string_view original) {
  return "Failed to initialize the " + std::string(db_name) + " database: " + std::string(original) +
         "\nCheck that this application has write access to its data directory and that the disk is not full, "
         "then restart.";
}

DbPtr open_db(const DbSchema& schema, const fs::path& path) {
  const DatabaseFile& f = *schema.file;
  // Must be found out before opening: OPEN_CREATE makes the file, and it would then look like an
  // existing one.
  const bool creating = file_missing_or_empty(path, schema.create_when_empty);
  // The service is part of the key, so two schemas kept in one file are each upgraded.
  const std::string upgraded_key = std::string(f.service) + "|" + path.string();
  auto open = [&] {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    auto db = std::make_unique<Db>(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    configure(*db, f);
    return db;
  };
  if (creating) {
    // A new file runs the upgrade after the create step too, unless the schema says never. Opening
    // is part of the callable, so run_db_init gets the whole step.
    auto make = [&] {
      auto db = open();
      if (schema.create) schema.create(*db);
      if (schema.upgrade && schema.upgrade_when != UpgradeWhen::never) schema.upgrade(*db);
      return db;
    };
    DbPtr db = schema.through_run_db_init ? run_db_init(f.service, make) : make();
    // Marked only after make() has returned, so a failed creation is not remembered as done. The
    // next opening in this process then skips the upgrade.
    if (schema.upgrade_when == UpgradeWhen::once_per_process) {
      std::lock_guard lk(g_upgrade_mu);
      g_upgraded.insert(upgraded_key);
    }
    return db;
  }
  DbPtr db = open();
  switch (schema.upgrade_when) {
    case UpgradeWhen::never: break;
    case UpgradeWhen::every_connection:
      if (schema.upgrade) schema.upgrade(*db);
      break;
    case UpgradeWhen::once_per_process: {
      // Held across the upgrade so a second request waits for it instead of
      // racing it; the flag is set only after the upgrade succeeded.
      std::lock_guard lk(g_upgrade_mu);
      if (!g_upgraded.contains(upgraded_key)) {
        if (schema.upgrade) schema.upgrade(*db);
        g_upgraded.insert(upgraded_key);
      }
      break;
    }
  }
  return db;
}

namespace {
// An existing file only, never created; nullptr when missing or unopenable.
DbPtr open_existing_file(const fs::path& path, int flags, int busy_timeout_ms) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return nullptr;
  try {
    auto db = std::make_unique<Db>(path.string(), flags);
    set_busy_wait(*db, busy_timeout_ms);
    return db;
  } catch (const std::exception&) {
    return nullptr;
  }
}
}  // namespace

DbPtr open_existing_db(const fs::path& path, int busy_timeout_ms) {
  return open_existing_file(path, SQLite::OPEN_READWRITE, busy_timeout_ms);
}

DbPtr open_readonly_db(const fs::path& path, int busy_timeout_ms) {
  return open_existing_file(path, SQLite::OPEN_READONLY, busy_timeout_ms);
}

namespace {
// An idle connection with the device and inode of its file when it was handed back. The path alone
// would not show that the file has since been replaced.
struct PoolEntry {
  std::unique_ptr<PooledDb::Conn> conn;
  dev_t dev = 0;
  ino_t ino = 0;
};
// Guards g_pool.
std::mutex g_pool_mu;
std::map<std::string, std::vector<PoolEntry>> g_pool;
// Applies to each key, not to the pool as a whole.
constexpr size_t POOL_LIMIT = 16;

bool file_identity(const fs::path& path, dev_t& dev, ino_t& ino) {
  struct stat st{};
  // stat follows symbolic links, so the identity is that of the target file.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  dev = st.st_dev;
  ino = st.st_ino;
  return true;
}

// A pooled connection to the file with this identity, or nullptr.
std::unique_ptr<PooledDb::Conn> take_pooled(const std::string& key, dev_t dev, ino_t ino) {
  std::lock_guard lk(g_pool_mu);
  auto& free_list = g_pool[key];
  // Takes the most recently returned connection first. One opened on a file since replaced at the
  // same path is dropped on the way, which closes it.
  while (!free_list.empty()) {
    PoolEntry e = std::move(free_list.back());
    free_list.pop_back();
    if (e.dev == dev && e.ino == ino) return std::move(e.conn);
  }
  return nullptr;
}

// Passes nullptr through, so a database that could not be opened ends as a PooledDb without a
// connection.
std::unique_ptr<PooledDb::Conn> wrap(DbPtr db) {
  if (!db) return nullptr;
  auto conn = std::make_unique<PooledDb::Conn>();
  conn->db = std::move(db);
  return conn;
}

}  // namespace

PooledDb PooledDb::acquire(const fs::path& path, int busy_timeout_ms) {
  PooledDb out;
  out.key_ = path.string();
  out.path_ = path.string();
  dev_t dev = 0;
  ino_t ino = 0;
  // A missing file is not created; the caller gets an object without a connection.
  if (!file_identity(path, dev, ino)) return out;
  out.dev_ = dev;
  out.ino_ = ino;
  out.conn_ = take_pooled(out.key_, dev, ino);
  // The time-out applies only to a connection opened here; a pooled one keeps the wait it was
  // opened with.
  if (!out.conn_) out.conn_ = wrap(open_existing_db(path, busy_timeout_ms));
  return out;
}

PooledDb PooledDb::acquire(const DbSchema& schema, const fs::path& path) {
  PooledDb out;
  // Kept apart from plain connections to the same file, which lack the
  // schema's per-connection settings.
  out.key_ = "schema:" + std::string(schema.file->service) + "|" + path.string();
  out.path_ = path.string();
  dev_t dev = 0;
  ino_t ino = 0;
  // A file that does not exist yet has no identity, which leads to open_db and its creation step.
  // A pooled connection skips open_db, so even an every_connection upgrade runs once per opened
  // connection, not once per acquire.
  if (file_identity(path, dev, ino) && (out.conn_ = take_pooled(out.key_, dev, ino))) {
    out.dev_ = dev;
    out.ino_ = ino;
    return out;
  }
  out.conn_ = wrap(open_db(schema, path));
  // Read again because open_db may just have created the file. The destructor compares against
  // these values and would not pool the connection without them.
  if (file_identity(path, dev, ino)) {
    out.dev_ = dev;
    out.ino_ = ino;
  }
  return out;
}

// Statements are cached per connection by their exact SQL text, and the connection owns them.
// Asking for the same text again resets the statement an earlier caller may still be stepping
// through, so the same SQL must not be nested.
SQLite::Statement& PooledDb::prepared(const std::string& sql) {
  auto it = conn_->statements.find(sql);
  if (it == conn_->statements.end())
    it = conn_->statements.emplace(sql, std::make_unique<SQLite::Statement>(*conn_->db, sql)).first;
  SQLite::Statement& st = *it->second;
  st.reset();
  // A reset alone keeps the old bindings, and a parameter left unbound would reuse the last
  // caller's value.
  st.clearBindings();
  return st;
}

PooledDb::~PooledDb() {
  // True for a moved-from object and for one that found no database.
  if (!conn_ || !conn_->db) return;
  if (!sqlite3_get_autocommit(conn_->db->getHandle())) return;  // closing rolls the open transaction back
  // A statement left mid-way holds its read lock: reset them all before the next user.
  for (auto& [sql, st] : conn_->statements) st->tryReset();
  dev_t dev = 0;
  ino_t ino = 0;
  // If the file was deleted or replaced in the meantime, the connection still points at the old
  // one, so it is closed instead of pooled.
  if (!file_identity(path_, dev, ino) || dev != dev_ || ino != ino_) return;
  std::lock_guard lk(g_pool_mu);
  auto& free_list = g_pool[key_];
  // When the list is full, conn_ keeps the connection and closes it as the members are destroyed,
  // after the lock has been released.
  if (free_list.size() < POOL_LIMIT) free_list.push_back({std::move(conn_), dev, ino});
}

void reset_upgrade_flags_for_tests() {
  std::lock_guard lk(g_upgrade_mu);
  g_upgraded.clear();
}

void bind_params(SQLite::Statement& st, const Params& params) {
  // SQLite numbers parameters from 1.
  int i = 1;
  for (const auto& p : params) {
    switch (p.type()) {
      case Json::value_t::null: st.bind(i); break;
      case Json::value_t::boolean: st.bind(i, static_cast<int64_t>(p.get<bool>() ? 1 : 0)); break;
      case Json::value_t::number_integer: st.bind(i, p.get<int64_t>()); break;
      // SQLite integers are signed 64-bit, so a value above INT64_MAX would be stored as a
      // negative number.
      case Json::value_t::number_unsigned: st.bind(i, static_cast<int64_t>(p.get<uint64_t>())); break;
      case Json::value_t::number_float: st.bind(i, p.get<double>()); break;
      case Json::value_t::string: st.bind(i, p.get_ref<const std::string&>()); break;
      default: st.bind(i, dump_compact(p)); break;  // objects and arrays are stored as JSON text
    }
    ++i;
  }
}

Json row_to_json(SQLite::Statement& st) {
  Json row = Json::object();
  const int n = st.getColumnCount();
  for (int c = 0; c < n; ++c) {
    const auto col = st.getColumn(c);
    const char* name = st.getColumnName(c);
    switch (col.getType()) {
      case SQLITE_INTEGER: row[name] = col.getInt64(); break;
      case SQLITE_FLOAT: row[name] = col.getDouble(); break;
      case SQLITE_NULL: row[name] = nullptr; break;
      // Text and blobs both arrive here as strings. As the row is an object, two result columns of
      // the same name collapse into the last one; a join that selects two id columns needs
      // aliases.
      default: row[name] = col.getString(); break;
    }
  }
  return row;
}

Json query_rows(Db& db, std::string_view sql, const Params& params) {
  SQLite::Statement st(db, std::string(sql));
  bind_params(st, params);
  Json rows = Json::array();
  while (st.executeStep()) rows.push_back(row_to_json(st));
  return rows;
}

std::optional<Json> query_row(Db& db, std::string_view sql, const Params& params) {
  SQLite::Statement st(db, std::string(sql));
  return query_row(st, params);
}

// Returns at most the first row. The row is copied to JSON before the reset, which releases the
// read lock and leaves the statement ready for new bindings.
std::optional<Json> query_row(SQLite::Statement& st, const Params& params) {
  bind_params(st, params);
  auto row = st.executeStep() ? std::optional<Json>(row_to_json(st)) : std::nullopt;
  st.reset();
  return row;
}

// Meant for queries that select a single column: begin() is the first member in the JSON object's
// own key order. No row and a stored NULL both give null.
Json query_value(Db& db, std::string_view sql, const Params& params) {
  auto row = query_row(db, sql, params);
  if (!row || row->empty()) return nullptr;
  return row->begin().value();
}

// No row, NULL and a value that is not text all give nullopt; a stored integer is not converted.
std::optional<std::string> query_text(Db& db, std::string_view sql, const Params& params) {
  Json v = query_value(db, sql, params);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

int exec_sql(Db& db, std::string_view sql, const Params& params) {
  SQLite::Statement st(db, std::string(sql));
  bind_params(st, params);
  // Returns the number of rows changed and suits only statements that yield no rows, since exec()
  // throws when one comes back.
  return st.exec();
}

int64_t last_insert_id(Db& db) { return db.getLastInsertRowid(); }

std::vector<std::string> table_names(Db& db) {
  std::vector<std::string> out;
  // An underscore matches any character in LIKE, so it is escaped to exclude just the names
  // starting with "sqlite_", such as sqlite_sequence.
  SQLite::Statement st(db, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name");
  while (st.executeStep()) out.push_back(st.getColumn(0).getString());
  return out;
}

std::vector<std::string> column_names(Db& db, std::string_view table) {
  std::vector<std::string> out;
  SQLite::Statement st(db, "SELECT name FROM pragma_table_info(?)");
  st.bind(1, std::string(table));
  while (st.executeStep()) out.push_back(st.getColumn(0).getString());
  return out;
}

bool has_column(Db& db, std::string_view table, std::string_view column) {
  const auto cols = column_names(db, table);
  return std::find(cols.begin(), cols.end(), column) != cols.end();
}

void add_column_if_missing(Db& db, std::string_view table, std::string_view column, std::string_view decl) {
  if (has_column(db, table, column)) return;
  try {
    // table and column come from our own schema code, never from a request
    db.exec("ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) + " " + std::string(decl));
  } catch (const SQLite::Exception& e) {
    // Another process may add the column between the check above and this statement. Its duplicate
    // error means the goal is reached; any other error goes on to the caller.
    if (std::string_view(e.what()).find("duplicate column name") == std::string_view::npos) throw;
  }
}

int copy_rows_keep_ids(Db& src, Db& dest, std::string_view table) {
  return static_cast<int>(copy_table(src, dest, table).inserted);
}

// Doubles inner quotes as SQL requires, so a"b becomes "a""b".
std::string quoted_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

TableCopy copy_table(Db& src, Db& dest, std::string_view table, bool upsert, bool dry_run) {
  TableCopy out{.table = std::string(table)};
  const auto src_cols = column_names(src, table);
  if (src_cols.empty()) {
    out.skipped_missing = true;
    return out;
  }
  const std::string quoted_table = quoted_name(table);
  // Counts the source rows only. The destination is not consulted, so rows that would meet an
  // existing key are included in `inserted`.
  if (dry_run) {
    out.source_rows = query_value(src, "SELECT COUNT(*) FROM " + quoted_table).get<int64_t>();
    out.inserted = out.source_rows;
    return out;
  }
  // The destination's own names, in its order: a source column the
  // destination lacks is never named in any statement.
  for (const auto& c : column_names(dest, table))
    if (std::find(src_cols.begin(), src_cols.end(), c) != src_cols.end()) out.columns.push_back(c);
  const auto& cols = out.columns;
  // For the columns id and name, list is "id", "name", marks is ?, ? and sets is "name" =
  // excluded."name". The id is left out of sets because it is the conflict key.
  std::string list, marks, sets;
  for (const auto& c : cols) {
    list += (list.empty() ? "" : ", ") + quoted_name(c);
    marks += marks.empty() ? "?" : ", ?";
    if (c != "id") sets += (sets.empty() ? "" : ", ") + quoted_name(c) + " = excluded." + quoted_name(c);
  }
  const auto id_at = std::find(cols.begin(), cols.end(), "id");
  // Without an id column there is no key to update by, and with nothing but an id the SET clause
  // would be empty and not valid SQL. Both cases fall back to DO NOTHING.
  upsert = upsert && id_at != cols.end() && !sets.empty();
  // With no shared columns it selects a constant, so the source rows are still counted although
  // none is written.
  SQLite::Statement read(src, "SELECT " + (cols.empty() ? std::string("1") : list) + " FROM " + quoted_table);
  std::optional<SQLite::Statement> write, exists;
  if (!cols.empty())
    // Only a key conflict is passed over; a row that breaks any other rule is reported.
    write.emplace(dest, "INSERT INTO " + quoted_table + " (" + list + ") VALUES (" + marks + ") ON CONFLICT" +
                            (upsert ? "(id) DO UPDATE SET " + sets : " DO NOTHING"));
  // SQLite reports one changed row for an insert and an update alike, so a separate lookup is
  // needed to tell them apart.
  if (upsert) exists.emplace(dest, "SELECT 1 FROM " + quoted_table + " WHERE id = ?");
  WriteTx tx(dest);
  while (read.executeStep()) {
    ++out.source_rows;
    if (!write) continue;
    write->reset();
    write->clearBindings();
    for (int i = 0; i < static_cast<int>(cols.size()); ++i) {
      const auto col = read.getColumn(i);
      // Goes by the type of each stored value, as SQLite lets one column hold different types from
      // row to row.
      switch (col.getType()) {
        case SQLITE_INTEGER: write->bind(i + 1, col.getInt64()); break;
        case SQLITE_FLOAT: write->bind(i + 1, col.getDouble()); break;
        case SQLITE_NULL: write->bind(i + 1); break;
        // Bound with its length, so zero bytes inside the blob survive.
        case SQLITE_BLOB: write->bind(i + 1, col.getBlob(), col.getBytes()); break;
        default: write->bind(i + 1, col.getString()); break;
      }
    }
    bool existed = false;
    // The lookup must come before the write, after which the id would exist in either case.
    if (upsert) {
      exists->reset();
      exists->bind(1, read.getColumn(static_cast<int>(id_at - cols.begin())).getInt64());
      existed = exists->executeStep();
    }
    try {
      // A row passed over by DO NOTHING changes nothing and is counted in neither total: 5 source
      // rows with 2 key conflicts give source_rows 5 and inserted 3.
      if (write->exec() > 0) ++(existed ? out.updated : out.inserted);
    } catch (const SQLite::Exception& e) {
      // A failed constraint undoes only its own statement, so earlier rows stay in the transaction
      // and the loop goes on.
      out.warnings.push_back(std::string("row skipped: ") + e.what());
    }
  }
  tx.commit();
  return out;
}

std::vector<TableCopy> copy_tables(Db& src, Db& dest, const std::vector<std::string>& tables, bool upsert,
                                   bool dry_run) {
  // Must be set outside a transaction to take effect.
  const bool fk_on = query_value(dest, "PRAGMA foreign_keys") == 1;
  // With enforcement off, the tables can be copied in any order, even a child before its parent.
  dest.exec("PRAGMA foreign_keys=OFF");
  std::vector<TableCopy> out;
  try {
    // Each table is committed by itself in copy_table, so an exception at the third table leaves
    // the first two in place.
    for (const auto& t : tables) out.push_back(copy_table(src, dest, t, upsert, dry_run));
  } catch (...) {
    // The connection belongs to the caller and outlives this call, so its setting is restored on
    // failure as well.
    if (fk_on) dest.exec("PRAGMA foreign_keys=ON");
    throw;
  }
  if (fk_on) dest.exec("PRAGMA foreign_keys=ON");
  return out;
}

// Turns 50%_a into 50\%\_a. The query has to declare the backslash with ESCAPE, and its own
// wildcards must be added after this call or they would be escaped too.
std::string like_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace kav

namespace kav {

bool is_unique_violation(const std::exception& e) {
  const auto* sql = dynamic_cast<const SQLite::Exception*>(&e);
  if (!sql) return false;
  // The extended code is needed because the basic one is the same for all constraint failures, NOT
  // NULL and foreign keys included.
  const int code = sql->getExtendedErrorCode();
  return code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY;
}

std::string unique_violation_columns(const std::exception& e) {
  if (!is_unique_violation(e)) return "";
  // SQLite words it "UNIQUE constraint failed: t.a, t.b"; only the names after the colon are used.
  const std::string_view text = e.what();
  const auto colon = text.find(": ");
  // Skips the colon and the space, giving "t.a, t.b" for the message above. A text without a colon
  // gives an empty string, the same as an error of another kind.
  return colon == std::string_view::npos ? "" : std::string(text.substr(colon + 2));
}

}  // namespace kav
