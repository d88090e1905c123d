// kav-skills-db: one-shot operator work on skills.db.
//   kav-skills-db add_skill_sync_status [--db PATH]
//   kav-skills-db copy-legacy [--src PATH] [--dest PATH] [--dry-run]
//   kav-skills-db drop-legacy [--db PATH] [--dry-run]
#include <cstdio>
#include <map>
#include <string>

#include "runtime/paths.hpp"
#include "runtime/profile.hpp"
#include "skills/db/skills_db.hpp"

namespace {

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
  if (argc < 2) return usage(argv[0]);
  const std::string command = argv[1];
  const std::string legacy = (kav::install_root() / "db" / "monolithic" / "pelorin.db").string();
  const std::string own = kav::skills::skills_db_path().string();
  std::map<std::string, std::string> opts{{"--src", legacy}, {"--dest", own}};
  opts["--db"] = command == "drop-legacy" ? legacy : own;
  bool dry_run = false;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--dry-run") {
      dry_run = true;
      continue;
    }
    const auto eq = a.find('=');
    const std::string name = a.substr(0, eq);
    if (!opts.contains(name)) {
      std::fprintf(stderr, "unknown option: %s\n", a.c_str());
      return usage(argv[0]);
    }
    if (eq != std::string::npos)
      opts[name] = a.substr(eq + 1);
    else if (i + 1 < argc)
      opts[name] = argv[++i];
    else
      return usage(argv[0]);
  }
  try {
    kav::skills::ToolRun run;
    if (command == "add_skill_sync_status")
      run = kav::skills::add_skill_sync_status(opts["--db"]);
    else if (command == "copy-legacy")
      run = kav::skills::copy_from_legacy(opts["--src"], opts["--dest"], dry_run);
    else if (command == "drop-legacy")
      run = kav::skills::drop_from_legacy(opts["--db"], dry_run);
    else
      return usage(argv[0]);
    for (const auto& l : run.out) std::printf("%s\n", l.c_str());
    return run.exit_code;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
}
