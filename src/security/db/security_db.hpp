#pragma once
// security.db: a project's scan runs, the findings each scan reported, and
// its security tickets.
#include <filesystem>

#include "runtime/db.hpp"

namespace kav::security {

// Creates the three tables and four indexes when missing and brings an older
// file up to date; idempotent.
void init_security_db(Db& db);
const DbSchema& security_schema();

std::filesystem::path security_db_path();
DbPtr get_security_connection(const std::filesystem::path& path = security_db_path());

// Tickets list most severe first: this rank, then newest, then highest id.
inline constexpr std::string_view SEVERITY_RANK =
    "CASE severity WHEN 'critical' THEN 1 WHEN 'high' THEN 2 WHEN 'medium' THEN 3 WHEN 'low' THEN 4 ELSE 5 END";

inline constexpr std::string_view SECURITY_TABLES[] = {"scan_runs", "scan_findings", "security_tickets"};

}  // namespace kav::security
