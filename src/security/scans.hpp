#pragma once
// Scan runs and the findings a scan reports.
#include <cstdint>
#include <optional>
#include <string>

#include "runtime/db.hpp"
#include "runtime/error.hpp"

namespace kav::security {

inline constexpr std::string_view SCAN_STATUS_CHOICES = "running, completed, failed, cancelled";

// A new `running` run: {"ok": true, "id", "started_at"}.
Json create_scan_run(Db& db, const std::string& project);
// {id, status, started_at, completed_at} of the project's run, or 404.
Result<Json> get_scan_run(Db& db, const std::string& project, int64_t id);
// The run's findings, most severe first; 404 "not found" when the run is not the project's.
Result<Json> scan_findings(Db& db, const std::string& project, int64_t id);
// The project a run belongs to, or nullopt.
std::optional<std::string> scan_run_project(Db& db, int64_t id);

// Sets a run's status; final ones stamp completed_at. {"ok": true, "id", "status"}.
Result<Json> set_scan_run_status(Db& db, int64_t id, const Json& status);
// Stores all findings of one report or none: {"ok": true, "inserted": n}.
Result<Json> add_scan_findings(Db& db, const Json& body);
// Marks a run failed now and logs why.
void fail_scan_run(Db& db, int64_t id, const std::string& why);
// Completes a run that is still running.
void complete_scan_run(Db& db, int64_t id);

}  // namespace kav::security
