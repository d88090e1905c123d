#pragma once
// Scheduled job definitions and their run log, as the routes and commands
// see them. Firing them is the engines' work (jobs/).
#include <cstdint>
#include <optional>
#include <string>

#include "platform/failure.hpp"
#include "runtime/db.hpp"

namespace kav::platform {

Json list_job_definitions(Db& db);
// Runs whose run_date begins with `month`, by run_date.
Json list_job_runs_of_month(Db& db, const std::string& month);
Result<Json> create_job_definition(Db& db, const Json& body);
Result<Json> get_job_definition(Db& db, int64_t id);
Result<Json> update_job_definition(Db& db, int64_t id, const Json& body);
void delete_job_definition(Db& db, int64_t id);

// Upserts the run of (job_name, run_date): the routes' by-hand log entries.
Result<Json> log_job_run(Db& db, const Json& body);
Result<Json> log_run_of_job(Db& db, int64_t id, const Json& body);
Result<Json> list_runs_of_job(Db& db, int64_t id, int64_t limit, int64_t offset);
Result<Json> get_run_of_job(Db& db, int64_t id, int64_t run_id);

}  // namespace kav::platform
