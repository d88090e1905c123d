// The Skills service's work on project trees, in process:
//   BM_DriftCheck/<skills>/<files>   drift check of one project with that many
//                                    installed skills of that many files each
//   BM_BroadcastReconcile/<projects> one changed skill reinstalled and committed
//                                    in that many git projects
// Runs in a temporary folder with its own HOME, so no git setting of the
// machine is read or changed.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "common/process.hpp"
#include "platform/providers/seams.hpp"
#include "skills/db/skills_db.hpp"
#include "skills/installer.hpp"
#include "skills/library.hpp"
#include "skills/registry.hpp"
#include "skills/sync.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kav;
using namespace kav::skills;

// Set by main before the benchmarks run; libraries, trees, repositories and databases all live
// below it and go with it at the end.
fs::path g_root;

// Creates missing parent folders and replaces the content of an existing file, which the broadcast
// benchmark uses to change a skill.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The identity is passed on the command line because the temporary HOME holds no git settings and
// a commit needs one. A failed command aborts, as timings on a half-built repository would mean
// nothing.
void git(const std::vector<std::string>& args, const fs::path& cwd) {
  std::vector<std::string> argv{"git", "-c", "user.name=Bench", "-c", "user.email=bench@example.com"};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!run_process({.argv = argv, .cwd = cwd.string()}).ok()) std::abort();
}

// A library of `skills` skills with `files` files each (about 1 KB apiece).
fs::path make_library(const std::string& name, int skills, int files) {
  const fs::path lib = g_root / name;
  // An existing folder is returned as it is, without comparing its size, so the name must differ
  // for each skills and files pair. The benchmark library may call a benchmark function more than
  // once, and later calls reuse the tree.
  if (fs::exists(lib)) return lib;
  const std::string body(1000, 'x');
  for (int s = 0; s < skills; ++s) {
    // Skill 23 goes to bucket3. The broadcast benchmark builds its map rows with the same formula,
    // so the two must change together.
    const fs::path dir = lib / ("bucket" + std::to_string(s % 10)) / ("skill" + std::to_string(s));
    write(dir / "SKILL.md", "# Skill " + std::to_string(s) + "\n" + body + "\n");
    // Starts at 1 because SKILL.md is the first file: files = 5 gives SKILL.md and f1 to f4.
    for (int f = 1; f < files; ++f) write(dir / "refs" / ("f" + std::to_string(f) + ".md"), body);
  }
  return lib;
}

// Answers project look-ups from a map instead of a running Core service. The lambda keeps the
// pointer, so the map must outlive the returned value, and at() throws for a project that is not
// in it.
SkillsEnv env_for(const fs::path& lib, std::map<std::string, ProjectRecord>* core) {
  SkillsEnv env;
  env.library = lib;
  env.local_trees = true;
  env.core_project = [core](const std::string& p) -> std::expected<ProjectRecord, CoreFailure> { return core->at(p); };
  env.workspace = [](const std::string& p, const ProjectRecord& r) {
    return providers::LocalWorkspace().get_workspace_path(p, r.path, r.github_url);
  };
  return env;
}

// Everything before the loop is untimed preparation: the library, the installed tree and the map
// rows that name the same skills. Only check_drift is measured.
void BM_DriftCheck(benchmark::State& state) {
  const int skills = static_cast<int>(state.range(0)), files = static_cast<int>(state.range(1));
  // Arguments 200 and 5 give "200x5", which keeps the folders and databases of the different sizes
  // apart.
  const std::string tag = std::to_string(skills) + "x" + std::to_string(files);
  const fs::path lib = make_library("lib-" + tag, skills, files);
  const fs::path tree = g_root / ("tree-" + tag);
  auto db = get_skills_connection(g_root / ("drift-" + tag + ".db"));
  std::vector<Selected> selected;
  for (const auto& s : library_skills(lib)) {
    selected.push_back({s.bucket, s.id});
    add_map_row(*db, Json{{"project_name", "p"}, {"bucket_id", s.bucket}, {"skill_id", s.id}});
  }
  fs::create_directories(tree);
  sync_project(lib, tree.string(), selected);
  std::map<std::string, ProjectRecord> core{{"p", {tree.string(), ""}}};
  const SkillsEnv env = env_for(lib, &core);
  for (auto _ : state) {
    // Each skill must come back as up to date. A check that stopped early would otherwise pass for
    // a fast one.
    auto r = check_drift(*db, env, "p");
    if (!r || (*r)["up_to_date"].size() != static_cast<size_t>(skills)) state.SkipWithError("drift check failed");
  }
  // The factor 2 counts a file once in the library and once in the installed tree, so 200 skills
  // of 5 files add 2000 per iteration. kIsRate turns the total into files per second.
  state.counters["files"] = benchmark::Counter(2.0 * skills * files * static_cast<double>(state.iterations()),
                                               benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DriftCheck)
    ->Args({200, 5})
    ->Args({200, 20})
    ->Args({200, 40})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Builds one git repository per project, then times how long one changed skill takes to reach them
// all. Changing the skill is kept out of the time.
void BM_BroadcastReconcile(benchmark::State& state) {
  const int projects = static_cast<int>(state.range(0));
  // With ten skills over ten buckets, each bucket holds exactly one skill.
  const fs::path lib = make_library("lib-broadcast", 10, 20);
  auto db = get_skills_connection(g_root / ("broadcast-" + std::to_string(projects) + ".db"));
  std::map<std::string, ProjectRecord> core;
  for (int i = 0; i < projects; ++i) {
    const std::string name = "proj" + std::to_string(i);
    const fs::path repo = g_root / ("broadcast-" + std::to_string(projects)) / name;
    // The first commit gives the repository a history before the timed commits are added.
    write(repo / "README.md", "hello\n");
    git({"init", "-q", "-b", "main", repo.string()}, g_root);
    git({"add", "README.md"}, repo);
    git({"commit", "-qm", "start"}, repo);
    core[name] = {repo.string(), ""};
    // Each project gets skill0 to skill4. It must include skill0, the one changed in each round,
    // or the broadcast would have no reason to touch the project.
    for (int s = 0; s < 5; ++s)
      add_map_row(*db, Json{{"project_name", name}, {"bucket_id", "bucket" + std::to_string(s % 10)},
                            {"skill_id", "skill" + std::to_string(s)}});
  }
  const SkillsEnv env = env_for(lib, &core);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The round number makes the text differ from the previous round; with the same text there
    // would be nothing new to install and commit.
    write(lib / "bucket0" / "skill0" / "SKILL.md", "# Skill 0, round " + std::to_string(++round) + "\n");
    add_version(*db, Json{{"skill_name", "skill0"}, {"content", "round " + std::to_string(round)}});
    state.ResumeTiming();
    auto r = broadcast_reconcile(*db, env, "skill0", nullptr);
    if (!r || (*r)["results"].size() != static_cast<size_t>(projects)) state.SkipWithError("broadcast failed");
    // One result per project does not yet mean success, so each status is checked too.
    for (const auto& res : (*r)["results"])
      if (res["status"] != "ok") state.SkipWithError("a project did not reconcile");
  }
  state.counters["projects/s"] =
      benchmark::Counter(static_cast<double>(projects) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// The count is fixed at 3 because every iteration works through 50 repositories. Real time is used
// since CPU time of this process would leave out the git child processes.
BENCHMARK(BM_BroadcastReconcile)->Arg(50)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/kav-bench-skills-XXXXXX";
  // mkdtemp writes the final name into the array, so it must be writable and not a string literal.
  if (!mkdtemp(tmpl)) return 1;
  g_root = tmpl;
  // HOME hides the user's git settings and GIT_CONFIG_NOSYSTEM the system-wide ones. Both are set
  // before the first git command, which inherits them.
  setenv("HOME", (g_root / "home").c_str(), 1);
  setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  fs::create_directories(g_root / "home");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // With an error code the removal does not throw, so leftover files do not turn a finished
  // benchmark into a failure.
  std::error_code ec;
  fs::remove_all(g_root, ec);
  return 0;
}
