// kav-infrastructure-maint: one-shot maintenance of infrastructure.db.
//   kav-infrastructure-maint load-templates [--templates-dir DIR] [--db PATH] [--dry-run]
// adds the shipped templates the table does not hold yet, as the service
// does at start, and prints what it found, added and skipped.
#include <cstdio>
#include <string>

#include "common/json.hpp"
#include "infrastructure/db/infrastructure_db.hpp"
#include "infrastructure/templates.hpp"
#include "runtime/profile.hpp"

int main(int argc, char** argv) {
  using namespace kav::infrastructure;
  kav::require_valid_profile();
  if (argc < 2 || std::string(argv[1]) != "load-templates") {
    std::fprintf(stderr, "usage: %s load-templates [--templates-dir DIR] [--db PATH] [--dry-run]\n", argv[0]);
    return 2;
  }
  std::string dir = default_templates_dir().string();
  std::string db_path = infrastructure_db_path().string();
  bool dry_run = false;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--dry-run") {
      dry_run = true;
    } else if ((a == "--templates-dir" || a == "--db") && i + 1 < argc) {
      (a == "--db" ? db_path : dir) = argv[++i];
    } else {
      std::fprintf(stderr, "unknown option: %s\n", a.c_str());
      return 2;
    }
  }
  try {
    auto db = get_infrastructure_connection(db_path);
    const auto r = load_templates(*db, dir, known_skill_ids(skill_library_dir()), dry_run);
    std::printf("%s\n", kav::dump_pretty(kav::Json{{"templates_dir", dir},
                                                   {"dry_run", dry_run},
                                                   {"found", r.found},
                                                   {"inserted", r.inserted},
                                                   {"already_present", r.already_present},
                                                   {"skipped", r.report}})
                            .c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  return 0;
}
