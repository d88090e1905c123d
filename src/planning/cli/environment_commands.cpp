// Environments, platforms, product modes, their pairings with actions and
// gates, and promotion.
#include "cli/output.hpp"
#include "common/text.hpp"
#include "planning/cli/handlers.hpp"

namespace kav::planning::commands {
namespace {

using cli::_err;
using cli::_out;
using cli::print_line;

// Options name their fields (the rows' `.field`): a list sends them as its
// query, a write as its body.
void list_cmd(const Args& args, const char* path, const char* member) {
  // Prints the bare list under `member`, or an empty list when the reply has no such member.
  _out(member_or(data_or_exit(planning_call({.path = path, .query = as_query(args.body())})), member, Json::array()));
}

// Creation with `active` 1 unless given.
void create_cmd(const Args& args, const char* path, bool default_active = true) {
  Json body = args.body();
  // Testing for the key and not for its value keeps an explicit 0: {"active": 0} is sent
  // unchanged, while a body without the key gets 1.
  if (default_active && !body.contains("active")) body["active"] = 1;
  _out(data_or_exit(planning_call({.method = "POST", .path = path, .body = body})));
}

void update_cmd(const Args& args, const char* path, Json body, const char* nothing) {
  // An empty body would make a request that changes nothing, so the command stops with the
  // caller's message, which names the options that would have counted. Keep those messages in step
  // with the options.
  if (body.empty()) _err(nothing);
  // The id is appended directly, so `path` must end in a slash: "/platforms/" and id 4 give
  // "/platforms/4". The same holds for delete_cmd and for row_path in toggle_in_pairing.
  _out(data_or_exit(planning_call({.method = "PATCH", .path = std::string(path) + args.value("id"), .body = body})));
}

void delete_cmd(const Args& args, const char* path) {
  _out(data_or_exit(planning_call({.method = "DELETE", .path = std::string(path) + args.value("id")})));
}

// Flips `enabled` of a row found in its pairing's list.
void toggle_in_pairing(const Args& args, const char* list_path, const char* member, const char* row_path,
                       const char* noun) {
  // The pairing is needed because the current state is read from the list of that pairing. A row
  // that exists under another pairing is therefore reported as not found.
  const int64_t id = *args.integer("id"), pairing = *args.integer("environment_product_mode_id");
  Json rows = member_or(data_or_exit(planning_call(
                            {.path = list_path, .query = {{"environment_product_mode_id", std::to_string(pairing)}}})),
                        member, Json::array());
  for (const auto& r : rows)
    if (r.value("id", Json(nullptr)) == id) {
      // The new state is the opposite of the listed one, sent as 0 or 1. A row without "enabled"
      // counts as off and is switched on.
      _out(data_or_exit(planning_call({.method = "PATCH",
                                       .path = std::string(row_path) + std::to_string(id),
                                       .body = Json{{"enabled", truthy(r.value("enabled", Json(0))) ? 0 : 1}}})));
      return;
    }
  _err(std::string(noun) + " not found: " + std::to_string(id) + " (under environment product mode " +
       std::to_string(pairing) + ")");
}

// The text output writes booleans the Python way, with a capital letter, so JSON's true becomes
// "True".
std::string py_bool(const Json& v) {
  return truthy(v) ? "True" : "False";
}
// Accepts a null row, which is what callers pass when a nested object is missing from an entry. No
// object, no name and an empty name all give the fallback.
std::string name_of(const Json& row, const char* fallback = "") {
  const std::string n = row.is_object() ? json_str(row, "name") : "";
  return n.empty() ? fallback : n;
}

bool text_format(const Args& args) {
  // Only the exact word "text" selects the text form; any other value prints JSON.
  return args.str("format").value_or("json") == "text";
}

void print_context_text(const Json& reply) {
  // Without an environment in the reply this is an empty object, and name_of then puts "?" in the
  // heading.
  const Json env = member_or(reply, "environment", Json::object());
  print_line("[" + name_of(env, "?") + "] " + json_str(env, "description"));
  for (const auto& entry : member_or(reply, "product_modes", Json::array())) {
    print_line("");
    print_line("=== " + name_of(entry.value("product_mode", Json(nullptr))) + " ===");
    // Held in a named variable because items() refers to the object it is called on; looping over
    // items() of a temporary would leave the loop reading a destroyed value. The steps in
    // print_epic_status_text are held for the same reason.
    const Json actions = entry.value("actions", Json::object());
    for (const auto& [type, instructions] : actions.items()) {
      print_line("");
      print_line("-- " + type + " --");
      // Strings are printed raw, with their line breaks intact; dump() would quote and escape
      // them. Other values have no plain form and are shown as JSON.
      print_line(instructions.is_string() ? instructions.get<std::string>() : instructions.dump());
    }
  }
}

void print_promotion_text(const Json& reply) {
  print_line("can_promote: " + py_bool(reply.value("can_promote", Json(false))));
  for (const auto& entry : member_or(reply, "product_modes", Json::array())) {
    print_line("");
    print_line("[" + name_of(entry.value("product_mode", Json(nullptr))) +
               "] can_promote: " + py_bool(entry.value("can_promote", Json(false))));
    // One line per gate, for example "  [FAIL] smoke (required)". Missing flags count as false, so
    // a gate without "passed" shows FAIL and one without "required" shows informational.
    for (const auto& g : entry.value("gates", Json::array()))
      print_line(std::string("  [") + (truthy(g.value("passed", Json(false))) ? "PASS" : "FAIL") + "] " +
                 json_str(g, "gate_name") + " (" +
                 (truthy(g.value("required", Json(false))) ? "required" : "informational") + ")");
  }
  // The verdict is the service's own and is not worked out from the gates above. The blocking
  // gates are joined as mode/gate pairs, such as "web/smoke, api/lint".
  if (!truthy(reply.value("can_promote", Json(false)))) {
    std::vector<std::string> blocking;
    for (const auto& b : member_or(reply, "blocking_gates", Json::array()))
      blocking.push_back(json_str(b, "product_mode") + "/" + json_str(b, "gate_name"));
    print_line("");
    print_line("BLOCKED -- failing required gate(s): " + join(blocking, ", "));
  }
}

// Takes the typed epic as well as the reply, for a heading when the reply has no epic_id. That
// second parameter does not fit the printer signature of read_and_print, so
// cmd_get_epic_promotion_status chooses the format itself.
void print_epic_status_text(const Json& reply, const std::string& epic) {
  const std::string id = json_str(reply, "epic_id");
  print_line("Epic " + (id.empty() ? epic : id));
  for (const auto& env : member_or(reply, "environments", Json::array())) {
    print_line("");
    print_line("=== " + name_of(env.value("environment", Json(nullptr))) + " ===");
    for (const auto& mode : env.value("product_modes", Json::array())) {
      print_line("  [" + name_of(mode.value("product_mode", Json(nullptr))) + "]");
      const Json steps = mode.value("steps", Json::object());
      for (const auto& [action, step] : steps.items()) print_line("    " + action + ": " + json_str(step, "status"));
    }
  }
}

// The request is the same for both formats; only the printing differs. The printer receives the
// whole reply and must cope with absent members itself.
void read_and_print(const Args& args, const char* path, QueryParams query, void (*text)(const Json&)) {
  Json reply = data_or_exit(planning_call({.path = path, .query = std::move(query)}));
  if (text_format(args)) {
    text(reply);
    return;
  }
  _out(reply);
}

}  // namespace

void cmd_list_environments(const Args& args) {
  list_cmd(args, "/environments", "environments");
}
void cmd_add_environment(const Args& args) {
  create_cmd(args, "/environments");
}
void cmd_update_environment(const Args& args) {
  update_cmd(args, "/environments/", args.body(),
             "nothing to update -- pass at least one of --name, --promotion-order, --description, --active");
}
void cmd_delete_environment(const Args& args) {
  delete_cmd(args, "/environments/");
}

void cmd_list_platforms(const Args& args) {
  list_cmd(args, "/platforms", "platforms");
}
void cmd_add_platform(const Args& args) {
  create_cmd(args, "/platforms");
}
void cmd_update_platform(const Args& args) {
  update_cmd(args, "/platforms/", args.body(),
             "nothing to update -- pass at least one of --name, --description, --active");
}
void cmd_delete_platform(const Args& args) {
  delete_cmd(args, "/platforms/");
}

void cmd_list_product_modes(const Args& args) {
  list_cmd(args, "/product-modes", "product_modes");
}
void cmd_add_product_mode(const Args& args) {
  create_cmd(args, "/product-modes");
}
void cmd_update_product_mode(const Args& args) {
  update_cmd(args, "/product-modes/", args.body(),
             "nothing to update -- pass at least one of --name, --description, --active");
}
void cmd_delete_product_mode(const Args& args) {
  delete_cmd(args, "/product-modes/");
}

void cmd_list_environment_product_modes(const Args& args) {
  list_cmd(args, "/environment-product-modes", "environment_product_modes");
}
void cmd_add_environment_product_mode(const Args& args) {
  create_cmd(args, "/environment-product-modes");
}
void cmd_update_environment_product_mode(const Args& args) {
  update_cmd(args, "/environment-product-modes/", args.body(),
             "nothing to update -- pass at least one of --active, --platform-id");
}
void cmd_delete_environment_product_mode(const Args& args) {
  delete_cmd(args, "/environment-product-modes/");
}

void cmd_add_environment_action(const Args& args) {
  // The text may come from either of two options, so it is resolved here and put into the body by
  // hand below, replacing whatever body() holds under that key.
  const auto instructions = long_text(args, "instructions");
  // All three are checked together before the request, so one message names everything that is
  // required. Empty values pass, since only presence is tested.
  if (!args.integer("environment_product_mode_id") || !args.str("action_type") || !instructions)
    _err("--environment-product-mode-id, --action-type, and one of --instructions / --instructions-file are required");
  Json body = args.body();
  body["instructions"] = *instructions;
  _out(data_or_exit(planning_call({.method = "POST", .path = "/environment-actions", .body = body})));
}
void cmd_update_environment_action(const Args& args) {
  Json body = args.body();
  // Added before update_cmd looks at the body, so an instructions file on its own is enough to
  // count as an update.
  if (auto instructions = long_text(args, "instructions")) body["instructions"] = *instructions;
  update_cmd(args, "/environment-actions/", body,
             "nothing to update -- pass at least one of --action-type, --instructions, --instructions-file, --enabled");
}
void cmd_toggle_environment_action(const Args& args) {
  toggle_in_pairing(args, "/environment-actions", "environment_actions", "/environment-actions/", "environment action");
}
void cmd_delete_environment_action(const Args& args) {
  delete_cmd(args, "/environment-actions/");
}

void cmd_add_environment_gate(const Args& args) {
  // Passing false keeps the default "active" out of the body; the switch for a gate is "enabled",
  // as the toggle and update commands show.
  create_cmd(args, "/environment-gates", false);
}
void cmd_update_environment_gate(const Args& args) {
  update_cmd(args, "/environment-gates/", args.body(),
             "nothing to update -- pass at least one of --gate-name, --description, --required, --enabled");
}
void cmd_toggle_environment_gate(const Args& args) {
  // The reply's member is "environment_promotion_gates" although the route is
  // "/environment-gates"; with the wrong member name the list would come back empty and each gate
  // would be reported as not found.
  toggle_in_pairing(args, "/environment-gates", "environment_promotion_gates", "/environment-gates/",
                    "environment promotion gate");
}
void cmd_delete_environment_gate(const Args& args) {
  delete_cmd(args, "/environment-gates/");
}

void cmd_get_environment_context(const Args& args) {
  read_and_print(args, "/get-environment-context", as_query(args.body()), print_context_text);
}

void cmd_get_promotion_status(const Args& args) {
  // The checks text is passed through as given; the service reads it.
  read_and_print(args, "/get-promotion-status", as_query(args.body()), print_promotion_text);
}

void cmd_set_epic_promotion_step(const Args& args) {
  Json body = args.body();
  if (auto detail = args.str("detail")) {
    // Detail that parses as JSON is sent as that value, anything else as plain text: {"run": 7}
    // becomes an object and 12 a number, while "all done" without quotes stays a string.
    auto parsed = parse_json(*detail);
    body["detail"] = parsed ? *parsed : Json(*detail);
  }
  // The check results a promote rests on; the service refuses a passed promote they do not support.
  if (auto checks = args.str("checks")) body["checks"] = *checks;
  _out(data_or_exit(planning_call({.method = "POST", .path = "/epic-promotion-steps", .body = body})));
}

void cmd_get_epic_promotion_status(const Args& args) {
  const std::string epic = args.value("epic");
  Json reply = data_or_exit(planning_call(
      {.path = "/get-epic-promotion-status", .query = {{"project", args.value("project")}, {"epic", epic}}}));
  // The epic is passed along as typed, for the heading when the reply does not name it.
  if (text_format(args)) {
    print_epic_status_text(reply, epic);
    return;
  }
  _out(reply);
}

}  // namespace kav::planning::commands
