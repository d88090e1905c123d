// kav-platform-maint: one-shot operator work on platform.db.
//   kav-platform-maint copy-legacy [--src PATH] [--dest PATH] [--dry-run] [--upsert] [--verbose]
//   kav-platform-maint drop-legacy [--src PATH] [--platform PATH] (--dry-run | --confirm | --restore)
//   kav-platform-maint migrate_user_api_keys_schema [--db PATH] [--rollback]
//   kav-platform-maint migrate_access_codes_tenant | migrate_user_tenants_table | migrate_user_tenant_data |
//                      rollback_platform_tenant_changes [--db PATH]
#include <cstdio>
#include <string>

#include "common/tool_args.hpp"
#include "platform/db/platform_db.hpp"
#include "platform/tools/maintenance.hpp"
#include "runtime/profile.hpp"

namespace {

// Returns 2 so that callers can return its result directly; a command line that was not understood
// thus differs from the 1 of an exception in main.
int usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s copy-legacy [--src PATH] [--dest PATH] [--dry-run] [--upsert] [--verbose]\n"
               "       %s drop-legacy [--src PATH] [--platform PATH] (--dry-run | --confirm | --restore)\n"
               "       %s migrate_user_api_keys_schema [--db PATH] [--rollback]\n"
               "       %s migrate_access_codes_tenant | migrate_user_tenants_table | migrate_user_tenant_data |\n"
               "          rollback_platform_tenant_changes [--db PATH]\n",
               argv0, argv0, argv0, argv0);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kav::platform;
  // Comes before the default paths are worked out and before a database is opened.
  kav::require_valid_profile();
  const std::string own = platform_db_path().string();
  // --dest, --platform and --db share one default, the service's own platform.db; --src defaults
  // to the older database. They stay separate options because copy-legacy reads --dest,
  // drop-legacy reads --platform and the migrations read --db.
  auto args = kav::parse_tool_args(
      argc, argv,
      {{"--src", kav::storage::legacy_db_path().string()}, {"--dest", own}, {"--platform", own}, {"--db", own}},
      {"--dry-run", "--upsert", "--verbose", "--confirm", "--restore", "--rollback"});
  if (!args) {
    std::fprintf(stderr, "%s\n", args.error().c_str());
    return usage(argv[0]);
  }
  const std::string& c = args->command;
  const fs::path db = args->value("--db");
  // The migrations let database errors escape as exceptions; here they become one line on stderr
  // and exit code 1. Refusals they foresee come back inside ToolRun.
  try {
    ToolRun run;
    if (c == "copy-legacy")
      run = copy_from_legacy(args->value("--src"), args->value("--dest"), args->flag("--dry-run"),
                             args->flag("--upsert"), args->flag("--verbose"));
    else if (c == "drop-legacy")
      run = drop_from_legacy(
          args->value("--src"), args->value("--platform"),
          {.dry_run = args->flag("--dry-run"), .confirm = args->flag("--confirm"), .restore = args->flag("--restore")});
    else if (c == "migrate_user_api_keys_schema")
      run = migrate_user_api_keys_schema(db, args->flag("--rollback"));
    else if (c == "migrate_access_codes_tenant")
      run = migrate_access_codes_tenant(db);
    else if (c == "migrate_user_tenants_table")
      run = migrate_user_tenants_table(db);
    else if (c == "migrate_user_tenant_data")
      run = migrate_user_tenant_data(db);
    else if (c == "rollback_platform_tenant_changes")
      run = rollback_platform_tenant_changes(db);
    else
      return usage(argv[0]);
    // Prints what the run collected and gives the process its exit code.
    return kav::print_tool_run(run);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ERROR: %s\n", e.what());
    return 1;
  }
}
