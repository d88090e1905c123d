// kav-planning-db: one-shot operator work on planning.db.
//   kav-planning-db init [--path PATH]
//   kav-planning-db upgrade [--db PATH]       (backup beside the file first)
//   kav-planning-db link-doc-versions | backfill-library-category | backfill-source-skill [--db PATH]
//   kav-planning-db copy-legacy [--src PATH] [--dest PATH] [--dry-run]
//   kav-planning-db drop-legacy [--src PATH] [--dest PATH] (--dry-run | --confirm)
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "planning/db/maintenance.hpp"
#include "planning/db/planning_db.hpp"
#include "runtime/paths.hpp"
#include "runtime/profile.hpp"

namespace {

// Holds five %s, one for each line of text, so both fprintf calls that print it must pass argv[0]
// five times. A sixth line here needs a sixth argument at each of them.
constexpr const char* USAGE =
    "usage: %s init [--path PATH]\n"
    "       %s upgrade [--db PATH]\n"
    "       %s link-doc-versions | backfill-library-category | backfill-source-skill [--db PATH]\n"
    "       %s copy-legacy [--src PATH] [--dest PATH] [--dry-run]\n"
    "       %s drop-legacy [--src PATH] [--dest PATH] (--dry-run | --confirm)\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace kav::planning;
  // Comes ahead of the argument checks, so it also runs for a bare call that only prints the usage
  // text.
  kav::require_valid_profile();
  if (argc < 2) {
    std::fprintf(stderr, USAGE, argv[0], argv[0], argv[0], argv[0], argv[0]);
    return 2;
  }
  const std::string command = argv[1];
  const auto install = kav::install_root();
  // The keys double as the list of accepted options: a name not in this map is rejected below,
  // while an option the chosen command does not use is accepted and ignored. --path starts from
  // the profile's default file, whereas --dest follows PLANNING_DB when that is set.
  std::map<std::string, std::string> opts{{"--path", PLANNING_DB_PATH().string()},
                                          {"--db", (install / "db/planning/planning.db").string()},
                                          {"--src", (install / "db/monolithic/pelorin.db").string()},
                                          {"--dest", planning_db_path().string()}};
  std::set<std::string> flags;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--dry-run" || a == "--confirm") {
      flags.insert(a);
      continue;
    }
    // Only the first '=' splits, so "--db=a=b" gives the name "--db" and the value "a=b". Without
    // one, eq is npos and substr returns the whole argument as the name.
    const auto eq = a.find('=');
    const std::string name = a.substr(0, eq);
    if (!opts.contains(name)) {
      std::fprintf(stderr, "unknown option: %s\n", a.c_str());
      return 2;
    }
    if (eq != std::string::npos) {
      opts[name] = a.substr(eq + 1);
    } else if (i + 1 < argc) {
      // Advancing i here consumes the value, so the loop does not read it again as an option.
      opts[name] = argv[++i];
    } else {
      std::fprintf(stderr, "option %s needs a value\n", name.c_str());
      return 2;
    }
  }
  const bool dry_run = flags.contains("--dry-run");
  // The lambdas capture by reference and run only when called below, so building this table
  // touches no database.
  const std::map<std::string, std::function<std::vector<std::string>()>> commands{
      {"init", [&] { return init_command(opts["--path"]); }},
      {"upgrade", [&] { return guarded_upgrade(opts["--db"]); }},
      {"link-doc-versions", [&] { return link_doc_versions(opts["--db"]); }},
      {"backfill-library-category", [&] { return backfill_library_category(opts["--db"]); }},
      {"backfill-source-skill", [&] { return backfill_source_skill(opts["--db"]); }},
      {"copy-legacy", [&] { return copy_from_legacy(opts["--src"], opts["--dest"], dry_run); }},
      {"drop-legacy",
       [&] { return drop_from_legacy(opts["--src"], opts["--dest"], dry_run, flags.contains("--confirm")); }},
  };
  const auto it = commands.find(command);
  // Looked up after the options are parsed, so a bad option is reported before an unknown command.
  // Misuse exits with 2, a command that throws with 1.
  if (it == commands.end()) {
    std::fprintf(stderr, USAGE, argv[0], argv[0], argv[0], argv[0], argv[0]);
    return 2;
  }
  try {
    // The command returns all its lines before the first is printed, so one that throws leaves
    // nothing on stdout from this loop.
    for (const auto& line : it->second()) std::printf("%s\n", line.c_str());
  } catch (const ToolError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ERROR: %s\n", e.what());
    return 1;
  }
  return 0;
}
