// kav-core-maint: one-shot maintenance of core.db.
//   kav-core-maint copy-legacy [--src PATH] [--dest PATH]
//   kav-core-maint add-phase-cascade | add-tenant-column | remove-tenant-column [--db PATH]
#include <cstdio>
#include <map>
#include <string>

#include "core/db/core_db.hpp"
#include "core/tools/maintenance.hpp"
#include "runtime/paths.hpp"
#include "runtime/profile.hpp"

int main(int argc, char** argv) {
  kav::require_valid_profile();
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s copy-legacy [--src PATH] [--dest PATH] | add-phase-cascade | add-tenant-column | "
                 "remove-tenant-column [--db PATH]\n",
                 argv[0]);
    return 2;
  }
  const std::string command = argv[1];
  std::map<std::string, std::string> opts{
      {"--db", kav::core::core_db_path().string()},
      {"--dest", kav::core::core_db_path().string()},
      {"--src", (kav::install_root() / "db" / "monolithic" / "pelorin.db").string()}};
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    const auto eq = a.find('=');
    const std::string name = a.substr(0, eq);
    if (!opts.contains(name)) {
      std::fprintf(stderr, "unknown option: %s\n", a.c_str());
      return 2;
    }
    if (eq != std::string::npos)
      opts[name] = a.substr(eq + 1);
    else if (i + 1 < argc)
      opts[name] = argv[++i];
  }
  try {
    std::vector<std::string> lines;
    if (command == "copy-legacy")
      lines = kav::core::copy_from_legacy(opts["--src"], opts["--dest"]);
    else if (command == "add-phase-cascade")
      lines = kav::core::add_phase_update_cascade(opts["--db"]);
    else if (command == "add-tenant-column")
      lines = kav::core::add_tenant_column(opts["--db"]);
    else if (command == "remove-tenant-column")
      lines = kav::core::remove_tenant_column(opts["--db"]);
    else {
      std::fprintf(stderr, "unknown command: %s\n", command.c_str());
      return 2;
    }
    for (const auto& l : lines) std::printf("%s\n", l.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  return 0;
}
