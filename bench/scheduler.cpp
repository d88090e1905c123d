// The scheduler's own work, in process:
//   BM_NextRun/<n>     the next due date of n cron expressions (each parsed once)
//   BM_EngineTick/<n>  one poll over n active definitions of which 10 are due
//                      today, with an executor that returns at once (the time
//                      is the scheduler's: reading, due checks, lock rows, run rows)
// Runs on a temporary hosted data folder.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "platform/db/platform_db.hpp"
#include "platform/jobs/dispatch.hpp"
#include "platform/jobs/schedule.hpp"
#include "runtime/profile.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kav;
using namespace kav::jobs;
using namespace std::chrono;

const Date MONDAY = sys_days(year{2026} / March / 2);

// Expressions of every kind the rule reads: lists, ranges, steps, both day
// fields restricted, months, some that match rarely.
std::vector<Json> cron_jobs(int n) {
  const char* doms[] = {"*", "1", "1,15", "*/10", "10-20", "31", "29"};
  const char* months[] = {"*", "*", "1-6", "*/3", "2", "12"};
  const char* dows[] = {"*", "1-5", "0", "*/2", "1,3,5", "6"};
  std::vector<Json> out;
  for (int i = 0; i < n; ++i) {
    const std::string expression = std::to_string(i % 60) + " " + std::to_string(i % 24) + " " + doms[i % 7] + " " +
                                   months[(i / 7) % 6] + " " + dows[(i / 42) % 6];
    out.push_back(Json{{"frequency", "cron"}, {"cron_expression", expression}, {"active", 1}});
  }
  return out;
}

void BM_NextRun(benchmark::State& state) {
  const auto jobs = cron_jobs(static_cast<int>(state.range(0)));
  for (auto _ : state)
    for (const auto& job : jobs) benchmark::DoNotOptimize(next_due_date(job, MONDAY));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_NextRun)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_EngineTick(benchmark::State& state) {
  auto db = platform::get_platform_connection();
  {
    WriteTx tx(*db);
    exec_sql(*db, "DELETE FROM scheduled_job_definitions");
    for (int64_t i = 0; i < state.range(0); ++i) {
      // Ten daily jobs; the rest are due on other days than this Monday.
      const bool due = i % (state.range(0) / 10) == 0;
      const char* frequency = due ? "daily" : (i % 3 == 0 ? "weekly" : i % 3 == 1 ? "monthly" : "cron");
      exec_sql(*db,
               "INSERT INTO scheduled_job_definitions (skill_name, frequency, cron_expression, run_days, active, "
               "timezone, created_at, updated_at) VALUES (?, ?, '0 9 15 * 3', '2,4', 1, ?, '2026-01-01 00:00:00', "
               "'2026-01-01 00:00:00')",
               {"job-" + std::to_string(i), frequency, i % 2 ? "Europe/Berlin" : "UTC"});
    }
    tx.commit();
  }
  const Executor executor = [](const std::string&) { return RunOutcome{"success", ""}; };
  const sys_seconds noon = sys_seconds(MONDAY) + hours(12);
  for (auto _ : state) {
    state.PauseTiming();
    exec_sql(*db, "DELETE FROM scheduled_job_runs");
    state.ResumeTiming();
    const Json fired = poll_once(*db, executor, noon);
    if (fired.size() != 10) state.SkipWithError("expected 10 runs");
  }
}
BENCHMARK(BM_EngineTick)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/kav-bench-scheduler-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  setenv("DEPLOY_PROFILE", "saas", 1);
  setenv("KAV_DB_DIR", (root / "db").c_str(), 1);
  setenv("KAV_INSTALL_ROOT", root.c_str(), 1);
  unsetenv("PLATFORM_DB");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
