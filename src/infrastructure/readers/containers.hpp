#pragma once
// Container and Helm artefacts of a project's services, from each service's
// Dockerfile and Helm values file.
#include <string_view>

#include "common/json.hpp"
#include "infrastructure/readers/project_files.hpp"

namespace kav::infrastructure {

// {"services": [{"name", "docker", "helm"}...]} for the folders under
// services/ that hold either file.
Json read_containerization(ProjectFiles& files);

// A small subset of YAML, enough for flat Helm values: nested mappings of
// "key: value" lines, values as text; lists and everything else ignored.
Json read_flat_values(std::string_view text);

// {"present": true, "base_image", "exposed_ports"} of one Dockerfile.
Json read_dockerfile(std::string_view text);

}  // namespace kav::infrastructure
