#pragma once
// Child processes: argv vector (never a shell), own process group, pipes
// closed on exec, time-outs that kill and reap the whole group.
//
// This facility is the one owner of waitpid in the process: every child must
// be started through it, and nothing else may wait for "any child" or ignore
// SIGCHLD. It makes the process a child subreaper, so descendants orphaned by
// a killed group are handed to us and reaped here instead of lingering as
// zombies where the system's init does not reap (containers).
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kav {

struct ProcessOptions {
  std::vector<std::string> argv;  // argv[0] is looked up on the child's PATH
  std::optional<std::string> cwd;
  std::map<std::string, std::optional<std::string>> env;  // set (value) or unset (nullopt) on top of ours
  bool clear_env = false;                                 // start from an empty environment
  std::optional<std::string> stdin_text;                  // nullopt: the null device
  bool merge_stderr = false;                              // stderr into stdout
  std::optional<std::string> output_file;                 // stdout (and merged stderr) appended here, not piped
  bool inherit_stdio = false;                             // the child uses our standard input, output and error
  std::chrono::milliseconds timeout{0};                   // 0: none; when it passes the group is killed
};

struct ProcessResult {
  int exit_code = -1;  // exit status, or -signal when killed by one
  bool timed_out = false;
  std::string out;
  std::string err;          // empty when merged
  std::string spawn_error;  // set when the program could not be started
  bool ok() const { return spawn_error.empty() && !timed_out && exit_code == 0; }
};

// Runs to completion (or time-out) and collects the output.
ProcessResult run_process(const ProcessOptions& options);

// A running child whose standard output is read line by line.
//
// Threads: one thread reads (read_line, wait, take_output, stderr_text);
// pid, running, signal_group and cancel may be called from any thread while
// it does. The standard-input text is fed while output is read, so a child
// that writes before it reads its input cannot deadlock against us.
class ChildProcess {
 public:
  static std::expected<ChildProcess, std::string> spawn(const ProcessOptions& options);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();  // kills the group and reaps when still running

  pid_t pid() const;
  // Next line of standard output without its newline; nullopt at end of
  // output or when `timeout` passes (then last_read_timed_out() tells which).
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));
  bool last_read_timed_out() const;
  // Standard output not yet returned by read_line (all of it after wait()).
  std::string take_output();
  // Standard error collected so far (when not merged).
  const std::string& stderr_text() const;
  // True once the options' time-out passed and the group was killed.
  bool timed_out() const;
  // Sends a signal to the whole process group while the child is ours.
  void signal_group(int sig);
  // Kills the group (SIGTERM, then SIGKILL after `grace`) and reaps.
  int cancel(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
  // Reads the remaining output, waits for exit and reaps; returns the exit
  // code (or -signal). Idempotent.
  int wait();
  // False once the child has exited (it may not be reaped yet).
  bool running();

  struct State;

 private:
  explicit ChildProcess(std::unique_ptr<State> state);
  void release();
  bool pump(int timeout_ms);  // moves data through the pipes; false when none is open any more
  int reap();                 // blocks until the child exits, then reaps it
  std::unique_ptr<State> s_;
};

}  // namespace kav
