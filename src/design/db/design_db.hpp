#pragma once
// design.db: a project's colour schemes and flow diagrams. Each row names the
// Planning document that holds its content; no content is kept here.
#include <filesystem>

#include "runtime/db.hpp"

namespace kav::design {

// Creates the two tables and their indexes when missing; idempotent.
void init_design_db(Db& db);
const DbSchema& design_schema();

std::filesystem::path design_db_path();
DbPtr get_design_connection(const std::filesystem::path& path = design_db_path());

}  // namespace kav::design
