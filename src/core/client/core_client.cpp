/*
 * Asks Core over its HTTP routes whether a project or phase exists, for code that stores
 * references to them. The validators build the path and the refusal text and leave the request and
 * its outcome to validate_reference.
 */
#include "core/client/core_client.hpp"

#include "common/url.hpp"

namespace kav::core {

PeerLookup lookup_project(std::string_view name, const Policy& policy) {
  return lookup_row(peer("core"), "/projects/" + encode_path_segment(name), policy);
}

std::optional<std::string> validate_phase_id(const Json& phase_id, std::string_view logger) {
  // A null id means no phase is referenced, so it passes without a request; a non-integer is
  // refused without one.
  if (phase_id.is_null()) return std::nullopt;
  const auto id = json_int(phase_id);
  if (!id) return "phase_id must be an integer";
  const std::string n = std::to_string(*id);
  return validate_reference(
      {peer("core"), "/phases/" + n, "phase_id " + n, "phase_id " + n + " does not exist in Core registry"}, logger);
}

std::optional<std::string> validate_project_name(std::string_view project, std::string_view logger) {
  const std::string name(project);
  return validate_reference({peer("core"), "/projects/" + encode_path_segment(name), "project '" + name + "'",
                             "project '" + name + "' does not exist in Core registry"},
                            logger);
}

}  // namespace kav::core
