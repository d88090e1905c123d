#pragma once
// References into another service's database: a project, phase or service id
// stored here must name a row there. There are no foreign keys across files,
// so a write asks the owning service first.
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "runtime/peers.hpp"

namespace kav {

enum class Lookup { found, not_found, unauthorized, unavailable };

struct PeerLookup {
  Lookup outcome = Lookup::unavailable;
  Json data;          // the row when found
  std::string error;  // what went wrong otherwise
};

// GET one row at a peer, with the service key. 404 is "not found"; 401 and
// 403 are an authorisation failure, never "not found".
PeerLookup lookup_row(const Peer& p, const std::string& path, const Policy& policy = VALIDATION);

struct Reference {
  const Peer& peer;
  std::string path;     // the row's route at the peer, encoded
  std::string what;     // "phase_id 5", for the logs
  std::string missing;  // the refusal when the peer says there is no such row
};

// nullopt when the write may go ahead, else the refusal text. A peer that
// cannot tell lets the write through with a logged warning; one that refuses
// our credential is logged as an error, since the key is wrong.
std::optional<std::string> validate_reference(const Reference& ref, std::string_view logger);

}  // namespace kav
