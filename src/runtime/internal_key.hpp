#pragma once
// The shared service key: from INTERNAL_SERVICE_KEY, else the nearest .env file.
#include <string>

#include "runtime/http_types.hpp"

namespace kav {

struct InternalKey {
  std::string value;          // empty when none resolves
  bool from_env_file = false; // found in a .env file rather than the environment
};

// Resolved afresh on every call: environment variable (trimmed), else walking
// from the working directory up to the root, looking at .env,
// infrastructure/docker/.env and docker/.env in each folder.
InternalKey resolve_internal_key_with_source();
std::string resolve_internal_key();

// {"X-Internal-Key": key} when a key resolves, else nothing.
http::HeaderList make_internal_headers();

}  // namespace kav
