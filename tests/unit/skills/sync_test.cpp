// Installing skills into project trees, drift, reconciliation with its
// guards, syncing into a run's folder, broadcasts and the skills graph, in
// real git repositories (a private git world per test).
#include "skills/sync.hpp"

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "platform/providers/seams.hpp"
#include "skills/db/skills_db.hpp"
#include "skills/graph.hpp"
#include "skills/installer.hpp"
#include "skills/registry.hpp"
#include "unit/runner/git_sandbox.hpp"

namespace kav::skills {
namespace {

using test::GitSandbox;
using test::read_text;
using test::write_text;
using Strings = std::vector<std::string>;

// Written as escaped UTF-8 bytes so that the comparisons do not depend on how the compiler reads
// this source. Whole strings are compared, so a change in wording, spacing or symbol breaks the
// tests.
const std::string COPIED = "\xE2\x9C\x93 Copied: ", REMOVED = "\xE2\x9C\x97 Removed: ",
                  DEFERRED = "\xE2\x8F\xB8 Deferred (guard): ", SKIPPED = "\xE2\x9A\xA0 Skipped (skill not found): ",
                  NO_CHANGES = "\xE2\x84\xB9 No changes \xE2\x80\x94 already up to date.";

// Joins a real library folder, a real skills database and real git repositories with an
// environment whose outside services are lambdas over the maps below. `box` has to stay the first
// member: the library path and the database file are built from it, and members are destroyed in
// reverse order, so the database handle goes before the sandbox does.
class Trees : public ::testing::Test {
 protected:
  GitSandbox box;
  fs::path lib = box / "lib";
  DbPtr db = get_skills_connection(box / "skills.db");
  std::map<std::string, ProjectRecord> core;
  std::map<std::string, std::string> core_failures;
  Json counts = Json::object();
  std::vector<std::pair<std::string, std::string>> saved;
  std::optional<std::string> save_error;
  SkillsEnv env;

  // The lambdas capture the fixture and read its members when called, so a test can change `core`,
  // `counts` or `save_error` after this point and the next call sees it.
  void SetUp() override {
    env.library = lib;
    env.local_trees = true;
    env.core_project = [this](const std::string& p) -> std::expected<ProjectRecord, CoreFailure> {
      if (core_failures.contains(p)) return std::unexpected(CoreFailure{false, core_failures[p], core_failures[p]});
      // The name is checked before the lookup below because operator[] on a map would insert an
      // empty record for an unknown project and hide the failure.
      if (!core.contains(p)) return std::unexpected(CoreFailure{false, "core service: project not found: " + p, ""});
      return core[p];
    };
    env.workspace = [](const std::string& p, const ProjectRecord& r) {
      return providers::LocalWorkspace().get_workspace_path(p, r.path, r.github_url);
    };
    env.invocation_counts = [this](const std::string&, const auto&, const auto&) { return counts; };
    env.save_graph = [this](const std::string& p, const std::string& content) -> std::expected<int64_t, std::string> {
      if (save_error) return std::unexpected(*save_error);
      saved.emplace_back(p, content);
      return 7;
    };
    skill("build", "compile", "# Compile\nv1\n");
    skill("build", "link", "# Link\n");
  }

  void skill(const std::string& bucket, const std::string& id, const std::string& text) {
    write_text(lib / bucket / id / "SKILL.md", text);
  }
  // A git project on main with `skills` selected.
  fs::path project(const std::string& name, const Strings& skills) {
    const auto repo = box.make_repo(name);
    core[name] = {repo.string(), ""};
    for (const auto& s : skills)
      add_map_row(*db, Json{{"project_name", name}, {"bucket_id", "build"}, {"skill_id", s}});
    return repo;
  }
  // A failed check is reported with its error body and turned into a null Json, so the caller's
  // comparison fails instead of dereferencing an error. The streamed message is evaluated only
  // when EXPECT_TRUE fails, which is what makes reading r.error() valid there; reconcile() works
  // the same way.
  Json drift(const std::string& p) {
    auto r = check_drift(*db, env, p);
    EXPECT_TRUE(r) << dump_line(r.error().body);
    return r ? *r : Json();
  }
  Json reconcile(const std::string& p) {
    auto r = reconcile_project(*db, env, p);
    EXPECT_TRUE(r) << dump_line(r.error().body);
    return r ? *r : Json();
  }
  // Joins status and error as `status|error`. In SQLite, joining with NULL gives NULL, so COALESCE
  // is needed for a row without an error to read as `ok|`. A missing row reads as an empty string.
  std::string state(const std::string& p, const std::string& s) {
    return query_text(*db, "SELECT last_sync_status || '|' || COALESCE(last_sync_error, '') FROM skills_map "
                           "WHERE project_name = ? AND skill_id = ?", {p, s}).value_or("");
  }
  std::string head(const fs::path& repo) { return box.git_out({"rev-parse", "HEAD"}, repo); }
  static Json ids(const Strings& s) {
    Json out = Json::array();
    for (const auto& id : s) out.push_back(Json{{"bucket_id", "build"}, {"skill_id", id}});
    return out;
  }
};

TEST_F(Trees, InstallCopiesExactlyTheSelectionAndRemovesTheRest) {
  const fs::path tree = box / "plain";
  write_text(tree / ".claude/skills/compile/SKILL.md", "old");
  write_text(tree / ".claude/skills/compile/stale.md", "old");
  write_text(tree / ".claude/skills/stray/SKILL.md", "x");
  write_text(box / "elsewhere" / "keep.md", "keep");
  fs::create_directory_symlink(box / "elsewhere", tree / ".claude/skills/linked");

  auto r = sync_project(lib, tree.string(), {{"build", "compile"}, {"build", "link"}, {"build", "ghost"}});
  // Removals come first, then the selection by name: `ghost` is reported between `compile` and
  // `link` although it was passed last.
  EXPECT_EQ(r.actions, (Strings{REMOVED + "linked", REMOVED + "stray", COPIED + "compile", SKIPPED + "ghost", COPIED + "link"}));
  EXPECT_EQ(r.written, (Strings{".claude/skills/linked", ".claude/skills/stray", ".claude/skills/compile",
                                ".claude/skills/link"}));
  EXPECT_EQ(read_text(tree / ".claude/skills/compile/SKILL.md"), "# Compile\nv1\n");
  // The skill folder is replaced whole; copying over the old one would have left this file behind.
  EXPECT_FALSE(fs::exists(tree / ".claude/skills/compile/stale.md"));
  EXPECT_EQ(read_text(box / "elsewhere" / "keep.md"), "keep");  // a link is unlinked, never followed

  EXPECT_EQ(sync_project(lib, tree.string(), {}).actions, Strings{NO_CHANGES});  // nothing selected removes nothing
  EXPECT_TRUE(fs::exists(tree / ".claude/skills/compile"));
  // An empty path is reported as an action, but a path that does not exist yields no actions at
  // all.
  EXPECT_EQ(sync_project(lib, "", {{"build", "compile"}}).actions, Strings{"\xE2\x9C\x97 Error: project path not configured"});
  EXPECT_TRUE(sync_project(lib, (box / "missing").string(), {{"build", "compile"}}).actions.empty());

  // The project's own skill is kept as the project wrote it.
  write_text(tree / ".claude/skills/link/SKILL.md", "# Our own link\n");
  // The third field gives the skill's source. `link` also exists in the library, so a sync that
  // ignored the field would overwrite the text written above, and one that dropped the entry from
  // the selection would delete the folder as unselected.
  auto own = sync_project(lib, tree.string(), {{"build", "compile"}, {"build", "link", "project"}});
  EXPECT_EQ(own.actions, Strings{COPIED + "compile"});
  EXPECT_EQ(read_text(tree / ".claude/skills/link/SKILL.md"), "# Our own link\n");

  // A .claude that leads elsewhere is refused, and nothing is written there.
  const fs::path linked = box / "linked-tree";
  fs::create_directories(linked);
  fs::create_directory_symlink(box / "elsewhere", linked / ".claude");
  auto refused = sync_project(lib, linked.string(), {{"build", "compile"}});
  ASSERT_TRUE(refused.error);
  EXPECT_NE(refused.error->find("symbolic link"), std::string::npos);
  EXPECT_FALSE(fs::exists(box / "elsewhere" / "skills"));
}

TEST_F(Trees, DriftIsRepairedByReconcilingAndOnlySkillPathsAreCommitted) {
  const auto repo = project("shop", {"compile", "link"});
  add_version(*db, Json{{"skill_name", "compile"}, {"content", "v1"}});
  EXPECT_EQ(drift("shop"), (Json{{"drifted", Json::array()}, {"up_to_date", Json::array()}, {"missing", ids({"compile", "link"})}}));

  write_text(repo / "notes.txt", "unrelated work in progress");
  const Json first = reconcile("shop");
  EXPECT_EQ(first, (Json{{"ok", true}, {"actions", {COPIED + "compile", COPIED + "link"}}, {"pushed", false}}));
  EXPECT_EQ(box.git_out({"log", "-1", "--format=%s"}, repo), "chore(skills): sync shop skills with central library");
  EXPECT_EQ(box.git_out({"status", "--porcelain"}, repo), "?? notes.txt");  // other changes are never staged
  EXPECT_EQ(drift("shop")["up_to_date"], ids({"compile", "link"}));
  EXPECT_EQ(state("shop", "compile"), "ok|");
  EXPECT_EQ(project_skill_versions(*db, "shop")[0]["installed_version"], 1);

  skill("build", "compile", "# Compile\nv2\n");
  fs::remove_all(repo / ".claude/skills/link");
  // Commits the deletion so that no uncommitted change is left under the skills folder when
  // reconcile runs. The -a flag stages tracked files only, so notes.txt stays out.
  box.git({"commit", "-qam", "drop link"}, repo);
  EXPECT_EQ(drift("shop"), (Json{{"drifted", ids({"compile"})}, {"up_to_date", Json::array()}, {"missing", ids({"link"})}}));
  reconcile("shop");
  EXPECT_EQ(drift("shop")["up_to_date"], ids({"compile", "link"}));
  EXPECT_EQ(read_text(repo / ".claude/skills/compile/SKILL.md"), "# Compile\nv2\n");

  // A record with neither path nor URL still resolves in `core`, so the error comes from the empty
  // location and not from the lookup.
  core["shop"] = {"", ""};
  EXPECT_EQ(check_drift(*db, env, "shop").error().body,
            Json({{"error", "project 'shop' has no local path or github_url registered -- cannot check drift"}}));
  // This name is unknown to `core` as well, yet the result is a success with no actions: without
  // mapped skills there is nothing to do.
  auto failed = reconcile_project(*db, env, "nobody-maps-this");
  EXPECT_EQ(*failed, (Json{{"ok", true}, {"actions", Json::array()}, {"pushed", false}}));
}

TEST_F(Trees, LocalEditsAreDeferredUntilCommittedAndFeatureBranchesGetNoCommit) {
  const auto repo = project("shop", {"compile", "link"});
  reconcile("shop");
  // One change sits in the project and the other in the library, so the run must hold back
  // `compile` and still update `link`.
  write_text(repo / ".claude/skills/compile/SKILL.md", "# My own tweak\n");
  skill("build", "link", "# Link v2\n");

  const Json r = reconcile("shop");
  EXPECT_EQ(r["actions"], (Json{DEFERRED + "compile", COPIED + "link"}));
  EXPECT_EQ(read_text(repo / ".claude/skills/compile/SKILL.md"), "# My own tweak\n");
  EXPECT_EQ(state("shop", "compile"),
            "deferred_conflict|.claude/skills/compile has uncommitted local changes -- skipped this run");
  EXPECT_EQ(project_skill_versions(*db, "shop")[0]["status"], "deferred_conflict");

  // Once the edit is committed, the next drift check installs the library copy again.
  box.git({"commit", "-qam", "keep my tweak"}, repo);
  // No reconcile runs between the commit and this line, so the restored text comes from
  // check_drift itself: it writes to the tree, and its report describes the state after that.
  EXPECT_EQ(drift("shop")["up_to_date"], ids({"compile", "link"}));
  EXPECT_EQ(read_text(repo / ".claude/skills/compile/SKILL.md"), "# Compile\nv1\n");
  EXPECT_EQ(state("shop", "compile"), "ok|");

  // On a feature branch the files are copied but nothing is committed.
  box.git({"checkout", "-qb", "feature"}, repo);
  const std::string before = head(repo);
  skill("build", "compile", "# Compile\nv3\n");
  EXPECT_EQ(reconcile("shop")["pushed"], false);
  EXPECT_EQ(head(repo), before);
  EXPECT_EQ(read_text(repo / ".claude/skills/compile/SKILL.md"), "# Compile\nv3\n");
  EXPECT_EQ(state("shop", "compile"),
            "deferred_branch|workspace is on branch 'feature', not the default branch 'main' -- commit skipped this run");
}

TEST_F(Trees, SyncToPathAcceptsOnlyTheProjectsOwnFolders) {
  const auto repo = project("shop", {"compile"});
  box.git({"worktree", "add", "-q", (box / "wt").string(), "-b", "worktree-run-1"}, repo);
  fs::create_directories(repo / "sub");
  fs::create_directories(box / "stranger");
  const fs::path linked = box / "linked";
  // The project is registered under its real path, so the only reason left to refuse it is the
  // .claude link created below.
  box.git({"init", "-q", linked.string()});
  core["linked"] = {linked.string(), ""};
  add_map_row(*db, Json{{"project_name", "linked"}, {"bucket_id", "build"}, {"skill_id", "compile"}});
  fs::create_directory_symlink(box / "stranger", linked / ".claude");

  struct Case {
    const char* project;
    Json path;
    std::optional<std::string> error;
  } cases[] = {
      {"shop", repo.string(), std::nullopt},
      {"shop", (repo / "sub" / "..").string(), std::nullopt},
      {"shop", (box / "stranger").string(), "path is not the registered folder of project 'shop' or a git worktree of it"},
      {"shop", (repo / "sub").string(), "path is not the registered folder of project 'shop' or a git worktree of it"},
      {"shop", "shop", "path is not the registered folder of project 'shop' or a git worktree of it"},
      {"shop", nullptr, "path is required"},
      {"linked", linked.string(), linked.string() + "/.claude is a symbolic link; refusing to write through it"},
      {"shop", (box / "wt").string(), std::nullopt},
  };
  // Order matters: the worktree case is the last one for `shop`, and the stored state checked at
  // the end is the one it leaves.
  for (const auto& c : cases) {
    Json body = Json::object();
    if (!c.path.is_null()) body["path"] = c.path;
    auto r = sync_to_path(*db, env, c.project, body);
    if (!c.error) {
      EXPECT_TRUE(r) << c.path << ": " << dump_line(r.error().body);
      continue;
    }
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().body, Json({{"error", *c.error}})) << c.path;
  }
  EXPECT_FALSE(fs::exists(box / "stranger" / "skills"));
  // On main the sync is committed; in the run's worktree branch it is not.
  EXPECT_EQ(box.git_out({"log", "-1", "--format=%s"}, repo), "chore(skills): sync skills to shop");
  EXPECT_TRUE(fs::exists(box / "wt" / ".claude/skills/compile/SKILL.md"));
  EXPECT_EQ(box.git_out({"log", "-1", "--format=%s", "worktree-run-1"}, repo), "change README.md");
  // `deferred_branch|` is 16 characters long; the error text after it is left out of the
  // comparison.
  EXPECT_EQ(state("shop", "compile").substr(0, 16), "deferred_branch|");
}

TEST_F(Trees, BroadcastGoesOnPastFailingProjects) {
  const auto shop = project("shop", {"compile"});
  project("blog", {"compile"});
  core_failures["blog"] = "core service unavailable: connection refused";
  add_map_row(*db, Json{{"project_name", "nowhere"}, {"bucket_id", "build"}, {"skill_id", "compile"}});
  core["nowhere"] = {"", ""};
  add_map_row(*db, Json{{"project_name", "hidden"}, {"bucket_id", "build"}, {"skill_id", "compile"}});
  add_version(*db, Json{{"skill_name", "compile"}, {"content", "v1"}});
  add_version(*db, Json{{"skill_name", "compile"}, {"content", "v2"}});

  // The predicate decides which projects take part. A rejected one is left out of the results
  // entirely instead of being listed as skipped.
  auto r = broadcast_reconcile(*db, env, "compile", [](const std::string& p) { return p != "hidden"; });
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["latest_version"], 2);
  // Results come in name order. The raw string is cut in two to splice in the copied prefix: the
  // first piece ends with the opening quote of the action and the second supplies the closing one.
  EXPECT_EQ((*r)["results"], Json::parse(R"([
      {"project": "blog", "status": "failed", "error": "core service unavailable: connection refused"},
      {"project": "nowhere", "status": "skipped", "error": "no accessible local path or github_url configured"},
      {"project": "shop", "status": "ok", "actions": [")" + COPIED + R"(compile"], "pushed": false}])"));
  EXPECT_EQ(box.git_out({"log", "-1", "--format=%s"}, shop), "chore(skills): sync compile to v2");
  // This list is not filtered, so `hidden` counts and `shop` stands at index 3: blog, hidden,
  // nowhere, shop.
  EXPECT_EQ(skill_projects(*db, "compile")[3]["status"], "ok");
  EXPECT_EQ(state("hidden", "compile"), "never|");

  // An untracked file inside the skill folder is enough to count as a local change. With a null
  // filter `hidden` takes part too, which moves `shop` from index 2 to 3.
  write_text(shop / ".claude/skills/compile/notes.md", "mine");
  EXPECT_EQ((*broadcast_reconcile(*db, env, "compile", nullptr))["results"][3],
            Json::parse(R"({"project": "shop", "status": "deferred_conflict", "error": ".claude/skills/compile has uncommitted local changes"})"));
}

TEST_F(Trees, GraphFromSkillMetaWithCountsAndCycles) {
  // The skills cover several accepted forms: `calls` as a list or a single word, a name in the
  // front matter or none, and a call to `absent`, which has no definition.
  skill("plan", "alpha", "---\nname: Alpha\n---\n# Alpha\nFirst.\n\n<!-- skill-meta\ntype: orchestrator\ncalls: [beta, absent]\n-->\n");
  skill("plan", "beta", "# Beta\n<!-- skill-meta\ntype: orchestrator\ncalls: alpha\n-->\n");
  skill("plan", "gamma", "# Gamma\n<!-- skill-meta\ntype: leaf\n-->\n");
  const auto repo = project("shop", {});
  for (const char* s : {"alpha", "beta", "gamma", "gone"})
    add_map_row(*db, Json{{"project_name", "shop"}, {"bucket_id", "plan"}, {"skill_id", s}});
  add_map_row(*db, Json{{"project_name", "shop"}, {"bucket_id", "own"}, {"skill_id", "mine"}, {"source", "project"}});
  write_text(repo / ".claude/skills/mine/SKILL.md", "# Mine\n<!-- skill-meta\ntype: leaf\ncalled-by: [gamma]\n-->\n");
  counts = Json::parse(R"({"beta": {"count": 4, "last_invoked": "2026-03-01 10:00:00"}, "alpha": {"count": 1, "last_invoked": null}})");

  auto g = skills_graph(*db, env, "shop");
  ASSERT_TRUE(g) << dump_line(g.error().body);
  Strings node_ids;
  for (const auto& n : (*g)["nodes"]) node_ids.push_back(n["id"]);
  EXPECT_EQ(node_ids, (Strings{"own/mine", "plan/alpha", "plan/beta", "plan/gamma"}));  // "gone" has no definition
  // `calls` keeps the undefined `absent`, and `called_by` is empty although beta calls alpha: both
  // fields hold what the skill itself declares and are not worked out from the edges.
  EXPECT_EQ((*g)["nodes"][1], Json::parse(R"({"id": "plan/alpha", "skill_id": "alpha", "category": "plan", "name": "Alpha",
      "description": "", "intro": "First.", "source": "system", "node_type": "orchestrator", "calls": ["beta", "absent"],
      "called_by": [], "invoke_count": 1, "last_invoked": null})"));
  EXPECT_EQ((*g)["nodes"][0]["called_by"], Json::array({"gamma"}));
  // An edge's weight is the invocation count of its target: 4 for beta, 1 for alpha. The call to
  // `absent` gets no edge because there is no node for it, and the caller declared by `mine` adds
  // none either.
  EXPECT_EQ((*g)["edges"], Json::parse(R"([{"source": "plan/alpha", "target": "plan/beta", "weight": 4},
                                           {"source": "plan/beta", "target": "plan/alpha", "weight": 1}])"));
  // beta has no front matter name, so its id is used and not its heading.
  EXPECT_EQ((*g)["cycles"], Json::parse(R"([{"node_ids": ["plan/alpha", "plan/beta"], "names": ["Alpha", "beta"]}])"));

  auto generated = generate_skills_graph(*db, env, "shop");
  ASSERT_TRUE(generated);
  EXPECT_EQ((*generated)["doc_id"], 7);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(parse_json(saved[0].second).value()["cycles"], (*g)["cycles"]);
  save_error = "planning service unavailable: connection refused";
  EXPECT_EQ(generate_skills_graph(*db, env, "shop").error().body,
            Json({{"error", "graph generated but failed to save: planning service unavailable: connection refused"}}));
  // Without a tree the definition of `mine` cannot be read, and the whole call fails rather than
  // returning a graph without it.
  core["shop"] = {"", ""};
  EXPECT_EQ(skills_graph(*db, env, "shop").error().body,
            Json({{"error", "project 'shop' has project-sourced skills but no local path or github_url registered"}}));
}

TEST(Cycles, EachCycleOnceFromItsSmallestNode) {
  auto nodes = Json::parse(R"([{"id": "c", "name": "C"}, {"id": "a", "name": "A"}, {"id": "b", "name": "B"}, {"id": "d", "name": "D"}])");
  // From a, the path a, b, c closes through c to a, and the shorter a, b closes through b to a.
  // Although the input names c first, neither is repeated starting from b or c, and the self-edge
  // on d counts as a cycle of one.
  auto edges = Json::parse(R"([{"source": "c", "target": "a"}, {"source": "a", "target": "b"}, {"source": "b", "target": "c"},
                               {"source": "b", "target": "a"}, {"source": "d", "target": "d"}])");
  EXPECT_EQ(find_cycles(nodes, edges), Json::parse(R"([{"node_ids": ["a", "b", "c"], "names": ["A", "B", "C"]},
      {"node_ids": ["a", "b"], "names": ["A", "B"]}, {"node_ids": ["d"], "names": ["D"]}])"));
}

}  // namespace
}  // namespace kav::skills
