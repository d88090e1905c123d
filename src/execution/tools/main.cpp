// kav-execution-maint: operator commands for execution.db.
//   kav-execution-maint <upgrade command> [--db PATH]
//   kav-execution-maint copy_legacy [--src PATH] [--dest PATH] [--upsert]
//   kav-execution-maint seed_refinement_settings [PROJECT...] [--reset] [--list] [--db PATH]
#include <algorithm>
#include <cstdio>
#include <string>

#include "common/text.hpp"
#include "common/tool_args.hpp"
#include "execution/db/execution_db.hpp"
#include "execution/db/upgrades.hpp"
#include "execution/refinement_settings.hpp"
#include "runtime/peers.hpp"
#include "runtime/profile.hpp"
#include "storage/migrate.hpp"

namespace {

// Core's project names, sorted.
std::vector<std::string> core_projects() {
  // The request goes through Core's service, not a local database, so commands that need the
  // project list work only while Core answers.
  auto r = kav::call(kav::peer("core"), {.path = "/projects"});
  // Thrown, not returned, so that the catch in seed_refinement prints the message and exits with
  // 1.
  if (!r) throw std::runtime_error("core service unavailable: " + kav::error_message(r.error()));
  std::vector<std::string> names;
  // Two reply shapes are accepted: a bare array, or an object holding the array under "projects".
  // An object without that key counts as an empty list.
  const kav::Json rows = r->is_array() ? *r : r->value("projects", kav::Json::array());
  for (const auto& p : rows)
    if (p.is_object() && p.value("name", kav::Json()).is_string()) names.push_back(p["name"].get<std::string>());
  std::sort(names.begin(), names.end());
  return names;
}

// Seeds the named projects (every Core project when none is named) with the
// default refinement settings, all in one transaction.
int seed_refinement(int argc, char** argv) {
  std::vector<std::string> named;
  bool reset = false, list = false;
  std::string db_path = kav::execution::execution_db_path().string();
  // Starts at 2 because argv[0] is the program and argv[1] the command. A trailing --db with no
  // value after it fails the i + 1 < argc test, falls through to the unknown option branch and
  // returns 2.
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--reset")
      reset = true;
    else if (a == "--list")
      list = true;
    else if (a == "--db" && i + 1 < argc)
      db_path = argv[++i];
    else if (a.starts_with("--db="))
      db_path = a.substr(5);
    else if (a.starts_with("-")) {
      std::fprintf(stderr, "unknown option: %s\n", a.c_str());
      return 2;
    } else
      named.push_back(a);
  }
  try {
    // Fetched before the database is opened, so an unreachable Core ends the run with nothing
    // touched. --list needs it too.
    const auto known = core_projects();
    if (list) {
      for (const auto& n : known) std::printf("%s\n", n.c_str());
      return 0;
    }
    auto db = kav::execution::get_execution_connection(db_path);
    // Report lines are held back until the commit succeeds, so a failure midway never prints
    // counts for rows that were not kept.
    std::vector<std::string> lines;
    kav::WriteTx tx(*db);
    for (const auto& project : named.empty() ? known : named) {
      // An unknown name becomes a line in the report and the loop goes on. The other projects are
      // still seeded and the exit code stays 0.
      if (std::find(known.begin(), known.end(), project) == known.end()) {
        lines.push_back("  " + project + ": ERROR — project not found");
        continue;
      }
      const auto n = kav::execution::seed_refinement_settings(*db, project, reset);
      lines.push_back("  " + project + " [" + (reset ? "reset" : "seed") +
                      "]: " + std::to_string(n.inserted_categories) + " categories, " +
                      std::to_string(n.inserted_observations) + " observations inserted; " +
                      std::to_string(n.skipped_categories) + " categories skipped (already exist)");
    }
    tx.commit();
    for (const auto& l : lines) std::printf("%s\n", l.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ERROR: %s\n", e.what());
    return 1;
  }
}

// Returns 2 so that callers can write `return usage(...)`. The command names come from
// upgrade_commands(), which keeps this text in step with the upgrades.
int usage(const char* argv0) {
  std::vector<std::string> names;
  for (auto n : kav::execution::upgrade_commands()) names.emplace_back(n);
  std::fprintf(stderr,
               "usage: %s %s [--db PATH]\n       %s copy_legacy [--src PATH] [--dest PATH] [--upsert]\n"
               "       %s seed_refinement_settings [PROJECT...] [--reset] [--list] [--db PATH]\n",
               argv0, kav::join(names, " | ").c_str(), argv0, argv0);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  kav::require_valid_profile();
  if (argc < 2) return usage(argv[0]);
  const std::string command = argv[1];
  // Branches off before parse_tool_args because this command reads argv itself, including any
  // number of bare project names.
  if (command == "seed_refinement_settings") return seed_refinement(argc, argv);
  const std::string default_db = kav::execution::execution_db_path().string();
  auto args = kav::parse_tool_args(
      argc, argv, {{"--db", default_db}, {"--dest", default_db}, {"--src", kav::storage::legacy_db_path().string()}},
      {"--upsert"});
  if (!args) {
    std::fprintf(stderr, "%s\n", args.error().c_str());
    return usage(argv[0]);
  }
  try {
    // Anything other than copy_legacy goes to run_upgrade. A 2 from print_tool_run adds the usage
    // text; otherwise the run's own exit code is passed on.
    const auto run =
        args->command == "copy_legacy"
            ? kav::execution::copy_from_legacy(args->value("--src"), args->value("--dest"), args->flag("--upsert"))
            : kav::execution::run_upgrade(args->command, args->value("--db"));
    if (kav::print_tool_run(run) == 2) return usage(argv[0]);
    return run.exit_code;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ERROR: %s\n", e.what());
    return 1;
  }
}
