#include "runner/git.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>

#include "common/numbers.hpp"
#include "runner/worktree.hpp"
#include "unit/runner/git_sandbox.hpp"

namespace kav {
namespace {

using test::GitSandbox;
using test::kToken;
namespace fs = std::filesystem;

std::string find_on_path(const std::string& name) {
  for (const auto& dir : split(std::getenv("PATH") ? std::getenv("PATH") : "", ':'))
    if (!dir.empty() && ::access((fs::path(dir) / name).c_str(), X_OK) == 0) return (fs::path(dir) / name).string();
  return name;
}

TEST(GitBasics, IsGitRepoAndRedaction) {
  GitSandbox box;
  const auto repo = box.make_repo("proj");
  box.git({"worktree", "add", "-q", (box / "wt").string(), "-b", "side"}, repo);
  fs::create_directories(box / "plain");
  EXPECT_TRUE(is_git_repo(repo));
  EXPECT_TRUE(is_git_repo(box / "wt"));  // .git is a file there
  EXPECT_TRUE(fs::is_regular_file(box / "wt" / ".git"));
  EXPECT_FALSE(is_git_repo(box / "plain"));
  EXPECT_FALSE(is_git_repo(box / "missing"));

  EXPECT_EQ(redact_token("a tok b tok", "tok"), "a *** b ***");
  EXPECT_EQ(redact_token("a tok", std::nullopt), "a tok");
  EXPECT_EQ(redact_token("a tok", ""), "a tok");
}

TEST(GitBasics, CloneUrlsAreHttpsOrSshWithoutCredentials) {
  const std::pair<const char*, bool> cases[] = {
      {"https://github.com/acme/widget.git", true},
      {"https://github.example.com:8443/acme/widget", true},
      {"ssh://git@github.com/acme/widget.git", true},
      {"git@github.com:acme/widget.git", true},
      {"https://x-access-token:secret@github.com/acme/widget.git", false},  // a credential in the URL
      {"https://token@github.com/acme/widget.git", false},
      {"ssh://git:secret@github.com/acme/widget.git", false},
      {"http://github.com/acme/widget.git", false},
      {"file:///etc", false},
      {"/srv/repos/widget.git", false},
      {"../widget", false},
      {"ext::sh -c touch% /tmp/pwned", false},
      {"ext::nc", false},
      {"--upload-pack=touch /tmp/pwned", false},
      {"-oProxyCommand=x:y", false},
      {"https://github.com", false},
      {"https://github.com/acme/widget\n", false},
      {"", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(is_allowed_clone_url(url), ok) << url;
}

TEST(GitBasics, TrustAddsExactlyThatFolderOnce) {
  GitSandbox box;
  trust_git_dir("/host-repo");
  trust_git_dir("/host-repo");
  trust_git_dir("*");
  trust_git_dir("/srv/*");
  trust_git_dir("/other repo");
  auto listed = run_process({.argv = {"git", "config", "--global", "--get-all", "safe.directory"}});
  EXPECT_EQ(listed.out, "/host-repo\n/other repo\n");
}

TEST(GitBasics, CommitIdentityPrefersGivenThenEnvironmentThenBot) {
  GitSandbox box;
  auto id = resolve_commit_identity();
  EXPECT_EQ(id.author_name, "KAV Bot");
  EXPECT_EQ(id.committer_email, std::string(DEFAULT_GIT_EMAIL));
  box.env().set("GIT_AUTHOR_NAME", "Env Author");
  box.env().set("GIT_COMMITTER_EMAIL", "env@example.com");
  id = resolve_commit_identity();
  EXPECT_EQ(id.author_name, "Env Author");
  EXPECT_EQ(id.committer_name, "KAV Bot");
  EXPECT_EQ(id.committer_email, "env@example.com");
  id = resolve_commit_identity("Given", "given@example.com");
  EXPECT_EQ(id.author_name, "Given");
  EXPECT_EQ(id.committer_name, "Given");
  EXPECT_EQ(id.author_email, "given@example.com");
  EXPECT_EQ(id.committer_email, "given@example.com");
}

TEST(CloneOrPull, ClonesThenFastForwardsAndKeepsTheTokenOutOfTheClone) {
  GitSandbox box;
  box.env().set("GH_TOKEN", kToken);
  const auto url = box.make_remote("widget");

  auto dir = clone_or_pull_project("widget", url);
  ASSERT_TRUE(dir.has_value()) << dir.error();
  EXPECT_EQ(*dir, (box / "clones" / "widget" / "repo").string());
  EXPECT_TRUE(fs::exists(fs::path(*dir) / "README.md"));
  EXPECT_EQ(box.git_out({"config", "--get", "remote.origin.url"}, *dir), url);
  EXPECT_EQ(test::read_text(fs::path(*dir) / ".git" / "config").find(kToken), std::string::npos);

  // A new commit upstream arrives with the next call.
  const auto seed = box / "widget-seed";
  box.commit_file(seed, "NEW.md", "new\n");
  box.git({"push", "-q", (box / "widget.git").string(), "main"}, seed);
  auto again = clone_or_pull_project("widget", url);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(fs::exists(fs::path(*again) / "NEW.md"));
}

TEST(CloneOrPull, FailedPullKeepsTheCheckout) {
  GitSandbox box;
  const auto url = box.make_remote("widget");
  auto dir = clone_or_pull_project("widget", url);
  ASSERT_TRUE(dir.has_value());
  fs::remove_all(box / "widget.git");  // the remote is gone

  testing::internal::CaptureStderr();
  auto again = clone_or_pull_project("widget", url);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *dir);
  EXPECT_TRUE(fs::exists(fs::path(*dir) / "README.md"));
  EXPECT_NE(log.find("[project clone] pull failed for 'widget': "), std::string::npos) << log;
}

TEST(CloneOrPull, RefusesUnsafeNamesAndUrls) {
  GitSandbox box;
  const auto url = box.make_remote("widget");
  for (const std::string name : {"../escape", "a/b", "a\\b", "..", ""}) {
    auto r = clone_or_pull_project(name, url);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error(), "invalid project name '" + name + "'");
  }
  auto local = clone_or_pull_project("widget", (box / "widget.git").string());
  ASSERT_FALSE(local.has_value());
  EXPECT_TRUE(local.error().starts_with("git clone failed for 'widget': unsupported repository URL")) << local.error();
  EXPECT_FALSE(fs::exists(box / "clones"));
}

TEST(CommitOnly, CommitsJustTheGivenPaths) {
  GitSandbox box;
  const auto repo = box.make_repo("proj");
  const auto head = [&] { return box.git_out({"rev-parse", "HEAD"}, repo); };
  const auto start = head();

  EXPECT_TRUE(commit_only(repo.string(), {}, "nothing").has_value());
  EXPECT_TRUE(commit_only(repo.string(), {"README.md"}, "unchanged").has_value());
  EXPECT_EQ(head(), start);

  test::write_text(repo / ".claude" / "skills" / "s" / "SKILL.md", "skill\n");
  test::write_text(repo / "README.md", "user's own edit\n");
  auto r = commit_only(repo.string(), {".claude/skills/s/SKILL.md"}, "Install skill s");
  ASSERT_TRUE(r.has_value()) << r.error();  // works with no git identity configured
  EXPECT_NE(head(), start);
  EXPECT_EQ(box.git_out({"log", "-1", "--format=%an <%ae>|%cn|%s"}, repo),
            "KAV Bot <" + std::string(DEFAULT_GIT_EMAIL) + ">|KAV Bot|Install skill s");
  EXPECT_EQ(box.git_out({"status", "--porcelain"}, repo), "M README.md");  // left alone, unstaged

  test::write_text(repo / "notes.md", "n\n");
  r = commit_only(repo.string(), {"notes.md"}, "-m looks like an option", "Ann", "ann@example.com");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(box.git_out({"log", "-1", "--format=%an <%ae>|%s"}, repo), "Ann <ann@example.com>|-m looks like an option");

  auto bad = commit_only(repo.string(), {"../outside"}, "x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("outside repository"), std::string::npos) << bad.error();
}

TEST(CommitAndPush, PushesEverythingToTheUpstream) {
  GitSandbox box;
  box.env().set("GH_TOKEN", kToken);
  const auto url = box.make_remote("widget");
  const auto dir = clone_or_pull_project("widget", url);
  ASSERT_TRUE(dir.has_value());
  const auto bare = box / "widget.git";
  const auto remote_head = [&] { return box.git_out({"rev-parse", "main"}, bare); };
  const auto before = remote_head();

  EXPECT_TRUE(commit_and_push(*dir, "nothing to do").has_value());
  EXPECT_EQ(remote_head(), before);

  test::write_text(fs::path(*dir) / "a.txt", "a\n");
  fs::remove(fs::path(*dir) / "README.md");
  auto r = commit_and_push(*dir, "Sync skills");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_NE(remote_head(), before);
  EXPECT_EQ(box.git_out({"log", "-1", "--format=%an|%s", "main"}, bare), "KAV Bot|Sync skills");
  EXPECT_EQ(box.git_out({"ls-tree", "--name-only", "main"}, bare), "a.txt");
}

// The helper answers GitHub with the token and is the only one asked: a
// helper of the user's own (here "store") neither answers nor keeps it.
TEST(GitToken, CredentialHelperServesGitHubOnlyAndStoresNothing) {
  GitSandbox box;
  box.env().set("GH_TOKEN", kToken);
  const auto store = box / "home" / ".git-credentials";
  test::write_text(store, "https://someone:stored-secret@github.com\n");
  box.git({"config", "--global", "credential.helper", "store"});

  auto credential = [&](const std::string& action, const std::string& input) {
    ProcessOptions o{.argv = {"git", "credential", action}, .env = github_credential_env(), .stdin_text = input};
    o.env["GIT_TERMINAL_PROMPT"] = "0";
    return run_process(o);
  };
  auto filled = credential("fill", "protocol=https\nhost=github.com\npath=acme/widget.git\n\n");
  EXPECT_EQ(filled.exit_code, 0) << filled.err;
  EXPECT_NE(filled.out.find("username=x-access-token\n"), std::string::npos) << filled.out;
  EXPECT_NE(filled.out.find("password=" + kToken + "\n"), std::string::npos) << filled.out;
  credential("approve", filled.out);  // what git does after the server accepted it
  EXPECT_EQ(test::read_text(store), "https://someone:stored-secret@github.com\n");

  auto elsewhere = credential("fill", "protocol=https\nhost=git.example.org\n\n");
  EXPECT_EQ(elsewhere.out.find(kToken), std::string::npos);
  EXPECT_EQ(elsewhere.err.find(kToken), std::string::npos);
}

// A git double on PATH: fails (echoing the token) when one of its arguments
// equals FAKE_GIT_FAIL; otherwise runs the real git while it watches every
// command line on the machine for the token.
class FakeGit {
 public:
  explicit FakeGit(GitSandbox& box) : dir_(box / "fakegit") {
    fs::create_directories(dir_ / "bin");
    test::write_text(dir_ / "secret", kToken + "\n");
    test::write_text(dir_ / "bin" / "git", R"(#!/bin/sh
d="$FAKE_GIT_DIR"
scan() { grep -a -l -F -f "$d/secret" /proc/[0-9]*/cmdline >> "$d/argv-hits.log" 2>/dev/null; }
[ -n "$GH_TOKEN" ] && echo "$*" >> "$d/token-env.log"
for a in "$@"; do
  if [ "$a" = "$FAKE_GIT_FAIL" ]; then
    scan
    echo "fatal: unable to access 'https://x-access-token:$(cat "$d/secret")@github.com/acme/widget.git/'" >&2
    exit 128
  fi
done
( while :; do scan; done ) >/dev/null 2>&1 &
watcher=$!
"$REAL_GIT" "$@"
rc=$?
kill $watcher
exit $rc
)");
    fs::permissions(dir_ / "bin" / "git", fs::perms::owner_all);
    box.env().set("REAL_GIT", find_on_path("git"));
    box.env().set("FAKE_GIT_DIR", dir_.string());
    box.env().set("PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH"));
  }
  std::string argv_hits() const { return test::read_text(dir_ / "argv-hits.log"); }
  std::string token_env_calls() const { return test::read_text(dir_ / "token-env.log"); }

 private:
  fs::path dir_;
};

TEST(GitToken, NeverInAnArgumentAndRedactedInEveryFailure) {
  GitSandbox box;
  box.env().set("GH_TOKEN", kToken);
  const auto url = box.make_remote("widget");
  const auto source = box.make_repo("proj");
  FakeGit fake(box);

  // The real thing first: clone, pull and push all run with the token at hand.
  ASSERT_TRUE(clone_or_pull_project("widget", url).has_value());
  const auto clone = clone_or_pull_project("widget", url);
  ASSERT_TRUE(clone.has_value());
  test::write_text(fs::path(*clone) / "b.txt", "b\n");
  ASSERT_TRUE(commit_and_push(*clone, "b").has_value());
  ASSERT_TRUE(commit_only(source.string(), {"README.md"}, "none").has_value());
  const auto calls = fake.token_env_calls();
  EXPECT_NE(calls.find("clone"), std::string::npos);
  EXPECT_NE(calls.find("pull"), std::string::npos);
  EXPECT_NE(calls.find("push"), std::string::npos);
  EXPECT_EQ(calls.find("commit"), std::string::npos) << "only network commands get the token:\n" << calls;
  EXPECT_EQ(calls.find("add"), std::string::npos) << calls;

  struct Case {
    const char* fail_on;
    std::function<std::string()> run;  // the error text or the log line that reports it
  };
  const auto write_change = [&] { test::write_text(fs::path(*clone) / "c.txt", std::to_string(std::rand())); };
  const Case cases[] = {
      {"clone",
       [&] {
         auto r = clone_or_pull_project("other", url);
         return r ? std::string() : r.error();
       }},
      {"pull",
       [&] {
         testing::internal::CaptureStderr();
         clone_or_pull_project("widget", url);
         return testing::internal::GetCapturedStderr();
       }},
      {"add",
       [&] {
         write_change();
         auto r = commit_only(*clone, {"c.txt"}, "c");
         return r ? std::string() : r.error();
       }},
      {"commit",
       [&] {
         write_change();
         auto r = commit_only(*clone, {"c.txt"}, "c");
         return r ? std::string() : r.error();
       }},
      {"push",
       [&] {
         write_change();
         auto r = commit_and_push(*clone, "c");
         return r ? std::string() : r.error();
       }},
      {"worktree",
       [&] {
         testing::internal::CaptureStderr();
         create_session_worktree(source.string(), "0123456789abcdef");
         return testing::internal::GetCapturedStderr();
       }},
      {"merge",
       [&] {
         box.env().set("FAKE_GIT_FAIL", "none");
         auto wt = create_session_worktree(source.string(), "fedcba9876543210");
         box.env().set("FAKE_GIT_FAIL", "merge");
         if (!wt) return std::string("no worktree");
         return cleanup_session_worktree(wt->path, wt->branch, source.string(), true).value_or("");
       }},
  };
  for (const auto& c : cases) {
    box.env().set("FAKE_GIT_FAIL", c.fail_on);
    const std::string text = c.run();
    EXPECT_NE(text.find("x-access-token:***@github.com"), std::string::npos) << c.fail_on << ": " << text;
    EXPECT_EQ(text.find(kToken), std::string::npos) << c.fail_on << ": " << text;
  }
  EXPECT_EQ(fake.argv_hits(), "") << "the token showed in a command line";
}

// A remote that stops answering: the clone is killed at the time-out, with
// every process it started, and reported as such.
TEST(GitNetwork, AHangingRemoteIsCutOffAtTheTimeOut) {
  GitSandbox box;
  const auto bin = box / "hanging-git";
  fs::create_directories(bin);
  test::write_text(bin / "git", "#!/bin/sh\nsleep 30 &\necho $! > \"$HANG_PID_FILE\"\nwait\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  box.env().set("PATH", bin.string() + ":" + std::getenv("PATH"));
  box.env().set("HANG_PID_FILE", (box / "sleeper.pid").string());
  box.env().set("KAV_GIT_NETWORK_TIMEOUT", "1");
  const auto started = std::chrono::steady_clock::now();
  auto r = clone_or_pull_project("slow", "https://github.com/acme/slow.git");
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
  EXPECT_LT(took, std::chrono::seconds(10));
  const auto pid = parse_int(strip(test::read_text(box / "sleeper.pid")));
  ASSERT_TRUE(pid);
  EXPECT_NE(::kill(static_cast<pid_t>(*pid), 0), 0) << "the remote's process outlived the time-out";
}

}  // namespace
}  // namespace kav
