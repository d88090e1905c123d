#pragma once
// Child processes: argv vector (never a shell), own process group, pipes
// closed on exec, time-outs that kill and reap the whole group. This is the one
// place that calls waitpid for the children it starts.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kav {

struct ProcessOptions {
  std::vector<std::string> argv;                                  // argv[0] is looked up on PATH
  std::optional<std::string> cwd;
  std::map<std::string, std::optional<std::string>> env;          // set (value) or unset (nullopt) on top of ours
  bool clear_env = false;                                         // start from an empty environment
  std::optional<std::string> stdin_text;                          // nullopt: the null device
  bool merge_stderr = false;                                      // stderr into stdout
  std::optional<std::string> output_file;                         // stdout (and stderr) appended here, not piped
  std::chrono::milliseconds timeout{0};                           // 0: none
};

struct ProcessResult {
  int exit_code = -1;       // exit status, or -signal when killed by one
  bool timed_out = false;
  std::string out;
  std::string err;          // empty when merged
  std::string spawn_error;  // set when the program could not be started
  bool ok() const { return spawn_error.empty() && !timed_out && exit_code == 0; }
};

// Runs to completion (or time-out) and collects the output.
ProcessResult run_process(const ProcessOptions& options);

// A running child whose standard output is read line by line.
class ChildProcess {
 public:
  static std::expected<ChildProcess, std::string> spawn(const ProcessOptions& options);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();  // kills the group and reaps when still running

  pid_t pid() const { return pid_; }
  // Next line of standard output without its newline; nullopt at end of
  // output or when `timeout` passes (then timed_out() tells which).
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));
  bool last_read_timed_out() const { return read_timed_out_; }
  // Standard error collected so far (when not merged).
  const std::string& stderr_text() const { return err_; }
  // Sends a signal to the whole process group.
  void signal_group(int sig);
  // Kills the group (SIGTERM, then SIGKILL after `grace`) and reaps.
  int cancel(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
  // Waits for exit; returns the exit code (or -signal). Idempotent.
  int wait();
  bool running();

 private:
  ChildProcess() = default;
  void close_fds();
  bool pump(int timeout_ms);  // reads what is available; false when nothing more will come
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string buf_;
  std::string err_;
  bool reaped_ = false;
  int status_ = -1;
  bool read_timed_out_ = false;
};

}  // namespace kav
