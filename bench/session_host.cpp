// The session host under load: time from a start request to the tool's first
// line, and the status-poll rate with many live sessions holding long output.
//   bench_session_host BASE_URL PROJECT HOST_PID [SESSIONS] [LINES]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "runtime/http_client.hpp"

namespace {

using namespace kav;
using Clock = std::chrono::steady_clock;

// Set once in main before the client threads start, and only read after that, so it needs no lock.
std::string g_base;
const http::HeaderList KEY{{"X-Internal-Key", "bench-key"}, {"Content-Type", "application/json"}};

// A missing reply or a body that does not parse gives a null Json. The HTTP status is not looked
// at.
Json get(const std::string& path) {
  auto r = http_request("GET", g_base + path, KEY, std::nullopt, 30000);
  return r ? parse_json(r->body).value_or(Json()) : Json();
}

// Returns an empty id when there is no reply at all.
std::string start(const std::string& project, const std::string& prompt) {
  auto r = http_request("POST", g_base + "/api/session/start", KEY,
                        dump_line(Json{{"project", project}, {"skill_name", "bench"}, {"prompt", prompt}}), 30000);
  if (!r) return "";
  return json_str(parse_json(r->body).value_or(Json::object()), "session_id");
}

// Reads the resident memory from Linux's /proc. The prefix is 6 characters long and stol skips the
// blanks after it and stops at the unit, so "VmRSS:   20480 kB" gives 20480. Returns -1 when the
// file or the line is absent.
long rss_kb(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s BASE_URL PROJECT HOST_PID [SESSIONS] [LINES]\n", argv[0]);
    return 2;
  }
  g_base = argv[1];
  const std::string project = argv[2], pid = argv[3];
  const int sessions = argc > 4 ? std::stoi(argv[4]) : 20;
  const int lines = argc > 5 ? std::stoi(argv[5]) : 10000;

  // 1. Start to first line, one session at a time.
  std::vector<double> firsts;
  for (int i = 0; i < 20; ++i) {
    const auto t0 = Clock::now();
    const std::string id = start(project, "FAKE:tokens:1:1");
    // Asks again without a pause, since a sleep here would be added to the measured time. The
    // result still includes at least one full status request.
    while (get("/api/session/" + id + "/raw").value("total_lines", 0) < 1) {
    }
    firsts.push_back(ms(Clock::now() - t0));
    // Sent after the time is stored, so cancelling is not measured, and before the next start, so
    // the sessions do not pile up.
    http_request("POST", g_base + "/api/session/" + id + "/cancel", KEY, "{}", 30000);
  }
  std::sort(firsts.begin(), firsts.end());
  // With 20 sorted values, indexes 10 and 18 are the 11th and the 19th.
  std::printf("start to first line (20 sessions): p50 %.1f ms  p90 %.1f ms  max %.1f ms\n", firsts[10], firsts[18],
              firsts.back());

  // 2. Many live sessions, each holding long output, polled from eight clients.
  std::vector<std::string> ids;
  // Taken after the first part, so memory the host kept from those 20 sessions is in the baseline
  // and not charged to the new ones.
  const long rss_before = rss_kb(pid);
  for (int i = 0; i < sessions; ++i)
    ids.push_back(start(project, "FAKE:lines:" + std::to_string(lines) + " FAKE:sleep:600"));
  // Polling starts only when each session holds its full output. This wait is not measured, so it
  // can sleep between requests.
  for (const auto& id : ids)
    while (get("/api/session/" + id + "/raw").value("total_lines", 0) < lines) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::atomic<long> polls{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t)
    clients.emplace_back([&, t] {
      // t is captured by value because the loop changes it. Starting at t in steps of 8 spreads
      // the clients over the sessions: with 20 sessions, client 3 asks for 3, 11, 19, then 27 % 20
      // = 7.
      for (size_t k = t; !stop; k += 8) {
        get("/api/session/" + ids[k % ids.size()]);
        ++polls;
      }
    });
  // The length of this window must match the 5.0 that divides the count below.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  stop = true;
  for (auto& c : clients) c.join();
  std::printf("status polls, %d live sessions of %d lines each, 8 clients: %.0f polls/s\n", sessions, lines,
              static_cast<double>(polls) / 5.0);
  std::printf("host RSS: %ld KiB before these sessions, %ld KiB with them\n", rss_before, rss_kb(pid));
  // Cancelled after the memory reading, which needs the sessions alive.
  for (const auto& id : ids) http_request("POST", g_base + "/api/session/" + id + "/cancel", KEY, "{}", 30000);
  return 0;
}
