#pragma once
// The command table: every `kav` command is a row of static data (name,
// domain tag, options, handler, the options it needs). Only the chosen
// command's options are parsed. A row says what a command needs and sends:
//
//   constexpr OptSpec ADD_EPIC[] = {
//       {.name = "--project", .field = "project_name"},
//       {.name = "--phase-id", .kind = Opt::integer, .field = "phase_id", .send = Send::null_if_empty}};
//   constexpr std::string_view ADD_EPIC_NEEDS[] = {"project", "epic", "name"};
//   {"add-epic", "planning", cmd_add_epic, ADD_EPIC, {}, "add an epic", ADD_EPIC_NEEDS,
//    "--project, --epic, and --name are required"}
//
// so that the handler only makes the call (with args.body()) and prints.
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.hpp"

namespace kav::cli {

enum class Opt : uint8_t {
  text,      // --name VALUE
  integer,   // --id 12
  number,    // --duration 1.5
  flag01,    // --active 0|1
  presence,  // --skip-intake (no value)
};

// When an option with a body field goes into the request body.
enum class Send : uint8_t {
  given,          // only when given, as given
  always,         // always; null when not given
  null_if_empty,  // always; null when not given, empty text or 0
  non_empty,      // only when given and not blank
};

struct OptSpec {
  std::string_view name;  // "--phase-id"; handlers read it as "phase_id"
  Opt kind = Opt::text;
  bool required = false;          // checked by the parser (exit 2 when missing)
  std::string_view choices = {};  // "json|text"
  std::string_view help = {};
  std::string_view field = {};    // the body member it fills; none when empty
  Send send = Send::given;
  bool repeated = false;  // text given any number of times; read with Args::all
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
  // Options (snake names) that must be given and not blank, checked before the
  // handler runs; a missing one exits 1 with `needs_message`, or with
  // "--{option} is required" naming the first one missing.
  std::span<const std::string_view> needs = {};
  std::string_view needs_message = {};
};

using ArgValue = std::variant<std::monostate, std::string, int64_t, double, bool, std::vector<std::string>>;

// Parsed options of one command, read by snake-case name. Unset options are
// nullopt, never empty strings; an option given as --name= is an empty string.
class Args {
 public:
  std::string command;
  std::optional<std::string> positional;
  const CommandSpec* spec = nullptr;

  void set(std::string snake_name, ArgValue v);
  std::optional<std::string> str(std::string_view name) const;
  std::optional<int64_t> integer(std::string_view name) const;
  std::optional<double> number(std::string_view name) const;
  bool flag(std::string_view name) const;  // presence flags
  // Every value of a repeated option, in the order given (empty when not given).
  std::vector<std::string> all(std::string_view name) const;
  void append(std::string snake_name, std::string value);
  bool has(std::string_view name) const;
  // A needed option's value; when it is missing or empty, exits with
  // "--{option} is required" (rows that list it in `needs` never get there).
  std::string value(std::string_view name) const;
  // The request body from the options that name a field, as their rows say.
  Json body() const;
  // The refusal text when a needed option is missing or blank, else nullopt.
  std::optional<std::string> missing_needs() const;

 private:
  const ArgValue* find(std::string_view name) const;
  std::vector<std::pair<std::string, ArgValue>> values_;
};

using CommandGroups = std::span<const std::span<const CommandSpec>>;

// Commands refused under the desktop profile. None today; the gate stays so a
// hosted-only command can be listed here later.
inline const std::set<std::string_view> SAAS_ONLY_COMMANDS{};
// Writes the refusal and returns false when the command may not run here.
bool check_saas_only_gate(std::string_view command,
                          const std::set<std::string_view>& saas_only = SAAS_ONLY_COMMANDS);

std::string snake_name(std::string_view option);  // "--phase-id" -> "phase_id"

}  // namespace kav::cli
