// Epics.
#include <regex>

#include "cli/output.hpp"
#include "planning/cli/handlers.hpp"

namespace kav::planning::commands {
namespace {
using cli::_err;
using cli::_out;
}  // namespace

// A reply without an "epics" member prints an empty array, while a refused request ends the
// command inside data_or_exit.
void cmd_list_epics(const Args& args) {
  auto r = planning_call({.path = "/epics",
                          .query = {{"project", args.value("project")},
                                    {"done", opt_int_text(args, "done")},
                                    {"phase_id", opt_int_text(args, "phase_id")}}});
  _out(member_or(data_or_exit(r), "epics", Json::array()));
}

void cmd_add_epic(const Args& args) { create_once(args, "/epics", "epic", "epic_id"); }

// The whole body is sent, but the output names only which of the two fields it held: a body with
// just dependencies prints updated as ["dependencies"].
void cmd_update_epic(const Args& args) {
  const Json body = args.body();
  Json updated = Json::array();
  for (const char* field : {"description", "dependencies"})
    if (body.contains(field)) updated.push_back(field);
  if (updated.empty()) _err("at least one of --description, --dependencies is required");
  const std::string epic = args.value("epic");
  data_or_exit(planning_call({.method = "PATCH", .path = "/epics/" + seg(epic), .body = body}));
  _out(Json{{"ok", true}, {"epic_id", epic}, {"updated", updated}});
}

void cmd_archive_epic(const Args& args) {
  const std::string epic = args.value("epic");
  auto r = planning_call(
      {.method = "PATCH", .path = "/epics/" + seg(epic) + "/archive", .body = Json{{"project_name", args.value("project")}}});
  if (r) {
    // A successful reply still counts as not found unless its ok member is true.
    if (!r->value("ok", false)) _err("epic not found: " + epic);
    _out(Json{{"ok", true}, {"epic_id", epic}, {"active", 0}});
    return;
  }
  // The 404 test comes first so that it keeps its own message. The next test ends the command for
  // every other status but 409, so only that one reaches the skip below.
  if (r.error().status == 404) _err("epic not found: " + epic);
  if (r.error().status != 409) _err(refusal_text(r.error()));  // only the "active stories" refusal is a documented skip
  // "3 active stories" gives "3". The pattern stops at "stor" so that "1 active story" matches
  // too.
  static const std::regex count(R"((\d+) active stor)");
  const std::string text = refusal_text(r.error());
  std::smatch m;
  // A refusal text without a readable count is reported as 1.
  const std::string n = std::regex_search(text, m, count) ? m[1].str() : "1";
  _out(Json{{"ok", false},
            {"epic_id", epic},
            {"skipped", true},
            {"reason", n + " story/stories still active; archive them first"}});
}

void cmd_rename_epic(const Args& args) {
  const std::string epic = args.value("epic");
  const std::string new_id = args.value("new_epic_id");
  // Only the new id is held to this shape; the old one is sent as given, so an epic whose present
  // id has another form can still be renamed.
  static const std::regex shape(R"(^EPIC-[0-9]+$)");
  if (!std::regex_match(new_id, shape)) _err("--new-epic-id must look like EPIC-<number>: got '" + new_id + "'");
  auto r = planning_call({.method = "PATCH",
                          .path = "/epics/" + seg(epic) + "/rename",
                          .body = Json{{"project_name", args.value("project")}, {"new_epic_id", new_id}}});
  if (!r) {
    const std::string text = refusal_text(r.error());
    // The fallback keeps the error from being blank when the refusal carries no text.
    _err(!text.empty() ? text : "could not rename " + epic);
  }
  _out(Json{{"ok", true}, {"old_epic_id", epic}, {"new_epic_id", new_id}});
}

}  // namespace kav::planning::commands
