#include "core/client/core_client.hpp"

#include "common/log.hpp"
#include "common/url.hpp"
#include "runtime/contexts.hpp"
#include "runtime/peer.hpp"

namespace kav::core {
namespace {

CoreLookup lookup(const std::string& path, int timeout_ms) {
  auto reply = peer_call("GET", core_service_url(), path, std::nullopt, {}, timeout_ms);
  CoreLookup out;
  if (reply.ok()) {
    out.outcome = Lookup::found;
    out.data = std::move(reply.data);
  } else if (reply.status == 404) {
    out.outcome = Lookup::not_found;
  } else if (reply.status == 401 || reply.status == 403) {
    out.outcome = Lookup::unauthorized;
  }
  out.error = reply.error;
  return out;
}

// The write goes ahead when Core cannot tell; say loudly when it refused us.
void log_undecided(const CoreLookup& r, std::string_view logger, const std::string& what) {
  if (r.outcome == Lookup::unauthorized)
    log_error(logger, "Core refused to validate " + what + " (authorisation failure: " + r.error +
                          "); check INTERNAL_SERVICE_KEY. Accepting without validation.");
  else
    log_warning(logger, "Core unavailable while validating " + what + " (" + r.error + "); accepting it unvalidated");
}

}  // namespace

std::string core_service_url() { return resolve_service_url("CORE_SERVICE_URL", "core", "http://localhost:7848"); }

CoreLookup lookup_project(std::string_view name, int timeout_ms) {
  return lookup("/projects/" + encode_path_segment(name), timeout_ms);
}

CoreLookup lookup_phase(int64_t id, int timeout_ms) { return lookup("/phases/" + std::to_string(id), timeout_ms); }

std::optional<std::string> validate_phase_id(const Json& phase_id, std::string_view logger) {
  if (phase_id.is_null()) return std::nullopt;
  const auto id = json_int(phase_id);
  if (!id) return "phase_id must be an integer";
  const auto r = lookup_phase(*id);
  if (r.outcome == Lookup::not_found) return "phase_id " + std::to_string(*id) + " does not exist in Core registry";
  if (r.outcome != Lookup::found) log_undecided(r, logger, "phase_id " + std::to_string(*id));
  return std::nullopt;
}

std::optional<std::string> validate_project_name(std::string_view project, std::string_view logger) {
  const auto r = lookup_project(project);
  if (r.outcome == Lookup::not_found) return "project '" + std::string(project) + "' does not exist in Core registry";
  if (r.outcome != Lookup::found) log_undecided(r, logger, "project '" + std::string(project) + "'");
  return std::nullopt;
}

}  // namespace kav::core
