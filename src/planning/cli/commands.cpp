// The Planning command table: epics, stories, intake, comments, summaries,
// description import, documents, milestones and ideas, research, guidelines
// and standards, environments and promotion. The handlers live in files by area (cli/*_commands.cpp).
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
// The lists of needs use option names without the dashes and with underscores for hyphens, not the
// body members: add-epic needs epic although --epic fills epic_id. Several commands share most of
// the short lists, so a name added here becomes required for each of them.
constexpr std::string_view PROJECT_STORY[] = {"project", "story"};
// Shared by update-epic, archive-epic, list-summaries, get-epic-milestone and
// get-epic-promotion-status. It fits commands whose option is spelled --epic; those with --epic-id
// need PROJECT_EPIC_ID further down.
constexpr std::string_view PROJECT_EPIC[] = {"project", "epic"};
constexpr std::string_view PROJECT_EPIC_NAME[] = {"project", "epic", "name"};
// Shows the spelling rule: --new-epic-id is needed as new_epic_id.
constexpr std::string_view PROJECT_EPIC_NEW_ID[] = {"project", "epic", "new_epic_id"};
// Four of the twelve options of ADD_STORY. The other eight may be left out, and those are the ones
// marked null_if_empty there.
constexpr std::string_view PROJECT_EPIC_STORY_TITLE[] = {"project", "epic", "story", "title"};
constexpr std::string_view PROJECT_STORY_STATUS[] = {"project", "story", "status"};
constexpr std::string_view PROJECT_STORY_BRANCH[] = {"project", "story", "branch"};
// set-title demands the title, while update-story takes the same option as one of several optional
// changes and so uses PROJECT_STORY.
constexpr std::string_view PROJECT_STORY_TITLE[] = {"project", "story", "title"};
constexpr std::string_view PROJECT_STORY_ACTIVE[] = {"project", "story", "active"};
constexpr std::string_view PROJECT_STORY_FILE[] = {"project", "story", "file"};
// set-priority works on a story or an epic, so neither can be listed as required. Requiring both
// would rule out each valid use; the table demands just the project and the value.
constexpr std::string_view PROJECT_PRIORITY[] = {"project", "priority"};
// As with priority, the target may be a story or an epic, and the list leaves that choice open.
// The entry is service_id because the option is --service-id.
constexpr std::string_view PROJECT_SERVICE[] = {"project", "service_id"};
constexpr std::string_view PROJECT_NEW_NAME[] = {"project", "new_name"};
constexpr std::string_view PROJECT_PHASE[] = {"project", "phase_id"};
// Serves both add-intake and delete-intake: an entry is deleted by project, type and title, the
// same three that must be given when filing it, and not by its number.
constexpr std::string_view PROJECT_TYPE_TITLE[] = {"project", "type", "title"};
// update-intake finds its entry by number alone, without a project, unlike delete-intake.
constexpr std::string_view ID[] = {"id"};
constexpr std::string_view STORY[] = {"story"};
// A comment needs no project, and --author is optional, so it is missing here.
constexpr std::string_view STORY_BODY[] = {"story", "body"};

// ---- the options, with the body member each one fills ----
constexpr OptSpec PROJECT_STORY_OPTS[] = {{"--project"}, {"--story"}};
// Entries given by position hold the option and then its kind; an option without a kind keeps the
// default one. Just --project is required, the other four narrow the list and can be combined.
constexpr OptSpec LIST_STORIES[] = {
    {"--project"}, {"--epic"}, {"--status"}, {"--active", Opt::flag01}, {"--phase-id", Opt::integer}};
// Has --done where list-stories has --status, since an epic carries a done flag and a story a
// status.
constexpr OptSpec LIST_EPICS[] = {{"--project"}, {"--done", Opt::flag01}, {"--phase-id", Opt::integer}};
// Named members have to follow the order in which OptSpec declares them, here name, kind, field,
// send; a different order does not compile. The three required options have no send mode, and the
// five optional ones use null_if_empty.
constexpr OptSpec ADD_EPIC[] = {
    {.name = "--project", .field = "project_name"},
    {.name = "--epic", .field = "epic_id"},
    {.name = "--name", .field = "name"},
    {.name = "--description", .field = "description", .send = Send::null_if_empty},
    {.name = "--priority", .field = "priority", .send = Send::null_if_empty},
    {.name = "--phase-id", .kind = Opt::integer, .field = "phase_id", .send = Send::null_if_empty},
    {.name = "--service-id", .kind = Opt::integer, .field = "service_id", .send = Send::null_if_empty},
    {.name = "--dependencies", .field = "dependencies", .send = Send::null_if_empty}};
// --epic has no field because the epic is the thing being changed, not one of the new values,
// while --project fills project_name. The two changes lack the null_if_empty of ADD_EPIC, so
// leaving one out here is not handled as it is when adding.
constexpr OptSpec UPDATE_EPIC[] = {{.name = "--project", .field = "project_name"},
                                   {"--epic"},
                                   {.name = "--description", .field = "description"},
                                   {.name = "--dependencies", .field = "dependencies"}};
// The criteria option is --criteria here but --acceptance-criteria in UPDATE_STORY, and both fill
// acceptance_criteria. Renaming either one breaks scripts that call that command.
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
// Covers text fields and token usage. Status, branch, priority, service and active each have a
// set- command of their own, so they are not accepted here. --token-usage is the one option of
// kind number in these tables.
constexpr OptSpec UPDATE_STORY[] = {{.name = "--project", .field = "project_name"},
                                    {"--story"},
                                    {.name = "--title", .field = "title"},
                                    {.name = "--user-story", .field = "user_story"},
                                    {.name = "--acceptance-criteria", .field = "acceptance_criteria"},
                                    {.name = "--dependencies", .field = "dependencies"},
                                    {.name = "--token-usage", .kind = Opt::number, .field = "token_usage"}};
// No choices are given, so the table does not limit the status; compare PROMOTION_STEP, which
// lists its values.
constexpr OptSpec SET_STATUS[] = {{"--project"}, {"--story"}, {"--status"}};
constexpr OptSpec SET_BRANCH[] = {{"--project"}, {"--story"}, {"--branch"}};
constexpr OptSpec SET_TITLE[] = {{"--project"}, {"--story"}, {"--title"}};
// Both --story and --epic are offered, and the needs list requires neither. The priority has the
// default kind here, whereas UPDATE_INTAKE declares its priority as an integer.
constexpr OptSpec SET_PRIORITY[] = {{"--project"}, {"--story"}, {"--epic"}, {"--priority"}};
// Follows the shape of SET_PRIORITY, but the value is declared an integer.
constexpr OptSpec SET_SERVICE[] = {{"--project"}, {"--story"}, {"--epic"}, {"--service-id", Opt::integer}};
// The value is given outright instead of being flipped, so running the command twice has the same
// result as once.
constexpr OptSpec SET_ACTIVE[] = {{"--project"}, {"--story"}, {"--active", Opt::flag01}};
// Used by archive-epic and list-summaries; an option added for one would be accepted by the other
// as well.
constexpr OptSpec PROJECT_EPIC_OPTS[] = {{"--project"}, {"--epic"}};
// --epic is the present id and --new-epic-id the one to replace it; all three options are
// required.
constexpr OptSpec RENAME_EPIC[] = {{"--project"}, {"--epic"}, {"--new-epic-id"}};
constexpr OptSpec RENAME_PROJECT[] = {{"--project"}, {"--new-name"}};
// The phase is named by number, and both options are required, so there is no default phase to
// activate.
constexpr OptSpec ACTIVATE_PHASE[] = {{"--project"}, {"--phase-id", Opt::integer}};
// Only the project is required. --type, --phase-id and --service-id are filters, and the last two
// are integers, as they are in ADD_INTAKE.
constexpr OptSpec GET_INTAKE[] = {
    {"--project"}, {"--type"}, {"--phase-id", Opt::integer}, {"--service-id", Opt::integer}};
// Several options are shorter than the members they fill: --type goes to intake_type, --steps to
// steps_to_reproduce and --commit to commit_sha. The first three options are required; the other
// ten are marked null_if_empty, so bug details such as --expected can be left out for a feature
// request.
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
// --priority and --notes name the body member they fill, while --status has none, so the table
// alone does not place the status in the body. A code change that relies on the mapping has to
// treat it separately.
constexpr OptSpec UPDATE_INTAKE[] = {{"--id", Opt::integer},
                                     {.name = "--priority", .kind = Opt::integer, .field = "priority"},
                                     {.name = "--notes", .field = "notes"},
                                     {"--status"}};
constexpr OptSpec DELETE_INTAKE[] = {{"--project"}, {"--type"}, {"--title"}};
constexpr OptSpec UPSERT_SUMMARY[] = {{"--project"}, {"--story"}, {"--file"}};
// The text can be given directly or as a file. The needs list asks for neither, so the command
// also runs with project and story alone; its help text speaks of setting or clearing.
constexpr OptSpec SET_SUMMARY[] = {{"--project"}, {"--story"}, {"--summary"}, {"--summary-file"}};
constexpr OptSpec STORY_OPTS[] = {{"--story"}};
constexpr OptSpec ADD_COMMENT[] = {{"--story"}, {"--body"}, {"--author"}};
// For commands that take the project and nothing else, among them import-descriptions,
// list-research-groups and list-milestone-categories. A command that gains a filter needs its own
// list, or the filter appears on all of them.
constexpr OptSpec PROJECT_OPTS[] = {{"--project"}};

// ---- documents ----
constexpr std::string_view PROJECT_MILESTONE[] = {"project", "milestone"};
// Differs from PROJECT_EPIC because the document commands spell the option --epic-id. With the
// wrong one of the two lists, a command would require an option that it does not offer.
constexpr std::string_view PROJECT_EPIC_ID[] = {"project", "epic_id"};
constexpr std::string_view PROJECT_DOC_OUT[] = {"project", "doc_id", "out"};
// Binding to a draft, a milestone or an epic has a separate list each, since the option naming the
// target differs: wip_milestone_id, milestone_id or epic_id.
constexpr std::string_view PROJECT_WIP_DOC[] = {"project", "wip_milestone_id", "doc_id"};
constexpr std::string_view PROJECT_MILESTONE_DOC[] = {"project", "milestone_id", "doc_id"};
constexpr std::string_view PROJECT_EPIC_DOC[] = {"project", "epic_id", "doc_id"};
// set-doc-update-signal uses this list too, so its --signal is not required, whereas
// PROJECT_DOC_STRUCTURE makes --structure mandatory for the layout command.
constexpr std::string_view PROJECT_DOC[] = {"project", "doc_id"};
constexpr std::string_view PROJECT_DOC_ENABLED[] = {"project", "doc_id", "enabled"};
constexpr std::string_view PROJECT_DOC_SKILL[] = {"project", "doc_id", "skill_category"};
constexpr std::string_view PROJECT_SKILL[] = {"project", "skill_category"};
constexpr std::string_view PROJECT_DOC_STRUCTURE[] = {"project", "doc_id", "structure"};
constexpr std::string_view PROJECT_CATEGORY[] = {"project", "category_id"};
// For a category the signal is required, while for a single document it may be left out.
constexpr std::string_view PROJECT_CATEGORY_SIGNAL[] = {"project", "category_id", "signal"};
constexpr std::string_view PROJECT_CATEGORY_STRUCTURE[] = {"project", "category_id", "structure"};
constexpr std::string_view PROJECT_CATEGORY_SKILL[] = {"project", "category_id", "skill_category"};
// Shared by create-doc-category, upsert-custom-doc, add-research-group, add-environment and
// add-product-mode, which are all created by name within a project.
constexpr std::string_view PROJECT_NAME[] = {"project", "name"};
// Asks for --skill, as list-managed-docs does; PROJECT_SKILL above asks for --skill-category. The
// two are different options and the lists cannot be swapped.
constexpr std::string_view PROJECT_SKILL_NAME[] = {"project", "skill"};
// For commands that spell the row's number --id. The project is required beside it, unlike ID and
// ID_NEEDS, which take the number alone.
constexpr std::string_view PROJECT_ID[] = {"project", "id"};
constexpr std::string_view PROJECT_DOC_VERSION[] = {"project", "doc_id", "version"};

// --milestone has the default kind here, while the binding commands take an integer
// --milestone-id. The two budgets are optional integers, one for the whole text and one for each
// document.
constexpr OptSpec MILESTONE_CONTEXT[] = {
    {"--project"}, {"--milestone"}, {"--total-budget", Opt::integer}, {"--per-doc-budget", Opt::integer}};
// Same budgets as MILESTONE_CONTEXT; keep the two in step so both context commands can be called
// alike.
constexpr OptSpec EPIC_CONTEXT[] = {
    {"--project"}, {"--epic-id"}, {"--total-budget", Opt::integer}, {"--per-doc-budget", Opt::integer}};
// --out is required together with the document, so the command has no default target for the
// bytes.
constexpr OptSpec SAVE_IMAGE[] = {{"--project"}, {"--doc-id", Opt::integer}, {"--out"}};
// No option tells binding from unbinding, and the help text promises both, so the direction does
// not come from the command line. The same holds for BIND_MILESTONE and BIND_EPIC.
constexpr OptSpec BIND_WIP[] = {{"--project"}, {"--wip-milestone-id", Opt::integer}, {"--doc-id", Opt::integer}};
constexpr OptSpec BIND_MILESTONE[] = {{"--project"}, {"--milestone-id", Opt::integer}, {"--doc-id", Opt::integer}};
constexpr OptSpec BIND_EPIC[] = {{"--project"}, {"--epic-id"}, {"--doc-id", Opt::integer}};
constexpr OptSpec DOC_SIGNAL[] = {{"--project"}, {"--doc-id", Opt::integer}, {"--signal"}};
// Sets the switch to a given value, in contrast to DOC_SKILL below, where one command both adds
// and removes.
constexpr OptSpec DOC_ENABLED[] = {{"--project"}, {"--doc-id", Opt::integer}, {"--enabled", Opt::flag01}};
constexpr OptSpec DOC_SKILL[] = {{"--project"}, {"--doc-id", Opt::integer}, {"--skill-category"}};
// Used by the plain and the two-stage listing, which differ in handler and output but take the
// same two options.
constexpr OptSpec SKILL_DOCS[] = {{"--project"}, {"--skill-category"}};
constexpr OptSpec DOC_STRUCTURE[] = {{"--project"}, {"--doc-id", Opt::integer}, {"--structure"}};
// Shared by three commands that read one document: its layout, its content and its list of
// versions.
constexpr OptSpec DOC_OPTS[] = {{"--project"}, {"--doc-id", Opt::integer}};
constexpr OptSpec CATEGORY_SIGNAL[] = {{"--project"}, {"--category-id", Opt::integer}, {"--signal"}};
// Shared by the two commands that read a category's signal and layout; the commands that set them
// have their own lists with one more option.
constexpr OptSpec CATEGORY_OPTS[] = {{"--project"}, {"--category-id", Opt::integer}};
constexpr OptSpec CATEGORY_STRUCTURE[] = {{"--project"}, {"--category-id", Opt::integer}, {"--structure"}};
constexpr OptSpec CATEGORY_SKILL[] = {{"--project"}, {"--category-id", Opt::integer}, {"--skill-category"}};
constexpr OptSpec LIST_DOCS[] = {{"--project"}, {"--doc-type"}, {"--category"}};
// --library-category is an optional filter here and an optional property in CREATE_DOC_CATEGORY
// below.
constexpr OptSpec LIST_DOC_CATEGORIES[] = {{"--project"}, {"--library-category"}};
constexpr OptSpec CREATE_DOC_CATEGORY[] = {{"--project"}, {"--name"}, {"--library-category"}};
constexpr OptSpec MANAGED_DOCS[] = {{"--project"}, {"--skill"}};
// Just --project and --name are required of these twelve. According to the help text a document is
// matched by type and name, so giving a different --doc-type can create a second document instead
// of a version. --content and --content-file are two ways to pass the same text.
constexpr OptSpec UPSERT_DOC[] = {{"--project"},       {"--name"},          {"--doc-type"},
                                  {"--category"},      {"--content-type"},  {"--content"},
                                  {"--content-file"},  {"--label"},         {"--library-category"},
                                  {"--source-skill"},  {"--update-signal"}, {"--content-structure"}};
// The document is given as --id here, not --doc-id, so the command pairs with PROJECT_ID. The text
// may come directly or from a file, and the needs list asks for neither.
constexpr OptSpec PATCH_MANAGED[] = {{"--project"}, {"--id", Opt::integer}, {"--content"}, {"--content-file"}};
// Shared by get-doc-version and revert-doc-version. The first reads and the second changes the
// document, with identical arguments, so just the command name tells them apart.
constexpr OptSpec DOC_VERSION[] = {{"--project"}, {"--doc-id", Opt::integer}, {"--version", Opt::integer}};
constexpr OptSpec DELETE_DOC[] = {{"--project"}, {"--id", Opt::integer}};

// ---- milestones, drafts, ideas, research ----
constexpr std::string_view PROJECT_WIP_TITLE[] = {"project", "wip_milestone_id", "title"};
// The title is that of the new idea, and milestone_id is the milestone it goes under. Drafts use
// PROJECT_WIP_TITLE, as their number is given in another option.
constexpr std::string_view PROJECT_MILESTONE_TITLE[] = {"project", "milestone_id", "title"};
// id is the idea and milestone_id its parent; both are required, for changing as well as for
// deleting.
constexpr std::string_view PROJECT_MILESTONE_ID[] = {"project", "milestone_id", "id"};
constexpr std::string_view PROJECT_WIP_ID[] = {"project", "wip_milestone_id", "id"};
// The abbreviation is required for drafts as well as for active milestones, so a draft already
// holds one before it is promoted.
constexpr std::string_view PROJECT_NAME_ABBR[] = {"project", "name", "abbreviation"};
constexpr std::string_view PROJECT_MILESTONE_EPIC[] = {"project", "milestone", "epic"};
constexpr std::string_view PROJECT_TITLE[] = {"project", "title"};
// A research item requires its topic type, while a research session uses PROJECT_TITLE and may
// leave it out.
constexpr std::string_view PROJECT_TOPIC_TITLE[] = {"project", "topic_type", "title"};

constexpr OptSpec EPIC_MILESTONE[] = {{"--project"}, {"--epic"}};
constexpr OptSpec LIST_MILESTONES[] = {{"--project"}, {"--phase-id", Opt::integer}};
// The number means a different kind of row for each command: a draft, a milestone, a research
// session or a research group. A draft number passed to delete-milestone is accepted by the table
// just as well, so the command name has to fit.
constexpr OptSpec PROJECT_ID_OPTS[] = {{"--project"}, {"--id", Opt::integer}};
// A category can be given as text or by number, through separate options. The table sets no rule
// for a call with both.
constexpr OptSpec ADD_MILESTONE[] = {{"--project"},     {"--name"},     {"--abbreviation"},
                                     {"--description"}, {"--tags"},     {"--category"},
                                     {"--category-id", Opt::integer},   {"--phase-id", Opt::integer},
                                     {"--dependencies"}};
// The same options as ADD_MILESTONE apart from --dependencies, so dependencies can be given once
// the milestone is active, through update-milestone.
constexpr OptSpec ADD_WIP_MILESTONE[] = {{"--project"},     {"--name"}, {"--abbreviation"},
                                         {"--description"}, {"--tags"}, {"--category"},
                                         {"--category-id", Opt::integer}, {"--phase-id", Opt::integer}};
// The abbreviation, category and phase are not offered here, so this command does not change them
// after a milestone has been created.
constexpr OptSpec UPDATE_MILESTONE[] = {
    {"--project"}, {"--id", Opt::integer}, {"--name"}, {"--description"}, {"--tags"}, {"--dependencies"}};
// --abbreviation, --category and --phase-id may be given at promotion, but none is required.
// --skip-intake is the one option of kind presence in these tables; according to the help text,
// the ideas otherwise become intake entries.
constexpr OptSpec PROMOTE_WIP[] = {{"--project"},  {"--id", Opt::integer},       {"--abbreviation"},
                                   {"--category"}, {"--phase-id", Opt::integer}, {"--skip-intake", Opt::presence}};
// No priority is accepted when adding an idea; UPDATE_MILESTONE_IDEA takes one later.
constexpr OptSpec ADD_MILESTONE_IDEA[] = {{"--project"}, {"--milestone-id", Opt::integer}, {"--title"},
                                          {"--description"}, {"--complexity"}, {"--impact"}};
// The two numbers are different things: --milestone-id is the parent and --id the idea. --priority
// exists here and not in UPDATE_WIP_IDEA, so ideas of drafts have no priority option.
constexpr OptSpec UPDATE_MILESTONE_IDEA[] = {{"--project"},     {"--milestone-id", Opt::integer}, {"--id", Opt::integer},
                                             {"--title"},       {"--description"},                {"--complexity"},
                                             {"--impact"},      {"--priority"}};
constexpr OptSpec MILESTONE_IDEA[] = {{"--project"}, {"--milestone-id", Opt::integer}, {"--id", Opt::integer}};
// Drafts have their own option --wip-milestone-id, which keeps the number of a draft from being
// passed by mistake where an active milestone is meant.
constexpr OptSpec ADD_WIP_IDEA[] = {{"--project"}, {"--wip-milestone-id", Opt::integer}, {"--title"},
                                    {"--description"}, {"--complexity"}, {"--impact"}};
constexpr OptSpec UPDATE_WIP_IDEA[] = {{"--project"}, {"--wip-milestone-id", Opt::integer}, {"--id", Opt::integer},
                                       {"--title"},   {"--description"}, {"--complexity"}, {"--impact"}};
constexpr OptSpec WIP_IDEA[] = {{"--project"}, {"--wip-milestone-id", Opt::integer}, {"--id", Opt::integer}};
// Both ends of the link are given by options of the default kind, unlike the ideas, whose
// milestone is an integer.
constexpr OptSpec LINK_MILESTONE_EPIC[] = {{"--project"}, {"--milestone"}, {"--epic"}};
// The same --milestone option as in LINK_MILESTONE_EPIC, so the value that made a link also lists
// it.
constexpr OptSpec MILESTONE_REF[] = {{"--project"}, {"--milestone"}};
// The topic type and the phase are optional; just the project and title are required.
constexpr OptSpec ADD_RESEARCH_SESSION[] = {{"--project"}, {"--title"}, {"--topic-type"}, {"--phase-id", Opt::integer}};
constexpr OptSpec NAME_OPTS[] = {{"--project"}, {"--name"}};
constexpr OptSpec UPDATE_GROUP[] = {{"--project"}, {"--id", Opt::integer}, {"--name"}};
constexpr OptSpec LIST_ITEMS[] = {{"--project"}, {"--topic-type"}, {"--active"}};
// --response is optional, so an item can be recorded before there is a reply.
constexpr OptSpec ADD_ITEM[] = {{"--project"}, {"--topic-type"}, {"--title"}, {"--response"}};

// ---- guidelines, standards, environments, promotion ----
// Each option names the query member (lists) or body member (writes) it fills.
constexpr std::string_view ID_NEEDS[] = {"id"};
// Used by add-platform, which asks for no project because a platform is global or belongs to a
// tenant.
constexpr std::string_view NAME_NEEDS[] = {"name"};
constexpr std::string_view ENVIRONMENT_NEEDS[] = {"environment_id"};
// Names the two halves of a pairing. The platform is left out because a product mode can be
// activated in an environment without one.
constexpr std::string_view PAIRING_NEEDS[] = {"environment_id", "product_mode_id"};
// Switching an action or gate needs its own number and that of the environment product mode it
// belongs to. Updating or deleting the same row asks for the first number alone.
constexpr std::string_view TOGGLE_NEEDS[] = {"id", "environment_product_mode_id"};
// A gate needs its parent and a name; description, required and enabled may be left out.
constexpr std::string_view GATE_NEEDS[] = {"environment_product_mode_id", "gate_name"};
constexpr std::string_view PROJECT_ENVIRONMENT[] = {"project", "environment"};
// The last entry is action, after the option --action, although that option fills action_type.
// --status is not listed, so a step can be sent without one.
constexpr std::string_view STEP_NEEDS[] = {"project", "epic", "environment", "product_mode", "action"};
// One string with a bar between the accepted values. Five commands share it, so a further format
// has to be supported by the guideline, standard, environment, promotion status and epic promotion
// handlers alike.
constexpr std::string_view FORMATS = "json|text";

// Lists fill query members, so --project goes to project here, while the commands that write send
// it as project_name. No option is required; each one given narrows the list.
constexpr OptSpec LIST_GUIDELINES[] = {{.name = "--project", .field = "project"},
                                       {.name = "--tier", .field = "tier"},
                                       {.name = "--language", .field = "language"},
                                       {.name = "--bucket", .kind = Opt::integer, .field = "bucket"},
                                       {.name = "--enabled", .kind = Opt::flag01, .field = "enabled"},
                                       {.name = "--tenant-id", .field = "tenant_id"}};
// Standards are filtered by domain where guidelines have language and bucket; the other filters
// are the same.
constexpr OptSpec LIST_STANDARDS[] = {{.name = "--project", .field = "project"},
                                      {.name = "--tier", .field = "tier"},
                                      {.name = "--domain", .field = "domain"},
                                      {.name = "--enabled", .kind = Opt::flag01, .field = "enabled"},
                                      {.name = "--tenant-id", .field = "tenant_id"}};
// Project, language and tenant are marked Send::always, unlike criticality, so they belong to the
// request even when not given. The two body options have no field because both stand for the same
// text. --buckets has none either, and differs from the single integer --bucket used to filter.
// The command's row has no needs list, so the table itself demands nothing.
constexpr OptSpec ADD_GUIDELINE[] = {{"--tier"},
                                     {"--name"},
                                     {"--body"},
                                     {"--body-file"},
                                     {.name = "--project", .field = "project_name", .send = Send::always},
                                     {.name = "--language", .field = "language", .send = Send::always},
                                     {"--buckets"},
                                     {.name = "--criticality", .field = "criticality"},
                                     {.name = "--tenant-id", .field = "tenant_id", .send = Send::always}};
// Mirrors ADD_GUIDELINE with a domain in place of language and buckets; a change to the shared
// options usually belongs in both.
constexpr OptSpec ADD_STANDARD[] = {{"--tier"},
                                    {"--name"},
                                    {"--body"},
                                    {"--body-file"},
                                    {.name = "--project", .field = "project_name", .send = Send::always},
                                    {.name = "--domain", .field = "domain", .send = Send::always},
                                    {.name = "--criticality", .field = "criticality"},
                                    {.name = "--tenant-id", .field = "tenant_id", .send = Send::always}};
// Serves update-guideline and update-standard, so it holds just what both kinds of rule have.
// Tier, project, tenant, language, buckets and domain cannot be changed through it. A member that
// one kind lacks would need a separate list.
constexpr OptSpec UPDATE_RULE[] = {{"--id", Opt::integer},
                                   {.name = "--name", .field = "name"},
                                   {"--body"},
                                   {"--body-file"},
                                   {.name = "--enabled", .kind = Opt::flag01, .field = "enabled"},
                                   {.name = "--criticality", .field = "criticality"}};
// Shared by the rule toggles and by the delete commands of rules, environments, platforms, product
// modes, pairings, actions and gates. An option added here would turn up on every one of them.
constexpr OptSpec ID_OPTS[] = {{"--id", Opt::integer}};
// --format has choices but no field, so it fills no query member. The other three options go into
// the query, and just the project is required.
constexpr OptSpec MERGED_GUIDELINES[] = {{.name = "--project", .field = "project"},
                                         {.name = "--bucket", .kind = Opt::integer, .field = "bucket"},
                                         {.name = "--tenant-id", .field = "tenant_id"},
                                         {.name = "--format", .choices = FORMATS}};
// --domain is the one repeatable option in these tables, so a single call can ask for the
// standards of several domains. --skill-category is a further filter that the guidelines do not
// have.
constexpr OptSpec MERGED_STANDARDS[] = {{.name = "--project", .field = "project"},
                                        {.name = "--domain", .field = "domain", .repeated = true},
                                        {.name = "--skill-category", .field = "skill_category"},
                                        {.name = "--tenant-id", .field = "tenant_id"},
                                        {.name = "--format", .choices = FORMATS}};
// Used for environments and product modes. Without --active the table sets no filter on it, so
// neither state is preferred here.
constexpr OptSpec LIST_BY_PROJECT[] = {{.name = "--project", .field = "project"},
                                       {.name = "--active", .kind = Opt::flag01, .field = "active"}};
// Creating requires the project and a name; the promotion order is an optional integer.
constexpr OptSpec ADD_ENVIRONMENT[] = {{.name = "--project", .field = "project_name"},
                                       {.name = "--name", .field = "name"},
                                       {.name = "--promotion-order", .kind = Opt::integer, .field = "promotion_order"},
                                       {.name = "--description", .field = "description"},
                                       {.name = "--active", .kind = Opt::flag01, .field = "active"}};
// Has no --project, because the number alone identifies the environment; it follows that this
// command cannot move one to another project.
constexpr OptSpec UPDATE_ENVIRONMENT[] = {{"--id", Opt::integer},
                                          {.name = "--name", .field = "name"},
                                          {.name = "--promotion-order", .kind = Opt::integer, .field = "promotion_order"},
                                          {.name = "--description", .field = "description"},
                                          {.name = "--active", .kind = Opt::flag01, .field = "active"}};
// Takes a tenant instead of a project, and no option is required, as the help text allows for
// global platforms.
constexpr OptSpec LIST_PLATFORMS[] = {{.name = "--tenant-id", .field = "tenant_id"},
                                      {.name = "--active", .kind = Opt::flag01, .field = "active"}};
constexpr OptSpec ADD_PLATFORM[] = {{.name = "--name", .field = "name"},
                                    {.name = "--description", .field = "description"},
                                    {.name = "--tenant-id", .field = "tenant_id"},
                                    {.name = "--active", .kind = Opt::flag01, .field = "active"}};
// Shared by update-platform and update-product-mode, which both have a name, a description and an
// active flag. A platform's tenant and a mode's project are not offered for change.
constexpr OptSpec UPDATE_NAMED[] = {{"--id", Opt::integer},
                                    {.name = "--name", .field = "name"},
                                    {.name = "--description", .field = "description"},
                                    {.name = "--active", .kind = Opt::flag01, .field = "active"}};
constexpr OptSpec ADD_PRODUCT_MODE[] = {{.name = "--project", .field = "project_name"},
                                        {.name = "--name", .field = "name"},
                                        {.name = "--description", .field = "description"},
                                        {.name = "--active", .kind = Opt::flag01, .field = "active"}};
// Starts from the environment, which is required; there is no option to list by product mode.
constexpr OptSpec LIST_PAIRINGS[] = {{.name = "--environment-id", .kind = Opt::integer, .field = "environment_id"},
                                     {.name = "--active", .kind = Opt::flag01, .field = "active"}};
// All three references are integers. They are the numbers of rows created earlier, so the
// environment and product mode have to exist before this command makes sense.
constexpr OptSpec ADD_PAIRING[] = {{.name = "--environment-id", .kind = Opt::integer, .field = "environment_id"},
                                   {.name = "--product-mode-id", .kind = Opt::integer, .field = "product_mode_id"},
                                   {.name = "--platform-id", .kind = Opt::integer, .field = "platform_id"},
                                   {.name = "--active", .kind = Opt::flag01, .field = "active"}};
// The environment and the product mode are not offered, so a pairing keeps both; a different
// combination needs a new pairing. Just the platform and the active flag can change.
constexpr OptSpec UPDATE_PAIRING[] = {{"--id", Opt::integer},
                                      {.name = "--active", .kind = Opt::flag01, .field = "active"},
                                      {.name = "--platform-id", .kind = Opt::integer, .field = "platform_id"}};
// choices stands before field because named members follow the order of declaration. The
// instructions can be typed or read from a file, and neither option has a field. The command's row
// has no needs list, so missing options are not reported by the table.
constexpr OptSpec ADD_ACTION[] = {
    {.name = "--environment-product-mode-id", .kind = Opt::integer, .field = "environment_product_mode_id"},
    {.name = "--action-type", .choices = "deploy|test|promote", .field = "action_type"},
    {"--instructions"},
    {"--instructions-file"},
    {.name = "--enabled", .kind = Opt::flag01, .field = "enabled"}};
// Offers the same values as ADD_ACTION but no parent, so an action stays with its pairing. The
// list of action types is written out three times, here, above and in PROMOTION_STEP, and all
// three have to change together.
constexpr OptSpec UPDATE_ACTION[] = {{"--id", Opt::integer},
                                     {.name = "--action-type", .choices = "deploy|test|promote", .field = "action_type"},
                                     {"--instructions"},
                                     {"--instructions-file"},
                                     {.name = "--enabled", .kind = Opt::flag01, .field = "enabled"}};
// Used for actions and gates. No value is given, so the command flips the present state, and
// running it twice undoes it.
constexpr OptSpec TOGGLE_IN_PAIRING[] = {{"--id", Opt::integer}, {"--environment-product-mode-id", Opt::integer}};
// required and enabled are separate flags, so a gate can be switched off without losing whether it
// is required.
constexpr OptSpec ADD_GATE[] = {
    {.name = "--environment-product-mode-id", .kind = Opt::integer, .field = "environment_product_mode_id"},
    {.name = "--gate-name", .field = "gate_name"},
    {.name = "--description", .field = "description"},
    {.name = "--required", .kind = Opt::flag01, .field = "required"},
    {.name = "--enabled", .kind = Opt::flag01, .field = "enabled"}};
// The same members as ADD_GATE without the parent, which therefore stays as it was.
constexpr OptSpec UPDATE_GATE[] = {{"--id", Opt::integer},
                                   {.name = "--gate-name", .field = "gate_name"},
                                   {.name = "--description", .field = "description"},
                                   {.name = "--required", .kind = Opt::flag01, .field = "required"},
                                   {.name = "--enabled", .kind = Opt::flag01, .field = "enabled"}};
// The environment and product mode are given by options of the default kind here, not by the
// integer ids that the maintenance commands use. The last three options narrow or format the
// answer and are not required.
constexpr OptSpec ENVIRONMENT_CONTEXT[] = {{.name = "--project", .field = "project"},
                                           {.name = "--environment", .field = "environment"},
                                           {.name = "--product-mode", .field = "product_mode"},
                                           {.name = "--action-type", .field = "action_type"},
                                           {.name = "--format", .choices = FORMATS}};
// --checks goes into the query here, whereas PROMOTION_STEP lists it without a field. It is
// optional, so the status can be asked for without check results.
constexpr OptSpec PROMOTION_STATUS[] = {{.name = "--project", .field = "project"},
                                        {.name = "--environment", .field = "environment"},
                                        {.name = "--checks", .field = "checks"},
                                        {.name = "--format", .choices = FORMATS}};
// Records one outcome, addressed by epic, environment, product mode and action; those four and the
// project are required. The status is limited to three values, so a misspelling can be refused
// before anything is sent. --detail and --checks have no field, so the table does not place them
// in the body.
constexpr OptSpec PROMOTION_STEP[] = {{.name = "--project", .field = "project"},
                                      {.name = "--epic", .field = "epic"},
                                      {.name = "--environment", .field = "environment"},
                                      {.name = "--product-mode", .field = "product_mode"},
                                      {.name = "--action", .choices = "deploy|test|promote", .field = "action_type"},
                                      {.name = "--status", .choices = "pending|passed|failed", .field = "status"},
                                      {"--detail"},
                                      {"--checks"}};
constexpr OptSpec EPIC_PROMOTION[] = {{"--project"}, {"--epic"}, {.name = "--format", .choices = FORMATS}};

// Each row gives, by position, the command name, a group, the handler, the options, a member left
// empty here, the help text, the required options and, where wanted, a message for missing ones.
// All but import-descriptions are in the planning group. A new command needs a handler, an option
// list and a row. A message repeats the needs in words, so change both together, and check that
// each need has a matching option.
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

    // ---- milestones, drafts, ideas and links ----
    {"get-epic-milestone", "planning", cmd_get_epic_milestone, EPIC_MILESTONE, {}, "the milestone an epic belongs to",
     PROJECT_EPIC, "--project and --epic are required"},
    {"list-milestones", "planning", cmd_list_milestones, LIST_MILESTONES, {}, "a project's active milestones", PROJECT},
    {"get-wip-milestone", "planning", cmd_get_wip_milestone, PROJECT_ID_OPTS, {}, "a draft milestone with its ideas",
     PROJECT_ID},
    {"list-wip-abbreviations", "planning", cmd_list_wip_abbreviations, PROJECT_OPTS, {},
     "abbreviations held by draft milestones", PROJECT},
    {"list-milestone-categories", "planning", cmd_list_milestone_categories, PROJECT_OPTS, {}, "milestone categories",
     PROJECT},
    {"add-milestone", "planning", cmd_add_milestone, ADD_MILESTONE, {}, "create an active milestone", PROJECT_NAME_ABBR,
     "--project, --name, and --abbreviation are required"},
    {"add-wip-milestone", "planning", cmd_add_wip_milestone, ADD_WIP_MILESTONE, {}, "create a draft milestone",
     PROJECT_NAME_ABBR, "--project, --name, and --abbreviation are required"},
    {"update-milestone", "planning", cmd_update_milestone, UPDATE_MILESTONE, {}, "change a milestone", PROJECT_ID},
    {"delete-milestone", "planning", cmd_delete_milestone, PROJECT_ID_OPTS, {}, "archive a milestone", PROJECT_ID},
    {"promote-wip-milestone", "planning", cmd_promote_wip_milestone, PROMOTE_WIP, {},
     "turn a draft into an active milestone, its ideas into intake", PROJECT_ID},
    {"delete-wip-milestone", "planning", cmd_delete_wip_milestone, PROJECT_ID_OPTS, {}, "delete a draft milestone",
     PROJECT_ID},
    {"add-milestone-idea", "planning", cmd_add_milestone_idea, ADD_MILESTONE_IDEA, {}, "add an idea to a milestone",
     PROJECT_MILESTONE_TITLE},
    {"update-milestone-idea", "planning", cmd_update_milestone_idea, UPDATE_MILESTONE_IDEA, {},
     "change a milestone's idea", PROJECT_MILESTONE_ID},
    {"delete-milestone-idea", "planning", cmd_delete_milestone_idea, MILESTONE_IDEA, {}, "delete a milestone's idea",
     PROJECT_MILESTONE_ID},
    {"add-wip-milestone-idea", "planning", cmd_add_wip_milestone_idea, ADD_WIP_IDEA, {}, "add an idea to a draft",
     PROJECT_WIP_TITLE},
    {"update-wip-milestone-idea", "planning", cmd_update_wip_milestone_idea, UPDATE_WIP_IDEA, {},
     "change a draft's idea", PROJECT_WIP_ID},
    {"delete-wip-milestone-idea", "planning", cmd_delete_wip_milestone_idea, WIP_IDEA, {}, "delete a draft's idea",
     PROJECT_WIP_ID},
    {"link-milestone-epic", "planning", cmd_link_milestone_epic, LINK_MILESTONE_EPIC, {}, "link an epic to a milestone",
     PROJECT_MILESTONE_EPIC},
    {"list-milestone-epics", "planning", cmd_list_milestone_epics, MILESTONE_REF, {}, "the epics of a milestone",
     PROJECT_MILESTONE},

    // ---- research ----
    {"list-research-sessions", "planning", cmd_list_research_sessions, PROJECT_OPTS, {}, "research sessions, newest first",
     PROJECT},
    {"add-research-session", "planning", cmd_add_research_session, ADD_RESEARCH_SESSION, {}, "record a research session",
     PROJECT_TITLE, "--project and --title are required"},
    {"delete-research-session", "planning", cmd_delete_research_session, PROJECT_ID_OPTS, {},
     "delete a research session", PROJECT_ID},
    {"list-research-groups", "planning", cmd_list_research_groups, PROJECT_OPTS, {}, "research groups", PROJECT},
    {"add-research-group", "planning", cmd_add_research_group, NAME_OPTS, {}, "create a research group", PROJECT_NAME},
    {"update-research-group", "planning", cmd_update_research_group, UPDATE_GROUP, {}, "rename a research group",
     PROJECT_ID},
    {"delete-research-group", "planning", cmd_delete_research_group, PROJECT_ID_OPTS, {},
     "delete a research group, keeping its sessions", PROJECT_ID},
    {"list-research-items", "planning", cmd_list_research_items, LIST_ITEMS, {}, "research items of a project", PROJECT},
    {"add-research-item", "planning", cmd_add_research_item, ADD_ITEM, {}, "record a research item with its reply",
     PROJECT_TOPIC_TITLE, "--project, --topic-type, and --title are required"},

    // ---- guidelines and standards ----
    {"list-guidelines", "planning", cmd_list_guidelines, LIST_GUIDELINES, {}, "guidelines, by tier and name"},
    {"add-guideline", "planning", cmd_add_guideline, ADD_GUIDELINE, {}, "create a guideline"},
    {"update-guideline", "planning", cmd_update_guideline, UPDATE_RULE, {}, "change a guideline", ID_NEEDS},
    {"toggle-guideline", "planning", cmd_toggle_guideline, ID_OPTS, {}, "switch a guideline on or off", ID_NEEDS},
    {"delete-guideline", "planning", cmd_delete_guideline, ID_OPTS, {}, "delete a guideline", ID_NEEDS},
    {"list-standards", "planning", cmd_list_standards, LIST_STANDARDS, {}, "standards, by tier and name"},
    {"add-standard", "planning", cmd_add_standard, ADD_STANDARD, {}, "create a standard"},
    {"update-standard", "planning", cmd_update_standard, UPDATE_RULE, {}, "change a standard", ID_NEEDS},
    {"toggle-standard", "planning", cmd_toggle_standard, ID_OPTS, {}, "switch a standard on or off", ID_NEEDS},
    {"delete-standard", "planning", cmd_delete_standard, ID_OPTS, {}, "delete a standard", ID_NEEDS},
    {"get-merged-guidelines", "planning", cmd_get_merged_guidelines, MERGED_GUIDELINES, {},
     "the guidelines that apply to a project, most specific first", PROJECT},
    {"get-merged-standards", "planning", cmd_get_merged_standards, MERGED_STANDARDS, {},
     "the standards that apply to a project and domains", PROJECT},

    // ---- environments, platforms, product modes and promotion ----
    {"list-environments", "planning", cmd_list_environments, LIST_BY_PROJECT, {}, "a project's environments", PROJECT},
    {"add-environment", "planning", cmd_add_environment, ADD_ENVIRONMENT, {}, "create an environment", PROJECT_NAME},
    {"update-environment", "planning", cmd_update_environment, UPDATE_ENVIRONMENT, {}, "change an environment",
     ID_NEEDS},
    {"delete-environment", "planning", cmd_delete_environment, ID_OPTS, {},
     "delete an environment with its product modes, actions and gates", ID_NEEDS},
    {"list-platforms", "planning", cmd_list_platforms, LIST_PLATFORMS, {}, "global or a tenant's platforms"},
    {"add-platform", "planning", cmd_add_platform, ADD_PLATFORM, {}, "create a platform", NAME_NEEDS},
    {"update-platform", "planning", cmd_update_platform, UPDATE_NAMED, {}, "change a platform", ID_NEEDS},
    {"delete-platform", "planning", cmd_delete_platform, ID_OPTS, {}, "delete a platform", ID_NEEDS},
    {"list-product-modes", "planning", cmd_list_product_modes, LIST_BY_PROJECT, {}, "a project's product modes",
     PROJECT},
    {"add-product-mode", "planning", cmd_add_product_mode, ADD_PRODUCT_MODE, {}, "create a product mode", PROJECT_NAME},
    {"update-product-mode", "planning", cmd_update_product_mode, UPDATE_NAMED, {}, "change a product mode", ID_NEEDS},
    {"delete-product-mode", "planning", cmd_delete_product_mode, ID_OPTS, {}, "delete a product mode", ID_NEEDS},
    {"list-environment-product-modes", "planning", cmd_list_environment_product_modes, LIST_PAIRINGS, {},
     "product modes activated in an environment", ENVIRONMENT_NEEDS},
    {"add-environment-product-mode", "planning", cmd_add_environment_product_mode, ADD_PAIRING, {},
     "activate a product mode in an environment", PAIRING_NEEDS, "--environment-id and --product-mode-id are required"},
    {"update-environment-product-mode", "planning", cmd_update_environment_product_mode, UPDATE_PAIRING, {},
     "change an environment product mode", ID_NEEDS},
    {"delete-environment-product-mode", "planning", cmd_delete_environment_product_mode, ID_OPTS, {},
     "delete an environment product mode with its actions and gates", ID_NEEDS},
    {"add-environment-action", "planning", cmd_add_environment_action, ADD_ACTION, {},
     "add deploy, test or promote instructions"},
    {"update-environment-action", "planning", cmd_update_environment_action, UPDATE_ACTION, {},
     "change an environment action", ID_NEEDS},
    {"toggle-environment-action", "planning", cmd_toggle_environment_action, TOGGLE_IN_PAIRING, {},
     "switch an environment action on or off", TOGGLE_NEEDS, "--id and --environment-product-mode-id are required"},
    {"delete-environment-action", "planning", cmd_delete_environment_action, ID_OPTS, {},
     "delete an environment action", ID_NEEDS},
    {"add-environment-gate", "planning", cmd_add_environment_gate, ADD_GATE, {}, "add a promotion gate", GATE_NEEDS,
     "--environment-product-mode-id and --gate-name are required"},
    {"update-environment-gate", "planning", cmd_update_environment_gate, UPDATE_GATE, {}, "change a promotion gate",
     ID_NEEDS},
    {"toggle-environment-gate", "planning", cmd_toggle_environment_gate, TOGGLE_IN_PAIRING, {},
     "switch a promotion gate on or off", TOGGLE_NEEDS, "--id and --environment-product-mode-id are required"},
    {"delete-environment-gate", "planning", cmd_delete_environment_gate, ID_OPTS, {}, "delete a promotion gate",
     ID_NEEDS},
    {"get-environment-context", "planning", cmd_get_environment_context, ENVIRONMENT_CONTEXT, {},
     "an environment's product modes and their instructions", PROJECT_ENVIRONMENT,
     "--project and --environment are required"},
    {"get-promotion-status", "planning", cmd_get_promotion_status, PROMOTION_STATUS, {},
     "whether an environment may be promoted, given check results", PROJECT_ENVIRONMENT,
     "--project and --environment are required"},
    {"set-epic-promotion-step", "planning", cmd_set_epic_promotion_step, PROMOTION_STEP, {},
     "record how a deploy, test or promote step of an epic went", STEP_NEEDS,
     "--project, --epic, --environment, --product-mode, and --action are required"},
    {"get-epic-promotion-status", "planning", cmd_get_epic_promotion_status, EPIC_PROMOTION, {},
     "an epic's promotion steps per environment and product mode", PROJECT_EPIC,
     "--project and --epic are required"},
};

}  // namespace

// The table has static storage, so the returned span stays valid for the whole run and callers
// need not copy it.
std::span<const cli::CommandSpec> work_item_commands() { return COMMANDS; }

}  // namespace kav::planning
