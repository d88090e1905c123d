#pragma once
// One log line per event on standard error: "{time} {logger} {level} {message}".
#include <string_view>

namespace kav {

enum class LogLevel { debug, info, warning, error };

void log_line(std::string_view logger, LogLevel level, std::string_view message);
inline void log_info(std::string_view logger, std::string_view m) { log_line(logger, LogLevel::info, m); }
inline void log_warning(std::string_view logger, std::string_view m) { log_line(logger, LogLevel::warning, m); }
inline void log_error(std::string_view logger, std::string_view m) { log_line(logger, LogLevel::error, m); }

// Lines below this level are dropped (default: info).
void set_log_level(LogLevel level);

}  // namespace kav
