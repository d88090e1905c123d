#pragma once
// What a command prints: one JSON document on success, one {"error": ...}
// line and exit status 1 on failure.
#include <string_view>

#include "common/json.hpp"

namespace kav::cli {

// JSON, indent 2, non-ASCII escaped, newline; on standard output.
void _out(const Json& data);
// {"error": message} on one line to standard error, then exit(1).
[[noreturn]] void _err(const Json& message);
// A line of text (UTF-8, invalid bytes replaced) on standard output / error.
void print_line(std::string_view text);
void print_err_line(std::string_view text);
[[noreturn]] void exit_with(int status);

// Raised by clients whose service stays unreachable; the entry prints it via _err.
struct ConnectionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace kav::cli
