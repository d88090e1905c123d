// kav-execution-maint: operator commands for execution.db.
//   kav-execution-maint <upgrade command> [--db PATH]
//   kav-execution-maint copy_legacy [--src PATH] [--dest PATH] [--upsert]
#include <cstdio>
#include <string>

#include "common/text.hpp"
#include "common/tool_args.hpp"
#include "execution/db/execution_db.hpp"
#include "execution/db/upgrades.hpp"
#include "runtime/profile.hpp"
#include "storage/migrate.hpp"

namespace {

int usage(const char* argv0) {
  std::vector<std::string> names;
  for (auto n : kav::execution::upgrade_commands()) names.emplace_back(n);
  std::fprintf(stderr, "usage: %s %s [--db PATH]\n       %s copy_legacy [--src PATH] [--dest PATH] [--upsert]\n", argv0,
               kav::join(names, " | ").c_str(), argv0);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  kav::require_valid_profile();
  const std::string default_db = kav::execution::execution_db_path().string();
  auto args = kav::parse_tool_args(
      argc, argv, {{"--db", default_db}, {"--dest", default_db}, {"--src", kav::storage::legacy_db_path().string()}},
      {"--upsert"});
  if (!args) {
    std::fprintf(stderr, "%s\n", args.error().c_str());
    return usage(argv[0]);
  }
  try {
    const auto run =
        args->command == "copy_legacy"
            ? kav::execution::copy_from_legacy(args->value("--src"), args->value("--dest"), args->flag("--upsert"))
            : kav::execution::run_upgrade(args->command, args->value("--db"));
    for (const auto& l : run.out) std::printf("%s\n", l.c_str());
    std::fflush(stdout);
    for (const auto& l : run.err) std::fprintf(stderr, "%s\n", l.c_str());
    if (run.exit_code == 2) return usage(argv[0]);
    return run.exit_code;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ERROR: %s\n", e.what());
    return 1;
  }
}
