/*
 * Runs create_session_worktree and cleanup_session_worktree against real git repositories in a
 * sandbox. A test makes a worktree from the source repository, usually commits in it, then calls
 * cleanup with a last argument of true to merge the branch back or false to discard it. Cleanup
 * answers nullopt on success, when folder and branch are gone. On failure it answers a message and
 * leaves both in place, so the same call can be repeated.
 */
#include "runner/worktree.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "runner/git.hpp"
#include "unit/runner/git_sandbox.hpp"

namespace kav {
namespace {

using test::GitSandbox;
namespace fs = std::filesystem;

class SessionWorktreeTest : public testing::Test {
 protected:
  GitSandbox box;
  // Must stay below box: members are initialised in declaration order, and this one calls into the
  // sandbox.
  fs::path source = box.make_repo("proj");

  // A failed creation is recorded without stopping the test, and the caller then gets an empty
  // path and branch instead of a dereferenced empty optional.
  SessionWorktree create(const std::string& session_id) {
    auto wt = create_session_worktree(source.string(), session_id);
    EXPECT_TRUE(wt.has_value());
    return wt.value_or(SessionWorktree{});
  }
  // With the session branches deleted the result equals "main" exactly; while others remain, tests
  // search it for a name.
  std::string branches() { return box.git_out({"branch", "--list", "--format=%(refname:short)"}, source); }
  // Git keeps MERGE_HEAD only while a merge is unfinished, so verifying that ref succeeds just in
  // that state.
  bool merging() {
    return run_process({.argv = {"git", "rev-parse", "-q", "--verify", "MERGE_HEAD"}, .cwd = source.string()}).ok();
  }
};

TEST_F(SessionWorktreeTest, SessionsWorkApartAndMergeBack) {
  const std::string id_a = "aaaaaaaa-1111-2222-3333-444455556666";
  const std::string id_b = "bbbbbbbb-1111-2222-3333-777788889999";
  const auto a = create(id_a);
  const auto b = create(id_b);

  EXPECT_EQ(fs::path(a.path).parent_path(), box / "tmp");
  EXPECT_TRUE(fs::path(a.path).filename().string().starts_with("claude-wt-aaaaaaaa-"));
  // The folder takes the start of the id and the branch its end: id_a gives "aaaaaaaa" above and
  // "444455556666" here. The six hex digits are not taken from the id.
  EXPECT_TRUE(std::regex_match(a.branch, std::regex("worktree-run-444455556666-[0-9a-f]{6}"))) << a.branch;
  EXPECT_TRUE(is_git_repo(a.path));

  // Each run changes only its own tree.
  box.commit_file(a.path, "a.txt", "from a\n");
  box.commit_file(b.path, "b.txt", "from b\n");
  EXPECT_FALSE(fs::exists(source / "a.txt"));
  EXPECT_FALSE(fs::exists(fs::path(b.path) / "a.txt"));

  // Merges need an identity; this machine has none configured.
  EXPECT_EQ(cleanup_session_worktree(a.path, a.branch, source.string(), true), std::nullopt);
  // The source has gained a's commit since b was created, so this merge cannot fast-forward and
  // has to write a merge commit.
  EXPECT_EQ(cleanup_session_worktree(b.path, b.branch, source.string(), true), std::nullopt);
  EXPECT_TRUE(fs::exists(source / "a.txt"));
  EXPECT_TRUE(fs::exists(source / "b.txt"));
  // Author and subject of the newest commit show that cleanup supplies its own identity when git
  // has none.
  EXPECT_EQ(box.git_out({"log", "-1", "--format=%an|%s"}, source),
            "KAV Bot|Merge " + b.branch + " from worktree session");
  EXPECT_FALSE(fs::exists(a.path));
  EXPECT_FALSE(fs::exists(b.path));
  EXPECT_EQ(branches(), "main");
  EXPECT_TRUE(box.temp_entries().empty());
}

// The commit exists on this branch alone, so git's ordinary branch deletion would refuse it; only
// a forced one leaves just main.
TEST_F(SessionWorktreeTest, DiscardForceDeletesTheUnmergedBranch) {
  const auto wt = create("cancelled-session-0001");
  box.commit_file(wt.path, "half-done.txt", "x\n");
  EXPECT_EQ(cleanup_session_worktree(wt.path, wt.branch, source.string(), false), std::nullopt);
  EXPECT_FALSE(fs::exists(wt.path));
  EXPECT_EQ(branches(), "main");
  EXPECT_FALSE(fs::exists(source / "half-done.txt"));
}

TEST_F(SessionWorktreeTest, ConflictKeepsWorktreeAndBranchAndLeavesTheSourceClean) {
  const auto wt = create("conflicting-session");
  // Both commits change README.md after the branch point, with different text, so git cannot
  // settle the merge by itself.
  box.commit_file(wt.path, "README.md", "the run's text\n");
  box.commit_file(source, "README.md", "the user's text\n");

  testing::internal::CaptureStderr();
  const auto err = cleanup_session_worktree(wt.path, wt.branch, source.string(), true);
  // The capture ends before the first ASSERT, which would otherwise return from the test with
  // stderr still redirected.
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->starts_with("Merge conflict on branch " + wt.branch + ": ")) << *err;
  EXPECT_NE(err->find("README.md"), std::string::npos) << *err;
  EXPECT_NE(log.find("[worktree cleanup] merge failed: "), std::string::npos) << log;
  // A linked worktree has its own .git entry, so this shows a usable worktree and not merely a
  // leftover folder.
  EXPECT_TRUE(fs::exists(fs::path(wt.path) / ".git"));
  EXPECT_NE(branches().find(wt.branch), std::string::npos);

  // The half-done merge is undone: the user's tree is as it was and the
  // next session still merges.
  EXPECT_FALSE(merging());
  EXPECT_EQ(box.git_out({"status", "--porcelain"}, source), "");
  EXPECT_EQ(test::read_text(source / "README.md"), "the user's text\n");
  const auto next = create("next-session");
  box.commit_file(next.path, "next.txt", "n\n");
  EXPECT_EQ(cleanup_session_worktree(next.path, next.branch, source.string(), true), std::nullopt);
  EXPECT_TRUE(fs::exists(source / "next.txt"));
}

TEST_F(SessionWorktreeTest, MergeDoesNotAbortAMergeTheUserHadStarted) {
  // Two branches with different README.md texts set up a conflict that belongs to the user, not to
  // a session.
  box.git({"checkout", "-q", "-b", "topic"}, source);
  box.commit_file(source, "README.md", "topic\n");
  box.git({"checkout", "-q", "main"}, source);
  box.commit_file(source, "README.md", "main\n");
  // The identity is passed on the command line because none is configured. The command is expected
  // to fail, so its result is dropped and the check below confirms the state.
  run_process({.argv = {"git", "-c", "user.name=U", "-c", "user.email=u@example.com", "merge", "topic"},
               .cwd = source.string()});  // the user's own conflict
  ASSERT_TRUE(merging());
  const auto wt = create("during-user-merge");
  // Cleanup has to fail here, but may undo only a merge it began itself. An unconditional abort
  // would throw away the user's conflict, and merging() would then be false.
  EXPECT_TRUE(cleanup_session_worktree(wt.path, wt.branch, source.string(), true).has_value());
  EXPECT_TRUE(merging());
}

TEST_F(SessionWorktreeTest, IndexLockIsReportedAsLockContention) {
  const auto wt = create("locked-session");
  box.commit_file(wt.path, "w.txt", "w\n");
  // Git creates this file exclusively before it rewrites the index, so its mere existence, even
  // empty, makes the merge fail.
  test::write_text(source / ".git" / "index.lock", "");

  const auto err = cleanup_session_worktree(wt.path, wt.branch, source.string(), true);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->starts_with("Git lock contention on branch " + wt.branch + " (not a content conflict): ")) << *err;
  EXPECT_NE(err->find("index.lock"), std::string::npos);
  EXPECT_TRUE(fs::exists(wt.path));
  EXPECT_NE(branches().find(wt.branch), std::string::npos);

  // With the lock gone, the identical call succeeds, which works only because the failed one kept
  // the worktree and branch.
  fs::remove(source / ".git" / "index.lock");
  EXPECT_EQ(cleanup_session_worktree(wt.path, wt.branch, source.string(), true), std::nullopt);
  EXPECT_TRUE(fs::exists(source / "w.txt"));
}

TEST_F(SessionWorktreeTest, SessionsFinishingTogetherAllMerge) {
  std::vector<SessionWorktree> sessions;
  // Creation is sequential and each session commits a different file, so a failure below comes
  // from the cleanups running at once and not from clashing content.
  for (int i = 0; i < 4; ++i) {
    sessions.push_back(create("together-" + std::to_string(i)));
    box.commit_file(sessions.back().path, "f" + std::to_string(i) + ".txt", "x\n");
  }
  // Sized before the threads start and never resized, so each thread writes its own element
  // without a mutex.
  std::vector<std::optional<std::string>> results(sessions.size());
  std::vector<std::thread> threads;
  // Each spells the folder differently; they share one lock all the same.
  for (size_t i = 0; i < sessions.size(); ++i)
    threads.emplace_back([&, i] {
      const std::string dir = i % 2 ? source.string() + "/" : source.string();
      results[i] = cleanup_session_worktree(sessions[i].path, sessions[i].branch, dir, true);
    });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < sessions.size(); ++i) {
    // The message is evaluated only when the check fails, which is when the optional holds a
    // value.
    EXPECT_EQ(results[i], std::nullopt) << *results[i];
    EXPECT_TRUE(fs::exists(source / ("f" + std::to_string(i) + ".txt")));
  }
  EXPECT_EQ(branches(), "main");
}

TEST_F(SessionWorktreeTest, CreateRefusesUnsafeIdsAndReportsGitFailures) {
  testing::internal::CaptureStderr();
  // Separators of both kinds, the parent folder and an empty id are refused; the id becomes part
  // of a folder name.
  for (const std::string id : {"../../etc", "a/b", "a\\b", "..", ""})
    EXPECT_FALSE(create_session_worktree(source.string(), id).has_value()) << id;
  // This id is acceptable, so the call gets as far as git, whose own error text must reach the
  // log.
  fs::create_directories(box / "not-a-repo");
  EXPECT_FALSE(create_session_worktree((box / "not-a-repo").string(), "plain-folder-session").has_value());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[worktree create error] invalid session id '../../etc'"), std::string::npos) << log;
  EXPECT_NE(log.find("[worktree create error] fatal: not a git repository"), std::string::npos) << log;
  EXPECT_TRUE(box.temp_entries().empty());  // the reserved folder went away again
}

}  // namespace
}  // namespace kav
