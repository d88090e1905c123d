/*
 * Formats an event as a single timestamped line and writes it to standard error. The threshold is
 * one atomic shared by the whole process, so set_log_level may run while other threads are
 * logging.
 */
#include "common/log.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "common/clock.hpp"

namespace kav {
namespace {
std::atomic<LogLevel> g_level{LogLevel::info};

const char* level_name(LogLevel l) {
  switch (l) {
    case LogLevel::debug: return "DEBUG";
    case LogLevel::info: return "INFO";
    case LogLevel::warning: return "WARNING";
    case LogLevel::error: return "ERROR";
  }
  return "INFO";
}
}  // namespace

void set_log_level(LogLevel level) { g_level = level; }

void log_line(std::string_view logger, LogLevel level, std::string_view message) {
  // Relies on LogLevel listing its values from least to most severe.
  if (level < g_level.load()) return;
  const auto t = now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  char msbuf[8];
  // Zero-padded to three digits: 7 ms becomes ",007".
  std::snprintf(msbuf, sizeof msbuf, ",%03lld", static_cast<long long>(ms));
  std::string line = local_seconds(t) + msbuf + " ";
  line.append(logger);
  line += ' ';
  line += level_name(level);
  line += ' ';
  line.append(message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);  // one write per line keeps threads from interleaving
  std::fflush(stderr);
}

}  // namespace kav
