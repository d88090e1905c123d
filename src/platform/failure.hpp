#pragma once
// How the Platform's domain functions refuse: the one error type, with the
// body the Platform speaks, {"detail": <message or per-field object>}.
#include <expected>
#include <string_view>

#include "common/json.hpp"
#include "runtime/error.hpp"
#include "runtime/http_types.hpp"

namespace kav::platform {

inline Error detail_error(int status, Json detail) { return Error{status, Json{{"detail", std::move(detail)}}, 0}; }
inline std::unexpected<Error> fail(int status, Json detail) { return std::unexpected(detail_error(status, std::move(detail))); }

// The same as a reply, for the credential hook that answers before any route.
inline http::Response detail_reply(std::string_view message, int status) {
  return http::json_reply(Json{{"detail", message}}, status);
}

}  // namespace kav::platform
