#pragma once
// A private git world for a test: its own HOME and temporary folder, no system
// configuration, no git identity (so code that commits must bring its own),
// and https://github.com/acme/<name>.git answered by local bare repositories.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "common/text.hpp"
#include "support/support.hpp"

namespace kav::test {

inline const std::string kToken = "ghp_Sandbox0Token0123456789abcdef";

class GitSandbox {
 public:
  GitSandbox()
      : env_({{"HOME", (tmp_ / "home").string()},
              {"XDG_CONFIG_HOME", (tmp_ / "home" / ".config").string()},
              {"GIT_CONFIG_NOSYSTEM", "1"},
              {"GIT_CONFIG_COUNT", std::nullopt},
              {"TMPDIR", (tmp_ / "tmp").string()},
              {"PROJECT_CLONE_DIR", (tmp_ / "clones").string()},
              {"GH_TOKEN", std::nullopt},
              {"GIT_AUTHOR_NAME", std::nullopt},
              {"GIT_AUTHOR_EMAIL", std::nullopt},
              {"GIT_COMMITTER_NAME", std::nullopt},
              {"GIT_COMMITTER_EMAIL", std::nullopt}}) {
    std::filesystem::create_directories(tmp_ / "home");
    std::filesystem::create_directories(tmp_ / "tmp");
    // Guessing an identity from the host name would hide a missing one.
    git({"config", "--global", "user.useConfigOnly", "true"});
    git({"config", "--global", "init.defaultBranch", "main"});
  }

  const std::filesystem::path& root() const { return tmp_.path(); }
  std::filesystem::path operator/(const std::string& s) const { return tmp_ / s; }
  EnvGuard& env() { return env_; }

  // Runs the real git as a test's own hands (with an identity of its own).
  ProcessResult git(std::vector<std::string> args, const std::optional<std::filesystem::path>& cwd = std::nullopt) {
    args.insert(args.begin(), {"git", "-c", "user.name=Tester", "-c", "user.email=tester@example.com"});
    auto r = run_process({.argv = args, .cwd = cwd ? std::optional(cwd->string()) : std::nullopt});
    EXPECT_TRUE(r.ok()) << join(args, " ") << ": " << r.err << r.out;
    return r;
  }
  std::string git_out(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
    return strip(git(args, cwd).out);
  }

  // A repository with one commit on main.
  std::filesystem::path make_repo(const std::string& name) {
    const auto dir = tmp_ / name;
    git({"init", "-q", dir.string()});
    commit_file(dir, "README.md", "hello\n");
    return dir;
  }

  void commit_file(const std::filesystem::path& repo, const std::string& file, const std::string& text) {
    write_text(repo / file, text);
    git({"add", "--", file}, repo);
    git({"commit", "-q", "-m", "change " + file}, repo);
  }

  // A bare repository with one commit, reachable as https://github.com/acme/<name>.git.
  std::string make_remote(const std::string& name) {
    const auto seed = make_repo(name + "-seed");
    const auto bare = tmp_ / (name + ".git");
    git({"clone", "-q", "--bare", seed.string(), bare.string()});
    const std::string url = "https://github.com/acme/" + name + ".git";
    git({"config", "--global", "url.file://" + bare.string() + ".insteadOf", url});
    return url;
  }

  // The folder names left in the temporary folder by worktrees.
  std::vector<std::string> temp_entries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp_ / "tmp")) out.push_back(e.path().filename());
    return out;
  }

 private:
  TempDir tmp_;
  EnvGuard env_;
};

}  // namespace kav::test
