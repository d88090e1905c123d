#include "common/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

extern char** environ;

namespace kav {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long the pipes may stay open after the child exited (a grandchild
// holding them) before the group is killed, and again before we stop reading.
constexpr milliseconds kLinger{200};
// How long a killed group gets to disappear before we stop reaping for it.
constexpr milliseconds kDrain{500};
// Longest single poll, so exits and deadlines are noticed while a child is silent.
constexpr int kPollSliceMs = 100;

// Guards every reap and every signal to a group, so a group id is never
// signalled after its leader was reaped (the number could be someone else's).
std::mutex& reap_mutex() {
  static std::mutex m;
  return m;
}

// Children started here and not yet reaped by their owner (under reap_mutex).
std::set<pid_t>& owned_pids() {
  static std::set<pid_t> s;
  return s;
}

void prepare_process_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::signal(SIGPIPE, SIG_IGN);  // a child that closes its input must not end us
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  });
}

std::vector<pid_t> own_children() {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/children");
    long pid = 0;
    while (in >> pid) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return out;
}

// Reaps descendants handed to us as orphans. Called under reap_mutex, so a
// child being started or reaped by its owner is never taken from it.
void reap_orphans_locked() {
  for (pid_t p : own_children()) {
    if (owned_pids().contains(p)) continue;
    int status = 0;
    ::waitpid(p, &status, WNOHANG);
  }
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

int decode_siginfo(const siginfo_t& si) {
  if (si.si_code == CLD_EXITED) return si.si_status;
  if (si.si_code == CLD_KILLED || si.si_code == CLD_DUMPED) return -si.si_status;
  return -1;
}

std::vector<std::string> build_env(const ProcessOptions& o) {
  std::map<std::string, std::string> vars;
  if (!o.clear_env)
    for (char** e = environ; e && *e; ++e) {
      std::string kv(*e);
      const auto eq = kv.find('=');
      if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  for (const auto& [k, v] : o.env) {
    if (v)
      vars[k] = *v;
    else
      vars.erase(k);
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// Looks the program up on the PATH the child will have, as a shell would.
std::expected<std::string, std::string> find_program(const std::string& name, const std::vector<std::string>& env) {
  if (name.empty()) return std::unexpected("cannot run an empty program name");
  if (name.find('/') != std::string::npos) return name;
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& kv : env)
    if (kv.starts_with("PATH=")) path = kv.substr(5);
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = std::min(path.find(':', start), path.size());
    const std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;  // an empty entry would mean the current folder
    const std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::unexpected("cannot run " + name + ": " + std::strerror(ENOENT));
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

struct ChildProcess::State {
  pid_t pid = -1;
  // Guarded by reap_mutex.
  bool exited = false;
  bool reaped = false;
  int status = -1;
  std::atomic<bool> killed{false};  // the group was killed by us
  std::atomic<bool> timed_out{false};
  // Reader side.
  int in_fd = -1, out_fd = -1, err_fd = -1;
  std::string in_buf;
  size_t in_off = 0;
  std::string out_buf, err_buf;
  Clock::time_point deadline = Clock::time_point::max();
  std::optional<Clock::time_point> exit_seen, killed_at;
  bool read_timed_out = false;

  // Signals the group while its leader is not reaped, so the id is still ours.
  void kill_group_locked(int sig) {
    if (pid > 0 && !reaped) ::kill(-pid, sig);
  }
  void kill_group(int sig) {
    std::lock_guard lock(reap_mutex());
    if (sig == SIGKILL || sig == SIGTERM) killed = true;
    kill_group_locked(sig);
  }
  // Non-blocking: has the leader exited? It stays unreaped (a zombie), which
  // keeps its group id reserved for us.
  bool peek_exited() {
    std::lock_guard lock(reap_mutex());
    if (exited || reaped) return true;
    siginfo_t si{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid) {
      exited = true;
      status = decode_siginfo(si);
    }
    return exited;
  }
  void feed_stdin() {
    while (in_fd >= 0 && in_off < in_buf.size()) {
      const ssize_t w = ::write(in_fd, in_buf.data() + in_off, in_buf.size() - in_off);
      if (w > 0) {
        in_off += static_cast<size_t>(w);
      } else if (w < 0 && errno == EINTR) {
        continue;
      } else if (w < 0 && errno == EAGAIN) {
        return;
      } else {
        break;  // the child closed its input
      }
    }
    close_fd(in_fd);
    in_buf.clear();
  }
};

std::expected<ChildProcess, std::string> ChildProcess::spawn(const ProcessOptions& o) {
  prepare_process_once();
  if (o.argv.empty()) return std::unexpected("empty command");
  const auto env_strings = build_env(o);
  auto program = find_program(o.argv[0], env_strings);
  if (!program) return std::unexpected(program.error());
  if (o.cwd) {
    struct stat st {};
    if (::stat(o.cwd->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return std::unexpected("cannot run " + o.argv[0] + ": no such working directory: " + *o.cwd);
  }

  int in_p[2] = {-1, -1}, out_p[2] = {-1, -1}, err_p[2] = {-1, -1};
  auto close_all = [&] {
    for (int* fd : {&in_p[0], &in_p[1], &out_p[0], &out_p[1], &err_p[0], &err_p[1]}) close_fd(*fd);
  };
  const bool piped = !o.inherit_stdio;
  if ((piped && o.stdin_text && ::pipe2(in_p, O_CLOEXEC) != 0) || (piped && ::pipe2(out_p, O_CLOEXEC) != 0) ||
      (piped && !o.merge_stderr && ::pipe2(err_p, O_CLOEXEC) != 0)) {
    std::string e = std::strerror(errno);
    close_all();
    return std::unexpected("pipe: " + e);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!piped) {
    // Standard input, output and error stay the parent's.
  } else if (o.stdin_text) {
    posix_spawn_file_actions_adddup2(&fa, in_p[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (!piped) {
  } else if (o.output_file) {
    // A long-running child writing to a file never blocks on a pipe nobody reads.
    posix_spawn_file_actions_addopen(&fa, 1, o.output_file->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, o.merge_stderr ? 1 : err_p[1], 2);
  } else {
    posix_spawn_file_actions_adddup2(&fa, out_p[1], 1);
    posix_spawn_file_actions_adddup2(&fa, o.merge_stderr ? out_p[1] : err_p[1], 2);
  }
  // Nothing else of ours leaks into the child, even descriptors opened without O_CLOEXEC.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (o.cwd) posix_spawn_file_actions_addchdir_np(&fa, o.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigaddset(&def, SIGINT);
  sigaddset(&def, SIGTERM);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);  // its own process group, so the group can be killed
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env_strings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = 0;
  {
    // Registered before anyone may reap orphans, so the new child is never mistaken for one.
    std::lock_guard lock(reap_mutex());
    reap_orphans_locked();
    rc = ::posix_spawn(&pid, program->c_str(), &fa, &attr, argv.data(), envp.data());
    if (rc == 0) owned_pids().insert(pid);
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    close_all();
    return std::unexpected("cannot run " + o.argv[0] + ": " + std::strerror(rc));
  }
  close_fd(in_p[0]);
  close_fd(out_p[1]);
  close_fd(err_p[1]);

  auto s = std::make_unique<State>();
  s->pid = pid;
  s->out_fd = out_p[0];
  s->err_fd = err_p[0];
  if (o.output_file) close_fd(s->out_fd);  // nothing comes through the pipe
  if (o.timeout.count() > 0) s->deadline = Clock::now() + o.timeout;
  if (piped && o.stdin_text) {
    s->in_fd = in_p[1];
    s->in_buf = *o.stdin_text;
    ::fcntl(s->in_fd, F_SETFL, ::fcntl(s->in_fd, F_GETFL) | O_NONBLOCK);
    s->feed_stdin();  // most inputs fit the pipe at once
  }
  return ChildProcess(std::move(s));
}

ChildProcess::ChildProcess(std::unique_ptr<State> state) : s_(std::move(state)) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    s_ = std::move(other.s_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  release();
}

void ChildProcess::release() {
  if (!s_) return;
  s_->kill_group(SIGKILL);
  reap();
  close_fd(s_->in_fd);
  close_fd(s_->out_fd);
  close_fd(s_->err_fd);
  s_.reset();
}

pid_t ChildProcess::pid() const {
  return s_ ? s_->pid : -1;
}
bool ChildProcess::last_read_timed_out() const {
  return s_ && s_->read_timed_out;
}
bool ChildProcess::timed_out() const {
  return s_ && s_->timed_out;
}

const std::string& ChildProcess::stderr_text() const {
  static const std::string empty;
  return s_ ? s_->err_buf : empty;
}

std::string ChildProcess::take_output() {
  return s_ ? std::exchange(s_->out_buf, std::string()) : std::string();
}

bool ChildProcess::pump(int timeout_ms) {
  State& s = *s_;
  if (s.out_fd < 0 && s.err_fd < 0) {
    close_fd(s.in_fd);  // nobody reads any more: let a child waiting for input see its end
    return false;
  }
  const auto now = Clock::now();
  if (now >= s.deadline && !s.timed_out) {
    s.timed_out = true;
    s.kill_group(SIGKILL);
    s.killed_at = now;
  }
  if (!s.exit_seen && s.peek_exited()) s.exit_seen = now;
  // The child is gone but something it started still holds our pipes.
  if (s.exit_seen && !s.killed_at && now - *s.exit_seen > kLinger) {
    s.kill_group(SIGKILL);
    s.killed_at = now;
  }
  // A holder that left the group (setsid) is not waited for.
  if (s.killed_at && now - *s.killed_at > kLinger) {
    close_fd(s.out_fd);
    close_fd(s.err_fd);
    close_fd(s.in_fd);
    return false;
  }

  int wait_ms = std::min(timeout_ms < 0 ? kPollSliceMs : timeout_ms, kPollSliceMs);
  if (s.deadline != Clock::time_point::max()) {
    const auto left = std::chrono::duration_cast<milliseconds>(s.deadline - now).count();
    wait_ms = static_cast<int>(std::clamp<long>(left, 0, wait_ms));
  }
  pollfd fds[3];
  int n = 0;
  if (s.out_fd >= 0) fds[n++] = {s.out_fd, POLLIN, 0};
  if (s.err_fd >= 0) fds[n++] = {s.err_fd, POLLIN, 0};
  if (s.in_fd >= 0) fds[n++] = {s.in_fd, POLLOUT, 0};
  if (::poll(fds, static_cast<nfds_t>(n), wait_ms) <= 0) return true;
  char buf[65536];
  for (int k = 0; k < n; ++k) {
    if (!fds[k].revents) continue;
    if (fds[k].fd == s.in_fd) {
      s.feed_stdin();
      continue;
    }
    int& fd = fds[k].fd == s.out_fd ? s.out_fd : s.err_fd;
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0)
      (&fd == &s.out_fd ? s.out_buf : s.err_buf).append(buf, static_cast<size_t>(got));
    else if (got == 0 || (errno != EINTR && errno != EAGAIN))
      close_fd(fd);
  }
  return s.out_fd >= 0 || s.err_fd >= 0;
}

std::optional<std::string> ChildProcess::read_line(milliseconds timeout) {
  if (!s_) return std::nullopt;
  State& s = *s_;
  s.read_timed_out = false;
  const auto deadline = timeout.count() >= 0 ? Clock::now() + timeout : Clock::time_point::max();
  while (true) {
    if (auto nl = s.out_buf.find('\n'); nl != std::string::npos) {
      std::string line = s.out_buf.substr(0, nl);
      s.out_buf.erase(0, nl + 1);
      return line;
    }
    if (s.out_fd < 0) {
      if (s.out_buf.empty()) return std::nullopt;
      return std::exchange(s.out_buf, std::string());
    }
    int wait_ms = -1;
    if (deadline != Clock::time_point::max()) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        s.read_timed_out = true;
        return std::nullopt;
      }
      wait_ms = static_cast<int>(left);
    }
    pump(wait_ms);
  }
}

void ChildProcess::signal_group(int sig) {
  if (!s_) return;
  std::lock_guard lock(reap_mutex());
  s_->kill_group_locked(sig);
}

bool ChildProcess::running() {
  return s_ && !s_->peek_exited();
}

int ChildProcess::cancel(milliseconds grace) {
  if (!s_) return -1;
  s_->kill_group(SIGTERM);
  const auto deadline = Clock::now() + grace;
  while (Clock::now() < deadline && running()) std::this_thread::sleep_for(milliseconds(10));
  s_->kill_group(SIGKILL);  // and whatever it left behind in its group
  return reap();
}

int ChildProcess::wait() {
  if (!s_) return -1;
  while (pump(kPollSliceMs)) {
  }
  // No pipe to watch (output to a file, or our own standard streams): the
  // time-out still holds.
  State& s = *s_;
  while (s.deadline != Clock::time_point::max() && !s.timed_out && !s.peek_exited()) {
    if (Clock::now() >= s.deadline) {
      s.timed_out = true;
      s.kill_group(SIGKILL);
      break;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  return reap();
}

int ChildProcess::reap() {
  State& s = *s_;
  {
    std::lock_guard lock(reap_mutex());
    if (s.reaped) return s.status;
  }
  // Wait without reaping, so the lock is not held while the child runs.
  siginfo_t si{};
  while (::waitid(P_PID, static_cast<id_t>(s.pid), &si, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(reap_mutex());
    if (s.reaped) return s.status;
    // Members forked while we were killing the group are caught while its id is still ours.
    if (s.killed) s.kill_group_locked(SIGKILL);
    int status = 0;
    s.status = ::waitpid(s.pid, &status, WNOHANG) == s.pid ? decode_status(status) : -1;
    s.reaped = true;
    owned_pids().erase(s.pid);
    reap_orphans_locked();
  }
  if (s.killed) {
    // The killed members were handed to us; reap them so none stays a zombie.
    const auto until = Clock::now() + kDrain;
    while (Clock::now() < until) {
      {
        std::lock_guard lock(reap_mutex());
        reap_orphans_locked();
        if (::kill(-s.pid, 0) < 0 && errno == ESRCH) break;
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
  }
  return s.status;
}

ProcessResult run_process(const ProcessOptions& options) {
  ProcessResult r;
  auto child = ChildProcess::spawn(options);
  if (!child) {
    r.spawn_error = child.error();
    r.exit_code = 127;
    return r;
  }
  r.exit_code = child->wait();
  r.timed_out = child->timed_out();
  r.out = child->take_output();
  r.err = child->stderr_text();
  return r;
}

}  // namespace kav
