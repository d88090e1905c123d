#pragma once
// Terraform stacks described from their declarations: modules, variables,
// the environments a stack is written for. Only `.tf` files are opened;
// variable values (`.tfvars`) and state are never read.
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "infrastructure/readers/project_files.hpp"

namespace kav::infrastructure {

// Every folder under infrastructure/terraform that directly holds a `.tf`
// file (module copies under `.terraform` excepted), by relative path.
Json read_stacks(ProjectFiles& files);

// [{"name", "stacks"}] from the environment-aware stacks; "Production" also
// lists every stack that is not environment-aware.
Json stack_environments(const Json& stacks);

// The pieces of one stack's files (exposed for tests).
Json module_blocks(std::string_view tf);
Json variable_blocks(std::string_view tf);
Json header_description(std::string_view tf);

}  // namespace kav::infrastructure
