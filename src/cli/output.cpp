/*
 * Prints a command's results on standard output and its failures on standard error, building each
 * text with its newline before writing it. Failures end the process through one exit path that
 * flushes both streams.
 */
#include "cli/output.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/text.hpp"

namespace kav::cli {
namespace {
void write_all(FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
}
}  // namespace

void _out(const Json& data) {
  std::string text = dump_pretty(data);
  text += '\n';
  write_all(stdout, text);
}

void _err(const Json& message) {
  std::string text = dump_line(Json{{"error", message}});
  text += '\n';
  // Flushed first so that earlier output precedes the error when both streams share a destination.
  std::fflush(stdout);
  write_all(stderr, text);
  exit_with(1);
}

void print_line(std::string_view text) {
  std::string s = sanitize_utf8(text);
  s += '\n';
  write_all(stdout, s);
}

void print_err_line(std::string_view text) {
  std::string s = sanitize_utf8(text);
  s += '\n';
  write_all(stderr, s);
}

void exit_with(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(status);
}

}  // namespace kav::cli
