// kav-core-maint: one-shot maintenance of core.db.
//   kav-core-maint copy-legacy [--src PATH] [--dest PATH]
//   kav-core-maint add-phase-cascade | add-tenant-column | remove-tenant-column [--db PATH]
#include <cstdio>
#include <string>

#include "common/tool_args.hpp"
#include "core/db/core_db.hpp"
#include "core/tools/maintenance.hpp"
#include "runtime/profile.hpp"
#include "storage/migrate.hpp"

// Exits with 0 on success, 1 when the chosen command throws, and 2 for bad arguments or an unknown
// command.
int main(int argc, char** argv) {
  kav::require_valid_profile();
  // One path is the default for both --db and --dest, so a run without options works on the
  // database that core_db_path() names.
  const std::string own = kav::core::core_db_path().string();
  auto args = kav::parse_tool_args(
      argc, argv, {{"--db", own}, {"--dest", own}, {"--src", kav::storage::legacy_db_path().string()}});
  if (!args) {
    std::fprintf(stderr,
                 "%s\nusage: %s copy-legacy [--src PATH] [--dest PATH] | add-phase-cascade | add-tenant-column | "
                 "remove-tenant-column [--db PATH]\n",
                 args.error().c_str(), argv[0]);
    return 2;
  }
  const std::string& command = args->command;
  try {
    // Options that a command does not use are parsed but not read: copy-legacy takes --src and
    // --dest, the others only --db.
    std::vector<std::string> lines;
    if (command == "copy-legacy")
      lines = kav::core::copy_from_legacy(args->value("--src"), args->value("--dest"));
    else if (command == "add-phase-cascade")
      lines = kav::core::add_phase_update_cascade(args->value("--db"));
    else if (command == "add-tenant-column")
      lines = kav::core::add_tenant_column(args->value("--db"));
    else if (command == "remove-tenant-column")
      lines = kav::core::remove_tenant_column(args->value("--db"));
    else {
      std::fprintf(stderr, "unknown command: %s\n", command.c_str());
      return 2;
    }
    // The report is printed after the command has returned, so one that throws leaves just the
    // error line on stderr.
    for (const auto& l : lines) std::printf("%s\n", l.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  return 0;
}
