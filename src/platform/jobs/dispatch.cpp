/*
 * Runs scheduled skills and records the runs in scheduled_job_runs, one row per job and date. The
 * timer command, the polling tick and the catch-up sweep all go through dispatch_job, which takes
 * a lock for the skill, claims the date with a 'running' row, calls the executor and stores the
 * outcome. A 'running' row whose lock is free therefore marks an interrupted run, which the
 * start-up reconciliation closes or retries. Scheduler owns the thread that does the start-up
 * sweeps once and then polls on every tick.
 */
#include "platform/jobs/dispatch.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "platform/db/platform_db.hpp"
#include "platform/jobs/schedule.hpp"
#include "runtime/paths.hpp"
#include "runtime/profile.hpp"

namespace kav::jobs {

using namespace std::chrono;

namespace {

constexpr std::string_view LOGGER = "scheduler";

bool executable(const std::filesystem::path& p) {
  return ::access(p.c_str(), X_OK) == 0;
}

std::string raised_prefix(Occasion occasion) {
  switch (occasion) {
    case Occasion::scheduled: return "executor raised: ";
    case Occasion::catch_up: return "catch-up executor raised: ";
    case Occasion::retry: return "retry after interruption raised: ";
  }
  return "";
}

void log_refused(Occasion occasion, const std::string& skill, const std::string& date) {
  if (occasion == Occasion::catch_up)
    log_warning(LOGGER,
                "Skipping catch-up run for " + skill + " on " + date + " -- dispatch lock held by another instance");
  else
    log_warning(LOGGER, "Skipping scheduled run for " + skill + " -- dispatch lock held by another instance");
}

// A row of any status counts, so a date that failed or was logged by hand is not dispatched again.
bool run_exists(Db& db, const std::string& skill, const std::string& date) {
  return !query_value(db, "SELECT 1 FROM scheduled_job_runs WHERE job_name = ? AND run_date = ?", {skill, date})
              .is_null();
}

// Inserts the row or, when the job and date already have one, changes only its status and notes.
// That is how a 'running' row becomes the final one under the same id.
void write_run(Db& db, const std::string& skill, const std::string& date, const std::string& status,
               const Json& notes) {
  exec_sql(db,
           "INSERT INTO scheduled_job_runs (job_name, run_date, status, notes) VALUES (?, ?, ?, ?) "
           "ON CONFLICT (job_name, run_date) DO UPDATE SET status = excluded.status, notes = excluded.notes",
           {skill, date, status, notes});
}

// Turns an exception into a failure outcome, so the caller still reaches write_run and the row
// does not stay 'running'. The prefix in the notes tells which kind of run raised it.
RunOutcome run_guarded(const Executor& executor, const std::string& skill, Occasion occasion) {
  try {
    return executor(skill);
  } catch (const std::exception& e) {
    return {"failure", raised_prefix(occasion) + e.what()};
  }
}

std::string text(const Json& row, const char* key) {
  return json_str(row, key);
}

}  // namespace

// The first match on PATH wins, then a program beside this executable. Failing both, the bare name
// is returned, which leaves the error to the attempt to start it.
std::string kav_program() {
  if (const char* path = std::getenv("PATH"))
    for (const auto& dir : split(path, ':'))
      if (!dir.empty() && executable(std::filesystem::path(dir) / "kav"))
        return (std::filesystem::path(dir) / "kav").string();
  // A service started from a build or install folder without `kav` on its search path.
  const auto beside = executable_dir() / "kav";
  if (executable(beside)) return beside.string();
  return "kav";
}

RunOutcome run_job_command(const std::string& skill) {
  // Checked here as well as in dispatch_job, because reconcile_interrupted calls the executor
  // directly, even for a stored name that is not valid.
  if (!valid_skill_name(skill)) return {"failure", invalid_skill_name_message(skill)};
  ProcessOptions o;
  // One argument, so a name that begins with "-" is never read as an option.
  o.argv = {kav_program(), "run", "--skill=" + skill};
  o.timeout = JOB_TIMEOUT;
  // What signs and seals the installation's credentials never reaches a skill.
  o.env = {{"JWT_SECRET", std::nullopt}, {"API_KEYS_SECRET", std::nullopt}};
  const ProcessResult r = run_process(o);
  // The order matters: an exit code says something only about a process that started and ended by
  // itself.
  if (!r.spawn_error.empty()) return {"failure", r.spawn_error};
  if (r.timed_out) return {"failure", "timeout after " + std::to_string(JOB_TIMEOUT.count()) + "s"};
  if (r.exit_code == 0) return {"success", cp_slice(r.out, 0, 1000)};
  // Error output explains a failure best; normal output is used only when there is none. Both are
  // cut to 1000 to keep the notes column small.
  return {"failure", cp_slice(r.err.empty() ? r.out : r.err, 0, 1000)};
}

// ---------------------------------------------------------------- the lock

DispatchLock DispatchLock::acquire(const std::string& skill, Db* db) {
  // Two kinds of lock hide behind one object: a table row in the SaaS profile, a locked file
  // otherwise. Failing to get it is no error; the caller must ask held().
  DispatchLock lock;
  lock.skill_ = skill;
  if (IS_SAAS()) {
    if (!db) throw std::logic_error("acquire_dispatch_lock requires conn in the SaaS profile");
    const SysTime at = now();
    lock.locked_at_ = utc_seconds_z(at);
    // Its own short transaction: taking over a stale row commits nothing of the caller's.
    WriteTx tx(*db);
    // A crashed holder never deletes its row, so one older than the limit is removed first. Times
    // in one fixed UTC format compare correctly as text. The limit has to exceed the longest run,
    // or a live holder loses its row.
    exec_sql(*db, "DELETE FROM scheduled_job_locks WHERE skill_name = ? AND locked_at < ?",
             {skill, utc_seconds_z(at - seconds(LOCK_STALE_SECONDS))});
    // The skill name is the primary key, so the insert changes one row when the lock is free and
    // none when it is taken. The count is the answer, with no separate read another process could
    // slip past.
    lock.held_ =
        exec_sql(*db, "INSERT OR IGNORE INTO scheduled_job_locks (skill_name, locked_at, holder) VALUES (?, ?, ?)",
                 {skill, lock.locked_at_, std::to_string(::getpid())}) == 1;
    tx.commit();
    // Kept only when held, so release deletes nothing otherwise. The connection must outlive the
    // lock.
    if (lock.held_) lock.db_ = db;
    return lock;
  }
  // Names reach this path only after valid_skill_name.
  lock.file_ = resolve_user_data_dir() / (".scheduler-lock-" + skill);
  // Three attempts bound the race described below; losing all of them counts as not getting the
  // lock.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // O_CLOEXEC keeps the descriptor out of the skill's process, which would otherwise hold the
    // lock on after this one has closed it.
    const int fd = ::open(lock.file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return lock;
    // Returns at once when another holder has it. The kernel drops the lock when the holder's
    // process ends, so this form needs no stale limit.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return lock;
    }
    // The holder before us may have removed the file between our open and
    // our lock: then the lock is on a file nobody else will see; try again.
    struct stat opened {
    }, named{};
    // Device and inode together identify a file. A name that is gone makes stat fail and leads to
    // a new attempt too.
    if (::fstat(fd, &opened) != 0 || ::stat(lock.file_.c_str(), &named) != 0 || opened.st_ino != named.st_ino ||
        opened.st_dev != named.st_dev) {
      ::close(fd);
      continue;
    }
    const std::string pid = std::to_string(::getpid());
    // Truncated first, so that a shorter id does not leave digits of a longer one behind.
    if (::ftruncate(fd, 0) != 0 || ::write(fd, pid.data(), pid.size()) < 0) {
      // The lock is held all the same; the holder's id is only informative.
    }
    lock.fd_ = fd;
    lock.held_ = true;
    return lock;
  }
  return lock;
}

DispatchLock::DispatchLock(DispatchLock&& o) noexcept
    : held_(o.held_),
      skill_(std::move(o.skill_)),
      db_(o.db_),
      locked_at_(std::move(o.locked_at_)),
      fd_(o.fd_),
      file_(std::move(o.file_)) {
  // The source is emptied so that its destructor releases nothing; exactly one object owns the row
  // or the file.
  o.held_ = false;
  o.db_ = nullptr;
  o.fd_ = -1;
}

DispatchLock::~DispatchLock() {
  release();
}

void DispatchLock::release() {
  if (!held_) return;
  // Cleared first, which makes a second call, such as the destructor's after an explicit release,
  // do nothing.
  held_ = false;
  if (db_) {
    try {
      // Only our own row: one taken over as stale belongs to its new holder.
      exec_sql(*db_, "DELETE FROM scheduled_job_locks WHERE skill_name = ? AND locked_at = ? AND holder = ?",
               {skill_, locked_at_, std::to_string(::getpid())});
    } catch (const std::exception& e) {
      // Only logged, since this also runs from the destructor, where an escaping exception would
      // end the program. The row then stays until it counts as stale.
      log_warning(LOGGER, "cannot release the dispatch lock of " + skill_ + ": " + e.what());
    }
    db_ = nullptr;
  }
  if (fd_ >= 0) {
    std::error_code ec;
    // Removed while still locked. Closing first would let another process lock the file, and this
    // would then delete it from under that holder.
    std::filesystem::remove(file_, ec);
    ::close(fd_);
    fd_ = -1;
  }
}

// ---------------------------------------------------------------- dispatch

DispatchResult dispatch_job(Db& db, const std::string& skill, const std::string& date, const Executor& executor,
                            Occasion occasion) {
  // Must come before the lock, whose file name is built from the skill name.
  if (!valid_skill_name(skill)) {
    log_warning(LOGGER, invalid_skill_name_message(skill));
    return {Dispatched::invalid_name, {}};
  }
  // Lives until the function returns, so the lock covers the check, the run and the storing of the
  // outcome.
  DispatchLock lock = DispatchLock::acquire(skill, &db);
  if (!lock.held()) {
    log_refused(occasion, skill, date);
    return {Dispatched::lock_held, {}};
  }
  // Asked only once the lock is held; before that, another dispatcher could still be about to
  // write the row. The insert below repeats the test for writers that take no lock, such as a run
  // logged by hand.
  if (run_exists(db, skill, date)) return {Dispatched::already_run, {}};
  // Written and committed before the skill starts, so any other engine sees it.
  if (exec_sql(db,
               "INSERT INTO scheduled_job_runs (job_name, run_date, status, notes) VALUES (?, ?, 'running', NULL) "
               "ON CONFLICT (job_name, run_date) DO NOTHING",
               {skill, date}) == 0)
    return {Dispatched::already_run, {}};
  RunOutcome out = run_guarded(executor, skill, occasion);
  // Replaces the 'running' row while the lock is still held, so nobody finds that row with a free
  // lock after a normal run.
  write_run(db, skill, date, out.status, out.notes);
  log_info(LOGGER, "Scheduled job " + skill + " finished: " + out.status);
  return {Dispatched::ran, std::move(out)};
}

Json active_definitions(Db& db) {
  return query_rows(db, "SELECT * FROM scheduled_job_definitions WHERE active = 1 ORDER BY id");
}

// When several active definitions run the same skill, the one with the lowest id decides.
std::optional<Json> active_definition(Db& db, const std::string& skill) {
  return query_row(
      db, "SELECT * FROM scheduled_job_definitions WHERE active = 1 AND skill_name = ? ORDER BY id LIMIT 1", {skill});
}

// Jobs run one after another on the calling thread, so a long one delays the rest. An exception
// ends this tick, and the jobs fired before it are still returned.
Json poll_once(Db& db, const Executor& executor, sys_seconds now) {
  Json fired = Json::array();
  try {
    for (const Json& job : active_definitions(db)) {
      // Worked out per job, because at one instant two time zones can have different dates.
      const Date today = job_today(job, now);
      if (!is_due(job, today)) continue;
      const std::string skill = text(job, "skill_name"), date = date_text(today);
      // A due job comes through here on every tick of its day; after the first run dispatch_job
      // answers already_run and nothing is added to the result.
      auto r = dispatch_job(db, skill, date, executor, Occasion::scheduled);
      if (r.what == Dispatched::ran)
        fired.push_back(Json{{"job", skill}, {"date", date}, {"status", r.outcome.status}});
    }
  } catch (const std::exception& e) {
    log_error(LOGGER, std::string("Scheduler tick error: ") + e.what());
  }
  return fired;
}

Json catch_up_sweep(Db& db, const Executor& executor, sys_seconds now) {
  Json fired = Json::array();
  for (const Json& job : active_definitions(db)) {
    if (text(job, "on_missed") != "catch_up") continue;
    const std::string skill = text(job, "skill_name");
    // Caught per job, so that one bad definition does not keep the others from catching up.
    try {
      const Date today = job_today(job, now);
      // Only the date part of the creation time is used. A value that does not parse skips the
      // job, as there would be no day to start from.
      const auto created = parse_date(std::string_view(text(job, "created_at")).substr(0, 10));
      if (!created) continue;
      std::set<std::string> logged;
      for (const auto& row : query_rows(db, "SELECT run_date FROM scheduled_job_runs WHERE job_name = ?", {skill}))
        logged.insert(text(row, "run_date"));
      // Built once per job, since the loop below asks it about every day since creation.
      const DueRule rule(job);
      std::vector<std::string> missed;
      // Runs from the day after creation to yesterday; today belongs to the poll. A daily job
      // created on 1 March and swept on 5 March is checked for the 2nd, 3rd and 4th.
      for (Date d = *created + days(1); d < today; d += days(1))
        if (rule.due(d) && !logged.contains(date_text(d))) missed.push_back(date_text(d));
      if (missed.size() > CATCH_UP_CAP) {
        log_warning(LOGGER, "Job " + skill + " has " + std::to_string(missed.size()) +
                                " missed runs, exceeding the catch-up cap of " + std::to_string(CATCH_UP_CAP) +
                                " -- firing only the most recent " + std::to_string(CATCH_UP_CAP));
        // The list is in date order, so the oldest go: with a cap of 3, ten missed dates would
        // lose the first seven. Dropped dates get no row.
        missed.erase(missed.begin(), missed.end() - CATCH_UP_CAP);
      }
      for (const auto& date : missed) {
        auto r = dispatch_job(db, skill, date, executor, Occasion::catch_up);
        if (r.what == Dispatched::ran)
          fired.push_back(Json{{"job", skill}, {"date", date}, {"status", r.outcome.status}});
      }
    } catch (const std::exception& e) {
      log_error(LOGGER, "Catch-up of job " + skill + " failed: " + e.what());
    }
  }
  return fired;
}

Json reconcile_interrupted(Db& db, const Executor& executor) {
  Json out = Json::array();
  for (const Json& run :
       query_rows(db, "SELECT id, job_name, run_date FROM scheduled_job_runs WHERE status = 'running' ORDER BY id")) {
    const std::string skill = text(run, "job_name"), date = text(run, "run_date");
    try {
      std::optional<DispatchLock> lock;
      // An invalid name must not become a lock path, so such a row is settled without a lock.
      // Otherwise the lock lasts to the end of this pass through the loop, retry included.
      if (valid_skill_name(skill)) {
        lock.emplace(DispatchLock::acquire(skill, &db));
        // A dispatcher that still holds the lock is alive and will write the outcome itself.
        if (!lock->held()) {
          log_info(LOGGER, "Run of " + skill + " on " + date + " is still running elsewhere; left alone");
          continue;
        }
      }
      // Stores the final status and reports it; each branch below ends in one call.
      auto finish = [&](const std::string& status, const std::string& notes) {
        write_run(db, skill, date, status, notes);
        out.push_back(Json{{"job", skill}, {"date", date}, {"status", status}});
      };
      // Inactive definitions count as well, so switching a job off does not make its interrupted
      // run look like an orphan.
      auto job = query_row(
          db, "SELECT resume_on_interrupt FROM scheduled_job_definitions WHERE skill_name = ? ORDER BY id LIMIT 1",
          {skill});
      if (!job) {
        log_warning(LOGGER, "Interrupted run of " + skill + " on " + date + ": job definition no longer exists");
        finish("interrupted", "job definition no longer exists");
      } else if ((*job)["resume_on_interrupt"] != 1) {
        log_warning(LOGGER, "Interrupted run of " + skill + " on " + date + " marked failed");
        finish("failed", "interrupted by process exit; resume_on_interrupt is false");
      } else {
        // Written before the retry: if the process dies again, the row is no longer 'running' and
        // the next start does not retry it once more.
        write_run(db, skill, date, "interrupted", "interrupted by process exit; retrying");
        // Calls the executor directly, because dispatch_job would be refused by the lock held here
        // and by the row that already exists.
        const RunOutcome r = run_guarded(executor, skill, Occasion::retry);
        log_info(LOGGER, "Retried interrupted run of " + skill + " on " + date + ": " + r.status);
        finish(r.status, r.notes);
      }
    } catch (const std::exception& e) {
      log_error(LOGGER, "Reconciliation of " + skill + " on " + date + " failed: " + e.what());
    }
  }
  return out;
}

void start_up_sweeps(const std::filesystem::path& db_path, const Executor& executor) {
  DbPtr db;
  // Without a connection neither sweep can run. Once it is open, each sweep has its own guard, so
  // a failed reconciliation does not cancel the catch-up.
  try {
    db = open_db(platform::platform_schema(), db_path);
  } catch (const std::exception& e) {
    log_error(LOGGER, std::string("Interrupted-run reconciliation error: ") + e.what());
    return;
  }
  try {
    reconcile_interrupted(*db, executor);
  } catch (const std::exception& e) {
    log_error(LOGGER, std::string("Interrupted-run reconciliation error: ") + e.what());
  }
  try {
    catch_up_sweep(*db, executor, floor<seconds>(now()));
  } catch (const std::exception& e) {
    log_error(LOGGER, std::string("Catch-up sweep error: ") + e.what());
  }
}

// ---------------------------------------------------------------- the polling thread

Scheduler::Scheduler(std::filesystem::path db_path, milliseconds tick, Executor executor)
    : db_path_(std::move(db_path)), tick_(tick), executor_(std::move(executor)) {}

Scheduler::~Scheduler() {
  stop();
}

bool Scheduler::running() const {
  std::lock_guard lk(state_->mu);
  return state_->alive;
}

void Scheduler::start() {
  {
    std::lock_guard lk(state_->mu);
    // A second start is a no-op while the thread is alive, including one that a timed-out stop
    // left finishing its job.
    if (state_->alive) return;
    state_->stop = false;
    state_->alive = true;
  }
  // A thread that has ended but was not joined must be joined first; assigning over a joinable
  // std::thread terminates the program.
  if (thread_.joinable()) thread_.join();
  // The thread owns what it uses, so a stop that gives up waiting can leave it behind.
  thread_ = std::thread([state = state_, path = db_path_, tick = tick_, executor = executor_] {
    ::pthread_setname_np(::pthread_self(), "platform-sched");
    // The start-up sweeps run here, after the port is open: serving never waits for them.
    start_up_sweeps(path, executor);
    while (true) {
      {
        std::lock_guard lk(state->mu);
        if (state->stop) break;
      }
      try {
        // Opened afresh on every tick, so a database error costs one tick and not the scheduler.
        DbPtr db = open_db(platform::platform_schema(), path);
        poll_once(*db, executor, floor<seconds>(now()));
      } catch (const std::exception& e) {
        log_error(LOGGER, std::string("Scheduler tick error: ") + e.what());
      }
      std::unique_lock lk(state->mu);
      // Sleeps for one tick but wakes at once on stop. The result is the predicate's value, so a
      // plain timeout goes round the loop again.
      if (state->cv.wait_for(lk, tick, [&] { return state->stop; })) break;
    }
    // The last thing the thread does; stop waits for this flag before it joins.
    std::lock_guard lk(state->mu);
    state->alive = false;
    state->cv.notify_all();
  });
  log_info(LOGGER, "Platform scheduler started (tick=" + std::to_string(duration_cast<seconds>(tick_).count()) + "s)");
}

void Scheduler::stop() {
  bool finished;
  {
    std::unique_lock lk(state_->mu);
    if (!thread_.joinable()) return;
    state_->stop = true;
    state_->cv.notify_all();
    // The wait gives up the mutex, which the thread needs to clear its flag. A thread in the
    // middle of a job may miss the five seconds and is then detached.
    finished = state_->cv.wait_for(lk, seconds(5), [&] { return !state_->alive; });
  }
  if (finished)
    thread_.join();
  else
    thread_.detach();  // a job still running does not hold the process
  log_info(LOGGER, "Platform scheduler stopped");
}

}  // namespace kav::jobs
