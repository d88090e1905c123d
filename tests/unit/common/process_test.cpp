/*
 * Runs real shell commands through run_process and ChildProcess and checks what comes back and
 * what stays behind. run_process collects the output in one call, while a ChildProcess is read
 * line by line and then waited for or cancelled. The helpers read /proc, so the tests need Linux;
 * they look for surviving processes, zombies and open descriptors once a child has ended.
 */
#include "common/process.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "support/support.hpp"

namespace kav {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The count includes . and .. and the descriptor that opendir itself uses, so it serves to compare
// two moments, not as an absolute number.
int open_fd_count() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// Processes (zombies included) whose process group is `pgid`.
std::vector<pid_t> group_members(pid_t pgid) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = test::read_text(e.path() / "stat");
    // The program name stands in brackets and may itself contain spaces or brackets, so parsing
    // starts after the last one. Text without a bracket, as when the process has just ended, is
    // skipped.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // fields after ')': state ppid pgrp ...
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid) out.push_back(std::stoi(name));
  }
  return out;
}

// Nothing of the group is left: no process, no zombie. Killed processes need
// a moment to die, so this polls briefly.
bool group_gone(pid_t pgid) {
  // Up to 200 rounds of 10 ms, so the wait is about two seconds at most before it counts as a
  // failure.
  for (int i = 0; i < 200; ++i) {
    if (group_members(pgid).empty()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

bool process_gone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    // A zombie keeps its /proc entry, so this turns true once the process has been reaped, not
    // merely killed.
    if (!std::filesystem::exists("/proc/" + std::to_string(pid))) return true;
    std::this_thread::sleep_for(milliseconds(10));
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

  auto env = run_process(
      {.argv = {"sh", "-c", "echo \"$KAV_X-${HOME:-none}\""}, .env = {{"KAV_X", "1"}, {"HOME", std::nullopt}}});
  EXPECT_EQ(env.out, "1-none\n");

  // A child that writes a lot before it reads its (large) input must not
  // deadlock against us writing that input.
  const std::string big(1 << 20, 'x');
  auto both_ways = run_process({.argv = {"sh", "-c", "head -c 300000 /dev/zero; wc -c"}, .stdin_text = big});
  // The 300000 zero bytes come first, then wc prints 1048576 and a newline, which makes 8 bytes
  // and proves that the whole input arrived.
  EXPECT_EQ(both_ways.out.size(), 300000u + 8u);
  EXPECT_TRUE(both_ways.out.ends_with("1048576\n"));
}

TEST(RunProcess, FindsProgramsOnTheChildsPathAndReportsStartFailures) {
  test::TempDir tmp;
  test::write_text(tmp / "bin" / "kav-probe", "#!/bin/sh\necho probe \"$PWD\"\n");
  std::filesystem::permissions(tmp / "bin" / "kav-probe", std::filesystem::perms::owner_all);

  // PATH is set for the child alone, so the program has to be looked up there and not on the
  // test's own PATH. The script echoes PWD to show the working folder.
  auto found = run_process({.argv = {"kav-probe"},
                            .cwd = tmp.path().string(),
                            .env = {{"PATH", (tmp / "bin").string() + ":/usr/bin:/bin"}}});
  EXPECT_EQ(found.exit_code, 0) << found.spawn_error;
  EXPECT_EQ(found.out, "probe " + tmp.path().string() + "\n");

  struct Case {
    const char* what;
    ProcessOptions options;
    const char* message;
  };
  const Case cases[] = {
      {"absolute path missing", {.argv = {"/no/such/program"}}, "cannot run /no/such/program"},
      {"not on PATH", {.argv = {"kav-probe"}}, "cannot run kav-probe: No such file or directory"},
      {"working folder missing", {.argv = {"true"}, .cwd = "/no/such/folder"}, "no such working directory"},
      {"empty command", {}, "empty command"},
  };
  for (const auto& c : cases) {
    auto r = run_process(c.options);
    EXPECT_NE(r.spawn_error.find(c.message), std::string::npos) << c.what << ": " << r.spawn_error;
    EXPECT_FALSE(r.ok()) << c.what;
  }
}

TEST(RunProcess, TimeoutKillsAndReapsTheWholeGroup) {
  test::TempDir tmp;
  const auto pidfile = tmp / "grandchild.pid";
  // The child starts a grandchild that would outlive it, then hangs.
  const auto start = Clock::now();
  // The shell writes the pid of its background sleep to a file, so the test can still look for
  // that grandchild after the shell is dead.
  auto r = run_process(
      {.argv = {"sh", "-c", "sleep 30 & echo $! > " + pidfile.string() + "; sleep 30"}, .timeout = milliseconds(300)});
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.ok());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  const pid_t grandchild = std::stoi(test::read_text(pidfile));
  EXPECT_TRUE(process_gone(grandchild)) << "the grandchild is still there, alive or as a zombie";
}

TEST(RunProcess, LeftoverHoldingThePipesDoesNotHoldUsUp) {
  // The child exits at once, but its background grandchild keeps stdout open.
  const auto start = Clock::now();
  auto r = run_process({.argv = {"sh", "-c", "sleep 30 & echo done"}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "done\n");
  // Waiting for end of file on stdout would take the full 30 seconds of the sleep; the exit of the
  // child has to be enough.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST(RunProcess, ManyShortChildrenLeakNoDescriptors) {
  // Every way a child can end: collected, streamed, cancelled, never started.
  const std::vector<std::function<void()>> ways = {
      [] { ASSERT_EQ(run_process({.argv = {"true"}, .stdin_text = "x"}).exit_code, 0); },
      [] {
        auto c = ChildProcess::spawn({.argv = {"echo", "line"}});
        ASSERT_TRUE(c.has_value());
        ASSERT_EQ(c->read_line(), "line");
        ASSERT_EQ(c->wait(), 0);
      },
      [] {
        auto c = ChildProcess::spawn({.argv = {"sleep", "5"}, .stdin_text = "x"});
        ASSERT_TRUE(c.has_value());
        c->cancel(milliseconds(0));
      },
      [] { ASSERT_FALSE(ChildProcess::spawn({.argv = {"/no/such/program"}, .stdin_text = "x"}).has_value()); },
  };
  const int before = open_fd_count();
  // Each of the four ways runs 250 times, so even one descriptor lost per run would show up
  // clearly.
  for (int i = 0; i < 1000; ++i) ways[i % ways.size()]();
  EXPECT_EQ(open_fd_count(), before);
}

TEST(ChildProcess, StreamsLinesAndCancelsGroupFromAnotherThread) {
  // The wait keeps the shell alive beside the background sleep, so there is a group of two to
  // cancel.
  auto child = ChildProcess::spawn({.argv = {"sh", "-c", "echo one; echo two; sleep 30 & wait"}});
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->read_line(std::chrono::seconds(5)), "one");
  EXPECT_EQ(child->read_line(std::chrono::seconds(5)), "two");
  // read_line() gives no value both on a timeout and at the end of the stream;
  // last_read_timed_out() tells them apart.
  EXPECT_FALSE(child->read_line(milliseconds(50)).has_value());
  EXPECT_TRUE(child->last_read_timed_out());
  EXPECT_TRUE(child->running());
  const pid_t pid = child->pid();

  // As a session is used: one thread reads to the end, another cancels.
  std::optional<int> reader_status;
  // The reader is meant to sit in read_line() when the main thread cancels. Both threads then ask
  // for the end of the same child and must get the same status.
  std::thread reader([&] {
    while (child->read_line()) {
    }
    reader_status = child->wait();
  });
  std::this_thread::sleep_for(milliseconds(50));
  const int status = child->cancel(milliseconds(200));
  // reader_status is written by the other thread without a lock, so it may be read after join()
  // and not before.
  reader.join();
  EXPECT_LT(status, 0);  // ended by a signal
  EXPECT_EQ(reader_status, status);
  EXPECT_FALSE(child->running());
  // The child leads its own process group, so its pid, saved before the cancel, doubles as the
  // group id.
  EXPECT_TRUE(group_gone(pid)) << "left behind: " << group_members(pid).size();
}

TEST(ChildProcess, OverallTimeoutEndsTheStream) {
  auto child = ChildProcess::spawn({.argv = {"sh", "-c", "echo first; sleep 30"}, .timeout = milliseconds(300)});
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->read_line(), "first");
  // The 300 ms cover the whole life of the child: this read sets no limit of its own and still
  // returns.
  EXPECT_FALSE(child->read_line().has_value());
  EXPECT_TRUE(child->timed_out());
  // A child ended by a signal reports the negated signal number.
  EXPECT_EQ(child->wait(), -SIGKILL);
}

}  // namespace
}  // namespace kav
