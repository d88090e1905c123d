// Project rename, phase activation and the import of descriptions from Markdown plans.
#include <algorithm>
#include <filesystem>

#include "cli/output.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "planning/cli/epic_markdown.hpp"
#include "planning/cli/handlers.hpp"
#include "platform/providers/registry.hpp"
#include "platform/providers/seams.hpp"

namespace kav::planning::commands {
namespace {

using cli::_err;
using cli::_out;

// A missing key, a null, a non-string value and a non-object all count as empty, so the import can
// treat them alike.
bool empty_text(const Json& obj, const char* key) {
  return !obj.is_object() || !obj.contains(key) || !obj[key].is_string() || obj[key].get<std::string>().empty();
}

}  // namespace

void cmd_rename_project(const Args& args) {
  _out(data_or_exit(planning_call({.method = "POST",
                                   .path = "/projects/" + seg(args.value("project")) + "/rename",
                                   .body = Json{{"new_name", args.value("new_name")}}})));
}

void cmd_activate_phase(const Args& args) {
  // phase_id must have been given, because the optional is dereferenced without a test.
  _out(data_or_exit(planning_call(
      {.method = "POST",
       .path = "/phases/activate-carry-forward",
       .body = Json{{"project_name", args.value("project")}, {"target_phase_id", *args.integer("phase_id")}}})));
}

// Finds the project's checkout, parses each epic file in it and sends descriptions, user stories
// and acceptance criteria for entries whose stored text reads as empty. A failed update is left
// out of the counts and does not stop the run.
void cmd_import_descriptions(const Args& args) {
  const std::string project = args.value("project");
  auto found = cli::request(peer("core"), {.path = "/projects/" + encode_path_segment(project)});
  if (!found) _err("project not found: " + project + " (" + http_error_text(found.error()) + ")");
  std::string root = strip(json_str(*found, "path"));
  // A recorded path wins. Without one, the workspace provider supplies a checkout of the
  // github_url, and with neither there is nothing to read.
  if (root.empty()) {
    const std::string url = strip(json_str(*found, "github_url"));
    if (url.empty()) _err("project '" + project + "' has no path or github_url; cannot import descriptions");
    auto clone = providers::resolve<providers::WorkspaceProvider>()->get_workspace_path(project, "", url);
    if (!clone) _err("git clone failed: " + clone.error());
    root = *clone;
  }
  const auto dir = std::filesystem::path(root) / "documentation" / "project-management" / "pending-work" / "Epics";
  std::error_code ec;
  // With the error code passed, a file system error yields false and ends in this message instead
  // of an exception.
  if (!std::filesystem::is_directory(dir, ec)) _err("Epics directory not found: " + dir.string());
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    // The prefix matches in any case but the extension must be lower case: "epic-3.md" is taken,
    // "EPIC-3.MD" is not.
    if (e.is_regular_file(ec) && to_upper(name).starts_with("EPIC-") && name.ends_with(".md")) files.push_back(e.path());
  }
  // Directory iteration has no specified order; sorting makes the order of updates repeatable.
  std::sort(files.begin(), files.end());
  // The import goes through the commands' own client (retries, credential).
  const Peer& planning = peer("planning");
  int epics_updated = 0, stories_updated = 0;
  for (const auto& f : files) {
    // The file name is the epic's id: "epic-3.md" updates EPIC-3.
    const std::string epic = to_upper(f.stem().string());
    auto content = read_file(f);
    if (!content) continue;
    const EpicFile parsed = parse_epic_file(*content);
    if (parsed.description) {
      auto current = cli::request(planning, {.path = "/epics/" + seg(epic), .query = {{"project", project}}});
      const bool empty = !current || empty_text(current->value("epic", Json::object()), "description");
      // The PATCH sits in the condition after the emptiness test, so it is sent only for an empty
      // description and counted only when it succeeds.
      if (empty && cli::request(planning, {.method = "PATCH",
                                           .path = "/epics/" + seg(epic),
                                           .body = Json{{"project_name", project}, {"description", *parsed.description}}}))
        ++epics_updated;
    }
    for (const auto& s : parsed.stories) {
      if (!s.user_story && !s.acceptance_criteria) continue;
      auto current = cli::request(planning, {.path = "/stories/" + seg(s.story_id)});
      // Without a stored story, the empty object makes both fields read as empty, so whatever the
      // file holds is sent.
      const Json stored = current ? current->value("story", Json::object()) : Json::object();
      Json patch{{"project_name", project}};
      if (s.user_story && empty_text(stored, "user_story")) patch["user_story"] = *s.user_story;
      if (s.acceptance_criteria && empty_text(stored, "acceptance_criteria"))
        patch["acceptance_criteria"] = *s.acceptance_criteria;
      // The patch starts with project_name alone, so a size of 1 means no text needs sending. A
      // story with both texts sent still counts once.
      if (patch.size() > 1 &&
          cli::request(planning, {.method = "PATCH", .path = "/stories/" + seg(s.story_id), .body = patch}))
        ++stories_updated;
    }
  }
  _out(Json{{"ok", true}, {"epics_updated", epics_updated}, {"stories_updated", stories_updated}});
}

}  // namespace kav::planning::commands
