#pragma once
// The tables of each service database that carry a `project_name` column:
// what a project rename or a project delete has to walk. One list per
// database, shared by the services themselves and the storage tools.
#include <array>
#include <span>
#include <string_view>

namespace kav {

// Planning's order is the order its rename walks the tables.
inline constexpr std::array<std::string_view, 28> PLANNING_PROJECT_TABLES{
    "epics",
    "stories",
    "story_comments",
    "intake_entries",
    "task_summaries",
    "milestones",
    "milestone_categories",
    "milestone_epics",
    "milestone_ideas",
    "milestone_doc_bindings",
    "milestone_review_sessions",
    "wip_milestones",
    "plan_items",
    "schedule_items",
    "research_sessions",
    "session_groups",
    "custom_docs",
    "custom_doc_categories",
    "doc_versions",
    "session_queue",
    "guidelines",
    "custom_doc_skill_categories",
    "custom_doc_category_skill_categories",
    "epic_doc_bindings",
    "standards",
    "environments",
    "product_modes",
    "epic_promotion_steps",
};

inline constexpr std::array<std::string_view, 13> EXECUTION_PROJECT_TABLES{
    "skill_runs",       "code_review_bugs",      "approval_audit_log",  "approval_queue", "token_events",
    "token_usage",      "refinement_categories", "test_runs",           "suite_registry", "regression_runs",
    "research_run_log", "ut_settings",           "project_start_state",
};

inline constexpr std::array<std::string_view, 2> SECURITY_PROJECT_TABLES{"scan_runs", "security_tickets"};

inline constexpr std::array<std::string_view, 2> INFRASTRUCTURE_PROJECT_TABLES{"services", "service_dependencies"};

inline constexpr std::array<std::string_view, 7> PLATFORM_PROJECT_TABLES{
    "notes_groups",        "project_databases",   "project_access",   "db_schema_docs",
    "db_schema_snapshots", "schema_diff_history", "project_api_keys",
};

inline constexpr std::array<std::string_view, 1> SKILLS_PROJECT_TABLES{"skills_map"};

inline constexpr std::array<std::string_view, 2> DESIGN_PROJECT_TABLES{"color_schemes", "flow_diagrams"};

struct ProjectScopedTables {
  std::string_view service;  // as in DATABASE_FILES
  std::span<const std::string_view> tables;
};

inline constexpr std::array<ProjectScopedTables, 7> PROJECT_SCOPED_TABLES{{
    {"planning", PLANNING_PROJECT_TABLES},
    {"execution", EXECUTION_PROJECT_TABLES},
    {"security", SECURITY_PROJECT_TABLES},
    {"infrastructure", INFRASTRUCTURE_PROJECT_TABLES},
    {"platform", PLATFORM_PROJECT_TABLES},
    {"skills", SKILLS_PROJECT_TABLES},
    {"design", DESIGN_PROJECT_TABLES},
}};

// The project-scoped tables of one service; empty for a service without any.
constexpr std::span<const std::string_view> project_scoped_tables(std::string_view service) {
  for (const auto& entry : PROJECT_SCOPED_TABLES)
    if (entry.service == service) return entry.tables;
  return {};
}

// A table holding a reference to a Core phase or an Infrastructure service
// in `column`, cleared when that phase or service is deleted.
struct ReferenceColumn {
  std::string_view service;
  std::string_view table;
};

inline constexpr std::array<ReferenceColumn, 8> PHASE_REFERENCES{{
    {"planning", "epics"},
    {"planning", "stories"},
    {"planning", "intake_entries"},
    {"planning", "milestones"},
    {"planning", "wip_milestones"},
    {"planning", "custom_docs"},
    {"execution", "code_review_bugs"},
    {"security", "security_tickets"},
}};

inline constexpr std::array<ReferenceColumn, 6> SERVICE_REFERENCES{{
    {"planning", "epics"},
    {"planning", "stories"},
    {"planning", "intake_entries"},
    {"planning", "custom_docs"},
    {"execution", "code_review_bugs"},
    {"security", "security_tickets"},
}};

}  // namespace kav
