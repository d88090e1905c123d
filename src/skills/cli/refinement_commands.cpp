// The skill refinement queue, its comments and the refinement history, kept
// by the Execution service: one attempt each, 10 seconds.
#include <cerrno>
#include <cstring>

#include "cli/client.hpp"
#include "cli/output.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "skills/cli/commands.hpp"

namespace kav::skills {
namespace {

using namespace kav::cli;

// DEFAULT_TIMEOUT is in seconds and the field in milliseconds, hence the factor: 10 seconds become
// 10000. Fields not named here keep the defaults of Policy, whereas the Skills commands start from
// COMMAND.
constexpr Policy EXECUTION_COMMAND{.timeout_ms = DEFAULT_TIMEOUT * 1000, .credential = cli_credential};

// Returns only on success; a failure ends the command in _err. Handlers rely on this when they
// print "ok": true without looking at a status. Since no return follows the last _err, that
// function must not come back.
Json execution_call(PeerRequest r) {
  auto reply = call(peer("execution"), r, EXECUTION_COMMAND);
  if (reply) return std::move(*reply);
  const Error& e = reply.error();
  // Status 0 marks a failure without an HTTP status, so it is reported as the service being
  // unavailable. With a status, the error's own message is printed, or the reason phrase of the
  // status when that message is empty.
  if (e.status == 0) _err("execution service unavailable: " + error_message(e));
  const std::string message = error_message(e);
  _err(message.empty() ? std::string(http::reason_phrase(e.status)) : message);
}

// Stricter than the function of the same name in commands.cpp: an option holding only blanks also
// becomes null. Stripping is just the test, so " a " is still sent with its spaces.
Json text_or_null(const Args& args, std::string_view name) {
  auto v = args.str(name);
  return v && !strip(*v).empty() ? Json(*v) : Json(nullptr);
}

// Zero means no id, so 0 and an absent option both become null, while 7 is sent as the number 7.
Json id_or_null(const Args& args, std::string_view name) {
  auto v = args.integer(name);
  return v && *v != 0 ? Json(*v) : Json(nullptr);
}

// For query filters: blank or absent gives nullopt, anything else its trimmed text. Unlike
// text_or_null, the value passed on is the stripped one.
std::optional<std::string> given(const Args& args, std::string_view name) {
  auto v = args.str(name);
  if (!v || strip(*v).empty()) return std::nullopt;
  return strip(*v);
}

// Item 12 gives /api/refinement-queue/12; callers append /status, /comments or /diff.
std::string queue_item(int64_t id) { return "/api/refinement-queue/" + std::to_string(id); }

// Talks to two services in order: it asks Skills for the current version, then queues the item
// with Execution. The first call may fail without harm to the command; a failure of the second
// ends it.
void cmd_add_refinement_item(const Args& args) {
  const std::string skill = strip(*args.str("skill_name"));
  // The version the change starts from; none known (or none to be had) is null.
  Json version_before = nullptr;
  // Uses call directly, not execution_call, because an error here must not stop the item from
  // being queued. Limit 1 relies on versions being listed newest first: a reply of [{"version":4}]
  // gives 4, while an error, an empty array or an entry without a version leaves null.
  if (auto versions = call(peer("skills"), {.path = "/skills/versions", .query = {{"skill", skill}, {"limit", "1"}}},
                           LOOKUP);
      versions && versions->is_array() && !versions->empty())
    version_before = versions->front().value("version", Json(nullptr));
  const Json reply = execution_call({.method = "POST",
                                     .path = "/api/refinement-queue",
                                     .body = Json{{"skill_name", skill},
                                                  {"description", *args.str("description")},
                                                  {"source_story", text_or_null(args, "source_story")},
                                                  {"phase_id", id_or_null(args, "phase_id")},
                                                  {"service_id", id_or_null(args, "service_id")},
                                                  {"version_before", version_before}}});
  // Reached only when the item was accepted, hence the fixed true. The id is the one the service
  // assigned, or null if the reply lacks it.
  _out(Json{{"ok", true}, {"id", reply.value("id", Json(nullptr))}, {"skill_name", skill}});
}

void cmd_list_refinement_items(const Args& args) {
  const Json reply = execution_call(
      {.path = "/api/refinement-queue", .query = {{"skill", given(args, "skill")}, {"status", given(args, "status")}}});
  // Prints just the list, and an empty array when the reply has no items field.
  _out(reply.value("items", Json::array()));
}

// The versions enter the body only when given, so a plain status change says nothing about them. A
// given 0 is sent as 0 here, unlike in id_or_null. The status word is trimmed but not checked
// against a list.
void cmd_set_refinement_status(const Args& args) {
  const int64_t id = *args.integer("id");
  const std::string status = strip(*args.str("status"));
  Json body{{"status", status}};
  if (auto v = args.integer("version_before")) body["version_before"] = *v;
  if (auto v = args.integer("version_after")) body["version_after"] = *v;
  // The reply is dropped because only success matters; what is printed next is the id and status
  // that were asked for, not what the service stored.
  execution_call({.method = "PATCH", .path = queue_item(id) + "/status", .body = body});
  _out(Json{{"ok", true}, {"id", id}, {"status", status}});
}

void cmd_delete_refinement_item(const Args& args) {
  const int64_t id = *args.integer("id");
  // As with the status change, a failed delete exits inside this call, so deleted_id is printed
  // only after a success.
  execution_call({.method = "DELETE", .path = queue_item(id)});
  _out(Json{{"ok", true}, {"deleted_id", id}});
}

void cmd_add_refinement_comment(const Args& args) {
  // Author and body are sent exactly as typed, without trimming. In the output, id is the new
  // comment and refinement_item_id the queue item it belongs to.
  const int64_t item = *args.integer("item_id");
  const Json reply = execution_call({.method = "POST",
                                     .path = queue_item(item) + "/comments",
                                     .body = Json{{"author", *args.str("author")}, {"body", *args.str("body")}}});
  _out(Json{{"ok", true}, {"id", reply.value("id", Json(nullptr))}, {"refinement_item_id", item}});
}

void cmd_list_refinement_comments(const Args& args) {
  _out(execution_call({.path = queue_item(*args.integer("item_id")) + "/comments"}).value("comments", Json::array()));
}

void cmd_list_refinement_history(const Args& args) {
  // Only an absent limit is left out; an explicit 0 is sent as "0", whereas list-skill-versions
  // treats 0 as no limit.
  const auto limit = args.integer("limit");
  const Json reply = execution_call(
      {.path = "/api/refinement-history",
       .query = {{"skill", given(args, "skill")}, {"limit", limit ? std::optional(std::to_string(*limit)) : std::nullopt}}});
  _out(reply.value("history", Json::array()));
}

void cmd_add_refinement_history(const Args& args) {
  const std::string skill = strip(*args.str("skill_name"));
  // Trimmed and lowercased, so " Failure" is sent as "failure"; blank or absent becomes "success".
  // Other words pass unchecked.
  std::string outcome = to_lower(strip(args.str("outcome").value_or("")));
  if (outcome.empty()) outcome = "success";
  // The optional fields are always present in the body, as null when not given. The start time is
  // sent as typed, with no check of its format.
  const Json reply = execution_call({.method = "POST",
                                     .path = "/api/refinement-history",
                                     .body = Json{{"skill_name", skill},
                                                  {"started_at", *args.str("started_at")},
                                                  {"queued_by", text_or_null(args, "queued_by")},
                                                  {"description", text_or_null(args, "description")},
                                                  {"finished_at", text_or_null(args, "finished_at")},
                                                  {"outcome", outcome},
                                                  {"diff_ref", text_or_null(args, "diff_ref")},
                                                  {"commit_sha", text_or_null(args, "commit_sha")},
                                                  {"queue_item_id", id_or_null(args, "queue_item_id")}}});
  _out(Json{{"ok", true}, {"id", reply.value("id", Json(nullptr))}, {"skill_name", skill}});
}

// The id is that of a queue item, not of a history row, as the path shows. A file that cannot be
// read ends the command before the PATCH, so the stored diff is not replaced by an empty one.
void cmd_set_refinement_diff(const Args& args) {
  const int64_t id = *args.integer("id");
  // Stays empty when no file is named, and the empty text is still sent: that is how a stored diff
  // is cleared.
  std::string diff;
  if (auto file = args.str("diff_file"); file && !file->empty()) {
    // Reset so that the message below cannot show the reason of some earlier failure.
    errno = 0;
    auto text = read_file(*file);
    if (!text) _err(std::string("cannot read diff file: ") + (errno ? std::strerror(errno) : "cannot read") + ": '" +
                    *file + "'");
    // A diff can hold bytes from files in other encodings, but JSON text has to be valid UTF-8, so
    // the content is sanitized before it goes into the body.
    diff = sanitize_utf8(*text);
  }
  execution_call({.method = "PATCH", .path = queue_item(id) + "/diff", .body = Json{{"diff_content", diff}}});
  _out(Json{{"ok", true}, {"id", id}});
}

constexpr OptSpec ADD_ITEM[] = {{"--skill-name"},
                                {"--description"},
                                {"--source-story"},
                                {"--phase-id", Opt::integer},
                                {"--service-id", Opt::integer}};
constexpr OptSpec LIST_ITEMS[] = {{"--skill"}, {"--status"}};
constexpr OptSpec SET_STATUS[] = {{"--id", Opt::integer},
                                  {"--status"},
                                  {"--version-before", Opt::integer},
                                  {"--version-after", Opt::integer}};
// The queue item is called --id where the command acts on the item itself, and --item-id in the
// comment commands.
constexpr OptSpec ID[] = {{"--id", Opt::integer}};
constexpr OptSpec ADD_COMMENT[] = {{"--item-id", Opt::integer}, {"--author"}, {"--body"}};
constexpr OptSpec ITEM_ID[] = {{"--item-id", Opt::integer}};
constexpr OptSpec LIST_HISTORY[] = {{"--skill"}, {"--limit", Opt::integer}};
constexpr OptSpec ADD_HISTORY[] = {{"--skill-name"},
                                   {"--started-at"},
                                   {"--queued-by"},
                                   {"--description"},
                                   {"--finished-at"},
                                   {"--outcome", Opt::text, false, {}, "success (default) or failure"},
                                   {"--diff-ref"},
                                   {"--commit-sha"},
                                   {"--queue-item-id", Opt::integer}};
constexpr OptSpec SET_DIFF[] = {{"--id", Opt::integer},
                                {"--diff-file", Opt::text, false, {}, "the diff; without it the stored diff is cleared"}};

// Handlers dereference these options without a test, so each list must cover what its handler
// reads that way; skill_name and description, for instance, are both read with a plain * in
// cmd_add_refinement_item.
constexpr std::string_view NEEDS_ITEM[] = {"skill_name", "description"};
constexpr std::string_view NEEDS_STATUS[] = {"id", "status"};
constexpr std::string_view NEEDS_ID[] = {"id"};
constexpr std::string_view NEEDS_COMMENT[] = {"item_id", "author", "body"};
constexpr std::string_view NEEDS_ITEM_ID[] = {"item_id"};
constexpr std::string_view NEEDS_HISTORY[] = {"skill_name", "started_at"};

// The group is "skills", as in commands.cpp, although the requests go to the Execution service.
// Both files have a COMMANDS table; the unnamed namespaces keep the two apart.
constexpr CommandSpec COMMANDS[] = {
    {"add-refinement-item", "skills", cmd_add_refinement_item, ADD_ITEM, {}, "queue a change to a skill", NEEDS_ITEM,
     "--skill-name and --description are required"},
    {"list-refinement-items", "skills", cmd_list_refinement_items, LIST_ITEMS, {}, "the skill refinement queue"},
    {"set-refinement-status", "skills", cmd_set_refinement_status, SET_STATUS, {}, "move a queue item along",
     NEEDS_STATUS, "--id and --status are required"},
    {"delete-refinement-item", "skills", cmd_delete_refinement_item, ID, {}, "delete a queue item", NEEDS_ID},
    {"add-refinement-comment", "skills", cmd_add_refinement_comment, ADD_COMMENT, {}, "comment on a queue item",
     NEEDS_COMMENT, "--item-id, --author, and --body are required"},
    {"list-refinement-comments", "skills", cmd_list_refinement_comments, ITEM_ID, {}, "the comments on a queue item",
     NEEDS_ITEM_ID},
    {"list-refinement-history", "skills", cmd_list_refinement_history, LIST_HISTORY, {}, "past refinement runs"},
    {"add-refinement-history", "skills", cmd_add_refinement_history, ADD_HISTORY, {}, "record a refinement run",
     NEEDS_HISTORY, "--skill-name and --started-at are required"},
    {"set-refinement-diff", "skills", cmd_set_refinement_diff, SET_DIFF, {}, "store the diff of a queue item",
     NEEDS_ID},
};

}  // namespace

// A separate table from skills_commands: whoever registers the commands has to take both spans.
std::span<const cli::CommandSpec> skill_refinement_commands() { return COMMANDS; }

}  // namespace kav::skills
