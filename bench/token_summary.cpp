// Seeds token events into an execution.db and times the project token summary
// in-process, printing the query plan of every statement the summary runs.
//   bench_token_summary DB_PATH seed COUNT PROJECT
//   bench_token_summary DB_PATH time PROJECT [REPEATS]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "execution/db/execution_db.hpp"
#include "execution/tokens.hpp"

namespace {

using namespace kav;

// Writes all events in one transaction, so an error part-way leaves none of them behind.
void seed(const std::string& path, int count, const std::string& project) {
  auto db = execution::get_execution_connection(path);
  SQLite::Transaction tx(*db);
  SQLite::Statement st(
      *db,
      "INSERT INTO token_events (project_name, session_id, epic_id, story_id, milestone_id, skill_name, "
      "input_tokens, output_tokens, cache_tokens, total_tokens, recorded_at) VALUES "
      "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  // Row i is stamped i * 180 days / count after this point, which spreads the rows evenly up to
  // about now. The product is taken in 64 bits, since from i = 139 the seconds no longer fit in
  // 32.
  const SysTime start = now() - std::chrono::hours(24 * 180);
  for (int i = 0; i < count; ++i) {
    // 400 is a multiple of 20, so a story stays within one epic: i = 425 and i = 25 both give epic
    // 5 and story 25.
    const int epic = i % 20, story = i % 400;
    st.reset();
    st.bind(1, project);
    st.bind(2, "session-" + std::to_string(i % 2000));
    st.bind(3, "EPIC-" + std::to_string(epic));
    // Every tenth event has no story; bind with only an index stores NULL.
    if (i % 10)
      st.bind(4, "EPIC-" + std::to_string(epic) + "-S" + std::to_string(story));
    else
      st.bind(4);
    // Integer division puts four epics into each milestone, so 20 epics give milestones 0 to 4.
    st.bind(5, epic / 4);
    st.bind(6, "skill-" + std::to_string(i % 8));
    st.bind(7, 1000 + i % 97);
    st.bind(8, 200 + i % 31);
    st.bind(9, 5000);
    // The total is input plus output and leaves the cache tokens out: i = 100 gives 1003 + 207 =
    // 1210.
    st.bind(10, 1200 + i % 97 + i % 31);
    // Both stamp forms the table holds: local seconds and the UTC "T" form.
    const SysTime t = start + std::chrono::seconds(static_cast<int64_t>(i) * 180 * 86400 / count);
    st.bind(11, i % 2 ? local_seconds(t) : utc_seconds_z(t));
    st.exec();
  }
  tx.commit();
}

// Called by SQLite as each traced statement starts, with the vector from sqlite3_trace_v2 as ctx.
// The expanded text has the bound values written in, so it can be run again under EXPLAIN without
// binding. SQLite allocates it, so sqlite3_free must release it.
int trace(unsigned, void* ctx, void* stmt, void*) {
  auto* out = static_cast<std::vector<std::string>*>(ctx);
  if (char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt))) {
    out->emplace_back(sql);
    sqlite3_free(sql);
  }
  return 0;
}

void time_summary(const std::string& path, const std::string& name, const execution::TokenFilter& f, int repeats) {
  std::vector<double> ms, cpu_ms;
  for (int i = 0; i < repeats; ++i) {
    // Opened before both clocks start, so the cost of connecting is not in the figures.
    auto db = execution::get_execution_connection(path);  // one connection per request, as the service does
    const auto t0 = std::chrono::steady_clock::now();
    const std::clock_t c0 = std::clock();
    execution::token_summary(*db, f, "story");
    cpu_ms.push_back(1000.0 * static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  // Wall and CPU times are sorted separately, so the two medians may come from different runs.
  // With 20 runs, index 10 is the 11th value.
  std::sort(ms.begin(), ms.end());
  std::sort(cpu_ms.begin(), cpu_ms.end());
  std::printf("\ntoken summary, %s, in-process, %d runs: median %.1f ms wall (min %.1f, max %.1f), %.1f ms CPU\n",
              name.c_str(), repeats, ms[ms.size() / 2], ms.front(), ms.back(), cpu_ms[cpu_ms.size() / 2]);

  // The plans come from one more, untimed run, so tracing does not slow the measured ones. It is
  // switched on after opening, which keeps the opener's own statements out of the list.
  auto db = execution::get_execution_connection(path);
  std::vector<std::string> statements;
  sqlite3_trace_v2(db->getHandle(), SQLITE_TRACE_STMT, trace, &statements);
  execution::token_summary(*db, f, "story");
  // Tracing must end here: the EXPLAIN queries below run on the same connection and would append
  // to the vector while the loop walks it.
  sqlite3_trace_v2(db->getHandle(), 0, nullptr, nullptr);
  for (const auto& sql : statements) {
    std::printf("%s\n", sql.c_str());
    for (auto& row : query_rows(*db, "EXPLAIN QUERY PLAN " + sql))
      std::printf("  %s\n", row["detail"].get<std::string>().c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Stays empty when too few arguments are given, which leads to the usage text.
  const std::string mode = argc > 2 ? argv[2] : "";
  if (argc >= 5 && mode == "seed") {
    seed(argv[1], std::stoi(argv[3]), argv[4]);
  } else if (argc >= 4 && mode == "time") {
    const int repeats = argc > 4 ? std::stoi(argv[4]) : 20;
    time_summary(argv[1], "whole project", {.project = argv[3]}, repeats);
    // On data seeded just before, this filter keeps about a sixth of the 180 days.
    time_summary(argv[1], "last 30 days",
                 {.project = argv[3], .date_from = local_day(now() - std::chrono::hours(24 * 30))}, repeats);
  } else {
    std::fprintf(stderr, "usage: %s DB seed COUNT PROJECT | DB time PROJECT [REPEATS]\n", argv[0]);
    return 2;
  }
  return 0;
}
