#pragma once
// A new project made from a template: the template's file tree, merged with
// the installation's global tree, laid out in the project's folder, and the
// template (with the document types and skills it preselects) recorded on
// the project.
#include <string>

#include "common/json.hpp"

namespace kav::infrastructure {

// Registers the project (`body` as Core's POST /projects takes it, with a
// non-empty `path`) from template `template_id` and returns Core's reply
// with a "template" member: id, version, the preselected "document_types"
// and "skills", and the paths "created" and already "existing". Exits with
// the error when anything fails; nothing laid out stays behind then.
Json create_project_from_template(const std::string& template_id, Json body);

}  // namespace kav::infrastructure
