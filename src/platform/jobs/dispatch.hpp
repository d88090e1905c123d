#pragma once
// Firing scheduled jobs, shared by every engine: the dispatch lock, the run
// log rows written around each run, the poll, the catch-up sweep, the
// reconciliation of runs a process left behind, and the in-process polling
// thread. A job runs at most once per date (its run row) and never twice at
// once (the lock), whichever engine or timer fires it.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/json.hpp"
#include "runtime/db.hpp"

namespace kav::jobs {

inline constexpr int LOCK_STALE_SECONDS = 600;
inline constexpr size_t CATCH_UP_CAP = 30;
inline constexpr std::chrono::seconds JOB_TIMEOUT{300};

struct RunOutcome {
  std::string status;  // success | failure
  std::string notes;
};
// Runs one skill; may throw (the caller records a failure).
using Executor = std::function<RunOutcome(const std::string& skill_name)>;

// The `kav` program on the search path, else the one beside this program.
std::string kav_program();
// The job command: `kav run --skill=NAME` as a child process, output captured,
// killed after JOB_TIMEOUT. Secrets of the service stay out of its environment.
RunOutcome run_job_command(const std::string& skill_name);

// The single-fire lock of one skill. Hosted: a row of scheduled_job_locks on
// the caller's connection (which must have no transaction open), taken over
// when older than LOCK_STALE_SECONDS. Desktop: a lock file in the user data
// directory, held with an advisory lock for as long as the holder lives, so a
// holder that died frees it and a live one is never robbed.
class DispatchLock {
 public:
  static DispatchLock acquire(const std::string& skill_name, Db* db);
  DispatchLock(DispatchLock&& other) noexcept;
  DispatchLock& operator=(DispatchLock&&) = delete;
  ~DispatchLock();
  bool held() const { return held_; }
  void release();

 private:
  DispatchLock() = default;
  bool held_ = false;
  std::string skill_;
  Db* db_ = nullptr;
  std::string locked_at_;  // hosted: the row this holder wrote
  int fd_ = -1;            // desktop: the open lock file
  std::filesystem::path file_;
};

// Why a dispatch did not run the job, or that it did.
enum class Dispatched { ran, lock_held, already_run, invalid_name };
// What the lock refusal and an executor failure are called in the logs and notes.
enum class Occasion { scheduled, catch_up, retry };

struct DispatchResult {
  Dispatched what = Dispatched::ran;
  RunOutcome outcome;
};

// Under the lock: skip when a run row exists for (skill, date); else write
// `running`, run the executor, write its outcome over that row.
DispatchResult dispatch_job(Db& db, const std::string& skill_name, const std::string& date, const Executor& executor,
                            Occasion occasion);

// Active definitions in table order.
Json active_definitions(Db& db);
// The first active definition of a skill, or nullopt.
std::optional<Json> active_definition(Db& db, const std::string& skill_name);

// One poll: every active job due today (in its zone) is dispatched once.
// Returns [{job, date, status}] of the runs made.
Json poll_once(Db& db, const Executor& executor, std::chrono::sys_seconds now);
// Missed dates of catch_up jobs (after their creation date, before today,
// due, without a run row), at most CATCH_UP_CAP of the most recent, oldest first.
Json catch_up_sweep(Db& db, const Executor& executor, std::chrono::sys_seconds now);
// Runs left `running` by a process that ended: interrupted, failed, or
// retried once. A run whose lock a live dispatcher holds is left alone.
Json reconcile_interrupted(Db& db, const Executor& executor);
// Both, each guarded, as an engine does when it starts.
void start_up_sweeps(const std::filesystem::path& db_path, const Executor& executor);

// The in-process engine: one thread that runs the start-up sweeps, then a
// poll every tick until stopped.
class Scheduler {
 public:
  explicit Scheduler(std::filesystem::path db_path, std::chrono::milliseconds tick = std::chrono::seconds(60),
                     Executor executor = run_job_command);
  ~Scheduler();
  void start();
  void stop();
  bool running() const;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    bool alive = false;
  };
  std::filesystem::path db_path_;
  std::chrono::milliseconds tick_;
  Executor executor_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;
};

}  // namespace kav::jobs
