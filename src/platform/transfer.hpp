#pragma once
// The super-admin copy of the Platform's own data tables (never notes, locks
// or the identity tables): all of them out as JSON, and back in.
#include <array>
#include <string_view>

#include "platform/failure.hpp"
#include "runtime/db.hpp"

namespace kav::platform {

inline constexpr std::array<std::string_view, 8> EXPORTED_TABLES{
    "global_settings", "wizard_drafts",       "scheduled_job_definitions", "scheduled_job_runs",
    "db_schema_docs",  "db_schema_snapshots", "schema_diff_history",       "project_databases"};

Json export_platform_tables(Db& db);
// Every row is written with insert-or-replace on its own keys, which must all
// be columns the table has (a row naming any other is skipped, never spliced
// into SQL). One transaction: a refused import keeps nothing.
Result<Json> import_platform_tables(Db& db, const Json& body);

}  // namespace kav::platform
