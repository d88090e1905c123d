// Scheduled jobs: time zones, the schedule rule, the dispatch lock, polls of
// engines racing on one database, catch-up, reconciliation, the polling
// thread and the desktop's systemd units.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <thread>

#include "common/clock.hpp"
#include "common/text.hpp"
#include "platform/jobs/dispatch.hpp"
#include "platform/jobs/schedule.hpp"
#include "platform/jobs/triggers.hpp"
#include "platform/jobs/zone.hpp"
#include "platform/providers/seams.hpp"
#include "runtime/paths.hpp"
#include "unit/platform/platform_env.hpp"

namespace kav::jobs {
namespace {

using namespace std::chrono;
using test::PlatformEnv;

Date ymd(int y, unsigned m, unsigned d) {
  return sys_days(year{y} / month{m} / day{d});
}
sys_seconds at(Date d, int hour = 12) {
  return sys_seconds(d) + hours(hour);
}

// ---------------------------------------------------------------- time zones

// The zone files read by hand must give what the C library gives, before the
// last listed transition and long after it (where the POSIX rule takes over).
TEST(TimeZones, OffsetsAgreeWithTheCLibrary) {
  const char* zones[] = {"UTC",
                         "Europe/Berlin",
                         "America/New_York",
                         "Pacific/Auckland",
                         "Asia/Kolkata",
                         "Australia/Lord_Howe",
                         "Europe/Dublin",
                         "America/Sao_Paulo",
                         "Pacific/Chatham",
                         "America/Santiago"};
  test::EnvGuard tz;
  for (const char* name : zones) {
    auto zone = TimeZone::load(name);
    ASSERT_TRUE(zone) << name;
    tz.set("TZ", std::string(":") + name);
    ::tzset();
    int mismatches = 0;
    for (int64_t t = 315532800; t < 2840140800; t += 86400 * 5 + 3607) {  // 1980 to 2060
      std::time_t tt = t;
      std::tm tm{};
      ::localtime_r(&tt, &tm);
      if (zone->offset_at(sys_seconds(seconds(t))) != tm.tm_gmtoff && ++mismatches < 3)
        ADD_FAILURE() << name << " at " << t << ": " << zone->offset_at(sys_seconds(seconds(t))) << " vs "
                      << tm.tm_gmtoff;
    }
  }
  tz.set("TZ", std::nullopt);
  ::tzset();
}

TEST(TimeZones, NamesThatAreNoZone) {
  for (const char* name :
       {"", "Nowhere/City", "../../etc/passwd", "/usr/share/zoneinfo/UTC", "Europe/../UTC", "tzdata.zi"})
    EXPECT_FALSE(is_time_zone_name(name)) << name;
  EXPECT_TRUE(is_time_zone_name("Europe/Berlin"));
}

// ---------------------------------------------------------------- the schedule rule

Json cron(const std::string& expression) {
  return Json{{"frequency", "cron"}, {"cron_expression", expression}, {"active", 1}};
}

// The days of March 2026 (the 1st is a Sunday) on which a job is due.
std::vector<unsigned> march_2026(const Json& job) {
  std::vector<unsigned> out;
  for (unsigned d = 1; d <= 31; ++d)
    if (is_due(job, ymd(2026, 3, d))) out.push_back(d);
  return out;
}

TEST(Schedule, DaysEachRuleSelects) {
  const std::vector<unsigned> mondays{2, 9, 16, 23, 30}, all = [] {
    std::vector<unsigned> v;
    for (unsigned d = 1; d <= 31; ++d) v.push_back(d);
    return v;
  }();
  struct Case {
    Json job;
    std::vector<unsigned> days;
  };
  const Case cases[] = {
      {Json{{"frequency", "daily"}, {"active", 1}}, all},
      {Json{{"frequency", "DAILY"}, {"active", 0}}, {}},
      {Json{{"frequency", "weekly"}, {"run_days", "0,2,4"}}, {2, 4, 6, 9, 11, 13, 16, 18, 20, 23, 25, 27, 30}},
      {Json{{"frequency", "weekly"}, {"run_days", ""}}, mondays},
      {Json{{"frequency", "weekly"}, {"run_days", "mon"}}, mondays},
      {Json{{"frequency", "weekly"}, {"run_days", " 6 , ,"}}, {1, 8, 15, 22, 29}},
      {Json{{"frequency", "monthly"}}, {1}},
      {Json{{"frequency", "hourly"}}, {}},
      {cron("0 9 1 * 1"), {1, 2, 9, 16, 23, 30}},  // either field, when both are restricted
      {cron("0 9 * * 1-5"), {2, 3, 4, 5, 6, 9, 10, 11, 12, 13, 16, 17, 18, 19, 20, 23, 24, 25, 26, 27, 30, 31}},
      {cron("0 0 */10 * *"), {1, 11, 21, 31}},
      {cron("0 0 */-10 * *"), {1, 11, 21, 31}},  // a step's sign is ignored
      {cron("0 0 1-10/3 * *"), {1, 4, 7, 10}},
      {cron("0 0 5/10 * *"), {5}},         // n/step is n alone
      {cron("0 0 1,15,40 * *"), {1, 15}},  // out of range: never matches
      {cron("0 0 10-5 * *"), {}},          // a > b selects nothing
      {cron("0 0 13 * 5"), {6, 13, 20, 27}},
      {cron("0 0 */1 * 1"), all},  // "*/1" is a restriction, so the OR rule applies
      {cron("0 0 * * */2"), {1, 3, 5, 7, 8, 10, 12, 14, 15, 17, 19, 21, 22, 24, 26, 28, 29, 31}},
      {cron("0 0 * * 7"), {}},  // 7 is not Sunday
      {cron("0 0 * 2 *"), {}},
      {cron("0 0 * 3 0"), {1, 8, 15, 22, 29}},
      {cron("bad minute 2 * *"), {2}},  // minute and hour never decide a date
      {cron("0 9 * * MON"), {}},        // names are not numbers: malformed
      {cron("0 9 * *"), {}},
      {cron("0 0 */0 * *"), {}},
      {cron("0 0 1,,2 * *"), {}},
      {cron(""), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(march_2026(c.job), c.days) << dump_line(c.job);
}

TEST(Schedule, NextDueDateAndTheJobsOwnDate) {
  EXPECT_EQ(next_due_date(cron("0 0 29 2 *"), ymd(2026, 3, 1)), ymd(2028, 2, 29));
  EXPECT_EQ(next_due_date(cron("0 0 * 2 *"), ymd(2026, 3, 1)), ymd(2027, 2, 1));
  EXPECT_EQ(next_due_date(cron("0 0 31 4 *"), ymd(2026, 3, 1)), std::nullopt);
  EXPECT_EQ(next_due_date(Json{{"frequency", "monthly"}}, ymd(2026, 3, 2)), ymd(2026, 4, 1));

  // 2026-03-01 12:00 UTC is already the 2nd in Auckland and still the 1st in Honolulu.
  const sys_seconds noon = at(ymd(2026, 3, 1));
  EXPECT_EQ(job_today(Json{{"timezone", "Pacific/Auckland"}}, noon), ymd(2026, 3, 2));
  EXPECT_EQ(job_today(Json{{"timezone", "Pacific/Honolulu"}}, sys_seconds(ymd(2026, 3, 2)) + hours(5)),
            ymd(2026, 3, 1));
  EXPECT_EQ(job_today(Json{{"timezone", ""}}, noon), ymd(2026, 3, 1));
  EXPECT_EQ(job_today(Json{{"timezone", "Mars/Olympus"}}, noon), ymd(2026, 3, 1));
}

// ---------------------------------------------------------------- the lock

TEST(DispatchLocks, HostedRowsTakenOverOnlyWhenStale) {
  PlatformEnv env("saas");
  Db& db = env.db();
  EXPECT_THROW(DispatchLock::acquire("s", nullptr), std::logic_error);
  {
    auto first = DispatchLock::acquire("s", &db);
    ASSERT_TRUE(first.held());
    EXPECT_FALSE(DispatchLock::acquire("s", &db).held());
    EXPECT_TRUE(DispatchLock::acquire("other", &db).held());
  }
  EXPECT_EQ(query_value(db, "SELECT count(*) FROM scheduled_job_locks"), 0);

  const auto ago = [](int s) { return utc_seconds_z(now() - seconds(s)); };
  exec_sql(db, "INSERT INTO scheduled_job_locks VALUES ('s', ?, '1')", {ago(LOCK_STALE_SECONDS - 30)});
  EXPECT_FALSE(DispatchLock::acquire("s", &db).held());
  exec_sql(db, "UPDATE scheduled_job_locks SET locked_at = ?", {ago(LOCK_STALE_SECONDS + 30)});
  auto taken = DispatchLock::acquire("s", &db);
  EXPECT_TRUE(taken.held());
  EXPECT_EQ(query_value(db, "SELECT holder FROM scheduled_job_locks"), std::to_string(::getpid()));

  // Taking the lock never commits what the caller has not: with a write of
  // its own still open, the acquisition refuses and the write stays undone.
  exec_sql(db, "BEGIN");
  exec_sql(db, "INSERT INTO scheduled_job_runs (job_name, run_date, status) VALUES ('s', '2026-03-01', 'running')");
  EXPECT_ANY_THROW(DispatchLock::acquire("t", &db));
  exec_sql(db, "ROLLBACK");
  EXPECT_EQ(query_value(db, "SELECT count(*) FROM scheduled_job_runs"), 0);
  EXPECT_EQ(query_value(db, "SELECT count(*) FROM scheduled_job_locks WHERE skill_name = 't'"), 0);
}

TEST(DispatchLocks, DesktopFilesHeldWhileTheHolderLives) {
  PlatformEnv env("desktop");
  const auto file = resolve_user_data_dir() / ".scheduler-lock-s";
  {
    auto first = DispatchLock::acquire("s", nullptr);
    ASSERT_TRUE(first.held());
    EXPECT_EQ(test::read_text(file), std::to_string(::getpid()));
    EXPECT_FALSE(DispatchLock::acquire("s", nullptr).held());
  }
  EXPECT_FALSE(std::filesystem::exists(file));
  // A file left by a holder that died holds nothing.
  test::write_text(file, "999999");
  EXPECT_TRUE(DispatchLock::acquire("s", nullptr).held());
}

// ---------------------------------------------------------------- engines on one database

void add_job(Db& db, const std::string& skill, const std::string& frequency,
             const std::string& created = "2026-01-01 00:00:00", const std::string& on_missed = "skip",
             const Json& cron_expression = nullptr) {
  exec_sql(
      db,
      "INSERT INTO scheduled_job_definitions (skill_name, frequency, cron_expression, active, created_at, updated_at, "
      "on_missed) VALUES (?, ?, ?, 1, ?, ?, ?)",
      {skill, frequency, cron_expression, created, created, on_missed});
}

// An executor that counts its runs per skill and takes a while, so racing engines overlap.
struct Counting {
  std::mutex mu;
  std::map<std::string, int> runs;
  std::vector<std::string> order;
  Executor executor(milliseconds pause = milliseconds(0), std::string status = "success") {
    return [this, pause, status](const std::string& skill) {
      {
        std::lock_guard lk(mu);
        ++runs[skill];
        order.push_back(skill);
      }
      std::this_thread::sleep_for(pause);
      return RunOutcome{status, "ran " + skill};
    };
  }
};

TEST(Engines, TwoEnginesFireEachOccurrenceOnce) {
  for (const char* profile : {"saas", "desktop"}) {
    PlatformEnv env(profile);
    add_job(env.db(), "every-minute", "cron", "2026-01-01 00:00:00", "skip", "* * * * *");
    add_job(env.db(), "mondays", "weekly", "2026-01-01 00:00:00", "skip", nullptr);
    Counting count;
    const auto executor = count.executor(milliseconds(15));
    for (unsigned day = 1; day <= 8; ++day) {
      const sys_seconds now = at(ymd(2026, 3, day));
      std::vector<std::thread> engines;
      for (int e = 0; e < 2; ++e)
        engines.emplace_back([&] {
          auto db = platform::get_platform_connection();
          for (int poll = 0; poll < 3; ++poll) poll_once(*db, executor, now);
        });
      for (auto& t : engines) t.join();
    }
    EXPECT_EQ(count.runs["every-minute"], 8) << profile;
    EXPECT_EQ(count.runs["mondays"], 1) << profile;  // the 2nd
    EXPECT_EQ(query_value(env.db(), "SELECT count(*) FROM scheduled_job_runs WHERE status = 'success'"), 9) << profile;
  }
}

TEST(Engines, CatchUpFiresMissedDatesOldestFirstWithinTheCap) {
  PlatformEnv env;
  Db& db = env.db();
  const Date today = ymd(2026, 3, 20);
  // Stopped for two days: runs logged up to the 17th.
  add_job(db, "stopped", "daily", "2026-03-10 08:00:00", "catch_up");
  for (unsigned d = 11; d <= 17; ++d)
    exec_sql(db, "INSERT INTO scheduled_job_runs (job_name, run_date, status) VALUES ('stopped', ?, 'success')",
             {date_text(ymd(2026, 3, d))});
  // Never ran since it was made 40 days ago.
  add_job(db, "forgotten", "daily", date_text(today - days(40)) + " 08:00:00", "catch_up");
  add_job(db, "skipper", "daily", "2026-01-01 00:00:00", "skip");
  Counting count;
  const Json fired = catch_up_sweep(db, count.executor(), at(today));
  std::vector<std::string> stopped, forgotten;
  for (const auto& f : fired) (f["job"] == "stopped" ? stopped : forgotten).push_back(f["date"].get<std::string>());
  EXPECT_EQ(stopped, (std::vector<std::string>{"2026-03-18", "2026-03-19"}));
  ASSERT_EQ(forgotten.size(), CATCH_UP_CAP);
  EXPECT_EQ(forgotten.front(), date_text(today - days(30)));
  EXPECT_EQ(forgotten.back(), date_text(today - days(1)));
  EXPECT_TRUE(std::is_sorted(forgotten.begin(), forgotten.end()));
  EXPECT_EQ(count.runs.count("skipper"), 0u);
  // The cap holds per sweep: the next start takes the older ones that are left.
  EXPECT_EQ(catch_up_sweep(db, count.executor(), at(today)).size(), 39u - CATCH_UP_CAP);
  EXPECT_TRUE(catch_up_sweep(db, count.executor(), at(today)).empty());
}

TEST(Engines, ReconciliationOfRunsLeftRunning) {
  PlatformEnv env;
  Db& db = env.db();
  add_job(db, "no-resume", "daily");
  add_job(db, "resume", "daily");
  add_job(db, "resume-throws", "daily");
  add_job(db, "busy", "daily");
  exec_sql(db, "UPDATE scheduled_job_definitions SET resume_on_interrupt = 1 WHERE skill_name LIKE 'resume%'");
  for (const char* job : {"gone", "no-resume", "resume", "resume-throws", "busy"})
    exec_sql(db, "INSERT INTO scheduled_job_runs (job_name, run_date, status) VALUES (?, '2026-03-01', 'running')",
             {job});
  auto live = DispatchLock::acquire("busy", &db);  // another dispatcher is still at it
  Counting count;
  auto normal = count.executor();
  const Executor executor = [&](const std::string& skill) -> RunOutcome {
    if (skill == "resume-throws") throw std::runtime_error("no kav here");
    return normal(skill);
  };
  reconcile_interrupted(db, executor);
  const Json rows = query_rows(db, "SELECT job_name, status, notes FROM scheduled_job_runs ORDER BY id");
  const Json expected = Json::parse(R"([
      {"job_name": "gone", "status": "interrupted", "notes": "job definition no longer exists"},
      {"job_name": "no-resume", "status": "failed", "notes": "interrupted by process exit; resume_on_interrupt is false"},
      {"job_name": "resume", "status": "success", "notes": "ran resume"},
      {"job_name": "resume-throws", "status": "failure", "notes": "retry after interruption raised: no kav here"},
      {"job_name": "busy", "status": "running", "notes": null}])");
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(count.order, std::vector<std::string>{"resume"});
}

TEST(Engines, PollingThreadStartsAndStops) {
  PlatformEnv env;
  add_job(env.db(), "tick", "daily");
  std::atomic<int> runs = 0;
  Scheduler scheduler(platform::platform_db_path(), milliseconds(20), [&](const std::string&) {
    ++runs;
    return RunOutcome{"success", ""};
  });
  scheduler.start();
  for (int i = 0; i < 200 && runs == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_TRUE(scheduler.running());
  const auto asked = steady_clock::now();
  scheduler.stop();
  EXPECT_LT(steady_clock::now() - asked, seconds(2));
  EXPECT_FALSE(scheduler.running());
  EXPECT_EQ(runs, 1);  // one date, one run, however many polls
}

// ---------------------------------------------------------------- desktop timers

Json weekly(const std::string& days, const std::string& time, const std::string& zone = "UTC") {
  return Json{
      {"skill_name", "w"}, {"frequency", "weekly"}, {"run_days", days}, {"scheduled_time", time}, {"timezone", zone}};
}
Json cron_in(const std::string& expression, const std::string& zone) {
  return Json{{"skill_name", "c"}, {"frequency", "cron"}, {"cron_expression", expression}, {"timezone", zone}};
}

TEST(SystemdTimers, CalendarEventsSystemdAccepts) {
  struct Case {
    Json job;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {weekly("1,3", "07:30"), {"Tue,Thu *-*-* 07:30:00 UTC"}},
      {weekly("", "7:05", "Europe/Berlin"), {"Mon *-*-* 07:05:00 Europe/Berlin"}},
      {weekly("9", "07:30"), {}},
      {Json{{"frequency", "daily"}, {"scheduled_time", " 23:59 "}}, {"*-*-* 23:59:00 UTC"}},
      {Json{{"frequency", "monthly"}}, {"*-*-01 02:00:00 UTC"}},
      {Json{{"frequency", "daily"}, {"scheduled_time", "02:00\nExecStartPre=/bin/sh"}}, {"*-*-* 02:00:00 UTC"}},
      {Json{{"frequency", "daily"}, {"timezone", "Nowhere/City"}}, {"*-*-* 02:00:00 UTC"}},
      {cron_in("30 6 * * 1-5", "America/New_York"), {"Mon,Tue,Wed,Thu,Fri *-*-* 06:30:00 America/New_York"}},
      {cron_in("0 9 1 * 1", "UTC"), {"*-*-01 09:00:00 UTC", "Mon *-*-* 09:00:00 UTC"}},
      {cron_in("*/15 */6 1,15 1-3 *", "Asia/Kolkata"), {"*-01,02,03-01,15 00,06,12,18:00,15,30,45:00 Asia/Kolkata"}},
      {cron_in("* * * * *", "UTC"), {"*-*-* *:*:00 UTC"}},
      {cron_in("x y * * 0", "UTC"), {"Sun *-*-* 02:00:00 UTC"}},
      {cron_in("0 0 10-5 * *", "UTC"), {}},
      {cron_in("0 9 * * MON", "UTC"), {}},
      {Json{{"frequency", "hourly"}}, {}},
  };
  const bool analyze = ::access("/usr/bin/systemd-analyze", X_OK) == 0;
  for (const auto& c : cases) {
    const auto lines = on_calendar_lines(c.job);
    EXPECT_EQ(lines, c.lines) << dump_line(c.job);
    for (const auto& line : lines) {
      if (!analyze) continue;
      const ProcessResult r = run_process({.argv = {"systemd-analyze", "calendar", line}});
      EXPECT_EQ(r.exit_code, 0) << line << ": " << r.err;
    }
  }
  if (!analyze) GTEST_SKIP() << "systemd-analyze is not installed: the lines were not checked by systemd";
}

// A systemctl that logs its arguments and fails when they contain $FAKE_SYSTEMCTL_FAIL.
std::filesystem::path fake_systemctl(const test::TempDir& dir) {
  const auto path = dir / "systemctl";
  test::write_text(path,
                   "#!/bin/sh\necho \"$*\" >> \"$FAKE_SYSTEMCTL_LOG\"\n"
                   "if [ -n \"$FAKE_SYSTEMCTL_FAIL\" ]; then case \"$*\" in *\"$FAKE_SYSTEMCTL_FAIL\"*) "
                   "echo \"unit refused\" >&2; exit 1;; esac; fi\nexit 0\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(SystemdTimers, SyncWritesRewritesAndRemovesUnits) {
  PlatformEnv env("desktop");
  test::TempDir tools;
  const auto log = tools / "systemctl.log";
  env.env().set("FAKE_SYSTEMCTL_LOG", log.string());
  const auto folder = env.dir().path() / "home/.config/systemd/user";
  auto backend = std::make_shared<SystemdTimers>(folder, fake_systemctl(tools).string());
  std::filesystem::create_directories(folder);
  test::write_text(folder / "pelorin-old.timer", "");
  test::write_text(folder / "pelorin-old.service", "");
  providers::OSTriggerScheduler engine(platform::platform_db_path(), backend, false);
  engine.run_startup();
  EXPECT_FALSE(std::filesystem::exists(folder / "pelorin-old.timer"));
  EXPECT_EQ(test::read_text(log), "--user disable --now pelorin-old.timer\n--user daemon-reload\n");

  Json jobs = Json::array({weekly("1,3", "07:30", "Europe/Berlin")});
  jobs[0]["skill_name"] = "nightly-report";
  ASSERT_EQ(engine.sync(jobs), std::nullopt);
  const std::string timer = test::read_text(folder / "kav-nightly-report.timer");
  EXPECT_NE(timer.find("\nOnCalendar=Tue,Thu *-*-* 07:30:00 Europe/Berlin\n"), std::string::npos) << timer;
  EXPECT_EQ(timer.find("Timezone="), std::string::npos);
  EXPECT_NE(timer.find("Persistent=true"), std::string::npos);
  const std::string service = test::read_text(folder / "kav-nightly-report.service");
  EXPECT_NE(service.find("ExecStart=" + kav_program() + " dispatch-job '--skill=nightly-report'\n"), std::string::npos)
      << service;
  EXPECT_NE(
      service.find("Environment=\"PLATFORM_DB=" + std::filesystem::absolute(platform::platform_db_path()).string()),
      std::string::npos);
  EXPECT_NE(test::read_text(log).find("--user daemon-reload\n--user enable --now kav-nightly-report.timer\n"),
            std::string::npos);

  jobs[0]["scheduled_time"] = "18:45";
  ASSERT_EQ(engine.sync(jobs), std::nullopt);
  EXPECT_NE(test::read_text(folder / "kav-nightly-report.timer").find("Tue,Thu *-*-* 18:45:00"), std::string::npos);

  // A refused registration is reported with systemctl's own words.
  env.env().set("FAKE_SYSTEMCTL_FAIL", "enable");
  auto refused = engine.sync(Json::array({Json{{"skill_name", "other"}, {"frequency", "daily"}}}));
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, "systemctl --user enable --now kav-other.timer failed for 'kav-other.timer': unit refused");
  env.env().set("FAKE_SYSTEMCTL_FAIL", std::nullopt);

  // Names that would leave the folder are never registered.
  auto bad = engine.sync(Json::array({Json{{"skill_name", "../../evil"}, {"frequency", "daily"}}}));
  ASSERT_TRUE(bad);
  EXPECT_EQ(*bad, invalid_skill_name_message("../../evil"));
  EXPECT_EQ(engine.sync(Json::array()), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  EXPECT_NE(test::read_text(log).find("--user disable --now kav-nightly-report.timer\n--user daemon-reload\n"),
            std::string::npos);
}

TEST(SystemdTimers, ShellQuoting) {
  EXPECT_EQ(shell_quote("/opt/kav/bin/kav"), "/opt/kav/bin/kav");
  EXPECT_EQ(shell_quote("a b"), "'a b'");
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_quote(""), "''");
}

}  // namespace
}  // namespace kav::jobs
