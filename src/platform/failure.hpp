#pragma once
// How the Platform's domain functions refuse: a status and the reply's
// `detail` (a message, or an object for per-field key refusals).
#include <expected>
#include <string_view>

#include "common/json.hpp"
#include "runtime/http_types.hpp"

namespace kav::platform {

struct Failure {
  int status = 400;
  Json detail;
  int retry_after = 0;  // seconds; sent as Retry-After when positive
};

template <class T>
using Result = std::expected<T, Failure>;

inline std::unexpected<Failure> fail(int status, Json detail) { return std::unexpected(Failure{status, std::move(detail)}); }

// {"detail": ...} with the failure's status (and Retry-After).
http::Response failure_reply(const Failure& f);
http::Response detail_reply(std::string_view message, int status);

}  // namespace kav::platform
