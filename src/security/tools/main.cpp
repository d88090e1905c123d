// kav-security-maint: one-shot operator work on security.db.
//   kav-security-maint copy-legacy [--src PATH] [--dest PATH] [--dry-run] [--upsert] [--verbose]
// copies the scan runs, findings and tickets out of the older shared database.
#include <cstdio>
#include <string>

#include "common/tool_args.hpp"
#include "runtime/profile.hpp"
#include "security/db/maintenance.hpp"
#include "security/db/security_db.hpp"

int main(int argc, char** argv) {
  kav::require_valid_profile();
  auto args = kav::parse_tool_args(
      argc, argv,
      {{"--src", kav::storage::legacy_db_path().string()}, {"--dest", kav::security::security_db_path().string()}},
      {"--dry-run", "--upsert", "--verbose"});
  if (!args || args->command != "copy-legacy") {
    if (!args) std::fprintf(stderr, "%s\n", args.error().c_str());
    std::fprintf(stderr, "usage: %s copy-legacy [--src PATH] [--dest PATH] [--dry-run] [--upsert] [--verbose]\n",
                 argv[0]);
    return 2;
  }
  try {
    const auto run =
        kav::security::copy_from_legacy(args->value("--src"), args->value("--dest"), args->flag("--dry-run"),
                                        args->flag("--upsert"), args->flag("--verbose"));
    return kav::print_tool_run(run);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ERROR: %s\n", e.what());
    return 1;
  }
}
