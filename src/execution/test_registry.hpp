#pragma once
// Which (component, suite) pairs report test results and when they last did,
// and each project's flakiness settings.
#include <optional>
#include <string>

#include "common/clock.hpp"
#include "runtime/db.hpp"
#include "runtime/error.hpp"

namespace kav::execution {

// Whether a registration time lies more than `days` days before `now`. Only a
// time with a zone (a trailing Z, or an offset) is aged; any other text is not stale.
bool is_stale(const std::string& registered_at, int64_t days, SysTime now);

// The project's entries (one component when given), by component then suite,
// each with its flags as booleans and `stale`.
Json registry_entries(Db& db, const std::string& project, const std::optional<std::string>& microservice,
                      int64_t stale_days);
// {"entries": [...], "total"}
Json list_registry(Db& db, const std::string& project, const std::optional<std::string>& microservice,
                   int64_t stale_days);
// {"entry": {...}} with the flags as 0/1; 404 "not found".
Result<Json> registry_entry(Db& db, const std::string& project, int64_t id);
// 201 data {"id"}: registered now by hand, or an existing entry refreshed.
Result<Json> register_suite(Db& db, const std::string& project, const Json& body);
Result<Json> delete_registry_entry(Db& db, const std::string& project, int64_t id);
// An upload's registration: a new entry, or the existing one refreshed to the
// run's timestamp unless auto-registration is off for it. Inside the caller's transaction.
void register_uploaded_suite(Db& db, const std::string& project, const std::string& microservice,
                             const std::string& suite, const std::string& run_timestamp);

struct FlakinessSettings {
  int64_t window = 10;
  double threshold = 0.3;
  int64_t consecutive = 3;
  bool defaults = true;  // the project has no row (or it could not be read)
};
FlakinessSettings flakiness_settings(Db& db, const std::string& project);
// {"project_name", "flakiness_window", "flakiness_threshold", "flakiness_consecutive"}, plus
// "_defaults": true when the project has no row.
Json settings_json(Db& db, const std::string& project);
// The resulting four members; 400 with every message joined by "; ".
Result<Json> update_settings(Db& db, const std::string& project, const Json& body);

}  // namespace kav::execution
