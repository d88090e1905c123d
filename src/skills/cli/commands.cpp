// Skill versions, enhancements, maps, permissions, drift and reconciliation.
#include "skills/cli/commands.hpp"

#include <cerrno>
#include <cstring>

#include "cli/client.hpp"
#include "cli/output.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "common/url.hpp"

namespace kav::skills {
namespace {

using namespace kav::cli;

// Reconciliation and graph generation work on whole project trees: each
// attempt may take two minutes.
constexpr Policy SKILLS_COMMAND = [] {
  // Copies the shared COMMAND policy and changes a single field, so its other settings stay in
  // force here; 120000 ms is the two minutes.
  Policy p = COMMAND;
  p.timeout_ms = 120000;
  return p;
}();

// The handlers below reach the Skills service through this one function. A failed call ends the
// command inside _err with the text of http_error_text, so a handler that gets a value back may
// treat the request as done. The last line dereferences the reply without another test and so
// depends on _err not returning.
Json skills_call(PeerRequest r) {
  auto reply = call(peer("skills"), r, SKILLS_COMMAND);
  if (!reply) _err(http_error_text(reply.error()));
  return std::move(*reply);
}

// An absent option and a blank one both come back as an empty string, so callers need a single
// emptiness test: "  web " gives "web", and "   " gives "".
std::string trimmed(const Args& args, std::string_view name) { return strip(args.str(name).value_or("")); }

// Trims before encoding, so blanks around a name do not end up as escapes in the URL.
std::string seg(const Args& args, std::string_view name) { return encode_path_segment(trimmed(args, name)); }

// Null stands for an option that is absent or has zero length. The text itself is not trimmed, so
// an option holding only spaces is sent as those spaces.
Json text_or_null(const Args& args, std::string_view name) {
  auto v = args.str(name);
  return v && !v->empty() ? Json(*v) : Json(nullptr);
}

// A JSON array given as option text, or exits with `{option} must be a valid JSON array: {error}`.
Json json_array_option(const Args& args, std::string_view name) {
  std::string error;
  // Dereferences the option without a test: call this only after checking that it was given, as
  // cmd_update_skill_permissions does. Text such as {"a":1} parses but is refused by the array
  // test below.
  auto parsed = parse_json(*args.str(name), error);
  if (!parsed) _err("--" + std::string(name) + " must be a valid JSON array: " + error);
  if (!parsed->is_array()) _err("--" + std::string(name) + " must be a valid JSON array: not an array");
  return *parsed;
}

// A file's text, or exits with "{what}: {reason}".
std::string read_or_exit(const std::string& file, std::string_view what) {
  // Cleared first because read_file may fail without setting errno; otherwise a value left by an
  // earlier call would be reported as the reason. With errno still 0 the message falls back to
  // "cannot read".
  errno = 0;
  auto text = read_file(file);
  if (!text) _err(std::string(what) + ": " + (errno ? std::strerror(errno) : "cannot read") + ": '" + file + "'");
  return *text;
}

// Bucket "core" and skill "lint" give /api/skills/core/lint. An empty name would leave a gap
// between two slashes, so each command built on this path lists both options in
// NEEDS_BUCKET_SKILL.
std::string skill_path(const Args& args) { return "/api/skills/" + seg(args, "bucket") + "/" + seg(args, "skill"); }

// Only the project name is encoded. The tail is appended as it stands, so it must begin with a
// slash and already be valid in a URL.
std::string project_path(const Args& args, std::string_view tail) {
  return "/api/projects/" + seg(args, "project") + std::string(tail);
}

// ---- versions ----

void cmd_seed_skill_versions(const Args&) { _out(skills_call({.method = "POST", .path = "/skills/versions/seed"})); }

void cmd_list_skill_versions(const Args& args) {
  // Absent and 0 are folded together: both pass nullopt instead of a number, while 5 is passed as
  // "5". A negative number is not caught here and goes out as typed.
  const int64_t limit = args.integer("limit").value_or(0);
  _out(skills_call({.path = "/skills/versions",
                    .query = {{"skill", trimmed(args, "skill")},
                              {"limit", limit ? std::optional(std::to_string(limit)) : std::nullopt}}}));
}

// Settles the content first, then sends it with the optional summary and commit. The checks come
// before the request, so a missing file or blank content ends the command with nothing recorded.
void cmd_add_skill_version(const Args& args) {
  std::string content = args.str("content").value_or("");
  // The file replaces --content even when both are given, and a blank file is then an error rather
  // than a reason to fall back. An empty --content-file value counts as not given.
  if (auto file = args.str("content_file"); file && !file->empty()) {
    content = read_or_exit(*file, "cannot read --content-file");
  }
  // Stripping serves this test only; the content is sent with its leading and trailing whitespace
  // intact.
  if (strip(content).empty()) _err("--content or --content-file is required");
  const std::string skill = trimmed(args, "skill");
  const Json reply = skills_call({.method = "POST",
                                  .path = "/skills/versions",
                                  .body = Json{{"skill_name", skill},
                                               {"content", content},
                                               {"summary", text_or_null(args, "summary")},
                                               {"git_commit", text_or_null(args, "commit")}}});
  // Prints a short summary instead of the whole reply. The name is the trimmed option, the version
  // comes from the service, and a reply without these fields reads as ok with a null version.
  _out(Json{{"ok", reply.value("ok", true)}, {"skill_name", skill}, {"version", reply.value("version", Json(nullptr))}});
}

// ---- enhancements ----

void need_bucket_and_skill(const Args& args) {
  // Trims before testing, so a blank value is refused like a missing one. The wording matches
  // BUCKET_AND_SKILL, which the other bucket and skill commands get from their table rows.
  if (trimmed(args, "bucket").empty() || trimmed(args, "skill").empty()) _err("--bucket and --skill are required");
}

void cmd_list_enhancements(const Args& args) {
  _out(skills_call(
      {.path = "/skills/enhancements", .query = {{"bucket", trimmed(args, "bucket")}, {"skill", trimmed(args, "skill")}}}));
}

// This command's row in COMMANDS names no needed options, so the handler makes the checks itself:
// bucket and skill first, then body. Removing them would let empty ids through to the service.
void cmd_add_enhancement(const Args& args) {
  need_bucket_and_skill(args);
  const std::string body = trimmed(args, "body");
  if (body.empty()) _err("--body is required");
  std::string severity = trimmed(args, "severity");
  // The request always carries an explicit severity. This is the same word as the column default
  // in skill_enhancements, so change the two together.
  if (severity.empty()) severity = "needs-review";
  _out(skills_call({.method = "POST",
                    .path = "/skills/enhancements",
                    .body = Json{{"bucket_id", trimmed(args, "bucket")},
                                 {"skill_id", trimmed(args, "skill")},
                                 {"body", body},
                                 {"severity", severity}}}));
}

void cmd_delete_enhancement(const Args& args) {
  // The id is dereferenced untested and relies on NEEDS_ID in this command's row of COMMANDS.
  _out(skills_call({.method = "DELETE", .path = "/skills/enhancements/" + std::to_string(*args.integer("id"))}));
}

// ---- skill maps ----

void cmd_upsert_skill_map(const Args& args) {
  // A blank source becomes "system", matching the default of the source column in skills_map.
  // Other words are passed on without being compared with the two named in the option's help.
  std::string source = trimmed(args, "source");
  if (source.empty()) source = "system";
  _out(skills_call({.method = "POST",
                    .path = "/skills/map",
                    .body = Json{{"project_name", trimmed(args, "project")},
                                 {"bucket_id", trimmed(args, "bucket")},
                                 {"skill_id", trimmed(args, "skill")},
                                 {"source", source}}}));
}

// Reads, parses and checks the whole file before the one request, so a bad file changes nothing.
// Only the outer shape is checked: the elements go out as they are, and an empty array is accepted
// and sent.
void cmd_bulk_upsert_skill_map(const Args& args) {
  const std::string file = args.value("mappings_file");
  const std::string text = read_or_exit(file, "cannot read --mappings-file");
  std::string error;
  auto mappings = parse_json(text, error);
  // A syntax error shares its prefix with an unreadable file; the text after the colon tells them
  // apart.
  if (!mappings) _err("cannot read --mappings-file: " + error);
  if (!mappings->is_array()) _err("--mappings-file must contain a JSON array");
  _out(skills_call({.method = "POST",
                    .path = "/skills/map/bulk",
                    .body = Json{{"project_name", trimmed(args, "project")}, {"mappings", *mappings}}}));
}

// The three values go in the query, not in a body. Together they are the unique key of skills_map,
// so they name at most one row.
void cmd_delete_skill_map(const Args& args) {
  _out(skills_call({.method = "DELETE",
                    .path = "/skills/map",
                    .query = {{"project", trimmed(args, "project")},
                              {"bucket", trimmed(args, "bucket")},
                              {"skill", trimmed(args, "skill")}}}));
}

// ---- the library ----

void cmd_list_skills(const Args& args) {
  // The project is optional here, so a blank one is turned into nullopt instead of being passed as
  // a filter with an empty name.
  const std::string project = trimmed(args, "project");
  _out(skills_call({.path = "/api/skills", .query = {{"project", project.empty() ? std::nullopt : std::optional(project)}}}));
}

void cmd_get_skill(const Args& args) { _out(skills_call({.path = skill_path(args)})); }

void cmd_get_skill_permissions(const Args& args) { _out(skills_call({.path = skill_path(args) + "/permissions"})); }

// Only the lists that were given enter the body: --allow '["Read"]' alone sends {"allow":["Read"]}
// with no deny key, which differs from sending an empty deny list. Both options are parsed before
// the request, so a malformed --deny also keeps a good --allow from being sent.
void cmd_update_skill_permissions(const Args& args) {
  // Starts as an object so that the body is {} when neither option is given.
  Json body = Json::object();
  if (args.str("allow")) body["allow"] = json_array_option(args, "allow");
  if (args.str("deny")) body["deny"] = json_array_option(args, "deny");
  _out(skills_call({.method = "PATCH", .path = skill_path(args) + "/permissions", .body = body}));
}

// ---- project trees ----

void cmd_check_skills_drift(const Args& args) { _out(skills_call({.path = project_path(args, "/skills-drift")})); }

// Same path as the drift check plus /reconcile, but a POST, since it acts on the project where the
// check only reads.
void cmd_reconcile_skills(const Args& args) {
  _out(skills_call({.method = "POST", .path = project_path(args, "/skills-drift/reconcile")}));
}

void cmd_generate_skills_graph(const Args& args) {
  _out(skills_call({.method = "POST", .path = project_path(args, "/skills-graph/generate")}));
}

// The path holds the skill name alone, without a bucket, so skill_path cannot be used here or in
// cmd_broadcast_reconcile.
void cmd_list_skill_projects(const Args& args) {
  _out(skills_call({.path = "/api/skills/" + seg(args, "skill") + "/projects"}));
}

void cmd_broadcast_reconcile(const Args& args) {
  _out(skills_call({.method = "POST", .path = "/api/skills/" + seg(args, "skill") + "/broadcast-reconcile"}));
}

void cmd_list_project_skill_versions(const Args& args) {
  _out(skills_call({.path = project_path(args, "/skills/versions")}));
}

// Options are spelled with dashes here, while handlers and the NEEDS lists use the bare name with
// underscores: --content-file is read as content_file.
constexpr OptSpec SKILL[] = {{"--skill"}};
constexpr OptSpec PROJECT[] = {{"--project"}};
constexpr OptSpec BUCKET_SKILL[] = {{"--bucket"}, {"--skill"}};
constexpr OptSpec LIST_VERSIONS[] = {{"--skill"}, {"--limit", Opt::integer, false, {}, "newest versions only"}};
constexpr OptSpec ADD_VERSION[] = {{"--skill"},
                                   {"--content"},
                                   {"--content-file", Opt::text, false, {}, "read the content from a file (wins)"},
                                   {"--summary"},
                                   {"--commit"}};
constexpr OptSpec ADD_ENHANCEMENT[] = {
    {"--bucket"}, {"--skill"}, {"--body"}, {"--severity", Opt::text, false, {}, "default needs-review"}};
constexpr OptSpec ID[] = {{"--id", Opt::integer}};
constexpr OptSpec MAP_ROW[] = {{"--project"}, {"--bucket"}, {"--skill"}};
constexpr OptSpec UPSERT_MAP[] = {
    {"--project"}, {"--bucket"}, {"--skill"}, {"--source", Opt::text, false, {}, "system (default) or project"}};
constexpr OptSpec BULK_MAP[] = {
    {"--project"}, {"--mappings-file", Opt::text, false, {}, "JSON array of {bucket_id, skill_id, source?}"}};
constexpr OptSpec PERMISSIONS[] = {{"--bucket"},
                                   {"--skill"},
                                   {"--allow", Opt::text, false, {}, "JSON array of tools"},
                                   {"--deny", Opt::text, false, {}, "JSON array of tools"}};

// Names that must be present before a handler runs. A handler that dereferences an option directly
// depends on its entry here, so drop a name only after giving the handler its own test.
constexpr std::string_view NEEDS_SKILL[] = {"skill"};
constexpr std::string_view NEEDS_PROJECT[] = {"project"};
constexpr std::string_view NEEDS_BUCKET_SKILL[] = {"bucket", "skill"};
constexpr std::string_view NEEDS_ID[] = {"id"};
constexpr std::string_view NEEDS_MAP_ROW[] = {"project", "bucket", "skill"};
constexpr std::string_view NEEDS_BULK[] = {"project", "mappings_file"};

// Messages shared by rows with the same needed options, so that the wording stays the same across
// commands.
constexpr std::string_view SKILL_NONEMPTY = "--skill is required and must be non-empty";
constexpr std::string_view BUCKET_AND_SKILL = "--bucket and --skill are required";
constexpr std::string_view MAP_ROW_NEEDED = "--project, --bucket, and --skill are required";

// Rows are filled by position: name, group, handler, options, an empty slot, help text, then the
// needed options and the message for when they are missing. The last two may be left off. A new
// command needs a row here, because this table is what skills_commands hands out.
constexpr CommandSpec COMMANDS[] = {
    {"seed-skill-versions", "skills", cmd_seed_skill_versions, {}, {}, "store version 1 of every library skill"},
    {"list-skill-versions", "skills", cmd_list_skill_versions, LIST_VERSIONS, {}, "a skill's versions, newest first",
     NEEDS_SKILL, SKILL_NONEMPTY},
    {"add-skill-version", "skills", cmd_add_skill_version, ADD_VERSION, {}, "record a new version of a skill",
     NEEDS_SKILL, SKILL_NONEMPTY},
    {"list-enhancements", "skills", cmd_list_enhancements, BUCKET_SKILL, {}, "a skill's improvement notes",
     NEEDS_BUCKET_SKILL, BUCKET_AND_SKILL},
    {"add-enhancement", "skills", cmd_add_enhancement, ADD_ENHANCEMENT, {}, "add an improvement note to a skill"},
    {"delete-enhancement", "skills", cmd_delete_enhancement, ID, {}, "delete an improvement note", NEEDS_ID},
    {"upsert-skill-map", "skills", cmd_upsert_skill_map, UPSERT_MAP, {}, "select a skill for a project",
     NEEDS_MAP_ROW, MAP_ROW_NEEDED},
    {"bulk-upsert-skill-map", "skills", cmd_bulk_upsert_skill_map, BULK_MAP, {},
     "replace a project's selected skills in one call", NEEDS_BULK},
    {"delete-skill-map", "skills", cmd_delete_skill_map, MAP_ROW, {}, "drop a skill from a project's selection",
     NEEDS_MAP_ROW, MAP_ROW_NEEDED},
    {"list-skills", "skills", cmd_list_skills, PROJECT, {}, "the skill library catalogue"},
    {"get-skill", "skills", cmd_get_skill, BUCKET_SKILL, {}, "a skill's definition", NEEDS_BUCKET_SKILL,
     BUCKET_AND_SKILL},
    {"get-skill-permissions", "skills", cmd_get_skill_permissions, BUCKET_SKILL, {}, "a skill's allowed tools",
     NEEDS_BUCKET_SKILL, BUCKET_AND_SKILL},
    {"update-skill-permissions", "skills", cmd_update_skill_permissions, PERMISSIONS, {},
     "replace a skill's allowed tools", NEEDS_BUCKET_SKILL, BUCKET_AND_SKILL},
    {"check-skills-drift", "skills", cmd_check_skills_drift, PROJECT, {},
     "compare a project's installed skills with the library", NEEDS_PROJECT},
    {"reconcile-skills", "skills", cmd_reconcile_skills, PROJECT, {}, "re-install a project's skills from the library",
     NEEDS_PROJECT},
    {"generate-skills-graph", "skills", cmd_generate_skills_graph, PROJECT, {},
     "build and store a project's skill dependency graph", NEEDS_PROJECT},
    {"list-skill-projects", "skills", cmd_list_skill_projects, SKILL, {}, "the projects using a skill", NEEDS_SKILL},
    {"broadcast-reconcile", "skills", cmd_broadcast_reconcile, SKILL, {},
     "re-install a skill in every project using it", NEEDS_SKILL},
    {"list-project-skill-versions", "skills", cmd_list_project_skill_versions, PROJECT, {},
     "installed and latest versions of a project's skills", NEEDS_PROJECT},
};

}  // namespace

// The span points at a constant table with static storage, so callers may keep it for the life of
// the program.
std::span<const cli::CommandSpec> skills_commands() { return COMMANDS; }

}  // namespace kav::skills
