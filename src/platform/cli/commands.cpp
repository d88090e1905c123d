// Profile and per-project GitHub token commands of the Platform service.
#include "platform/cli/commands.hpp"

#include <iostream>
#include <iterator>

#include "cli/client.hpp"
#include "cli/output.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "platform/cli/handlers.hpp"

namespace kav::platform {
namespace {

using namespace kav::cli;

void call_and_print(std::string_view method, const std::string& path, const std::optional<Json>& body = std::nullopt) {
  _out(request_or_exit(peer("platform"), {.method = method, .path = path, .body = body}));
}

std::string project_keys_path(const Args& args) {
  return "/users/me/project-keys/" + encode_path_segment(args.str("project").value_or(""));
}

void cmd_update_profile(const Args& args) {
  const Json body = args.body();
  if (body.empty()) _err("Provide at least one of --name or --username");
  call_and_print("PUT", "/users/me/profile", body);
}

void cmd_set_project_github_token(const Args& args) {
  // "-" reads the token from standard input, keeping it out of the process list.
  std::string token = args.str("token").value_or("");
  if (token == "-") token = strip(std::string(std::istreambuf_iterator<char>(std::cin), {}));
  call_and_print("PUT", project_keys_path(args), Json{{"github", token}});
}

void cmd_get_project_github_token(const Args& args) { call_and_print("GET", project_keys_path(args)); }
void cmd_delete_project_github_token(const Args& args) { call_and_print("DELETE", project_keys_path(args) + "/github"); }
void cmd_resolve_project_github_token(const Args& args) {
  call_and_print("GET", project_keys_path(args) + "/github/resolve");
}

constexpr OptSpec PROFILE_OPTS[] = {
    {.name = "--name", .help = "display name", .field = "name"},
    {.name = "--username", .help = "user name (unique)", .field = "username"},
};
constexpr OptSpec PROJECT_OPT[] = {{"--project", Opt::text, true, {}, "project name"}};
constexpr OptSpec SET_TOKEN_OPTS[] = {
    {"--project", Opt::text, true, {}, "project name"},
    {"--token", Opt::text, true, {}, "GitHub token for this project ('-' reads it from standard input)"},
};

constexpr OptSpec ID_OPT[] = {{"--id", Opt::integer}};
constexpr OptSpec NOTES_PROJECT[] = {{"--project"}};
constexpr OptSpec NOTES_ADD_GROUP[] = {{"--project"}, {"--name"}};
constexpr OptSpec NOTES_ADD_BOOK[] = {{.name = "--group-id", .kind = Opt::integer, .field = "group_id"},
                                      {.name = "--name", .field = "name"}};
constexpr OptSpec NOTES_ADD_PAGE[] = {{.name = "--book-id", .kind = Opt::integer, .field = "book_id"},
                                      {.name = "--title", .field = "title"},
                                      {"--content"},
                                      {"--content-file", Opt::text, false, {}, "read the content from this file"}};
constexpr OptSpec NOTES_PATCH_PAGE[] = {{"--id", Opt::integer},
                                        {"--title"},
                                        {"--content"},
                                        {"--content-file", Opt::text, false, {}, "read the content from this file"}};
constexpr OptSpec NOTES_MOVE_BOOK[] = {{"--id", Opt::integer},
                                       {.name = "--group-id", .kind = Opt::integer, .field = "group_id"}};
constexpr OptSpec NOTES_MOVE_PAGE[] = {{"--id", Opt::integer},
                                       {.name = "--book-id", .kind = Opt::integer, .field = "book_id"}};
constexpr OptSpec NOTES_PATCH_NAMED[] = {{"--id", Opt::integer},
                                         {.name = "--name", .field = "name"},
                                         {.name = "--color", .field = "color"}};

constexpr std::string_view NEEDS_ID[] = {"id"};
constexpr std::string_view NEEDS_PROJECT[] = {"project"};
constexpr std::string_view NEEDS_PROJECT_NAME[] = {"project", "name"};
constexpr std::string_view NEEDS_GROUP_NAME[] = {"group_id", "name"};
constexpr std::string_view NEEDS_BOOK_TITLE[] = {"book_id", "title"};
constexpr std::string_view NEEDS_ID_GROUP[] = {"id", "group_id"};
constexpr std::string_view NEEDS_ID_BOOK[] = {"id", "book_id"};

constexpr OptSpec LIST_JOBS[] = {{"--month", Opt::text, false, {}, "YYYY-MM (default: this month)"}};
constexpr OptSpec LOG_JOB[] = {{"--job"}, {"--run-date"}, {"--status"}, {"--notes"}};
constexpr OptSpec CREATE_JOB[] = {
    {"--name", Opt::text, false, {}, "the skill the job runs"},
    {"--cron", Opt::text, false, {}, "five-field cron expression"},
    {"--description", Opt::text, false, {}, "accepted and not stored"},
    {"--is-active", Opt::flag01},
    {"--on-missed", Opt::text, false, "skip|catch_up", "what a missed date gets (default skip)"},
    {"--timezone", Opt::text, false, {}, "IANA zone the schedule is read in (default UTC)"},
    {"--resume-on-interrupt", Opt::flag01},
};
constexpr OptSpec UPDATE_JOB[] = {
    {"--id", Opt::integer},
    {"--name", Opt::text, false, {}, "the job's current skill name"},
    {"--new-name"},
    {"--cron"},
    {"--is-active", Opt::flag01},
    {"--on-missed", Opt::text, false, "skip|catch_up"},
    {"--timezone"},
    {"--resume-on-interrupt", Opt::flag01},
};
constexpr OptSpec DELETE_JOB[] = {{"--id", Opt::integer}, {"--name"}};
constexpr OptSpec DISPATCH_JOB[] = {{"--skill", Opt::text, true, {}, "the skill of the job to fire"}};

constexpr std::string_view NEEDS_LOG_JOB[] = {"job", "run_date", "status"};
constexpr std::string_view NEEDS_CREATE_JOB[] = {"name", "cron"};

constexpr CommandSpec COMMANDS[] = {
    {"update-profile", "platform", cmd_update_profile, PROFILE_OPTS, {}, "change your display name or user name"},
    {"set-project-github-token", "platform", cmd_set_project_github_token, SET_TOKEN_OPTS, {},
     "store a GitHub token for one project"},
    {"get-project-github-token", "platform", cmd_get_project_github_token, PROJECT_OPT, {},
     "show the project's stored keys (masked)"},
    {"delete-project-github-token", "platform", cmd_delete_project_github_token, PROJECT_OPT, {},
     "remove the project's GitHub token"},
    {"resolve-project-github-token", "platform", cmd_resolve_project_github_token, PROJECT_OPT, {},
     "show which GitHub token a project uses (project, global or none)"},
    {"notes-tree", "platform", cmd_notes_tree, NOTES_PROJECT, {}, "a project's note groups, books and pages",
     NEEDS_PROJECT},
    {"notes-page", "platform", cmd_notes_page, ID_OPT, {}, "one note page with its content", NEEDS_ID},
    {"notes-add-group", "platform", cmd_notes_add_group, NOTES_ADD_GROUP, {}, "add a note group to a project",
     NEEDS_PROJECT_NAME, "--project and --name are required"},
    {"notes-add-book", "platform", cmd_notes_add_book, NOTES_ADD_BOOK, {}, "add a book to a note group",
     NEEDS_GROUP_NAME, "--group-id and --name are required"},
    {"notes-add-page", "platform", cmd_notes_add_page, NOTES_ADD_PAGE, {}, "add a page to a book", NEEDS_BOOK_TITLE,
     "--book-id and --title are required"},
    {"notes-patch-page", "platform", cmd_notes_patch_page, NOTES_PATCH_PAGE, {}, "change a page's title or content",
     NEEDS_ID},
    {"notes-move-book", "platform", cmd_notes_move_book, NOTES_MOVE_BOOK, {}, "move a book to another group",
     NEEDS_ID_GROUP, "--id and --group-id are required"},
    {"notes-move-page", "platform", cmd_notes_move_page, NOTES_MOVE_PAGE, {}, "move a page to another book",
     NEEDS_ID_BOOK, "--id and --book-id are required"},
    {"notes-patch-group", "platform", cmd_notes_patch_group, NOTES_PATCH_NAMED, {}, "rename or recolour a group",
     NEEDS_ID},
    {"notes-patch-book", "platform", cmd_notes_patch_book, NOTES_PATCH_NAMED, {}, "rename or recolour a book",
     NEEDS_ID},
    {"notes-delete-page", "platform", cmd_notes_delete_page, ID_OPT, {}, "delete a page", NEEDS_ID},
    {"notes-delete-book", "platform", cmd_notes_delete_book, ID_OPT, {}, "delete a book and its pages", NEEDS_ID},
    {"notes-delete-group", "platform", cmd_notes_delete_group, ID_OPT, {}, "delete a group, its books and their pages",
     NEEDS_ID},
    {"list-jobs", "platform", cmd_list_jobs, LIST_JOBS, {}, "scheduled job runs of a month, newest first"},
    {"log-job", "platform", cmd_log_job, LOG_JOB, {}, "record a scheduled job's run by hand", NEEDS_LOG_JOB,
     "--job, --run-date, and --status are required"},
    {"create-job", "platform", cmd_create_job, CREATE_JOB, {}, "schedule a skill with a cron expression",
     NEEDS_CREATE_JOB, "--name and --cron are required"},
    {"update-job", "platform", cmd_update_job, UPDATE_JOB, {}, "change a scheduled job"},
    {"delete-job", "platform", cmd_delete_job, DELETE_JOB, {}, "delete a scheduled job (its runs stay)"},
    {"dispatch-job", "platform", cmd_dispatch_job, DISPATCH_JOB, {},
     "fire a scheduled job now if it is due today and has not run (what the desktop timers start)"},
};

}  // namespace

std::span<const cli::CommandSpec> platform_commands() { return COMMANDS; }

}  // namespace kav::platform
