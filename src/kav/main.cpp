// kav: the command-line client.
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cli/output.hpp"
#include "cli/parser.hpp"
#include "kav/registry.hpp"
#include "runtime/profile.hpp"

int main(int argc, char** argv) {
  using namespace kav::cli;
  // A packaged build is the desktop application's CLI unless told otherwise.
  if (kav::is_packaged_build()) ::setenv("DEPLOY_PROFILE", "desktop", /*overwrite=*/0);
  kav::require_valid_profile(/*as_json_error=*/true);

  const std::vector<std::string> args(argv, argv + argc);
  ParseOutcome parsed = parse_command_line(args, command_groups());
  switch (parsed.kind) {
    case ParseOutcome::no_command:
      print_line(parsed.message.substr(0, parsed.message.size() - 1));
      exit_with(1);
    case ParseOutcome::help_shown:
      print_line(parsed.message.substr(0, parsed.message.size() - 1));
      exit_with(0);
    case ParseOutcome::usage_error:
      print_err_line(parsed.message.substr(0, parsed.message.size() - 1));
      exit_with(2);
    case ParseOutcome::ok: break;
  }
  if (!check_saas_only_gate(parsed.spec->name)) exit_with(1);
  // What the command's row says it needs is checked before it runs.
  if (auto missing = parsed.args.missing_needs()) _err(*missing);
  try {
    parsed.spec->handler(parsed.args);
  } catch (const ConnectionError& e) {
    _err(e.what());
  } catch (const std::exception& e) {
    _err(e.what());
  }
  exit_with(0);
}
