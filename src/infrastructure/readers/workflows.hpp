#pragma once
// GitHub Actions pipelines of a project, from .github/workflows.
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "infrastructure/readers/project_files.hpp"

namespace kav::infrastructure {

// [<workflow>...]: *.yml files in name order, then *.yaml; a file that does
// not parse or is not a mapping at the top is left out.
Json read_workflows(ProjectFiles& files);

// {"file", "name", "triggers", "jobs"} of one workflow file, or null.
Json read_workflow(const std::string& file_name, std::string_view text);

}  // namespace kav::infrastructure
