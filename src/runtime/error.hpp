#pragma once
// The one way anything here refuses: a status, the reply body to send, and
// how long a caller should wait before trying again. Domain functions,
// handlers, peer calls and the CLI all pass the same value along.
#include <expected>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace kav {

struct Error {
  int status = 400;               // 0 when a peer gave no answer at all
  Json body = Json::object();     // the reply body: {"error": ...} for most services
  int retry_after = 0;            // seconds; sent as Retry-After when positive
};

template <class T = Json>
using Result = std::expected<T, Error>;

// {"error": message} with `status`.
inline std::unexpected<Error> fail(int status, std::string_view message) {
  return std::unexpected(Error{status, Json{{"error", message}}, 0});
}
inline Error error_of(int status, std::string_view message) { return Error{status, Json{{"error", message}}, 0}; }

// The message an error carries: the body's `error` member, else its `detail`
// member (as text when it is not a string), else "".
std::string error_message(const Error& e);

// "HTTP {status}: {detail}", detail being error_message or else the status's
// reason phrase; a peer that gave no answer reads as its failure text alone.
std::string http_error_text(const Error& e);

}  // namespace kav
