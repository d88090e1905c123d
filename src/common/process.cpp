#include "common/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace kav {
namespace {

using Clock = std::chrono::steady_clock;

void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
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

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

struct Spawned {
  pid_t pid = -1;
  int in_fd = -1, out_fd = -1, err_fd = -1;
};

std::expected<Spawned, std::string> spawn_child(const ProcessOptions& o) {
  ignore_sigpipe_once();
  if (o.argv.empty()) return std::unexpected("empty command");
  int in_p[2] = {-1, -1}, out_p[2] = {-1, -1}, err_p[2] = {-1, -1};
  auto close_all = [&] {
    for (int fd : {in_p[0], in_p[1], out_p[0], out_p[1], err_p[0], err_p[1]})
      if (fd >= 0) ::close(fd);
  };
  if ((o.stdin_text && ::pipe2(in_p, O_CLOEXEC) != 0) || ::pipe2(out_p, O_CLOEXEC) != 0 ||
      (!o.merge_stderr && ::pipe2(err_p, O_CLOEXEC) != 0)) {
    std::string e = std::strerror(errno);
    close_all();
    return std::unexpected("pipe: " + e);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (o.stdin_text)
    posix_spawn_file_actions_adddup2(&fa, in_p[0], 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (o.output_file) {
    // A long-running child writing to a file never blocks on a pipe nobody reads.
    posix_spawn_file_actions_addopen(&fa, 1, o.output_file->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (o.merge_stderr)
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
    else
      posix_spawn_file_actions_adddup2(&fa, err_p[1], 2);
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
  const auto env_strings = build_env(o);
  std::vector<char*> envp;
  for (const auto& e : env_strings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    close_all();
    return std::unexpected(std::string("cannot run ") + o.argv[0] + ": " + std::strerror(rc));
  }
  Spawned s;
  s.pid = pid;
  if (in_p[0] >= 0) ::close(in_p[0]);
  ::close(out_p[1]);
  if (err_p[1] >= 0) ::close(err_p[1]);
  s.in_fd = in_p[1];
  s.out_fd = out_p[0];
  if (o.output_file) {
    ::close(s.out_fd);  // nothing will come through the pipe
    s.out_fd = -1;
  }
  s.err_fd = err_p[0];
  return s;
}

void kill_group(pid_t pid, int sig) {
  if (pid > 0) ::kill(-pid, sig);
}

}  // namespace

ProcessResult run_process(const ProcessOptions& o) {
  ProcessResult r;
  auto sp = spawn_child(o);
  if (!sp) {
    r.spawn_error = sp.error();
    r.exit_code = 127;
    return r;
  }
  Spawned s = *sp;
  std::string in = o.stdin_text.value_or("");
  size_t in_off = 0;
  if (s.in_fd >= 0) {
    ::fcntl(s.in_fd, F_SETFL, ::fcntl(s.in_fd, F_GETFL) | O_NONBLOCK);
    if (in.empty()) {
      ::close(s.in_fd);
      s.in_fd = -1;
    }
  }
  const auto deadline = o.timeout.count() > 0 ? Clock::now() + o.timeout : Clock::time_point::max();
  bool exited = false;
  int status = 0;
  Clock::time_point exit_seen{};
  char buf[65536];
  while (s.out_fd >= 0 || s.err_fd >= 0 || !exited) {
    if (!exited) {
      const pid_t w = ::waitpid(s.pid, &status, WNOHANG);
      if (w == s.pid) {
        exited = true;
        exit_seen = Clock::now();
      }
    }
    // A grandchild may keep our pipes open after the child is gone: give it a
    // moment to finish writing, then end the group rather than wait forever.
    if (exited && (s.out_fd >= 0 || s.err_fd >= 0) && Clock::now() - exit_seen > std::chrono::milliseconds(200)) {
      kill_group(s.pid, SIGKILL);
      break;
    }
    if (Clock::now() >= deadline) {
      r.timed_out = true;
      kill_group(s.pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    if (s.out_fd >= 0) fds[n++] = {s.out_fd, POLLIN, 0};
    if (s.err_fd >= 0) fds[n++] = {s.err_fd, POLLIN, 0};
    if (s.in_fd >= 0) fds[n++] = {s.in_fd, POLLOUT, 0};
    int wait_ms = exited ? 20 : 50;
    if (deadline != Clock::time_point::max()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait_ms = static_cast<int>(std::max<long>(0, std::min<long>(wait_ms, left)));
    }
    if (n == 0) {
      if (deadline == Clock::time_point::max()) {
        while (::waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {
        }
        exited = true;
        exit_seen = Clock::now();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait_ms, 2)));
      }
      continue;
    }
    if (::poll(fds, static_cast<nfds_t>(n), wait_ms) < 0 && errno != EINTR) break;
    for (int k = 0; k < n; ++k) {
      if (!fds[k].revents) continue;
      int& fd = fds[k].fd == s.out_fd ? s.out_fd : fds[k].fd == s.err_fd ? s.err_fd : s.in_fd;
      if (fd == s.in_fd) {
        const ssize_t w = ::write(fd, in.data() + in_off, in.size() - in_off);
        if (w > 0) in_off += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN && errno != EINTR) in_off = in.size();
        if (in_off >= in.size()) {
          ::close(fd);
          fd = -1;
        }
        continue;
      }
      const ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) {
        (fd == s.out_fd ? r.out : r.err).append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fd);
        fd = -1;
      }
    }
  }
  for (int fd : {s.in_fd, s.out_fd, s.err_fd})
    if (fd >= 0) ::close(fd);
  if (!exited) {
    while (::waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  r.exit_code = decode_status(status);
  return r;
}

std::expected<ChildProcess, std::string> ChildProcess::spawn(const ProcessOptions& o) {
  auto sp = spawn_child(o);
  if (!sp) return std::unexpected(sp.error());
  ChildProcess c;
  c.pid_ = sp->pid;
  c.out_fd_ = sp->out_fd;
  c.err_fd_ = sp->err_fd;
  if (sp->in_fd >= 0) {
    // Prompts are small; write them whole, then close so the child sees EOF.
    const std::string& text = *o.stdin_text;
    size_t off = 0;
    while (off < text.size()) {
      const ssize_t w = ::write(sp->in_fd, text.data() + off, text.size() - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        break;
      }
      off += static_cast<size_t>(w);
    }
    ::close(sp->in_fd);
  }
  return c;
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept { *this = std::move(o); }

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    pid_ = std::exchange(o.pid_, -1);
    out_fd_ = std::exchange(o.out_fd_, -1);
    err_fd_ = std::exchange(o.err_fd_, -1);
    buf_ = std::move(o.buf_);
    err_ = std::move(o.err_);
    reaped_ = std::exchange(o.reaped_, true);
    status_ = o.status_;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    kill_group(pid_, SIGKILL);
    wait();
  }
  close_fds();
}

void ChildProcess::close_fds() {
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
  out_fd_ = err_fd_ = -1;
}

bool ChildProcess::pump(int timeout_ms) {
  pollfd fds[2];
  int n = 0;
  if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
  if (n == 0) return false;
  const int pr = ::poll(fds, static_cast<nfds_t>(n), timeout_ms);
  if (pr <= 0) return pr == 0 || errno == EINTR;
  char buf[65536];
  for (int k = 0; k < n; ++k) {
    if (!fds[k].revents) continue;
    const bool is_out = fds[k].fd == out_fd_;
    const ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
    if (got > 0) {
      (is_out ? buf_ : err_).append(buf, static_cast<size_t>(got));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      ::close(fds[k].fd);
      (is_out ? out_fd_ : err_fd_) = -1;
    }
  }
  return true;
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  read_timed_out_ = false;
  const auto deadline = timeout.count() >= 0 ? Clock::now() + timeout : Clock::time_point::max();
  while (true) {
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    if (out_fd_ < 0) {
      if (buf_.empty()) return std::nullopt;
      return std::exchange(buf_, std::string());
    }
    int wait_ms = 1000;
    if (deadline != Clock::time_point::max()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        pump(0);  // take what is already there before giving up
        if (buf_.find('\n') != std::string::npos || out_fd_ < 0) continue;
        read_timed_out_ = true;
        return std::nullopt;
      }
      wait_ms = static_cast<int>(std::min<long>(left, 1000));
    }
    pump(wait_ms);
  }
}

void ChildProcess::signal_group(int sig) {
  if (pid_ > 0 && !reaped_) kill_group(pid_, sig);
}

int ChildProcess::cancel(std::chrono::milliseconds grace) {
  if (pid_ <= 0 || reaped_) return status_;
  kill_group(pid_, SIGTERM);
  const auto deadline = Clock::now() + grace;
  while (Clock::now() < deadline) {
    if (!running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill_group(pid_, SIGKILL);  // and whatever it left behind in its group
  return wait();
}

int ChildProcess::wait() {
  if (pid_ <= 0) return -1;
  if (!reaped_) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = decode_status(status);
    reaped_ = true;
  }
  return status_;
}

bool ChildProcess::running() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  const pid_t w = ::waitpid(pid_, &status, WNOHANG);
  if (w == pid_) {
    status_ = decode_status(status);
    reaped_ = true;
    return false;
  }
  return true;
}

}  // namespace kav
