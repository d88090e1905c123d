// Running a skill locally through the `claude` tool, and reading a live
// session's raw output from the session host.
#include "execution/cli/commands.hpp"

#include <cstdio>

#include "cli/client.hpp"
#include "cli/output.hpp"
#include "common/process.hpp"
#include "common/url.hpp"
#include "runner/claude.hpp"

namespace kav::execution {
namespace {

using namespace kav::cli;

// How long a headless skill run may take.
constexpr auto RUN_TIMEOUT = std::chrono::seconds(600);

void cmd_run(const Args& args) {
  const std::string skill = args.value("skill");
  ProcessOptions o;
  o.argv = {runner::resolve_claude_executable(), "-p", "--dangerously-skip-permissions", "/" + skill};
  o.inherit_stdio = true;
  o.timeout = RUN_TIMEOUT;
  auto child = ChildProcess::spawn(o);
  if (!child) {
    print_err_line("error: claude CLI not found on PATH");
    exit_with(1);
  }
  const int code = child->wait();
  if (child->timed_out()) {
    print_err_line("error: skill '" + skill + "' timed out after 600s");
    exit_with(1);
  }
  exit_with(code < 0 ? 1 : code);
}

void cmd_get_session_raw_output(const Args& args) {
  const std::string id = args.value("session_id");
  auto r = call(peer("tavrel-ui"), {.path = "/api/session/" + encode_path_segment(id) + "/raw"}, LOOKUP);
  if (!r) {
    // The host's own message, or what kept the request from it.
    const std::string message = error_message(r.error());
    _err(message.empty() ? http_error_text(r.error()) : message);
  }
  if (!r->value("available", true)) {
    print_line("Raw output no longer available for session " + id);
    return;
  }
  const Json rows = r->value("rows", Json::array());
  if (!rows.is_array() || rows.empty()) {
    _out(*r);
    return;
  }
  for (const auto& row : rows) print_line(row.is_string() ? row.get<std::string>() : dump_line(row));
  if (r->value("truncated", false))
    print_line("... showing last " + std::to_string(rows.size()) + " of " + dump_line(r->value("total_lines", Json(0))) +
               " lines");
}

constexpr OptSpec RUN_OPTS[] = {{"--skill", Opt::text, true, {}, "the skill to run"}};
constexpr OptSpec RAW_OPTS[] = {{"--session-id"}};
constexpr std::string_view NEEDS_SESSION[] = {"session_id"};

constexpr CommandSpec COMMANDS[] = {
    {"run", "execution", cmd_run, RUN_OPTS, {}, "run a skill locally through the claude tool"},
    {"get-session-raw-output", "session", cmd_get_session_raw_output, RAW_OPTS, {},
     "the raw output of a live session", NEEDS_SESSION},
};

}  // namespace

std::span<const cli::CommandSpec> execution_commands() { return COMMANDS; }

}  // namespace kav::execution
