#pragma once
// References that cross database files, and the cascades that keep them true.
//
// A project name, phase id or service id stored in one service's file has no
// foreign key into the file that owns it. These functions check such a
// reference against its owner and carry a project rename or a project, phase
// or service delete into every other file, writing those files directly.
//
// Every cascade works the same way: it looks first which databases hold rows
// to change, backs each of those files up (the usual `backups` folder beside
// it), then changes one database at a time, each in one write transaction,
// and stops at the first database that fails. The report names what each
// database did, so a failed cascade says exactly which files were already
// changed; running it again finishes the work. A database file that does not
// exist holds nothing to change: it is reported as skipped, never created.
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "runtime/db.hpp"

namespace kav::storage {

namespace fs = std::filesystem;

// ---- validation ----

struct CrossRefError {
  std::string message;
};
using RefCheck = std::expected<void, CrossRefError>;

// "project_name is required"; "project not found in core registry: '{name}'".
RefCheck validate_project(const std::string& project_name, Db& core);
// Nothing for a null id; "phase_id not found in core registry: {id}".
RefCheck validate_phase(const Json& phase_id, Db& core);
// Nothing for a null id; "service_id not found in registry: {id}" when
// infrastructure.db has no such service (in the project, when one is given).
RefCheck validate_service(const Json& service_id, const std::string& project_name, Db& infrastructure);

// Where each database file lies: the default path of the deployment unless
// overridden (a service passes its own --db path for its own file).
class DatabasePaths {
 public:
  DatabasePaths() = default;
  DatabasePaths& set(std::string_view service, fs::path path);
  fs::path of(std::string_view service) const;
  // How long a cascade waits for a database another connection holds locked
  // (default: that database's own busy time-out).
  DatabasePaths& wait_ms(int ms);
  std::optional<int> wait_ms() const { return wait_ms_; }

 private:
  std::map<std::string, fs::path, std::less<>> overrides_;
  std::optional<int> wait_ms_;
};

// Opens core.db once and checks the project, then the phase and the service
// that are given; the first failure is returned. A missing core.db knows no
// project.
RefCheck validate_refs(const std::string& project_name, const Json& phase_id = nullptr,
                       const Json& service_id = nullptr, const DatabasePaths& paths = {});

// An existing database of one of the services a cascade writes, opened with
// that service's busy time-out and foreign-key setting; nullptr when the file
// does not exist. Any other name: "no per-service connection helper
// registered for '{name}' -- expected one of [<names>]".
std::expected<DbPtr, std::string> open_service_db(std::string_view service, const DatabasePaths& paths = {});

// ---- cascades ----

struct DatabaseOutcome {
  enum class State { changed, unchanged, skipped, failed, not_reached };
  std::string service;
  fs::path path;
  State state = State::not_reached;
  std::string detail;                   // why skipped or failed
  std::optional<fs::path> backup;       // the copy taken before the change
  std::map<std::string, int64_t> rows;  // "<table>": rows changed
  std::map<std::string, int64_t> left;  // a rename's "<table>": rows left under the old name
  // How long the backup copy and the write transaction each held the file:
  // the time that service's own writers had to wait.
  double backup_ms = 0, write_ms = 0;
};

struct CascadeReport {
  std::vector<DatabaseOutcome> databases;  // in the order the cascade walks them
  bool ok() const;
  // The services whose database was committed with changes.
  std::vector<std::string> changed() const;
  // {"ok", "databases": {service: {"status", "path", "rows"?, "left"?, "backup"?, "locked_ms"?, "detail"?}},
  //  "changed": [...], "failed"?: "<service>: <error>"}
  Json to_json() const;
  // For a failed cascade: "<what> failed at <service>: <error>; already changed: [..]; run it again to finish".
  std::string failure_message(std::string_view what) const;
};

// Every service whose file holds project-named rows, and the order a rename
// walks them (core.db is the caller's: it renames its own row last).
const std::vector<std::string>& rename_services();

// Moves every project-scoped row from old_name to new_name in the given
// services (default: every one but core). A row whose move would break a
// uniqueness rule stays under the old name and is counted in `left` of its
// database (for an operator to reconcile).
CascadeReport rename_project_cross_service(const std::string& old_name, const std::string& new_name,
                                           const std::vector<std::string>& services = rename_services(),
                                           const DatabasePaths& paths = {});

// The rows left behind by a rename, as "<service>.<table>": count (only
// tables that kept some).
std::map<std::string, int64_t> rename_leftovers(const CascadeReport& report);

// Deletes every row of the project in every database, leaves first and the
// Core registry (its phases, then the project) last, so an interrupted delete
// is finished by running it again.
CascadeReport cascade_delete_project(const std::string& project_name, const DatabasePaths& paths = {});

// Clears `phase_id` where it names the phase in Planning, Execution and
// Security, then deletes the phase and its sequence counters in core.db.
CascadeReport cascade_delete_phase(int64_t phase_id, const DatabasePaths& paths = {});

// Clears `service_id` where it names the service in the project's rows of
// Planning, Execution and Security (another project's rows are left alone).
CascadeReport clear_service_references(const std::string& project_name, int64_t service_id,
                                       const DatabasePaths& paths = {});

// clear_service_references, then in infrastructure.db (the given file, else
// the default) the project's edges naming the service at either end and the
// service itself. A service that does not exist changes nothing.
CascadeReport cascade_delete_service(int64_t service_id, const std::optional<fs::path>& infrastructure_path = {},
                                     const DatabasePaths& paths = {});

}  // namespace kav::storage
