// The Planning command table: epics, stories, intake, comments, summaries
// and description import. The handlers live in files by area (cli/*_commands.cpp).
#include "planning/cli/commands.hpp"

#include "planning/cli/handlers.hpp"

namespace kav::planning {
namespace {

using namespace commands;
using cli::CommandSpec;
using cli::Opt;
using cli::OptSpec;
using cli::Send;

// ---- what the commands need ----
constexpr std::string_view PROJECT[] = {"project"};
constexpr std::string_view PROJECT_STORY[] = {"project", "story"};
constexpr std::string_view PROJECT_EPIC[] = {"project", "epic"};
constexpr std::string_view PROJECT_EPIC_NAME[] = {"project", "epic", "name"};
constexpr std::string_view PROJECT_EPIC_NEW_ID[] = {"project", "epic", "new_epic_id"};
constexpr std::string_view PROJECT_EPIC_STORY_TITLE[] = {"project", "epic", "story", "title"};
constexpr std::string_view PROJECT_STORY_STATUS[] = {"project", "story", "status"};
constexpr std::string_view PROJECT_STORY_BRANCH[] = {"project", "story", "branch"};
constexpr std::string_view PROJECT_STORY_TITLE[] = {"project", "story", "title"};
constexpr std::string_view PROJECT_STORY_ACTIVE[] = {"project", "story", "active"};
constexpr std::string_view PROJECT_STORY_FILE[] = {"project", "story", "file"};
constexpr std::string_view PROJECT_PRIORITY[] = {"project", "priority"};
constexpr std::string_view PROJECT_SERVICE[] = {"project", "service_id"};
constexpr std::string_view PROJECT_NEW_NAME[] = {"project", "new_name"};
constexpr std::string_view PROJECT_PHASE[] = {"project", "phase_id"};
constexpr std::string_view PROJECT_TYPE_TITLE[] = {"project", "type", "title"};
constexpr std::string_view ID[] = {"id"};
constexpr std::string_view STORY[] = {"story"};
constexpr std::string_view STORY_BODY[] = {"story", "body"};

// ---- the options, with the body member each one fills ----
constexpr OptSpec PROJECT_STORY_OPTS[] = {{"--project"}, {"--story"}};
constexpr OptSpec LIST_STORIES[] = {
    {"--project"}, {"--epic"}, {"--status"}, {"--active", Opt::flag01}, {"--phase-id", Opt::integer}};
constexpr OptSpec LIST_EPICS[] = {{"--project"}, {"--done", Opt::flag01}, {"--phase-id", Opt::integer}};
constexpr OptSpec ADD_EPIC[] = {
    {.name = "--project", .field = "project_name"},
    {.name = "--epic", .field = "epic_id"},
    {.name = "--name", .field = "name"},
    {.name = "--description", .field = "description", .send = Send::null_if_empty},
    {.name = "--priority", .field = "priority", .send = Send::null_if_empty},
    {.name = "--phase-id", .kind = Opt::integer, .field = "phase_id", .send = Send::null_if_empty},
    {.name = "--service-id", .kind = Opt::integer, .field = "service_id", .send = Send::null_if_empty},
    {.name = "--dependencies", .field = "dependencies", .send = Send::null_if_empty}};
constexpr OptSpec UPDATE_EPIC[] = {{.name = "--project", .field = "project_name"},
                                   {"--epic"},
                                   {.name = "--description", .field = "description"},
                                   {.name = "--dependencies", .field = "dependencies"}};
constexpr OptSpec ADD_STORY[] = {
    {.name = "--project", .field = "project_name"},
    {.name = "--epic", .field = "epic_id"},
    {.name = "--story", .field = "story_id"},
    {.name = "--title", .field = "title"},
    {.name = "--type", .field = "type", .send = Send::null_if_empty},
    {.name = "--effort", .field = "effort", .send = Send::null_if_empty},
    {.name = "--priority", .field = "priority", .send = Send::null_if_empty},
    {.name = "--dependencies", .field = "dependencies", .send = Send::null_if_empty},
    {.name = "--user-story", .field = "user_story", .send = Send::null_if_empty},
    {.name = "--criteria", .field = "acceptance_criteria", .send = Send::null_if_empty},
    {.name = "--phase-id", .kind = Opt::integer, .field = "phase_id", .send = Send::null_if_empty},
    {.name = "--service-id", .kind = Opt::integer, .field = "service_id", .send = Send::null_if_empty}};
constexpr OptSpec UPDATE_STORY[] = {{.name = "--project", .field = "project_name"},
                                    {"--story"},
                                    {.name = "--title", .field = "title"},
                                    {.name = "--user-story", .field = "user_story"},
                                    {.name = "--acceptance-criteria", .field = "acceptance_criteria"},
                                    {.name = "--dependencies", .field = "dependencies"},
                                    {.name = "--token-usage", .kind = Opt::number, .field = "token_usage"}};
constexpr OptSpec SET_STATUS[] = {{"--project"}, {"--story"}, {"--status"}};
constexpr OptSpec SET_BRANCH[] = {{"--project"}, {"--story"}, {"--branch"}};
constexpr OptSpec SET_TITLE[] = {{"--project"}, {"--story"}, {"--title"}};
constexpr OptSpec SET_PRIORITY[] = {{"--project"}, {"--story"}, {"--epic"}, {"--priority"}};
constexpr OptSpec SET_SERVICE[] = {{"--project"}, {"--story"}, {"--epic"}, {"--service-id", Opt::integer}};
constexpr OptSpec SET_ACTIVE[] = {{"--project"}, {"--story"}, {"--active", Opt::flag01}};
constexpr OptSpec PROJECT_EPIC_OPTS[] = {{"--project"}, {"--epic"}};
constexpr OptSpec RENAME_EPIC[] = {{"--project"}, {"--epic"}, {"--new-epic-id"}};
constexpr OptSpec RENAME_PROJECT[] = {{"--project"}, {"--new-name"}};
constexpr OptSpec ACTIVATE_PHASE[] = {{"--project"}, {"--phase-id", Opt::integer}};
constexpr OptSpec GET_INTAKE[] = {
    {"--project"}, {"--type"}, {"--phase-id", Opt::integer}, {"--service-id", Opt::integer}};
constexpr OptSpec ADD_INTAKE[] = {
    {.name = "--project", .field = "project_name"},
    {.name = "--type", .field = "intake_type"},
    {.name = "--title", .field = "title"},
    {.name = "--description", .field = "description", .send = Send::null_if_empty},
    {.name = "--severity", .field = "severity", .send = Send::null_if_empty},
    {.name = "--priority", .field = "priority", .send = Send::null_if_empty},
    {.name = "--steps", .field = "steps_to_reproduce", .send = Send::null_if_empty},
    {.name = "--expected", .field = "expected", .send = Send::null_if_empty},
    {.name = "--actual", .field = "actual", .send = Send::null_if_empty},
    {.name = "--notes", .field = "notes", .send = Send::null_if_empty},
    {.name = "--commit", .field = "commit_sha", .send = Send::null_if_empty},
    {.name = "--phase-id", .kind = Opt::integer, .field = "phase_id", .send = Send::null_if_empty},
    {.name = "--service-id", .kind = Opt::integer, .field = "service_id", .send = Send::null_if_empty}};
constexpr OptSpec UPDATE_INTAKE[] = {{"--id", Opt::integer},
                                     {.name = "--priority", .kind = Opt::integer, .field = "priority"},
                                     {.name = "--notes", .field = "notes"},
                                     {"--status"}};
constexpr OptSpec DELETE_INTAKE[] = {{"--project"}, {"--type"}, {"--title"}};
constexpr OptSpec UPSERT_SUMMARY[] = {{"--project"}, {"--story"}, {"--file"}};
constexpr OptSpec SET_SUMMARY[] = {{"--project"}, {"--story"}, {"--summary"}, {"--summary-file"}};
constexpr OptSpec STORY_OPTS[] = {{"--story"}};
constexpr OptSpec ADD_COMMENT[] = {{"--story"}, {"--body"}, {"--author"}};
constexpr OptSpec PROJECT_OPTS[] = {{"--project"}};

constexpr CommandSpec COMMANDS[] = {
    {"get-story", "planning", cmd_get_story, PROJECT_STORY_OPTS, {}, "show one story", PROJECT_STORY,
     "--project and --story are required"},
    {"get-context", "planning", cmd_get_context, PROJECT_STORY_OPTS, {},
     "a story with comments, epic, dependencies, phase, service", PROJECT_STORY, "--project and --story are required"},
    {"check-deps", "planning", cmd_check_deps, PROJECT_STORY_OPTS, {}, "whether a story's dependencies are met",
     PROJECT_STORY, "--project and --story are required"},
    {"list-stories", "planning", cmd_list_stories, LIST_STORIES, {}, "list stories", PROJECT},
    {"list-epics", "planning", cmd_list_epics, LIST_EPICS, {}, "list epics", PROJECT},
    {"add-epic", "planning", cmd_add_epic, ADD_EPIC, {}, "add an epic (idempotent)", PROJECT_EPIC_NAME,
     "--project, --epic, and --name are required"},
    {"update-epic", "planning", cmd_update_epic, UPDATE_EPIC, {}, "change an epic's description or dependencies",
     PROJECT_EPIC, "--project and --epic are required"},
    {"add-story", "planning", cmd_add_story, ADD_STORY, {}, "add a story (idempotent)", PROJECT_EPIC_STORY_TITLE,
     "--project, --epic, --story, and --title are required"},
    {"update-story", "planning", cmd_update_story, UPDATE_STORY, {}, "change story fields", PROJECT_STORY,
     "--project and --story are required"},
    {"set-status", "planning", cmd_set_status, SET_STATUS, {}, "move a story to a status", PROJECT_STORY_STATUS,
     "--project, --story, and --status are required"},
    {"set-branch", "planning", cmd_set_branch, SET_BRANCH, {}, "record a story's branch", PROJECT_STORY_BRANCH,
     "--project, --story, and --branch are required"},
    {"set-title", "planning", cmd_set_title, SET_TITLE, {}, "retitle a story", PROJECT_STORY_TITLE,
     "--project, --story, and --title are required"},
    {"set-priority", "planning", cmd_set_priority, SET_PRIORITY, {}, "set a story's or epic's priority",
     PROJECT_PRIORITY, "--project and --priority are required"},
    {"set-service", "planning", cmd_set_service, SET_SERVICE, {}, "assign a story or epic to a service",
     PROJECT_SERVICE, "--project and --service-id are required"},
    {"set-active", "planning", cmd_set_active, SET_ACTIVE, {}, "activate or archive a story", PROJECT_STORY_ACTIVE,
     "--project, --story, and --active are required"},
    {"archive-epic", "planning", cmd_archive_epic, PROJECT_EPIC_OPTS, {}, "archive an epic", PROJECT_EPIC,
     "--project and --epic are required"},
    {"rename-epic", "planning", cmd_rename_epic, RENAME_EPIC, {}, "give an epic a new id", PROJECT_EPIC_NEW_ID,
     "--project, --epic, and --new-epic-id are required"},
    {"rename-project", "planning", cmd_rename_project, RENAME_PROJECT, {}, "rename a project's planning rows",
     PROJECT_NEW_NAME, "--project and --new-name are required"},
    {"activate-phase", "planning", cmd_activate_phase, ACTIVATE_PHASE, {}, "activate a phase, carrying work forward",
     PROJECT_PHASE, "--project and --phase-id are required"},
    {"get-intake", "planning", cmd_get_intake, GET_INTAKE, {}, "list intake entries", PROJECT},
    {"add-intake", "planning", cmd_add_intake, ADD_INTAKE, {}, "file a bug or feature request", PROJECT_TYPE_TITLE,
     "--project, --type, and --title are required"},
    {"update-intake", "planning", cmd_update_intake, UPDATE_INTAKE, {}, "change an intake entry", ID},
    {"delete-intake", "planning", cmd_delete_intake, DELETE_INTAKE, {}, "delete an intake entry by title",
     PROJECT_TYPE_TITLE, "--project, --type, and --title are required"},
    {"list-summaries", "planning", cmd_list_summaries, PROJECT_EPIC_OPTS, {}, "task summaries of an epic",
     PROJECT_EPIC, "--project and --epic are required"},
    {"upsert-task-summary", "planning", cmd_upsert_task_summary, UPSERT_SUMMARY, {}, "store a story's task summary",
     PROJECT_STORY_FILE, "--project, --story, and --file are required"},
    {"set-summary", "planning", cmd_set_summary, SET_SUMMARY, {}, "set or clear a story's completion summary",
     PROJECT_STORY, "--project and --story are required"},
    {"list-comments", "planning", cmd_list_comments, STORY_OPTS, {}, "comments of a story", STORY},
    {"add-comment", "planning", cmd_add_comment, ADD_COMMENT, {}, "comment on a story", STORY_BODY},
    {"import-descriptions", "platform", cmd_import_descriptions, PROJECT_OPTS, {},
     "import descriptions from Markdown plans", PROJECT},
};

}  // namespace

std::span<const cli::CommandSpec> work_item_commands() { return COMMANDS; }

}  // namespace kav::planning
