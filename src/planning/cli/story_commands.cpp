// Stories, their context and dependency gate, comments and summaries.
#include <filesystem>

#include "cli/output.hpp"
#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "planning/cli/handlers.hpp"

namespace kav::planning::commands {
namespace {

using cli::_err;
using cli::_out;

// PATCH one story field; a refusal reads "story not found: {story}".
void patch_story_field(const Args& args, const char* field, const Json& value) {
  // The id is used as typed, without trimming or upper-casing.
  const std::string story = args.value("story");
  auto r = planning_call({.method = "PATCH",
                          .path = "/stories/" + seg(story),
                          .body = Json{{"project_name", args.value("project")}, {field, value}}});
  if (!r) _err("story not found: " + story);
  // Echoes the value that was sent; the service's reply is not read.
  _out(Json{{"ok", true}, {"story_id", story}, {field, value}});
}

// A file's text for the summary commands, or nullopt when it cannot be read.
std::optional<std::string> read_text_file(const std::string& path) {
  std::error_code ec;
  // Checking for a regular file first keeps a directory from being opened as text.
  return std::filesystem::is_regular_file(path, ec) ? read_file(path) : std::nullopt;
}

}  // namespace

void cmd_get_story(const Args& args) {
  const std::string story = args.value("story");
  auto r = planning_call({.path = "/stories/" + seg(story), .query = {{"project", args.value("project")}}});
  // A refusal, a reply without the story and a null story all get the same message. The order
  // matters: the reply may be read only after the first test.
  if (!r || !r->contains("story") || (*r)["story"].is_null()) _err("story not found: " + story);
  _out((*r)["story"]);
}

// Builds one object from three services. The planning reply is required; the active phase and the
// main service are extras whose fields stay null when they cannot be fetched.
void cmd_get_context(const Args& args) {
  const std::string project = args.value("project");
  const std::string story = normalised(args.value("story"));
  auto r = planning_call({.path = "/context", .query = {{"project", project}, {"story", story}}});
  if (!r) _err("story not found: " + story);
  const Json& d = *r;
  // Members read with member_or get their default even when the service sends null, so lists stay
  // lists. Dependencies count as met when the reply does not say.
  Json out{{"story", member_or(d, "story", nullptr)},
           {"comments", member_or(d, "comments", Json::array())},
           {"epic", member_or(d, "epic", Json::object())},
           {"dependencies_met", member_or(d, "dependencies_met", true)},
           {"unmet_dependencies", member_or(d, "unmet_dependencies", Json::array())},
           {"service", d.value("service", Json(nullptr))},
           {"service_warning", d.value("service_warning", Json(nullptr))},
           {"effective_working_path", d.value("effective_working_path", Json(nullptr))},
           {"active_phase_id", nullptr},
           {"active_phase_name", nullptr},
           {"active_service_id", nullptr},
           {"active_service_name", nullptr}};
  // look_up hides failures, so an unavailable core service does not fail the command.
  if (auto phase = look_up(peer("core"), {.path = "/phases/active", .query = {{"project", project}}});
      phase && phase->is_object()) {
    out["active_phase_id"] = phase->value("id", Json(nullptr));
    out["active_phase_name"] = phase->value("name", Json(nullptr));
  }
  // The subscript on this non-const object inserts a null when "services" is missing, so is_array
  // is simply false and the block is skipped.
  if (auto services = look_up(peer("infrastructure"),
                              {.path = "/services", .query = {{"project_name", project}}, .env = "INFRA_SERVICE_URL"});
      services && services->is_object() && (*services)["services"].is_array()) {
    for (const auto& s : (*services)["services"])
      if (s.is_object() && json_str(s, "name") == "main") {
        out["active_service_id"] = s.value("id", Json(nullptr));
        out["active_service_name"] = s.value("name", Json(nullptr));
        // The first service named exactly "main" wins; later duplicates are ignored.
        break;
      }
  }
  _out(out);
}

void cmd_check_deps(const Args& args) {
  const std::string story = normalised(args.value("story"));
  auto r = planning_call({.path = "/check-deps", .query = {{"project", args.value("project")}, {"story", story}}});
  if (!r) _err("story not found: " + story);
  // Renames the service's members for output: dependencies_met becomes met and unmet_dependencies
  // becomes unmet. The id falls back to the normalised one that was asked for.
  _out(Json{{"story_id", member_or(*r, "story_id", story)},
            {"met", member_or(*r, "dependencies_met", true)},
            {"unmet", member_or(*r, "unmet_dependencies", Json::array())}});
}

void cmd_list_stories(const Args& args) {
  // Epic, status, active and phase_id are optional filters; the integers are turned into text
  // because query values are strings.
  auto r = planning_call({.path = "/stories",
                          .query = {{"project", args.value("project")},
                                    {"epic", args.str("epic")},
                                    {"status", args.str("status")},
                                    {"active", opt_int_text(args, "active")},
                                    {"phase_id", opt_int_text(args, "phase_id")}}});
  _out(member_or(data_or_exit(r), "stories", Json::array()));
}

void cmd_add_story(const Args& args) { create_once(args, "/stories", "story", "story_id"); }

void cmd_update_story(const Args& args) {
  const std::string story = args.value("story");
  const Json body = args.body();
  // With no field option given, the body still holds one entry, so a size of 1 means there is
  // nothing to change. A further entry that is sent by default would defeat this test.
  if (body.size() == 1)
    _err("at least one of --title, --user-story, --acceptance-criteria, --dependencies, --token-usage is required");
  Json reply = data_or_exit(planning_call({.method = "PATCH", .path = "/stories/" + seg(story), .body = body}));
  _out(Json{{"ok", true}, {"story_id", story}, {"updated", member_or(reply, "updated", Json::array())}});
}

void cmd_set_status(const Args& args) {
  const std::string status = args.value("status");
  // Checked here because patch_story_field reports any refusal as "story not found", which would
  // hide a wrong status.
  if (status != "approved" && status != "completed" && status != "in_review" && status != "pending")
    _err("--status must be one of: approved, completed, in_review, pending");
  patch_story_field(args, "status", status);
}

void cmd_set_branch(const Args& args) { patch_story_field(args, "branch", args.value("branch")); }

void cmd_set_title(const Args& args) { patch_story_field(args, "title", args.value("title")); }

void cmd_set_priority(const Args& args) {
  const std::string priority = args.value("priority");
  // The story wins when both options are given, and an empty --story counts as not given, so the
  // command then falls through to the epic.
  if (auto story = args.str("story"); story && !story->empty()) {
    patch_story_field(args, "priority", priority);
    return;
  }
  const auto epic = args.str("epic");
  if (!epic || epic->empty()) _err("one of --story or --epic is required");
  auto r = planning_call({.method = "PATCH",
                          .path = "/epics/" + seg(*epic),
                          .body = Json{{"project_name", args.value("project")}, {"priority", priority}}});
  // A 404 alone means the epic is missing; other refusals keep the service's own text.
  if (!r) _err(r.error().status == 404 ? "epic not found: " + *epic : refusal_text(r.error()));
  _out(Json{{"ok", true}, {"epic_id", *epic}, {"priority", priority}});
}

void cmd_set_service(const Args& args) {
  const int64_t service_id = *args.integer("service_id");
  const auto story = args.str("story");
  const auto epic = args.str("epic");
  const bool on_story = story && !story->empty();
  // After this check one of the two ids is non-empty, which makes the dereference below valid. As
  // with the priority, the story wins over the epic.
  if (!on_story && (!epic || epic->empty())) _err("one of --story or --epic is required");
  const std::string id = on_story ? *story : *epic;
  auto r = planning_call({.method = "PATCH",
                          .path = (on_story ? "/stories/" : "/epics/") + seg(id),
                          .body = Json{{"project_name", args.value("project")}, {"service_id", service_id}}});
  if (!r) {
    // refusal_text is empty only when the reply's error member is an empty string, because a
    // missing one yields "HTTP 404" or the like. The "not found" message covers that one case.
    if (const std::string text = refusal_text(r.error()); !text.empty()) _err(text);
    _err((on_story ? "story not found: " : "epic not found: ") + id);
  }
  _out(Json{{"ok", true}, {on_story ? "story_id" : "epic_id", id}, {"service_id", service_id}});
}

void cmd_set_active(const Args& args) {
  const int64_t active = *args.integer("active");
  const std::string story = args.value("story");
  auto r = planning_call({.method = "PATCH",
                          .path = "/stories/" + seg(story),
                          .body = Json{{"project_name", args.value("project")}, {"active", active}}});
  if (!r) {
    if (r.error().status == 404) _err("story not found: " + story);
    // Only the service's own "cannot deactivate" refusal is explained; anything else stands as it is.
    if (r.error().status != 409) _err(refusal_text(r.error()));
    // The refusal's text is placed in the quotes as the story's status, so a 409 with the error
    // "pending" reads "status is 'pending'". This depends on the service sending the bare status
    // as its error.
    _err("cannot deactivate story " + story + ": status is '" + refusal_text(r.error()) +
         "', must be \"completed\" to archive");
  }
  _out(Json{{"ok", true}, {"story_id", story}, {"active", active}});
}

void cmd_set_summary(const Args& args) {
  const std::string story = normalised(args.value("story"));
  std::string summary = args.str("summary").value_or("");
  // A summary file replaces the --summary text when both are given.
  if (auto file = args.str("summary_file")) {
    auto content = read_text_file(*file);
    if (!content) _err("cannot read summary file: [Errno 2] No such file or directory: '" + *file + "'");
    summary = *content;
  }
  summary = strip(summary);
  // A blank summary is sent as null instead of an empty string, and the output then reports
  // summary_set as false. Running the command with neither option therefore also sends null.
  const Json value = summary.empty() ? Json(nullptr) : Json(summary);
  auto r = planning_call({.method = "PATCH",
                          .path = "/stories/" + seg(story),
                          .body = Json{{"project_name", args.value("project")}, {"summary", value}}});
  if (!r) _err("story not found: " + story);
  _out(Json{{"ok", true}, {"story_id", story}, {"summary_set", !summary.empty()}});
}

void cmd_list_summaries(const Args& args) {
  auto r = planning_call(
      {.path = "/task-summaries", .query = {{"project", args.value("project")}, {"epic", args.value("epic")}}});
  _out(member_or(data_or_exit(r), "summaries", Json::array()));
}

void cmd_upsert_task_summary(const Args& args) {
  const std::string file = args.value("file");
  auto content = read_text_file(file);
  if (!content) _err("file not found: " + file);
  // The id is upper-cased but not trimmed, unlike in the commands that call normalised().
  const std::string story = to_upper(args.value("story"));
  // The content passes through sanitize_utf8, so a file with invalid bytes is still sent, whereas
  // long_text refuses such a file for rule bodies.
  Json reply = data_or_exit(planning_call(
      {.method = "POST",
       .path = "/task-summaries",
       .body = Json{{"project_name", args.value("project")}, {"story_id", story}, {"content", sanitize_utf8(*content)}}}));
  // The local clock stands in when the reply has no updated_at.
  _out(Json{{"ok", true}, {"story_id", story}, {"updated_at", member_or(reply, "updated_at", local_minute(now()))}});
}

void cmd_list_comments(const Args& args) {
  const std::string story = normalised(args.value("story"));
  _out(member_or(data_or_exit(planning_call({.path = "/stories/" + seg(story) + "/comments"})), "comments",
                 Json::array()));
}

void cmd_add_comment(const Args& args) {
  const std::string story = normalised(args.value("story"));
  std::string author = strip(args.str("author").value_or("claude"));
  // The default author is needed twice: above for a missing option, here for one that is blank
  // after trimming.
  if (author.empty()) author = "claude";
  // The POST needs the project's name, which this command takes from the story itself. If the
  // story cannot be read, the project stays null and the comment is still posted, leaving the
  // service to accept or refuse it.
  auto found = planning_call({.path = "/stories/" + seg(story)});
  Json project = nullptr;
  if (found && found->contains("story") && (*found)["story"].is_object())
    project = (*found)["story"].value("project_name", Json(nullptr));
  Json reply = data_or_exit(
      planning_call({.method = "POST",
                     .path = "/stories/" + seg(story) + "/comments",
                     .body = Json{{"project_name", project}, {"author", author}, {"body", strip(args.value("body"))}}}));
  // Prints the trimmed author and normalised story id as sent; created_at comes from the reply, or
  // from the local clock when absent.
  _out(Json{{"ok", true},
            {"story_id", story},
            {"author", author},
            {"created_at", member_or(reply, "created_at", local_seconds(now()))}});
}

}  // namespace kav::planning::commands
