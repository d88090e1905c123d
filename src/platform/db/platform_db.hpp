#pragma once
// platform.db: users, tokens, keys, tenants, settings, jobs, notes, schema docs.
#include <array>
#include <filesystem>
#include <string_view>

#include "runtime/db.hpp"

namespace kav::platform {

inline constexpr std::array<std::string_view, 12> PLATFORM_TABLES{
    "global_settings",     "wizard_drafts",   "scheduled_job_definitions", "scheduled_job_runs",
    "scheduled_job_locks", "db_schema_docs",  "db_schema_snapshots",       "schema_diff_history",
    "project_databases",   "notes_groups",    "notes_books",               "notes_pages"};

// Creates every table and index that is missing, upgrades older layouts and
// inserts the seed settings; idempotent.
void init_platform_db(Db& db);
// The current CREATE TABLE IF NOT EXISTS statement of one table ("" for an unknown one).
std::string_view platform_table_sql(std::string_view table);
const DbSchema& platform_schema();

// The resolved platform.db path (PLATFORM_DB, else the data directory).
std::filesystem::path platform_db_path();
// A connection, creating the file through run_db_init when it is missing.
DbPtr get_platform_connection(const std::filesystem::path& path = platform_db_path());

}  // namespace kav::platform
