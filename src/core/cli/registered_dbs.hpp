#pragma once
// A project's own databases, registered with the Platform service.
#include <filesystem>
#include <string>

#include "cli/command.hpp"
#include "runtime/error.hpp"

namespace kav::core {

// Creates <project>/db/<name>/<name>.db (an empty SQLite file) and returns
// the path relative to db/ ("name/name.db"). Names are refused, never
// cleaned up, since they become permanent folder names.
Result<std::string> create_local_db_folder(const std::filesystem::path& project_path, const std::string& name);

void cmd_list_registered_dbs(const cli::Args& args);
void cmd_register_db(const cli::Args& args);
void cmd_update_registered_db(const cli::Args& args);

}  // namespace kav::core
