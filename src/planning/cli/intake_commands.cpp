// Intake entries.
#include "cli/output.hpp"
#include "planning/cli/handlers.hpp"

namespace kav::planning::commands {
namespace {

using cli::_err;
using cli::_out;

}  // namespace

void cmd_get_intake(const Args& args) {
  const auto type = args.str("type");
  // The type is optional here, so the check applies only when one is given; cmd_add_intake and
  // cmd_delete_intake check theirs unconditionally.
  if (type && *type != "feature" && *type != "bug" && *type != "security" && *type != "skill-modification")
    _err("--type must be feature, bug, security, or skill-modification");
  auto r = planning_call({.path = "/intake",
                          .query = {{"project", args.value("project")},
                                    {"type", type},
                                    {"phase_id", opt_int_text(args, "phase_id")},
                                    {"service_id", opt_int_text(args, "service_id")}}});
  _out(member_or(data_or_exit(r), "intake", Json::array()));
}

void cmd_add_intake(const Args& args) {
  const std::string type = args.value("type");
  if (type != "bug" && type != "feature") _err("--type must be bug or feature");
  data_or_exit(planning_call({.method = "POST", .path = "/intake", .body = args.body()}));
  // Title and type are repeated from the arguments; nothing is read from the service's reply.
  _out(Json{{"ok", true}, {"title", args.value("title")}, {"type", type}});
}

void cmd_update_intake(const Args& args) {
  // The value is dereferenced unchecked, so --id has to be present by the time this runs.
  const int64_t id = *args.integer("id");
  // Tested before the body is built, so the user gets this explanation and no request is sent.
  if (args.str("status"))
    _err("--status cannot be set: intake entries have no status (plan the item, or delete it with delete-intake)");
  const Json body = args.body();
  if (body.empty()) _err("at least one of --priority, --notes, --status is required");
  data_or_exit(planning_call({.method = "PATCH", .path = "/intake/" + std::to_string(id), .body = body}));
  _out(Json{{"ok", true}, {"id", id}});
}

// Deletion goes by id, so the entries are listed first and searched for the title. With two
// entries titled "Login" of the same type, the first in the listing is deleted and the second
// stays.
void cmd_delete_intake(const Args& args) {
  const std::string project = args.value("project");
  const std::string type = args.value("type");
  if (type != "feature" && type != "bug" && type != "skill-modification" && type != "security")
    _err("--type must be feature, bug, skill-modification, or security");
  const std::string title = args.value("title");
  // The project and type filter the listing, so the loop has only the title left to compare.
  Json listed = data_or_exit(planning_call({.path = "/intake", .query = {{"project", project}, {"type", type}}}));
  for (const auto& entry : member_or(listed, "intake", Json::array())) {
    // The object test comes first because the keyed reads after it need an object. An entry whose
    // id is not an integer is passed over, as the id goes into the path.
    if (!entry.is_object() || json_str(entry, "title") != title || !entry["id"].is_number_integer()) continue;
    const int64_t id = entry["id"].get<int64_t>();
    // A refused deletion is a failure, not "nothing deleted".
    data_or_exit(
        planning_call({.method = "DELETE", .path = "/intake/" + std::to_string(id), .query = {{"project", project}}}));
    _out(Json{{"ok", true}, {"deleted", 1}});
    // Leaving after the first match is what keeps the reported count of 1 true.
    return;
  }
  _out(Json{{"ok", true}, {"deleted", 0}});
}

}  // namespace kav::planning::commands
