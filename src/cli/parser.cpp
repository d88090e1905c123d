/*
 * Turns argv into an outcome for one row of the command table: typed option values, or the text to
 * show for help and usage errors. Once the command name is matched, a single left-to-right pass
 * reads the rest. Help requests and bad values return at once, while unknown tokens and missing
 * required options are reported only after the loop. Nothing here prints or exits, so the caller
 * acts on the outcome's kind. The usage and help builders render the same option rows that the
 * parser reads.
 */
#include "cli/parser.hpp"

#include <algorithm>

#include "common/numbers.hpp"
#include "common/text.hpp"

namespace kav::cli {
namespace {

constexpr std::string_view PROG = "kav";
constexpr std::string_view DESCRIPTION = "Kavrin DB CLI";

// Drops the leading two dashes, so "--phase-id" becomes PHASE_ID; the name must have at least two
// characters or substr throws.
std::string metavar(std::string_view option) {
  std::string m = to_upper(option.substr(2));
  std::replace(m.begin(), m.end(), '-', '_');
  return m;
}

// The pieces are views into the row's own text, so that text must outlive them. "json|text" gives
// two pieces, an empty string gives none, and a trailing bar adds no empty piece.
std::vector<std::string_view> split_choices(std::string_view choices) {
  std::vector<std::string_view> out;
  while (!choices.empty()) {
    const auto bar = choices.find('|');
    out.push_back(choices.substr(0, bar));
    if (bar == std::string_view::npos) break;
    choices.remove_prefix(bar + 1);
  }
  return out;
}

// A flag01 option has fixed choices, and whatever its row lists in choices is ignored.
std::vector<std::string_view> option_choices(const OptSpec& o) {
  if (o.kind == Opt::flag01) return {"0", "1"};
  return split_choices(o.choices);
}

// What stands for an option's value in help: its choices as "{a,b}", else its upper-case name.
std::string value_metavar(const OptSpec& o) {
  const auto ch = option_choices(o);
  if (ch.empty()) return metavar(o.name);
  std::string braced;
  for (auto c : ch) braced += (braced.empty() ? "" : ",") + std::string(c);
  return "{" + braced + "}";
}

std::string command_list_braced(CommandGroups groups) {
  std::string s = "{";
  bool first = true;
  for (auto group : groups)
    for (const auto& c : group) {
      if (!first) s += ',';
      first = false;
      s += c.name;
    }
  return s + "}";
}

std::string top_usage(CommandGroups groups) {
  return "usage: " + std::string(PROG) + " [-h] " + command_list_braced(groups) + " ...\n";
}

// argparse treats "-5" or "-1.5" as a value, anything else starting with '-' as an option.
bool looks_like_option(std::string_view tok) {
  // An empty token or a lone "-" is a value, not an option.
  if (tok.size() < 2 || tok[0] != '-') return false;
  return !parse_float(tok).has_value();
}

std::string quoted_list(const std::vector<std::string_view>& items, bool quote) {
  std::string s;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) s += ", ";
    s += quote ? "'" + std::string(items[i]) + "'" : std::string(items[i]);
  }
  return s;
}

// Builds a fresh outcome, so values parsed before the error are dropped. With a row the text opens
// with that command's usage; without one it opens with the list of commands.
ParseOutcome usage_error(CommandGroups groups, const CommandSpec* spec, const std::string& message) {
  ParseOutcome out;
  out.kind = ParseOutcome::usage_error;
  out.spec = spec;
  if (spec)
    out.message = command_usage(*spec) + std::string(PROG) + " " + std::string(spec->name) + ": error: " + message + "\n";
  else
    out.message = top_usage(groups) + std::string(PROG) + ": error: " + message + "\n";
  return out;
}

std::string command_help(const CommandSpec& spec) {
  std::string s = command_usage(spec) + "\n";
  if (!spec.help.empty()) s += std::string(spec.help) + "\n\n";
  if (!spec.positional.empty()) s += "positional arguments:\n  " + std::string(spec.positional) + "\n\n";
  s += "options:\n  -h, --help            show this help message and exit\n";
  for (const auto& o : spec.options) {
    std::string line = "  " + std::string(o.name);
    if (o.kind != Opt::presence) line += " " + value_metavar(o);
    if (!o.help.empty()) {
      // Help text starts at column 24, or one space after a longer option. "  --project PROJECT"
      // has 19 characters and is padded to 24, while a 30-character line grows to 31.
      line.resize(std::max<size_t>(line.size() + 1, 24), ' ');
      line += o.help;
    }
    s += line + "\n";
  }
  return s;
}

}  // namespace

std::string command_usage(const CommandSpec& spec) {
  std::string s = "usage: " + std::string(PROG) + " " + std::string(spec.name) + " [-h]";
  for (const auto& o : spec.options) {
    std::string part(o.name);
    if (o.kind != Opt::presence) part += " " + value_metavar(o);
    s += o.required ? " " + part : " [" + part + "]";
  }
  if (!spec.positional.empty()) s += " [" + std::string(spec.positional) + "]";
  return s + "\n";
}

std::string full_help(CommandGroups groups) {
  std::string s = top_usage(groups) + "\n" + std::string(DESCRIPTION) + "\n\npositional arguments:\n  " +
                  command_list_braced(groups) + "\n";
  for (auto group : groups)
    for (const auto& c : group) {
      std::string line = "    " + std::string(c.name);
      if (!c.help.empty()) {
        // Same scheme as in command_help, with the help at column 38 and at least two spaces
        // before it.
        line.resize(std::max<size_t>(line.size() + 2, 38), ' ');
        line += c.help;
      }
      s += line + "\n";
    }
  s += "\noptions:\n  -h, --help            show this help message and exit\n";
  return s;
}

// Starts at index 1 because argv[0] is the program name. The order of the checks inside the loop
// matters: "--" first, then help, then positionals, and only then options.
ParseOutcome parse_command_line(const std::vector<std::string>& argv, CommandGroups groups) {
  ParseOutcome out;
  size_t i = 1;
  // Top-level options before the command: only -h/--help exists.
  if (i < argv.size() && (argv[i] == "-h" || argv[i] == "--help")) {
    out.kind = ParseOutcome::help_shown;
    out.message = full_help(groups);
    return out;
  }
  if (i >= argv.size()) {
    out.kind = ParseOutcome::no_command;
    out.message = full_help(groups);
    return out;
  }
  const std::string& name = argv[i];
  if (looks_like_option(name)) return usage_error(groups, nullptr, "unrecognized arguments: " + name);
  const CommandSpec* spec = nullptr;
  // The search does not stop at a match, so if two rows shared a name the last one would win.
  for (auto group : groups)
    for (const auto& c : group)
      if (c.name == name) spec = &c;
  if (!spec) {
    std::vector<std::string_view> names;
    for (auto group : groups)
      for (const auto& c : group) names.push_back(c.name);
    return usage_error(groups, nullptr,
                       "argument command: invalid choice: '" + name + "' (choose from " + quoted_list(names, true) + ")");
  }
  // Set before the options are read, so that a help outcome also tells which command it belongs
  // to.
  out.spec = spec;
  out.args.command = spec->name;
  out.args.spec = spec;
  ++i;

  // Collected instead of reported at once, so that one error names them all and a later -h still
  // shows the help.
  std::vector<std::string> unrecognized;
  // Holds addresses of rows in spec->options; the check for required options at the end compares
  // these addresses, not names.
  std::vector<const OptSpec*> seen;
  bool only_positionals = false;
  for (; i < argv.size(); ++i) {
    const std::string& tok = argv[i];
    // Only the first "--" is swallowed. After it each token is a positional, even "--project" or a
    // second "--".
    if (!only_positionals && tok == "--") {
      only_positionals = true;
      continue;
    }
    if (!only_positionals && (tok == "-h" || tok == "--help")) {
      out.kind = ParseOutcome::help_shown;
      out.message = command_help(*spec);
      return out;
    }
    // The first plain value fills the command's positional, if it has one; further values count as
    // unrecognized.
    if (only_positionals || !looks_like_option(tok)) {
      if (!spec->positional.empty() && !out.args.positional)
        out.args.positional = tok;
      else
        unrecognized.push_back(tok);
      continue;
    }
    if (tok.rfind("--", 0) != 0) {
      unrecognized.push_back(tok);
      continue;
    }
    const auto eq = tok.find('=');
    // Splits at the first '=', so "--name=a=b" gives the key "--name" and the value "a=b". Without
    // '=' find returns npos and the key is the whole token. "--name=" yields an empty value that
    // still counts as given.
    const std::string key = tok.substr(0, eq);
    std::optional<std::string> inline_value;
    if (eq != std::string::npos) inline_value = tok.substr(eq + 1);

    // Exact name first, then a unique prefix (argparse accepts abbreviations).
    const OptSpec* opt = nullptr;
    std::vector<const OptSpec*> prefixed;
    // An exact match ends the search and beats prefixes already collected: with rows "--phase-id"
    // and "--phase", the key "--phase" picks the second. The key "--ph" would match both and is
    // refused as ambiguous.
    for (const auto& o : spec->options) {
      if (o.name == key) {
        opt = &o;
        break;
      }
      if (o.name.substr(0, key.size()) == key) prefixed.push_back(&o);
    }
    if (!opt && prefixed.size() == 1) opt = prefixed[0];
    if (!opt && prefixed.size() > 1) {
      std::vector<std::string_view> names;
      for (auto* p : prefixed) names.push_back(p->name);
      return usage_error(groups, spec, "ambiguous option: " + key + " could match " + quoted_list(names, false));
    }
    if (!opt) {
      unrecognized.push_back(tok);
      continue;
    }
    const std::string arg_label = "argument " + std::string(opt->name);
    if (opt->kind == Opt::presence) {
      // A presence flag takes no value, so "--flag=x" is an error; a token after a bare flag is
      // parsed on its own.
      if (inline_value) return usage_error(groups, spec, arg_label + ": ignored explicit argument '" + *inline_value + "'");
      out.args.set(snake_name(opt->name), true);
      seen.push_back(opt);
      continue;
    }
    // The value comes from the text after '=' or else from the next token, which ++i consumes. A
    // next token that looks like an option is not taken, so a text value such as "-x" must be
    // written "--name=-x", while "-5" works in either form.
    std::string value;
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < argv.size() && !looks_like_option(argv[i + 1]) && argv[i + 1] != "--") {
      value = argv[++i];
    } else {
      return usage_error(groups, spec, arg_label + ": expected one argument");
    }
    ArgValue v;
    switch (opt->kind) {
      case Opt::integer:
      case Opt::flag01: {
        auto n = parse_int(value);
        if (!n) return usage_error(groups, spec, arg_label + ": invalid int value: '" + value + "'");
        v = *n;
        // Turned back into text so that the choices below are compared with the plain decimal
        // form, whatever spelling parse_int accepted.
        value = std::to_string(*n);
        break;
      }
      case Opt::number: {
        auto d = parse_float(value);
        if (!d) return usage_error(groups, spec, arg_label + ": invalid float value: '" + value + "'");
        v = *d;
        break;
      }
      default: v = value; break;
    }
    const auto choices = option_choices(*opt);
    // Compares text for every kind: integers in the normalized form from above, numbers and texts
    // as typed. An empty choice list accepts any value.
    if (!choices.empty() && std::find(choices.begin(), choices.end(), value) == choices.end()) {
      const bool is_text = opt->kind == Opt::text;
      return usage_error(groups, spec, arg_label + ": invalid choice: " + (is_text ? "'" + value + "'" : value) +
                                   " (choose from " + quoted_list(choices, is_text) + ")");
    }
    // Repeated options store the text itself, not the typed v, since append takes strings.
    if (opt->repeated)
      out.args.append(snake_name(opt->name), value);
    else
      out.args.set(snake_name(opt->name), std::move(v));  // the last occurrence wins
    seen.push_back(opt);
  }
  // Unknown tokens are reported ahead of missing options, so a misspelled required option is shown
  // as typed.
  if (!unrecognized.empty()) {
    std::vector<std::string_view> parts(unrecognized.begin(), unrecognized.end());
    std::string joined;
    for (size_t k = 0; k < parts.size(); ++k) joined += (k ? " " : "") + std::string(parts[k]);
    return usage_error(groups, spec, "unrecognized arguments: " + joined);
  }
  std::vector<std::string_view> missing;
  // An option counts as seen even when its value is empty, so "--name=" satisfies this check.
  for (const auto& o : spec->options)
    if (o.required && std::find(seen.begin(), seen.end(), &o) == seen.end()) missing.push_back(o.name);
  if (!missing.empty()) return usage_error(groups, spec, "the following arguments are required: " + quoted_list(missing, false));
  return out;
}

}  // namespace kav::cli
