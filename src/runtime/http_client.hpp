#pragma once
// A small blocking HTTP/1.1 client (one request per connection, TLS for https).
// Every outgoing call of the CLI and of the services goes through it.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/http_types.hpp"

namespace kav {

struct HttpResult {
  int status = 0;
  std::string reason;
  http::HeaderList headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpFailure {
  std::string message;
  bool not_sent = false;  // no connection was made: the request surely did not arrive
};

// `timeout_ms` bounds the connect and every read.
std::expected<HttpResult, HttpFailure> http_request(std::string_view method, std::string_view url,
                                                    const http::HeaderList& headers,
                                                    const std::optional<std::string>& body, int timeout_ms);

}  // namespace kav

namespace kav {
// "HTTP {code}: {detail}", the detail being the reply's `error` member, else
// its `detail` member, else the reason phrase.
std::string http_error_text(const HttpResult& reply);
}  // namespace kav
