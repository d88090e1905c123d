#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "common/process.hpp"
#include "support/support.hpp"

namespace kav {
namespace {

int open_fd_count() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// Running means present and not a zombie: an orphan killed with its group
// waits for the system's init to reap it, which is outside our control.
bool pid_alive(pid_t pid) {
  const std::string stat = test::read_text("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool group_alive(pid_t pgid) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = test::read_text(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // fields after ')': state ppid pgrp ...
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != "Z") return true;
  }
  return false;
}

TEST(RunProcess, CollectsOutputStatusAndStdin) {
  auto r = run_process({.argv = {"sh", "-c", "cat; echo err >&2; exit 3"}, .stdin_text = "from stdin"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "from stdin");
  EXPECT_EQ(r.err, "err\n");

  auto merged = run_process({.argv = {"sh", "-c", "echo a; echo b >&2"}, .merge_stderr = true});
  EXPECT_EQ(merged.out, "a\nb\n");

  auto env = run_process({.argv = {"sh", "-c", "echo \"$KAV_X-${HOME:-none}\""},
                          .env = {{"KAV_X", "1"}, {"HOME", std::nullopt}}});
  EXPECT_EQ(env.out, "1-none\n");

  auto missing = run_process({.argv = {"/no/such/program"}});
  EXPECT_FALSE(missing.spawn_error.empty());
}

TEST(RunProcess, TimeoutKillsTheWholeGroup) {
  test::TempDir tmp;
  const auto pidfile = tmp / "grandchild.pid";
  // The child starts a grandchild that would outlive it, then hangs.
  auto r = run_process({.argv = {"sh", "-c", "sleep 30 & echo $! > " + pidfile.string() + "; sleep 30"},
                        .timeout = std::chrono::milliseconds(300)});
  EXPECT_TRUE(r.timed_out);
  const pid_t grandchild = std::stoi(test::read_text(pidfile));
  for (int i = 0; i < 100 && pid_alive(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(pid_alive(grandchild));
}

TEST(RunProcess, ManyShortChildrenLeakNoDescriptors) {
  const int before = open_fd_count();
  for (int i = 0; i < 1000; ++i) {
    auto r = run_process({.argv = {"true"}, .stdin_text = "x"});
    ASSERT_EQ(r.exit_code, 0);
  }
  EXPECT_EQ(open_fd_count(), before);
}

TEST(ChildProcess, StreamsLinesAndCancelsGroup) {
  auto child = ChildProcess::spawn({.argv = {"sh", "-c", "echo one; echo two; sleep 30 & wait"}});
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->read_line(std::chrono::seconds(5)), "one");
  EXPECT_EQ(child->read_line(std::chrono::seconds(5)), "two");
  EXPECT_FALSE(child->read_line(std::chrono::milliseconds(50)).has_value());
  EXPECT_TRUE(child->last_read_timed_out());
  const pid_t pid = child->pid();
  child->cancel(std::chrono::milliseconds(200));
  EXPECT_FALSE(child->running());
  for (int i = 0; i < 100 && group_alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(group_alive(pid));  // no member of the group is left running
}

}  // namespace
}  // namespace kav
