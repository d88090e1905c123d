/*
 * Checks command-line parsing against a small made-up command table, then checks the real table
 * for consistency. The parser tests look at the outcome kind first: parsed arguments are read
 * after ok, the message after the other outcomes. The last test walks command_groups() and parses
 * nothing.
 */
#include <gtest/gtest.h>

#include <set>

#include "cli/command.hpp"
#include "cli/parser.hpp"
#include "kav/registry.hpp"

namespace kav::cli {
namespace {

void noop(const Args&) {}

// One option of each kind: --active takes 0 or 1, --skip-intake takes no value, --format is
// limited to its listed choices and --db is required. --project is also a prefix of
// --project-path, which the prefix test relies on.
constexpr OptSpec DEMO_OPTS[] = {
    {"--project"},
    {"--phase-id", Opt::integer},
    {"--active", Opt::flag01},
    {"--skip-intake", Opt::presence},
    {"--duration", Opt::number},
    {"--format", Opt::text, false, "json|text"},
    {"--db", Opt::text, true},
    {"--project-path"},
};
constexpr CommandSpec DEMO[] = {
    {"demo", "core", noop, DEMO_OPTS},
    {"use", "context", noop, {}, "name"},
};
const std::span<const CommandSpec> DEMO_GROUP[] = {DEMO};

// The first word has to be the program name, so it is put in front of the given ones.
ParseOutcome parse(std::vector<std::string> argv) {
  argv.insert(argv.begin(), "kav");
  return parse_command_line(argv, DEMO_GROUP);
}

TEST(Parser, ValuesBothFormsLastWinsEmptyKept) {
  // --project=b overrides the earlier a, and --project counts as an exact match although
  // --project-path begins with it. The text ' 012 ' becomes 12, and -1.5 is taken as a value
  // despite its dash. Dashes inside option names turn into underscores in the keys.
  auto r = parse({"demo", "--db=x", "--project", "a", "--project=b", "--phase-id", " 012 ", "--active=1",
                  "--skip-intake", "--duration", "-1.5", "--format", "text", "--project-path="});
  ASSERT_EQ(r.kind, ParseOutcome::ok) << r.message;
  EXPECT_EQ(r.args.str("project"), "b");
  EXPECT_EQ(r.args.integer("phase_id"), 12);
  EXPECT_EQ(r.args.integer("active"), 1);
  EXPECT_TRUE(r.args.flag("skip_intake"));
  EXPECT_EQ(r.args.number("duration"), -1.5);
  EXPECT_EQ(r.args.str("format"), "text");
  EXPECT_EQ(r.args.str("project_path"), "");  // given empty: kept, not null
  EXPECT_FALSE(r.args.has("nothing"));
}

TEST(Parser, UniquePrefixIsAcceptedAmbiguousIsNot) {
  // --phase fits --phase-id alone, while --proj fits both --project and --project-path and is
  // refused.
  auto r = parse({"demo", "--db", "x", "--phase", "3"});
  ASSERT_EQ(r.kind, ParseOutcome::ok) << r.message;
  EXPECT_EQ(r.args.integer("phase_id"), 3);
  EXPECT_EQ(parse({"demo", "--db", "x", "--proj", "p"}).kind, ParseOutcome::usage_error);
}

TEST(Parser, UsageErrors) {
  // The expected texts are fragments of the message. A word that is itself an option does not
  // serve as a value, so '--db --project' leaves --db without its argument.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"nope"}, "kav: error: argument command: invalid choice: 'nope' (choose from 'demo', 'use')"},
      {{"demo"}, "kav demo: error: the following arguments are required: --db"},
      {{"demo", "--db", "x", "--phase-id", "1.0"}, "argument --phase-id: invalid int value: '1.0'"},
      {{"demo", "--db", "x", "--active", "2"}, "argument --active: invalid choice: 2 (choose from 0, 1)"},
      {{"demo", "--db", "x", "--format", "xml"}, "argument --format: invalid choice: 'xml' (choose from 'json', 'text')"},
      {{"demo", "--db", "x", "--skip-intake=1"}, "ignored explicit argument '1'"},
      {{"demo", "--db"}, "argument --db: expected one argument"},
      {{"demo", "--db", "--project"}, "argument --db: expected one argument"},
      {{"demo", "--db", "x", "--bogus", "1"}, "unrecognized arguments: --bogus 1"},
      {{"use", "a", "b"}, "unrecognized arguments: b"},
  };
  for (const auto& [argv, fragment] : cases) {
    auto r = parse(argv);
    EXPECT_EQ(r.kind, ParseOutcome::usage_error) << argv[0];
    EXPECT_NE(r.message.find(fragment), std::string::npos) << r.message;
    // rfind with position 0 tests for a prefix: the usage text comes before the error.
    EXPECT_EQ(r.message.rfind("usage: kav", 0), 0u) << r.message;
  }
}

TEST(Parser, HelpAndNoCommand) {
  EXPECT_EQ(parse({}).kind, ParseOutcome::no_command);
  EXPECT_NE(parse({}).message.find("Kavrin DB CLI"), std::string::npos);
  const auto help = parse({"demo", "-h"});
  EXPECT_EQ(help.kind, ParseOutcome::help_shown);
  // Choices stand for the value both in the usage line and in the option list, as argparse shows them.
  for (const char* shown : {"[--active {0,1}]", "\n  --active {0,1}\n", "\n  --format {json,text}\n",
                            "\n  --phase-id PHASE_ID\n"})
    EXPECT_NE(help.message.find(shown), std::string::npos) << shown << " missing in\n" << help.message;
  // After -- a word with a leading dash is taken as the positional argument, not as an option.
  auto pos = parse({"use", "--", "-x"});
  ASSERT_EQ(pos.kind, ParseOutcome::ok);
  EXPECT_EQ(pos.args.positional, "-x");
}

TEST(CommandTable, NamesUniqueEachWithHandlerAndDomain) {
  static const std::set<std::string_view> domains{"core",     "infra",        "planning", "platform", "execution",
                                                  "session",  "security",     "design",   "gamification",
                                                  "skills",   "qel",          "context"};
  // The names are gathered across the groups, so a command repeated in another group is caught as
  // well.
  std::set<std::string_view> names;
  for (auto group : command_groups())
    for (const auto& c : group) {
      EXPECT_TRUE(names.insert(c.name).second) << "duplicate command " << c.name;
      EXPECT_NE(c.handler, nullptr) << c.name;
      EXPECT_TRUE(domains.contains(c.domain)) << c.name << " has domain " << c.domain;
      // Option names have to be unique within one command, not across commands, so the set starts
      // empty each time.
      std::set<std::string_view> opts;
      for (const auto& o : c.options) {
        EXPECT_TRUE(o.name.starts_with("--")) << c.name << " " << o.name;
        EXPECT_TRUE(opts.insert(o.name).second) << c.name << " repeats " << o.name;
      }
    }
  EXPECT_EQ(names.size(), command_count());
}

}  // namespace
}  // namespace kav::cli
