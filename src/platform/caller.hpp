#pragma once
// Who is calling the Platform service. Under desktop a caller on this machine
// is the one local user without any header; under saas the bearer token
// decides (a personal access token or an access JWT), and the service key
// alone stands for the installation itself (user 0, super_admin).
#include <optional>

#include "platform/providers/seams.hpp"
#include "runtime/http_types.hpp"

namespace kav::platform {

using providers::UserContext;

// The service kit's credential hook: a refusal ({"detail": ...}), or nullopt
// with the request's claims set.
std::optional<http::Response> get_current_user(http::Request& req);

// The caller of a request that passed get_current_user.
UserContext current_user(const http::Request& req);

}  // namespace kav::platform
