#pragma once
// skills.db: which skills each project selected (with their sync state), the
// improvement notes on skills and the version history of skill definitions.
#include <filesystem>
#include <string>
#include <vector>

#include "common/tool_args.hpp"
#include "runtime/db.hpp"

namespace kav::skills {

// Creates the three tables and their indexes when missing and adds the
// columns later versions brought; idempotent, also on an older file.
void init_skills_db(Db& db);
const DbSchema& skills_schema();

std::filesystem::path skills_db_path();
DbPtr get_skills_connection(const std::filesystem::path& path = skills_db_path());

// The tables of skills.db, in creation order.
inline constexpr std::string_view SKILLS_TABLES[] = {"skills_map", "skill_enhancements", "skill_versions"};

// ---- operator upgrades (kav-skills-db) ----
using kav::ToolRun;
// Adds the three sync columns of skills_map to an older file.
ToolRun add_skill_sync_status(const std::filesystem::path& db_path);
// Copies the three tables out of the legacy shared database.
ToolRun copy_from_legacy(const std::filesystem::path& src, const std::filesystem::path& dest, bool dry_run);
// Drops the three tables from the legacy shared database (after a backup copy of it).
ToolRun drop_from_legacy(const std::filesystem::path& db_path, bool dry_run);

}  // namespace kav::skills
