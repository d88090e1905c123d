// kav-skills-db: one-shot operator work on skills.db.
//   kav-skills-db add_skill_sync_status [--db PATH]
//   kav-skills-db copy-legacy [--src PATH] [--dest PATH] [--dry-run]
//   kav-skills-db drop-legacy [--db PATH] [--dry-run]
#include <cstdio>
#include <string>

#include "common/tool_args.hpp"
#include "runtime/profile.hpp"
#include "skills/db/skills_db.hpp"
#include "storage/migrate.hpp"

namespace {

// Returns the exit code for wrong usage, so main can print and leave in one statement. Code 2
// keeps it apart from 1, which stands for work that failed.
int usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s add_skill_sync_status [--db PATH]\n"
               "       %s copy-legacy [--src PATH] [--dest PATH] [--dry-run]\n"
               "       %s drop-legacy [--db PATH] [--dry-run]\n",
               argv0, argv0, argv0);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  kav::require_valid_profile();
  const std::string legacy = kav::storage::legacy_db_path().string();
  const std::string own = kav::skills::skills_db_path().string();
  // Needed before parsing because the default of --db depends on the command: drop-legacy works on
  // the legacy database, the others on the service's own. The argc test covers a call without any
  // command.
  const bool drop = argc > 1 && std::string(argv[1]) == "drop-legacy";
  auto args = kav::parse_tool_args(argc, argv, {{"--src", legacy}, {"--dest", own}, {"--db", drop ? legacy : own}},
                                   {"--dry-run"});
  if (!args) {
    std::fprintf(stderr, "%s\n", args.error().c_str());
    return usage(argv[0]);
  }
  const bool dry_run = args->flag("--dry-run");
  // Database errors arrive as exceptions and end as one line on stderr with exit code 1. An
  // unknown command reaches usage() before any database work starts.
  try {
    kav::skills::ToolRun run;
    if (args->command == "add_skill_sync_status")
      run = kav::skills::add_skill_sync_status(args->value("--db"));
    else if (args->command == "copy-legacy")
      run = kav::skills::copy_from_legacy(args->value("--src"), args->value("--dest"), dry_run);
    else if (args->command == "drop-legacy")
      run = kav::skills::drop_from_legacy(args->value("--db"), dry_run);
    else
      return usage(argv[0]);
    return kav::print_tool_run(run);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
}
