// Guidelines and standards, and their merged views.
#include <filesystem>

#include "cli/output.hpp"
#include "common/files.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "planning/cli/handlers.hpp"

namespace kav::planning::commands {
namespace {

using cli::_err;
using cli::_out;

// "[{tier}] {name}: {body}" per rule.
void print_rules_text(const Json& rules) {
  for (const auto& r : rules) {
    // A rule without a tier prints as "[?] name: body". The name and body are printed as they are,
    // so a body with line breaks spans several lines.
    const std::string tier = json_str(r, "tier");
    cli::print_line("[" + (tier.empty() ? std::string("?") : tier) + "] " + json_str(r, "name") + ": " +
                    json_str(r, "body"));
  }
}

bool text_format(const Args& args) {
  // Any value other than "text", including a missing option, means JSON.
  return args.str("format").value_or("json") == "text";
}

void list_rules_cmd(const Args& args, const char* path, const char* member) {
  _out(member_or(data_or_exit(planning_call({.path = path, .query = as_query(args.body())})), member, Json::array()));
}

void merged_cmd(const Args& args, const char* path, const char* member) {
  Json reply = data_or_exit(planning_call({.path = path, .query = as_query(args.body())}));
  const Json rules = member_or(reply, member, Json::array());
  if (text_format(args)) {
    print_rules_text(rules);
    return;
  }
  _out(rules);
}

// Shared by guidelines and standards; `buckets` is true for guidelines alone, so a standard's
// --buckets option is not parsed here.
void add_rule_cmd(const Args& args, const char* path, bool buckets) {
  const auto body_text = long_text(args, "body");
  const std::string tier = args.str("tier").value_or(""), name = args.str("name").value_or("");
  // Tier and name must hold more than blanks, but are sent untrimmed. For the body, being given is
  // enough.
  if (strip(tier).empty() || strip(name).empty() || !body_text)
    _err("--tier, --name, and one of --body / --body-file are required");
  // Starts from the command's own fields so that further options travel along; the assignments
  // below then override or add the checked ones.
  Json body = args.body();
  body["tier"] = tier;
  body["name"] = name;
  body["body"] = *body_text;
  // A new rule starts enabled; toggle_rule_cmd switches between this 1 and 0.
  body["enabled"] = 1;
  if (buckets && args.str("buckets")) {
    Json list = Json::array();
    for (const auto& part : split(*args.str("buckets"), ',')) {
      // Blank parts are skipped, so "1,,3" gives [1, 3], while "1,x" ends the command before
      // anything is sent.
      if (strip(part).empty()) continue;
      auto n = parse_int(part);
      if (!n) _err("--buckets must be a comma-separated list of integers");
      list.push_back(*n);
    }
    // Replaces the option's raw text with the list of numbers.
    body["buckets"] = list;
  }
  _out(data_or_exit(planning_call({.method = "POST", .path = path, .body = body})));
}

// The id is appended straight to `path`, so the path must end in a slash. The same holds for
// toggling and deleting.
void update_rule_cmd(const Args& args, const char* path) {
  Json body = args.body();
  if (auto text = long_text(args, "body")) body["body"] = *text;
  // This works as long as args.body() leaves out the id and options that were not given. Text from
  // --body-file is added before the test, so a file alone is enough to update.
  if (body.empty())
    _err("nothing to update -- pass at least one of --name, --body, --body-file, --enabled, --criticality");
  _out(data_or_exit(planning_call({.method = "PATCH", .path = std::string(path) + args.value("id"), .body = body})));
}

void toggle_rule_cmd(const Args& args, const char* path, const char* member) {
  const std::string target = std::string(path) + args.value("id");
  // The new state depends on the stored one, so the rule is read first. A rule without an enabled
  // value counts as disabled and is sent 1.
  const Json current = member_or(data_or_exit(planning_call({.path = target})), member, Json::object());
  _out(data_or_exit(planning_call({.method = "PATCH",
                                   .path = target,
                                   .body = Json{{"enabled", truthy(current.value("enabled", Json(0))) ? 0 : 1}}})));
}

void delete_rule_cmd(const Args& args, const char* path) {
  _out(data_or_exit(planning_call({.method = "DELETE", .path = std::string(path) + args.value("id")})));
}

}  // namespace

// Reads a text given either directly or through a file. For "body" these are the options body and
// body_file, shown to the user as --body and --body-file. The result is nullopt when neither is
// given; a file that cannot be used ends the command.
std::optional<std::string> long_text(const Args& args, const std::string& name) {
  const auto text = args.str(name);
  const auto file = args.str(name + "_file");
  if (text && file) _err("pass either --" + name + " or --" + name + "-file, not both");
  if (!file) return text;
  std::error_code ec;
  // Directories and missing paths stop here; the error code keeps a file system error from
  // throwing.
  if (!std::filesystem::is_regular_file(*file, ec))
    _err("could not read --" + name + "-file " + *file + ": no such file");
  auto content = read_file(*file);
  // The text is going into a JSON body, and JSON must be UTF-8, so other encodings are refused
  // instead of altered.
  if (!content || !is_valid_utf8(*content))
    _err("could not read --" + name + "-file " + *file + ": " + (content ? "not UTF-8 text" : "cannot be read"));
  return *content;
}

void cmd_list_guidelines(const Args& args) {
  list_rules_cmd(args, "/guidelines", "guidelines");
}
void cmd_add_guideline(const Args& args) {
  add_rule_cmd(args, "/guidelines", true);
}
void cmd_update_guideline(const Args& args) {
  update_rule_cmd(args, "/guidelines/");
}
void cmd_toggle_guideline(const Args& args) {
  toggle_rule_cmd(args, "/guidelines/", "guideline");
}
void cmd_delete_guideline(const Args& args) {
  delete_rule_cmd(args, "/guidelines/");
}
void cmd_list_standards(const Args& args) {
  list_rules_cmd(args, "/standards", "standards");
}
void cmd_add_standard(const Args& args) {
  add_rule_cmd(args, "/standards", false);
}
void cmd_update_standard(const Args& args) {
  update_rule_cmd(args, "/standards/");
}
void cmd_toggle_standard(const Args& args) {
  toggle_rule_cmd(args, "/standards/", "standard");
}
void cmd_delete_standard(const Args& args) {
  delete_rule_cmd(args, "/standards/");
}
void cmd_get_merged_guidelines(const Args& args) {
  merged_cmd(args, "/guidelines/merged", "guidelines");
}
void cmd_get_merged_standards(const Args& args) {
  merged_cmd(args, "/standards/merged", "standards");
}

}  // namespace kav::planning::commands
