// The Planning command table: epics, stories, intake, comments, summaries,
// description import, and documents. The handlers live in files by area (cli/*_commands.cpp).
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

// ---- documents ----
constexpr std::string_view PROJECT_MILESTONE[] = {"project", "milestone"};
constexpr std::string_view PROJECT_EPIC_ID[] = {"project", "epic_id"};
constexpr std::string_view PROJECT_DOC_OUT[] = {"project", "doc_id", "out"};
constexpr std::string_view PROJECT_WIP_DOC[] = {"project", "wip_milestone_id", "doc_id"};
constexpr std::string_view PROJECT_MILESTONE_DOC[] = {"project", "milestone_id", "doc_id"};
constexpr std::string_view PROJECT_EPIC_DOC[] = {"project", "epic_id", "doc_id"};
constexpr std::string_view PROJECT_DOC[] = {"project", "doc_id"};
constexpr std::string_view PROJECT_DOC_ENABLED[] = {"project", "doc_id", "enabled"};
constexpr std::string_view PROJECT_DOC_SKILL[] = {"project", "doc_id", "skill_category"};
constexpr std::string_view PROJECT_SKILL[] = {"project", "skill_category"};
constexpr std::string_view PROJECT_DOC_STRUCTURE[] = {"project", "doc_id", "structure"};
constexpr std::string_view PROJECT_CATEGORY[] = {"project", "category_id"};
constexpr std::string_view PROJECT_CATEGORY_SIGNAL[] = {"project", "category_id", "signal"};
constexpr std::string_view PROJECT_CATEGORY_STRUCTURE[] = {"project", "category_id", "structure"};
constexpr std::string_view PROJECT_CATEGORY_SKILL[] = {"project", "category_id", "skill_category"};
constexpr std::string_view PROJECT_NAME[] = {"project", "name"};
constexpr std::string_view PROJECT_SKILL_NAME[] = {"project", "skill"};
constexpr std::string_view PROJECT_ID[] = {"project", "id"};
constexpr std::string_view PROJECT_DOC_VERSION[] = {"project", "doc_id", "version"};

constexpr OptSpec MILESTONE_CONTEXT[] = {
    {"--project"}, {"--milestone"}, {"--total-budget", Opt::integer}, {"--per-doc-budget", Opt::integer}};
constexpr OptSpec EPIC_CONTEXT[] = {
    {"--project"}, {"--epic-id"}, {"--total-budget", Opt::integer}, {"--per-doc-budget", Opt::integer}};
constexpr OptSpec SAVE_IMAGE[] = {{"--project"}, {"--doc-id", Opt::integer}, {"--out"}};
constexpr OptSpec BIND_WIP[] = {{"--project"}, {"--wip-milestone-id", Opt::integer}, {"--doc-id", Opt::integer}};
constexpr OptSpec BIND_MILESTONE[] = {{"--project"}, {"--milestone-id", Opt::integer}, {"--doc-id", Opt::integer}};
constexpr OptSpec BIND_EPIC[] = {{"--project"}, {"--epic-id"}, {"--doc-id", Opt::integer}};
constexpr OptSpec DOC_SIGNAL[] = {{"--project"}, {"--doc-id", Opt::integer}, {"--signal"}};
constexpr OptSpec DOC_ENABLED[] = {{"--project"}, {"--doc-id", Opt::integer}, {"--enabled", Opt::flag01}};
constexpr OptSpec DOC_SKILL[] = {{"--project"}, {"--doc-id", Opt::integer}, {"--skill-category"}};
constexpr OptSpec SKILL_DOCS[] = {{"--project"}, {"--skill-category"}};
constexpr OptSpec DOC_STRUCTURE[] = {{"--project"}, {"--doc-id", Opt::integer}, {"--structure"}};
constexpr OptSpec DOC_OPTS[] = {{"--project"}, {"--doc-id", Opt::integer}};
constexpr OptSpec CATEGORY_SIGNAL[] = {{"--project"}, {"--category-id", Opt::integer}, {"--signal"}};
constexpr OptSpec CATEGORY_OPTS[] = {{"--project"}, {"--category-id", Opt::integer}};
constexpr OptSpec CATEGORY_STRUCTURE[] = {{"--project"}, {"--category-id", Opt::integer}, {"--structure"}};
constexpr OptSpec CATEGORY_SKILL[] = {{"--project"}, {"--category-id", Opt::integer}, {"--skill-category"}};
constexpr OptSpec LIST_DOCS[] = {{"--project"}, {"--doc-type"}, {"--category"}};
constexpr OptSpec LIST_DOC_CATEGORIES[] = {{"--project"}, {"--library-category"}};
constexpr OptSpec CREATE_DOC_CATEGORY[] = {{"--project"}, {"--name"}, {"--library-category"}};
constexpr OptSpec MANAGED_DOCS[] = {{"--project"}, {"--skill"}};
constexpr OptSpec UPSERT_DOC[] = {{"--project"},       {"--name"},          {"--doc-type"},
                                  {"--category"},      {"--content-type"},  {"--content"},
                                  {"--content-file"},  {"--label"},         {"--library-category"},
                                  {"--source-skill"},  {"--update-signal"}, {"--content-structure"}};
constexpr OptSpec PATCH_MANAGED[] = {{"--project"}, {"--id", Opt::integer}, {"--content"}, {"--content-file"}};
constexpr OptSpec DOC_VERSION[] = {{"--project"}, {"--doc-id", Opt::integer}, {"--version", Opt::integer}};
constexpr OptSpec DELETE_DOC[] = {{"--project"}, {"--id", Opt::integer}};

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

    // ---- documents ----
    {"get-milestone-doc-context", "planning", cmd_get_milestone_doc_context, MILESTONE_CONTEXT, {},
     "the documents bound to a milestone, as one budgeted text", PROJECT_MILESTONE},
    {"get-epic-doc-context", "planning", cmd_get_epic_doc_context, EPIC_CONTEXT, {},
     "the documents bound to an epic, as one budgeted text", PROJECT_EPIC_ID},
    {"save-custom-doc-image", "planning", cmd_save_custom_doc_image, SAVE_IMAGE, {},
     "write an image document's bytes to a file", PROJECT_DOC_OUT},
    {"bind-wip-milestone-doc", "planning", cmd_bind_wip_milestone_doc, BIND_WIP, {},
     "bind a document to a draft milestone, or unbind it", PROJECT_WIP_DOC},
    {"bind-milestone-doc", "planning", cmd_bind_milestone_doc, BIND_MILESTONE, {},
     "bind a document to a milestone, or unbind it", PROJECT_MILESTONE_DOC},
    {"bind-epic-doc", "planning", cmd_bind_epic_doc, BIND_EPIC, {}, "bind a document to an epic, or unbind it",
     PROJECT_EPIC_DOC},
    {"set-doc-update-signal", "planning", cmd_set_doc_update_signal, DOC_SIGNAL, {},
     "set when a skill should update a document", PROJECT_DOC},
    {"set-doc-update-signal-enabled", "planning", cmd_set_doc_update_signal_enabled, DOC_ENABLED, {},
     "switch a document's update signal on or off", PROJECT_DOC_ENABLED},
    {"toggle-doc-skill-category", "planning", cmd_toggle_doc_skill_category, DOC_SKILL, {},
     "add or remove a skill category on a document's checklist", PROJECT_DOC_SKILL},
    {"list-skill-category-docs", "planning", cmd_list_skill_category_docs, SKILL_DOCS, {},
     "documents a skill category keeps up to date", PROJECT_SKILL},
    {"list-skill-category-docs-two-stage", "planning", cmd_list_skill_category_docs_two_stage, SKILL_DOCS, {},
     "categories, then their documents, for a skill category", PROJECT_SKILL},
    {"set-doc-content-structure", "planning", cmd_set_doc_content_structure, DOC_STRUCTURE, {},
     "set how a document must be laid out", PROJECT_DOC_STRUCTURE},
    {"get-doc-content-structure", "planning", cmd_get_doc_content_structure, DOC_OPTS, {},
     "how a document must be laid out", PROJECT_DOC},
    {"set-category-update-signal", "planning", cmd_set_category_update_signal, CATEGORY_SIGNAL, {},
     "set when a category's documents need updating", PROJECT_CATEGORY_SIGNAL},
    {"get-category-update-signal", "planning", cmd_get_category_update_signal, CATEGORY_OPTS, {},
     "when a category's documents need updating", PROJECT_CATEGORY},
    {"set-category-content-structure", "planning", cmd_set_category_content_structure, CATEGORY_STRUCTURE, {},
     "set how a category's documents are laid out", PROJECT_CATEGORY_STRUCTURE},
    {"get-category-content-structure", "planning", cmd_get_category_content_structure, CATEGORY_OPTS, {},
     "how a category's documents are laid out", PROJECT_CATEGORY},
    {"toggle-category-skill-category", "planning", cmd_toggle_category_skill_category, CATEGORY_SKILL, {},
     "add or remove a skill category on a category's checklist", PROJECT_CATEGORY_SKILL},
    {"list-custom-docs", "planning", cmd_list_custom_docs, LIST_DOCS, {}, "list a project's documents", PROJECT},
    {"list-doc-categories", "planning", cmd_list_doc_categories, LIST_DOC_CATEGORIES, {},
     "list a project's document categories", PROJECT},
    {"create-doc-category", "planning", cmd_create_doc_category, CREATE_DOC_CATEGORY, {},
     "create (or reactivate) a document category", PROJECT_NAME},
    {"list-managed-docs", "planning", cmd_list_managed_docs, MANAGED_DOCS, {}, "managed documents a skill writes",
     PROJECT_SKILL_NAME},
    {"get-custom-doc", "planning", cmd_get_custom_doc, DOC_OPTS, {}, "one document with its content", PROJECT_DOC},
    {"upsert-custom-doc", "planning", cmd_upsert_custom_doc, UPSERT_DOC, {},
     "create a document, or save new content of the one with this type and name as a version", PROJECT_NAME},
    {"patch-managed-doc", "planning", cmd_patch_managed_doc, PATCH_MANAGED, {},
     "save new content of a managed document as a version", PROJECT_ID},
    {"list-doc-versions", "planning", cmd_list_doc_versions, DOC_OPTS, {}, "a document's versions, newest first",
     PROJECT_DOC},
    {"get-doc-version", "planning", cmd_get_doc_version, DOC_VERSION, {}, "one version of a document",
     PROJECT_DOC_VERSION},
    {"revert-doc-version", "planning", cmd_revert_doc_version, DOC_VERSION, {},
     "restore a version, keeping the current content as a new one", PROJECT_DOC_VERSION},
    {"delete-custom-doc", "planning", cmd_delete_custom_doc, DELETE_DOC, {},
     "delete a document with its versions and bindings", PROJECT_ID, "--project and --id are required"},
};

}  // namespace

std::span<const cli::CommandSpec> work_item_commands() { return COMMANDS; }

}  // namespace kav::planning
