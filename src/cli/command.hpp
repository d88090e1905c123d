#pragma once
// The command table: every `kav` command is a row of static data (name,
// domain tag, options, handler). Only the chosen command's options are parsed.
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kav::cli {

enum class Opt : uint8_t {
  text,      // --name VALUE
  integer,   // --id 12
  number,    // --duration 1.5
  flag01,    // --active 0|1
  presence,  // --skip-intake (no value)
};

struct OptSpec {
  std::string_view name;  // "--phase-id"; handlers read it as "phase_id"
  Opt kind = Opt::text;
  bool required = false;          // checked by the parser (exit 2 when missing)
  std::string_view choices = {};  // "json|text"
  std::string_view help = {};
};

class Args;
using Handler = void (*)(const Args&);

struct CommandSpec {
  std::string_view name;
  std::string_view domain;
  Handler handler;
  std::span<const OptSpec> options = {};
  std::string_view positional = {};  // name of the single optional positional, if any
  std::string_view help = {};
};

using ArgValue = std::variant<std::monostate, std::string, int64_t, double, bool>;

// Parsed options of one command, read by snake-case name. Unset options are
// nullopt, never empty strings; an option given as --name= is an empty string.
class Args {
 public:
  std::string command;
  std::optional<std::string> positional;

  void set(std::string snake_name, ArgValue v);
  std::optional<std::string> str(std::string_view name) const;
  std::optional<int64_t> integer(std::string_view name) const;
  std::optional<double> number(std::string_view name) const;
  bool flag(std::string_view name) const;  // presence flags
  bool has(std::string_view name) const;

 private:
  const ArgValue* find(std::string_view name) const;
  std::vector<std::pair<std::string, ArgValue>> values_;
};

// Every command group, in help order.
std::span<const std::span<const CommandSpec>> command_groups();
const CommandSpec* find_command(std::string_view name);
size_t command_count();

// Commands refused under the desktop profile. None today; the gate stays so a
// hosted-only command can be listed here later.
inline const std::set<std::string_view> SAAS_ONLY_COMMANDS{};
// Writes the refusal and returns false when the command may not run here.
bool check_saas_only_gate(std::string_view command,
                          const std::set<std::string_view>& saas_only = SAAS_ONLY_COMMANDS);

std::string snake_name(std::string_view option);  // "--phase-id" -> "phase_id"

}  // namespace kav::cli
