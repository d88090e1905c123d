/*
 * Holds the built-in badge catalog as a compile-time table and copies it into the
 * badge_definitions table. The category constants tie rows to entries of CATEGORIES, the rows give
 * each badge its tier, event type and threshold, and seed_badge_catalog inserts those whose code
 * the database lacks, numbering them by their place in the table. Data flows one way, from the
 * table to the database, and rows already stored are left as they are. badge_seeds exposes the
 * same table without a database, while tier_index turns a tier key into its position in TIERS.
 */
#include "gamification/catalog.hpp"

namespace kav::gamification {
namespace {

// clang-format off
// Short names for the category column below.
constexpr std::string_view LEARNING_CENTER = CATEGORIES[0];
// The constants are bound by position, so their order must follow CATEGORIES exactly. Swapping two
// entries there would still compile but would file badges under the wrong category; an index past
// the end fails to compile, because the initialiser is a constant expression. In this category
// template_created is used by four rows, with thresholds 1, 3, 5 and 10.
constexpr std::string_view TEMPLATES = CATEGORIES[1];
// One event type can feed a whole ladder: project_created carries thresholds 1, 2, 5, 10 and 20,
// so a user with 5 created projects has reached the first three. proj-long-haul stands apart, as
// its threshold of 30 is measured in project_active_days, not in projects.
constexpr std::string_view PROJECTS = CATEGORIES[2];
// Holds four of the onboarding badges, more than any other category: taking notes, adding to
// Intake, creating phases and running break-out-tasks. Approvals use two event types,
// story_approved for the plain count and story_approved_distinct_epics for the spread over epics,
// so three approvals inside one epic satisfy the first kind of row and not the second.
constexpr std::string_view PROJECT_MANAGEMENT = CATEGORIES[3];
// The rows for 1, 5 and 10 documents share document_created. The two extra_hard rows need a number
// of documents and a spread of types, and a row has room for one number, so the spread sits in the
// event type: document_created_3plus_types with threshold 15, document_created_5plus_types with
// threshold 25.
constexpr std::string_view DOCUMENTATION = CATEGORIES[4];
// Additions are counted under three names: guideline_added and standard_added for the two
// onboarding rows, and the combined guideline_or_standard_added for thresholds 5, 10 and 20. With
// 3 guidelines and 2 standards the combined row for 5 is reached, though neither kind has 5 by
// itself. The language and domain rows have threshold 1 because their event type already states
// the spread.
constexpr std::string_view GUIDELINES = CATEGORIES[5];
// General and specific events sit side by side here. design_created has thresholds 1, 5 and 15,
// while flow_diagram_created stops at 2 and color_scheme_created at 3. A new kind of design would
// need its own event type for its own ladder, but could share the design_created rows.
constexpr std::string_view DESIGNS = CATEGORIES[6];
// Not to be confused with MASTERY, the last constant, which is about badges themselves. This
// category has two rows in each of the four tiers. The milestone and phase rows count compound
// events, such as phase_with_2plus_milestones_assembled, so their thresholds of 1 and 3 are
// numbers of phases, not of milestones.
constexpr std::string_view PLATFORM_MASTERY = CATEGORIES[7];
// Has easy, medium and hard rows but no extra_hard one. Code that walks the tiers of a category
// must therefore cope with an empty tier. Scans and remediations each have a step at 1 and a step
// at 5, and the zero open tickets row uses threshold 1, since it marks reaching a state instead of
// a quantity.
constexpr std::string_view SECURITY = CATEGORIES[8];
// Another category without extra_hard rows. Skill creation is counted by skill_created, with
// thresholds 1 and 3, whereas skill_synced_distinct_projects counts projects: syncing one skill
// five times to the same project is not what its threshold of 5 describes.
constexpr std::string_view SKILLS = CATEGORIES[9];
// Four rows in three tiers, two of them hard. research_item_created serves both the easy row at 1
// and the hard row at 5, so progress towards the second starts with the very first item.
constexpr std::string_view RESEARCH = CATEGORIES[10];
// One row per tier from easy to hard. The easy row is about opening the queue, while the other two
// share refinement_item_resolved at 1 and 5.
constexpr std::string_view REFINEMENT = CATEGORIES[11];
// Six of the seven rows read the same measure, platform_used_distinct_days, at 2, 3, 7, 14, 30 and
// 60. Days are distinct but need not be consecutive: the texts ask for different days, so a gap
// does not matter. The weekend row has an event type of its own, because a number of days cannot
// tell which days they were.
constexpr std::string_view CONSISTENCY = CATEGORIES[12];
// Every row here is easy with threshold 1, so this category has no medium, hard or extra_hard
// badge. Two of its event types are shared with other categories: cli_command_run returns in
// POWER_USER at 25 and approval_acted_on in COLLABORATION at 10. Renaming either event means
// changing both places.
constexpr std::string_view EXPLORER = CATEGORIES[13];
// The reverse of EXPLORER: it has medium and hard rows but no easy one. Ten different commands and
// 25 commands in total are separate measures, cli_command_run_distinct and cli_command_run.
// Running one command 25 times fits the hard row yet moves the distinct measure by just one.
constexpr std::string_view POWER_USER = CATEGORIES[14];
// The smallest category, with one easy and one medium row, both at threshold 1. Since a full
// category is what categories_fully_mastered is about, adding a row here also raises what it takes
// to complete this one.
constexpr std::string_view BACKUP = CATEGORIES[15];
// Comments have steps at 1 and 10 under comment_added. The hard row uses approval_acted_on at 10,
// whose first step, at 1, lies in EXPLORER, so a single ladder can cross category borders.
constexpr std::string_view COLLABORATION = CATEGORIES[16];
// Passing runs use two event types. regression_run_100pct_pass has a row at 1, while the rows for
// 3 and 10 in a row use regression_run_100pct_pass_streak, because a plain total cannot express an
// unbroken series: pass, fail, pass, pass makes three passes but a longest streak of two. Run
// creation climbs from 1 through 5 and 10 to 50.
constexpr std::string_view REGRESSION_QA = CATEGORIES[17];
// The longest ladder here is epic_fully_promoted, with rows at 1, 2, 5, 10, 25 and 50. Single
// steps are counted apart from it: advancing one epic twice meets the text of epp-step-two, but
// epp-two-for-two needs two different epics and so has the distinct_epics event type.
constexpr std::string_view PROMOTION = CATEGORIES[18];
// github_token_connected_distinct_projects has rows at 2, 3, 5, 10 and 20, while the rows about
// all projects use event types of their own with threshold 1. How many projects there are differs
// between installations, so that number cannot be written in the table; the event itself has to
// say that the condition holds.
constexpr std::string_view GITHUB = CATEGORIES[19];
// Three measures run in parallel: skill_enhancement_applied up to 25,
// skill_enhancement_applied_distinct_skills at 2, 5 and 10, and skill_enhancement_reviewed at 3,
// 25 and 50. Applying five enhancements to one skill reaches the medium row for 5 applied, yet
// counts as one distinct skill.
constexpr std::string_view SKILL_ENHANCEMENTS = CATEGORIES[20];
// Generating and viewing the graph are different events: skills_graph_generated has rows at 1, 5,
// 10 and 25, skills_graph_viewed one row at 3. The 30 day row has threshold 1, not 30, because
// skill_map_zero_drift_30_days already contains the period. Writing 30 there would ask for thirty
// such events.
constexpr std::string_view SKILLS_GRAPH = CATEGORIES[21];
// These thresholds count categories instead of user actions, so they depend on the rest of the
// table. Fourteen other categories have extra_hard rows, which leaves room for the highest
// threshold on that tier, 12. Removing the extra_hard rows of three of them would leave 11 and put
// that badge out of reach unless this category's own tier made up for it. Check these rows
// whenever a tier of a category is emptied.
constexpr std::string_view MASTERY = CATEGORIES[22];

// The fields of a row are code, category, tier, title, flavor text, event type, threshold and an
// optional onboarding mark, which eleven rows set. The code identifies a badge in the database, so
// it must be unique here and stay the same once seeded. Event type and threshold may repeat:
// qa-test-pilot and qa-quick-check both use regression_run_created at 1. Row order matters, as it
// becomes sort_order. A condition that one number cannot express belongs in the event type, as in
// lc-page-turner's plain 15 pages against the distinct, streak and all_projects events further
// down.
constexpr BadgeSeed CATALOG[] = {
    // Learning Center
    {"lc-i-can-read", LEARNING_CENTER, "easy", "I Can Read!", "Read 1 page", "learning_center_page_opened", 1},
    {"lc-going-to-be-boring", LEARNING_CENTER, "easy", "This is going to be boring...", "Visit the Learning Center once", "learning_center_visited", 1},
    {"lc-chapter-one", LEARNING_CENTER, "easy", "Chapter One", "Read 5 pages", "learning_center_page_opened", 5},
    {"lc-book-larva", LEARNING_CENTER, "medium", "Book Larva", "Read 10 pages", "learning_center_page_opened", 10},
    {"lc-page-turner", LEARNING_CENTER, "medium", "Page Turner", "Read 15 pages", "learning_center_page_opened", 15},
    {"lc-search-party", LEARNING_CENTER, "medium", "Search Party", "Use Learning Center search 10 times", "learning_center_search_used", 10},
    {"lc-book-worm", LEARNING_CENTER, "hard", "Book Worm", "Read 25 pages", "learning_center_page_opened", 25},
    {"lc-voracious-reader", LEARNING_CENTER, "hard", "Voracious Reader", "Read 35 pages", "learning_center_page_opened", 35},
    {"lc-book-butterfly", LEARNING_CENTER, "extra_hard", "Book Butterfly", "Read 50 pages", "learning_center_page_opened", 50},
    {"lc-encyclopedia", LEARNING_CENTER, "extra_hard", "Encyclopedia", "Read 75 pages", "learning_center_page_opened", 75},
    // Templates
    {"tpl-quick-start", TEMPLATES, "easy", "Quick Start", "Open the Templates page", "templates_page_visited", 1},
    {"tpl-window-shopping", TEMPLATES, "easy", "Window Shopping", "View the details of 3 templates", "template_detail_viewed", 3},
    {"tpl-tag-explorer", TEMPLATES, "easy", "Tag Explorer", "Filter templates by tag", "template_filtered", 1},
    {"tpl-for-next-time", TEMPLATES, "medium", "For Next Time", "Create a template", "template_created", 1},
    {"tpl-reuse-and-recycle", TEMPLATES, "medium", "Reuse and Recycle", "Create 3 projects from templates", "project_created_from_template", 3},
    {"tpl-using-the-framework", TEMPLATES, "hard", "Using the Framework", "Create a project from a template", "project_created_from_template", 1},
    {"tpl-template-curator", TEMPLATES, "hard", "Template Curator", "Create 3 templates", "template_created", 3},
    {"tpl-template-master", TEMPLATES, "extra_hard", "Template Master", "Create 5 templates", "template_created", 5},
    {"tpl-framework-foundry", TEMPLATES, "extra_hard", "Framework Foundry", "Create 10 templates", "template_created", 10},
    // Projects
    {"proj-getting-started", PROJECTS, "easy", "Getting Started", "Create 1 project", "project_created", 1, true},
    {"proj-twos-company", PROJECTS, "easy", "Two's Company", "Create 2 projects", "project_created", 2},
    {"proj-bring-your-own", PROJECTS, "easy", "Bring Your Own", "Import an existing project", "project_imported", 1},
    {"proj-fresh-coat", PROJECTS, "easy", "Fresh Coat", "Update a project's GitHub settings", "project_github_field_updated", 1},
    {"proj-multi-tasker", PROJECTS, "medium", "Multi-Tasker", "Create 5 projects", "project_created", 5},
    {"proj-renovator", PROJECTS, "medium", "Renovator", "Rename a project", "project_renamed", 1},
    {"proj-long-haul", PROJECTS, "medium", "In It for the Long Haul", "Work on a project on 30 different days", "project_active_days", 30},
    {"proj-serial-founder", PROJECTS, "hard", "Serial Founder", "Create 10 projects", "project_created", 10},
    {"proj-empire-builder", PROJECTS, "extra_hard", "Empire Builder", "Create 20 projects", "project_created", 20},
    // Project Management
    {"pm-to-do-list", PROJECT_MANAGEMENT, "easy", "To-Do List", "Add 3+ plan items", "plan_item_added", 3},
    {"pm-taking-notes", PROJECT_MANAGEMENT, "easy", "Taking Notes", "Add 3+ notes", "note_added", 3, true},
    {"pm-making-changes", PROJECT_MANAGEMENT, "easy", "Making Changes", "Add an item to Intake", "intake_item_added", 1, true},
    {"pm-lets-ride", PROJECT_MANAGEMENT, "easy", "Let's Ride", "Approve a story", "story_approved", 1},
    {"pm-tribute-to-the-past", PROJECT_MANAGEMENT, "easy", "Tribute to the Past", "Visit the archive", "archive_visited", 1},
    {"pm-idea-dump", PROJECT_MANAGEMENT, "easy", "Idea Dump", "Add 10+ plan items", "plan_item_added", 10},
    {"pm-note-taker-pro", PROJECT_MANAGEMENT, "easy", "Note Taker Pro", "Add 10+ notes", "note_added", 10},
    {"pm-second-look", PROJECT_MANAGEMENT, "easy", "Second Look", "Approve 3 stories", "story_approved", 3},
    {"pm-idea-filed", PROJECT_MANAGEMENT, "easy", "Idea Filed", "Complete a plan item", "plan_item_completed", 1},
    {"pm-planning-ahead", PROJECT_MANAGEMENT, "medium", "Planning Ahead", "Create 2+ phases", "phase_created", 2, true},
    {"pm-connect-the-dots", PROJECT_MANAGEMENT, "medium", "Connect the Dots", "Bind 2 phases to the roadmap", "roadmap_phase_bound", 2},
    {"pm-quick-review", PROJECT_MANAGEMENT, "medium", "Quick Review", "Review a story", "story_reviewed", 1},
    {"pm-phase-two", PROJECT_MANAGEMENT, "medium", "Phase Two", "Create 5+ phases", "phase_created", 5},
    {"pm-web-weaver", PROJECT_MANAGEMENT, "medium", "Web Weaver", "Bind 5 phases to the roadmap", "roadmap_phase_bound", 5},
    {"pm-archive-diver", PROJECT_MANAGEMENT, "medium", "Archive Diver", "Restore a story from the archive", "archived_story_restored", 1},
    {"pm-approval-spread", PROJECT_MANAGEMENT, "medium", "Approval Spread", "Approve stories in 3 different epics", "story_approved_distinct_epics", 3},
    {"pm-lets-break-it-out", PROJECT_MANAGEMENT, "hard", "Let's Break It Out", "Run break-out-tasks on intake items", "break_out_tasks_run", 1, true},
    {"pm-review-machine", PROJECT_MANAGEMENT, "hard", "Review Machine", "Review 5 stories", "story_reviewed", 5},
    {"pm-intake-champion", PROJECT_MANAGEMENT, "hard", "Intake Champion", "Add 10 items to Intake", "intake_item_added", 10},
    {"pm-full-cycle", PROJECT_MANAGEMENT, "extra_hard", "Full Cycle", "Take a story from creation through approval to completion", "story_full_cycle_completed", 1},
    {"pm-breakout-star", PROJECT_MANAGEMENT, "extra_hard", "Breakout Star", "Run break-out-tasks 5 times", "break_out_tasks_run", 5},
    {"pm-assembly-line", PROJECT_MANAGEMENT, "extra_hard", "Assembly Line", "Take 3 stories from creation through approval to completion", "story_full_cycle_completed", 3},
    // Documentation
    {"doc-first-draft", DOCUMENTATION, "easy", "First Draft", "Upload/create 1 document", "document_created", 1, true},
    {"doc-footnote", DOCUMENTATION, "easy", "Footnote", "Add a description to a document", "document_description_added", 1},
    {"doc-signal-boost", DOCUMENTATION, "medium", "Signal Boost", "Declare an update signal on a document", "document_update_signal_set", 1, true},
    {"doc-version-control", DOCUMENTATION, "medium", "Version Control", "Upload 2 new document versions", "document_version_uploaded", 2},
    {"doc-category-curator", DOCUMENTATION, "medium", "Category Curator", "Create a document category", "doc_category_created", 1},
    {"doc-well-documented", DOCUMENTATION, "hard", "Well Documented", "Upload/create 5 documents", "document_created", 5},
    {"doc-prolific-writer", DOCUMENTATION, "hard", "Prolific Writer", "Upload/create 10 documents", "document_created", 10},
    {"doc-librarian", DOCUMENTATION, "extra_hard", "Librarian", "Create 15 documents across 3+ document types", "document_created_3plus_types", 15},
    {"doc-encyclopedia-author", DOCUMENTATION, "extra_hard", "Encyclopedia Author", "Create 25 documents across 5+ document types", "document_created_5plus_types", 25},
    // Guidelines & Standards
    {"gs-setting-the-bar", GUIDELINES, "easy", "Setting the Bar", "Add 1 guideline", "guideline_added", 1, true},
    {"gs-fine-print", GUIDELINES, "easy", "Fine Print", "Edit a guideline", "guideline_edited", 1},
    {"gs-toggle-master", GUIDELINES, "easy", "Toggle Master", "Toggle a guideline or standard", "guideline_or_standard_toggled", 1},
    {"gs-by-the-book", GUIDELINES, "medium", "By the Book", "Add 1 standard", "standard_added", 1, true},
    {"gs-cross-language", GUIDELINES, "medium", "Cross-Language", "Add guidelines or standards for 2+ languages", "guideline_or_standard_added_2plus_languages", 1},
    {"gs-consistency-check", GUIDELINES, "medium", "Consistency Check", "Toggle guidelines or standards 3 times", "guideline_or_standard_toggled", 3},
    {"gs-house-rules", GUIDELINES, "hard", "House Rules", "Add 5 guidelines or standards", "guideline_or_standard_added", 5},
    {"gs-rulebook", GUIDELINES, "hard", "Rulebook", "Add 10 guidelines or standards", "guideline_or_standard_added", 10},
    {"gs-standard-bearer", GUIDELINES, "extra_hard", "Standard Bearer", "Add guidelines or standards across 3+ domains", "guideline_or_standard_added_3plus_domains", 1},
    {"gs-constitution", GUIDELINES, "extra_hard", "Constitution", "Add 20 guidelines or standards", "guideline_or_standard_added", 20},
    // Designs
    {"des-first-sketch", DESIGNS, "easy", "First Sketch", "Create your first design (color scheme or flow diagram)", "design_created", 1, true},
    {"des-mood-board", DESIGNS, "easy", "Mood Board", "View 3 designs", "design_viewed", 3},
    {"des-color-picker", DESIGNS, "easy", "Color Picker", "Open a color scheme", "color_scheme_detail_viewed", 1},
    {"des-blueprint", DESIGNS, "medium", "Blueprint", "Create a flow diagram", "flow_diagram_created", 1},
    {"des-remix", DESIGNS, "medium", "Remix", "Save a new version of a design", "design_version_created", 1},
    {"des-portfolio-review", DESIGNS, "medium", "Portfolio Review", "Create 2 flow diagrams", "flow_diagram_created", 2},
    {"des-color-theory", DESIGNS, "hard", "Color Theory", "Create a color scheme", "color_scheme_created", 1},
    {"des-palette-collection", DESIGNS, "hard", "Palette Collection", "Create 3 color schemes", "color_scheme_created", 3},
    {"des-design-system", DESIGNS, "extra_hard", "Design System", "Create 5 designs", "design_created", 5},
    {"des-design-empire", DESIGNS, "extra_hard", "Design Empire", "Create 15 designs", "design_created", 15},
    // Platform Mastery
    {"pmastery-first-chapter", PLATFORM_MASTERY, "easy", "First Chapter", "Create a story", "story_created", 1},
    {"pmastery-second-story", PLATFORM_MASTERY, "easy", "Second Story", "Create 5 stories", "story_created", 5},
    {"pmastery-epic-vision", PLATFORM_MASTERY, "medium", "Epic Vision", "Create an epic with a story in it", "epic_with_story_created", 1},
    {"pmastery-anthology", PLATFORM_MASTERY, "medium", "Anthology", "Create 5 epics", "epic_created", 5},
    {"pmastery-milestone-achieved", PLATFORM_MASTERY, "hard", "Milestone Achieved", "Create (or promote to active) a milestone containing epics and stories", "milestone_with_epics_activated", 1, true},
    {"pmastery-milestone-streak", PLATFORM_MASTERY, "hard", "Milestone Streak", "Activate 3 milestones containing epics and stories", "milestone_with_epics_activated", 3},
    {"pmastery-phase-architect", PLATFORM_MASTERY, "extra_hard", "Phase Architect", "Assemble a phase with 2+ milestones", "phase_with_2plus_milestones_assembled", 1},
    {"pmastery-phase-master", PLATFORM_MASTERY, "extra_hard", "Phase Master", "Assemble 3 phases with 2+ milestones each", "phase_with_2plus_milestones_assembled", 3},
    // Security
    {"sec-see-something", SECURITY, "easy", "See Something, Say Something", "Run a security scan", "security_scan_run", 1},
    {"sec-clean-sweep", SECURITY, "easy", "Clean Sweep", "Close every open security ticket", "security_zero_open_tickets_reached", 1},
    {"sec-first-look", SECURITY, "easy", "First Look", "View the security metrics", "security_metrics_viewed", 1},
    {"sec-patch-notes", SECURITY, "medium", "Patch Notes", "Remediate a security ticket", "security_ticket_remediated", 1},
    {"sec-sweep-team", SECURITY, "medium", "Sweep Team", "Run 5 security scans", "security_scan_run", 5},
    {"sec-ticket-triage", SECURITY, "medium", "Ticket Triage", "Bulk-skip security tickets 3 times", "security_ticket_bulk_skipped", 3},
    {"sec-lockdown", SECURITY, "hard", "Lockdown", "Remediate 5 security tickets", "security_ticket_remediated", 5},
    // Skills
    {"skl-toolsmith", SKILLS, "easy", "Toolsmith", "Open the skills library", "skills_library_opened", 1},
    {"skl-customizer", SKILLS, "easy", "Customizer", "Edit a skill", "skill_edited", 1},
    {"skl-skill-builder", SKILLS, "medium", "Skill Builder", "Create a skill", "skill_created", 1},
    {"skl-fine-tuner", SKILLS, "medium", "Fine Tuner", "Edit a skill", "skill_edited", 1},
    {"skl-skill-architect", SKILLS, "hard", "Skill Architect", "Create 3 skills", "skill_created", 3},
    {"skl-skill-sync-master", SKILLS, "hard", "Skill Sync Master", "Sync skills to 5 different projects", "skill_synced_distinct_projects", 5},
    // Research
    {"rsc-curious-mind", RESEARCH, "easy", "Curious Mind", "Create a research item", "research_item_created", 1},
    {"rsc-deep-dive", RESEARCH, "medium", "Deep Dive", "Complete a research plan", "research_plan_completed", 1},
    {"rsc-analyst", RESEARCH, "hard", "Analyst", "Create 5 research items", "research_item_created", 5},
    {"rsc-session-regular", RESEARCH, "hard", "Session Regular", "Run 3 research sessions", "research_session_run", 3},
    // Refinement & Quality
    {"rq-second-set-of-eyes", REFINEMENT, "easy", "Second Set of Eyes", "Open the refinement queue", "refinement_queue_opened", 1},
    {"rq-quality-control", REFINEMENT, "medium", "Quality Control", "Resolve a refinement item", "refinement_item_resolved", 1},
    {"rq-refinement-regular", REFINEMENT, "hard", "Refinement Regular", "Resolve 5 refinement items", "refinement_item_resolved", 5},
    // Consistency
    {"cons-back-again", CONSISTENCY, "easy", "Back Again", "Use the platform on 2 different days", "platform_used_distinct_days", 2},
    {"cons-habit-forming", CONSISTENCY, "easy", "Habit Forming", "Use the platform on 3 different days", "platform_used_distinct_days", 3},
    {"cons-weekend-warrior", CONSISTENCY, "easy", "Weekend Warrior", "Use the platform on a weekend", "platform_used_on_weekend", 1},
    {"cons-week-one", CONSISTENCY, "medium", "Week One", "Use the platform on 7 different days", "platform_used_distinct_days", 7},
    {"cons-regular", CONSISTENCY, "medium", "Regular", "Use the platform on 14 different days", "platform_used_distinct_days", 14},
    {"cons-dedicated", CONSISTENCY, "hard", "Dedicated", "Use the platform on 30 different days", "platform_used_distinct_days", 30},
    {"cons-marathon", CONSISTENCY, "extra_hard", "Marathon", "Use the platform on 60 different days", "platform_used_distinct_days", 60},
    // Explorer
    {"exp-security-minded", EXPLORER, "easy", "Security Minded", "Visit the Security tab", "security_tab_visited", 1},
    {"exp-standards-watcher", EXPLORER, "easy", "Standards Watcher", "Visit the Standards tab", "standards_tab_visited", 1},
    {"exp-guideline-reader", EXPLORER, "easy", "Guideline Reader", "Visit the Guidelines tab", "guidelines_tab_visited", 1},
    {"exp-design-eye", EXPLORER, "easy", "Design Eye", "Visit the Designs tab", "designs_tab_visited", 1},
    {"exp-research-curious", EXPLORER, "easy", "Research Curious", "Visit the Research Center", "research_center_visited", 1},
    {"exp-settings-savvy", EXPLORER, "easy", "Settings Savvy", "Open the global settings", "global_settings_visited", 1},
    {"exp-command-line-debut", EXPLORER, "easy", "Command Line Debut", "Run a kav command", "cli_command_run", 1},
    {"exp-full-tour", EXPLORER, "easy", "The Full Tour", "Visit every top-level tab", "all_top_level_tabs_visited", 1},
    {"exp-version-history-buff", EXPLORER, "easy", "Version History Buff", "View a document's version history", "document_version_history_viewed", 1},
    {"exp-metrics-minded", EXPLORER, "easy", "Metrics Minded", "View the metrics overview", "metrics_overview_viewed", 1},
    {"exp-first-approval", EXPLORER, "easy", "First Approval", "Act on an approval", "approval_acted_on", 1},
    {"exp-environment-aware", EXPLORER, "easy", "Environment Aware", "Visit the Environments tab", "environments_tab_visited", 1},
    {"exp-ci-curious", EXPLORER, "easy", "CI Curious", "Visit the CI/CD tab", "cicd_tab_visited", 1},
    {"exp-stack-aware", EXPLORER, "easy", "Stack Aware", "Visit the Stack tab", "stack_tab_visited", 1},
    // Power User
    {"pu-scripted", POWER_USER, "medium", "Scripted", "Run 10 different kav commands", "cli_command_run_distinct", 10},
    {"pu-automation-fan", POWER_USER, "medium", "Automation Fan", "Trigger 5 skill runs", "skill_execution_triggered", 5},
    {"pu-no-mouse-needed", POWER_USER, "hard", "No Mouse Needed", "Run 25 kav commands", "cli_command_run", 25},
    // Backup & Portability
    {"bkp-data-portability", BACKUP, "easy", "Data Portability", "Export a project's data", "project_data_exported", 1},
    {"bkp-time-traveler", BACKUP, "medium", "Time Traveler", "Revert a document to an earlier version", "document_version_reverted", 1},
    // Collaboration
    {"collab-first-word", COLLABORATION, "easy", "First Word", "Add a comment", "comment_added", 1},
    {"collab-conversationalist", COLLABORATION, "medium", "Conversationalist", "Add 10 comments", "comment_added", 10},
    {"collab-approval-authority", COLLABORATION, "hard", "Approval Authority", "Act on 10 approvals", "approval_acted_on", 10},
    // Regression Testing & QA
    {"qa-test-pilot", REGRESSION_QA, "easy", "Test Pilot", "Create a regression run", "regression_run_created", 1},
    {"qa-primary-concern", REGRESSION_QA, "easy", "Primary Concern", "Create a primary regression run", "primary_regression_run_created", 1},
    {"qa-ui-detective", REGRESSION_QA, "easy", "UI Detective", "Create a UI regression run", "ui_regression_run_created", 1},
    {"qa-score-check", REGRESSION_QA, "easy", "Score Check", "View regression run statistics", "regression_run_stats_viewed", 1},
    {"qa-results-in", REGRESSION_QA, "easy", "Results In", "View the test results list", "test_results_list_viewed", 1},
    {"qa-ingest-ready", REGRESSION_QA, "easy", "Ingest Ready", "Ingest a test result", "test_result_ingested", 1},
    {"qa-stat-watcher", REGRESSION_QA, "easy", "Stat Watcher", "View regression run statistics 3 times", "regression_run_stats_viewed", 3},
    {"qa-run-log", REGRESSION_QA, "easy", "Run Log", "View 3 different regression runs", "regression_run_viewed_distinct", 3},
    {"qa-quick-check", REGRESSION_QA, "easy", "Quick Check", "Create a regression run", "regression_run_created", 1},
    {"qa-first-update", REGRESSION_QA, "easy", "First Update", "Update a regression run's status", "regression_run_status_updated", 1},
    {"qa-green-light", REGRESSION_QA, "medium", "Green Light", "Finish a regression run with every test passing", "regression_run_100pct_pass", 1},
    {"qa-regular-runner", REGRESSION_QA, "medium", "Regular Runner", "Create 5 regression runs", "regression_run_created", 5},
    {"qa-dual-coverage", REGRESSION_QA, "medium", "Dual Coverage", "Cover a release with both a primary and a UI regression run", "regression_run_primary_and_ui", 1},
    {"qa-comeback", REGRESSION_QA, "medium", "Comeback", "Turn a failing regression run into a passing one", "regression_run_failing_to_passing", 1},
    {"qa-multi-service-sweep", REGRESSION_QA, "medium", "Multi-Service Sweep", "Run a regression sweep over 3+ services", "regression_run_3plus_services", 1},
    {"qa-trend-watcher", REGRESSION_QA, "medium", "Trend Watcher", "View regression run statistics 5 times", "regression_run_stats_viewed", 5},
    {"qa-ten-runs-deep", REGRESSION_QA, "hard", "Ten Runs Deep", "Create 10 regression runs", "regression_run_created", 10},
    {"qa-clean-streak", REGRESSION_QA, "hard", "Clean Streak", "Finish 3 regression runs in a row with every test passing", "regression_run_100pct_pass_streak", 3},
    {"qa-full-coverage", REGRESSION_QA, "hard", "Full Coverage", "Run primary and UI regression runs over 5+ services", "regression_run_primary_and_ui_5plus_services", 1},
    {"qa-test-historian", REGRESSION_QA, "hard", "Test Historian", "Ingest 25 test results", "test_result_ingested", 25},
    {"qa-fifty-strong", REGRESSION_QA, "extra_hard", "Fifty Strong", "Create 50 regression runs", "regression_run_created", 50},
    {"qa-perfect-record", REGRESSION_QA, "extra_hard", "Perfect Record", "Finish 10 regression runs in a row with every test passing", "regression_run_100pct_pass_streak", 10},
    {"qa-qa-champion", REGRESSION_QA, "extra_hard", "QA Champion", "Ingest 100 test results", "test_result_ingested", 100},
    // Epic Promotion Pipeline
    {"epp-promoted", PROMOTION, "easy", "Promoted", "Advance an epic one promotion step", "epic_promotion_step_advanced", 1},
    {"epp-status-check", PROMOTION, "easy", "Status Check", "Check an epic's promotion status", "epic_promotion_status_viewed", 1},
    {"epp-pipeline-peek", PROMOTION, "easy", "Pipeline Peek", "Check the promotion status of 3 different epics", "epic_promotion_status_viewed_distinct", 3},
    {"epp-step-two", PROMOTION, "easy", "Step Two", "Advance epics 2 promotion steps", "epic_promotion_step_advanced", 2},
    {"epp-milestone-link", PROMOTION, "easy", "Milestone Link", "View an epic's milestone", "epic_milestone_viewed", 1},
    {"epp-epic-roll-call", PROMOTION, "easy", "Epic Roll Call", "View a milestone's epics", "milestone_epic_list_viewed", 1},
    {"epp-first-glance", PROMOTION, "easy", "First Glance", "Open the promotion pipeline view", "epic_promotion_pipeline_view_opened", 1},
    {"epp-marked-ready", PROMOTION, "easy", "Marked Ready", "Set an epic's promotion step", "epic_promotion_step_set", 1},
    {"epp-two-for-two", PROMOTION, "easy", "Two for Two", "Advance the promotion steps of 2 different epics", "epic_promotion_step_advanced_distinct_epics", 2},
    {"epp-quick-advance", PROMOTION, "easy", "Quick Advance", "Advance an epic's promotion step within a day of the last one", "epic_promotion_step_advanced_within_1_day", 1},
    {"epp-all-the-way", PROMOTION, "medium", "All the Way", "Promote an epic through every environment", "epic_fully_promoted", 1},
    {"epp-promotion-regular", PROMOTION, "medium", "Promotion Regular", "Advance the promotion steps of 5 different epics", "epic_promotion_step_advanced_distinct_epics", 5},
    {"epp-double-duty", PROMOTION, "medium", "Double Duty", "Promote 2 epics through every environment", "epic_fully_promoted", 2},
    {"epp-status-tracker", PROMOTION, "medium", "Status Tracker", "Check epic promotion status 10 times", "epic_promotion_status_viewed", 10},
    {"epp-milestone-mover", PROMOTION, "medium", "Milestone Mover", "Fully promote an epic that belongs to a milestone", "epic_fully_promoted_with_milestone", 1},
    {"epp-no-skipping", PROMOTION, "medium", "No Skipping", "Promote an epic step by step without a revert", "epic_promoted_in_order_no_revert", 1},
    {"epp-promotion-pro", PROMOTION, "hard", "Promotion Pro", "Promote 5 epics through every environment", "epic_fully_promoted", 5},
    {"epp-pipeline-master", PROMOTION, "hard", "Pipeline Master", "Fully promote epics of 3 different milestones", "epic_fully_promoted_distinct_milestones", 3},
    {"epp-steady-hand", PROMOTION, "hard", "Steady Hand", "Promote 10 epics through every environment", "epic_fully_promoted", 10},
    {"epp-full-sweep", PROMOTION, "hard", "Full Sweep", "Fully promote every epic of a milestone", "milestone_all_epics_fully_promoted", 1},
    {"epp-grand-promoter", PROMOTION, "extra_hard", "Grand Promoter", "Promote 25 epics through every environment", "epic_fully_promoted", 25},
    {"epp-milestone-sweep", PROMOTION, "extra_hard", "Milestone Sweep", "Fully promote every epic of 3 milestones", "milestone_all_epics_fully_promoted", 3},
    {"epp-pipeline-legend", PROMOTION, "extra_hard", "Pipeline Legend", "Promote 50 epics through every environment", "epic_fully_promoted", 50},
    // GitHub Connection
    {"gh-wired-up", GITHUB, "easy", "Wired Up", "Connect a GitHub token", "github_token_connected", 1},
    {"gh-repo-linked", GITHUB, "easy", "Repo Linked", "Set a project's GitHub URL", "github_url_set", 1},
    {"gh-verified", GITHUB, "easy", "Verified", "Resolve a project's GitHub token", "github_token_resolved", 1},
    {"gh-second-repo", GITHUB, "easy", "Second Repo", "Connect GitHub tokens to 2 different projects", "github_token_connected_distinct_projects", 2},
    {"gh-global-setup", GITHUB, "easy", "Global Setup", "Set a global GitHub token", "github_global_token_set", 1},
    {"gh-override-ready", GITHUB, "easy", "Override Ready", "Set a project GitHub token override", "github_project_token_override_set", 1},
    {"gh-token-check", GITHUB, "easy", "Token Check", "Check a GitHub token's status", "github_token_status_viewed", 1},
    {"gh-clean-break", GITHUB, "easy", "Clean Break", "Delete a GitHub token", "github_token_deleted", 1},
    {"gh-url-update", GITHUB, "easy", "URL Update", "Set GitHub URLs 2 times", "github_url_set", 2},
    {"gh-multi-repo", GITHUB, "medium", "Multi Repo", "Connect GitHub tokens to 3 different projects", "github_token_connected_distinct_projects", 3},
    {"gh-belt-and-suspenders", GITHUB, "medium", "Belt and Suspenders", "Have both a global GitHub token and a project override", "github_global_and_override_set", 1},
    {"gh-token-rotator", GITHUB, "medium", "Token Rotator", "Rotate GitHub tokens 2 times", "github_token_rotated", 2},
    {"gh-org-hopper", GITHUB, "medium", "Org Hopper", "Connect projects of 2 different GitHub organisations", "github_project_connected_distinct_orgs", 2},
    {"gh-full-linkup", GITHUB, "medium", "Full Linkup", "Give one project both a GitHub URL and a token", "github_url_and_token_set_same_project", 1},
    {"gh-five-repos", GITHUB, "medium", "Five Repos", "Connect GitHub tokens to 5 different projects", "github_token_connected_distinct_projects", 5},
    {"gh-ten-repos", GITHUB, "hard", "Ten Repos", "Connect GitHub tokens to 10 different projects", "github_token_connected_distinct_projects", 10},
    {"gh-token-steward", GITHUB, "hard", "Token Steward", "Rotate GitHub tokens 5 times", "github_token_rotated", 5},
    {"gh-all-linked", GITHUB, "hard", "All Linked", "Connect a GitHub token to every project", "github_all_projects_token_connected", 1},
    {"gh-twenty-repos", GITHUB, "extra_hard", "Twenty Repos", "Connect GitHub tokens to 20 different projects", "github_token_connected_distinct_projects", 20},
    {"gh-fort-knox", GITHUB, "extra_hard", "Fort Knox", "Rotate the GitHub token of every project", "github_all_projects_token_rotated", 1},
    {"gh-github-completionist", GITHUB, "extra_hard", "GitHub Completionist", "Give every project a GitHub URL and a token", "github_all_projects_url_and_token", 1},
    // Skill Enhancements
    {"se-second-opinion", SKILL_ENHANCEMENTS, "easy", "Second Opinion", "View a skill enhancement", "skill_enhancement_viewed", 1},
    {"se-accepted", SKILL_ENHANCEMENTS, "easy", "Accepted", "Apply a skill enhancement", "skill_enhancement_applied", 1},
    {"se-not-today", SKILL_ENHANCEMENTS, "easy", "Not Today", "Dismiss a skill enhancement", "skill_enhancement_dismissed", 1},
    {"se-suggestion-box", SKILL_ENHANCEMENTS, "easy", "Suggestion Box", "Open the list of skill enhancements", "skill_enhancement_list_viewed", 1},
    {"se-two-takes", SKILL_ENHANCEMENTS, "easy", "Two Takes", "Apply enhancements to 2 different skills", "skill_enhancement_applied_distinct_skills", 2},
    {"se-first-pass", SKILL_ENHANCEMENTS, "easy", "First Pass", "Apply a skill enhancement", "skill_enhancement_applied", 1},
    {"se-curator", SKILL_ENHANCEMENTS, "easy", "Curator", "Review 3 skill enhancements", "skill_enhancement_reviewed", 3},
    {"se-quick-yes", SKILL_ENHANCEMENTS, "easy", "Quick Yes", "Accept a skill enhancement within a minute of seeing it", "skill_enhancement_accepted_within_1_minute", 1},
    {"se-fresh-eyes", SKILL_ENHANCEMENTS, "easy", "Fresh Eyes", "View an enhancement for a new skill", "skill_enhancement_viewed_for_new_skill", 1},
    {"se-five-applied", SKILL_ENHANCEMENTS, "medium", "Five Applied", "Apply 5 skill enhancements", "skill_enhancement_applied", 5},
    {"se-skill-sweep", SKILL_ENHANCEMENTS, "medium", "Skill Sweep", "Apply enhancements to 5 different skills", "skill_enhancement_applied_distinct_skills", 5},
    {"se-selective", SKILL_ENHANCEMENTS, "medium", "Selective", "Dismiss 5 skill enhancements", "skill_enhancement_dismissed", 5},
    {"se-bulk-importer", SKILL_ENHANCEMENTS, "medium", "Bulk Importer", "Import descriptions for 3+ skills at once", "import_descriptions_run_3plus_skills", 1},
    {"se-second-round", SKILL_ENHANCEMENTS, "medium", "Second Round", "Apply a second round of enhancements to one skill", "skill_enhancement_applied_second_round_same_skill", 1},
    {"se-balanced-review", SKILL_ENHANCEMENTS, "medium", "Balanced Review", "Both apply and dismiss enhancements in one review", "skill_enhancement_balanced_review", 1},
    {"se-ten-applied", SKILL_ENHANCEMENTS, "hard", "Ten Applied", "Apply 10 skill enhancements", "skill_enhancement_applied", 10},
    {"se-skill-overhaul", SKILL_ENHANCEMENTS, "hard", "Skill Overhaul", "Apply 5+ enhancements to one skill", "skill_enhancement_applied_5plus_same_skill", 1},
    {"se-enhancement-regular", SKILL_ENHANCEMENTS, "hard", "Enhancement Regular", "Apply enhancements to 10 different skills", "skill_enhancement_applied_distinct_skills", 10},
    {"se-quality-curator", SKILL_ENHANCEMENTS, "hard", "Quality Curator", "Review 25 skill enhancements", "skill_enhancement_reviewed", 25},
    {"se-twenty-five-applied", SKILL_ENHANCEMENTS, "extra_hard", "Twenty-Five Applied", "Apply 25 skill enhancements", "skill_enhancement_applied", 25},
    {"se-every-skill-improved", SKILL_ENHANCEMENTS, "extra_hard", "Every Skill Improved", "Apply an enhancement to every skill", "skill_enhancement_applied_to_every_skill", 1},
    {"se-enhancement-master", SKILL_ENHANCEMENTS, "extra_hard", "Enhancement Master", "Review 50 skill enhancements", "skill_enhancement_reviewed", 50},
    // Skills Dependency Graph
    {"sdg-cartographer", SKILLS_GRAPH, "easy", "Cartographer", "Generate the skills graph", "skills_graph_generated", 1},
    {"sdg-map-maker", SKILLS_GRAPH, "easy", "Map Maker", "Add a skill to a project's skill map", "skill_map_upserted", 1},
    {"sdg-drift-check", SKILLS_GRAPH, "easy", "Drift Check", "Check for skill drift", "check_skills_drift_run", 1},
    {"sdg-graph-gazer", SKILLS_GRAPH, "easy", "Graph Gazer", "View the skills graph 3 times", "skills_graph_viewed", 3},
    {"sdg-project-roster", SKILLS_GRAPH, "easy", "Project Roster", "List the projects of a skill", "skill_projects_list_viewed", 1},
    {"sdg-reconciled", SKILLS_GRAPH, "easy", "Reconciled", "Reconcile a project's skills", "reconcile_skills_run", 1},
    {"sdg-bulk-start", SKILLS_GRAPH, "easy", "Bulk Start", "Update a skill map in bulk", "bulk_upsert_skill_map_run", 1},
    {"sdg-tidy-up", SKILLS_GRAPH, "easy", "Tidy Up", "Remove a skill map entry", "skill_map_deleted", 1},
    {"sdg-fresh-map", SKILLS_GRAPH, "easy", "Fresh Map", "Regenerate the skills graph after a change", "skills_graph_regenerated_after_change", 1},
    {"sdg-broadcast-debut", SKILLS_GRAPH, "easy", "Broadcast Debut", "Broadcast a skills reconcile", "broadcast_reconcile_run", 1},
    {"sdg-graph-regular", SKILLS_GRAPH, "medium", "Graph Regular", "Generate the skills graph 5 times", "skills_graph_generated", 5},
    {"sdg-drift-hunter", SKILLS_GRAPH, "medium", "Drift Hunter", "Check for skill drift 5 times", "check_skills_drift_run", 5},
    {"sdg-map-builder", SKILLS_GRAPH, "medium", "Map Builder", "Map 5 different skills", "skill_map_upserted_distinct_skills", 5},
    {"sdg-reconciliation-pro", SKILLS_GRAPH, "medium", "Reconciliation Pro", "Reconcile skills 5 times", "reconcile_skills_run", 5},
    {"sdg-cross-project-broadcast", SKILLS_GRAPH, "medium", "Cross-Project Broadcast", "Broadcast a reconcile to 2+ projects", "broadcast_reconcile_run_2plus_projects", 1},
    {"sdg-clean-drift", SKILLS_GRAPH, "medium", "Clean Drift", "Resolve skill drift", "skill_drift_resolved", 1},
    {"sdg-full-map", SKILLS_GRAPH, "hard", "Full Map", "Map every skill", "skill_map_upserted_for_every_skill", 1},
    {"sdg-ten-reconciles", SKILLS_GRAPH, "hard", "Ten Reconciles", "Reconcile skills 10 times", "reconcile_skills_run", 10},
    {"sdg-drift-free", SKILLS_GRAPH, "hard", "Drift Free", "Find no skill drift 3 checks in a row", "check_skills_drift_zero_streak", 3},
    {"sdg-graph-architect", SKILLS_GRAPH, "hard", "Graph Architect", "Generate the skills graph 10 times", "skills_graph_generated", 10},
    {"sdg-total-reconciliation", SKILLS_GRAPH, "extra_hard", "Total Reconciliation", "Broadcast a reconcile to every project", "broadcast_reconcile_run_all_projects", 1},
    {"sdg-perfectly-mapped", SKILLS_GRAPH, "extra_hard", "Perfectly Mapped", "Keep the skill map free of drift for 30 days", "skill_map_zero_drift_30_days", 1},
    {"sdg-graph-master", SKILLS_GRAPH, "extra_hard", "Graph Master", "Generate the skills graph 25 times", "skills_graph_generated", 25},
    // Badge Mastery
    {"bm-leveling-up", MASTERY, "easy", "Leveling Up", "Unlock the Medium tier of 1 category", "categories_medium_unlocked", 1},
    {"bm-double-digits", MASTERY, "easy", "Double Digits", "Unlock the Medium tier of 2 categories", "categories_medium_unlocked", 2},
    {"bm-tier-climber", MASTERY, "easy", "Tier Climber", "Unlock the Medium tier of 3 categories", "categories_medium_unlocked", 3},
    {"bm-steady-progress", MASTERY, "easy", "Steady Progress", "Unlock the Medium tier of 4 categories", "categories_medium_unlocked", 4},
    {"bm-halfway-hero", MASTERY, "easy", "Halfway Hero", "Unlock the Medium tier of 5 categories", "categories_medium_unlocked", 5},
    {"bm-momentum", MASTERY, "easy", "Momentum", "Unlock the Medium tier of 7 categories", "categories_medium_unlocked", 7},
    {"bm-broad-base", MASTERY, "easy", "Broad Base", "Unlock the Medium tier of 9 categories", "categories_medium_unlocked", 9},
    {"bm-well-rounded", MASTERY, "easy", "Well Rounded", "Unlock the Medium tier of 11 categories", "categories_medium_unlocked", 11},
    {"bm-category-crusher", MASTERY, "easy", "Category Crusher", "Unlock the Medium tier of 14 categories", "categories_medium_unlocked", 14},
    {"bm-medium-everywhere", MASTERY, "easy", "Medium Everywhere", "Unlock the Medium tier of 18 categories", "categories_medium_unlocked", 18},
    {"bm-hard-won", MASTERY, "medium", "Hard-Won", "Unlock the Hard tier of 1 category", "categories_hard_unlocked", 1},
    {"bm-grinding-gears", MASTERY, "medium", "Grinding Gears", "Unlock the Hard tier of 3 categories", "categories_hard_unlocked", 3},
    {"bm-tempered", MASTERY, "medium", "Tempered", "Unlock the Hard tier of 5 categories", "categories_hard_unlocked", 5},
    {"bm-battle-tested", MASTERY, "medium", "Battle Tested", "Unlock the Hard tier of 8 categories", "categories_hard_unlocked", 8},
    {"bm-forged", MASTERY, "medium", "Forged", "Unlock the Hard tier of 12 categories", "categories_hard_unlocked", 12},
    {"bm-hard-everywhere", MASTERY, "medium", "Hard Everywhere", "Unlock the Hard tier of 16 categories", "categories_hard_unlocked", 16},
    {"bm-peak-approach", MASTERY, "hard", "Peak Approach", "Unlock the Extra Hard tier of 1 category", "categories_extra_hard_unlocked", 1},
    {"bm-summit-seeker", MASTERY, "hard", "Summit Seeker", "Unlock the Extra Hard tier of 4 categories", "categories_extra_hard_unlocked", 4},
    {"bm-elite-circle", MASTERY, "hard", "Elite Circle", "Unlock the Extra Hard tier of 8 categories", "categories_extra_hard_unlocked", 8},
    {"bm-extra-hard-everywhere", MASTERY, "hard", "Extra Hard Everywhere", "Unlock the Extra Hard tier of 12 categories", "categories_extra_hard_unlocked", 12},
    {"bm-category-master", MASTERY, "extra_hard", "Category Master", "Earn every badge of 1 category", "categories_fully_mastered", 1},
    {"bm-renaissance-user", MASTERY, "extra_hard", "Renaissance User", "Earn every badge of 5 categories", "categories_fully_mastered", 5},
    {"bm-grand-completionist", MASTERY, "extra_hard", "Grand Completionist", "Earn every badge of 12 categories", "categories_fully_mastered", 12},
};
// clang-format on

}  // namespace

// Returns the position of a tier in TIERS, found by comparing keys in order. Keys must match
// exactly, so a display title or another letter case gives no result. Position 0 is a valid
// answer, which is why a missing key is reported through an empty optional and not through a
// number; callers must test the optional before using it.
std::optional<size_t> tier_index(std::string_view key) {
  // A linear scan is enough for such a short list, and the first match wins should a key occur
  // twice.
  for (size_t i = 0; i < TIERS.size(); ++i)
    if (TIERS[i].key == key) return i;
  // Reached for an unknown key and also for an empty one, unless TIERS itself held an empty key.
  // Callers that take the key from outside get a value to check here, not an exception.
  return std::nullopt;
}

// Gives read-only access to the compiled-in rows without copying them. The array has static
// storage, so the span stays valid for the whole run of the program. It shows what this build
// would seed, which can differ from badge_definitions: rows stored earlier keep their old texts
// and thresholds, and codes dropped from the table remain in the database.
std::span<const BadgeSeed> badge_seeds() {
  return CATALOG;
}

// Adds the catalog rows whose code is not stored yet and returns how many were added, so it can
// run repeatedly: on an empty table the first call returns the size of CATALOG and the next
// returns 0. Existing rows are not updated. A changed title or threshold in CATALOG therefore does
// not reach a database that already has the badge, a changed code adds a second badge beside the
// old one, and a deleted row stays stored. Such changes need a separate upgrade of the data.
int seed_badge_catalog(Db& db) {
  // One transaction spans the whole loop, which keeps a half-filled catalog from being committed
  // and spares SQLite a commit per row. It is declared before the statement, so on leaving the
  // function the statement is destroyed first.
  WriteTx tx(db);
  // Prepared once and reused for each row. Nine values are bound and the tenth column, active, is
  // the literal 1. ON CONFLICT (code) requires a unique constraint or index on code; without one
  // SQLite refuses to prepare the statement. DO NOTHING also protects a badge that has been
  // switched off: its row keeps active = 0 and is not revived by seeding again.
  SQLite::Statement insert(db,
                           "INSERT INTO badge_definitions (code, category, tier, title, flavor_text, event_type, "
                           "threshold, onboarding_step, sort_order, active) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 1) "
                           "ON CONFLICT (code) DO NOTHING");
  // Counts inserted rows, not visited ones, so the result tells the caller whether this run
  // changed anything.
  int added = 0;
  // Counts from 0 along the table: the ten Learning Center rows take 0 to 9, and tpl-quick-start
  // follows with 10.
  int64_t position = 0;
  for (const auto& b : CATALOG) {
    // The values must stand in the same order as the column list of the statement, since they are
    // matched by position. The onboarding flag is stored as 1 or 0. position++ runs for skipped
    // rows as well, so a new badge gets its index in the table and not the number of rows inserted
    // in this run. If nine rows exist and the tenth is new, it receives 9, not 0. Rows already
    // stored keep the sort_order they were first given.
    bind_params(insert, {b.code, b.category, b.tier, b.title, b.flavor_text, b.event_type, b.threshold,
                         b.onboarding ? 1 : 0, position++});
    // exec() returns the number of rows changed: 1 for a new badge, 0 when the conflict clause
    // skipped it. Summing the results gives the count without a query beforehand.
    added += insert.exec();
    // SQLite rejects new bindings on a statement that has been stepped and not reset, so the
    // second row would fail without this. A reset keeps the old bindings, which does no harm
    // because the next pass overwrites all nine.
    insert.reset();
  }
  // Placed after the loop, so an exception from any row skips it and the function reports no
  // count. The return value thus describes rows that have been committed.
  tx.commit();
  return added;
}

}  // namespace kav::gamification
