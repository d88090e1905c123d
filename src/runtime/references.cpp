/*
 * Asks the service that owns a referenced row whether it exists, and turns the answer into a
 * verdict on the write. lookup_row sorts the peer's reply into a Lookup outcome, and
 * validate_reference blocks on not_found alone.
 */
#include "runtime/references.hpp"

#include "common/log.hpp"

namespace kav {

PeerLookup lookup_row(const Peer& p, const std::string& path, const Policy& policy) {
  auto r = call(p, {.path = path}, policy);
  PeerLookup out;
  if (r) {
    out.outcome = Lookup::found;
    out.data = std::move(*r);
    return out;
  }
  const int status = r.error().status;
  // Any other failure status counts as unavailable, so a 500 lets the write through in
  // validate_reference while a 404 stops it.
  out.outcome = status == 404                   ? Lookup::not_found
                : status == 401 || status == 403 ? Lookup::unauthorized
                                                 : Lookup::unavailable;
  out.error = http_error_text(r.error());
  return out;
}

std::optional<std::string> validate_reference(const Reference& ref, std::string_view logger) {
  // No policy is passed, so the declared default, VALIDATION, governs this call.
  const PeerLookup r = lookup_row(ref.peer, ref.path);
  if (r.outcome == Lookup::not_found) return ref.missing;
  const std::string label = std::string(ref.peer.key);
  if (r.outcome == Lookup::unauthorized)
    log_error(logger, "the " + label + " service refused to validate " + ref.what + " (authorisation failure: " +
                          r.error + "); check INTERNAL_SERVICE_KEY. Accepting without validation.");
  else if (r.outcome == Lookup::unavailable)
    log_warning(logger, "the " + label + " service is unavailable while validating " + ref.what + " (" + r.error +
                            "); accepting it unvalidated");
  return std::nullopt;
}

}  // namespace kav
