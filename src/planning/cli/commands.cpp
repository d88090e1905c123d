// Planning commands for work items: epics, stories, intake, comments, summaries.
#include "planning/cli/commands.hpp"

#include <filesystem>
#include <regex>

#include "cli/client.hpp"
#include "cli/output.hpp"
#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "core/client/core_client.hpp"
#include "planning/cli/epic_markdown.hpp"
#include "planning/cli/planning_client.hpp"
#include "platform/providers/registry.hpp"
#include "platform/providers/seams.hpp"
#include "runtime/contexts.hpp"
#include "runtime/http_client.hpp"

namespace kav::planning {
namespace {

using namespace kav::cli;

PlanningClient client() { return PlanningClient::from_context(); }

std::string normalised(const std::string& story) { return to_upper(strip(story)); }

// Values that must all be present (an empty value counts as missing).
bool all_given(const Args& args, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    auto v = args.str(n);
    if (!v || v->empty()) return false;
  }
  return true;
}

std::optional<std::string> text(const Args& args, const char* name) { return args.str(name); }

// Creation commands send empty text and a zero id as null.
Json empty_as_null(const std::optional<std::string>& v) { return v && !v->empty() ? Json(*v) : Json(nullptr); }
Json zero_as_null(const std::optional<int64_t>& v) { return v && *v != 0 ? Json(*v) : Json(nullptr); }

std::optional<std::string> opt_int_text(const Args& args, const char* name) {
  if (auto v = args.integer(name)) return std::to_string(*v);
  return std::nullopt;
}

Json member_or(const std::optional<Json>& data, const char* key, Json fallback) {
  if (data && data->is_object() && data->contains(key) && !(*data)[key].is_null()) return (*data)[key];
  return fallback;
}

// A single GET with the CLI credential; any failure counts as nothing found.
std::optional<Json> lookup(const std::string& url) {
  http::HeaderList headers;
  if (auto auth = resolve_auth_header(url)) headers.push_back(*auth);
  auto res = http_request("GET", url, headers, std::nullopt, 10000);
  if (!res || res->status < 200 || res->status >= 300) return std::nullopt;
  return parse_json(res->body);
}

// ---- stories and context ----

void cmd_get_story(const Args& args) {
  if (!all_given(args, {"project", "story"})) _err("--project and --story are required");
  const std::string story = *args.str("story");
  auto r = client().call("GET", "/stories/" + seg(story), std::nullopt, {{"project", args.str("project")}});
  if (!r.data || !r.data->contains("story") || (*r.data)["story"].is_null()) _err("story not found: " + story);
  _out((*r.data)["story"]);
}

void cmd_get_context(const Args& args) {
  if (!all_given(args, {"project", "story"})) _err("--project and --story are required");
  const std::string project = *args.str("project");
  const std::string story = normalised(*args.str("story"));
  auto r = client().call("GET", "/context", std::nullopt, {{"project", project}, {"story", story}});
  if (!r.data) _err("story not found: " + story);
  const Json& d = *r.data;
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
  const std::string core = core::core_service_url();
  if (auto phase = lookup(build_url(core, "/phases/active", {{"project", project}})); phase && phase->is_object()) {
    out["active_phase_id"] = phase->value("id", Json(nullptr));
    out["active_phase_name"] = phase->value("name", Json(nullptr));
  }
  const std::string infra = resolve_service_url("INFRA_SERVICE_URL", "infrastructure", "http://localhost:7849");
  if (auto services = lookup(build_url(infra, "/services", {{"project_name", project}}));
      services && services->is_object() && (*services)["services"].is_array()) {
    for (const auto& s : (*services)["services"])
      if (s.is_object() && json_str(s, "name") == "main") {
        out["active_service_id"] = s.value("id", Json(nullptr));
        out["active_service_name"] = s.value("name", Json(nullptr));
        break;
      }
  }
  _out(out);
}

void cmd_check_deps(const Args& args) {
  if (!all_given(args, {"project", "story"})) _err("--project and --story are required");
  const std::string story = normalised(*args.str("story"));
  auto r = client().call("GET", "/check-deps", std::nullopt, {{"project", args.str("project")}, {"story", story}});
  if (!r.data) _err("story not found: " + story);
  _out(Json{{"story_id", member_or(r.data, "story_id", story)},
            {"met", member_or(r.data, "dependencies_met", true)},
            {"unmet", member_or(r.data, "unmet_dependencies", Json::array())}});
}

// The reply's data, or exit with the refusal.
Json data_or_exit(const PlanningReply& r) {
  if (!r.data) _err(r.refusal.value_or("no reply"));
  return *r.data;
}

void cmd_list_stories(const Args& args) {
  const std::string project = required_str(args, "project");
  auto r = client().call("GET", "/stories", std::nullopt,
                         {{"project", project},
                          {"epic", text(args, "epic")},
                          {"status", text(args, "status")},
                          {"active", opt_int_text(args, "active")},
                          {"phase_id", opt_int_text(args, "phase_id")}});
  _out(member_or(data_or_exit(r), "stories", Json::array()));
}

void cmd_list_epics(const Args& args) {
  const std::string project = required_str(args, "project");
  auto r = client().call("GET", "/epics", std::nullopt,
                         {{"project", project}, {"done", opt_int_text(args, "done")}, {"phase_id", opt_int_text(args, "phase_id")}});
  _out(member_or(data_or_exit(r), "epics", Json::array()));
}

// ---- epics ----

void cmd_add_epic(const Args& args) {
  if (!all_given(args, {"project", "epic", "name"})) _err("--project, --epic, and --name are required");
  const std::string epic = *args.str("epic");
  Json body{{"project_name", *args.str("project")},
            {"epic_id", epic},
            {"name", *args.str("name")},
            {"description", empty_as_null(text(args, "description"))},
            {"priority", empty_as_null(text(args, "priority"))},
            {"phase_id", zero_as_null(args.integer("phase_id"))},
            {"service_id", zero_as_null(args.integer("service_id"))},
            {"dependencies", empty_as_null(text(args, "dependencies"))}};
  auto r = client().call("POST", "/epics", body);
  // Adding an epic that exists is not an error: the command can be repeated.
  if (!r.data && r.refusal->find("already exists") == std::string::npos) _err(*r.refusal);
  _out(Json{{"ok", true}, {"epic_id", epic}});
}

void cmd_update_epic(const Args& args) {
  if (!all_given(args, {"project", "epic"})) _err("--project and --epic are required");
  const auto description = text(args, "description");
  const auto dependencies = text(args, "dependencies");
  if (!description && !dependencies) _err("at least one of --description, --dependencies is required");
  const std::string epic = *args.str("epic");
  Json body{{"project_name", *args.str("project")}};
  Json updated = Json::array();
  if (description) {
    body["description"] = *description;
    updated.push_back("description");
  }
  if (dependencies) {
    body["dependencies"] = *dependencies;
    updated.push_back("dependencies");
  }
  data_or_exit(client().call("PATCH", "/epics/" + seg(epic), body));
  _out(Json{{"ok", true}, {"epic_id", epic}, {"updated", updated}});
}

void cmd_archive_epic(const Args& args) {
  if (!all_given(args, {"project", "epic"})) _err("--project and --epic are required");
  const std::string epic = *args.str("epic");
  auto r = client().call("PATCH", "/epics/" + seg(epic) + "/archive", Json{{"project_name", *args.str("project")}});
  if (r.data) {
    if (!r.data->value("ok", false)) _err("epic not found: " + epic);
    _out(Json{{"ok", true}, {"epic_id", epic}, {"active", 0}});
    return;
  }
  if (r.refusal->find("not found") != std::string::npos) _err("epic not found: " + epic);
  if (r.status != 409) _err(*r.refusal);  // only the "active stories" refusal is a documented skip
  static const std::regex count(R"((\d+) active stor)");
  std::smatch m;
  const std::string n = std::regex_search(*r.refusal, m, count) ? m[1].str() : "1";
  _out(Json{{"ok", false},
            {"epic_id", epic},
            {"skipped", true},
            {"reason", n + " story/stories still active; archive them first"}});
}

void cmd_rename_epic(const Args& args) {
  if (!all_given(args, {"project", "epic", "new_epic_id"})) _err("--project, --epic, and --new-epic-id are required");
  const std::string epic = *args.str("epic");
  const std::string new_id = *args.str("new_epic_id");
  static const std::regex shape(R"(^EPIC-[0-9]+$)");
  if (!std::regex_match(new_id, shape)) _err("--new-epic-id must look like EPIC-<number>: got '" + new_id + "'");
  auto r = client().call("PATCH", "/epics/" + seg(epic) + "/rename",
                         Json{{"project_name", *args.str("project")}, {"new_epic_id", new_id}});
  if (!r.data) _err(r.refusal && !r.refusal->empty() ? *r.refusal : "could not rename " + epic);
  _out(Json{{"ok", true}, {"old_epic_id", epic}, {"new_epic_id", new_id}});
}

// ---- story fields ----

void cmd_add_story(const Args& args) {
  if (!all_given(args, {"project", "epic", "story", "title"}))
    _err("--project, --epic, --story, and --title are required");
  const std::string story = *args.str("story");
  Json body{{"project_name", *args.str("project")},
            {"epic_id", *args.str("epic")},
            {"story_id", story},
            {"title", *args.str("title")},
            {"type", empty_as_null(text(args, "type"))},
            {"effort", empty_as_null(text(args, "effort"))},
            {"priority", empty_as_null(text(args, "priority"))},
            {"dependencies", empty_as_null(text(args, "dependencies"))},
            {"user_story", empty_as_null(text(args, "user_story"))},
            {"acceptance_criteria", empty_as_null(text(args, "criteria"))},
            {"phase_id", zero_as_null(args.integer("phase_id"))},
            {"service_id", zero_as_null(args.integer("service_id"))}};
  auto r = client().call("POST", "/stories", body);
  if (!r.data && r.refusal->find("already exists") == std::string::npos) _err(*r.refusal);
  _out(Json{{"ok", true}, {"story_id", story}});
}

void cmd_update_story(const Args& args) {
  if (!all_given(args, {"project", "story"})) _err("--project and --story are required");
  const std::string story = *args.str("story");
  Json body{{"project_name", *args.str("project")}};
  for (const char* f : {"title", "user_story", "acceptance_criteria", "dependencies"})
    if (auto v = text(args, f)) body[f] = *v;
  if (auto t = args.number("token_usage")) body["token_usage"] = *t;
  if (body.size() == 1)
    _err("at least one of --title, --user-story, --acceptance-criteria, --dependencies, --token-usage is required");
  Json reply = data_or_exit(client().call("PATCH", "/stories/" + seg(story), body));
  _out(Json{{"ok", true}, {"story_id", story}, {"updated", member_or(reply, "updated", Json::array())}});
}

// PATCH one story field; a refusal reads "story not found: {story}".
void patch_story_field(const Args& args, const char* field, const Json& value) {
  const std::string story = *args.str("story");
  auto r = client().call("PATCH", "/stories/" + seg(story), Json{{"project_name", *args.str("project")}, {field, value}});
  if (!r.data) _err("story not found: " + story);
  _out(Json{{"ok", true}, {"story_id", story}, {field, value}});
}

void cmd_set_status(const Args& args) {
  if (!all_given(args, {"project", "story", "status"})) _err("--project, --story, and --status are required");
  const std::string status = *args.str("status");
  if (status != "approved" && status != "completed" && status != "in_review" && status != "pending")
    _err("--status must be one of: approved, completed, in_review, pending");
  patch_story_field(args, "status", status);
}

void cmd_set_branch(const Args& args) {
  if (!all_given(args, {"project", "story", "branch"})) _err("--project, --story, and --branch are required");
  patch_story_field(args, "branch", *args.str("branch"));
}

void cmd_set_title(const Args& args) {
  if (!all_given(args, {"project", "story", "title"})) _err("--project, --story, and --title are required");
  patch_story_field(args, "title", *args.str("title"));
}

void cmd_set_priority(const Args& args) {
  if (!all_given(args, {"project", "priority"})) _err("--project and --priority are required");
  const std::string priority = *args.str("priority");
  if (auto story = args.str("story"); story && !story->empty()) {
    patch_story_field(args, "priority", priority);
    return;
  }
  const auto epic = args.str("epic");
  if (!epic || epic->empty()) _err("one of --story or --epic is required");
  auto r = client().call("PATCH", "/epics/" + seg(*epic), Json{{"project_name", *args.str("project")}, {"priority", priority}});
  if (!r.data) _err(r.status == 404 ? "epic not found: " + *epic : *r.refusal);
  _out(Json{{"ok", true}, {"epic_id", *epic}, {"priority", priority}});
}

void cmd_set_service(const Args& args) {
  const auto service_id = args.integer("service_id");
  if (!all_given(args, {"project"}) || !service_id) _err("--project and --service-id are required");
  const auto story = args.str("story");
  const auto epic = args.str("epic");
  const bool on_story = story && !story->empty();
  if (!on_story && (!epic || epic->empty())) _err("one of --story or --epic is required");
  const std::string id = on_story ? *story : *epic;
  auto r = client().call("PATCH", (on_story ? "/stories/" : "/epics/") + seg(id),
                         Json{{"project_name", *args.str("project")}, {"service_id", *service_id}});
  if (!r.data) {
    if (r.refusal && !r.refusal->empty()) _err(*r.refusal);
    _err((on_story ? "story not found: " : "epic not found: ") + id);
  }
  _out(Json{{"ok", true}, {on_story ? "story_id" : "epic_id", id}, {"service_id", *service_id}});
}

void cmd_set_active(const Args& args) {
  const auto active = args.integer("active");
  if (!all_given(args, {"project", "story"}) || !active) _err("--project, --story, and --active are required");
  const std::string story = *args.str("story");
  auto r = client().call("PATCH", "/stories/" + seg(story), Json{{"project_name", *args.str("project")}, {"active", *active}});
  if (!r.data) {
    if (r.refusal->find("not found") != std::string::npos) _err("story not found: " + story);
    // Only the service's own "cannot deactivate" refusal is explained; anything else stands as it is.
    if (r.status != 409) _err(*r.refusal);
    _err("cannot deactivate story " + story + ": status is '" + *r.refusal + "', must be \"completed\" to archive");
  }
  _out(Json{{"ok", true}, {"story_id", story}, {"active", *active}});
}

void cmd_set_summary(const Args& args) {
  if (!all_given(args, {"project", "story"})) _err("--project and --story are required");
  const std::string story = normalised(*args.str("story"));
  std::string summary = text(args, "summary").value_or("");
  if (auto file = args.str("summary_file")) {
    std::error_code ec;
    auto content = std::filesystem::is_regular_file(*file, ec) ? read_file(*file) : std::nullopt;
    if (!content) _err("cannot read summary file: [Errno 2] No such file or directory: '" + *file + "'");
    summary = *content;
  }
  summary = strip(summary);
  const Json value = summary.empty() ? Json(nullptr) : Json(summary);
  auto r = client().call("PATCH", "/stories/" + seg(story), Json{{"project_name", *args.str("project")}, {"summary", value}});
  if (!r.data) _err("story not found: " + story);
  _out(Json{{"ok", true}, {"story_id", story}, {"summary_set", !summary.empty()}});
}

// ---- project and phase ----

void cmd_rename_project(const Args& args) {
  if (!all_given(args, {"project", "new_name"})) _err("--project and --new-name are required");
  _out(data_or_exit(client().call("POST", "/projects/" + seg(*args.str("project")) + "/rename",
                                  Json{{"new_name", *args.str("new_name")}})));
}

void cmd_activate_phase(const Args& args) {
  const auto phase = args.integer("phase_id");
  if (!all_given(args, {"project"}) || !phase) _err("--project and --phase-id are required");
  _out(data_or_exit(client().call("POST", "/phases/activate-carry-forward",
                                  Json{{"project_name", *args.str("project")}, {"target_phase_id", *phase}})));
}

// ---- intake ----

void cmd_get_intake(const Args& args) {
  const std::string project = required_str(args, "project");
  const auto type = text(args, "type");
  if (type && *type != "feature" && *type != "bug" && *type != "security" && *type != "skill-modification")
    _err("--type must be feature, bug, security, or skill-modification");
  auto r = client().call("GET", "/intake", std::nullopt,
                         {{"project", project},
                          {"type", type},
                          {"phase_id", opt_int_text(args, "phase_id")},
                          {"service_id", opt_int_text(args, "service_id")}});
  _out(member_or(data_or_exit(r), "intake", Json::array()));
}

void cmd_add_intake(const Args& args) {
  if (!all_given(args, {"project", "type", "title"})) _err("--project, --type, and --title are required");
  const std::string type = *args.str("type");
  if (type != "bug" && type != "feature") _err("--type must be bug or feature");
  const std::string title = *args.str("title");
  Json body{{"project_name", *args.str("project")},
            {"intake_type", type},
            {"title", title},
            {"description", empty_as_null(text(args, "description"))},
            {"priority", empty_as_null(text(args, "priority"))},
            {"notes", empty_as_null(text(args, "notes"))},
            {"steps_to_reproduce", empty_as_null(text(args, "steps"))},
            {"expected", empty_as_null(text(args, "expected"))},
            {"actual", empty_as_null(text(args, "actual"))},
            {"severity", empty_as_null(text(args, "severity"))},
            {"commit_sha", empty_as_null(text(args, "commit"))},
            {"phase_id", zero_as_null(args.integer("phase_id"))},
            {"service_id", zero_as_null(args.integer("service_id"))}};
  data_or_exit(client().call("POST", "/intake", body));
  _out(Json{{"ok", true}, {"title", title}, {"type", type}});
}

void cmd_update_intake(const Args& args) {
  const int64_t id = required_int(args, "id");
  if (args.str("status"))
    _err("--status cannot be set: intake entries have no status (plan the item, or delete it with delete-intake)");
  Json body = Json::object();
  if (auto p = args.integer("priority")) body["priority"] = *p;
  if (auto n = text(args, "notes")) body["notes"] = *n;
  if (body.empty()) _err("at least one of --priority, --notes, --status is required");
  data_or_exit(client().call("PATCH", "/intake/" + std::to_string(id), body));
  _out(Json{{"ok", true}, {"id", id}});
}

void cmd_delete_intake(const Args& args) {
  if (!all_given(args, {"project", "type", "title"})) _err("--project, --type, and --title are required");
  const std::string project = *args.str("project");
  const std::string type = *args.str("type");
  if (type != "feature" && type != "bug" && type != "skill-modification" && type != "security")
    _err("--type must be feature, bug, skill-modification, or security");
  const std::string title = *args.str("title");
  Json listed = data_or_exit(client().call("GET", "/intake", std::nullopt, {{"project", project}, {"type", type}}));
  for (const auto& entry : member_or(listed, "intake", Json::array())) {
    if (!entry.is_object() || json_str(entry, "title") != title || !entry["id"].is_number_integer()) continue;
    const int64_t id = entry["id"].get<int64_t>();
    // A refused deletion is a failure, not "nothing deleted".
    data_or_exit(client().call("DELETE", "/intake/" + std::to_string(id), std::nullopt, {{"project", project}}));
    _out(Json{{"ok", true}, {"deleted", 1}});
    return;
  }
  _out(Json{{"ok", true}, {"deleted", 0}});
}

// ---- summaries and comments ----

void cmd_list_summaries(const Args& args) {
  if (!all_given(args, {"project", "epic"})) _err("--project and --epic are required");
  auto r = client().call("GET", "/task-summaries", std::nullopt, {{"project", args.str("project")}, {"epic", args.str("epic")}});
  _out(member_or(data_or_exit(r), "summaries", Json::array()));
}

void cmd_upsert_task_summary(const Args& args) {
  if (!all_given(args, {"project", "story", "file"})) _err("--project, --story, and --file are required");
  const std::string file = *args.str("file");
  std::error_code ec;
  auto content = std::filesystem::is_regular_file(file, ec) ? read_file(file) : std::nullopt;
  if (!content) _err("file not found: " + file);
  const std::string story = to_upper(*args.str("story"));
  Json reply = data_or_exit(client().call(
      "POST", "/task-summaries",
      Json{{"project_name", *args.str("project")}, {"story_id", story}, {"content", sanitize_utf8(*content)}}));
  _out(Json{{"ok", true}, {"story_id", story}, {"updated_at", member_or(reply, "updated_at", local_minute(now()))}});
}

void cmd_list_comments(const Args& args) {
  const std::string story = normalised(required_str(args, "story"));
  _out(member_or(data_or_exit(client().call("GET", "/stories/" + seg(story) + "/comments")), "comments", Json::array()));
}

void cmd_add_comment(const Args& args) {
  auto story_opt = args.str("story");
  if (!story_opt || strip(*story_opt).empty()) _err("--story is required");
  auto body_opt = args.str("body");
  if (!body_opt || strip(*body_opt).empty()) _err("--body is required");
  const std::string story = normalised(*story_opt);
  std::string author = strip(args.str("author").value_or("claude"));
  if (author.empty()) author = "claude";
  auto found = client().call("GET", "/stories/" + seg(story));
  Json project = nullptr;
  if (found.data && found.data->contains("story") && (*found.data)["story"].is_object())
    project = (*found.data)["story"].value("project_name", Json(nullptr));
  Json reply = data_or_exit(client().call("POST", "/stories/" + seg(story) + "/comments",
                                          Json{{"project_name", project}, {"author", author}, {"body", strip(*body_opt)}}));
  _out(Json{{"ok", true},
            {"story_id", story},
            {"author", author},
            {"created_at", member_or(reply, "created_at", local_seconds(now()))}});
}

// ---- description import ----

void cmd_import_descriptions(const Args& args) {
  const std::string project = required_str(args, "project");
  const std::string core = core::core_service_url();
  auto found = request(core, "GET", "/projects/" + encode_path_segment(project));
  if (found.error) _err("project not found: " + project + " (" + *found.error + ")");
  std::string root = strip(json_str(*found.data, "path"));
  if (root.empty()) {
    const std::string url = strip(json_str(*found.data, "github_url"));
    if (url.empty()) _err("project '" + project + "' has no path or github_url; cannot import descriptions");
    auto clone = providers::resolve<providers::WorkspaceProvider>()->get_workspace_path(project, "", url);
    if (!clone) _err("git clone failed: " + clone.error());
    root = *clone;
  }
  const auto dir = std::filesystem::path(root) / "documentation" / "project-management" / "pending-work" / "Epics";
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) _err("Epics directory not found: " + dir.string());
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file(ec) && to_upper(name).starts_with("EPIC-") && name.ends_with(".md")) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  const std::string planning = PlanningClient::from_context().base_url();
  int epics_updated = 0, stories_updated = 0;
  auto empty_text = [](const Json& obj, const char* key) {
    return !obj.is_object() || !obj.contains(key) || !obj[key].is_string() || obj[key].get<std::string>().empty();
  };
  for (const auto& f : files) {
    const std::string epic = to_upper(f.stem().string());
    auto content = read_file(f);
    if (!content) continue;
    const EpicFile parsed = parse_epic_file(*content);
    if (parsed.description) {
      auto current = request(planning, "GET", "/epics/" + seg(epic), std::nullopt, {{"project", project}});
      const bool empty = !current.data || empty_text(current.data->value("epic", Json::object()), "description");
      if (empty && !request(planning, "PATCH", "/epics/" + seg(epic), Json{{"project_name", project}, {"description", *parsed.description}}).error)
        ++epics_updated;
    }
    for (const auto& s : parsed.stories) {
      if (!s.user_story && !s.acceptance_criteria) continue;
      auto current = request(planning, "GET", "/stories/" + seg(s.story_id));
      const Json stored = current.data ? current.data->value("story", Json::object()) : Json::object();
      Json patch{{"project_name", project}};
      if (s.user_story && empty_text(stored, "user_story")) patch["user_story"] = *s.user_story;
      if (s.acceptance_criteria && empty_text(stored, "acceptance_criteria"))
        patch["acceptance_criteria"] = *s.acceptance_criteria;
      if (patch.size() > 1 && !request(planning, "PATCH", "/stories/" + seg(s.story_id), patch).error) ++stories_updated;
    }
  }
  _out(Json{{"ok", true}, {"epics_updated", epics_updated}, {"stories_updated", stories_updated}});
}

// ---- the table ----

constexpr OptSpec PROJECT_STORY[] = {{"--project"}, {"--story"}};
constexpr OptSpec LIST_STORIES[] = {
    {"--project"}, {"--epic"}, {"--status"}, {"--active", Opt::flag01}, {"--phase-id", Opt::integer}};
constexpr OptSpec LIST_EPICS[] = {{"--project"}, {"--done", Opt::flag01}, {"--phase-id", Opt::integer}};
constexpr OptSpec ADD_EPIC[] = {{"--project"},  {"--epic"},     {"--name"},
                                {"--description"}, {"--priority"}, {"--phase-id", Opt::integer},
                                {"--service-id", Opt::integer}, {"--dependencies"}};
constexpr OptSpec UPDATE_EPIC[] = {{"--project"}, {"--epic"}, {"--description"}, {"--dependencies"}};
constexpr OptSpec ADD_STORY[] = {{"--project"},      {"--epic"},     {"--story"},      {"--title"},
                                 {"--type"},         {"--effort"},   {"--priority"},   {"--dependencies"},
                                 {"--user-story"},   {"--criteria"}, {"--phase-id", Opt::integer},
                                 {"--service-id", Opt::integer}};
constexpr OptSpec UPDATE_STORY[] = {{"--project"},    {"--story"},        {"--title"},
                                    {"--user-story"}, {"--acceptance-criteria"}, {"--dependencies"},
                                    {"--token-usage", Opt::number}};
constexpr OptSpec SET_STATUS[] = {{"--project"}, {"--story"}, {"--status"}};
constexpr OptSpec SET_BRANCH[] = {{"--project"}, {"--story"}, {"--branch"}};
constexpr OptSpec SET_TITLE[] = {{"--project"}, {"--story"}, {"--title"}};
constexpr OptSpec SET_PRIORITY[] = {{"--project"}, {"--story"}, {"--epic"}, {"--priority"}};
constexpr OptSpec SET_SERVICE[] = {{"--project"}, {"--story"}, {"--epic"}, {"--service-id", Opt::integer}};
constexpr OptSpec SET_ACTIVE[] = {{"--project"}, {"--story"}, {"--active", Opt::flag01}};
constexpr OptSpec PROJECT_EPIC[] = {{"--project"}, {"--epic"}};
constexpr OptSpec RENAME_EPIC[] = {{"--project"}, {"--epic"}, {"--new-epic-id"}};
constexpr OptSpec RENAME_PROJECT[] = {{"--project"}, {"--new-name"}};
constexpr OptSpec ACTIVATE_PHASE[] = {{"--project"}, {"--phase-id", Opt::integer}};
constexpr OptSpec GET_INTAKE[] = {
    {"--project"}, {"--type"}, {"--phase-id", Opt::integer}, {"--service-id", Opt::integer}};
constexpr OptSpec ADD_INTAKE[] = {{"--project"},  {"--type"},     {"--title"},  {"--description"},
                                  {"--severity"}, {"--priority"}, {"--steps"},  {"--expected"},
                                  {"--actual"},   {"--notes"},    {"--commit"}, {"--phase-id", Opt::integer},
                                  {"--service-id", Opt::integer}};
constexpr OptSpec UPDATE_INTAKE[] = {{"--id", Opt::integer}, {"--priority", Opt::integer}, {"--notes"}, {"--status"}};
constexpr OptSpec DELETE_INTAKE[] = {{"--project"}, {"--type"}, {"--title"}};
constexpr OptSpec UPSERT_SUMMARY[] = {{"--project"}, {"--story"}, {"--file"}};
constexpr OptSpec SET_SUMMARY[] = {{"--project"}, {"--story"}, {"--summary"}, {"--summary-file"}};
constexpr OptSpec STORY_ONLY[] = {{"--story"}};
constexpr OptSpec ADD_COMMENT[] = {{"--story"}, {"--body"}, {"--author"}};
constexpr OptSpec PROJECT_ONLY[] = {{"--project"}};

constexpr CommandSpec COMMANDS[] = {
    {"get-story", "planning", cmd_get_story, PROJECT_STORY, {}, "show one story"},
    {"get-context", "planning", cmd_get_context, PROJECT_STORY, {}, "a story with comments, epic, dependencies, phase, service"},
    {"check-deps", "planning", cmd_check_deps, PROJECT_STORY, {}, "whether a story's dependencies are met"},
    {"list-stories", "planning", cmd_list_stories, LIST_STORIES, {}, "list stories"},
    {"list-epics", "planning", cmd_list_epics, LIST_EPICS, {}, "list epics"},
    {"add-epic", "planning", cmd_add_epic, ADD_EPIC, {}, "add an epic (idempotent)"},
    {"update-epic", "planning", cmd_update_epic, UPDATE_EPIC, {}, "change an epic's description or dependencies"},
    {"add-story", "planning", cmd_add_story, ADD_STORY, {}, "add a story (idempotent)"},
    {"update-story", "planning", cmd_update_story, UPDATE_STORY, {}, "change story fields"},
    {"set-status", "planning", cmd_set_status, SET_STATUS, {}, "move a story to a status"},
    {"set-branch", "planning", cmd_set_branch, SET_BRANCH, {}, "record a story's branch"},
    {"set-title", "planning", cmd_set_title, SET_TITLE, {}, "retitle a story"},
    {"set-priority", "planning", cmd_set_priority, SET_PRIORITY, {}, "set a story's or epic's priority"},
    {"set-service", "planning", cmd_set_service, SET_SERVICE, {}, "assign a story or epic to a service"},
    {"set-active", "planning", cmd_set_active, SET_ACTIVE, {}, "activate or archive a story"},
    {"archive-epic", "planning", cmd_archive_epic, PROJECT_EPIC, {}, "archive an epic"},
    {"rename-epic", "planning", cmd_rename_epic, RENAME_EPIC, {}, "give an epic a new id"},
    {"rename-project", "planning", cmd_rename_project, RENAME_PROJECT, {}, "rename a project's planning rows"},
    {"activate-phase", "planning", cmd_activate_phase, ACTIVATE_PHASE, {}, "activate a phase, carrying work forward"},
    {"get-intake", "planning", cmd_get_intake, GET_INTAKE, {}, "list intake entries"},
    {"add-intake", "planning", cmd_add_intake, ADD_INTAKE, {}, "file a bug or feature request"},
    {"update-intake", "planning", cmd_update_intake, UPDATE_INTAKE, {}, "change an intake entry"},
    {"delete-intake", "planning", cmd_delete_intake, DELETE_INTAKE, {}, "delete an intake entry by title"},
    {"list-summaries", "planning", cmd_list_summaries, PROJECT_EPIC, {}, "task summaries of an epic"},
    {"upsert-task-summary", "planning", cmd_upsert_task_summary, UPSERT_SUMMARY, {}, "store a story's task summary"},
    {"set-summary", "planning", cmd_set_summary, SET_SUMMARY, {}, "set or clear a story's completion summary"},
    {"list-comments", "planning", cmd_list_comments, STORY_ONLY, {}, "comments of a story"},
    {"add-comment", "planning", cmd_add_comment, ADD_COMMENT, {}, "comment on a story"},
    {"import-descriptions", "platform", cmd_import_descriptions, PROJECT_ONLY, {}, "import descriptions from Markdown plans"},
};

}  // namespace

std::span<const cli::CommandSpec> work_item_commands() { return COMMANDS; }

}  // namespace kav::planning
